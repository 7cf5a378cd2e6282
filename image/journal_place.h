#pragma once

// Where an atomic graft keeps its journal, decided once for an opened image: beside the
// file itself, hidden, named after it (".boot.img.imagegraft-journal" beside "boot.img").
// The file's own path is the path it was opened by with every symlink of its last part
// resolved, as git resolves a link before it places "path.lock": a graft through
// "current.img -> builds/42/boot.img" and an opening of "builds/42/boot.img" meet one
// journal.
//
// A file of several names (hard links) has one journal name per name, and an opening by
// one of them cannot see the others. So while an atomic graft runs through one, the file
// itself carries a mark, the extended attribute journalMark, holding its journal's
// absolute path: an opening by any name of a file of several names reads it when no
// journal is at its own name. Only whoever may write the file can set it.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace imagegraft {

inline constexpr const char* journalMark = "user.imagegraft.journal";

inline constexpr std::string_view journalSuffix = ".imagegraft-journal";

struct JournalPlace {
    std::string image;    // the image's own path
    std::string journal;  // its journal's
    bool marked = false;  // found through the file's mark, not by the name it was opened by
    // Where a journal is made when the file system has no unnamed files: a file at this
    // name is never applied (it was never the journal) and is removed by recovery.
    std::string partial() const { return journal + ".new"; }
    // The journal's name, and the partial one, within its folder.
    std::string name() const { return journal.substr(journal.rfind('/') + 1); }
    std::string partialName() const { return name() + ".new"; }
};

// Whether the file left at a partial name (lstat) is what a graft stopped before it named
// its journal may have left, never a journal, and so to be removed: a regular file of this
// user's, or of the image's owner's (a graft run as root gives the journal the image's
// owner).
inline bool leftByAGraft(const struct stat& left, const struct stat& image) {
    return S_ISREG(left.st_mode) && (left.st_uid == ::geteuid() || left.st_uid == image.st_uid);
}

inline JournalPlace journalPlaceOf(std::string_view imagePath) {
    const auto slash = imagePath.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : imagePath.substr(0, slash + 1);
    const std::string_view name = slash == std::string_view::npos ? imagePath : imagePath.substr(slash + 1);
    return {std::string(imagePath), std::string(folder) + "." + std::string(name) + std::string(journalSuffix)};
}

// The place a mark names, for the image at imagePath: false when the mark cannot name a
// journal (no absolute path, or its last part no ".NAME.imagegraft-journal").
inline bool journalPlaceOfMark(std::string_view imagePath, std::string_view mark, JournalPlace& place) {
    const auto slash = mark.rfind('/');
    if (mark.empty() || mark.front() != '/' || mark.find('\0') != std::string_view::npos) return false;
    const std::string_view name = mark.substr(slash + 1);
    if (name.size() <= journalSuffix.size() + 1 || name.front() != '.' ||
        name.substr(name.size() - journalSuffix.size()) != journalSuffix) {
        return false;
    }
    place = {std::string(imagePath), std::string(mark), true};
    return true;
}

}  // namespace imagegraft
