/*
 * Turns the result of a graft, or of reading a model section out, into English text for a person.
 * A reason code alone gives a short fixed phrase, while a whole report gives one line with the
 * paths, lengths, offsets and system error that belong to that reason. The long form selects on
 * the reason first and reads the other fields in the light of it, so one field can mean different
 * things from case to case. Nothing here touches a file or keeps state: each text is built only
 * from the arguments and from constants declared elsewhere.
 */
#include <cstring>
#include <string>

#include "image/patch.h"

namespace {

// Appends in steps because a string_view can be added to a string with += but, before C++26, not
// with +.
std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += "'";
    return out;
}

// Adds the system's words for an errno value, so that error 2 on Linux ends the text with ": No
// such file or directory"; 0 means there was no system error and leaves the text as it is. The
// value is a parameter, not read from errno here, since calls made after the failure may have
// changed errno.
std::string withError(std::string text, int error) {
    // The std::string around ": " is needed: two C strings cannot be joined with +. The result of
    // strerror is copied at once, so a later call that reuses its buffer does no harm.
    if (error != 0) text += std::string(": ") + std::strerror(error);
    return text;
}

}  // namespace

// Only 1 takes the singular: 0 gives "0 bytes", 1 gives "1 byte". This function is in the global
// namespace and so is distinct from imagegraft::byteCount in image/text.cpp, which has the same
// body; new wording must go into both to keep them alike.
std::string byteCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The views returned point at string literals, so they stay valid for the whole run and may be
// kept without a copy. The switch has no default label, which lets a compiler that checks enum
// switches warn when a new reason has no phrase.
std::string_view reasonText(PatchReason reason) {
    switch (reason) {
        case PatchReason::grafted: return "model grafted";
        case PatchReason::imageUnopenable: return "image cannot be opened for reading and writing";
        case PatchReason::imageUnopenableToRead: return "image cannot be opened for reading";
        case PatchReason::imageUnmeasurable: return "image length cannot be had";
        case PatchReason::imageLocked: return "image locked by another program";
        case PatchReason::lockFailed: return "image cannot be locked";
        case PatchReason::imageTooShort: return "image shorter than its header";
        case PatchReason::imageUnreadable: return "image header cannot be read";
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
        case PatchReason::modelNotAFile: return "model file is a pipe or a socket";
        case PatchReason::modelUnmeasurable: return "model file length cannot be had";
        case PatchReason::modelTooLarge: return "model larger than the model section";
        case PatchReason::modelEmpty: return "model file empty";
        case PatchReason::modelUnreadable: return "model file cannot be read";
        case PatchReason::sectionOutsideImage: return "image truncated before the model's end";
        case PatchReason::modelOverlapsTable: return "model would overwrite the section table";
        case PatchReason::modelTooLongToHold: return "model too long to read whole and not a regular file";
        case PatchReason::modelUnobtainable: return "no memory for the model";
        case PatchReason::modelShortRead: return "model file could not be read whole";
        case PatchReason::modelFailedMidway: return "model file failed partway through the copy";
        case PatchReason::writeFailed: return "write failed";
        case PatchReason::syncFailed: return "sync failed";
        case PatchReason::closeFailed: return "close after writing failed";
        case PatchReason::outputExists: return "output file exists";
        case PatchReason::outputUnwritable: return "output file cannot be written";
        case PatchReason::outputWriteFailed: return "write of the output file failed";
        case PatchReason::lengthPastSection: return "length past the end of the model section";
        case PatchReason::sectionUnreadable: return "model section cannot be read";
    }
    // Reached only by a value that matches no case, such as an integer cast to PatchReason;
    // without it such a value would run off the end of the function.
    return "unknown reason";
}

