#pragma once

// What every operation of the core returns: why it was done or refused, the errno of a
// failed call, and the values that decided it. One function puts it in words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace imagegraft {

enum class Reason {
    ok,
    // Opening, locking and measuring the image.
    imageUnopenable,        // systemError: opening it for reading and writing failed
    imageUnopenableToRead,  // systemError: opening it read-only (list, extract) failed
    imageUnmeasurable,      // systemError: its length cannot be had (a pipe, say)
    imageLocked,            // another program held its lock for longer than lockWait
    lockFailed,             // systemError
    imageReplaced,          // its path kept naming another file after each lock granted
    stopped,                // a stop was requested (a signal, say) before anything was written
    // The header and the section table.
    imageTooShort,      // imageLength: shorter than the header
    imageUnreadable,    // systemError: reading the header failed
    notAnImage,         // the signature is wrong
    wrongHeaderLength,  // fieldValue: the header length read
    emptyTable,
    tableTooShort,      // tableLength: too short to hold the format byte and entry count
    tableOutsideImage,  // tableOffset, tableLength, imageLength
    tableUnobtainable,  // tableLength: no memory for it
    tableUnreadable,    // tableOffset, tableLength, bytesRead, systemError
    wrongFormatByte,    // fieldValue: the format byte read
    tableMalformed,     // entryIndex: a field or a name lies outside the table
    noModelSection,     // sectionCount
    noSuchSection,      // sectionName: no entry has that name (a graft, a check, an extract by name)
    sectionNotStored,   // sectionName, entryIndex, fieldValue (its flags), sectionLength: the
                        // first entry of that name is listed but not stored, and no later one is
    // The model file, and whether it fits the model section.
    modelUnopenable,    // systemError
    modelNotAFile,      // a pipe or a socket, which would block the caller
    modelUnmeasurable,  // systemError when a call failed
    modelTooLarge,      // copyLength, sectionLength
    modelEmpty,
    modelUnreadable,      // systemError: the read that tells empty from unmeasurable failed
    sectionOutsideImage,  // sectionStart, copyLength, imageLength: the image is truncated
    modelOverlapsTable,   // sectionStart, copyLength, tableOffset, tableLength
    modelTooLongToHold,   // copyLength: no regular file, and longer than wholeModelLimit
    bufferUnobtainable,   // copyLength: no memory to copy through
    modelShortRead,       // copyLength, bytesRead, systemError; nothing written
    modelUnheld,          // bytesRead, systemError: a model read from a stream, longer than
                          // wholeModelLimit, could not be kept in an unnamed file; nothing written
    // Writing the model section.
    modelFailedMidway,  // copyLength, bytesWritten, systemError
    stoppedMidway,      // copyLength, bytesWritten: a stop was requested during the copy
    writeFailed,        // sectionStart, copyLength, bytesWritten, systemError
    syncFailed,         // systemError
    closeFailed,        // systemError
    // Extracting the model section into an output file, or grafting into a copy of the
    // image written as one (outputPath).
    outputExists,            // the output file exists and may not be replaced
    outputIsImage,           // the output path names the image itself
    outputNotAFile,          // the output path names no regular file (a device, a pipe, a socket, a
                             // folder: systemError EISDIR): it is never replaced
    outputUnwritable,        // systemError: the output file cannot be made or named
    outputFolderUnwritable,  // systemError: the output file cannot be made in its folder (one the
                             // user may not write, a read-only file system, no such folder)
    outputWriteFailed,       // systemError, bytesWritten
    outputUnsynced,          // systemError: the file is whole and in place, but its close or its
                             // folder's sync failed
    streamWriteFailed,       // systemError, bytesWritten: writing onto an open stream (a pipe)
    lengthPastSection,       // copyLength: the length asked for, sectionLength
    sectionUnreadable,       // sectionStart, bytesRead, systemError
    imageUnreadableToCopy,   // imageLength, bytesRead, systemError: the image could not be read whole
                             // into its copy (a read failed, or it ended early, cut short by a
                             // program that ignores locks)
    // The journal of an atomic graft, and the recovery of one that was cut off.
    journalUnwritable,  // systemError: the journal cannot be made, written or synced, or the
                        // image's mark set; nothing was written to the image
    journalUnreadable,  // journalPath, systemError: the journal the image's mark names cannot be
                        // read
    journalUntrusted,   // journalPath, journalOwner: the journal the mark names could have been
                        // written by someone who may not write the image; it is not applied
    journalStale,       // journalPath: the journal the mark names was made for the file as it was
                        // laid out then (length, header or table), or blocks are neither old
                        // nor new
    journalDamaged,     // journalPath, journalDamage, blocks*: a journal that does not check whole,
                        // beside an image that needs old bytes it cannot give; it is kept
    journalKept,        // systemError, recovery: the image is whole (old or new), but its mark
                        // could not be removed; cause, causeError: after an atomic graft that
                        // failed and was undone
    journalMissing,     // journalPath, markStart, markLength, systemError: the image's mark names a
                        // journal that cannot be found, or one that does not match it
    journalElsewhere,   // journalPath, markStart, markLength: the journal the mark names is
                        // another file's: the image was copied, or moved to another file system,
                        // with its graft unfinished; that journal is never touched
    markDamaged,        // systemError: the image carries a mark that cannot be read, or is no
                        // mark of this version (one left by 0.3.x)
    graftUnfinished,    // systemError: the image holds an unfinished atomic graft and cannot be
                        // opened for writing to roll it back
    recoveryFailed,     // systemError: rolling back an unfinished graft failed; the journal is kept
    undone,             // cause, causeError, bytesWritten: an atomic graft failed or was stopped
                        // after writing began and was rolled back; the image is as it was
    undoFailed,         // cause, causeError, systemError: and rolling it back failed too; the
                        // journal is kept
    commitUnsynced,     // systemError: the atomic graft was made and its mark removed, but the
                        // removal could not be made durable
    locksUnsupported,   // systemError: the image's file system has no locks, and an atomic graft
                        // needs them; nothing written
    markUnsupported,    // systemError: the image's file system keeps no user extended attributes
                        // on it, or the mark cannot be set (a path too long): an atomic graft
                        // needs them; nothing written
    imageIsMountPoint,  // the image's name is a mount point (a file bind-mounted): its journal
                        // would lie on another file system than the image; nothing written
    imageMoved,         // the image, or a folder on its path, was renamed or replaced as an
                        // atomic graft began, so its journal would not lie beside it; nothing
                        // written
    // Verifying that an image holds a model.
    modelDiffers,  // differsAt, modelByte, imageByte: the section does not start with the
                   // model's bytes
    tailNotZero,   // differsAt, imageByte: the section starts with the model's bytes, but
                   // the rest of it is not zero
    // No reason: one past the last, so that the table of reasons can be held to a row for
    // each. A new reason goes above it.
    end,
};

