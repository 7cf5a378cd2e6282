#include "image/format.h"

#include <algorithm>
#include <cstring>

namespace imagegraft {
namespace {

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
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::optional<std::string_view> readName(Bytes bytes, std::size_t offset) {
    if (!fits(bytes, offset, 1)) return std::nullopt;
    auto rest = bytes.subspan(offset);
    auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (end == rest.end()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(rest.data()),
                            static_cast<std::size_t>(end - rest.begin()));
}

std::optional<ImageHeader> parseImageHeader(Bytes bytes) {
    if (bytes.size() < ImageHeader::size) return std::nullopt;
    ImageHeader header;
    header.headerLength = *readU32le(bytes, 0);
    std::copy_n(bytes.begin() + ImageHeader::signatureOffset, header.signature.size(),
                header.signature.begin());
    header.tableOffset = *readU32le(bytes, 12);
    header.tableLength = *readU32le(bytes, 16);
    return header;
}

bool hasImageSignature(const ImageHeader& header) {
    const auto& text = ImageHeader::signatureText;
    return std::memcmp(header.signature.data(), text.data(), text.size()) == 0;
}

std::optional<std::uint8_t> formatByte(const SectionTable& table) {
    return readU8(table.bytes, SectionTable::formatByteOffset);
}

std::optional<std::uint8_t> sectionCount(const SectionTable& table) {
    return readU8(table.bytes, SectionTable::sectionCountOffset);
}

std::optional<SectionEntry> sectionEntry(const SectionTable& table, std::size_t index) {
    const std::size_t offset = SectionTable::entriesOffset + index * SectionEntry::size;
    if (!fits(table.bytes, offset, SectionEntry::size)) return std::nullopt;
    return SectionEntry{*readU8(table.bytes, offset), *readU32le(table.bytes, offset + 4)};
}

std::optional<std::string_view> NameCursor::nameOf(std::size_t index) {
    if (!started_) {
        const auto listOffset = readU32le(table_.bytes, SectionTable::nameListOffsetOffset);
        if (!listOffset) return std::nullopt;
        offset_ = *listOffset;
        started_ = true;
    }
    for (; index_ < index; ++index_) {
        const auto name = readName(table_.bytes, offset_);
        if (!name) return std::nullopt;
        offset_ += name->size() + 1;
    }
    return readName(table_.bytes, offset_);
}

std::optional<SectionInfo> SectionWalk::next() {
    if (malformed_ || index_ >= count_) return std::nullopt;
    const auto entry = sectionEntry(table_, index_);
    const auto name = entry ? names_.nameOf(index_) : std::nullopt;
    if (!name) {
        malformed_ = true;
        return std::nullopt;
    }
    SectionInfo info;
    info.index = index_;
    info.name = *name;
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
