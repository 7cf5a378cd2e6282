// The words of every outcome, checked against the one function that puts them
// (describe, recoveryNote, tableProblem): each says the numbers, names and errno that
// decided it, in a sentence a front end can put after its own prefix, and says that the
// model section may be partly written exactly when the reason says so. The front ends'
// tests only check that these words reach the user; they do not restate them.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "image/format.h"
#include "image/limits.h"
#include "image/outcome.h"

namespace {

using namespace imagegraft;

// Readable after "imagegraft: " or as a host's message: one line, no control bytes, not
// capitalised, no full stop at the end, no doubled spaces or punctuation, and no
// internal name of a reason.
std::string unreadable(const std::string& text) {
    // An empty string comes back when the text passes and a short name of the first fault
    // otherwise, so callers compare with "" and a failure prints what was wrong. This test has to
    // come first, since front() and back() below are undefined on an empty string.
    if (text.empty()) return "empty";
    for (const char c : text) {
        // The cast is needed because std::iscntrl is undefined for negative values other than EOF,
        // and a plain char holding a byte of 0x80 or more may be negative.
        if (std::iscntrl(static_cast<unsigned char>(c))) return "a control byte";
    }
    if (std::isupper(static_cast<unsigned char>(text.front()))) return "capitalised";
    if (text.back() == '.' || text.back() == ' ') return "ends with '" + std::string(1, text.back()) + "'";
    // Most of these pairs appear when a sentence is put together around an empty value: "''" is a
    // quoted name with nothing in it, and ": :" is two prefixes with no text between them.
    for (const std::string_view doubled : {"  ", " ,", " ;", ";;", ",,", ": :", "''"}) {
        if (text.find(doubled) != std::string::npos) return "\"" + std::string(doubled) + "\"";
    }
    for (std::size_t r = 0; r < reasonCount; ++r) {
        const std::string_view name = reasonName(static_cast<Reason>(r));
        // A name without an upper-case letter could be an ordinary word that a sentence may
        // rightly use, so only names with one inside are searched for.
        const bool camelCase = std::any_of(name.begin(), name.end(),
                                           [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; });
        if (camelCase && text.find(name) != std::string::npos) return "the reason's name " + std::string(name);
    }
    return {};
}

// One case of the table: the outcome to describe, the arguments describe() gets with it, and the
// fragments that decide pass or fail. Fragments are matched as plain substrings, so case and
// spacing count but their order does not.
struct Wording {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores, as GoogleTest demands.
    const char* name;
    Outcome outcome;
    Operation operation;
    std::string file;                     // the model or the output
    std::vector<std::string> carries;     // each must appear in the words
    // The default lets a row leave this out. It matters where two wordings are close and a
    // fragment of the wrong one would otherwise go unnoticed.
    std::vector<std::string> never = {};  // and none of these
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Wording. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Wording& w, std::ostream* out) { *out << w.name; }

// Makes an outcome that has just a reason and an errno, with every other field at its default.
// Rows then set the fields their sentence should mention, so a value that shows up unasked comes
// from a default.
Outcome with(Reason reason, int error = 0) {
    Outcome o;
    o.reason = reason;
    o.systemError = error;
    return o;
}

// Expected errno texts are taken from the running C library and not written out, so the rows hold
// whatever its wording is. The copy into a std::string matters because a later strerror call may
// overwrite the buffer.
std::string errorText(int error) { return std::strerror(error); }

const std::string journal = "/srv/.boot.img.imagegraft-journal";
// The path in the quotes the words put round it, for checks that also look at the words next to
// it.
const std::string quoted = "'" + journal + "'";

// Builds the whole table with one outcome variable that is changed from row to row. A field set
// for one row stays set for the following ones until o is assigned afresh, so moving or inserting
// a row can change what later rows test.
std::vector<Wording> wordings() {
    std::vector<Wording> rows;
    // The outcome is taken by value, so each row keeps a snapshot and later changes to o do not
    // reach rows already added.
    const auto add = [&](const char* name, Outcome o, Operation operation, std::string file,
                         std::vector<std::string> carries, std::vector<std::string> never = {}) {
        rows.push_back({name, std::move(o), operation, std::move(file), std::move(carries), std::move(never)});
    };
    Outcome o;

    // What was done.
    o = with(Reason::ok);
    // The section has 1024 bytes and the model 600, which leaves 1024 - 600 = 424 bytes. That is
    // the number the rows below look for, although no field holds it.
    o.copyLength = 600, o.sectionStart = 5120, o.sectionLength = 1024;
    add("Grafted", o, Operation::graft, "net.dlm",
        {"net.dlm", "boot.img", "600 bytes", "offset 5120", "424 of the 1024 bytes"});
    add("Fits", o, Operation::check, "net.dlm", {"net.dlm", "boot.img", "600 bytes", "offset 5120", "424 of the 1024"});
    // A set outputPath is what turns the sentence into one about a copy: the new file is named
    // first and the image becomes its source.
    o.outputPath = "new.img";
    add("GraftedIntoACopy", o, Operation::graft, "net.dlm",
        {"grafted net.dlm into new.img, a copy of boot.img", "600 bytes", "offset 5120", "424 of the 1024 bytes"});
    // Cleared again, or the rows that follow would be worded as grafts into a copy.
    o.outputPath.clear();
    // 424 is the whole rest of the section, so nothing stays free: the words have to speak of
    // zeros and drop the sentence about free bytes.
    o.fillLength = 424;
    add("GraftedAndFilled", o, Operation::graft, "net.dlm",
        {"600 bytes", "offset 5120", "424 bytes after them", "model section", "made zero"}, {"stay free"});
    add("FitsAndFills", o, Operation::check, "net.dlm", {"600 bytes", "424 bytes after them", "would be made zero"},
        {"stay free"});
    o.fillLength = 0;
    // With 700 bytes of the same 1024-byte section, the rest that the graft by name below has to
    // state is 1024 - 700 = 324.
    o.copyLength = 700, o.sectionStart = 9000;
    add("Extracted", o, Operation::extract, "out.dlm", {"700 bytes", "offset 9000", "1024 bytes", "out.dlm"});
    // Once a section is named, its name takes the place of "model section", so these rows forbid
    // the general term.
    o.sectionName = "rootfs";
    add("ExtractedByName", o, Operation::extract, "out.dlm", {"section \"rootfs\"", "700 bytes"}, {"model section"});
    add("GraftedByName", o, Operation::graft, "net.dlm", {"section \"rootfs\"", "700 bytes", "324 of the 1024 bytes"},
        {"model section"});
    o = with(Reason::ok);
    // fillChecked is still unset here: the bytes after the model were not looked at, so the words
    // must not claim that they are zero.
    o.copyLength = 600, o.sectionStart = 5120, o.sectionLength = 1024, o.entryIndex = 3;
    add("Verified", o, Operation::verify, "net.dlm",
        {"boot.img holds net.dlm", "600 bytes", "model section", "entry 3", "offset 5120", "1024 bytes"}, {"zero"});
    o.fillChecked = true;
    add("VerifiedWithTheRestZero", o, Operation::verify, "net.dlm",
        {"600 bytes", "entry 3", "other 424 bytes", "zero"});
    // The model now has the length of the section, 1024 of 1024. No rest exists, so zeros may not
    // be mentioned even though fillChecked is still set from the row before.
    o.copyLength = 1024, o.sectionName = "rootfs";
    add("VerifiedFillingTheSection", o, Operation::verify, "net.dlm", {"1024 bytes fill section \"rootfs\"", "whole"},
        {"model section", "zero"});
    o = with(Reason::ok);
    o.sectionCount = 7;
    add("Listed", o, Operation::list, "", {"boot.img", "7 entries"});
    // With a recover that is ok and no recovery recorded, the words say that nothing was there to
    // recover. Every other recover row sets the recovery field.
    add("NothingToRecover", with(Reason::ok), Operation::recover, "", {"boot.img", "no unfinished graft"});
    o = with(Reason::ok);
    // Two counts with different meanings: 9 blocks are covered by the journal, and 4 of them held
    // other bytes and had to be put back.
    o.recovery = Recovery::rolledBack, o.blocksTotal = 9, o.blocksNew = 4, o.journalPath = journal;
    add("RolledBack", o, Operation::recover, "", {"'boot.img'", "9 blocks", "4 held", journal, "as it was"},
        {"could not be removed"});
    // A count of one checks the singular form, "its old" in place of a plural.
    o.blocksNew = 1;
    add("RolledBackOneBlock", o, Operation::recover, "", {"1 held other bytes and got its old"});
    o.recovery = Recovery::completed;
    add("Completed", o, Operation::recover, "", {"every block", journal, "with that graft made"});
    o.recovery = Recovery::discarded;
    add("Discarded", o, Operation::recover, "", {journal, "nothing was written"});
    // Goes back to rolledBack with the journal still present. The words then have to tell the user
    // to remove it, which the first RolledBack row forbids.
    o.recovery = Recovery::rolledBack, o.journalLeft = true;
    add("RolledBackJournalLeft", o, Operation::recover, "", {journal, "could not be removed", "remove it"});
    o = with(Reason::ok);
    // No block counts from here on: these outcomes are about one region given by the mark, 600
    // bytes at offset 4120.
    o.journalPath = journal, o.markStart = 4120, o.markLength = 600;
    // The old and the new region are opposite results with almost the same sentence, so each of
    // the two rows forbids the phrases of the other.
    o.recovery = Recovery::regionOld;
    add("RegionOld", o, Operation::recover, "",
        {"'boot.img'", journal, "600 bytes at offset 4120", "old bytes whole", "mark was removed", "as it was"},
        {"new bytes", "with that graft made"});
    o.recovery = Recovery::regionNew;
    add("RegionNew", o, Operation::recover, "",
        {"'boot.img'", journal, "600 bytes at offset 4120", "new bytes whole", "mark was removed",
         "with that graft made"},
        {"old bytes", "as it was"});
    o.recovery = Recovery::givenUp;
    add("GivenUp", o, Operation::recover, "",
        {"'boot.img'", "given up", "600 bytes at offset 4120", "left as they are", journal, "was removed"});
    // The same outcome with the journal not removed. The removal claimed in the row before must
    // disappear from the words.
    o.journalLeft = true;
    add("GivenUpJournalLeft", o, Operation::recover, "", {"given up", journal, "left as it is"}, {"was removed"});
    o = with(Reason::ok);
    // A fresh outcome, so there is no journal path and the mark's length is 0. With no region
    // known, no offset may be stated.
    o.recovery = Recovery::givenUp;
    add("GivenUpUnreadableMark", o, Operation::recover, "", {"given up", "could not be read", "no journal was found"},
        {"offset"});

    // Opening, locking and measuring the image.
    add("Unopenable", with(Reason::imageUnopenable, EACCES), Operation::graft, "net.dlm",
        {"'boot.img'", "reading and writing", errorText(EACCES)});
    // Listing needs no write access, so its refusal must not speak of writing, while the graft
    // above names both reading and writing.
    add("UnopenableToRead", with(Reason::imageUnopenableToRead, ENOENT), Operation::list, "",
        {"'boot.img'", "for reading", errorText(ENOENT)}, {"writing"});
    add("Unmeasurable", with(Reason::imageUnmeasurable, ESPIPE), Operation::graft, "net.dlm",
        {"'boot.img'", errorText(ESPIPE)});
    o = with(Reason::imageLocked);
    // Waits are kept in milliseconds and said in seconds: 2500 becomes "2.5 s", and the 5000
    // further down becomes "5 s" without a fraction.
    o.lockWaitMs = 2500;
    add("LockedAfterAWait", o, Operation::graft, "net.dlm", {"'boot.img'", "locked", "2.5 s"});
    // The wait is at its default here, and the words may not say that anyone waited and gave up.
    add("LockedWithoutAWait", with(Reason::imageLocked), Operation::graft, "net.dlm", {"locked"}, {"gave up"});
    add("LockFailed", with(Reason::lockFailed, ENOLCK), Operation::graft, "net.dlm", {errorText(ENOLCK)});
    o = with(Reason::imageReplaced);
    o.lockWaitMs = 5000;
    add("Replaced", o, Operation::graft, "net.dlm", {"replaced", "5 s"});
    add("StoppedExtract", with(Reason::stopped), Operation::extract, "out.dlm", {"extract of", "nothing was written"});
    add("StoppedGraft", with(Reason::stopped), Operation::graft, "net.dlm", {"graft of", "nothing was written"});
    add("StoppedVerify", with(Reason::stopped), Operation::verify, "net.dlm", {"verify of", "nothing was written"});

    // The header and the section table.
    o = with(Reason::imageTooShort);
    o.imageLength = 11;
    // The needed length is taken from ImageHeader, so the row follows the format's constant
    // instead of repeating its value.
    add("TooShort", o, Operation::graft, "net.dlm", {"11 bytes", std::to_string(ImageHeader::size) + " bytes"});
    add("NotAnImage", with(Reason::notAnImage), Operation::list, "",
        {"not an image", std::string(ImageHeader::signatureText.substr(0, 6))});
    add("Unreadable", with(Reason::imageUnreadable, EIO), Operation::list, "", {"header", errorText(EIO)});
    o = with(Reason::wrongHeaderLength);
    o.fieldValue = 99;
    add("WrongHeaderLength", o, Operation::list, "", {"99", std::to_string(ImageHeader::expectedLength)});
    add("EmptyTable", with(Reason::emptyTable), Operation::list, "", {"length 0"});
    o = with(Reason::tableTooShort);
    o.tableLength = 3;
    add("TableTooShort", o, Operation::list, "", {"3 bytes"});
    o = with(Reason::tableOutsideImage);
    o.imageLength = 500, o.tableOffset = 480, o.tableLength = 64;
    add("TableOutside", o, Operation::list, "", {"500 bytes", "offset 480", "64 bytes"});
    o = with(Reason::tableUnobtainable);
    // 4294967295 is the largest 32-bit value. It has to come out whole and positive, which a
    // narrowing to a signed 32-bit type would spoil.
    o.tableOffset = 24, o.tableLength = 4'294'967'295;
    add("NoMemoryForTheTable", o, Operation::list, "", {"no memory", "4294967295 bytes"});
    o = with(Reason::tableUnreadable, EIO);
    o.tableOffset = 24, o.tableLength = 4096, o.bytesRead = 100;
    add("TableUnreadable", o, Operation::list, "", {"4096 bytes", "100 bytes read", errorText(EIO)});
    o = with(Reason::wrongFormatByte);
    o.fieldValue = 7;
    add("WrongFormat", o, Operation::list, "", {"format 7"});
    o = with(Reason::tableMalformed);
    o.entryIndex = 2, o.tableOffset = 13336, o.tableLength = 152;
    // The expected fragment comes from tableProblem() itself, so the row proves that describe()
    // carries that text unchanged and leaves its exact words open.
    add("Malformed", o, Operation::list, "", {"malformed", tableProblem(o)});
    o = with(Reason::noModelSection);
    o.sectionCount = 5;
    add("NoModelSection", o, Operation::graft, "net.dlm", {"\"model.dlm\"", "5 entries"});
    o = with(Reason::noSuchSection);
    o.sectionName = "kernel", o.sectionCount = 4;
    add("NoSuchSection", o, Operation::extract, "out.dlm", {"\"kernel\"", "4 entries"}, {"stored"});
    // The hex escape ends at the letter o, which is no hex digit, so the name is the five
    // characters b, o, ESC, o, t. The control byte has to come out as the visible text \x1b.
    o.sectionName = std::string("bo\x1bot", 5);
    add("NoSuchSectionEscaped", o, Operation::extract, "out.dlm", {"bo\\x1bot"});
    o = with(Reason::sectionNotStored);
    // The entry exists but has no stored bytes. The field's value is expected in hex, and "no
    // section" is forbidden because that would be a different refusal.
    o.sectionName = "notes", o.entryIndex = 3, o.fieldValue = 0x1f, o.sectionLength = 512;
    add("SectionNotStoredToExtract", o, Operation::extract, "out.dlm",
        {"\"notes\"", "entry 3", "not store", "0x1f", "512", "copy out"}, {"no section"});
    add("SectionNotStoredToGraft", o, Operation::graft, "net.dlm", {"\"notes\"", "entry 3", "graft into"});

    // The model file.
    add("ModelUnopenable", with(Reason::modelUnopenable, ENOENT), Operation::graft, "net.dlm",
        {"'net.dlm'", errorText(ENOENT)});
    add("ModelNotAFile", with(Reason::modelNotAFile), Operation::graft, "net.dlm", {"'net.dlm'", "pipe or a socket"});
    add("ModelUnmeasurable", with(Reason::modelUnmeasurable, EIO), Operation::graft, "net.dlm",
        {"'net.dlm'", errorText(EIO)});
    o = with(Reason::modelTooLarge);
    o.copyLength = 1200, o.sectionLength = 1024;
    add("ModelTooLarge", o, Operation::graft, "net.dlm", {"'net.dlm'", "1200 bytes", "1024 bytes", "'boot.img'"});
    // The named section is still set when the verify row below is added, so both operations are
    // checked for using the name.
    o.sectionName = "rootfs";
    add("ModelTooLargeForNamedSection", o, Operation::graft, "net.dlm", {"section \"rootfs\"", "1024 bytes"},
        {"model section"});
    add("ModelTooLargeForANamedSection", o, Operation::verify, "net.dlm", {"section \"rootfs\"", "1200 bytes"},
        {"model section"});
    o = with(Reason::modelTooLarge);
    // The length of a stream is not known in advance. Reading one byte more than the section
    // holds, 1024 + 1 = 1025, is enough to know that the model does not fit, and the words say
    // where reading stopped.
    o.copyLength = 1025, o.sectionLength = 1024, o.modelStream = true;
    add("StreamTooLarge", o, Operation::graft, "standard input",
        {"the model on standard input", "1024 bytes", "stopped after 1025 bytes"}, {"model file"});
    o = with(Reason::modelUnheld, ENOSPC);
    // Past wholeModelLimit the words speak of an unnamed file as the place for the stream. The
    // count of bytes read therefore lies above the limit, and the errno is that of a full disk.
    o.bytesRead = wholeModelLimit + 65536, o.modelStream = true;
    add("StreamUnheld", o, Operation::check, "standard input",
        {"the model on standard input", std::to_string(wholeModelLimit) + " bytes", "unnamed file", "TMPDIR",
         std::to_string(wholeModelLimit + 65536) + " bytes", errorText(ENOSPC), "nothing was written"});
    add("ModelEmpty", with(Reason::modelEmpty), Operation::graft, "net.dlm", {"'net.dlm'", "empty"});
    add("ModelUnreadable", with(Reason::modelUnreadable, EIO), Operation::graft, "net.dlm", {errorText(EIO)});
    o = with(Reason::sectionOutsideImage);
    // The model would end at 5120 + 1000 = 6120, which is 120 bytes past the end of a 6000-byte
    // image. Without a fill the words may not bring up zeros.
    o.imageLength = 6000, o.sectionStart = 5120, o.copyLength = 1000;
    add("Truncated", o, Operation::graft, "net.dlm", {"truncated", "6000 bytes", "offset 5120", "1000 bytes"},
        {"zeros"});
    o.fillLength = 3000;
    add("TruncatedForTheZeros", o, Operation::graft, "net.dlm", {"1000 bytes", "3000 bytes of zeros"});
    o = with(Reason::modelOverlapsTable);
    // The model would cover offsets 64 to 363 and the table starts at 200, so the two ranges meet
    // although the model starts before the table.
    o.copyLength = 300, o.sectionStart = 64, o.tableOffset = 200, o.tableLength = 48;
    add("OverlapsTable", o, Operation::graft, "net.dlm", {"300 bytes", "offset 64", "offset 200", "48 bytes"});
    o = with(Reason::modelTooLongToHold);
    // One byte over the limit is the smallest length refused, and both numbers have to be said.
    o.copyLength = wholeModelLimit + 1;
    add("TooLongToHold", o, Operation::graft, "net.dlm",
        {std::to_string(wholeModelLimit + 1) + " bytes", std::to_string(wholeModelLimit) + " bytes"});
    o = with(Reason::bufferUnobtainable);
    // The same reason is worded by operation: a graft names the model it could not hold, an
    // extract the image it was copying from.
    o.copyLength = 8192;
    add("NoBufferToGraft", o, Operation::graft, "net.dlm", {"8192 bytes", "'net.dlm'"});
    add("NoBufferToExtract", o, Operation::extract, "out.dlm", {"8192 bytes", "out of image 'boot.img'"});
    // The error is 0 because a file that ends early gives no errno. The two byte counts have to
    // explain the refusal by themselves.
    o = with(Reason::modelShortRead, 0);
    o.copyLength = 5000, o.bytesRead = 4000;
    add("ShortRead", o, Operation::graft, "net.dlm", {"5000 bytes", "4000 bytes"});

    // Writing the model section.
    o = with(Reason::modelFailedMidway, EIO);
    o.copyLength = 9000, o.bytesWritten = 8192, o.sectionStart = 512;
    add("ModelFailedMidway", o, Operation::graft, "net.dlm",
        {"9000 bytes", "8192 bytes", "offset 512", errorText(EIO)});
    o = with(Reason::stoppedMidway);
    o.copyLength = 9000, o.bytesWritten = 4096, o.sectionStart = 512;
    add("StoppedMidway", o, Operation::graft, "net.dlm", {"4096 bytes of 9000 bytes", "offset 512"});
    // The total now includes the fill, 9000 + 1000 = 10000, so progress is measured against
    // everything to be written and not just the model.
    o.fillLength = 1000, o.sectionName = "rootfs";
    add("StoppedMidwayFilling", o, Operation::graft, "net.dlm",
        {"4096 bytes of 10000 bytes", "section \"rootfs\" may"});
    o = with(Reason::writeFailed, ENOSPC);
    o.copyLength = 9000, o.bytesWritten = 4096, o.sectionStart = 512;
    add("WriteFailed", o, Operation::graft, "net.dlm", {"9000 bytes", "offset 512", "4096 bytes", errorText(ENOSPC)});
    add("SyncFailed", with(Reason::syncFailed, EIO), Operation::graft, "net.dlm", {"durable", errorText(EIO)});
    add("CloseFailed", with(Reason::closeFailed, EIO), Operation::graft, "net.dlm", {"closing", errorText(EIO)});

    // Extracting.
    add("OutputExists", with(Reason::outputExists), Operation::extract, "out.dlm", {"'out.dlm'", "exists"});
    add("OutputIsImage", with(Reason::outputIsImage), Operation::extract, "out.dlm", {"'out.dlm'", "'boot.img'"});
    add("OutputNotAFile", with(Reason::outputNotAFile), Operation::extract, "/dev/null",
        {"'/dev/null'", "no regular file", "never replaced"});
    add("OutputUnwritable", with(Reason::outputUnwritable, EACCES), Operation::extract, "out.dlm",
        {"'out.dlm'", errorText(EACCES)});
    // The folder is worked out from the path: 'ro/out.dlm' gives 'ro'. A bare file name gives '.',
    // as the row for a graft into 'new.img' below expects.
    add("OutputFolderUnwritable", with(Reason::outputFolderUnwritable, EACCES), Operation::extract, "ro/out.dlm",
        {"output file 'ro/out.dlm'", "its folder 'ro'", errorText(EACCES), "nothing was written"});
    o = with(Reason::outputWriteFailed, ENOSPC);
    o.bytesWritten = 65536;
    add("OutputWriteFailed", o, Operation::extract, "out.dlm", {"'out.dlm'", "65536 bytes", errorText(ENOSPC)});
    add("OutputUnsynced", with(Reason::outputUnsynced, EIO), Operation::extract, "out.dlm",
        {"'out.dlm'", "whole", errorText(EIO)});
    o = with(Reason::streamWriteFailed, EPIPE);
    o.bytesWritten = 4096;
    add("StreamWriteFailed", o, Operation::extract, "standard output",
        {"standard output", "4096 bytes", errorText(EPIPE)});
    o = with(Reason::lengthPastSection);
    // One byte past the section is already too much: 4097 asked for and 4096 there.
    o.copyLength = 4097, o.sectionLength = 4096, o.sectionName = "boot";
    add("LengthPastSection", o, Operation::extract, "out.dlm", {"4097 bytes asked for", "\"boot\"", "4096 bytes"});
    o = with(Reason::sectionUnreadable, EIO);
    o.sectionStart = 777, o.bytesRead = 12;
    add("SectionUnreadable", o, Operation::extract, "out.dlm", {"offset 777", "12 bytes read", errorText(EIO)});

    // Grafting into a copy: the words name the new file, never the model in its place.
    const auto intoCopy = [](Reason reason, int error = 0) {
        Outcome copy = with(reason, error);
        copy.outputPath = "new.img";
        return copy;
    };
    add("NewFileExists", intoCopy(Reason::outputExists), Operation::graft, "net.dlm", {"'new.img'", "exists"},
        {"net.dlm"});
    add("NewFileIsImage", intoCopy(Reason::outputIsImage), Operation::graft, "net.dlm",
        {"'new.img'", "'boot.img' itself", "a graft into a copy"}, {"extract"});
    add("NewFileFolderUnwritable", intoCopy(Reason::outputFolderUnwritable, EROFS), Operation::graft, "net.dlm",
        {"'new.img'", "its folder '.'", errorText(EROFS), "nothing was written"});
    o = intoCopy(Reason::outputWriteFailed, ENOSPC);
    o.bytesWritten = 65536;
    add("NewFileWriteFailed", o, Operation::graft, "net.dlm",
        {"'new.img'", "65536 bytes", errorText(ENOSPC), "no file was left"}, {"net.dlm"});
    o = intoCopy(Reason::imageUnreadableToCopy, EIO);
    o.imageLength = 1048576, o.bytesRead = 65536;
    add("ImageUnreadableToCopy", o, Operation::graft, "net.dlm",
        {"image 'boot.img'", "'new.img'", "65536 bytes of 1048576 bytes read", errorText(EIO), "no file was left"});
    // The model's length is set as a lure: the buffer that failed was for copying the image, so
    // 600 bytes must not be given as the size asked for.
    o.copyLength = 600;
    o.reason = Reason::bufferUnobtainable, o.systemError = 0;
    add("NoBufferToCopy", o, Operation::graft, "net.dlm", {"'boot.img'", "'new.img'"}, {"600 bytes"});
    add("StoppedIntoACopy", intoCopy(Reason::stopped), Operation::graft, "net.dlm",
        {"'boot.img'", "nothing was written"});

    // The journal.
    o = with(Reason::journalUnwritable, ENOSPC);
    o.journalPath = journal;
    add("JournalUnwritable", o, Operation::graft, "net.dlm", {journal, errorText(ENOSPC), "nothing was written"});
    o.reason = Reason::journalUnreadable, o.systemError = EACCES;
    add("JournalUnreadable", o, Operation::graft, "net.dlm", {journal, errorText(EACCES)});
    o = with(Reason::journalUntrusted);
    // The owner's id is what decides this refusal, so it is stated along with the region that the
    // mark names.
    o.journalPath = journal, o.journalOwner = 61236, o.markStart = 4120, o.markLength = 600;
    add("JournalUntrusted", o, Operation::graft, "net.dlm",
        {journal, "user id 61236", "600 bytes at offset 4120", "nothing was written"});
    o = with(Reason::journalMissing, ENOENT);
    o.journalPath = journal, o.markStart = 4120, o.markLength = 600;
    add("JournalMissing", o, Operation::list, "",
        {"'boot.img'", journal, "cannot be found", errorText(ENOENT), "600 bytes at offset 4120",
         "nothing was written"});
    // Without an errno the same reason has another meaning: a journal was found, but it does not
    // match the mark. The words switch accordingly and may not keep the text for ENOENT.
    o.systemError = 0;
    add("JournalMissingUnmatched", o, Operation::graft, "net.dlm",
        {journal, "does not match", "600 bytes at offset 4120"}, {errorText(ENOENT)});
    // Path and mark are kept from the rows before, since this refusal has to name them too.
    o.reason = Reason::journalElsewhere;
    add("JournalElsewhere", o, Operation::list, "",
        {"'boot.img'", journal, "another file", "copy", "600 bytes at offset 4120", "left as it is"});
    add("MarkDamaged", with(Reason::markDamaged), Operation::list, "",
        {"'boot.img'", "mark", "cannot be read", "left by imagegraft 0.3", "nothing was written"});
    // An errno means that reading the mark failed, so the guess about who left it, made in the row
    // above, has to go.
    add("MarkUnreadable", with(Reason::markDamaged, EIO), Operation::list, "", {"'boot.img'", "mark", errorText(EIO)},
        {"0.3"});
    o = with(Reason::journalStale);
    o.journalPath = journal;
    add("JournalStale", o, Operation::graft, "net.dlm", {journal, "as it was laid out then", "kept"});
    o = with(Reason::journalDamaged);
    // Three counts that are easy to mix up: 8 blocks in all, 3 of them with new bytes, and 1 of
    // those 3 whose old bytes are lost.
    o.journalPath = journal, o.journalDamage = JournalDamage::entries, o.blocksNew = 3, o.blocksTotal = 8,
    o.blocksOldLost = 1;
    add("JournalDamaged", o, Operation::list, "", {journal, "checksums", "3 blocks of 8", "for 1 block of them"});
    // The counts stay set, which shows that they are left out when the header is damaged, since
    // nothing after it can be relied on.
    o.journalDamage = JournalDamage::header;
    add("JournalHeaderDamaged", o, Operation::list, "", {journal, "header"}, {"3 blocks"});
    o = with(Reason::journalKept, EACCES);
    // When the mark or journal cannot be removed, the recovery field tells which state the image
    // is in. rolledBack and regionOld have to be said as before the graft, completed and regionNew
    // as with it.
    o.journalPath = journal, o.recovery = Recovery::rolledBack;
    add("JournalKeptAsItWas", o, Operation::list, "",
        {journal, "mark", "could not be removed", "as it was before the graft", errorText(EACCES)});
    o.recovery = Recovery::regionOld;
    add("JournalKeptRegionOld", o, Operation::list, "", {"mark", "as it was before the graft"}, {"with the graft"});
    o.recovery = Recovery::completed;
    add("JournalKeptWithTheGraft", o, Operation::list, "", {"mark", "with the graft made"}, {"as it was"});
    o.recovery = Recovery::regionNew;
    add("JournalKeptRegionNew", o, Operation::list, "", {"mark", "with the graft made"}, {"as it was"});
    o = with(Reason::journalKept, EACCES);
    // Two errors meet here: EIO made the graft fail and EACCES kept the mark from being removed.
    // Both have to be said, and since the graft was undone the section may not be called partly
    // written.
    o.journalPath = journal, o.cause = Reason::syncFailed, o.causeError = EIO;
    add("JournalKeptAfterAnUndo", o, Operation::graft, "net.dlm",
        {"net.dlm", errorText(EIO), "undone", "as it was", "mark", journal, errorText(EACCES)}, {"may be partly"});
    o = with(Reason::graftUnfinished, EACCES);
    o.journalPath = journal;
    add("UnfinishedUnwritable", o, Operation::list, "", {"'boot.img'", errorText(EACCES), "whoever may write it can"});
    // The advice depends on the errno. Lacking permission, another user can finish the job; on a
    // read-only file system nobody can until it is writable again, so that hint is forbidden.
    o.systemError = EROFS;
    add("UnfinishedReadOnly", o, Operation::list, "", {errorText(EROFS), "written again"}, {"whoever may write"});
    o.systemError = ENOLCK;
    add("UnfinishedWithoutLocks", o, Operation::list, "", {journal, "no locks"}, {errorText(ENOLCK)});
    o = with(Reason::recoveryFailed, EIO);
    o.journalPath = journal;
    add("RecoveryFailed", o, Operation::list, "", {journal, errorText(EIO), "kept"});
    o = with(Reason::undone);
    // The counts belong to the cause and not to the undo: 4096 of 9000 bytes had been written when
    // the disk was full.
    o.cause = Reason::writeFailed, o.causeError = ENOSPC, o.bytesWritten = 4096, o.copyLength = 9000;
    add("UndoneAfterAWrite", o, Operation::graft, "net.dlm",
        {"'net.dlm'", "4096 bytes of 9000 bytes", errorText(ENOSPC), "as it was"});
    o.cause = Reason::stoppedMidway, o.causeError = 0;
    add("UndoneWhenStopped", o, Operation::graft, "net.dlm", {"stopped on request", "as it was"});
    o = with(Reason::undoFailed, EIO);
    // Here the undo itself failed with EIO after a cause with ENOSPC. Both texts are needed, with
    // the journal's path, because the journal is kept.
    o.cause = Reason::syncFailed, o.causeError = ENOSPC, o.journalPath = journal;
    add("UndoFailed", o, Operation::graft, "net.dlm", {errorText(ENOSPC), errorText(EIO), journal, "kept"});
    o = with(Reason::commitUnsynced, EIO);
    o.journalPath = journal;
    add("CommitUnsynced", o, Operation::graft, "net.dlm", {"grafted net.dlm", "mark", errorText(EIO)});
    add("LocksUnsupported", with(Reason::locksUnsupported, ENOLCK), Operation::graft, "net.dlm",
        {"'boot.img'", "no locks", "nothing was written"});
    add("MarkUnsupported", with(Reason::markUnsupported, ENOTSUP), Operation::graft, "net.dlm",
        {"'boot.img'", "extended attribute", errorText(ENOTSUP), "nothing was written"});
    add("ImageIsMountPoint", with(Reason::imageIsMountPoint), Operation::graft, "net.dlm",
        {"'boot.img'", "mount point", "nothing was written"});
    add("ImageMoved", with(Reason::imageMoved), Operation::graft, "net.dlm",
        {"'boot.img'", "renamed or replaced", "nothing was written"});

    // Verifying.
    o = with(Reason::modelDiffers);
    o.copyLength = 600, o.sectionStart = 5120, o.sectionLength = 1024, o.entryIndex = 3;
    // A difference is given twice: at offset 77 of the model, and at 5120 + 77 = 5197 of the
    // image. The image's byte 0x0f also checks that a small value keeps its leading zero.
    o.differsAt = 77, o.modelByte = 0x5a, o.imageByte = 0x0f;
    add("ModelDiffers", o, Operation::verify, "net.dlm",
        {"'boot.img'", "'net.dlm'", "offset 77 of the model (0x5a)", "offset 5197 of the image (0x0f)", "entry 3",
         "offset 5120"});
    o = with(Reason::tailNotZero);
    o.copyLength = 600, o.sectionStart = 5120, o.sectionLength = 1024, o.entryIndex = 3;
    // differsAt counts from the start of the section and not from the end of the model: 900 lies
    // past the 600 model bytes, and in the image that is 5120 + 900 = 6020.
    o.differsAt = 900, o.imageByte = 0xff, o.sectionName = "rootfs";
    add("TailNotZero", o, Operation::verify, "net.dlm",
        {"section \"rootfs\"", "'net.dlm'", "not zero", "offset 900 of the section", "offset 6020 of the image",
         "holds 0xff"});
    return rows;
}

class Words : public testing::TestWithParam<Wording> {};

TEST_P(Words, CarryTheirValuesReadably) {
    const Wording& w = GetParam();
    // No front end is passed, so the table checks the words that describe() uses by default. The
    // image is called boot.img in every row, which is why the fragments can name it.
    const std::string said = describe(w.outcome, w.operation, "boot.img", w.file);
    EXPECT_EQ(unreadable(said), "") << said;
    for (const std::string& part : w.carries) EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
    for (const std::string& part : w.never) EXPECT_EQ(said.find(part), std::string::npos) << part << " in: " << said;
    // A record given up leaves its region as it was found, which may be torn.
    const bool givenUp = w.outcome.ok() && w.outcome.recovery == Recovery::givenUp && w.outcome.markLength != 0;
    // The two sides are compared for equality, so a row fails when the warning is missing and also
    // when it is given without cause.
    EXPECT_EQ(said.find("may be partly written") != std::string::npos, w.outcome.mayBePartlyWritten() || givenUp)
        << said;
    // What was found of a journal on opening is said the same way whatever did it.
    if (w.outcome.recovery != Recovery::none && w.outcome.reason == Reason::ok) {
        // Equality and not a search: a successful recover may not add to or leave out anything of
        // the note that other operations print.
        EXPECT_EQ(said, recoveryNote(w.outcome, "boot.img"));
    }
}

// The row's name becomes the suffix of the test's name, so one case can be picked with a filter
// and a failure shows which row it was.
INSTANTIATE_TEST_SUITE_P(Outcome, Words, testing::ValuesIn(wordings()),
                         [](const testing::TestParamInfo<Wording>& info) { return std::string(info.param.name); });

// A reason's row cannot lack words (the build stops), but a row whose words were copied
// from another's would say two refusals as one.
TEST(Words, EveryReasonHasWordsOfItsOwn) {
    std::set<std::string> seen;
    // Value 0 is left out here, unlike in the loops over names and traits. All reasons get the
    // same errno and otherwise default fields, so two sentences can differ by their words alone.
    for (std::size_t r = 1; r < reasonCount; ++r) {
        const Outcome o = with(static_cast<Reason>(r), EIO);
        const std::string said = describe(o, Operation::graft, "boot.img", "net.dlm");
        // insert() reports false in second when the same text is already in the set, which is how
        // a repeated sentence is caught.
        EXPECT_TRUE(seen.insert(said).second) << reasonName(o.reason) << " says what another says: " << said;
    }
}

// Where the command offers what only it has, its words say what to do: a folder given as
// OUT names a file in it, and a plain graft that stopped partway says how the section is
// made whole again. The host's words for the same outcomes stay as they were.
TEST(Words, TheCommandSaysWhatToDo) {
    struct Row {
        const char* name;
        Outcome outcome;
        Operation operation;
        std::string file;
        std::vector<std::string> carries;  // in the command's words, never in the host's
    };
    std::vector<Row> rows;
    // EISDIR is what tells a folder from other outputs that are no regular file, such as a device.
    Outcome folder = with(Reason::outputNotAFile, EISDIR);
    rows.push_back(
        {"Folder",
         folder,
         Operation::extract,
         "/tmp",
         {"output '/tmp' is a folder, and extract writes a file: give OUT a file's name, such as '/tmp/model.dlm'"}});
    // Two things change at once: the suggested file name follows the section's name, and the slash
    // that already ends 'out/' must not be doubled.
    folder.sectionName = "rootfs";
    rows.push_back({"FolderOfASection", folder, Operation::extract, "out/", {"such as 'out/rootfs'"}});
    Outcome folderAsNew = with(Reason::outputNotAFile, EISDIR);
    // For a graft into a copy the folder stands in outputPath, not in the file argument, and the
    // suggested name is that of the image.
    folderAsNew.outputPath = "builds";
    rows.push_back({"FolderAsNew",
                    folderAsNew,
                    Operation::graft,
                    "net.dlm",
                    {"output 'builds' is a folder, and a graft into a copy makes a file: give NEW a file's name, "
                     "such as 'builds/boot.img'"}});
    for (const Reason partly : {Reason::modelFailedMidway, Reason::stoppedMidway, Reason::writeFailed,
                                Reason::syncFailed, Reason::closeFailed}) {
        // A stop on request has no errno, while the other reasons in this list are given one.
        Outcome o = with(partly, partly == Reason::stoppedMidway ? 0 : EIO);
        o.copyLength = 9000, o.bytesWritten = 4096, o.sectionStart = 512;
        rows.push_back({reasonName(partly).data(),
                        o,
                        Operation::graft,
                        "net.dlm",
                        {"; the model section may be partly written: graft the model again, or graft back the "
                         "section's old bytes if they were extracted first; a graft with --atomic that stops or "
                         "fails leaves the image as it was"}});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string command = describe(row.outcome, row.operation, "boot.img", row.file, FrontEnd::command);
        const std::string host = describe(row.outcome, row.operation, "boot.img", row.file);
        EXPECT_EQ(unreadable(command), "") << command;
        for (const std::string& part : row.carries) {
            // Each fragment is looked for in both texts: it has to be in the command's words and
            // absent from the host's, so advice about command options cannot leak to a host.
            EXPECT_NE(command.find(part), std::string::npos) << part << " in: " << command;
            EXPECT_EQ(host.find(part), std::string::npos) << part << " in: " << host;
        }
        // The host's words: for a folder those of any output that is no regular file, and
        // after a graft stopped partway, ending where they always ended.
        if (row.outcome.reason == Reason::outputNotAFile) {
            // The same reason without an errno and with the same outputPath. Equal texts prove
            // that EISDIR changes nothing in what a host is told.
            Outcome any = with(Reason::outputNotAFile);
            any.outputPath = row.outcome.outputPath;
            EXPECT_EQ(host, describe(any, row.operation, "boot.img", row.file));
        } else {
            const std::string_view end = "; the model section may be partly written";
            EXPECT_TRUE(host.ends_with(end)) << host;
            // A check that the command's words start with the host's: whatever follows that length
            // is appended to the host's text and compared with the whole. Were the command's text
            // shorter, substr would throw and the test would fail.
            EXPECT_EQ(command, host + command.substr(host.size()));
        }
    }
}

// A file that is no image was never written to.
TEST(Reasons, NoneSaysNoImageAndPartlyWritten) {
    for (std::size_t r = 0; r < reasonCount; ++r) {
        const ReasonTraits& row = traitsOf(static_cast<Reason>(r));
        EXPECT_FALSE(row.partlyWritten && row.standing == Standing::notAnImage) << row.name;
    }
}

// What was found of a journal, said first, claims no removal that did not happen: of the
// mark (journalKept) nor of the journal (journalLeft).
TEST(Words, RecoveryNoteClaimsNoRemovalThatFailed) {
    for (const Recovery found :
         {Recovery::rolledBack, Recovery::completed, Recovery::discarded, Recovery::regionOld, Recovery::regionNew}) {
        Outcome o = with(Reason::ok);
        o.recovery = found;
        o.journalPath = journal;
        // The mark's region is set for every kind of recovery, though the sentences about a region
        // are the ones that need it.
        o.markStart = 4120, o.markLength = 600;
        const std::string removed = recoveryNote(o, "boot.img");
        EXPECT_EQ(removed.find("could not be removed"), std::string::npos) << removed;
        // The two region kinds are left out of the check for a journal left behind; for them the
        // mark's removal alone is tested, below.
        if (found != Recovery::regionOld && found != Recovery::regionNew) {
            o.journalLeft = true;
            const std::string left = recoveryNote(o, "boot.img");
            EXPECT_NE(left.find("journal " + quoted + " could not be removed"), std::string::npos) << left;
            // Reset so that the next check rests on journalKept alone and not on words that
            // journalLeft would bring in.
            o.journalLeft = false;
        }
        // The recovery stays as it was and just the reason changes, so the note has to take back
        // its claim of removal because of the reason.
        o.reason = Reason::journalKept;
        o.systemError = EACCES;
        const std::string kept = recoveryNote(o, "boot.img");
        EXPECT_EQ(unreadable(kept), "") << kept;
        EXPECT_NE(kept.find("could not be removed"), std::string::npos) << kept;
        // "could not be removed" does not contain "was removed", so the right sentence passes. The
        // next check covers the form in which "removed" directly follows the quoted path.
        EXPECT_EQ(kept.find("was removed"), std::string::npos) << kept;
        EXPECT_EQ(kept.find(journal + "' removed"), std::string::npos) << kept;
        const std::string said = describe(o, Operation::list, "boot.img");
        // A mark that stays does not leave the section torn: each recovery tried here ended with
        // the old or the new bytes whole.
        EXPECT_EQ(said.find("partly written"), std::string::npos) << said;
    }
}

// A second stored section of the name is said with both entries, in the operation's words,
// and nothing is said when there is none.
TEST(Words, SecondSectionNoteNamesBothEntries) {
    Outcome o = with(Reason::ok);
    // Entry 1 is the one used and entry 4 the second of the same name. The offset 4120 belongs to
    // the first, so the reader can tell which bytes were meant.
    o.entryIndex = 1, o.sectionStart = 4120, o.secondEntry = 4;
    const std::string grafted = secondSectionNote(o, Operation::graft, "boot.img");
    EXPECT_EQ(unreadable(grafted), "") << grafted;
    for (const std::string part : {"'boot.img'", "\"model.dlm\"", "entry 4", "entry 1", "offset 4120", "grafted"}) {
        EXPECT_NE(grafted.find(part), std::string::npos) << part << " in: " << grafted;
    }
    o.sectionName = std::string("ro\x1bot", 5);
    const std::string checked = secondSectionNote(o, Operation::check, "boot.img");
    EXPECT_NE(checked.find("\"ro\\x1bot\""), std::string::npos) << checked;
    EXPECT_NE(checked, grafted);
    // 0 stands for no second section. It cannot be mistaken for an entry, since a second one
    // always comes after the first.
    o.secondEntry = 0;
    EXPECT_EQ(secondSectionNote(o, Operation::graft, "boot.img"), "");
}

// Paths reach the words escaped, as section names do.
TEST(Words, ShowPathsEscaped) {
    // An escape sequence in a path could change the terminal that shows the message. The hex
    // escape ends at the bracket, so the file name holds one ESC byte followed by "[31m.dlm".
    const std::string said = describe(with(Reason::modelEmpty), Operation::graft, "boot.img", "net\x1b[31m.dlm");
    EXPECT_NE(said.find("net\\x1b[31m.dlm"), std::string::npos) << said;
    EXPECT_EQ(unreadable(said), "") << said;
}

}  // namespace
