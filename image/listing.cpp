#include "image/listing.h"

#include <algorithm>

#include "image/image_file.h"

namespace {

// The length of the valid UTF-8 sequence at the start of bytes, or 0.
std::size_t utf8Sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void appendEscaped(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

// Where the model section's room ends: at the image's end, or where the table begins
// inside the section.
std::uint64_t roomOf(const ListedSection& section, const SectionListing& listing) {
    const std::uint64_t start = *section.offset;
    std::uint64_t end = std::min(start + section.length, std::max(listing.imageLength, start));
    if (listing.tableOffset >= start && listing.tableOffset < end) end = listing.tableOffset;
    if (listing.tableOffset < start && listing.tableOffset + listing.tableLength > start) {
        end = start;
    }
    return end - start;
}

}  // namespace

std::string displayName(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        const std::size_t length = utf8Sequence(bytes);
        const auto lead = static_cast<unsigned char>(bytes[0]);
        if (length == 0 || lead < 0x20 || lead == 0x7F || lead == '\\') {
            appendEscaped(out, lead);
            bytes.remove_prefix(1);
            continue;
        }
        out.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return out;
}

PatchReport listSections(const char* imagePath, SectionListing& listing) {
    listing = SectionListing();
    ImageFile image;
    const PatchReport report = openImage(imagePath, ImageAccess::readOnly, image);
    if (!report.grafted()) return report;
    listing.imageLength = image.length;
    listing.headerLength = image.header.headerLength;
    listing.tableOffset = image.header.tableOffset;
    listing.tableLength = image.header.tableLength;
    listing.formatByte = *formatByte(image.table());
    listing.sectionCount = image.sectionCount;

    SectionWalk walk(image.table(), image.sectionCount, image.header.headerLength);
    while (const auto section = walk.next()) {
        ListedSection& listed = listing.sections.emplace_back();
        listed.index = section->index;
        listed.name = std::string(section->name);
        listed.flags = section->flags;
        listed.stored = section->stored;
        listed.length = section->length;
        if (section->stored) {
            listed.offset = section->offset;
            listed.truncated = section->offset + section->length > image.length;
        }
        if (!listing.modelSection && isModelSection(*section)) {
            listed.isModelSection = true;
            listing.modelSection = section->index;
            listing.modelRoom = roomOf(listed, listing);
        }
    }
    if (walk.malformed()) {
        listing.problem = "entry " + std::to_string(walk.index()) +
                          " or its name lies outside the section table (offset " +
                          std::to_string(listing.tableOffset) + ", " +
                          std::to_string(listing.tableLength) + " bytes)";
    }
    return report;
}
