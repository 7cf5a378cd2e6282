#pragma once

// What an atomic graft killed once the model is written, before its commit, leaves: the
// new image and its journal. For tests of what comes after: the graft runs in a child
// process that ends at the image's sync (the journal is synced before it has a name).

#include <sys/stat.h>

#include <string>

#include "image/graft.h"
#include "injection.h"

inline void leaveUnfinished(const std::string& image, const std::string& model) {
    injection::Injection killed;
    killed.counted = {injection::Call::sync};
    killed.strikes = [](injection::Call, int fd) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 0;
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
