#include "image/journal/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "image/checksum.h"
#include "image/journal/format.h"
#include "image/journal/journal_file.h"
#include "image/journal/mark.h"

namespace imagegraft {
namespace {

// The journal's file is the image's: its device and inode, or the same inode on the
// device the image and the journal are both on now (a device numbered anew at a restart).
bool sameImage(const ImageIdentity& identity, const struct stat& image, const struct stat& journal) {
    return identity.inode == image.st_ino && (identity.device == image.st_dev || journal.st_dev == image.st_dev);
}

// Whether no one who may not write the image could have written the journal (stat found),
// which belongs to writer, as 0.3.x judged it: a regular file of one name, owned by writer
// or root, writable by its group only when that group may write the image, by others only
// when everyone may.
bool trusted(const struct stat& found, const struct stat& image, uid_t writer) {
    if (!S_ISREG(found.st_mode) || found.st_nlink != 1) return false;
    const bool everyone = (image.st_mode & S_IWOTH) != 0;
    if ((found.st_mode & S_IWOTH) != 0 && !everyone) return false;
    if ((found.st_mode & S_IWGRP) != 0 && !everyone &&
        (found.st_gid != image.st_gid || (image.st_mode & S_IWGRP) == 0)) {
        return false;
    }
    return found.st_uid == writer || found.st_uid == 0;
}

// The same for the journal of a marked graft, which is made writable by its owner alone:
// one that its group or others may write is not trusted. (With an access list the mode's
// group bits are its mask, which bounds every entry but the owner's.)
bool trustedMarked(const struct stat& found, const struct stat& image, uid_t writer) {
    return (found.st_mode & (S_IWGRP | S_IWOTH)) == 0 && trusted(found, image, writer);
}

// A journal found at a path, opened through its folder, so that a folder renamed or
// replaced by a link meanwhile never turns its removal onto another folder's journal.
struct Journal {
    std::string path;
    std::string name;
    FileHandle folder;
    FileHandle file;
    struct stat info {};
    JournalHeader header;
    std::uint64_t checksum = 0;  // its header's own
};

// Opens what is at path as a journal: 0 with its header read (header nullopt when it does
// not check), ENOENT when nothing is there (or no regular file), or the errno of a failed look.
int openJournal(const std::string& path, Journal& journal, bool& parsed) {
    parsed = false;
    journal.path = path;
    journal.name = path.substr(path.rfind('/') + 1);
    if (const int error = openFolderOf(path.c_str(), journal.folder)) {
        return error == ENOTDIR || error == ENAMETOOLONG ? ENOENT : error;
    }
    if (const int error =
            openFileIn(journal.folder, journal.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, journal.file)) {
        return error == ELOOP || error == ENXIO || error == ENAMETOOLONG ? ENOENT : error;
    }
    if (const int error = statFile(journal.file, journal.info)) return error;
    if (!S_ISREG(journal.info.st_mode)) return ENOENT;
    HeaderBytes bytes{};
    const IoResult got = readFileAt(journal.file, bytes.data(), bytes.size(), 0);
    if (got.error != 0) return got.error;
    if (got.count < bytes.size()) return 0;
    if (const auto header = parseHeader(bytes)) {
        journal.header = *header;
        journal.checksum = headerChecksum(bytes);
        parsed = true;
    }
    return 0;
}

// What the image's region holds, block by block, against its journal.
struct Survey {
    std::uint64_t notOld = 0;      // blocks that hold other than their old bytes
    std::uint64_t notNew = 0;      // blocks that hold other than their new bytes
    std::uint64_t neither = 0;     // blocks that hold neither
    std::uint64_t oldLost = 0;     // blocks not old whose old bytes the journal lacks whole
    std::uint64_t oldDamaged = 0;  // blocks whose old bytes the journal lacks whole
};

class Region {
public:
    Region(const FileHandle& image, const FileHandle& journal, const JournalHeader& header, std::uint64_t journalSize,
           bool entriesWhole)
        : image_(image),
          journal_(journal),
          header_(header),
          journalSize_(journalSize),
          entriesWhole_(entriesWhole),
          entries_(journal, header.blocks) {}

