// The imagegraft_sections module's entry: s = imagegraft_sections(IMAGE) lists the
// entries of the image's section table as a struct array; [s, info] = ... also returns
// the header and the table's place. A refusal is an error.

#include <string>
#include <vector>

#include "image/fields.h"
#include "image/listing.h"
#include "mex.h"
#include "module.h"

namespace {

using namespace imagegraft;

constexpr const char* argumentCountText = "Function 'imagegraft_sections' needs 1 argument\n";

template <typename Fields>
std::vector<const char*> namesOf(const Fields& fields) {
    std::vector<const char*> names;
    for (const auto& field : fields) names.push_back(field.name);
    return names;
}

mxArray* sectionArray(const SectionListing& listing) {
    std::vector<const char*> names = namesOf(sectionFields);
    mxArray* sections = mxCreateStructMatrix(1, listing.sections.size(), static_cast<int>(names.size()), names.data());
    for (std::size_t i = 0; i < listing.sections.size(); ++i) {
        for (const SectionField& field : sectionFields) {
            mxSetField(sections, i, field.name, hostValue(field.value(listing.sections[i])));
        }
    }
    return sections;
}

mxArray* infoStruct(const std::string& image, const SectionListing& listing) {
    std::vector<const char*> names = namesOf(listingFields);
    mxArray* info = mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data());
    for (const ListingField& field : listingFields) {
        mxSetField(info, 0, field.name, hostValue(field.value(image, listing)));
    }
    return info;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int resultCount, mxArray* results[],
                                                                   int argumentCount, const mxArray* arguments[]) {
    if (!checkCall(argumentCount, 1, argumentCountText, resultCount, 2, "[s, info]")) return;
    const auto imagePath = argumentText(arguments[0], "image path (argument 1)");
    if (!imagePath) return;
    const std::string image = expandHome(*imagePath);

    const StopRequest stop = hostInterrupt();
    SectionListing listing;
    Outcome outcome;
    std::string message, note;
    if (!runCore([&] {
            outcome = listSections(image.c_str(), listing, stop);
            note = recoveryNote(outcome, image);
            if (!outcome.ok()) message = hostRefusal(outcome, Operation::list, image);
        })) {
        return;
    }
    warnOfRecovery(note, outcome.recovery);
    if (!outcome.ok()) {
        // Images that are not images, a wait for the lock ended by Ctrl-C, images that
        // hold an unfinished graft left as it is, and images that cannot be read.
        const char* id = outcome.meansNotAnImage()           ? "imagegraft:notAnImage"
                         : outcome.reason == Reason::stopped ? "imagegraft:stopped"
                         : outcome.meansUnfinishedGraft()    ? "imagegraft:unfinished"
                                                             : "imagegraft:unreadable";
        mexErrMsgIdAndTxt(id, "%s", message.c_str());
        return;
    }
    results[0] = sectionArray(listing);
    if (resultCount == 2) results[1] = infoStruct(image, listing);
}
