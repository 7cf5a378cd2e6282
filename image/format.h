#pragma once

// The image container as the grafting routine reads it: a 24-byte header, a section
// table (fixed fields, 16-byte entries, a name list) and a data area in which the bytes
// of the stored sections follow one another. Every integer is unsigned little-endian.
//
// Everything read from the table goes through the readers below, over the bytes that
// were actually read: a read that would leave them yields nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace imagegraft {

using Bytes = std::span<const std::uint8_t>;

struct ImageHeader {
    static constexpr std::size_t size = 24;
    static constexpr std::uint32_t expectedLength = 24;  // also where the data area begins
    static constexpr std::size_t signatureOffset = 4;
    static constexpr std::string_view signatureText{"RTTa02\0", 7};  // byte 11 is free

    std::uint32_t headerLength = 0;
    std::array<std::uint8_t, 8> signature{};
    std::uint32_t tableOffset = 0;
    std::uint32_t tableLength = 0;
};

struct SectionEntry {
    static constexpr std::size_t size = 16;
    static constexpr std::uint8_t storedFlag = 0x20;

    std::uint8_t flags = 0;
    std::uint32_t sectionLength = 0;

    // Only stored sections take room in the data area.
    bool isStored() const { return (flags & storedFlag) != 0 && sectionLength > 0; }
};

struct SectionTable {
    static constexpr std::size_t formatByteOffset = 2;
    static constexpr std::size_t sectionCountOffset = 3;
    static constexpr std::size_t nameListOffsetOffset = 48;
    static constexpr std::size_t entriesOffset = 60;
    static constexpr std::uint8_t expectedFormat = 3;

    Bytes bytes;  // the whole table as read, name list included
};

inline constexpr std::string_view modelSectionName = "model.dlm";

std::optional<std::uint8_t> readU8(Bytes bytes, std::size_t offset);
std::optional<std::uint32_t> readU32le(Bytes bytes, std::size_t offset);
// The name starting at offset, without its zero byte; nothing when no zero byte ends it
// inside the bytes.
std::optional<std::string_view> readName(Bytes bytes, std::size_t offset);

// Nothing when fewer than ImageHeader::size bytes are given.
std::optional<ImageHeader> parseImageHeader(Bytes bytes);
bool hasImageSignature(const ImageHeader& header);

std::optional<std::uint8_t> formatByte(const SectionTable& table);
std::optional<std::uint8_t> sectionCount(const SectionTable& table);
std::optional<SectionEntry> sectionEntry(const SectionTable& table, std::size_t index);
// Finds the names of entries in rising order of index without walking the list from its
// start each time. The name of entry i is the one that follows the first i names of the
// list, counted over every entry, stored or not; names are only read as far as the entry
// asked for.
class NameCursor {
public:
    explicit NameCursor(SectionTable table) : table_(table) {}

    // Nothing when the name, or a name before it, lies outside the table. Indexes must
    // not fall between calls.
    std::optional<std::string_view> nameOf(std::size_t index);

private:
    SectionTable table_;
    std::size_t index_ = 0;   // the entry whose name starts at offset_
    std::size_t offset_ = 0;
    bool started_ = false;
};

// One entry of the table as a walk over it yields it.
struct SectionInfo {
    std::size_t index = 0;
    std::string_view name;  // the name's bytes in the table, without the zero byte
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
    bool stored = false;
    std::uint64_t offset = 0;  // for a stored section, where its bytes begin in the image
};

// Walks the table's entries in order, with the running 64-bit offset of the stored
// sections from the start of the data area. The graft stops at its model section; the
// listing walks to the end.
class SectionWalk {
public:
    SectionWalk(SectionTable table, std::size_t count, std::uint64_t dataStart)
        : table_(table), names_(table), count_(count), offset_(dataStart) {}

    // The next entry; nothing once every entry is read, or when the next entry or its
    // name lies outside the table: malformed() says which, index() is that entry.
    std::optional<SectionInfo> next();
    bool malformed() const { return malformed_; }
    std::size_t index() const { return index_; }

private:
    SectionTable table_;
    NameCursor names_;
    std::size_t count_;
    std::size_t index_ = 0;
    std::uint64_t offset_;
    bool malformed_ = false;
};

// A stored section named "model.dlm": the first one a walk meets is the model section.
inline bool isModelSection(const SectionInfo& section) {
    return section.stored && section.name == modelSectionName;
}

}  // namespace imagegraft
