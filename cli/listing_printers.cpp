#include "cli/listing_printers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "image/fields.h"
#include "image/text.h"

namespace imagegraft::cli {
namespace {

// A name shown as displayName() shows it, written as it is made, never made whole.
struct ShownText final : NameSink {
    explicit ShownText(StandardOutput& output) : output_(output) {}
    void shown(std::string_view run) override { output_.write(run); }
    void escaped(unsigned char byte) override {
        const EscapedByte escaped(byte);
        output_.write({escaped.text, sizeof escaped.text});
    }

private:
    StandardOutput& output_;
};

// A value as nlohmann-json writes it; a name known to be plain ASCII (plainName) is not
// looked at again for what it would escape.
void writeJson(StandardOutput& output, const FieldValue& value, bool plainName = false) {
    const auto write = [&](std::string_view text) { output.write(text); };
    std::visit(
        [&](const auto& v) {
            using Value = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<Value, ShownName>) {
                // Printable ASCII with no quotation mark or backslash is its own JSON
                // string, written from where it lies; every other name is written by
                // nlohmann-json, which takes some nanoseconds a byte to look at each.
                const bool plain = plainName || plainPrefix(v.bytes) == v.bytes.size();
                if (plain && v.bytes.find('"') == std::string_view::npos) {
                    output.put('"');
                    write(v.bytes);
                    output.put('"');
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

void writeSpaces(StandardOutput& output, std::size_t count) {
    static constexpr std::string_view spaces = "                                ";
    for (; count > spaces.size(); count -= spaces.size()) output.write(spaces);
    output.write(spaces.substr(0, count));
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

// The columns a name takes as the table shows it.
std::size_t shownWidth(const ListedSection& s) { return s.plainName ? s.name.size() : measureName(s.name).width; }

// A length as the listing shows it: "N bytes", with --hex the number in hex.
std::string lengthShown(std::uint64_t value, Numbers numbers) {
    if (numbers == Numbers::decimal) return byteCount(value);
    return number(value, numbers) + (value == 1 ? " byte" : " bytes");
}

}  // namespace

Outcome printJson(StandardOutput& output, const std::string& image, ImageLister& lister) {
    // The fields before the entries (the model section, its room, the problem) are known
    // once every name is read, and a table that cannot be read is refused before
    // anything is printed.
    const Outcome first = lister.walk([](const ListedSection&) {});
    if (!first.ok()) return first;
    output.write("{\n");
    for (const ListingField& field : listingFields) {
        // A path is printed escaped: JSON holds only valid UTF-8.
        output.write("  " + nlohmann::ordered_json(field.name).dump() + ": ");
        writeJson(output, field.value(field.isPath ? displayPath(image) : image, lister.listing()));
        output.write(",\n");
    }
    output.write("  \"sections\": [");
    // Each entry's keys, as nlohmann-json writes them, made once.
    std::array<std::string, sectionFields.size()> keys;
    for (std::size_t f = 0; f < keys.size(); ++f) {
        keys[f] = (f == 0 ? "\n      " : ",\n      ") + nlohmann::ordered_json(sectionFields[f].name).dump() + ": ";
    }
    bool any = false;
    const Outcome walked = lister.walk([&](const ListedSection& section) {
        output.write(any ? ",\n    {" : "\n    {");
        any = true;
        for (std::size_t f = 0; f < sectionFields.size(); ++f) {
            output.write(keys[f]);
            writeJson(output, sectionFields[f].value(section), section.plainName);
        }
        output.write("\n    }");
    });
    output.write(any ? "\n  ]\n}\n" : "]\n}\n");
    return walked;
}

Outcome printTable(StandardOutput& output, const std::string& image, ImageLister& lister, Numbers numbers) {
    std::size_t nameWidth = 4, offsetWidth = 6, lengthWidth = 6;
    const Outcome measured = lister.walk([&](const ListedSection& s) {
        nameWidth = std::max(nameWidth, shownWidth(s));
        if (s.offset) offsetWidth = std::max(offsetWidth, number(*s.offset, numbers).size());
        lengthWidth = std::max(lengthWidth, number(s.length, numbers).size());
    });
    if (!measured.ok()) return measured;
    const SectionListing& listing = lister.listing();
    output.write(displayPath(image) + ": " + lengthShown(listing.imageLength, numbers) + ", header " +
                 lengthShown(listing.headerLength, numbers) + ", section table at offset " +
                 number(listing.tableOffset, numbers) + " (" + lengthShown(listing.tableLength, numbers) + ", format " +
                 std::to_string(listing.formatByte) + "), " + std::to_string(listing.sectionCount) + " entries\n");
    output.write("index  name");
    writeSpaces(output, nameWidth - 4);
    output.write("  stored  flags  " + rightAligned("offset", offsetWidth) + "  " +
                 rightAligned("length", lengthWidth) + '\n');
    const Outcome walked = lister.walk([&](const ListedSection& s) {
        output.write(rightAligned(std::to_string(s.index), 5) + "  ");
        // Shown from where the walk holds it: a plain name as it is, any other through
        // its escapes. Each walk looks at the bytes it prints.
        std::size_t shown = s.name.size();
        if (s.plainName) {
            output.write(s.name);
        } else {
            ShownText text(output);
            shown = showName(s.name, text);
        }
        writeSpaces(output, nameWidth - std::min(nameWidth, shown));
        output.write(std::string("  ") + (s.stored ? "yes   " : "no    ") + "  " + hexByte(s.flags) + "   " +
                     rightAligned(s.offset ? number(*s.offset, numbers) : "-", offsetWidth) + "  " +
                     rightAligned(number(s.length, numbers), lengthWidth));
        if (s.truncated) output.write("  truncated");
        if (s.isModelSection) output.write("  <- model section, room for " + lengthShown(listing.modelRoom, numbers));
        if (s.repeatsModelName) output.write("  <- model.dlm again: never grafted, the first one is");
        output.put('\n');
    });
    if (walked.ok() && !listing.modelSection && !listing.problem) {
        output.write("no stored section named \"model.dlm\": nothing can be grafted\n");
    }
    return walked;
}

}  // namespace imagegraft::cli
