#pragma once

// Where an atomic graft keeps its journal: beside the image, hidden, named after it
// (".boot.img.imagegraft-journal" beside "boot.img").

#include <string>
#include <string_view>

namespace imagegraft {

inline std::string journalPath(std::string_view imagePath) {
    const auto slash = imagePath.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : imagePath.substr(0, slash + 1);
    const std::string_view name = slash == std::string_view::npos ? imagePath : imagePath.substr(slash + 1);
    return std::string(folder) + "." + std::string(name) + ".imagegraft-journal";
}

}  // namespace imagegraft
