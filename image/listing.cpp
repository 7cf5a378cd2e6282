#include "image/listing.h"

#include "image/image.h"

namespace imagegraft {

Outcome listSections(const char* imagePath, SectionListing& listing) {
    listing = SectionListing();
    OpenedImage image;
    Outcome outcome = openImage(imagePath, ImageAccess::readOnly, image);
    if (!outcome.ok()) return outcome;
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
            outcome.sectionStart = section->offset;
            outcome.sectionLength = section->length;
            listing.modelRoom = modelRoom(placeOf(outcome));
        }
    }
    if (walk.malformed()) {
        Outcome malformed = outcome;
        malformed.entryIndex = walk.index();
        listing.problem = tableProblem(malformed);
    }
    return outcome;
}

}  // namespace imagegraft
