/*
 * Makes a uniquely named directory and deletes its tree on destruction.
 */
#include "scratch_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

ScratchDir::ScratchDir() : ScratchDir(std::filesystem::temp_directory_path()) {}

ScratchDir::ScratchDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "imagegraft-XXXXXX").string();
    // mkdtemp rewrites the X's in pattern in place.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    root_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // A test may have removed the owner's write permission, which deleting entries needs.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
}
