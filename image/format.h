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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// What a read of the table's bytes beyond its fixed part gave: the bytes moved, and the
// errno that stopped it (0 at the end of the file).
struct TableRead {
    std::size_t count = 0;
    int error = 0;
};

// The section table as it is read: its fixed part and entries held in memory (head), and
// the rest, where the names lie, read on demand through a bounded window. Whatever
// length a header claims, reading it costs what is actually read.
struct SectionTable {
    static constexpr std::size_t formatByteOffset = 2;
    static constexpr std::size_t sectionCountOffset = 3;
    static constexpr std::size_t nameListOffsetOffset = 48;
    static constexpr std::size_t entriesOffset = 60;
    static constexpr std::uint8_t expectedFormat = 3;
    static constexpr std::size_t countFieldsEnd = 4;  // up to and including the section count
    // The fixed fields and the most entries a table can have: everything but the names.
    static constexpr std::size_t headSize = entriesOffset + 255 * 16;
#ifndef IMAGEGRAFT_NAME_WINDOW
#define IMAGEGRAFT_NAME_WINDOW (std::size_t{64} << 10)
#endif
    static constexpr std::size_t windowSize = IMAGEGRAFT_NAME_WINDOW;
    static constexpr std::size_t cacheLine = 64;

    Bytes head;                    // the first min(length, headSize) bytes of the table
    std::uint64_t length = 0;      // the table's length, name list included
    std::uint64_t fileOffset = 0;  // where the table begins in its file
    // Reads count bytes at a position of the table.
    std::function<TableRead(std::uint64_t position, std::uint8_t* into, std::size_t count)> readRest;
};

inline constexpr std::string_view modelSectionName = "model.dlm";

std::optional<std::uint8_t> readU8(Bytes bytes, std::size_t offset);
std::optional<std::uint32_t> readU32le(Bytes bytes, std::size_t offset);

// Nothing when fewer than ImageHeader::size bytes are given.
std::optional<ImageHeader> parseImageHeader(Bytes bytes);
bool hasImageSignature(const ImageHeader& header);

// These read the table's head: the fixed fields and the entries.
std::optional<std::uint8_t> formatByte(const SectionTable& table);
std::optional<std::uint8_t> sectionCount(const SectionTable& table);
std::optional<SectionEntry> sectionEntry(const SectionTable& table, std::size_t index);
// A name as the walk finds it: its length, and its first bytes (all of them unless the
// walk was asked to keep fewer). The bytes are the cursor's, valid until it is asked
// for the next name.
struct SectionName {
    std::string_view bytes;
    std::uint64_t length = 0;
};

// Finds the names of entries in rising order of index without walking the list from its
// start each time. The name of entry i is the one that follows the first i names of the
// list, counted over every entry, stored or not; names are only read as far as the entry
// asked for, and never held beyond the one returned. Names are given where they lie in
// the bytes read: kept whole (keep wholeName), the window of bytes read grows to hold the
// longest name; kept in part, a name that crosses the window is put together.
class NameCursor {
public:
    enum class Status { found, outside, unreadable };

    NameCursor(const SectionTable& table, std::size_t keep) : table_(table), keep_(keep) {}

    // outside when the name, or a name before it, lies outside the table; unreadable
    // when reading it failed (error() says why). Indexes must rise from call to call.
    [[nodiscard]] Status nameOf(std::size_t index, SectionName& name);
    int error() const { return error_; }
    std::uint64_t bytesRead() const { return bytesRead_; }

private:
    // The table's bytes from position on, as many as are at hand (empty past its end);
    // nothing when reading them failed. With holdFrom, a position in the window before
    // position, the window keeps the bytes from there on as it reads on.
    std::optional<Bytes> bytesAt(std::uint64_t position, std::optional<std::uint64_t> holdFrom = {});
    // Reads the table from position on into the window, which then begins at from: the
    // bytes from from to position are those it held. false when the read failed.
    [[nodiscard]] bool refill(std::uint64_t from, std::uint64_t position);
    // Where the bytes of the name at offset_ lie: in the window when it holds them,
    // otherwise in the head.
    const char* nameStart() const;
    // Walks the name at offset_ to its zero byte and moves past it; with into, keeps its
    // bytes as keepRun() keeps them.
    [[nodiscard]] Status passName(SectionName* into);
    // Keeps the run of count bytes at position of the name being walked: the whole name
    // where it lies, or its first keep_ bytes, put together when they cross the window.
    void keepRun(SectionName& into, Bytes bytes, std::size_t count, std::uint64_t position, bool ended);
    // For a whole name that begins in the head and runs past it: reads it into the
    // window from its start. false when the read failed.
    [[nodiscard]] bool holdFromHead();

    const SectionTable& table_;
    std::size_t keep_;
    std::size_t index_ = 0;  // the entry whose name starts at offset_
    std::uint64_t offset_ = 0;
    bool started_ = false;
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t windowCapacity_ = 0;
    std::uint8_t* windowData_ = nullptr;  // where in window_ the bytes read begin
    std::string crossing_;                // the kept bytes of a name put together
    std::uint64_t windowStart_ = 0;
    std::size_t windowFill_ = 0;
    int error_ = 0;
    std::uint64_t bytesRead_ = 0;
};

// One entry of the table as a walk over it yields it.
struct SectionInfo {
    std::size_t index = 0;
    SectionName name;  // without the zero byte; valid until the walk's next step
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
    bool stored = false;
    std::uint64_t offset = 0;  // for a stored section, where its bytes begin in the image
};

// Walks the table's entries in order, with the running 64-bit offset of the stored
// sections from the start of the data area. The graft stops at its model section; the
// listing walks to the end. keepName bounds the bytes of each name that are kept.
class SectionWalk {
public:
    enum class Stop { end, malformed, unreadable };

    SectionWalk(const SectionTable& table, std::size_t count, std::uint64_t dataStart, std::size_t keepName)
        : table_(table), names_(table, keepName), count_(count), offset_(dataStart) {}

    // The next entry; nothing once every entry is read, or when the next entry or its
    // name lies outside the table or cannot be read: stop() says which, index() is
    // that entry, and error() the errno of a failed read.
    std::optional<SectionInfo> next();
    Stop stop() const { return stop_; }
    bool malformed() const { return stop_ == Stop::malformed; }
    std::size_t index() const { return index_; }
    int error() const { return names_.error(); }
    std::uint64_t bytesRead() const { return names_.bytesRead(); }

private:
    const SectionTable& table_;
    NameCursor names_;
    std::size_t count_;
    std::size_t index_ = 0;
    std::uint64_t offset_;
    Stop stop_ = Stop::end;
};

// A walk's keepName for every name whole.
inline constexpr std::size_t wholeName = SIZE_MAX;

// Enough of a name to tell whether it is "model.dlm".
inline constexpr std::size_t modelNameKeep = 16;

// A stored section named "model.dlm": the first one a walk meets is the model section.
inline bool isModelSection(const SectionInfo& section) {
    return section.stored && section.name.length == modelSectionName.size() && section.name.bytes == modelSectionName;
}

}  // namespace imagegraft
