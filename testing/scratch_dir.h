#pragma once

// A fresh directory for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string>

class ScratchDir {
public:
    ScratchDir();
    explicit ScratchDir(const std::filesystem::path& parent);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path(const std::string& name) const { return (root_ / name).string(); }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};
