#pragma once

// The fields of a listing under the names that the command's JSON and the modules'
// structs both give them, in their order: one description that both are made from.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "image/listing.h"

namespace imagegraft {

// A name's bytes as stored, to be shown as displayName() shows them; the bytes stay the
// listing's, so a front end can write them out without making a copy.
struct ShownName {
    std::string_view bytes;
};

// nothing (JSON null, an empty matrix), a truth value, a count, a text for a person, or a
// name.
using FieldValue = std::variant<std::monostate, bool, std::uint64_t, std::string, ShownName>;

struct SectionField {
    const char* name;
    FieldValue (*value)(const ListedSection& section);
};

struct ListingField {
    const char* name;
    // The image path is given as it is: a host value keeps it so, while anything printed
    // shows it with displayPath.
    FieldValue (*value)(std::string_view imagePath, const SectionListing& listing);
    bool isPath = false;
};

extern const std::array<SectionField, 8> sectionFields;
extern const std::array<ListingField, 10> listingFields;

}  // namespace imagegraft
