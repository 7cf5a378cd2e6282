#pragma once

// For a child process of a test run as root: becoming the unprivileged user "nobody",
// for whom file permissions hold.

#include <sys/types.h>
#include <unistd.h>

// False when the process is root and could not drop to nobody; true otherwise.
[[nodiscard]] inline bool dropToUnprivilegedUser() {
    constexpr uid_t nobody = 65534;
    if (::geteuid() != 0) return true;
    return ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
}
