#include <cstring>
#include <string>

#include "image/patch.h"

namespace {

std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += "'";
    return out;
}

std::string bytes(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string withError(std::string text, int error) {
    if (error != 0) text += std::string(": ") + std::strerror(error);
    return text;
}

}  // namespace

std::string_view reasonText(PatchReason reason) {
    switch (reason) {
        case PatchReason::grafted: return "model grafted";
        case PatchReason::imageUnopenable: return "image cannot be opened for reading and writing";
        case PatchReason::imageUnmeasurable: return "image length cannot be had";
        case PatchReason::imageTooShort: return "image shorter than its header";
        case PatchReason::notAnImage: return "not an image";
        case PatchReason::wrongHeaderLength: return "wrong header length";
        case PatchReason::emptyTable: return "empty section table";
        case PatchReason::tableOutsideImage: return "section table outside the image";
        case PatchReason::tableUnobtainable: return "no memory for the section table";
        case PatchReason::tableUnreadable: return "section table unreadable";
        case PatchReason::wrongFormatByte: return "wrong section table format";
        case PatchReason::tableMalformed: return "malformed section table";
        case PatchReason::noModelSection: return "no model section";
        case PatchReason::modelUnopenable: return "model file cannot be opened";
        case PatchReason::modelUnmeasurable: return "model file length cannot be had";
        case PatchReason::modelTooLarge: return "model larger than the model section";
        case PatchReason::modelEmpty: return "model file empty";
        case PatchReason::sectionOutsideImage: return "image truncated before the model's end";
        case PatchReason::modelUnobtainable: return "no memory for the model";
        case PatchReason::modelShortRead: return "model file could not be read whole";
        case PatchReason::writeFailed: return "write failed";
    }
    return "unknown reason";
}

std::string describePatch(const PatchReport& r, std::string_view imagePath,
                          std::string_view modelPath) {
    const std::string image = "image " + quoted(imagePath);
    const std::string model = "model file " + quoted(modelPath);
    const std::string table = "section table (offset " + std::to_string(r.tableOffset) +
                              ", " + bytes(r.tableLength) + ")";
    switch (r.reason) {
        case PatchReason::grafted:
            return "grafted " + model + " into " + image + ": " + bytes(r.modelLength) +
                   " written at offset " + std::to_string(r.sectionStart) +
                   " over the model section of " + bytes(r.sectionLength);
        case PatchReason::imageUnopenable:
            return withError(image + " cannot be opened for reading and writing",
                             r.systemError);
        case PatchReason::imageUnmeasurable:
            return image + " has no length that seeking can find (is it a pipe or a device?)";
        case PatchReason::imageTooShort:
            return image + " is " + bytes(r.imageLength) + ", shorter than the " +
                   bytes(ImageHeader::size) + " of an image header";
        case PatchReason::notAnImage:
            return image + " is not an image: its header lacks the signature \"RTTa02\"";
        case PatchReason::wrongHeaderLength:
            return image + " has a header length of " + std::to_string(r.found) +
                   ", not " + std::to_string(ImageHeader::expectedLength);
        case PatchReason::emptyTable:
            return image + " has a section table of length 0";
        case PatchReason::tableOutsideImage:
            return image + " is " + bytes(r.imageLength) + ", too short to hold its " + table;
        case PatchReason::tableUnobtainable:
            return image + ": no memory for its " + table;
        case PatchReason::tableUnreadable:
            return image + ": its " + table + " could not be read whole (" +
                   bytes(r.found) + " read)";
        case PatchReason::wrongFormatByte:
            return image + " has section table format " + std::to_string(r.found) + ", not " +
                   std::to_string(SectionTable::expectedFormat);
        case PatchReason::tableMalformed:
            return image + " has a malformed " + table + ": entry " +
                   std::to_string(r.entryIndex) + " or its name lies outside the table";
        case PatchReason::noModelSection:
            return image + " has no stored section named \"model.dlm\" among its " +
                   std::to_string(r.sectionCount) + " entries";
        case PatchReason::modelUnopenable:
            return withError(model + " cannot be opened", r.systemError);
        case PatchReason::modelUnmeasurable:
            return model + " has no length that seeking can find (is it made as it is read?)";
        case PatchReason::modelTooLarge:
            return model + " is " + bytes(r.modelLength) + ", larger than the model section of " +
                   image + " (" + bytes(r.sectionLength) + ")";
        case PatchReason::modelEmpty:
            return model + " is empty";
        case PatchReason::sectionOutsideImage:
            return image + " is truncated: it is " + bytes(r.imageLength) +
                   ", but the model section starts at offset " + std::to_string(r.sectionStart) +
                   " and the model's " + bytes(r.modelLength) + " would end past it";
        case PatchReason::modelUnobtainable:
            return "no memory to hold " + model + " (" + bytes(r.modelLength) + ")";
        case PatchReason::modelShortRead:
            return withError(model + " measured " + bytes(r.modelLength) + " but yielded " +
                                 bytes(r.found),
                             r.systemError);
        case PatchReason::writeFailed:
            return withError("writing " + bytes(r.modelLength) + " at offset " +
                                 std::to_string(r.sectionStart) + " of " + image + " failed",
                             r.systemError) +
                   "; the model section may be partly written";
    }
    return image + ": " + std::string(reasonText(r.reason));
}
