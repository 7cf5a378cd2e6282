#include "image/listing.h"

#include <cstdint>
#include <utility>

#include "image/image.h"

namespace imagegraft {

Outcome listSections(const char* imagePath, SectionListing& listing) {
    listing = SectionListing();
    OpenedImage image;
    Outcome outcome = openImage(imagePath, ImageAccess::read, image);
    if (!outcome.ok()) return outcome;
    listing.imageLength = image.length;
    listing.headerLength = image.header.headerLength;
    listing.tableOffset = image.header.tableOffset;
    listing.tableLength = image.header.tableLength;
    const SectionTable table = image.table();
    listing.formatByte = *formatByte(table);
    listing.sectionCount = image.sectionCount;

    SectionWalk walk(table, image.sectionCount, image.header.headerLength, SIZE_MAX);
    while (auto section = walk.next()) {
        ListedSection& listed = listing.sections.emplace_back();
        const bool first = !listing.modelSection && isModelSection(*section);
        listed.index = section->index;
        listed.name = std::move(section->name.bytes);
        listed.flags = section->flags;
        listed.stored = section->stored;
        listed.length = section->length;
        if (section->stored) {
            listed.offset = section->offset;
            listed.truncated = section->offset + section->length > image.length;
        }
        if (first) {
            listed.isModelSection = true;
            listing.modelSection = section->index;
            outcome.sectionStart = section->offset;
            outcome.sectionLength = section->length;
            listing.modelRoom = modelRoom(placeOf(outcome));
        }
    }
    if (walk.stop() == SectionWalk::Stop::unreadable) {
        listing = SectionListing();
        return walkRefusal(walk, outcome);
    }
    if (walk.malformed()) listing.problem = tableProblem(walkRefusal(walk, outcome));
    return outcome;
}

}  // namespace imagegraft
