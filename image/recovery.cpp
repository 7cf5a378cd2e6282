#include "image/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "image/checksum.h"
#include "image/journal_format.h"

namespace imagegraft {

int lookForJournal(const JournalPlace& place, bool& present, struct stat& found) {
    const int error = statPath(place.journal.c_str(), found, false);
    present = error == 0;
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return 0;
    return error;
}

namespace {

bool sameImage(const ImageIdentity& identity, const struct stat& image, const struct stat& journal);

enum class Marked { absent, unseen, useless, ours };

// What lies where a mark leads, for the image of stat info: nothing, what a look that
// failed hides, a file of no use (not to be trusted, or a journal made for another file),
// or a journal to act on, whose header names this file (or does not check, and so cannot
// tell: recovery then says so).
Marked lookAtMarked(const JournalPlace& place, const struct stat& info, bool imageWritable, struct stat& found) {
    bool there = false;
    // A folder this user may not look into may hold it: never taken for nothing there.
    if (lookForJournal(place, there, found) != 0) return Marked::unseen;
    if (!there) return Marked::absent;
    if (!trustedJournal(found, info, place, imageWritable)) return Marked::useless;
    FileHandle folder, journal;
    struct stat opened {};
    const std::string name = place.journal.substr(place.journal.rfind('/') + 1);
    if (openFolderOf(place.journal.c_str(), folder) != 0 ||
        openFileIn(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, journal) != 0 ||
        statFile(journal, opened) != 0 || !sameFile(opened, found)) {
        return Marked::ours;
    }
    HeaderBytes bytes{};
    const IoResult got = readFileAt(journal, bytes.data(), bytes.size(), 0);
    const auto header = got.count == bytes.size() ? parseHeader(bytes) : std::nullopt;
    return !header || sameImage(header->identity, info, opened) ? Marked::ours : Marked::useless;
}

}  // namespace

void forgetMark(const FileHandle& image) {
    // Should it fail, the mark stays, naming nothing, and is passed over again.
    (void)removeAttribute(image, journalMark);
}

int findJournal(const FileHandle& image, const struct stat& info, const JournalPlace& own, bool imageWritable,
                JournalPlace& place, bool& present, struct stat& found, bool& markStale) {
    place = own;
    markStale = false;
    if (const int error = lookForJournal(own, present, found)) return error;
    // A file at its own name that is not to be trusted hides no mark.
    if ((present && trustedJournal(found, info, own, imageWritable)) || info.st_nlink < 2 || !image.isOpen()) {
        return 0;
    }
    std::string mark;
    JournalPlace marked;
    const int error = readAttribute(image, journalMark, mark);
    if (error == ENODATA || error == ENOTSUP || error == ERANGE) return 0;
    if (error != 0) return error;
    if (!journalPlaceOfMark(own.image, mark, marked)) {
        markStale = true;
        return 0;
    }
    // Where it was made, or beside this name, when the folder was renamed since.
    JournalPlace moved = marked;
    moved.journal = folderOf(own.image) + mark.substr(mark.rfind('/'));
    bool anything = false;
    const JournalPlace* unseen = nullptr;
    for (const JournalPlace* candidate : {&marked, &moved}) {
        struct stat seen {};
        const Marked what = lookAtMarked(*candidate, info, imageWritable, seen);
        if (what == Marked::ours) {
            place = *candidate;
            present = true;
            found = seen;
            return 0;
        }
        if (what == Marked::unseen && unseen == nullptr) unseen = candidate;
        anything = anything || what != Marked::absent;
    }
    if (unseen != nullptr) {
        // It may hold this file's journal: refused, as a look at the own name that fails.
        place = *unseen;
        bool there = false;
        struct stat seen {};
        const int failed = lookForJournal(*unseen, there, seen);
        return failed != 0 ? failed : EACCES;
    }
    markStale = !anything;
    return 0;
}

namespace {

// A folder of the image's group that only the group's members, and its owner (root or the
// image's owner), may make files in: whoever made a file there may write a group-writable
// image.
bool sharedGroupFolder(const struct stat& found, const struct stat& image, const JournalPlace& place) {
    if ((image.st_mode & S_IWGRP) == 0 || found.st_gid != image.st_gid) return false;
    struct stat folder {};
    if (statPath(folderOf(place.journal).c_str(), folder, true) != 0) return false;
    return folder.st_gid == image.st_gid && (folder.st_mode & S_IWGRP) != 0 && (folder.st_mode & S_IWOTH) == 0 &&
           (folder.st_uid == 0 || folder.st_uid == image.st_uid);
}

}  // namespace

bool trustedJournal(const struct stat& found, const struct stat& image, const JournalPlace& place,
                    bool imageWritable) {
    if (!S_ISREG(found.st_mode) || found.st_nlink != 1) return false;
    if ((found.st_mode & S_IWOTH) != 0 && (image.st_mode & S_IWOTH) == 0) return false;
    if ((found.st_mode & S_IWGRP) != 0 && (image.st_mode & S_IWOTH) == 0 &&
        (found.st_gid != image.st_gid || (image.st_mode & S_IWGRP) == 0)) {
        return false;
    }
    return found.st_uid == 0 || found.st_uid == image.st_uid || (imageWritable && found.st_uid == ::geteuid()) ||
           sharedGroupFolder(found, image, place);
}

Outcome ignoreJournal(Outcome outcome, const JournalPlace& place, const struct stat& found) {
    outcome.recovery = Recovery::ignored;
    outcome.journalPath = place.journal;
    outcome.journalOwner = found.st_uid;
    return outcome;
}

namespace {

// The folder a journal was found in, opened once: the journal is opened and removed
// through it, so that a folder renamed or replaced by a link meanwhile (by whoever may
// write the folder above it) never turns the removal onto another folder's journal.
struct JournalFolder {
    FileHandle folder;
    std::string name;
};

// What the image's region holds, block by block, against its journal.
struct Survey {
    std::uint64_t notOld = 0;   // blocks that hold other than their old bytes
    std::uint64_t notNew = 0;   // blocks that hold other than their new bytes
    std::uint64_t neither = 0;  // blocks that hold neither
    std::uint64_t oldLost = 0;  // blocks not old whose old bytes the journal lacks whole
    std::uint64_t oldDamaged = 0;  // blocks whose old bytes the journal lacks whole
};

class Region {
public:
    Region(const FileHandle& image, const FileHandle& journal, const JournalHeader& header, std::uint64_t journalSize,
           bool entriesWhole)
        : image_(image), journal_(journal), header_(header), journalSize_(journalSize), entriesWhole_(entriesWhole),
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
                        const std::size_t have = place >= journalSize_ ? 0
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

// The journal, opened as journalInfo from its folder, is removed there and the removal
// made durable, then the file's mark: ok with recovery, or journalKept (the image is
// whole, as recovery says). Another file that took its name meanwhile is left.
Outcome removeJournal(const JournalFolder& at, const struct stat& journalInfo, const FileHandle& image,
                      const struct stat& info, Outcome outcome, Recovery recovery) {
    outcome.recovery = recovery;
    struct stat now {};
    int error = statIn(at.folder, at.name.c_str(), now);
    if (error == 0) error = sameFile(now, journalInfo) ? removeFileIn(at.folder, at.name.c_str()) : ENOENT;
    if (error != 0 && error != ENOENT) return refused(outcome, Reason::journalKept, error);
    if (const int failed = syncFolder(at.folder)) return refused(outcome, Reason::journalKept, failed);
    if (info.st_nlink > 1) forgetMark(image);
    return outcome;
}

// The journal's file is the image's: its device and inode, or the same inode on the
// device the image and the journal are both on now (a device numbered anew at a restart).
bool sameImage(const ImageIdentity& identity, const struct stat& image, const struct stat& journal) {
    return identity.inode == image.st_ino && (identity.device == image.st_dev || journal.st_dev == image.st_dev);
}

}  // namespace

Outcome recoverImage(const JournalPlace& own, const FileHandle& image, const struct stat& info,
                     std::uint64_t imageLength, Outcome outcome) {
    outcome.journalPath = own.journal;
    JournalPlace place;
    bool present = false, markStale = false;
    struct stat found {};
    if (const int error = findJournal(image, info, own, true, place, present, found, markStale)) {
        outcome.journalPath = place.journal;
        return refused(outcome, Reason::journalUnreadable, error);
    }
    if (markStale) forgetMark(image);
    if (!present) return outcome;
    outcome.journalPath = place.journal;
    if (!trustedJournal(found, info, place, true)) return ignoreJournal(outcome, place, found);
    JournalFolder at;
    at.name = place.journal.substr(place.journal.rfind('/') + 1);
    if (const int error = openFolderOf(place.journal.c_str(), at.folder)) {
        return refused(outcome, Reason::journalUnreadable, error);
    }
    FileHandle journal;
    if (const int error = openFileIn(at.folder, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, journal)) {
        if (error == ENOENT) return outcome;  // removed meanwhile by a program that ignores the lock
        if (error == ELOOP || error == ENXIO) return ignoreJournal(outcome, place, found);
        return refused(outcome, Reason::journalUnreadable, error);
    }
    struct stat journalInfo {};
    if (const int error = statFile(journal, journalInfo)) return refused(outcome, Reason::journalUnreadable, error);
    if (!sameFile(journalInfo, found)) return ignoreJournal(outcome, place, journalInfo);

    HeaderBytes bytes{};
    const IoResult got = readFileAt(journal, bytes.data(), bytes.size(), 0);
    if (got.error != 0) return refused(outcome, Reason::journalUnreadable, got.error);
    const auto header = got.count == bytes.size() ? parseHeader(bytes) : std::nullopt;
    // A named journal was whole: one that does not check now was damaged since, and what
    // it covers cannot be told.
    if (!header) {
        outcome.journalDamage = JournalDamage::header;
        return refused(outcome, Reason::journalDamaged);
    }
    // Only the file it was made for, as it was laid out then. A mark copied with the file
    // (cp -a) names the journal of the file it was copied from: none of this one.
    if (place.marked && !sameImage(header->identity, info, journalInfo)) {
        outcome.journalPath = own.journal;
        return outcome;
    }
    outcome.blocksTotal = header->blocks;
    if (!sameImage(header->identity, info, journalInfo) || imageLength != header->identity.length) {
        return refused(outcome, Reason::journalStale);
    }
    CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, 0, 0);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    int error = 0;
    const auto identity = identityChecksum(image, header->identity, buffer.data, error);
    if (error != 0) return refused(outcome, Reason::journalUnreadable, error);
    if (identity != header->identityChecksum) return refused(outcome, Reason::journalStale);
    bool entriesWhole = false;
    if (const int failed = entriesChecksum(journal, *header, buffer.data, entriesWhole)) {
        return refused(outcome, Reason::journalUnreadable, failed);
    }
    const auto size = static_cast<std::uint64_t>(journalInfo.st_size);
    if (!entriesWhole) {
        outcome.journalDamage = JournalDamage::entries;
    } else if (size != journalLength(header->start, header->length)) {
        outcome.journalDamage = JournalDamage::length;
    }

