#pragma once

// What an atomic graft killed once the model is written, before its commit, leaves: the
// new image, its mark and its journal. For tests of what comes after: the graft runs in a
// child process that ends at the image's sync, the first sync of a file that carries the
// mark.

#include <sys/xattr.h>

#include <string>

#include "image/graft.h"
#include "image/journal/mark.h"
#include "injection.h"

inline void leaveUnfinished(const std::string& image, const std::string& model) {
    injection::Injection killed;
    killed.counted = {injection::Call::sync};
    killed.strikes = [](injection::Call, int fd) {
        char byte = 0;
        return ::fgetxattr(fd, imagegraft::markAttribute, &byte, 0) >= 0;
    };
    killed.how = injection::Strike::endBefore;
    // The child ends at the image's sync, inside the graft; a graft that returns instead
    // leaves no journal to find.
    (void)injection::endedInChild(killed, [&] {
        imagegraft::GraftOptions options;
        options.atomic = true;
        return imagegraft::graftModel(image.c_str(), model.c_str(), options);
    });
}
