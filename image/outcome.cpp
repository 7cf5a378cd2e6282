#include "image/outcome.h"

#include <cassert>
#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>

#include "image/format.h"
#include "image/journal/mark.h"
#include "image/limits.h"
#include "image/posix_file.h"
#include "image/text.h"

namespace imagegraft {
namespace {

// The quotes go around what displayPath returns, so a reader can tell where the path ends and the
// sentence goes on.
std::string quoted(std::string_view path) {
    std::string text(1, '\'');
    text += displayPath(path);
    text += '\'';
    return text;
}

// An error of 0 leaves the text as it is, which lets callers pass systemError without testing it.
// The system's message lands at the end of the text given, so clauses such as the one in partly
// are added after this call, not before.
std::string withError(std::string text, int error) {
    if (error != 0) text += ": " + std::generic_category().message(error);
    return text;
}

std::string offset(std::uint64_t value) { return "offset " + std::to_string(value); }

// The last part of a path, its name within its folder: "boot.img".
std::string_view lastPart(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path of a file of this name in the folder at folder: "/tmp/model.dlm".
std::string fileIn(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path += '/';
    return path += name;
}

// A time in milliseconds as seconds: "5 s", "0.25 s".
std::string seconds(std::uint64_t milliseconds) {
    std::string text = std::to_string(milliseconds / 1000);
    // A whole number of seconds gets no decimal point, so 5000 gives "5 s". The test also makes
    // sure that digits holds at least one digit other than 0 when its tail is trimmed.
    if (const std::uint64_t part = milliseconds % 1000; part != 0) {
        // Adding 1000 and dropping the first character keeps the leading zeros: 50 becomes "1050",
        // then "050", and trimmed "05", so 5050 ms reads "5.05 s" and not "5.5 s".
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
        case Operation::verify: return "verify";
    }
    return "operation";
}

// Ends the messages of seven reasons whose rows in reasonTable say mayBePartly. The eighth such
// reason, journalDamaged, says the same within its own longer advice. A reason that changes its
// mark in the table needs its message changed with it.
constexpr std::string_view partly = "; the model section may be partly written";

// The section an operation acts on: the model section, or the one asked for by name.
std::string sectionOf(const Outcome& o) {
    // An empty sectionName stands for the model section, so an operation that was asked for no
    // name needs to set nothing.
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

// A byte as two hex digits: "0x5a".
std::string hexByte(std::uint8_t byte) {
    constexpr std::string_view digits = "0123456789abcdef";
    return {'0', 'x', digits[byte >> 4], digits[byte & 0xf]};
}

// Where a section lies: "the model section (entry 1, offset 4120, 65536 bytes)".
std::string placeOfSection(const Outcome& o) {
    return sectionOf(o) + " (entry " + std::to_string(o.entryIndex) + ", " + offset(o.sectionStart) + ", " +
           byteCount(o.sectionLength) + ")";
}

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
std::string describeDone(const Outcome& o, Operation operation, std::string_view imagePath, std::string_view file) {
    const std::string image = displayPath(imagePath);
    const std::string other = displayPath(file);
    const std::string section = o.sectionName.empty() ? "its model section" : sectionOf(o);
    const std::string room =
        std::to_string(o.sectionLength - o.copyLength) + " of the " + byteCount(o.sectionLength) + " of " + section;
    const std::string zeros = "the " + byteCount(o.fillLength) + " after them to the end of " + section;
    switch (operation) {
        case Operation::graft:
            if (!o.outputPath.empty()) {
                return "grafted " + other + " into " + displayPath(o.outputPath) + ", a copy of " + image + ": " +
                       byteCount(o.copyLength) + " at " + offset(o.sectionStart) + ", " + room + " stay free";
            }
            return "grafted " + other + " into " + image + ": " + byteCount(o.copyLength) + " at " +
                   offset(o.sectionStart) + ", " +
                   (o.fillLength != 0 ? "and " + zeros + " made zero" : room + " stay free");
        case Operation::check:
            return other + " fits " + image + ": " + byteCount(o.copyLength) + " would go at " +
                   offset(o.sectionStart) + ", " +
                   (o.fillLength != 0 ? "and " + zeros + " would be made zero" : room + " would stay free");
        case Operation::extract:
            return "extracted " + byteCount(o.copyLength) + " of " + sectionOf(o) + " of " + image + " (" +
                   offset(o.sectionStart) + ", " + byteCount(o.sectionLength) + ") into " + other;
        case Operation::recover:
            if (o.recovery != Recovery::none) return recoveryNote(o, imagePath);
            return image + " holds no unfinished graft; nothing to do";
        case Operation::verify: {
            const std::string said = image + " holds " + other + ": its " + byteCount(o.copyLength);
            if (o.fillChecked && o.copyLength == o.sectionLength) return said + " fill " + placeOfSection(o) + " whole";
            if (!o.fillChecked) return said + " start " + placeOfSection(o);
            return said + " start " + placeOfSection(o) + ", and the other " +
                   byteCount(o.sectionLength - o.copyLength) + " of it are zero";
        }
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
std::string regionOf(const Outcome& o) { return "the " + byteCount(o.markLength) + " at " + offset(o.markStart); }

// What an explicit recovery said of a journal it left.
std::string leftNote(const Outcome& o, std::string_view journal) {
    return o.journalLeft ? "; its journal " + std::string(journal) +
                               " could not be removed (no mark names it now: "
                               "remove it)"
                         : std::string();
}

// Only 1 takes the singular, so 0 reads "0 blocks".
std::string blocks(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " block" : " blocks"); }

// Each text is a clause that follows "is damaged: " or "was damaged: ", so it has no capital and
// no full stop. For none the result is empty.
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
    // Returning nothing for an undamaged journal lets recoveryNote append this to its sentences
    // without a test. but gives the reason why the damage did no harm, which differs by the kind
    // of recovery: the old bytes that were needed were whole, or none were needed.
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
                   std::to_string(o.blocksNew) +
                   (o.blocksNew == 1 ? " held other bytes and got its" : " held other bytes and got their") +
                   " old bytes back from its journal " + journal + (kept ? ", but its mark could not be removed" : "") +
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

std::string tableProblem(const Outcome& o) {
    return "entry " + std::to_string(o.entryIndex) + " or its name lies outside the section table (" +
           offset(o.tableOffset) + ", " + byteCount(o.tableLength) + ")";
}

namespace {

// What a reason's words are made of: the outcome, the operation that made it, and the
// names of the image and of the other file (the model, or the output).
struct Said {
    const Outcome& o;
    Operation operation;
    std::string_view imagePath;
    std::string_view file;
    FrontEnd frontEnd;

    std::string image() const { return "image " + quoted(imagePath); }
    std::string model() const {
        return o.modelStream ? "the model on " + displayPath(file) : "model file " + quoted(file);
    }
    // The output: an extract's file, or the new file of a graft into a copy.
    std::string output() const { return "output file " + quoted(o.outputPath.empty() ? file : o.outputPath); }
    std::string table() const {
        return "section table (" + offset(o.tableOffset) + ", " + byteCount(o.tableLength) + ")";
    }
    std::string journal() const { return journalOf(o, imagePath); }
    // That a plain graft stopped partway may have left the model section partly written,
    // and, said by the command, what to do next.
    std::string leftPartly() const {
        std::string text = partlyWritten(o);
        if (frontEnd == FrontEnd::command) {
            text += ": graft the model again, or graft back the section's old bytes if they were extracted first; a "
                    "graft with --atomic that stops or fails leaves the image as it was";
        }
        return text;
    }
};

// The signature as a person reads it, without the zero byte that ends it.
constexpr std::string_view signature = ImageHeader::signatureText.substr(0, ImageHeader::signatureText.find('\0'));

// Names for the table's third column. asItWas means only that the section is not left partly
// written, not that the image is unchanged: commitUnsynced carries it although its graft was made.
constexpr bool mayBePartly = true, asItWas = false;
// Short names for the fourth column. noImage marks the reasons that speak against the file's
// format, while a failure to open or read it stays anImage, because it proves nothing about what
// the file holds.
constexpr Standing noImage = Standing::notAnImage, anImage = Standing::image, unfinished = Standing::unfinished;

struct Row {
    ReasonTraits traits;
    std::string (*words)(const Said&);
};

// The reason and its id, the enumerator's name.
#define IMAGEGRAFT_REASON(reason) Reason::reason, #reason

// Every reason, in the order of Reason: its id, whether the model section may be partly
// written after it, whether it says the file is no image, the hint a front end adds to
// its message, and its words. What each means to a user is said by the modules' help,
// which lists every id (tests/gateway_test.cpp holds it to this table).
constexpr Row reasonTable[] = {
    {{IMAGEGRAFT_REASON(ok), asItWas, anImage, Hint::none},
     [](const Said& s) { return describeDone(s.o, s.operation, s.imagePath, s.file); }},
    {{IMAGEGRAFT_REASON(imageUnopenable), asItWas, anImage, Hint::none},
     [](const Said& s) { return withError(s.image() + " cannot be opened for reading and writing", s.o.systemError); }},
    {{IMAGEGRAFT_REASON(imageUnopenableToRead), asItWas, anImage, Hint::none},
     [](const Said& s) { return withError(s.image() + " cannot be opened for reading", s.o.systemError); }},
    {{IMAGEGRAFT_REASON(imageUnmeasurable), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError(s.image() + " has no length that can be had (is it a pipe?)", s.o.systemError);
     }},
    {{IMAGEGRAFT_REASON(imageLocked), asItWas, anImage, Hint::retry},
     [](const Said& s) {
         return s.image() + " is locked by another graft or program" +
                (s.o.lockWaitMs == 0 ? std::string() : "; gave up after " + seconds(s.o.lockWaitMs));
     }},
    {{IMAGEGRAFT_REASON(lockFailed), asItWas, anImage, Hint::none},
     [](const Said& s) { return withError(s.image() + " cannot be locked", s.o.systemError); }},
    {{IMAGEGRAFT_REASON(imageReplaced), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.image() + " was replaced by another program each time its lock was granted; gave up after " +
                seconds(s.o.lockWaitMs);
     }},
    {{IMAGEGRAFT_REASON(stopped), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return operationName(s.operation) + " of " + s.image() + " stopped on request; nothing was written";
     }},
    {{IMAGEGRAFT_REASON(imageTooShort), asItWas, noImage, Hint::none},
     [](const Said& s) {
         return s.image() + " is " + byteCount(s.o.imageLength) + ", shorter than the " + byteCount(ImageHeader::size) +
                " of an image header";
     }},
    {{IMAGEGRAFT_REASON(imageUnreadable), asItWas, anImage, Hint::none},
     [](const Said& s) { return withError("the header of " + s.image() + " cannot be read", s.o.systemError); }},
    {{IMAGEGRAFT_REASON(notAnImage), asItWas, noImage, Hint::none},
     [](const Said& s) {
         return s.image() + " is not an image: its header lacks the signature \"" + std::string(signature) + "\"";
     }},
    {{IMAGEGRAFT_REASON(wrongHeaderLength), asItWas, noImage, Hint::none},
     [](const Said& s) {
         return s.image() + " has a header length of " + std::to_string(s.o.fieldValue) + ", not " +
                std::to_string(ImageHeader::expectedLength);
     }},
    {{IMAGEGRAFT_REASON(emptyTable), asItWas, noImage, Hint::none},
     [](const Said& s) { return s.image() + " has a section table of length 0"; }},
    {{IMAGEGRAFT_REASON(tableTooShort), asItWas, noImage, Hint::none},
     [](const Said& s) {
         return s.image() + " has a section table of " + byteCount(s.o.tableLength) + ", shorter than the " +
                byteCount(SectionTable::countFieldsEnd) + " that hold its format and entry count";
     }},
    {{IMAGEGRAFT_REASON(tableOutsideImage), asItWas, noImage, Hint::none},
     [](const Said& s) {
         return s.image() + " is " + byteCount(s.o.imageLength) + ", too short to hold its " + s.table();
     }},
    {{IMAGEGRAFT_REASON(tableUnobtainable), asItWas, anImage, Hint::none},
     [](const Said& s) { return s.image() + ": no memory for its " + s.table(); }},
    {{IMAGEGRAFT_REASON(tableUnreadable), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError(s.image() + ": its " + s.table() + " could not be read whole (" + byteCount(s.o.bytesRead) +
                              " read)",
                          s.o.systemError);
     }},
    {{IMAGEGRAFT_REASON(wrongFormatByte), asItWas, noImage, Hint::none},
     [](const Said& s) {
         return s.image() + " has section table format " + std::to_string(s.o.fieldValue) + ", not " +
                std::to_string(SectionTable::expectedFormat);
     }},
    {{IMAGEGRAFT_REASON(tableMalformed), asItWas, noImage, Hint::none},
     [](const Said& s) { return s.image() + " has a malformed section table: " + tableProblem(s.o); }},
    {{IMAGEGRAFT_REASON(noModelSection), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.image() + " has no stored section named \"" + std::string(modelSectionName) + "\" among its " +
                std::to_string(s.o.sectionCount) + " entries";
     }},
    {{IMAGEGRAFT_REASON(noSuchSection), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.image() + " has no section named \"" + displayName(s.o.sectionName) + "\" among its " +
                std::to_string(s.o.sectionCount) + " entries";
     }},
    {{IMAGEGRAFT_REASON(sectionNotStored), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.image() + " lists section \"" + displayName(s.o.sectionName) + "\" as entry " +
                std::to_string(s.o.entryIndex) + ", but does not store it (flags " +
                hexByte(static_cast<std::uint8_t>(s.o.fieldValue)) + ", length " + std::to_string(s.o.sectionLength) +
                "): no bytes of it lie in the image to " +
                (s.operation == Operation::extract  ? "copy out"
                 : s.operation == Operation::verify ? "compare with the model"
                                                    : "graft into");
     }},
    {{IMAGEGRAFT_REASON(modelUnopenable), asItWas, anImage, Hint::none},
     [](const Said& s) { return withError(s.model() + " cannot be opened", s.o.systemError); }},
    {{IMAGEGRAFT_REASON(modelNotAFile), asItWas, anImage, Hint::none},
     [](const Said& s) { return s.model() + " is a pipe or a socket; a model must be a file"; }},
    {{IMAGEGRAFT_REASON(modelUnmeasurable), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError(s.model() + " has no length that can be had (is it made as it is read?)", s.o.systemError);
     }},
    {{IMAGEGRAFT_REASON(modelTooLarge), asItWas, anImage, Hint::none},
     [](const Said& s) {
         if (s.o.modelStream) {
             return s.model() + " is longer than " + sectionOf(s.o) + " of " + s.image() + " (" +
                    byteCount(s.o.sectionLength) + "): reading stopped after " + byteCount(s.o.copyLength);
         }
         return s.model() + " is " + byteCount(s.o.copyLength) + ", larger than " + sectionOf(s.o) + " of " +
                s.image() + " (" + byteCount(s.o.sectionLength) + ")";
     }},
    {{IMAGEGRAFT_REASON(modelEmpty), asItWas, anImage, Hint::none},
     [](const Said& s) { return s.model() + " is empty"; }},
    {{IMAGEGRAFT_REASON(modelUnreadable), asItWas, anImage, Hint::none},
     [](const Said& s) { return withError(s.model() + " cannot be read", s.o.systemError); }},
    {{IMAGEGRAFT_REASON(sectionOutsideImage), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.image() + " is truncated: it is " + byteCount(s.o.imageLength) + ", but " + sectionOf(s.o) +
                " starts at " + offset(s.o.sectionStart) + " and " + regionWords(s.o) + " would end past it";
     }},
    {{IMAGEGRAFT_REASON(modelOverlapsTable), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return regionWords(s.o) + " at " + offset(s.o.sectionStart) + " would overwrite the " + s.table() + " of " +
                s.image() + " (is the image cut short?)";
     }},
    {{IMAGEGRAFT_REASON(modelTooLongToHold), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.model() + " is no regular file and is " + byteCount(s.o.copyLength) + ", longer than the " +
                byteCount(wholeModelLimit) + " that can be read whole before writing";
     }},
    {{IMAGEGRAFT_REASON(bufferUnobtainable), asItWas, anImage, Hint::none},
     [](const Said& s) {
         if (s.operation == Operation::verify) return "no memory to compare " + s.model() + " with " + s.image();
         if (!s.o.outputPath.empty()) return "no memory to copy " + s.image() + " into " + s.output();
         return "no memory to copy " + byteCount(s.o.copyLength) +
                (s.operation == Operation::extract ? " out of " + s.image() : " of " + s.model());
     }},
    {{IMAGEGRAFT_REASON(modelShortRead), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError(s.model() + " measured " + byteCount(s.o.copyLength) + " but yielded " +
                              byteCount(s.o.bytesRead),
                          s.o.systemError);
     }},
    {{IMAGEGRAFT_REASON(modelUnheld), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError(s.model() + " runs past the " + byteCount(wholeModelLimit) +
                              " held in memory, and the unnamed file to keep it in (in the image's folder, or "
                              "else in TMPDIR) could not be made or written after " +
                              byteCount(s.o.bytesRead),
                          s.o.systemError) +
                "; nothing was written";
     }},
    {{IMAGEGRAFT_REASON(modelFailedMidway), mayBePartly, anImage, Hint::none},
     [](const Said& s) {
         return withError(s.model() + " measured " + byteCount(s.o.copyLength) +
                              " but failed partway through the copy, after " + byteCount(s.o.bytesWritten) +
                              " had been written at " + offset(s.o.sectionStart) + " of " + s.image(),
                          s.o.systemError) +
                s.leftPartly();
     }},
    {{IMAGEGRAFT_REASON(stoppedMidway), mayBePartly, anImage, Hint::none},
     [](const Said& s) {
         return "graft of " + s.model() + " into " + s.image() + " stopped on request after " +
                byteCount(s.o.bytesWritten) + " of " + byteCount(regionLength(s.o)) + " had been written at " +
                offset(s.o.sectionStart) + s.leftPartly();
     }},
    {{IMAGEGRAFT_REASON(writeFailed), mayBePartly, anImage, Hint::none},
     [](const Said& s) {
         return withError("writing " + byteCount(regionLength(s.o)) + " at " + offset(s.o.sectionStart) + " of " +
                              s.image() + " failed after " + byteCount(s.o.bytesWritten),
                          s.o.systemError) +
                s.leftPartly();
     }},
    {{IMAGEGRAFT_REASON(syncFailed), mayBePartly, anImage, Hint::none},
     [](const Said& s) {
         return withError("making the " + byteCount(regionLength(s.o)) + " written at " + offset(s.o.sectionStart) +
                              " of " + s.image() + " durable failed",
                          s.o.systemError) +
                s.leftPartly();
     }},
    {{IMAGEGRAFT_REASON(closeFailed), mayBePartly, anImage, Hint::none},
     [](const Said& s) {
         return withError("closing " + s.image() + " after writing " + byteCount(regionLength(s.o)) + " at " +
                              offset(s.o.sectionStart) + " failed",
                          s.o.systemError) +
                s.leftPartly();
     }},
    {{IMAGEGRAFT_REASON(outputExists), asItWas, anImage, Hint::replace},
     [](const Said& s) { return s.output() + " exists and is kept"; }},
    {{IMAGEGRAFT_REASON(outputIsImage), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.output() + " is the image " + quoted(s.imagePath) + " itself; " +
                (s.operation == Operation::extract ? "extract writes the model section to another file"
                                                   : "a graft into a copy writes the new image to another file");
     }},
    {{IMAGEGRAFT_REASON(outputNotAFile), asItWas, anImage, Hint::none},
     [](const Said& s) {
         // A folder (EISDIR) given as the command's OUT, or as NEW, is said as such, with a
         // file in it.
         if (s.o.systemError == EISDIR && s.frontEnd == FrontEnd::command) {
             const bool extract = s.operation == Operation::extract;
             const std::string_view out = s.o.outputPath.empty() ? s.file : std::string_view(s.o.outputPath);
             const std::string_view name = !extract                  ? lastPart(s.imagePath)
                                           : s.o.sectionName.empty() ? modelSectionName
                                                                     : std::string_view(s.o.sectionName);
             return "output " + quoted(out) + " is a folder, and " +
                    (extract ? "extract writes a file: give OUT" : "a graft into a copy makes a file: give NEW") +
                    " a file's name, such as " + quoted(fileIn(out, name));
         }
         return s.output() + " is no regular file (a device, a pipe, a socket or a folder), and is never replaced: "
                             "name a file to write";
     }},
    {{IMAGEGRAFT_REASON(outputUnwritable), asItWas, anImage, Hint::none},
     [](const Said& s) { return withError(s.output() + " cannot be written", s.o.systemError); }},
    {{IMAGEGRAFT_REASON(outputFolderUnwritable), asItWas, anImage, Hint::none},
     [](const Said& s) {
         const std::string_view out = s.o.outputPath.empty() ? s.file : std::string_view(s.o.outputPath);
         return withError(s.output() + " cannot be made in its folder " + quoted(folderOf(out)), s.o.systemError) +
                "; nothing was written";
     }},
    {{IMAGEGRAFT_REASON(outputWriteFailed), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError("writing " + s.output() + " failed after " + byteCount(s.o.bytesWritten), s.o.systemError) +
                "; no file was left in its place";
     }},
    {{IMAGEGRAFT_REASON(outputUnsynced), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError(s.output() + " was written whole and put in place, but making it durable failed",
                          s.o.systemError) +
                "; after a power loss it may be missing";
     }},
    {{IMAGEGRAFT_REASON(streamWriteFailed), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError("writing the model section to " + std::string(s.file) + " failed after " +
                              byteCount(s.o.bytesWritten),
                          s.o.systemError);
     }},
    {{IMAGEGRAFT_REASON(lengthPastSection), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return byteCount(s.o.copyLength) + " asked for, but " + sectionOf(s.o) + " of " + s.image() + " is " +
                byteCount(s.o.sectionLength);
     }},
    {{IMAGEGRAFT_REASON(sectionUnreadable), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError(sectionOf(s.o) + " of " + s.image() + " at " + offset(s.o.sectionStart) +
                              " could not be read whole (" + byteCount(s.o.bytesRead) + " read)",
                          s.o.systemError);
     }},
    {{IMAGEGRAFT_REASON(imageUnreadableToCopy), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError(s.image() + " could not be read whole into its copy " + s.output() + " (" +
                              byteCount(s.o.bytesRead) + " of " + byteCount(s.o.imageLength) + " read)",
                          s.o.systemError) +
                "; no file was left in its place";
     }},
    {{IMAGEGRAFT_REASON(journalUnwritable), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError("the journal " + s.journal() + " of " + s.image() + " cannot be made", s.o.systemError) +
                "; nothing was written";
     }},
    {{IMAGEGRAFT_REASON(journalUnreadable), mayBePartly, unfinished, Hint::giveUp},
     [](const Said& s) {
         return withError("the journal " + s.journal() + " of the unfinished atomic graft of " + s.image() +
                              " cannot be read",
                          s.o.systemError) +
                "; nothing was written" + std::string(partly);
     }},
    {{IMAGEGRAFT_REASON(journalUntrusted), mayBePartly, unfinished, Hint::giveUp},
     [](const Said& s) {
         return s.image() + " holds an unfinished atomic graft, but its journal " + s.journal() +
                " is owned by user id " + std::to_string(s.o.journalOwner) +
                " or may be written by others, and could have been written by someone who may not write the "
                "image: it is not applied, and nothing was written; " +
                regionOf(s.o) + " of the image may be partly written";
     }},
    {{IMAGEGRAFT_REASON(journalStale), mayBePartly, unfinished, Hint::giveUp},
     [](const Said& s) {
         return "the journal " + s.journal() + " of the unfinished atomic graft of " + s.image() +
                " was made for the image as it was laid out then (its length, header or section table, or a "
                "block of the region that is neither as it was nor as the graft would make it); it is kept "
                "and nothing was written" +
                std::string(partly);
     }},
    {{IMAGEGRAFT_REASON(journalDamaged), mayBePartly, unfinished, Hint::giveUp},
     [](const Said& s) {
         const std::string damaged = "the journal " + s.journal() + " of the unfinished atomic graft of " + s.image() +
                                     " is damaged: " + damageOf(s.o.journalDamage);
         if (s.o.journalDamage == JournalDamage::header) {
             return damaged +
                    ", so which blocks it covers cannot be told; it is kept and nothing was written, and the model "
                    "section may be partly written: restore the image from a copy, or give the record up if it is "
                    "known to be whole";
         }
         return damaged + "; " + blocks(s.o.blocksNew) + " of " + std::to_string(s.o.blocksTotal) +
                " hold bytes other than their old ones, and for " + blocks(s.o.blocksOldLost) +
                " of them the journal's old bytes are not whole; it is kept and nothing was written, and the "
                "model section may be partly written: restore the image from a copy, or give the record up "
                "and graft the same model again";
     }},
    {{IMAGEGRAFT_REASON(journalKept), asItWas, unfinished, Hint::recover},
     [](const Said& s) {
         if (s.o.cause != Reason::ok) {
             return withError("the atomic graft of " + s.model() + " into " + s.image() + " " + causeOf(s.o) +
                                  ", and was undone: the image is as it was, but its mark could not be removed",
                              s.o.systemError) +
                    ": the next command on it by a user who may write it finds the image as it was and "
                    "removes the mark and its journal " +
                    s.journal();
         }
         const bool made = s.o.recovery == Recovery::completed || s.o.recovery == Recovery::regionNew;
         return withError(s.image() + " is whole, " +
                              std::string(made ? "with the graft made" : "as it was before the graft") +
                              ", but the mark of its atomic graft could not be removed",
                          s.o.systemError) +
                ": the next command on it by a user who may write it removes the mark and its journal " + s.journal();
     }},
    {{IMAGEGRAFT_REASON(journalMissing), mayBePartly, unfinished, Hint::giveUp},
     [](const Said& s) {
         return withError(s.image() + " holds an unfinished atomic graft, but its journal " + s.journal() +
                              " cannot be found, or does not match the mark the image carries",
                          s.o.systemError) +
                "; nothing was written, and " + regionOf(s.o) +
                " of the image may be partly written (if the folder it was grafted in was renamed since, the "
                "image's name in that folder finds it)";
     }},
    {{IMAGEGRAFT_REASON(journalElsewhere), mayBePartly, unfinished, Hint::giveUp},
     [](const Said& s) {
         return s.image() +
                " carries the mark of an unfinished atomic graft of another file: it is a copy of that "
                "file, or was moved from another file system, whose journal " +
                s.journal() + " belongs to that file and is left as it is; nothing was written, and " + regionOf(s.o) +
                " of the image may be partly written: finish the graft on that file and copy it again";
     }},
    {{IMAGEGRAFT_REASON(markDamaged), mayBePartly, unfinished, Hint::giveUp},
     [](const Said& s) {
         if (s.o.systemError != 0) {
             return withError("whether " + s.image() + " carries the mark of an unfinished atomic graft cannot be read",
                              s.o.systemError) +
                    "; nothing was written" + std::string(partly);
         }
         return s.image() +
                " carries a mark of an unfinished atomic graft that cannot be read (damaged, or left "
                "by imagegraft 0.3); nothing was written" +
                std::string(partly);
     }},
    {{IMAGEGRAFT_REASON(graftUnfinished), asItWas, unfinished, Hint::recover},
     [](const Said& s) {
         if (s.o.systemError == ENOTSUP) {
             return s.image() + " may hold an unfinished atomic graft (its journal " + s.journal() +
                    " lies beside it), but this name of it shows no extended attributes, so the mark that "
                    "says so cannot be read: finish it by a name of the image on its own file system";
         }
         if (s.o.systemError == ENOLCK) {
             return s.image() + " holds an unfinished atomic graft (journal " + s.journal() +
                    "), and its file system has no locks, so it is finished only by an explicit recovery";
         }
         return withError(s.image() + " holds an unfinished atomic graft but cannot be opened for writing to "
                                      "finish it",
                          s.o.systemError) +
                (s.o.systemError == EROFS
                     ? "; the next command on it finishes it once its file system may be written again"
                     : "; whoever may write it can");
     }},
    {{IMAGEGRAFT_REASON(recoveryFailed), mayBePartly, unfinished, Hint::recover},
     [](const Said& s) {
         return withError("rolling back the unfinished atomic graft of " + s.image() + " failed", s.o.systemError) +
                "; the journal " + s.journal() + " is kept" + std::string(partly);
     }},
    {{IMAGEGRAFT_REASON(undone), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return "the atomic graft of " + s.model() + " into " + s.image() + " " + causeOf(s.o) +
                ", and was undone: the image is as it was";
     }},
    {{IMAGEGRAFT_REASON(undoFailed), mayBePartly, anImage, Hint::recover},
     [](const Said& s) {
         return withError("the atomic graft of " + s.model() + " into " + s.image() + " " + causeOf(s.o) +
                              ", and undoing it failed",
                          s.o.systemError) +
                "; the journal " + s.journal() + " is kept" + std::string(partly);
     }},
    {{IMAGEGRAFT_REASON(commitUnsynced), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError("grafted " + displayPath(s.file) + " into " + displayPath(s.imagePath) +
                              ", but the removal of its mark could not be made durable",
                          s.o.systemError) +
                "; after a power loss the next opening may undo the graft";
     }},
    {{IMAGEGRAFT_REASON(locksUnsupported), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return withError("the file system of " + s.image() + " has no locks", s.o.systemError) +
                ", which an atomic graft needs; nothing was written";
     }},
    {{IMAGEGRAFT_REASON(markUnsupported), asItWas, anImage, Hint::none},
     [](const Said& s) {
         if (s.o.systemError != ENOTSUP && s.o.systemError != 0) {
             return withError("the mark of an atomic graft cannot be set on " + s.image() +
                                  (s.o.systemError == ENAMETOOLONG ? " (the path of its journal is too long for it)"
                                                                   : ""),
                              s.o.systemError) +
                    "; nothing was written";
         }
         return withError("the file system of " + s.image() +
                              " cannot keep the mark of an atomic graft on it (a user extended attribute)",
                          s.o.systemError) +
                ", which an atomic graft needs so that every name of the image finds it unfinished; nothing "
                "was written";
     }},
    {{IMAGEGRAFT_REASON(imageIsMountPoint), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.image() + " is a mount point (a file mounted over its name), so the journal of an atomic graft "
                            "would lie on another file system than the image; nothing was written: graft the file "
                            "by its own name";
     }},
    {{IMAGEGRAFT_REASON(imageMoved), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.image() + " no longer leads to the file being grafted (it, or a folder on its path, was renamed "
                            "or replaced as the atomic graft began), so its journal cannot be put beside it; nothing "
                            "was written";
     }},
    {{IMAGEGRAFT_REASON(modelDiffers), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return s.image() + " does not hold " + s.model() + ": the first byte that differs is at " +
                offset(s.o.differsAt) + " of the model (" + hexByte(s.o.modelByte) + ") and " +
                offset(s.o.sectionStart + s.o.differsAt) + " of the image (" + hexByte(s.o.imageByte) + "), in " +
                placeOfSection(s.o);
     }},
    {{IMAGEGRAFT_REASON(tailNotZero), asItWas, anImage, Hint::none},
     [](const Said& s) {
         return placeOfSection(s.o) + " of " + s.image() + " starts with " + s.model() +
                ", but the rest of it is not zero: " + offset(s.o.differsAt) + " of the section (" +
                offset(s.o.sectionStart + s.o.differsAt) + " of the image) holds " + hexByte(s.o.imageByte);
     }},
};

#undef IMAGEGRAFT_REASON

// A reason added without its row or its words, or rows out of order, stop the build here.
constexpr bool rowsStandInOrder() {
    for (std::size_t r = 0; r < std::size(reasonTable); ++r) {
        if (static_cast<std::size_t>(reasonTable[r].traits.reason) != r) return false;
        if (reasonTable[r].words == nullptr) return false;
    }
    return true;
}
static_assert(std::size(reasonTable) == reasonCount, "every reason has a row in reasonTable");
static_assert(rowsStandInOrder(), "reasonTable's rows stand in the order of Reason, each with its words");

const Row& rowOf(Reason reason) {
    const auto row = static_cast<std::size_t>(reason);
    assert(row < reasonCount);
    return reasonTable[row];
}

}  // namespace

const ReasonTraits& traitsOf(Reason reason) { return rowOf(reason).traits; }

Hint Outcome::hint() const {
    if (reason == Reason::graftUnfinished && systemError == ENOLCK) return Hint::recoverAlone;
    // By a name that shows no extended attributes a recovery is refused too: the words say
    // which name finishes it.
    if (reason == Reason::graftUnfinished && systemError == ENOTSUP) return Hint::none;
    return hintFor(reason);
}

std::string describe(const Outcome& o, Operation operation, std::string_view imagePath, std::string_view file,
                     FrontEnd frontEnd) {
    return rowOf(o.reason).words(Said{o, operation, imagePath, file, frontEnd});
}

std::string_view recoveryName(Recovery recovery) {
    switch (recovery) {
        case Recovery::none: return "none";
        case Recovery::rolledBack: return "rolledBack";
        case Recovery::completed: return "completed";
        case Recovery::discarded: return "discarded";
        case Recovery::regionOld: return "regionOld";
        case Recovery::regionNew: return "regionNew";
        case Recovery::givenUp: return "givenUp";
    }
    return "none";
}

std::string secondSectionNote(const Outcome& o, Operation operation, std::string_view imagePath) {
    if (o.secondEntry == 0) return {};
    const std::string name = o.sectionName.empty() ? std::string(modelSectionName) : displayName(o.sectionName);
    std::string meant;
    switch (operation) {
        case Operation::graft: meant = "the one grafted"; break;
        case Operation::check: meant = "the one a graft writes"; break;
        case Operation::extract: meant = "the one extracted"; break;
        case Operation::verify: meant = "the one verified"; break;
        case Operation::list:
        case Operation::recover: meant = "the one meant"; break;
    }
    return "image " + quoted(imagePath) + " holds a second stored section named \"" + name + "\" (entry " +
           std::to_string(o.secondEntry) + "); the first, entry " + std::to_string(o.entryIndex) + " at " +
           offset(o.sectionStart) + ", is " + meant;
}

}  // namespace imagegraft