    Region region(image, journal, *header, size, entriesWhole);
    if (!region.obtainBuffers()) return refused(outcome, Reason::bufferUnobtainable);
    Survey survey;
    if (const int failed = region.survey(survey)) return refused(outcome, Reason::journalUnreadable, failed);
    outcome.blocksNew = survey.notOld;
    outcome.blocksOldLost = survey.oldLost;
    if (entriesWhole && survey.oldDamaged > 0 && outcome.journalDamage == JournalDamage::none) {
        outcome.journalDamage = JournalDamage::oldBytes;
    }
    if (survey.notOld == 0) return removeJournal(at, journalInfo, image, info, outcome, Recovery::discarded);
    if (!entriesWhole) {
        outcome.blocksOldLost = survey.notOld;
        return refused(outcome, Reason::journalDamaged);
    }
    if (survey.neither > 0) return refused(outcome, Reason::journalStale);
    if (survey.notNew == 0) {
        // Every block already holds its new bytes: the graft is finished, not undone.
        if (const int failed = syncFile(image)) return refused(outcome, Reason::recoveryFailed, failed);
        return removeJournal(at, journalInfo, image, info, outcome, Recovery::completed);
    }
    if (survey.oldLost > 0) return refused(outcome, Reason::journalDamaged);
    if (const int failed = region.rollBack()) return refused(outcome, Reason::recoveryFailed, failed);
    if (const int failed = syncFile(image)) return refused(outcome, Reason::recoveryFailed, failed);
    return removeJournal(at, journalInfo, image, info, outcome, Recovery::rolledBack);
}

}  // namespace imagegraft
