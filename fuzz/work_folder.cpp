/*
 * Gives a fuzz worker its scratch folder and moves whole files in and out of it with plain POSIX
 * calls. The first workFolder() call makes the folder and registers its removal; later calls
 * return the same path. Any failed step ends the process through folderFailed, so callers get no
 * error to check.
 */
#include "work_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fuzzing {

namespace {

[[noreturn]] void folderFailed(const char* what, const std::string& path) {
    std::fprintf(stderr, "fuzz: cannot %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::_Exit(2);  // not exit(): libFuzzer would take it for a fault of the code fuzzed
}

// A second copy of the path: the handler is registered before folder finishes construction, so at
// exit folder is destroyed before removeMade runs.
std::string made;

void removeMade() {
    // Takes the error instead of an exception, which would terminate the process if it left an
    // exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
}

}  // namespace

const std::string& workFolder() {
    static const std::string folder = [] {
        std::string pattern;
        if (const char* given = std::getenv("IMAGEGRAFT_FUZZ_DIR"); given && *given) {
            pattern = std::string(given) + "/worker-XXXXXX";
        } else {
            const std::filesystem::path base =
                ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path();
            pattern = (base / "imagegraft-fuzz-XXXXXX").string();
        }
        // mkdtemp overwrites the X's in place, so pattern then holds the real path.
        if (!::mkdtemp(pattern.data())) folderFailed("make a work folder", pattern);
        made = pattern;
        std::atexit(removeMade);
        return pattern;
    }();
    return folder;
}

void putFile(const std::string& path, const std::uint8_t* data, std::size_t size, unsigned mode) {
    // O_TRUNC empties an existing file without replacing it, so it keeps its inode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) folderFailed("create", path);
    for (std::size_t done = 0; done < size;) {
        // May write only part; done carries the offset into the next round.
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) folderFailed("write", path);
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd) != 0) folderFailed("write", path);
}

Buffer getFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) folderFailed("read", path);
    Buffer bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) folderFailed("read", path);
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

}  // namespace fuzzing
