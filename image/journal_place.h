#pragma once

// Where an atomic graft keeps its journal, decided once for an opened image: beside the
// file itself, hidden, named after it (".boot.img.imagegraft-journal" beside "boot.img").
// The file's own path is the path it was opened by with every symlink of its last part
// resolved, as git resolves a link before it places "path.lock": a graft through
// "current.img -> builds/42/boot.img" and an opening of "builds/42/boot.img" meet one
// journal.

#include <string>
#include <string_view>

namespace imagegraft {

struct JournalPlace {
    std::string image;    // the image's own path
    std::string journal;  // its journal's
    // Where a journal is made when the file system has no unnamed files: a file at this
    // name is never applied (it was never the journal) and is removed by recovery.
    std::string partial() const { return journal + ".new"; }
};

inline JournalPlace journalPlaceOf(std::string_view imagePath) {
    const auto slash = imagePath.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : imagePath.substr(0, slash + 1);
    const std::string_view name = slash == std::string_view::npos ? imagePath : imagePath.substr(slash + 1);
    return {std::string(imagePath), std::string(folder) + "." + std::string(name) + ".imagegraft-journal"};
}

}  // namespace imagegraft
