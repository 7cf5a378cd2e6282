/*
 * Turns a journal's header into bytes and back, works out where the parts of a journal lie, and
 * sums what is read of the image and the journal. The layout follows from the region's start and
 * length alone: blockCount feeds oldBytesAt, which feeds journalLength, and parseHeader computes
 * it again to refuse a header that disagrees. EntryReader hands out entries without checking them;
 * entriesChecksum is what compares them with the header. Only EntryReader keeps state between
 * calls, its window of entries.
 */
#include "image/journal/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/format.h"

namespace imagegraft {
namespace {

constexpr std::size_t headerChecksumAt = journalHeaderSize - 8;

}  // namespace

void putU32le(std::span<std::uint8_t> into, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) into[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putU64le(std::span<std::uint8_t> into, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) into[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getU64le(std::span<const std::uint8_t> from, std::size_t at) {
    std::uint64_t value = 0;
    // Each byte is widened before the shift: as a promoted int it could not be shifted by 32 or
    // more.
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{from[at + i]} << (8 * i);
    return value;
}

std::uint64_t blockCount(std::uint64_t start, std::uint64_t length) {
    // An empty region touches no block; without this, start 0 would wrap below zero in the next
    // line.
    if (length == 0) return 0;
    // Last block less first block, plus one: start 4000 and length 200 end at byte 4199, so blocks
    // 0 and 1 are touched and the count is 2.
    return (start + length - 1) / journalBlock - start / journalBlock + 1;
}

std::uint64_t oldBytesAt(std::uint64_t start, std::uint64_t length) {
    const std::uint64_t entriesEnd = journalEntriesAt + journalEntrySize * blockCount(start, length);
    // Rounded up to a whole block. For start 9000 and length 10000, 3 entries end at 176, the
    // boundary is 4096, and the old bytes begin at 4096 + 808 = 4904.
    const std::uint64_t boundary = (entriesEnd + journalBlock - 1) / journalBlock * journalBlock;
    return boundary + start % journalBlock;
}

std::uint64_t journalLength(std::uint64_t start, std::uint64_t length) { return oldBytesAt(start, length) + length; }

std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t start, std::uint64_t end) {
    // Pieces are counted from the start of the region's first block, so an unaligned start
    // shortens only the first piece: from 5000 it ends at 4096 + 524288 = 528384. at must not lie
    // before start, or the subtraction could wrap.
    const std::uint64_t base = start / journalBlock * journalBlock;
    return std::min(end, base + ((at - base) / journalPiece + 1) * journalPiece);
}

HeaderBytes headerBytes(const JournalHeader& header) {
    // Zeroed first, because the unused bytes 104 to 119 are under the checksum too.
    HeaderBytes bytes{};
    std::memcpy(bytes.data(), journalMagic.data(), journalMagic.size());
    putU32le(bytes, 8, header.version);
    putU32le(bytes, 12, journalHeaderSize);
    putU64le(bytes, 16, header.identity.length);
    putU64le(bytes, 24, header.identity.tableOffset);
    putU64le(bytes, 32, header.identity.tableLength);
    putU64le(bytes, 40, header.identityChecksum);
    putU64le(bytes, 48, header.start);
    putU64le(bytes, 56, header.length);
    putU64le(bytes, 64, header.blocks);
    putU64le(bytes, 72, header.oldAt);
    putU64le(bytes, 80, header.entriesChecksum);
    putU64le(bytes, 88, header.identity.device);
    putU64le(bytes, 96, header.identity.inode);
    // Must come last, since it sums all the bytes put before it.
    putU64le(bytes, headerChecksumAt, checksumOf(bytes.data(), headerChecksumAt));
    return bytes;
}

std::uint64_t headerChecksum(const HeaderBytes& bytes) { return getU64le(bytes, headerChecksumAt); }

std::optional<JournalHeader> parseHeader(const HeaderBytes& bytes) {
    if (std::memcmp(bytes.data(), journalMagic.data(), journalMagic.size()) != 0) return std::nullopt;
    if (getU64le(bytes, headerChecksumAt) != checksumOf(bytes.data(), headerChecksumAt)) return std::nullopt;
    const auto version = readU32le(bytes, 8), size = readU32le(bytes, 12);
    // An empty version or size compares unequal and is refused here, so version holds a value when
    // it is dereferenced below.
    if ((version != journalVersion && version != legacyJournalVersion) || size != journalHeaderSize) {
        return std::nullopt;
    }
    JournalHeader header;
    header.version = *version;
    header.identity = {getU64le(bytes, 16), getU64le(bytes, 24), getU64le(bytes, 32), getU64le(bytes, 88),
                       getU64le(bytes, 96)};
    header.identityChecksum = getU64le(bytes, 40);
    header.start = getU64le(bytes, 48);
    header.length = getU64le(bytes, 56);
    header.blocks = getU64le(bytes, 64);
    header.oldAt = getU64le(bytes, 72);
    header.entriesChecksum = getU64le(bytes, 80);
    // The region lies in the image and the layout is the one its place gives.
    if (header.start > header.identity.length || header.length > header.identity.length - header.start ||
        header.length == 0 || header.blocks != blockCount(header.start, header.length) ||
        header.oldAt != oldBytesAt(header.start, header.length)) {
        return std::nullopt;
    }
    return header;
}

std::optional<std::uint64_t> identityChecksum(const FileHandle& image, const ImageIdentity& identity,
                                              std::uint8_t* buffer, int& error) {
    StreamChecksum sum;
    const auto add = [&](std::uint64_t offset, std::size_t count) {
        const IoResult got = readFileAt(image, buffer, count, offset);
        // Set on every read, so a short read with error 0 tells the caller that the file ended.
        error = got.error;
        if (got.count < count) return false;
        sum.add(buffer, count);
        return true;
    };
    if (!add(0, ImageHeader::size)) return std::nullopt;
    for (std::uint64_t done = 0; done < identity.tableLength;) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(copyBufferSize, identity.tableLength - done));
        if (!add(identity.tableOffset + done, piece)) return std::nullopt;
        done += piece;
    }
    return sum.value();
}