    bool obtainBuffers() {
        const std::size_t size = pieceBufferSize(header_.start, header_.length);
        now_ = obtainCopyBuffer(size, header_.start, header_.start);
        old_ = obtainCopyBuffer(size, header_.oldAt, header_.start);
        return now_ && old_;
    }

    // Surveys the region: 0, or the errno of a read that failed.
    int survey(Survey& found) {
        return walk([&](const Block& block) {
            found.notOld += !block.old;
            found.notNew += !block.fresh;
            found.neither += !block.old && !block.fresh;
            found.oldLost += !block.old && !block.oldWhole;
            found.oldDamaged += !block.oldWhole;
            return 0;
        });
    }

    // Writes the old bytes of every block that is not old: 0, or the errno of the failure.
    int rollBack() {
        return walk([&](const Block& block) {
            if (block.old) return 0;
            const IoResult put = writeFileAt(image_, block.oldBytes, block.count, block.offset);
            return put.count < block.count ? put.error : 0;
        });
    }

private:
    struct Block {
        std::uint64_t offset = 0;
        std::size_t count = 0;
        bool old = false, fresh = false, oldWhole = false;
        const std::uint8_t* oldBytes = nullptr;
    };

    // visit(block) for each block of the region, in pieces: the image's bytes read and
    // checked against the entries (or, when the entries are damaged, against the
    // journal's old bytes), the journal's old bytes read only for a piece that needs them.
    template <typename Visit>
    int walk(Visit visit) {
        const std::uint64_t start = header_.start, end = start + header_.length;
        std::uint64_t index = 0;
        for (std::uint64_t at = start; at < end;) {
            const std::uint64_t next = pieceEnd(at, start, end);
            const auto count = static_cast<std::size_t>(next - at);
            const IoResult now = readFileAt(image_, now_.data, count, at);
            if (now.count < count) return now.error != 0 ? now.error : EIO;
            std::optional<std::size_t> oldRead;  // of the journal's old bytes of the piece
            int error = 0;
            forEachBlock(at, next, [&](std::uint64_t offset, std::size_t part) {
                if (error != 0) return;
                const auto from = static_cast<std::size_t>(offset - at);
                const auto oldOf = [&]() {
                    if (!oldRead) {
                        const std::uint64_t place = header_.oldAt + (at - start);
                        const std::size_t have =
                            place >= journalSize_
                                ? 0
                                : static_cast<std::size_t>(std::min<std::uint64_t>(count, journalSize_ - place));
                        const IoResult got = readFileAt(journal_, old_.data, have, place);
                        if (got.error != 0) error = got.error;
                        oldRead = got.count;
                    }
                    return from + part <= *oldRead;
                };
                Block block{offset, part};
                std::uint64_t oldSum = 0, newSum = 0;
                const std::uint64_t sum = checksumOf(now_.data + from, part);
                if (entriesWhole_) {
                    if ((error = entries_.read(index, oldSum, newSum)) != 0) return;
                    block.old = sum == oldSum;
                    block.fresh = sum == newSum;
                    block.oldWhole = oldOf() && checksumOf(old_.data + from, part) == oldSum;
                } else {
                    block.old = oldOf() && std::memcmp(old_.data + from, now_.data + from, part) == 0;
                    block.fresh = false;
                }
                block.oldBytes = old_.data + from;
                ++index;
                if (error == 0) error = visit(block);
            });
            if (error != 0) return error;
            at = next;
        }
        return 0;
    }