// Chooses the sentence by r.reason, and expects the fields that sentence prints to have been
// filled for that reason. The field found shows how much depends on this: it is a header length, a
// format number, or a count of bytes read or written, according to the case. systemError may be 0
// in any case that passes it to withError.
std::string describePatch(const PatchReport& r, std::string_view imagePath,
                          std::string_view modelPath) {
    // These three phrases are built before the switch, whatever the reason, so the cases can share
    // one wording. With tableOffset 64 and tableLength 1 the last reads "section table (offset 64,
    // 1 byte)".
    const std::string image = "image " + quoted(imagePath);
    const std::string model = "model file " + quoted(modelPath);
    const std::string table = "section table (offset " + std::to_string(r.tableOffset) +
                              ", " + byteCount(r.tableLength) + ")";
    switch (r.reason) {
        case PatchReason::grafted:
            return "grafted " + model + " into " + image + ": " + byteCount(r.modelLength) +
                   " written at offset " + std::to_string(r.sectionStart) +
                   " over the model section of " + byteCount(r.sectionLength);
        case PatchReason::imageUnopenable:
            return withError(image + " cannot be opened for reading and writing",
                             r.systemError);
        case PatchReason::imageUnopenableToRead:
            return withError(image + " cannot be opened for reading", r.systemError);
        case PatchReason::imageUnmeasurable:
            return withError(image + " has no length that can be had (is it a pipe?)",
                             r.systemError);
        case PatchReason::imageLocked:
            // The count is divided by 1000 and printed as seconds, so lockWait has to count
            // milliseconds; another unit would still compile but give a wrong time.
            return image + " is locked by another graft or program; gave up after " +
                   std::to_string(lockWait.count() / 1000) + " s";
        case PatchReason::lockFailed:
            return withError(image + " cannot be locked", r.systemError);
        case PatchReason::imageTooShort:
            return image + " is " + byteCount(r.imageLength) + ", shorter than the " +
                   byteCount(ImageHeader::size) + " of an image header";
        case PatchReason::imageUnreadable:
            return withError("the header of " + image + " cannot be read", r.systemError);
        case PatchReason::notAnImage:
            // The signature is spelled out in the message, unlike the header size and length in
            // the cases around it, which come from ImageHeader; a changed signature must be
            // changed here by hand.
            return image + " is not an image: its header lacks the signature \"RTTa02\"";
        case PatchReason::wrongHeaderLength:
            return image + " has a header length of " + std::to_string(r.found) +
                   ", not " + std::to_string(ImageHeader::expectedLength);
        case PatchReason::emptyTable:
            return image + " has a section table of length 0";
        case PatchReason::tableOutsideImage:
            return image + " is " + byteCount(r.imageLength) + ", too short to hold its " + table;
        case PatchReason::tableUnobtainable:
            return image + ": no memory for its " + table;
        case PatchReason::tableUnreadable:
            // The count of bytes read stands inside the sentence and the system error after it, so
            // when systemError is 0 the text still ends properly at the closing parenthesis.
            return withError(image + ": its " + table + " could not be read whole (" +
                                 byteCount(r.found) + " read)",
                             r.systemError);
        case PatchReason::wrongFormatByte:
            return image + " has section table format " + std::to_string(r.found) + ", not " +
                   std::to_string(SectionTable::expectedFormat);
        case PatchReason::tableMalformed:
            return image + " has a malformed " + table + ": entry " +
                   std::to_string(r.entryIndex) + " or its name lies outside the table";
        case PatchReason::noModelSection:
            // The count covers all the entries of the table, not just those that are stored
            // sections. The section name is a literal here, so it has to follow any change of the
            // name searched for.
            return image + " has no stored section named \"model.dlm\" among its " +
                   std::to_string(r.sectionCount) + " entries";
        case PatchReason::modelUnopenable:
            return withError(model + " cannot be opened", r.systemError);
        case PatchReason::modelNotAFile:
            return model + " is a pipe or a socket; a model must be a file";
        case PatchReason::modelUnmeasurable:
            return withError(model + " has no length that can be had (is it made as it is read?)",
                             r.systemError);
        case PatchReason::modelTooLarge:
            return model + " is " + byteCount(r.modelLength) + ", larger than the model section of " +
                   image + " (" + byteCount(r.sectionLength) + ")";
        case PatchReason::modelEmpty:
            return model + " is empty";
        case PatchReason::modelUnreadable:
            return withError(model + " cannot be read", r.systemError);
        case PatchReason::sectionOutsideImage:
            return image + " is truncated: it is " + byteCount(r.imageLength) +
                   ", but the model section starts at offset " + std::to_string(r.sectionStart) +
                   " and the model's " + byteCount(r.modelLength) + " would end past it";
        case PatchReason::modelOverlapsTable:
            // Gives the model's range and the table's range side by side so the overlap can be
            // checked by hand: 100 bytes at offset 4000 end at 4100, which runs into a table at
            // offset 4050.
            return "the model's " + byteCount(r.modelLength) + " at offset " +
                   std::to_string(r.sectionStart) + " would overwrite the " + table + " of " +
                   image + " (is the image cut short?)";
        case PatchReason::modelTooLongToHold:
            return model + " is no regular file and is " + byteCount(r.modelLength) +
                   ", longer than the " + byteCount(wholeModelLimit) +
                   " that can be read whole before writing";
        case PatchReason::modelUnobtainable:
            return "no memory to hold " + model + " (" + byteCount(r.modelLength) + ")";
        case PatchReason::modelShortRead:
            return withError(model + " measured " + byteCount(r.modelLength) + " but yielded " +
                                 byteCount(r.found),
                             r.systemError);
        case PatchReason::modelFailedMidway:
            // The warning is joined on outside withError so that it follows the system error: "...
            // of image 'a': Input/output error; the model section may be partly written". The same
            // order is used in the other cases that end with a warning.
            return withError(model + " measured " + byteCount(r.modelLength) +
                                 " but failed partway through the copy, after " +
                                 byteCount(r.found) + " had been written at offset " +
                                 std::to_string(r.sectionStart) + " of " + image,
                             r.systemError) +
                   "; the model section may be partly written";
        case PatchReason::writeFailed:
            return withError("writing " + byteCount(r.modelLength) + " at offset " +
                                 std::to_string(r.sectionStart) + " of " + image +
                                 " failed after " + byteCount(r.found),
                             r.systemError) +
                   "; the model section may be partly written";
        case PatchReason::syncFailed:
            // The warning holds even though the writing itself had finished: after a failed sync
            // it is not known which bytes reached the disk.
            return withError("making the " + byteCount(r.modelLength) + " written at offset " +
                                 std::to_string(r.sectionStart) + " of " + image +
                                 " durable failed",
                             r.systemError) +
                   "; the model section may be partly written";
        case PatchReason::closeFailed:
            // A close can report a write error that was held back until then, so this case carries
            // the same warning as a failed write.
            return withError("closing " + image + " after writing " + byteCount(r.modelLength) +
                                 " at offset " + std::to_string(r.sectionStart) + " failed",
                             r.systemError) +
                   "; the model section may be partly written";
        case PatchReason::outputExists:
            // In this and the next two cases modelPath is the file being written, not a model
            // being read, so the path is quoted directly instead of using the phrase "model file".
            return "output file " + quoted(modelPath) + " exists and is kept (--force replaces it)";
        case PatchReason::outputUnwritable:
            return withError("output file " + quoted(modelPath) + " cannot be written",
                             r.systemError);
        case PatchReason::outputWriteFailed:
            // The ending is a promise this function cannot check: whoever reports this reason must
            // already have made sure that no partial file remains.
            return withError("writing output file " + quoted(modelPath) + " failed after " +
                                 byteCount(r.found),
                             r.systemError) +
                   "; no file was left in its place";
        case PatchReason::lengthPastSection:
            // Here modelLength is the length that was asked for, not the length of a model file,
            // so modelPath is not mentioned.
            return byteCount(r.modelLength) + " asked for, but the model section of " + image +
                   " is " + byteCount(r.sectionLength);
        case PatchReason::sectionUnreadable:
            return withError("the model section of " + image + " at offset " +
                                 std::to_string(r.sectionStart) + " could not be read whole (" +
                                 byteCount(r.found) + " read)",
                             r.systemError);
    }
    // Every reason that has a phrase in reasonText also has a case above, so this serves a value
    // unknown to both, giving "image 'a': unknown reason", or a reason added to reasonText before
    // it has a sentence here.
    return image + ": " + std::string(reasonText(r.reason));
}
