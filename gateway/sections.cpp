// The imagegraft_sections module's entry: s = imagegraft_sections(IMAGE) lists the
// entries of the image's section table as a struct array; [s, info] = ... also returns
// the header and the table's place. A refusal is an error.

#include <iterator>
#include <string>

#include "arguments.h"
#include "image/listing.h"
#include "mex.h"

namespace {

constexpr const char* argumentCountText = "Function 'imagegraft_sections' needs 1 argument\n";

const char* sectionFields[] = {"index",  "name",   "flags",          "stored",
                               "offset", "length", "isModelSection", "truncated"};
const char* infoFields[] = {"image",        "imageLength",  "headerLength", "tableOffset",
                            "tableLength",  "formatByte",   "sectionCount", "modelSection",
                            "modelRoom",    "problem"};

mxArray* number(std::uint64_t value) { return mxCreateDoubleScalar(static_cast<double>(value)); }
mxArray* empty() { return mxCreateDoubleMatrix(0, 0, mxREAL); }

// Images that are not images, and images that cannot be read.
const char* errorId(PatchReason reason) {
    switch (reason) {
        case PatchReason::imageTooShort:
        case PatchReason::notAnImage:
        case PatchReason::wrongHeaderLength:
        case PatchReason::emptyTable:
        case PatchReason::tableOutsideImage:
        case PatchReason::wrongFormatByte:
        case PatchReason::tableMalformed: return "imagegraft:notAnImage";
        default: return "imagegraft:unreadable";
    }
}

mxArray* sectionArray(const SectionListing& listing) {
    mxArray* sections = mxCreateStructMatrix(1, listing.sections.size(), static_cast<int>(std::size(sectionFields)),
                                             sectionFields);
    for (std::size_t i = 0; i < listing.sections.size(); ++i) {
        const ListedSection& s = listing.sections[i];
        mxSetField(sections, i, "index", number(s.index));
        mxSetField(sections, i, "name", mxCreateString(displayName(s.name).c_str()));
        mxSetField(sections, i, "flags", number(s.flags));
        mxSetField(sections, i, "stored", mxCreateLogicalScalar(s.stored));
        mxSetField(sections, i, "offset", s.offset ? number(*s.offset) : empty());
        mxSetField(sections, i, "length", number(s.length));
        mxSetField(sections, i, "isModelSection", mxCreateLogicalScalar(s.isModelSection));
        mxSetField(sections, i, "truncated", mxCreateLogicalScalar(s.truncated));
    }
    return sections;
}

mxArray* infoStruct(const std::string& image, const SectionListing& listing) {
    mxArray* info = mxCreateStructMatrix(1, 1, static_cast<int>(std::size(infoFields)), infoFields);
    mxSetField(info, 0, "image", mxCreateString(displayName(image).c_str()));
    mxSetField(info, 0, "imageLength", number(listing.imageLength));
    mxSetField(info, 0, "headerLength", number(listing.headerLength));
    mxSetField(info, 0, "tableOffset", number(listing.tableOffset));
    mxSetField(info, 0, "tableLength", number(listing.tableLength));
    mxSetField(info, 0, "formatByte", number(listing.formatByte));
    mxSetField(info, 0, "sectionCount", number(listing.sectionCount));
    mxSetField(info, 0, "modelSection",
               listing.modelSection ? number(*listing.modelSection) : empty());
    mxSetField(info, 0, "modelRoom", number(listing.modelRoom));
    mxSetField(info, 0, "problem",
               listing.problem ? mxCreateString(listing.problem->c_str()) : empty());
    return info;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(
    int resultCount, mxArray* results[], int argumentCount, const mxArray* arguments[]) {
    if (argumentCount != 1) {
        mexErrMsgTxt(argumentCountText);
        return;
    }
    if (resultCount > 2) {
        mexErrMsgIdAndTxt("imagegraft:outputs", "at most 2 outputs, [s, info]");
        return;
    }
    const auto imagePath = argumentText(arguments[0], "image path (argument 1)");
    if (!imagePath) return;

    SectionListing listing;
    const PatchReport report = listSections(imagePath->c_str(), listing);
    if (!report.grafted()) {
        const std::string message = describePatch(report, *imagePath, "");
        mexErrMsgIdAndTxt(errorId(report.reason), "%s", message.c_str());
        return;
    }
    results[0] = sectionArray(listing);
    if (resultCount == 2) results[1] = infoStruct(*imagePath, listing);
}