    const FileHandle& image_;
    const FileHandle& journal_;
    const JournalHeader& header_;
    std::uint64_t journalSize_;
    bool entriesWhole_;
    EntryReader entries_;
    CopyBuffer now_, old_;
};

// Removes the journal from its folder when it is still the file that was opened: 0, or
// the errno.
int removeJournal(const Journal& journal) {
    struct stat now {};
    if (statIn(journal.folder, journal.name.c_str(), now) != 0 || !sameFile(now, journal.info)) return 0;
    return removeFileIn(journal.folder, journal.name.c_str());
}

// The end of a recovery: the record removed, durably, then the journal. ok with recovery,
// or journalKept (the image is whole, as recovery says).
Outcome endRecord(const HeldImage& image, const Journal* journal, Outcome outcome, Recovery recovery, bool legacy) {
    outcome.recovery = recovery;
    if (legacy) {
        // A journal of 0.3.x was the record itself: its removal, made durable, is the end.
        if (journal != nullptr) {
            if (const int error = removeJournal(*journal)) return refused(outcome, Reason::journalKept, error);
            if (const int error = syncFolder(journal->folder)) return refused(outcome, Reason::journalKept, error);
        }
        (void)removeMark(image.file);
        return outcome;
    }
    if (const int error = removeMarkDurably(image.file)) return refused(outcome, Reason::journalKept, error);
    // No mark names it now: a journal left is never applied, and the next atomic graft or
    // recovery of the image removes it.
    if (journal != nullptr && removeJournal(*journal) != 0) outcome.journalLeft = true;
    return outcome;
}

// Acts on a journal found for the image, as said in recovery.h: legacy for one of 0.3.x,
// whose image carries no mark that binds it.
Outcome applyJournal(const HeldImage& image, Journal& journal, Outcome outcome, bool legacy) {
    const JournalHeader& header = journal.header;
    outcome.journalPath = journal.path;
    outcome.blocksTotal = header.blocks;
    if (image.length != header.identity.length) return refused(outcome, Reason::journalStale);
    CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, 0, 0);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    int error = 0;
    const auto identity = identityChecksum(image.file, header.identity, buffer.data, error);
    if (error != 0) return refused(outcome, Reason::journalUnreadable, error);
    if (identity != header.identityChecksum) return refused(outcome, Reason::journalStale);
    bool entriesWhole = false;
    if (const int failed = entriesChecksum(journal.file, header, buffer.data, entriesWhole)) {
        return refused(outcome, Reason::journalUnreadable, failed);
    }
    const auto size = static_cast<std::uint64_t>(journal.info.st_size);
    if (!entriesWhole) {
        outcome.journalDamage = JournalDamage::entries;
    } else if (size != journalLength(header.start, header.length)) {
        outcome.journalDamage = JournalDamage::length;
    }
    Region region(image.file, journal.file, header, size, entriesWhole);
    if (!region.obtainBuffers()) return refused(outcome, Reason::bufferUnobtainable);
    Survey survey;
    if (const int failed = region.survey(survey)) return refused(outcome, Reason::journalUnreadable, failed);
    outcome.blocksNew = survey.notOld;
    outcome.blocksOldLost = survey.oldLost;
    if (entriesWhole && survey.oldDamaged > 0 && outcome.journalDamage == JournalDamage::none) {
        outcome.journalDamage = JournalDamage::oldBytes;
    }
    if (survey.notOld == 0) return endRecord(image, &journal, outcome, Recovery::discarded, legacy);
    if (!entriesWhole) {
        outcome.blocksOldLost = survey.notOld;
        return refused(outcome, Reason::journalDamaged);
    }
    if (survey.neither > 0) return refused(outcome, Reason::journalStale);
    if (survey.notNew == 0) {
        // Every block already holds its new bytes: the graft is finished, not undone.
        if (const int failed = syncFile(image.file)) return refused(outcome, Reason::recoveryFailed, failed);
        return endRecord(image, &journal, outcome, Recovery::completed, legacy);
    }
    if (survey.oldLost > 0) return refused(outcome, Reason::journalDamaged);
    if (const int failed = region.rollBack()) return refused(outcome, Reason::recoveryFailed, failed);
    if (const int failed = syncFile(image.file)) return refused(outcome, Reason::recoveryFailed, failed);
    return endRecord(image, &journal, outcome, Recovery::rolledBack, legacy);
}

// The folder of the image's path with a slash, "" for a bare name.
std::string folderPrefix(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// The places a mark's journal may be: where it was made, and under its name beside the
// name opened, for a folder renamed since (or a name reached otherwise).
std::array<std::string, 2> placesOf(const GraftMark& mark, std::string_view imagePath) {
    return {mark.journal, folderPrefix(imagePath) + mark.journalName()};
}

// Finds the journal the mark names and acts on it, or refuses.
Outcome finishMarked(const HeldImage& image, const GraftMark& mark, Outcome outcome) {
    outcome.journalPath = mark.journal;
    outcome.markStart = mark.start;
    outcome.markLength = mark.length;
    int lookFailed = 0;  // the first look that failed, at unread
    std::string unread;
    bool untrusted = false, elsewhere = false;
    for (const std::string& place : placesOf(mark, image.path)) {
        Journal journal;
        bool parsed = false;
        const int error = openJournal(place, journal, parsed);
        if (error != 0) {
            if (error != ENOENT && lookFailed == 0) {
                lookFailed = error;
                unread = place;
            }
            continue;
        }
        if (!parsed || journal.header.version != journalVersion || journal.checksum != mark.journalChecksum ||
            journal.header.start != mark.start || journal.header.length != mark.length) {
            continue;
        }
        if (!sameImage(journal.header.identity, image.info, journal.info)) {
            elsewhere = true;
            continue;
        }
        if (!trustedMarked(journal.info, image.info, static_cast<uid_t>(mark.writer))) {
            untrusted = true;
            outcome.journalPath = journal.path;
            outcome.journalOwner = journal.info.st_uid;
            continue;
        }
        return applyJournal(image, journal, outcome, false);
    }
    if (untrusted) return refused(outcome, Reason::journalUntrusted);
    if (elsewhere) return refused(outcome, Reason::journalElsewhere);
    // A place that cannot be looked into or read may hold it.
    if (lookFailed != 0) {
        outcome.journalPath = unread;
        return refused(outcome, Reason::journalUnreadable, lookFailed);
    }
    return refused(outcome, Reason::journalMissing);
}

// Reads the region and compares it whole with the mark's checksums (of its 4 KiB blocks'
// checksums, as the journal's entries hold them): 0 with old or new set, or the errno of a
// read that failed.
int regionAgainstMark(const FileHandle& image, const GraftMark& mark, bool& old, bool& fresh) {
    CopyBuffer buffer = obtainCopyBuffer(pieceBufferSize(mark.start, mark.length), mark.start, 0);
    if (!buffer) return ENOMEM;
    StreamChecksum sum;
    for (std::uint64_t at = mark.start, end = mark.start + mark.length; at < end;) {
        const std::uint64_t next = pieceEnd(at, mark.start, end);
        const auto count = static_cast<std::size_t>(next - at);
        const IoResult got = readFileAt(image, buffer.data, count, at);
        if (got.count < count) return got.error != 0 ? got.error : EIO;
        forEachBlock(at, next, [&](std::uint64_t offset, std::size_t part) {
            std::array<std::uint8_t, 8> blockSum{};
            putU64le(blockSum, 0, checksumOf(buffer.data + (offset - at), part));
            sum.add(blockSum.data(), blockSum.size());
        });
        at = next;
    }
    old = sum.value() == mark.oldChecksum;
    fresh = sum.value() == mark.newChecksum;
    return 0;
}

// The journal of 0.3.x beside the image, or where its mark named it: finished when it is
// trusted as 0.3.x trusted it (a regular file of one name, owned by root, the image's owner
// or this user, and no more writable than the image) and made for this file; passed over
// otherwise.
Outcome finishLegacy(const HeldImage& image, std::string_view legacyMark, Outcome outcome) {
    std::array<std::string, 2> places{usualJournalPath(image.path), std::string(legacyMark)};
    for (const std::string& place : places) {
        if (place.empty()) continue;
        Journal journal;
        bool parsed = false;
        if (openJournal(place, journal, parsed) != 0 || !parsed || journal.header.version != legacyJournalVersion ||
            !sameImage(journal.header.identity, image.info, journal.info)) {
            continue;
        }
        // One that 0.3.x would not have trusted is passed over, as 0.3.x passed it over: no
        // mark names it, and anyone who may make files beside the image could have made it.
        const uid_t owner = journal.info.st_uid;
        if (!trusted(journal.info, image.info, owner) ||
            (owner != 0 && owner != image.info.st_uid && owner != ::geteuid())) {
            continue;
        }
        return applyJournal(image, journal, outcome, true);
    }
    // A 0.3.x mark that leads to no journal of this file names nothing.
    if (!legacyMark.empty()) (void)removeMark(image.file);
    return outcome;
}

// Removes what an atomic graft cut off before it set its mark left at the names a journal
// is given: journals of this file that no mark names.
void removeLeftovers(const HeldImage& image) {
    const std::string folder = folderPrefix(image.path);
    for (std::size_t index = 0; index < journalNames; ++index) {
        Journal journal;
        bool parsed = false;
        if (openJournal(folder + journalName(image.path, index), journal, parsed) != 0) continue;
        if (leftByAGraft(journal.file, journal.info, image.info)) (void)removeJournal(journal);
    }
}

// A name by which the image shows no extended attributes (a view that hides them: a FUSE
// mount, a network share) cannot tell whether it carries a mark. A journal of this very
// file at its usual name beside that name says that a graft may be unfinished: refused as
// graftUnfinished (ENOTSUP), to be finished by a name that shows the mark.
Outcome unseenMark(const HeldImage& image, Outcome outcome) {
    Journal journal;
    bool parsed = false;
    if (openJournal(usualJournalPath(image.path), journal, parsed) != 0 || !parsed ||
        journal.header.version != journalVersion || !sameImage(journal.header.identity, image.info, journal.info)) {
        return outcome;
    }
    outcome.journalPath = journal.path;
    return refused(outcome, Reason::graftUnfinished, ENOTSUP);
}

}  // namespace

bool leftByAGraft(const FileHandle& file, const struct stat& found, const struct stat& image) {
    const uid_t writer = ::geteuid() == 0 ? image.st_uid : ::geteuid();
    if (!S_ISREG(found.st_mode) || found.st_nlink != 1 || (found.st_uid != writer && found.st_uid != ::geteuid())) {
        return false;
    }
    HeaderBytes bytes{};
    const IoResult got = readFileAt(file, bytes.data(), bytes.size(), 0);
    if (got.error != 0) return false;
    // Cut off before it wrote its header: empty, or zeros where the header goes.
    if (std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(got.count),
                    [](std::uint8_t b) { return b == 0; })) {
        return true;
    }
    const auto header = got.count == bytes.size() ? parseHeader(bytes) : std::nullopt;
    return header && header->version == journalVersion && sameImage(header->identity, image, found);
}

