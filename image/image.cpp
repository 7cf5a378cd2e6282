#include "image/image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "image/journal/journal_file.h"
#include "image/journal/recovery.h"
#include "image/limits.h"

namespace imagegraft {
namespace {

// Why the image's lock was not granted: ok when it was, or where the file system has
// none; otherwise the refusal's reason and errno.
struct LockRefusal {
    Reason reason = Reason::ok;
    int error = 0;
};

LockRefusal lockImage(OpenedImage& image, ImageAccess access, Deadline& deadline, const StopRequest& stop) {
    const int operation = access == ImageAccess::graft ? LOCK_EX : LOCK_SH;
    const LockResult lock = lockFile(image.file, operation, deadline, stop);
    image.locked = lock.outcome == LockOutcome::locked;
    switch (lock.outcome) {
        case LockOutcome::locked:
        case LockOutcome::unsupported: return {};
        case LockOutcome::busy: return {Reason::imageLocked, lock.error};
        case LockOutcome::stopped: return {Reason::stopped, 0};
        case LockOutcome::failed: break;
    }
    return {Reason::lockFailed, lock.error};
}

// The steps of an opening below take the outcome so far and refuse it in place: true when
// the opening may go on, as the outcome's ok() then says too. An outcome is some 300
// bytes; moved into each step and back it cost more than the step.
bool refuse(Outcome& outcome, Reason reason, int error = 0) {
    outcome.reason = reason;
    outcome.systemError = error;
    return false;
}

bool readTable(OpenedImage& image, Outcome& outcome) {
    const ImageHeader& header = image.header;
    outcome.tableOffset = header.tableOffset;
    outcome.tableLength = header.tableLength;
    if (header.tableLength == 0) return refuse(outcome, Reason::emptyTable);
    if (outcome.tableOffset + outcome.tableLength > outcome.imageLength) {
        return refuse(outcome, Reason::tableOutsideImage);
    }
    // Only the fixed part and the entries: the names are read as they are walked, so a
    // table that claims gigabytes costs no more memory than a small one.
    image.tableHeadSize = std::min<std::size_t>(header.tableLength, SectionTable::headSize);
    image.tableHead = obtainBuffer(image.tableHeadSize);
    if (!image.tableHead) return refuse(outcome, Reason::tableUnobtainable);
    const IoResult got = readFileAt(image.file, image.tableHead.get(), image.tableHeadSize, header.tableOffset);
    if (got.count < image.tableHeadSize) {
        outcome.bytesRead = got.count;
        return refuse(outcome, Reason::tableUnreadable, got.error);
    }
    const SectionTable table = image.table();
    const auto format = formatByte(table);
    const auto count = sectionCount(table);
    if (!format || !count) return refuse(outcome, Reason::tableTooShort);
    if (*format != SectionTable::expectedFormat) {
        outcome.fieldValue = *format;
        return refuse(outcome, Reason::wrongFormatByte);
    }
    image.sectionCount = *count;
    outcome.sectionCount = *count;
    return true;
}

// Opens the file at path and locks it. ok with replaced false when path still names the
// file locked, measured after the lock was granted.
Outcome openLocked(const char* path, ImageAccess access, Deadline& deadline, const StopRequest& stop,
                   OpenedImage& image, bool& replaced) {
    Outcome outcome;
    const bool reading = access == ImageAccess::read;
    const Reason unopenable = reading ? Reason::imageUnopenableToRead : Reason::imageUnopenable;
    // O_NONBLOCK: a pipe must be refused, not waited on. Reads and writes of files and
    // block devices ignore it.
    if (const int error = openFile(path, (reading ? O_RDONLY : O_RDWR) | O_NONBLOCK, image.file)) {
        return refused(outcome, unopenable, error);
    }
    if (const LockRefusal lock = lockImage(image, access, deadline, stop); lock.reason != Reason::ok) {
        return refused(outcome, lock.reason, lock.error);
    }

    // Measured only now: whoever held the lock may have cut, lengthened or replaced the
    // image meanwhile. A folder opened for reading is told here (for writing, the open
    // refused it already).
    struct stat& info = image.info;
    if (const int error = statFile(image.file, info)) {
        return refused(outcome, Reason::imageUnmeasurable, error);
    }
    if (S_ISDIR(info.st_mode)) return refused(outcome, unopenable, EISDIR);
    // One look at the name, which also tells a link: only a link costs more. (The stats
    // are not cleared first: the calls fill them, and clearing costs as much as a look.)
    struct stat named;
    if (const int error = statPath(path, named, false)) return refused(outcome, unopenable, error);
    std::string own = path;
    if (S_ISLNK(named.st_mode)) {
        if (const int error = resolveLinks(path, own)) return refused(outcome, unopenable, error);
        if (const int error = statPath(own.c_str(), named, true)) return refused(outcome, unopenable, error);
    }
    replaced = !sameFile(info, named);
    if (replaced) return outcome;
    image.mode = info.st_mode & 07777;
    image.path = std::move(own);
    if (const int error = fileLength(image.file, info, image.length)) {
        return refused(outcome, Reason::imageUnmeasurable, error);
    }
    outcome.imageLength = image.length;
    return outcome;
}

HeldImage held(const OpenedImage& image, ImageAccess access) {
    return {image.file,  image.info, image.length, image.path, access == ImageAccess::graft && image.locked,
            image.locked};
}

// Whether the file at path, which cannot be opened for writing, carries a mark: read by
// whoever may read it.
bool carriesMark(const char* path) {
    FileHandle reading;
    return openFile(path, O_RDONLY | O_NONBLOCK, reading) == 0 && lookForMark(reading) == 0;
}

// Opens the image at path for writing under the exclusive lock and recovers it: explicit,
// or as an opening does (finishUnfinished).
Outcome recoverLocked(const char* path, Deadline& deadline, const StopRequest& stop, bool explicitly, bool giveUp) {
    for (;;) {
        OpenedImage image;
        bool replaced = false;
        Outcome outcome = openLocked(path, ImageAccess::graft, deadline, stop, image, replaced);
        if (outcome.reason == Reason::imageUnopenable) {
            // A mark this user cannot act on.
            if (!carriesMark(path)) return outcome;
            return refused(outcome, Reason::graftUnfinished, outcome.systemError);
        }
        if (!outcome.ok()) return outcome;
        if (replaced) {
            if (deadline.passed()) return refused(outcome, Reason::imageReplaced);
            continue;
        }
        HeldImage at{image.file, image.info, image.length, image.path, true, image.locked};
        if (explicitly) return recoverHeld(at, outcome, giveUp);
        bool reopen = false;
        return finishUnfinished(at, outcome, reopen);
    }
}

// Whether an atomic graft cut off left its mark on the image: most images carry none, and
// a look that asks for none of its bytes says so without the kernel making room for them.
// Only a mark, or a look that failed, is read whole, by finishUnfinished.
bool mayCarryMark(const OpenedImage& image) { return lookForMark(image.file) != ENODATA; }

// The image opened and locked: its header and table read and checked.
bool readOpened(OpenedImage& image, Outcome& outcome) {
    if (outcome.imageLength < ImageHeader::size) return refuse(outcome, Reason::imageTooShort);
    std::array<std::uint8_t, ImageHeader::size> headerBytes{};
    const IoResult got = readFileAt(image.file, headerBytes.data(), headerBytes.size(), 0);
    if (got.error != 0) return refuse(outcome, Reason::imageUnreadable, got.error);
    if (got.count < headerBytes.size()) {
        // The image was cut short since it was measured, by a program that ignores locks.
        outcome.imageLength = got.count;
        return refuse(outcome, Reason::imageTooShort);
    }
    image.header = *parseImageHeader(headerBytes);
    if (!hasImageSignature(image.header)) return refuse(outcome, Reason::notAnImage);
    if (image.header.headerLength != ImageHeader::expectedLength) {
        outcome.fieldValue = image.header.headerLength;
        return refuse(outcome, Reason::wrongHeaderLength);
    }
    return readTable(image, outcome);
}

// The opening's outcome says what the recovery made on the way did.
void sayRecovery(Outcome& outcome, const Outcome& recovered) {
    outcome.recovery = recovered.recovery;
    outcome.journalPath = recovered.journalPath;
    outcome.journalLeft = recovered.journalLeft;
    outcome.journalDamage = recovered.journalDamage;
    outcome.blocksTotal = recovered.blocksTotal;
    outcome.blocksNew = recovered.blocksNew;
}

Outcome readImage(const char* path, ImageAccess access, const StopRequest& stop, const LockWait& wait,
                  OpenedImage& image) {
    Deadline deadline(wait.limit);
    // The stop request is asked only while the lock is held elsewhere: the moment to say
    // that it waits.
    const StopRequest telling = !wait.waiting ? StopRequest() : StopRequest([&] {
        wait.waiting(deadline.waited());
        return stop && stop();
    });
    const StopRequest& waiting = wait.waiting ? telling : stop;
    std::optional<Outcome> recovered;  // what the last recovery that acted did
    for (;;) {
        bool replaced = false;
        Outcome outcome = openLocked(path, access, deadline, waiting, image, replaced);
        outcome.lockWaitMs = static_cast<std::uint64_t>(wait.limit.count());
        if (!outcome.ok()) return outcome;
        if (replaced) {
            image = OpenedImage();
            if (deadline.passed()) return refused(outcome, Reason::imageReplaced);
            continue;
        }
        // An atomic graft that was cut off is finished first, under the exclusive lock. The
        // image is read for a mark again once it is reopened after a recovery: another
        // graft may have begun, and been cut off, between the two.
        bool reopen = false;
        if (mayCarryMark(image)) {
            const Outcome found = finishUnfinished(held(image, access), outcome, reopen);
            if (!found.ok()) return found;
            if (found.recovery != Recovery::none) recovered = found;
        }
        if (!reopen) {
            if (recovered) sayRecovery(outcome, *recovered);
            readOpened(image, outcome);
            return outcome;
        }
        image = OpenedImage();
        recovered = recoverLocked(path, deadline, waiting, false, false);
        if (!recovered->ok()) return *recovered;
    }
}

}  // namespace

SectionTable OpenedImage::table() const {
    SectionTable table;
    table.head = Bytes(tableHead.get(), tableHeadSize);
    table.length = header.tableLength;
    table.fileOffset = header.tableOffset;
    const FileHandle* handle = &file;
    const std::uint64_t offset = header.tableOffset;
    table.readRest = [handle, offset](std::uint64_t position, std::uint8_t* into, std::size_t count) {
        const IoResult got = readFileAt(*handle, into, count, offset + position);
        return TableRead{got.count, got.error};
    };
    return table;
}

Outcome openImage(const char* path, ImageAccess access, OpenedImage& image, const StopRequest& stop,
                  const LockWait& wait) {
    Outcome outcome = readImage(path, access, stop, wait, image);
    if (!outcome.ok()) image = OpenedImage();
    return outcome;
}

Outcome recoverUnfinished(const char* path, const StopRequest& stop, const LockWait& wait, bool giveUp) {
    Deadline deadline(wait.limit);
    Outcome outcome = recoverLocked(path, deadline, stop, true, giveUp);
    outcome.lockWaitMs = static_cast<std::uint64_t>(wait.limit.count());
    return outcome;
}

bool startsAsImage(const char* path) {
    FileHandle file;
    // Without blocking: a pipe or a device is no image, and is not waited on.
    if (openFile(path, O_RDONLY | O_NONBLOCK, file) != 0) return false;
    struct stat info {};
    if (statFile(file, info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::array<std::uint8_t, ImageHeader::size> bytes{};
    const IoResult got = readFileAt(file, bytes.data(), bytes.size(), 0);
    if (got.count < bytes.size()) return false;
    const std::optional<ImageHeader> header = parseImageHeader(bytes);
    return header && hasImageSignature(*header) && header->headerLength == ImageHeader::expectedLength;
}

Outcome walkRefusal(const SectionWalk& walk, Outcome outcome) {
    outcome.entryIndex = walk.index();
    if (walk.stop() == SectionWalk::Stop::unreadable) {
        outcome.bytesRead = walk.bytesRead();
        return refused(outcome, Reason::tableUnreadable, walk.error());
    }
    return refused(outcome, Reason::tableMalformed);
}

namespace {

// Walks the table to the first stored section named exactly name, then on to the end for
// a second one, which the outcome names (secondEntry); refused as missing when there is
// none. A later entry that cannot be read stops the look for a second one, never the
// operation: what was found is found. With unstored, an entry of the name that is listed
// but not stored is said as such when no stored one follows it.
void findStored(const OpenedImage& image, std::string_view name, Outcome& outcome, Reason missing, bool unstored) {
    const SectionTable table = image.table();
    // One byte more than the name is kept, so that a longer name is told from it.
    SectionWalk walk(table, image.sectionCount, image.header.headerLength, name.size() + 1);
    bool found = false;
    // The first entry of the name that is not stored: its index, flags and length.
    std::optional<SectionInfo> listed;
    while (const auto section = walk.next()) {
        if (section->name.length != name.size() || section->name.bytes != name) continue;
        if (!section->stored) {
            if (!listed) listed = SectionInfo{section->index, {}, section->flags, section->length, false, 0};
            continue;
        }
        if (found) {
            outcome.secondEntry = section->index;
            return;
        }
        found = true;
        outcome.entryIndex = section->index;
        outcome.sectionStart = section->offset;
        outcome.sectionLength = section->length;
    }
    if (found) return;
    if (walk.stop() != SectionWalk::Stop::end) {
        outcome = walkRefusal(walk, std::move(outcome));
    } else if (unstored && listed) {
        outcome.entryIndex = listed->index;
        outcome.fieldValue = listed->flags;
        outcome.sectionLength = listed->length;
        refuse(outcome, Reason::sectionNotStored);
    } else {
        refuse(outcome, missing);
    }
}

}  // namespace

Outcome findModelSection(const OpenedImage& image, Outcome outcome) {
    findStored(image, modelSectionName, outcome, Reason::noModelSection, false);
    return outcome;
}

Outcome findSection(const OpenedImage& image, std::string_view name, Outcome outcome) {
    outcome.sectionName = std::string(name);
    findStored(image, name, outcome, Reason::noSuchSection, true);
    return outcome;
}

Outcome afterCopy(Outcome outcome, const CopyResult& copy, const CopyReasons& reasons) {
    outcome.bytesRead = copy.read;
    outcome.bytesWritten = copy.written;
    switch (copy.stop) {
        case CopyStop::none: return outcome;
        case CopyStop::source: return refused(outcome, reasons.source, copy.error);
        case CopyStop::destination: return refused(outcome, reasons.destination, copy.error);
        case CopyStop::stopped: return refused(outcome, reasons.stopped);
    }
    return outcome;
}

SectionPlace placeOf(const Outcome& outcome) {
    return {outcome.sectionStart, outcome.sectionLength, outcome.imageLength, outcome.tableOffset, outcome.tableLength};
}

namespace {

// The longest model each rule lets in: the section's length, the image's end, and the
// section table, which a model may not reach (none when the table begins before the
// section and runs into it; no limit when it lies wholly before).
struct RoomLimits {
    std::uint64_t section;
    std::uint64_t image;
    std::uint64_t table;
};

RoomLimits roomLimits(const SectionPlace& place) {
    RoomLimits limits{place.length, place.imageLength > place.start ? place.imageLength - place.start : 0, UINT64_MAX};
    if (place.tableOffset >= place.start) {
        limits.table = place.tableOffset - place.start;
    } else if (place.tableOffset + place.tableLength > place.start) {
        limits.table = 0;
    }
    return limits;
}

}  // namespace

Reason checkFit(const SectionPlace& place, std::uint64_t length) {
    const RoomLimits limits = roomLimits(place);
    if (length > limits.section) return Reason::modelTooLarge;
    if (length > limits.image) return Reason::sectionOutsideImage;
    if (length > limits.table) return Reason::modelOverlapsTable;
    return Reason::ok;
}

std::uint64_t modelRoom(const SectionPlace& place) {
    const RoomLimits limits = roomLimits(place);
    return std::min({limits.section, limits.image, limits.table});
}

}  // namespace imagegraft