inline constexpr std::size_t reasonCount = static_cast<std::size_t>(Reason::end);

// What an operation found of an interrupted atomic graft before it began.
enum class Recovery {
    none,        // no journal
    rolledBack,  // the blocks that held new bytes got their old ones back; the journal removed
    completed,   // every block held its new bytes: the image was synced and the journal removed
    discarded,   // every block held its old bytes: the journal was removed, nothing written
    // An explicit recovery whose journal could not be used:
    regionOld,  // the region held its old bytes whole, by the mark's checksums: the mark removed
    regionNew,  // it held its new bytes whole: the image synced and the mark removed
    givenUp,    // asked to: the mark and, when it matched and was this file's, the journal
                // were thrown away, the region left as it was
};

// What of a journal did not check.
enum class JournalDamage {
    none,
    header,    // its header: what it covers cannot be told
    entries,   // its checksums of the blocks
    length,    // it is cut short or longer than its layout
    oldBytes,  // some blocks of its old bytes
};

// What a front end may offer after a refusal, each in its own words: a reason calls
// for one of these or for none, and no front end names another's options.
enum class Hint {
    none,
    replace,       // the output exists and is kept: how to replace it
    recover,       // an unfinished atomic graft is left beside the image: how to finish it
    recoverAlone,  // the same on a file system without locks, where only a recovery asked
                   // for, made while nothing else grafts the image, finishes it
    retry,         // another program held the image: the same call may succeed later
    giveUp,        // a record of an unfinished graft that no journal can finish: how to
                   // check the region, and how to give the record up
};

// What a refusal says of the file.
enum class Standing {
    image,       // an image, or nothing is known against it
    notAnImage,  // no image: too short for a header, or a header or a section table that
                 // breaks the layout
    unfinished,  // an image that holds an unfinished atomic graft left as it is: its journal
                 // cannot be read, trusted, used or removed, or the image cannot be written
};

// What a reason says, whichever front end reports it: one row a reason, in the order of
// Reason, kept with the reason's words in one table (outcome.cpp) that fails to compile
// without a row for each.
struct ReasonTraits {
    Reason reason;
    std::string_view name;  // as it stands above ("modelTooLarge"), for ids and diagnostics
    bool partlyWritten;     // it comes after the model section was first written to
    Standing standing;
    Hint hint;
};

[[nodiscard]] const ReasonTraits& traitsOf(Reason reason);

// The reason's name as it stands above ("modelTooLarge"), for ids and diagnostics.
inline std::string_view reasonName(Reason reason) { return traitsOf(reason).name; }

// True for the reasons that come after the image's model section was first written to:
// the section may then be partly written. Every other reason leaves the image as it was.
inline bool mayBePartlyWritten(Reason reason) { return traitsOf(reason).partlyWritten; }

// True for the reasons that say the file is no image.
inline bool meansNotAnImage(Reason reason) { return traitsOf(reason).standing == Standing::notAnImage; }

// True for the reasons that leave an unfinished atomic graft as it is.
inline bool meansUnfinishedGraft(Reason reason) { return traitsOf(reason).standing == Standing::unfinished; }

