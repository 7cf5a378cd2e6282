/*
 * Writes an opened image's listing to std::cout, as an aligned table or as one JSON object. Both
 * printers first walk the lister to the end with nothing printed, so a failure there returns
 * before any output. They then read the image-wide values from lister.listing() and walk again,
 * writing entries as they arrive. The outcome of that second walk is returned after the output is
 * finished, so the caller must check it even though text has been printed.
 */
#include "cli/listing_printers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "image/fields.h"
#include "image/text.h"

namespace imagegraft::cli {
namespace {

// Unformatted output by length: the view needs no terminating null, and stream width or fill
// settings do not touch it.
void write(std::string_view text) { std::cout.write(text.data(), static_cast<std::streamsize>(text.size())); }

// A name shown as displayName() shows it, written as it is made, never made whole.
struct ShownText final : NameSink {
    void shown(std::string_view run) override { write(run); }
    void escaped(unsigned char byte) override {
        // The length is the size of the text array itself, so no terminator is looked for.
        const EscapedByte escaped(byte);
        write({escaped.text, sizeof escaped.text});
    }
};

// The branches are chosen at compile time, so the general one, which builds a JSON value straight
// from v, is never instantiated for a ShownName.
void writeJson(const FieldValue& value) {
    std::visit(
        [](const auto& v) {
            using Value = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<Value, ShownName>) {
                // Printable ASCII with no quotation mark or backslash is its own JSON
                // string; every other name is written by nlohmann-json, which takes
                // some nanoseconds a byte to look at each.
                if (plainPrefix(v.bytes) == v.bytes.size() && v.bytes.find('"') == std::string_view::npos) {
                    std::cout.put('"');
                    write(v.bytes);
                    std::cout.put('"');
                } else {
                    write(nlohmann::ordered_json(displayName(v.bytes)).dump());
                }
            } else if constexpr (std::is_same_v<Value, std::monostate>) {
                write("null");
            } else {
                write(nlohmann::ordered_json(v).dump());
            }
        },
        value);
}

void writeSpaces(std::size_t count) {
    static constexpr std::string_view spaces = "                                ";
    // A count equal to the constant's length skips the loop and goes out in the last write; zero
    // writes nothing.
    for (; count > spaces.size(); count -= spaces.size()) write(spaces);
    write(spaces.substr(0, count));
}

// Text wider than the column comes back whole; the comparison keeps the unsigned subtraction from
// wrapping. "512" at width 6 gets three spaces in front.
std::string rightAligned(const std::string& text, std::size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// An offset or a length as the table shows it: decimal, or in hex as readelf -S shows
// them, 0x-prefixed.
std::string number(std::uint64_t value, Numbers numbers) {
    if (numbers == Numbers::decimal) return std::to_string(value);
    // Room for the longest result: "0x", 16 digits and the null make 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A length as the listing shows it: "N bytes", with --hex the number in hex.
std::string lengthShown(std::uint64_t value, Numbers numbers) {
    if (numbers == Numbers::decimal) return byteCount(value);
    return number(value, numbers) + (value == 1 ? " byte" : " bytes");
}

}  // namespace

Outcome printJson(const std::string& image, ImageLister& lister) {
    const Outcome first = lister.walk([](const ListedSection&) {}, modelNameKeep);
    if (!first.ok()) return first;
    std::cout << "{\n";
    for (const ListingField& field : listingFields) {
        // A path is printed escaped: JSON holds only valid UTF-8.
        std::cout << "  " << nlohmann::ordered_json(field.name).dump() << ": ";
        writeJson(field.value(field.isPath ? displayPath(image) : image, lister.listing()));
        std::cout << ",\n";
    }
    std::cout << "  \"sections\": [";
    // Each entry's keys, as nlohmann-json writes them, made once.
    std::array<std::string, sectionFields.size()> keys;
    for (std::size_t f = 0; f < keys.size(); ++f) {
        // The comma leads each key but the first, so no entry ends with a trailing comma.
        keys[f] = (f == 0 ? "\n      " : ",\n      ") + nlohmann::ordered_json(sectionFields[f].name).dump() + ": ";
    }
    bool any = false;
    const Outcome walked = lister.walk([&](const ListedSection& section) {
        write(any ? ",\n    {" : "\n    {");
        any = true;
        for (std::size_t f = 0; f < sectionFields.size(); ++f) {
            write(keys[f]);
            writeJson(sectionFields[f].value(section));
        }
        write("\n    }");
    });
    // With no entries the brackets close on one line, as []. This runs even when the walk failed,
    // so the object is closed either way.
    std::cout << (any ? "\n  ]\n}\n" : "]\n}\n");
    return walked;
}

Outcome printTable(const std::string& image, ImageLister& lister, Numbers numbers) {
    // The starting widths are those of the headings "name", "offset" and "length", so nameWidth -
    // 4 below cannot wrap.
    std::size_t nameWidth = 4, offsetWidth = 6, lengthWidth = 6;
    const Outcome measured = lister.walk([&](const ListedSection& s) {
        nameWidth = std::max(nameWidth, measureName(s.name).width);
        if (s.offset) offsetWidth = std::max(offsetWidth, number(*s.offset, numbers).size());
        lengthWidth = std::max(lengthWidth, number(s.length, numbers).size());
    });
    if (!measured.ok()) return measured;
    const SectionListing& listing = lister.listing();
    std::cout << displayPath(image) << ": " << lengthShown(listing.imageLength, numbers) << ", header "
              << lengthShown(listing.headerLength, numbers) << ", section table at offset "
              << number(listing.tableOffset, numbers) << " (" << lengthShown(listing.tableLength, numbers) << ", format "
              << listing.formatByte << "), " << listing.sectionCount << " entries\n";
    std::cout << "index  name";
    writeSpaces(nameWidth - 4);
    std::cout << "  stored  flags  "
              << rightAligned("offset", offsetWidth) << "  " << rightAligned("length", lengthWidth)
              << '\n';
    const Outcome walked = lister.walk([&](const ListedSection& s) {
        std::cout << rightAligned(std::to_string(s.index), 5) << "  ";
        ShownText text;
        // showName writes the name while the argument is being worked out, so the padding follows
        // it. The min keeps the subtraction at zero or above should the name show wider than was
        // measured.
        writeSpaces(nameWidth - std::min(nameWidth, showName(s.name, text)));
        // Padded to sit under the headings: a flags byte such as 0x05 takes 4 characters plus 3
        // spaces, matching "flags" plus 2.
        std::cout << "  " << (s.stored ? "yes   " : "no    ") << "  " << hexByte(s.flags) << "   "
                  << rightAligned(s.offset ? number(*s.offset, numbers) : "-", offsetWidth) << "  "
                  << rightAligned(number(s.length, numbers), lengthWidth);
        if (s.truncated) std::cout << "  truncated";
        if (s.isModelSection) {
            std::cout << "  <- model section, room for " << lengthShown(listing.modelRoom, numbers);
        }
        std::cout << '\n';
    });
    // Said only after a complete walk of a table with no problem: a listing cut short cannot show
    // that the section is absent.
    if (walked.ok() && !listing.modelSection && !listing.problem) {
        std::cout << "no stored section named \"model.dlm\": nothing can be grafted\n";
    }
    return walked;
}

}  // namespace imagegraft::cli
