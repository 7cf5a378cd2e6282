#pragma once

// What an atomic graft killed once the model is written, before its commit, leaves: the
// new image and its journal. For tests of what comes after: the graft runs in a child
// process that ends at the image's sync (the journal is synced before it has a name).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "image/graft.h"
#include "image/posix_file.h"

inline void leaveUnfinished(const std::string& image, const std::string& model) {
    struct Killed {
        static int sync(int fd) {
            struct stat info {};
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 0) ::_exit(0);
            return imagegraft::realSystemCalls().syncData(fd);
        }
    };
    const pid_t child = ::fork();
    if (child == 0) {
        imagegraft::systemCalls().syncData = Killed::sync;
        imagegraft::GraftOptions options;
        options.atomic = true;
        // The child ends at the image's sync, inside the graft; a graft that returns
        // instead exits 3 whatever it returned, and leaves no journal to find.
        (void)imagegraft::graftModel(image.c_str(), model.c_str(), options);
        ::_exit(3);
    }
    ::waitpid(child, nullptr, 0);
}
