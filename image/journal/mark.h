#pragma once

// The mark: the record an atomic graft keeps on the image file itself while it runs, the
// extended attribute markAttribute. The file carries it through every rename, move, hard
// link and bind mount, and through every copy that keeps extended attributes, so every
// name of the image, however it was reached, finds that a graft was left unfinished. Only
// whoever may write the file can set it.
//
// Its layout, every integer unsigned little-endian:
//   0   markMagic (8 bytes), then 8 bytes each: the region's start and length, the
//       checksum of the journal's header (which binds the journal: its header holds the
//       image's identity and the checksum of its entries), the checksums of the whole
//       region before (old) and after (new) the graft: each of the checksums of its 4 KiB
//       blocks in turn, 8 bytes each, as the journal's entries hold them;
//   48  the user id the journal belongs to (4 bytes), the length of the journal's path
//       (4 bytes);
//   56  the journal's absolute path as it was made, then the checksum of every byte
//       before it (8 bytes).
// Every checksum is XXH3 of 64 bits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace imagegraft {

inline constexpr const char* markAttribute = "user.imagegraft.journal";
inline constexpr std::string_view markMagic{"IGMARK\0\1", 8};
inline constexpr std::string_view journalSuffix = ".imagegraft-journal";
// The longest mark read or written: a journal's path of up to 4000 bytes.
inline constexpr std::size_t longestMark = 4096;

struct GraftMark {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t journalChecksum = 0;
    std::uint64_t oldChecksum = 0;
    std::uint64_t newChecksum = 0;
    std::uint32_t writer = 0;  // the user id the journal belongs to
    std::string journal;       // the journal's absolute path

    // The journal's name within its folder.
    std::string journalName() const { return journal.substr(journal.rfind('/') + 1); }
};

std::string markBytes(const GraftMark& mark);

// Nothing when the bytes are no whole mark.
std::optional<GraftMark> parseMark(std::string_view bytes);

// Whether the bytes are the mark of 0.3.x, which named a journal by its absolute path.
bool isLegacyMark(std::string_view bytes);

// The usual name of the journal of the image file at path, ".boot.img.imagegraft-journal"
// for "builds/boot.img", and its path beside the image.
std::string usualJournalName(std::string_view imagePath);
std::string usualJournalPath(std::string_view imagePath);

// The names a journal is given, in turn, where a file the graft did not make holds the
// one before: the usual one (0), then the usual one and ".1" to ".8".
inline constexpr std::size_t journalNames = 9;
std::string journalName(std::string_view imagePath, std::size_t index);

}  // namespace imagegraft