// What the front end may offer after a refusal of this reason.
inline Hint hintFor(Reason reason) { return traitsOf(reason).hint; }

// Fields that the reason does not use are zero. Every outcome is looked at: one that is
// dropped on purpose says why where it is dropped.
struct [[nodiscard]] Outcome {
    Reason reason = Reason::ok;
    int systemError = 0;  // errno of the failed call, 0 when there was none
    std::uint64_t imageLength = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
    std::uint64_t sectionCount = 0;
    std::uint64_t entryIndex = 0;  // the model section's entry, or the malformed one
    std::uint64_t sectionStart = 0;
    std::uint64_t sectionLength = 0;
    std::uint64_t copyLength = 0;                       // bytes to copy: the model's, or those asked for
    std::uint64_t bytesRead = 0;                        // read before a copy stopped
    std::uint64_t bytesWritten = 0;                     // written: before a copy stopped, or every byte of it
    std::uint64_t fieldValue = 0;                       // the header length or format byte that was wrong
    std::uint64_t lockWaitMs = 0;                       // how long the lock was waited for, at most
    std::string sectionName;                            // the section asked for by name; empty for the model section
    std::string outputPath;                             // a graft into a copy: the new file's path, as given
    std::uint64_t secondEntry = 0;                      // a later stored section of the same name, which is not the one
                                                        // meant; 0 when there is none (the first is entry 0 at least)
    std::uint64_t fillLength = 0;                       // the bytes after the model, to the section's end, made zero
    bool modelStream = false;                           // the model was read from an open stream: copyLength is what it
                                                        // yielded, or one byte past the room when it yielded more
    Recovery recovery = Recovery::none;                 // what was done of a journal found on opening
    Reason cause = Reason::ok;                          // undone, undoFailed: what made the atomic graft fail
    int causeError = 0;                                 // and its errno
    std::string journalPath;                            // the journal acted on or found, when there was one
    std::uint64_t journalOwner = 0;                     // the user id of a journal refused as untrusted
    JournalDamage journalDamage = JournalDamage::none;  // what of the journal did not check
    std::uint64_t blocksTotal = 0;                      // the region's blocks, in the journal found
    std::uint64_t blocksNew = 0;                        // of them, those that held other than their old bytes
    std::uint64_t blocksOldLost = 0;                    // of those, the ones whose old bytes the journal lacks whole
    std::uint64_t markStart = 0;                        // the region the image's mark names, which may be
    std::uint64_t markLength = 0;                       // partly written
    bool journalLeft = false;                           // a recovery removed the mark, but not the journal, which
                                                        // no mark names now
    std::uint64_t differsAt = 0;                        // verify: the first byte found other than it should be,
                                                        // from the section's start (in the model, the same offset)
    std::uint8_t modelByte = 0;                         // the byte there in the model
    std::uint8_t imageByte = 0;                         // and in the image
    bool fillChecked = false;                           // verify: the rest of the section was found zero

    bool ok() const { return reason == Reason::ok; }
    bool mayBePartlyWritten() const { return imagegraft::mayBePartlyWritten(reason); }
    bool meansNotAnImage() const { return imagegraft::meansNotAnImage(reason); }
    bool meansUnfinishedGraft() const { return imagegraft::meansUnfinishedGraft(reason); }
    // The reason's hint, but recoverAlone for an unfinished graft on a file system
    // without locks (graftUnfinished with ENOLCK), and none for one seen by a name that
    // shows no extended attributes (graftUnfinished with ENOTSUP).
    Hint hint() const;
};

// The outcome, refused for reason, with the errno of the failed call (0 for none).
inline Outcome refused(Outcome outcome, Reason reason, int error = 0) {
    outcome.reason = reason;
    outcome.systemError = error;
    return outcome;
}

// What was done of a journal found on opening, in words; empty when there was none.
std::string recoveryNote(const Outcome& outcome, std::string_view imagePath);

// Where a malformed table stops being readable: "entry 2 or its name lies outside the
// section table (offset 13336, 152 bytes)".
std::string tableProblem(const Outcome& outcome);

// What was done of a journal found on opening, by name ("rolledBack", as it stands
// above), for what a front end prints for programs to read.
[[nodiscard]] std::string_view recoveryName(Recovery recovery);

enum class Operation { graft, check, list, extract, recover, verify };

// Who says the words: the host's modules, or the command. The words are the same but
// where one says what only it offers (the command: OUT, graft again or with --atomic);
// the host's stay as they were.
enum class FrontEnd { host, command };

// The outcome of operation in plain words, naming the files, the check and the values
// involved. file is the model (graft, check, verify) or the output (extract); list has
// none.
std::string describe(const Outcome& outcome, Operation operation, std::string_view imagePath,
                     std::string_view file = {}, FrontEnd frontEnd = FrontEnd::host);

// That the image holds a second stored section of the name the operation took the first
// of, in words; empty when there is none. Front ends say it once, as a warning.
std::string secondSectionNote(const Outcome& outcome, Operation operation, std::string_view imagePath);

}  // namespace imagegraft