int EntryReader::read(std::uint64_t index, std::uint64_t& old, std::uint64_t& fresh) {
    if (index >= blocks_) return EIO;
    // count_ starts at 0, so the first call always loads. A window holds up to 256 entries from
    // index on; reading forward reloads once per window, while stepping backward past its start
    // reloads at each step.
    if (index < from_ || index >= from_ + count_) {
        from_ = index;
        count_ = std::min<std::uint64_t>(held_, blocks_ - index);
        const auto count = static_cast<std::size_t>(count_ * journalEntrySize);
        const IoResult got = readFileAt(journal_, entries_.data(), count, journalEntriesAt + index * journalEntrySize);
        if (got.count < count) {
            // Empties the window, so that a later call reads again instead of using a partly
            // filled buffer.
            count_ = 0;
            return got.error != 0 ? got.error : EIO;
        }
    }
    const auto at = static_cast<std::size_t>((index - from_) * journalEntrySize);
    old = getU64le(entries_, at);
    fresh = getU64le(entries_, at + 8);
    return 0;
}

int entriesChecksum(const FileHandle& journal, const JournalHeader& header, std::uint8_t* buffer, bool& whole) {
    StreamChecksum sum;
    const std::uint64_t length = header.blocks * journalEntrySize;
    // Cleared before any read, so an early return never reports the entries as whole.
    whole = false;
    for (std::uint64_t done = 0; done < length;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(copyBufferSize, length - done));
        const IoResult got = readFileAt(journal, buffer, piece, journalEntriesAt + done);
        if (got.count < piece) return got.error;  // 0: the journal ends inside its entries
        sum.add(buffer, piece);
        done += piece;
    }
    whole = sum.value() == header.entriesChecksum;
    return 0;
}

}  // namespace imagegraft
