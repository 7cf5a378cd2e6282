#pragma once

// What an image holds: its header, and every entry of its section table with where its
// bytes lie. The listing reads the image read-only, under a shared lock, through the
// same reading of the header and table and the same walk as the graft.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/patch.h"

struct ListedSection {
    std::size_t index = 0;
    std::string name;  // the name's bytes as stored; displayName() for a person
    std::uint8_t flags = 0;
    bool stored = false;
    std::optional<std::uint64_t> offset;  // where its bytes begin, for a stored section
    std::uint64_t length = 0;
    bool isModelSection = false;  // the entry a graft writes into
    bool truncated = false;       // stored, and running past the end of the image
};

struct SectionListing {
    std::uint64_t imageLength = 0;
    std::uint64_t headerLength = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
    std::uint64_t formatByte = 0;
    std::uint64_t sectionCount = 0;
    std::optional<std::size_t> modelSection;  // index of the model section
    std::optional<std::string> problem;       // why the walk stopped before the last entry
    std::vector<ListedSection> sections;      // the entries read, in order

    // The longest model a graft would take: the section's length, less what lies past
    // the end of the image or on the section table. 0 without a model section.
    std::uint64_t modelRoom = 0;
};

// Lists the image at imagePath. The report's reason is grafted when the header and the
// table could be read (listing is then filled, problem set when an entry or its name
// lies outside the table), and otherwise says why not, as a graft would; the image is
// never written.
PatchReport listSections(const char* imagePath, SectionListing& listing);

// The name as text for a person or a JSON document: valid UTF-8 as it is, except that
// control characters, a backslash and every byte that is not part of valid UTF-8 are
// written as \xHH, so that no two names look alike.
std::string displayName(std::string_view bytes);
