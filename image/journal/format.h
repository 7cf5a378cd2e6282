#pragma once

// The journal's format: its layout, its header, its entries, and the checks that say
// whether what is read of one is whole.
//
// The layout, every integer unsigned little-endian:
//   0    the header, journalHeaderSize bytes: journalMagic (8 bytes), version (4), the
//        header's size (4), then 8 bytes each: the image's length, its table's offset and
//        length, the checksum of its header and table, the region's start and length, its
//        count of blocks, where the old bytes begin, the checksum of the entries, the
//        image file's device and inode; zeros; and at 120 the checksum of the header's
//        bytes before it;
//   128  one entry per 4 KiB block of the file that the region touches: the checksums
//        of that block's part of the region before (old) and after (new) the graft;
//   then the region's old bytes, from the next 4 KiB boundary plus the region's start
//        within its block, so that the journal's blocks line up with the image's.
// Every checksum is XXH3 of 64 bits. A journal is whole when its header checks, its
// length is the layout's, its entries have their checksum and each block of old bytes
// the old checksum of its entry.
//
// Version 3 is the journal of a marked image (mark.h): it is the journal only while the
// image's mark names it by the checksum of its header. Version 2, the same layout, was
// found by its name beside the image alone (0.3.x); only an explicit recovery reads it.

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "image/checksum.h"
#include "image/limits.h"
#include "image/posix_file.h"

namespace imagegraft {

inline constexpr std::size_t journalBlock = 4096;
inline constexpr std::size_t journalHeaderSize = 128;
inline constexpr std::string_view journalMagic{"IGJOURNL", 8};
inline constexpr std::uint32_t journalVersion = 3;
inline constexpr std::uint32_t legacyJournalVersion = 2;
inline constexpr std::size_t journalEntrySize = 16;
inline constexpr std::size_t journalEntriesAt = journalHeaderSize;

// How much of the region an atomic graft, and recovery, read and write at a time. Written
// 512 KiB at a time, the page cache keeps a file's pages in larger folios than in 64 KiB
// writes, and taking them, writing them back and freeing them costs that much less: an
// atomic graft took 0.76 of its time with pieces of 64 KiB at 64 MiB, and 0.80 at 1 GiB
// (256 KiB: 0.81 and 0.93; 1 MiB: 0.76 at 64 MiB).
inline constexpr std::size_t journalPiece = std::size_t{512} << 10;

// What the journal knows its image by: the file (device and inode) and its layout.
struct ImageIdentity {
    std::uint64_t length = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct JournalHeader {
    std::uint32_t version = journalVersion;
    ImageIdentity identity;
    std::uint64_t identityChecksum = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t blocks = 0;
    std::uint64_t oldAt = 0;
    std::uint64_t entriesChecksum = 0;
};

using HeaderBytes = std::array<std::uint8_t, journalHeaderSize>;

HeaderBytes headerBytes(const JournalHeader& header);

// The checksum a header carries of itself, which a mark holds to name its journal.
std::uint64_t headerChecksum(const HeaderBytes& bytes);

// Nothing when the bytes are no whole header of version 3 or 2 whose layout is the one
// its region gives.
std::optional<JournalHeader> parseHeader(const HeaderBytes& bytes);

// The 4 KiB blocks of the file that [start, start + length) touches.
std::uint64_t blockCount(std::uint64_t start, std::uint64_t length);

// Where the old bytes of a region begin in its journal.
std::uint64_t oldBytesAt(std::uint64_t start, std::uint64_t length);

// The journal's length for a region; what an atomic graft needs free in the folder.
std::uint64_t journalLength(std::uint64_t start, std::uint64_t length);

// The region's pieces: at most journalPiece bytes, cut at the file's 4 KiB blocks, so
// that no block is written by two pieces.
std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t start, std::uint64_t end);

// How long a buffer the pieces of a region need, from its first piece's place within its
// block on: journalPiece, or less for a shorter region.
inline std::size_t pieceBufferSize(std::uint64_t start, std::uint64_t length) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(journalPiece, start % journalBlock + length));
}

// The end of the block that at lies in, at most end.
inline std::uint64_t blockEnd(std::uint64_t at, std::uint64_t end) {
    return std::min<std::uint64_t>(end, (at / journalBlock + 1) * journalBlock);
}

// each(offset, count) for each block's part of [at, end).
template <typename Each>
void forEachBlock(std::uint64_t at, std::uint64_t end, Each each) {
    for (std::uint64_t block = at; block < end;) {
        const std::uint64_t next = blockEnd(block, end);
        each(block, static_cast<std::size_t>(next - block));
        block = next;
    }
}

void putU32le(std::span<std::uint8_t> into, std::size_t at, std::uint32_t value);
void putU64le(std::span<std::uint8_t> into, std::size_t at, std::uint64_t value);
std::uint64_t getU64le(std::span<const std::uint8_t> from, std::size_t at);

// The checksum of the image's header and section table, read through buffer (of at least
// copyBufferSize bytes): nothing when the file ends before them or a read fails, error
// then saying which (0 for the end).
std::optional<std::uint64_t> identityChecksum(const FileHandle& image, const ImageIdentity& identity,
                                              std::uint8_t* buffer, int& error);

// A journal's entries, read a buffer at a time as they are asked for in any order.
class EntryReader {
public:
    EntryReader(const FileHandle& journal, std::uint64_t blocks) : journal_(journal), blocks_(blocks) {}

    // The old and new checksums of block index; 0, or the errno of the read (EIO where
    // the journal ends before it).
    [[nodiscard]] int read(std::uint64_t index, std::uint64_t& old, std::uint64_t& fresh);

private:
    static constexpr std::size_t held_ = journalBlock / journalEntrySize;
    const FileHandle& journal_;
    std::uint64_t blocks_;
    std::array<std::uint8_t, journalBlock> entries_{};
    std::uint64_t from_ = 0, count_ = 0;
};

// Whether the entries of a journal have the checksum its header gives; read through
// buffer (copyBufferSize bytes). 0, or the errno of a read that failed (EIO at the end).
[[nodiscard]] int entriesChecksum(const FileHandle& journal, const JournalHeader& header, std::uint8_t* buffer,
                                  bool& whole);

}  // namespace imagegraft