Outcome finishUnfinished(const HeldImage& image, Outcome outcome, bool& reopen) {
    reopen = false;
    std::string value;
    const int error = readMark(image.file, value);
    if (error == ENODATA) return outcome;
    if (error == ENOTSUP) return unseenMark(image, outcome);
    if (error != 0) return refused(outcome, Reason::markDamaged, error);
    if (!image.locked) {
        // Without locks another process may be grafting: only an explicit recovery acts.
        outcome.journalPath = usualJournalPath(image.path);
        if (const auto mark = parseMark(value)) outcome.journalPath = mark->journal;
        return refused(outcome, Reason::graftUnfinished, ENOLCK);
    }
    if (!image.exclusive) {
        reopen = true;
        return outcome;
    }
    const auto mark = parseMark(value);
    if (!mark) return refused(outcome, Reason::markDamaged);
    return finishMarked(image, *mark, outcome);
}

Outcome recoverHeld(const HeldImage& image, Outcome outcome, bool giveUp) {
    std::string value;
    const int error = readMark(image.file, value);
    if (error == ENOTSUP) {
        // Whether a journal beside it is marked cannot be told here: none is removed.
        const Outcome unseen = unseenMark(image, outcome);
        return unseen.ok() ? finishLegacy(image, {}, outcome) : unseen;
    }
    if (error == ENODATA) {
        removeLeftovers(image);
        return finishLegacy(image, {}, outcome);
    }
    const auto mark = error == 0 ? parseMark(value) : std::nullopt;
    if (error == 0 && isLegacyMark(value)) return finishLegacy(image, value, outcome);
    if (!mark) {
        if (!giveUp) return refused(outcome, Reason::markDamaged, error);
        if (const int failed = removeMarkDurably(image.file)) return refused(outcome, Reason::recoveryFailed, failed);
        outcome.recovery = Recovery::givenUp;
        return outcome;
    }
    Outcome finished = finishMarked(image, *mark, outcome);
    // A look that failed may not fail again: the record is given up only where a second
    // look finds no journal to finish it either.
    if (giveUp && finished.reason == Reason::journalUnreadable) finished = finishMarked(image, *mark, outcome);
    if (finished.ok() || finished.reason == Reason::recoveryFailed || finished.reason == Reason::journalKept ||
        finished.reason == Reason::bufferUnobtainable) {
        return finished;
    }
    // No journal can finish it: the region may still be old or new whole. One that lies
    // past the image's end now (an image rebuilt in place, shorter) is neither.
    bool old = false, fresh = false;
    if (mark->start <= image.length && mark->length <= image.length - mark->start) {
        if (const int failed = regionAgainstMark(image.file, *mark, old, fresh); failed != 0 && !giveUp) {
            return refused(finished, Reason::recoveryFailed, failed);
        }
    }
    if (old || fresh) {
        if (fresh) {
            if (const int failed = syncFile(image.file)) return refused(finished, Reason::recoveryFailed, failed);
        }
        Outcome done = finished;
        done.reason = Reason::ok;
        done.systemError = 0;
        return endRecord(image, nullptr, done, old ? Recovery::regionOld : Recovery::regionNew, false);
    }
    if (!giveUp) return finished;
    // Thrown away on request: the mark, and the journal when it was this file's own. The
    // region may be torn: a mark that cannot be removed fails the recovery.
    Outcome given = finished;
    given.reason = Reason::ok;
    given.systemError = 0;
    given.journalPath.clear();
    if (const int failed = removeMarkDurably(image.file)) return refused(finished, Reason::recoveryFailed, failed);
    given.recovery = Recovery::givenUp;
    for (const std::string& place : placesOf(*mark, image.path)) {
        Journal journal;
        bool parsed = false;
        if (openJournal(place, journal, parsed) != 0 || !parsed || journal.checksum != mark->journalChecksum ||
            !sameImage(journal.header.identity, image.info, journal.info) ||
            !trustedMarked(journal.info, image.info, static_cast<uid_t>(mark->writer))) {
            continue;
        }
        if (removeJournal(journal) != 0) given.journalLeft = true;
        given.journalPath = journal.path;
        return given;
    }
    // Another file's journal, one that could have been written by someone who may not write
    // the image, or one that cannot be read, is left as it is, and said so.
    if (finished.reason == Reason::journalElsewhere || finished.reason == Reason::journalUntrusted ||
        finished.reason == Reason::journalUnreadable) {
        given.journalPath = finished.journalPath;
        given.journalLeft = true;
    }
    return given;
}

}  // namespace imagegraft
