#include "image/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace imagegraft {
namespace {

// The offset is checked first, so the subtraction cannot wrap as offset + count could: of 10
// bytes, offset 8 leaves 2, and a count of 4 is refused.
bool fits(Bytes bytes, std::size_t offset, std::size_t count) {
    return offset <= bytes.size() && count <= bytes.size() - offset;
}

}  // namespace

std::optional<std::uint8_t> readU8(Bytes bytes, std::size_t offset) {
    if (!fits(bytes, offset, 1)) return std::nullopt;
    return bytes[offset];
}

std::optional<std::uint32_t> readU32le(Bytes bytes, std::size_t offset) {
    if (!fits(bytes, offset, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::optional<ImageHeader> parseImageHeader(Bytes bytes) {
    if (bytes.size() < ImageHeader::size) return std::nullopt;
    ImageHeader header;
    header.headerLength = *readU32le(bytes, 0);
    std::copy_n(bytes.begin() + ImageHeader::signatureOffset, header.signature.size(), header.signature.begin());
    header.tableOffset = *readU32le(bytes, 12);
    header.tableLength = *readU32le(bytes, 16);
    return header;
}

bool hasImageSignature(const ImageHeader& header) {
    const auto& text = ImageHeader::signatureText;
    return std::memcmp(header.signature.data(), text.data(), text.size()) == 0;
}

std::optional<std::uint8_t> formatByte(const SectionTable& table) {
    return readU8(table.head, SectionTable::formatByteOffset);
}

std::optional<std::uint8_t> sectionCount(const SectionTable& table) {
    return readU8(table.head, SectionTable::sectionCountOffset);
}

// Empty when the entry does not lie whole in the head; the index is not compared with the section
// count here.
std::optional<SectionEntry> sectionEntry(const SectionTable& table, std::size_t index) {
    const std::size_t offset = SectionTable::entriesOffset + index * SectionEntry::size;
    if (!fits(table.head, offset, SectionEntry::size)) return std::nullopt;
    return SectionEntry{*readU8(table.head, offset), *readU32le(table.head, offset + 4)};
}

std::optional<Bytes> NameCursor::bytesAt(std::uint64_t position, std::optional<std::uint64_t> holdFrom) {
    if (position >= table_.length) return Bytes();
    const std::uint64_t windowEnd = windowStart_ + windowFill_;
    if (position < windowStart_ || position >= windowEnd) {
        // A window that holds a name from its start grows on, even over the head's bytes.
        const bool holding = holdFrom && position == windowEnd && *holdFrom >= windowStart_ && *holdFrom < windowEnd;
        if (!holding && position < table_.head.size()) {
            return table_.head.subspan(static_cast<std::size_t>(position));
        }
        if (!refill(holding ? *holdFrom : position, position)) return std::nullopt;
    }
    const auto at = static_cast<std::size_t>(position - windowStart_);
    return Bytes(windowData_ + at, windowFill_ - at);
}

const char* NameCursor::nameStart() const {
    const bool inWindow = offset_ >= windowStart_ && offset_ < windowStart_ + windowFill_;
    const std::uint8_t* start = inWindow ? windowData_ + (offset_ - windowStart_) : table_.head.data() + offset_;
    return reinterpret_cast<const char*>(start);
}

// Fills the window from position on, keeping the bytes [from, position) in front of them. The
// position must be below the table's length, or the count left would wrap. After a failure the
// window counts as empty.
bool NameCursor::refill(std::uint64_t from, std::uint64_t position) {
    // The bytes land at the place their file offset has within a cache line: some
    // processors copy from the page cache several times slower otherwise.
    constexpr std::size_t line = SectionTable::cacheLine;
    const auto held = static_cast<std::size_t>(position - from);
    // A window grown for a long name is filled as far as it goes.
    const std::size_t room =
        std::max(SectionTable::windowSize, windowCapacity_ - std::min(windowCapacity_, held + 2 * line));
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(room, table_.length - position));
    // Two spare lines cover the most that placing the data can skip: less than one to reach a line
    // boundary, and less than one for the offset within it.
    const std::size_t needed = held + count + 2 * line;
    std::unique_ptr<std::uint8_t[]> grown;
    if (needed > windowCapacity_) {
        // Doubling while a name is held keeps a long name from being copied again at every refill.
        const std::size_t capacity = std::max(needed, held > 0 ? 2 * windowCapacity_ : needed);
        try {
            grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        } catch (const std::bad_alloc&) {
            // A name longer than the memory at hand cannot be read.
            error_ = ENOMEM;
            windowFill_ = 0;
            return false;
        }
        windowCapacity_ = capacity;
    }
    std::uint8_t* into = grown ? grown.get() : window_.get();
    const auto base = reinterpret_cast<std::uintptr_t>(into);
    // With 64-byte lines, a base 16 past a boundary skips 48; a file offset of 1000 adds 40, so
    // the data starts 88 bytes in.
    std::uint8_t* data = into + (line - base % line) % line + (table_.fileOffset + from) % line;
    // Moved before window_ is replaced, which frees the old bytes; memmove, as both places may
    // overlap in one buffer.
    if (held > 0) std::memmove(data, windowData_ + (from - windowStart_), held);
    if (grown) window_ = std::move(grown);
    windowData_ = data;
    windowStart_ = from;
    const TableRead got = table_.readRest(position, data + held, count);
    bytesRead_ += got.count;
    windowFill_ = held + got.count;
    if (got.count < count) {
        // The table was measured inside the image: a short read is a failure.
        error_ = got.error;
        windowFill_ = 0;
        return false;
    }
    return true;
}

NameCursor::Status NameCursor::passName(SectionName* into) {
    if (into) {
        *into = SectionName();
        crossing_.clear();
    }
    // A whole name is kept where it was read, however far it runs: in the head, or in the
    // window, which holds it from its start.
    const bool whole = into && keep_ == wholeName;
    if (whole && !holdFromHead()) return Status::unreadable;
    for (std::uint64_t position = offset_;;) {
        const auto bytes = bytesAt(position, whole ? std::optional(offset_) : std::nullopt);
        if (!bytes) return Status::unreadable;
        if (bytes->empty()) return Status::outside;
        const void* zero = std::memchr(bytes->data(), 0, bytes->size());
        const std::size_t run =
            zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes->data()) : bytes->size();
        if (into) keepRun(*into, *bytes, run, position, zero != nullptr);
        position += run;
        if (zero) {
            offset_ = position + 1;
            return Status::found;
        }
    }
}

bool NameCursor::holdFromHead() {
    // Gathered once, in memory whose growth is bounded by what there is: a name that
    // begins in the head and has no end there is read into the window from its start.
    if (offset_ >= table_.head.size() || table_.head.size() >= table_.length) return true;
    const Bytes rest = table_.head.subspan(static_cast<std::size_t>(offset_));
    return std::memchr(rest.data(), 0, rest.size()) != nullptr || refill(offset_, offset_);
}

void NameCursor::keepRun(SectionName& into, Bytes bytes, std::size_t count, std::uint64_t position, bool ended) {
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    into.length += count;
    if (keep_ == wholeName) {  // the name lies whole from its start on
        // Set anew at each run, since a refill may have moved the window.
        into.bytes = std::string_view(nameStart(), static_cast<std::size_t>(into.length));
    } else if (ended && position == offset_) {
        into.bytes = std::string_view(text, std::min(count, keep_));  // all in one piece
    } else {
        // The pieces are joined in crossing_, as a refill may overwrite the earlier ones. With
        // keep_ at 8, runs of 5 and 6 bytes keep 5 and then 3, while length still counts 11.
        const std::size_t room = keep_ - std::min(keep_, crossing_.size());
        crossing_.append(text, std::min(count, room));
        into.bytes = crossing_;
    }
}

// Names have no index of their own, so those before the one asked for are scanned past. The index
// must not go back below one already passed.
NameCursor::Status NameCursor::nameOf(std::size_t index, SectionName& name) {
    if (!started_) {
        const auto listOffset = readU32le(table_.head, SectionTable::nameListOffsetOffset);
        if (!listOffset) return Status::outside;
        offset_ = *listOffset;
        started_ = true;
    }
    for (; index_ < index; ++index_) {
        if (const Status passed = passName(nullptr); passed != Status::found) return passed;
    }
    const Status status = passName(&name);
    if (status == Status::found) ++index_;
    return status;
}

std::optional<SectionInfo> SectionWalk::next() {
    if (stop_ != Stop::end || index_ >= count_) return std::nullopt;
    const auto entry = sectionEntry(table_, index_);
    SectionInfo info;
    const NameCursor::Status name = entry ? names_.nameOf(index_, info.name) : NameCursor::Status::outside;
    if (name != NameCursor::Status::found) {
        stop_ = name == NameCursor::Status::unreadable ? Stop::unreadable : Stop::malformed;
        return std::nullopt;
    }
    info.index = index_;
    info.flags = entry->flags;
    info.length = entry->sectionLength;
    info.stored = entry->isStored();
    if (info.stored) {
        info.offset = offset_;
        offset_ += info.length;
    }
    ++index_;
    return info;
}

}  // namespace imagegraft
