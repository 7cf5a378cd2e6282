#pragma once

// What an image holds: its header, and every entry of its section table with where its
// bytes lie. The listing reads the image read-only, under a shared lock, through the
// same reading of the header and table and the same walk as the graft.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/outcome.h"

namespace imagegraft {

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

    // The longest model a graft would take (modelRoom); 0 without a model section.
    std::uint64_t modelRoom = 0;
};

// Lists the image at imagePath. ok when the header and the table could be read (listing
// is then filled, problem set when an entry or its name lies outside the table), and
// otherwise says why not, as a graft would; the image is never written.
Outcome listSections(const char* imagePath, SectionListing& listing);

}  // namespace imagegraft
