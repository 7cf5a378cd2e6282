#include "image/fields.h"

namespace imagegraft {
namespace {

// An absent value becomes monostate, so that a real 0 stays distinct from no value. A string stays
// text, and anything else is widened to a 64-bit count.
template <typename T>
FieldValue valueOrNothing(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else {
        return static_cast<std::uint64_t>(*value);
    }
}

}  // namespace

// The header declares the same size, so a new row changes both; a size beyond the rows would leave
// null pointers at the end.
const std::array<SectionField, 8> sectionFields{{
    {"index", [](const ListedSection& s) -> FieldValue { return std::uint64_t{s.index}; }},
    {"name", [](const ListedSection& s) -> FieldValue { return ShownName{s.name}; }},
    {"flags", [](const ListedSection& s) -> FieldValue { return std::uint64_t{s.flags}; }},
    {"stored", [](const ListedSection& s) -> FieldValue { return s.stored; }},
    {"offset", [](const ListedSection& s) { return valueOrNothing(s.offset); }},
    {"length", [](const ListedSection& s) -> FieldValue { return s.length; }},
    {"isModelSection", [](const ListedSection& s) -> FieldValue { return s.isModelSection; }},
    {"truncated", [](const ListedSection& s) -> FieldValue { return s.truncated; }},
}};

const std::array<ListingField, 10> listingFields{{
    {"image", [](std::string_view image, const SectionListing&) -> FieldValue { return std::string(image); }, true},
    {"imageLength", [](std::string_view, const SectionListing& l) -> FieldValue { return l.imageLength; }},
    {"headerLength", [](std::string_view, const SectionListing& l) -> FieldValue { return l.headerLength; }},
    {"tableOffset", [](std::string_view, const SectionListing& l) -> FieldValue { return l.tableOffset; }},
    {"tableLength", [](std::string_view, const SectionListing& l) -> FieldValue { return l.tableLength; }},
    {"formatByte", [](std::string_view, const SectionListing& l) -> FieldValue { return l.formatByte; }},
    {"sectionCount", [](std::string_view, const SectionListing& l) -> FieldValue { return l.sectionCount; }},
    {"modelSection", [](std::string_view, const SectionListing& l) { return valueOrNothing(l.modelSection); }},
    {"modelRoom", [](std::string_view, const SectionListing& l) -> FieldValue { return l.modelRoom; }},
    {"problem", [](std::string_view, const SectionListing& l) { return valueOrNothing(l.problem); }},
}};

}  // namespace imagegraft
