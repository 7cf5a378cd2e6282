#include "image/listing.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace imagegraft {

Outcome ImageLister::open(const char* imagePath, const StopRequest& stop, const LockWait& wait) {
    listing_ = SectionListing();
    opened_ = openImage(imagePath, ImageAccess::read, image_, stop, wait);
    if (!opened_.ok()) return opened_;
    listing_.imageLength = image_.length;
    listing_.headerLength = image_.header.headerLength;
    listing_.tableOffset = image_.header.tableOffset;
    listing_.tableLength = image_.header.tableLength;
    listing_.formatByte = *formatByte(image_.table());
    listing_.sectionCount = image_.sectionCount;
    return opened_;
}

Outcome ImageLister::walk(const std::function<void(const ListedSection&)>& each, std::size_t keepName) {
    listing_.modelSection.reset();
    listing_.secondModelSection.reset();
    listing_.modelRoom = 0;
    listing_.problem.reset();
    Outcome outcome = opened_;
    const SectionTable table = image_.table();
    SectionWalk walk(table, image_.sectionCount, image_.header.headerLength, keepName);
    ListedSection listed;
    while (auto section = walk.next()) {
        const bool named = isModelSection(*section);
        const bool model = named && !listing_.modelSection;
        listed.index = section->index;
        listed.name = section->name.bytes;
        listed.flags = section->flags;
        listed.stored = section->stored;
        listed.length = section->length;
        listed.offset.reset();
        listed.truncated = false;
        if (section->stored) {
            listed.offset = section->offset;
            listed.truncated = section->offset + section->length > image_.length;
        }
        listed.isModelSection = model;
        listed.repeatsModelName = named && !model;
        if (listed.repeatsModelName && !listing_.secondModelSection) listing_.secondModelSection = section->index;
        if (model) {
            listing_.modelSection = section->index;
            outcome.sectionStart = section->offset;
            outcome.sectionLength = section->length;
            listing_.modelRoom = modelRoom(placeOf(outcome));
        }
        each(listed);
    }
    if (walk.stop() == SectionWalk::Stop::unreadable) return walkRefusal(walk, outcome);
    if (walk.malformed()) listing_.problem = tableProblem(walkRefusal(walk, outcome));
    return outcome;
}

Outcome listSections(const char* imagePath, SectionListing& listing, const StopRequest& stop,
                     const LockWait& wait) {
    listing = SectionListing();
    ImageLister lister;
    const Outcome opened = lister.open(imagePath, stop, wait);
    if (!opened.ok()) return opened;
    std::vector<ListedSection> sections;
    std::vector<std::string> names;
    Outcome walked;
    try {
        walked = lister.walk([&](const ListedSection& section) {
            sections.push_back(section);
            names.emplace_back(section.name);
        });
    } catch (const std::bad_alloc&) {
        return refused(opened, Reason::tableUnreadable, ENOMEM);  // names beyond the memory at hand
    }
    if (!walked.ok()) return walked;
    listing = lister.take();
    // The names are in place now: the sections see them where they stay.
    listing.heldNames = std::move(names);
    for (std::size_t i = 0; i < sections.size(); ++i) sections[i].name = listing.heldNames[i];
    listing.sections = std::move(sections);
    return walked;
}

}  // namespace imagegraft
