#pragma once

// The number of file descriptors this process has open: a call that releases its files
// leaves it as it found it.

#include <cstddef>
#include <filesystem>

inline std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}
