#include "image/outcome.h"

#include <cassert>
#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>

#include "image/format.h"
#include "image/journal/mark.h"
#include "image/limits.h"
#include "image/text.h"

namespace imagegraft {
namespace {

std::string quoted(std::string_view path) {
    std::string text(1, '\'');
    text += displayPath(path);
    text += '\'';
    return text;
}

std::string withError(std::string text, int error) {
    if (error != 0) text += ": " + std::generic_category().message(error);
    return text;
}

std::string offset(std::uint64_t value) { return "offset " + std::to_string(value); }

// A byte of flags as the listing shows it: "0x20".
std::string hexByte(std::uint64_t value) {
    constexpr char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[(value >> 4) & 0xf] + digits[value & 0xf];
}

// A time in milliseconds as seconds: "5 s", "0.25 s".
std::string seconds(std::uint64_t milliseconds) {
    std::string text = std::to_string(milliseconds / 1000);
    if (const std::uint64_t part = milliseconds % 1000; part != 0) {
        std::string digits = std::to_string(1000 + part).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + " s";
}

std::string operationName(Operation operation) {
    switch (operation) {
        case Operation::graft: return "graft";
        case Operation::check: return "check";
        case Operation::list: return "listing";
        case Operation::extract: return "extract";
        case Operation::recover: return "recovery";
    }
    return "operation";
}

constexpr std::string_view partly = "; the model section may be partly written";

// The section an operation acts on: the model section, or the one asked for by name.
std::string sectionOf(const Outcome& o) {
    return o.sectionName.empty() ? "the model section" : "section \"" + displayName(o.sectionName) + "\"";
}

// What a graft writes: the model, and with fill the zeros after it to the section's end.
std::uint64_t regionLength(const Outcome& o) { return o.copyLength + o.fillLength; }

// "the model's 300 bytes", and with fill "and the 724 bytes of zeros after it".
std::string regionWords(const Outcome& o) {
    std::string words = "the model's " + byteCount(o.copyLength);
    if (o.fillLength != 0) words += " and the " + byteCount(o.fillLength) + " of zeros after it";
    return words;
}

// "; the model section may be partly written", of the section the graft writes.
std::string partlyWritten(const Outcome& o) { return "; " + sectionOf(o) + " may be partly written"; }

// What an atomic graft that failed after it began writing ran into.
std::string causeOf(const Outcome& o) {
    const std::string written = byteCount(o.bytesWritten) + " of " + byteCount(regionLength(o)) + " had been written";
    switch (o.cause) {
        case Reason::stoppedMidway: return "was stopped on request after " + written;
        case Reason::writeFailed: return withError("failed after " + written, o.causeError);
        case Reason::modelFailedMidway:
            return withError("found the model changed or unreadable after " + written, o.causeError);
        case Reason::syncFailed: return withError("could not make the image durable", o.causeError);
        case Reason::journalUnwritable: return withError("could not remove its journal", o.causeError);
        case Reason::journalUnreadable: return withError("could not read its journal back", o.causeError);
        default: break;
    }
    return withError("failed (" + std::string(reasonName(o.cause)) + ")", o.causeError);
}

// What a successful operation did.
std::string describeDone(const Outcome& o, Operation operation, std::string_view imagePath,
                         std::string_view file) {
    const std::string image = displayPath(imagePath);
    const std::string other = displayPath(file);
    const std::string section = o.sectionName.empty() ? "its model section" : sectionOf(o);
    const std::string room = std::to_string(o.sectionLength - o.copyLength) + " of the " +
                             byteCount(o.sectionLength) + " of " + section;
    const std::string zeros = "the " + byteCount(o.fillLength) + " after them to the end of " + section;
    switch (operation) {
        case Operation::graft:
            return "grafted " + other + " into " + image + ": " + byteCount(o.copyLength) +
                   " at " + offset(o.sectionStart) + ", " +
                   (o.fillLength != 0 ? "and " + zeros + " made zero" : room + " stay free");
        case Operation::check:
            return other + " fits " + image + ": " + byteCount(o.copyLength) + " would go at " +
                   offset(o.sectionStart) + ", " +
                   (o.fillLength != 0 ? "and " + zeros + " would be made zero" : room + " would stay free");
        case Operation::extract:
            return "extracted " + byteCount(o.copyLength) + " of " + sectionOf(o) + " of " + image +
                   " (" + offset(o.sectionStart) + ", " + byteCount(o.sectionLength) +
                   ") into " + other;
        case Operation::recover:
            if (o.recovery != Recovery::none) return recoveryNote(o, imagePath);
            return image + " holds no unfinished graft; nothing to do";
        case Operation::list: break;
    }
    return "listed " + image + ": " + std::to_string(o.sectionCount) + " entries";
}

}  // namespace

namespace {

std::string journalOf(const Outcome& o, std::string_view imagePath) {
    return quoted(o.journalPath.empty() ? usualJournalPath(imagePath) : o.journalPath);
}

// "bytes 4120 to 4720 of its model section" of the region a mark names.
std::string regionOf(const Outcome& o) {
    return "the " + byteCount(o.markLength) + " at " + offset(o.markStart);
}

// What an explicit recovery said of a journal it left.
std::string leftNote(const Outcome& o, std::string_view journal) {
    return o.journalLeft ? "; its journal " + std::string(journal) + " could not be removed (no mark names it now: "
                           "remove it)"
                         : std::string();
}

std::string blocks(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " block" : " blocks"); }

std::string damageOf(JournalDamage damage) {
    switch (damage) {
        case JournalDamage::none: break;
        case JournalDamage::header: return "its header does not check";
        case JournalDamage::entries: return "its checksums of the blocks do not check";
        case JournalDamage::length: return "it is cut short or longer than it was made";
        case JournalDamage::oldBytes: return "some of its old bytes do not check";
    }
    return {};
}

// " (the journal was damaged: ..., but ...)" for a recovery from a damaged journal.
std::string damageNote(const Outcome& o, std::string_view but) {
    if (o.journalDamage == JournalDamage::none) return {};
    return " (the journal was damaged: " + damageOf(o.journalDamage) + ", " + std::string(but) + ")";
}

}  // namespace

std::string recoveryNote(const Outcome& o, std::string_view imagePath) {
    const std::string image = "image " + quoted(imagePath);
    const std::string journal = journalOf(o, imagePath);
    // A mark that could not be removed (journalKept) is said so here too, never "removed".
    const bool kept = o.reason == Reason::journalKept;
    const std::string left = leftNote(o, journal);
    switch (o.recovery) {
        case Recovery::none: break;
        case Recovery::rolledBack:
            return image + " held an unfinished atomic graft: of its " + std::to_string(o.blocksTotal) + " blocks, " +
                   std::to_string(o.blocksNew) + (o.blocksNew == 1 ? " held other bytes and got its" : " held other bytes and got their") +
                   " old bytes back from its journal " + journal +
                   (kept ? ", but its mark could not be removed" : "") +
                   "; the image is whole, as it was before that graft" +
                   damageNote(o, "but the old bytes needed were whole") + left;
        case Recovery::completed:
            return image + " held an atomic graft that had written every block: the image was made durable" +
                   (kept ? ", but its mark could not be removed" : " and its journal " + journal + " put away") +
                   "; the image is whole, with that graft made" +
                   damageNote(o, "but none of its old bytes were needed") + left;
        case Recovery::discarded:
            return image + " held the journal " + journal +
                   " of an atomic graft whose blocks all held their old bytes: nothing was written" +
                   (kept ? " and its mark could not be removed" : "") +
                   "; the image is whole, as it was before that graft" +
                   damageNote(o, "but none of its old bytes were needed") + left;
        case Recovery::regionOld:
        case Recovery::regionNew:
            return image + " carried the mark of an atomic graft whose journal " + journal +
                   " could not be used, but " + regionOf(o) + " it may have written hold " +
                   (o.recovery == Recovery::regionOld ? "their old bytes whole" : "their new bytes whole") +
                   (kept ? "; its mark could not be removed" : ": the mark was removed") + "; the image is whole, " +
                   (o.recovery == Recovery::regionOld ? "as it was before that graft" : "with that graft made");
        case Recovery::givenUp:
            return "the record of the unfinished atomic graft of " + image + " was given up, as asked: " +
                   (o.markLength != 0 ? regionOf(o) + " may be partly written, and are left as they are; "
                                      : std::string("its mark could not be read; ")) +
                   (o.journalPath.empty() ? std::string("no journal was found")
                    : o.journalLeft       ? "its journal " + journal + " was left as it is"
                                          : "its journal " + journal + " was removed");
    }
    return {};
}

namespace {

constexpr bool mayBePartly = true, asItWas = false;
constexpr Standing noImage = Standing::notAnImage, anImage = Standing::image, unfinished = Standing::unfinished;

// Every reason, in the order of Reason: its name, whether the model section may be
// partly written after it, whether it says the file is no image, the hint a front end
// adds to its message, and what it means.
constexpr ReasonTraits reasonTable[] = {
    {Reason::ok, "ok", asItWas, anImage, Hint::none,
     "done"},
    {Reason::imageUnopenable, "imageUnopenable", asItWas, anImage, Hint::none,
     "the image cannot be opened for reading and writing"},
    {Reason::imageUnopenableToRead, "imageUnopenableToRead", asItWas, anImage, Hint::none,
     "the image cannot be opened for reading"},
    {Reason::imageUnmeasurable, "imageUnmeasurable", asItWas, anImage, Hint::none,
     "the image's length cannot be had"},
    {Reason::imageLocked, "imageLocked", asItWas, anImage, Hint::retry,
     "another program held the image's lock for longer than the wait"},
    {Reason::lockFailed, "lockFailed", asItWas, anImage, Hint::none,
     "taking the image's lock failed"},
    {Reason::imageReplaced, "imageReplaced", asItWas, anImage, Hint::none,
     "the image's path kept naming another file each time its lock was granted"},
    {Reason::stopped, "stopped", asItWas, anImage, Hint::none,
     "stopped on request before anything was written"},
    {Reason::imageTooShort, "imageTooShort", asItWas, noImage, Hint::none,
     "the file is shorter than an image's header"},
    {Reason::imageUnreadable, "imageUnreadable", asItWas, anImage, Hint::none,
     "reading the image's header failed"},
    {Reason::notAnImage, "notAnImage", asItWas, noImage, Hint::none,
     "the header lacks the image's signature"},
    {Reason::wrongHeaderLength, "wrongHeaderLength", asItWas, noImage, Hint::none,
     "the header's length is not an image's"},
    {Reason::emptyTable, "emptyTable", asItWas, noImage, Hint::none,
     "the header gives the section table no length"},
    {Reason::tableTooShort, "tableTooShort", asItWas, noImage, Hint::none,
     "the section table is too short to hold its own fields"},
    {Reason::tableOutsideImage, "tableOutsideImage", asItWas, noImage, Hint::none,
     "the section table lies past the end of the file"},
    {Reason::tableUnobtainable, "tableUnobtainable", asItWas, anImage, Hint::none,
     "no memory for the section table"},
    {Reason::tableUnreadable, "tableUnreadable", asItWas, anImage, Hint::none,
     "reading the section table failed"},
    {Reason::wrongFormatByte, "wrongFormatByte", asItWas, noImage, Hint::none,
     "the section table is of another format"},
    {Reason::tableMalformed, "tableMalformed", asItWas, noImage, Hint::none,
     "an entry of the section table, or its name, lies outside the table"},
    {Reason::noModelSection, "noModelSection", asItWas, anImage, Hint::none,
     "the image has no stored model section"},
    {Reason::noSuchSection, "noSuchSection", asItWas, anImage, Hint::none,
     "the image has no section of the name asked for"},
    {Reason::sectionNotStored, "sectionNotStored", asItWas, anImage, Hint::none,
     "the section of the name asked for is listed, but not stored: no bytes of it lie in the image"},
    {Reason::modelUnopenable, "modelUnopenable", asItWas, anImage, Hint::none,
     "the model file cannot be opened"},
    {Reason::modelNotAFile, "modelNotAFile", asItWas, anImage, Hint::none,
     "the model is a pipe or a socket"},
    {Reason::modelUnmeasurable, "modelUnmeasurable", asItWas, anImage, Hint::none,
     "the model's length cannot be had"},
    {Reason::modelTooLarge, "modelTooLarge", asItWas, anImage, Hint::none,
     "the model is longer than the model section"},
    {Reason::modelEmpty, "modelEmpty", asItWas, anImage, Hint::none,
     "the model file is empty"},
    {Reason::modelUnreadable, "modelUnreadable", asItWas, anImage, Hint::none,
     "reading the model failed before anything was written"},
    {Reason::sectionOutsideImage, "sectionOutsideImage", asItWas, anImage, Hint::none,
     "the image ends before the model's last byte would land"},
    {Reason::modelOverlapsTable, "modelOverlapsTable", asItWas, anImage, Hint::none,
     "the model would overwrite the image's own section table"},
    {Reason::modelTooLongToHold, "modelTooLongToHold", asItWas, anImage, Hint::none,
     "the model is no regular file and too long to read whole first"},
    {Reason::bufferUnobtainable, "bufferUnobtainable", asItWas, anImage, Hint::none,
     "no memory to copy through"},
    {Reason::modelShortRead, "modelShortRead", asItWas, anImage, Hint::none,
     "the model yielded fewer bytes than its length before anything was written"},
    {Reason::modelUnheld, "modelUnheld", asItWas, anImage, Hint::none,
     "the model read from a stream could not be kept in an unnamed file before writing"},
    {Reason::modelFailedMidway, "modelFailedMidway", mayBePartly, anImage, Hint::none,
     "the model failed or shrank partway through the copy"},
    {Reason::stoppedMidway, "stoppedMidway", mayBePartly, anImage, Hint::none,
     "stopped on request partway through the copy"},
    {Reason::writeFailed, "writeFailed", mayBePartly, anImage, Hint::none,
     "writing the image failed"},
    {Reason::syncFailed, "syncFailed", mayBePartly, anImage, Hint::none,
     "making the write durable failed"},
    {Reason::closeFailed, "closeFailed", mayBePartly, anImage, Hint::none,
     "closing the image reported a failed write"},
    {Reason::outputExists, "outputExists", asItWas, anImage, Hint::replace,
     "the output file exists and is kept"},
    {Reason::outputIsImage, "outputIsImage", asItWas, anImage, Hint::none,
     "the output file is the image itself"},
    {Reason::outputNotAFile, "outputNotAFile", asItWas, anImage, Hint::none,
     "the output path names no regular file, which is never replaced"},
    {Reason::outputUnwritable, "outputUnwritable", asItWas, anImage, Hint::none,
     "the output file cannot be made or named"},
    {Reason::outputWriteFailed, "outputWriteFailed", asItWas, anImage, Hint::none,
     "writing the output file failed; no file was left"},
    {Reason::outputUnsynced, "outputUnsynced", asItWas, anImage, Hint::none,
     "the output file is whole and in place, but making it durable failed"},
    {Reason::streamWriteFailed, "streamWriteFailed", asItWas, anImage, Hint::none,
     "writing onto the output stream failed"},
    {Reason::lengthPastSection, "lengthPastSection", asItWas, anImage, Hint::none,
     "the length asked for is longer than the section"},
    {Reason::sectionUnreadable, "sectionUnreadable", asItWas, anImage, Hint::none,
     "reading the section failed"},
    {Reason::journalUnwritable, "journalUnwritable", asItWas, anImage, Hint::none,
     "the journal cannot be made, written or synced, or the image marked; nothing was written"},
    {Reason::journalUnreadable, "journalUnreadable", mayBePartly, unfinished, Hint::giveUp,
     "the journal of an unfinished atomic graft cannot be read; it is left as it is"},
    {Reason::journalUntrusted, "journalUntrusted", mayBePartly, unfinished, Hint::giveUp,
     "the journal of an unfinished atomic graft could have been written by someone who may not write the "
     "image; it is not applied"},
    {Reason::journalStale, "journalStale", mayBePartly, unfinished, Hint::giveUp,
     "the journal of an unfinished atomic graft was made for the image as it was laid out then; it is kept"},
    {Reason::journalDamaged, "journalDamaged", mayBePartly, unfinished, Hint::giveUp,
     "the journal does not check whole, and the image needs old bytes it cannot give; it is kept"},
    {Reason::journalKept, "journalKept", asItWas, unfinished, Hint::recover,
     "the image is whole, but the mark of its atomic graft could not be removed"},
    {Reason::journalMissing, "journalMissing", mayBePartly, unfinished, Hint::giveUp,
     "the image carries the mark of an unfinished atomic graft whose journal cannot be found"},
    {Reason::journalElsewhere, "journalElsewhere", mayBePartly, unfinished, Hint::giveUp,
     "the image carries the mark of an unfinished atomic graft of another file: it is a copy"},
    {Reason::markDamaged, "markDamaged", mayBePartly, unfinished, Hint::giveUp,
     "the image carries a mark of an unfinished atomic graft that cannot be read"},
    {Reason::graftUnfinished, "graftUnfinished", asItWas, unfinished, Hint::recover,
     "the image holds an unfinished atomic graft that cannot be rolled back from here"},
    {Reason::recoveryFailed, "recoveryFailed", mayBePartly, unfinished, Hint::recover,
     "rolling back an unfinished atomic graft failed; the journal is kept"},
    {Reason::undone, "undone", asItWas, anImage, Hint::none,
     "the atomic graft failed or was stopped and was rolled back"},
    {Reason::undoFailed, "undoFailed", mayBePartly, anImage, Hint::recover,
     "the atomic graft failed, and so did its roll-back; the journal is kept"},
    {Reason::commitUnsynced, "commitUnsynced", asItWas, anImage, Hint::none,
     "the atomic graft was made, but its mark's removal could not be made durable"},
    {Reason::locksUnsupported, "locksUnsupported", asItWas, anImage, Hint::none,
     "the image's file system has no locks, which an atomic graft needs"},
    {Reason::markUnsupported, "markUnsupported", asItWas, anImage, Hint::none,
     "the image's file system keeps no extended attributes on it, which an atomic graft needs"},
    {Reason::imageIsMountPoint, "imageIsMountPoint", asItWas, anImage, Hint::none,
     "the image's name is a mount point, where an atomic graft cannot keep its journal"},
    {Reason::imageMoved, "imageMoved", asItWas, anImage, Hint::none,
     "the image, or a folder on its path, was renamed or replaced as the atomic graft began"},
};

// A reason added without its row, or rows out of order, stop the build here.
constexpr bool rowsStandInOrder() {
    for (std::size_t r = 0; r < std::size(reasonTable); ++r) {
        if (static_cast<std::size_t>(reasonTable[r].reason) != r) return false;
    }
    return true;
}
static_assert(std::size(reasonTable) == reasonCount, "every reason has a row in reasonTable");
static_assert(rowsStandInOrder(), "reasonTable's rows stand in the order of Reason");

}  // namespace

const ReasonTraits& traitsOf(Reason reason) {
    const auto row = static_cast<std::size_t>(reason);
    assert(row < reasonCount);
    return reasonTable[row];
}

Hint Outcome::hint() const {
    if (reason == Reason::graftUnfinished && systemError == ENOLCK) return Hint::recoverAlone;
    // By a name that shows no extended attributes a recovery is refused too: the words say
    // which name finishes it.
    if (reason == Reason::graftUnfinished && systemError == ENOTSUP) return Hint::none;
    return hintFor(reason);
}

std::string tableProblem(const Outcome& o) {
    return "entry " + std::to_string(o.entryIndex) +
           " or its name lies outside the section table (" + offset(o.tableOffset) + ", " +
           byteCount(o.tableLength) + ")";
}

std::string describe(const Outcome& o, Operation operation, std::string_view imagePath,
                     std::string_view file) {
    if (o.ok()) return describeDone(o, operation, imagePath, file);
    const std::string image = "image " + quoted(imagePath);
    const std::string model = o.modelStream ? "the model on " + displayPath(file) : "model file " + quoted(file);
    const std::string output = "output file " + quoted(file);
    const std::string table = "section table (" + offset(o.tableOffset) + ", " +
                              byteCount(o.tableLength) + ")";
    const std::string journal = journalOf(o, imagePath);
    switch (o.reason) {
        case Reason::ok:
        case Reason::end: break;
        case Reason::imageUnopenable:
            return withError(image + " cannot be opened for reading and writing", o.systemError);
        case Reason::imageUnopenableToRead:
            return withError(image + " cannot be opened for reading", o.systemError);
        case Reason::imageUnmeasurable:
            return withError(image + " has no length that can be had (is it a pipe?)",
                             o.systemError);
        case Reason::imageLocked:
            return image + " is locked by another graft or program" +
                   (o.lockWaitMs == 0 ? std::string() : "; gave up after " + seconds(o.lockWaitMs));
        case Reason::lockFailed: return withError(image + " cannot be locked", o.systemError);
        case Reason::imageReplaced:
            return image + " was replaced by another program each time its lock was granted; gave up after " +
                   seconds(o.lockWaitMs);
        case Reason::stopped:
            return operationName(operation) + " of " + image +
                   " stopped on request; nothing was written";
        case Reason::imageTooShort:
            return image + " is " + byteCount(o.imageLength) + ", shorter than the " +
                   byteCount(ImageHeader::size) + " of an image header";
        case Reason::imageUnreadable:
            return withError("the header of " + image + " cannot be read", o.systemError);
        case Reason::notAnImage:
            return image + " is not an image: its header lacks the signature \"RTTa02\"";
        case Reason::wrongHeaderLength:
            return image + " has a header length of " + std::to_string(o.fieldValue) + ", not " +
                   std::to_string(ImageHeader::expectedLength);
        case Reason::emptyTable: return image + " has a section table of length 0";
        case Reason::tableTooShort:
            return image + " has a section table of " + byteCount(o.tableLength) +
                   ", shorter than the " + byteCount(SectionTable::countFieldsEnd) +
                   " that hold its format and entry count";
        case Reason::tableOutsideImage:
            return image + " is " + byteCount(o.imageLength) + ", too short to hold its " + table;
        case Reason::tableUnobtainable: return image + ": no memory for its " + table;
        case Reason::tableUnreadable:
            return withError(image + ": its " + table + " could not be read whole (" +
                                 byteCount(o.bytesRead) + " read)",
                             o.systemError);
        case Reason::wrongFormatByte:
            return image + " has section table format " + std::to_string(o.fieldValue) +
                   ", not " + std::to_string(SectionTable::expectedFormat);
        case Reason::tableMalformed:
            return image + " has a malformed section table: " + tableProblem(o);
        case Reason::noModelSection:
            return image + " has no stored section named \"model.dlm\" among its " +
                   std::to_string(o.sectionCount) + " entries";
        case Reason::noSuchSection:
            return image + " has no section named \"" + displayName(o.sectionName) + "\" among its " +
                   std::to_string(o.sectionCount) + " entries";
        case Reason::sectionNotStored:
            return image + " lists section \"" + displayName(o.sectionName) + "\" as entry " +
                   std::to_string(o.entryIndex) + ", but does not store it (flags " + hexByte(o.fieldValue) +
                   ", length " + std::to_string(o.sectionLength) + "): no bytes of it lie in the image to " +
                   (operation == Operation::extract ? "copy out" : "graft into");
        case Reason::modelUnopenable: return withError(model + " cannot be opened", o.systemError);
        case Reason::modelNotAFile:
            return model + " is a pipe or a socket; a model must be a file";
        case Reason::modelUnmeasurable:
            return withError(model + " has no length that can be had (is it made as it is read?)",
                             o.systemError);
        case Reason::modelTooLarge:
            if (o.modelStream) {
                return model + " is longer than " + sectionOf(o) + " of " + image + " (" +
                       byteCount(o.sectionLength) + "): reading stopped after " + byteCount(o.copyLength);
            }
            return model + " is " + byteCount(o.copyLength) + ", larger than " + sectionOf(o) + " of " + image +
                   " (" + byteCount(o.sectionLength) + ")";
        case Reason::modelEmpty: return model + " is empty";
        case Reason::modelUnreadable: return withError(model + " cannot be read", o.systemError);
        case Reason::sectionOutsideImage:
            return image + " is truncated: it is " + byteCount(o.imageLength) + ", but " + sectionOf(o) +
                   " starts at " + offset(o.sectionStart) + " and " + regionWords(o) + " would end past it";
        case Reason::modelOverlapsTable:
            return regionWords(o) + " at " + offset(o.sectionStart) + " would overwrite the " + table + " of " +
                   image + " (is the image cut short?)";
        case Reason::modelTooLongToHold:
            return model + " is no regular file and is " + byteCount(o.copyLength) +
                   ", longer than the " + byteCount(wholeModelLimit) +
                   " that can be read whole before writing";
        case Reason::bufferUnobtainable:
            return "no memory to copy " + byteCount(o.copyLength) +
                   (operation == Operation::extract ? " out of " + image : " of " + model);
        case Reason::modelShortRead:
            return withError(model + " measured " + byteCount(o.copyLength) + " but yielded " +
                                 byteCount(o.bytesRead),
                             o.systemError);
        case Reason::modelUnheld:
            return withError(model + " runs past the " + byteCount(wholeModelLimit) +
                                 " held in memory, and the unnamed file to keep it in (in the image's folder, "
                                 "or else in TMPDIR) could not be made or written after " +
                                 byteCount(o.bytesRead),
                             o.systemError) +
                   "; nothing was written";
        case Reason::modelFailedMidway:
            return withError(model + " measured " + byteCount(o.copyLength) +
                                 " but failed partway through the copy, after " +
                                 byteCount(o.bytesWritten) + " had been written at " +
                                 offset(o.sectionStart) + " of " + image,
                             o.systemError) +
                   partlyWritten(o);
        case Reason::stoppedMidway:
            return "graft of " + model + " into " + image + " stopped on request after " +
                   byteCount(o.bytesWritten) + " of " + byteCount(regionLength(o)) +
                   " had been written at " + offset(o.sectionStart) + partlyWritten(o);
        case Reason::writeFailed:
            return withError("writing " + byteCount(regionLength(o)) + " at " +
                                 offset(o.sectionStart) + " of " + image + " failed after " +
                                 byteCount(o.bytesWritten),
                             o.systemError) +
                   partlyWritten(o);
        case Reason::syncFailed:
            return withError("making the " + byteCount(regionLength(o)) + " written at " +
                                 offset(o.sectionStart) + " of " + image + " durable failed",
                             o.systemError) +
                   partlyWritten(o);
        case Reason::closeFailed:
            return withError("closing " + image + " after writing " + byteCount(regionLength(o)) +
                                 " at " + offset(o.sectionStart) + " failed",
                             o.systemError) +
                   partlyWritten(o);
        case Reason::outputExists:
            return output + " exists and is kept";
        case Reason::outputIsImage:
            return output + " is the image " + quoted(imagePath) +
                   " itself; extract writes the model section to another file";
        case Reason::outputNotAFile:
            return output + " is no regular file (a device, a pipe, a socket or a folder), and is never replaced: "
                            "name a file to write";
        case Reason::outputUnwritable:
            return withError(output + " cannot be written", o.systemError);
        case Reason::outputWriteFailed:
            return withError("writing " + output + " failed after " + byteCount(o.bytesWritten),
                             o.systemError) +
                   "; no file was left in its place";
        case Reason::streamWriteFailed:
            return withError("writing the model section to " + std::string(file) + " failed after " +
                                 byteCount(o.bytesWritten),
                             o.systemError);
        case Reason::outputUnsynced:
            return withError(output + " was written whole and put in place, but making it durable failed",
                             o.systemError) +
                   "; after a power loss it may be missing";
        case Reason::lengthPastSection:
            return byteCount(o.copyLength) + " asked for, but " + sectionOf(o) + " of " + image +
                   " is " + byteCount(o.sectionLength);
        case Reason::sectionUnreadable:
            return withError(sectionOf(o) + " of " + image + " at " + offset(o.sectionStart) +
                                 " could not be read whole (" + byteCount(o.bytesRead) + " read)",
                             o.systemError);
        case Reason::journalUnwritable:
            return withError("the journal " + journal + " of " + image + " cannot be made", o.systemError) +
                   "; nothing was written";
        case Reason::journalUnreadable:
            return withError("the journal " + journal + " of the unfinished atomic graft of " + image +
                                 " cannot be read",
                             o.systemError) +
                   "; nothing was written" + std::string(partly);
        case Reason::journalUntrusted:
            return image + " holds an unfinished atomic graft, but its journal " + journal +
                   " is owned by user id " + std::to_string(o.journalOwner) +
                   " or may be written by others, and could have been written by someone who may not write the "
                   "image: it is not applied, and nothing was written; " + regionOf(o) +
                   " of the image may be partly written";
        case Reason::journalStale:
            return "the journal " + journal + " of the unfinished atomic graft of " + image +
                   " was made for the image as it was laid out then (its length, header or section table, or a "
                   "block of the region that is neither as it was nor as the graft would make it); it is kept "
                   "and nothing was written" + std::string(partly);
        case Reason::journalMissing:
            return withError(image + " holds an unfinished atomic graft, but its journal " + journal +
                                 " cannot be found, or does not match the mark the image carries",
                             o.systemError) +
                   "; nothing was written, and " + regionOf(o) + " of the image may be partly written (if the "
                   "folder it was grafted in was renamed since, the image's name in that folder finds it)";
        case Reason::journalElsewhere:
            return image + " carries the mark of an unfinished atomic graft of another file: it is a copy of that "
                           "file, or was moved from another file system, whose journal " + journal +
                   " belongs to that file and is left as it is; nothing was written, and " + regionOf(o) +
                   " of the image may be partly written: finish the graft on that file and copy it again";
        case Reason::markDamaged:
            if (o.systemError != 0) {
                return withError("whether " + image + " carries the mark of an unfinished atomic graft cannot be "
                                 "read",
                                 o.systemError) +
                       "; nothing was written" + std::string(partly);
            }
            return image + " carries a mark of an unfinished atomic graft that cannot be read (damaged, or left "
                           "by imagegraft 0.3); nothing was written" + std::string(partly);
        case Reason::journalDamaged:
            if (o.journalDamage == JournalDamage::header) {
                return "the journal " + journal + " of the unfinished atomic graft of " + image + " is damaged: " +
                       damageOf(o.journalDamage) + ", so which blocks it covers cannot be told; it is kept and "
                       "nothing was written, and the model section may be partly written: restore the image from a "
                       "copy, or give the record up if it is known to be whole";
            }
            return "the journal " + journal + " of the unfinished atomic graft of " + image + " is damaged: " +
                   damageOf(o.journalDamage) + "; " + blocks(o.blocksNew) + " of " + std::to_string(o.blocksTotal) +
                   " hold bytes other than their old ones, and for " + blocks(o.blocksOldLost) +
                   " of them the journal's old bytes are not whole; it is kept and nothing was written, and the "
                   "model section may be partly written: restore the image from a copy, or give the record up "
                   "and graft the same model again";
        case Reason::journalKept:
            if (o.cause != Reason::ok) {
                return withError("the atomic graft of " + model + " into " + image + " " + causeOf(o) +
                                     ", and was undone: the image is as it was, but its mark could not be removed",
                                 o.systemError) +
                       ": the next command on it by a user who may write it finds the image as it was and "
                       "removes the mark and its journal " + journal;
            }
            return withError(image + " is whole, " +
                                 std::string(o.recovery == Recovery::completed || o.recovery == Recovery::regionNew
                                                 ? "with the graft made"
                                                 : "as it was before the graft") +
                                 ", but the mark of its atomic graft could not be removed",
                             o.systemError) +
                   ": the next command on it by a user who may write it removes the mark and its journal " + journal;
        case Reason::graftUnfinished:
            if (o.systemError == ENOTSUP) {
                return image + " may hold an unfinished atomic graft (its journal " + journal +
                       " lies beside it), but this name of it shows no extended attributes, so the mark that "
                       "says so cannot be read: finish it by a name of the image on its own file system";
            }
            if (o.systemError == ENOLCK) {
                return image + " holds an unfinished atomic graft (journal " + journal +
                       "), and its file system has no locks, so it is finished only by an explicit recovery";
            }
            return withError(image + " holds an unfinished atomic graft but cannot be opened for writing to "
                                 "finish it",
                             o.systemError) +
                   (o.systemError == EROFS ? "; the next command on it finishes it once its file system may be "
                                             "written again"
                                           : "; whoever may write it can");
        case Reason::locksUnsupported:
            return withError("the file system of " + image + " has no locks", o.systemError) +
                   ", which an atomic graft needs; nothing was written";
        case Reason::markUnsupported:
            if (o.systemError != ENOTSUP && o.systemError != 0) {
                return withError("the mark of an atomic graft cannot be set on " + image +
                                     (o.systemError == ENAMETOOLONG ? " (the path of its journal is too long for it)"
                                                                    : ""),
                                 o.systemError) +
                       "; nothing was written";
            }
            return withError("the file system of " + image + " cannot keep the mark of an atomic graft on it (a "
                             "user extended attribute)",
                             o.systemError) +
                   ", which an atomic graft needs so that every name of the image finds it unfinished; nothing "
                   "was written";
        case Reason::imageIsMountPoint:
            return image + " is a mount point (a file mounted over its name), so the journal of an atomic graft "
                           "would lie on another file system than the image; nothing was written: graft the file "
                           "by its own name";
        case Reason::imageMoved:
            return image + " no longer leads to the file being grafted (it, or a folder on its path, was renamed "
                           "or replaced as the atomic graft began), so its journal cannot be put beside it; nothing "
                           "was written";
        case Reason::recoveryFailed:
            return withError("rolling back the unfinished atomic graft of " + image + " failed", o.systemError) +
                   "; the journal " + journal + " is kept" + std::string(partly);
        case Reason::undone:
            return "the atomic graft of " + model + " into " + image + " " + causeOf(o) +
                   ", and was undone: the image is as it was";
        case Reason::undoFailed:
            return withError("the atomic graft of " + model + " into " + image + " " + causeOf(o) +
                                 ", and undoing it failed",
                             o.systemError) +
                   "; the journal " + journal + " is kept" + std::string(partly);
        case Reason::commitUnsynced:
            return withError("grafted " + displayPath(file) + " into " + displayPath(imagePath) +
                                 ", but the removal of its mark could not be made durable",
                             o.systemError) +
                   "; after a power loss the next opening may undo the graft";
    }
    return image + ": refused";
}

std::string secondSectionNote(const Outcome& o, Operation operation, std::string_view imagePath) {
    if (o.secondEntry == 0) return {};
    const std::string name = o.sectionName.empty() ? std::string(modelSectionName) : displayName(o.sectionName);
    std::string meant;
    switch (operation) {
        case Operation::graft: meant = "the one grafted"; break;
        case Operation::check: meant = "the one a graft writes"; break;
        case Operation::extract: meant = "the one extracted"; break;
        case Operation::list:
        case Operation::recover: meant = "the one meant"; break;
    }
    return "image " + quoted(imagePath) + " holds a second stored section named \"" + name + "\" (entry " +
           std::to_string(o.secondEntry) + "); the first, entry " + std::to_string(o.entryIndex) + " at " +
           offset(o.sectionStart) + ", is " + meant;
}

}  // namespace imagegraft
