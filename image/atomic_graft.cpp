#include "image/atomic_graft.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "image/checksum.h"

namespace imagegraft {
namespace {

// The new bytes of [at, at + count) of the region, from memory or read from the model
// into buffer.
const std::uint8_t* newPiece(const NewBytes& bytes, std::uint64_t at, std::size_t count, std::uint8_t* buffer,
                             IoResult& got) {
    const std::uint64_t position = at - bytes.start;
    if (bytes.whole) {
        got = {count, 0};
        return bytes.whole + position;
    }
    got = readFileAt(*bytes.file, buffer, count, position);
    return buffer;
}

// How far the disk is asked to write ahead of a sync. Measured against graft --sync (the
// median ratio at 64 MiB and 1 GiB): 8 MiB 1.93 and 1.97, 2 MiB 1.78 and 1.86, 512 KiB
// 1.72 and 1.99.
constexpr std::uint64_t writebackStep = std::uint64_t{2} << 20;

// Asks the disk to write what was written of a file so far, a writebackStep at a time, so
// that the sync that follows finds little left to wait for. (From a thread of its own it
// gained 2 to 8 per cent at 1 GiB, measured interleaved: not worth a thread.)
class WriteBehind {
public:
    WriteBehind(const FileHandle& file, std::uint64_t from) : file_(file), mark_(from) {}

    void reached(std::uint64_t offset) {
        if (offset - mark_ < writebackStep) return;
        startWriteback(file_, mark_, offset - mark_);
        mark_ = offset;
    }

private:
    const FileHandle& file_;
    std::uint64_t mark_;
};

}  // namespace

AtomicGraft::AtomicGraft(const JournalPlace& place, const FileHandle& image, const struct stat& info,
                         const ImageIdentity& identity, const NewBytes& bytes)
    : place_(place), image_(image), info_(info), identity_(identity), bytes_(bytes) {}

bool AtomicGraft::obtainBuffers() {
    // Every piece but the first begins a block: the old bytes are held at their place within
    // their block, and the new bytes read from a file where neither their read nor their
    // write falls in the slow class (see obtainCopyBuffer).
    // The old bytes' buffer also reads the image's header and table (identityChecksum).
    const std::size_t size = std::max(copyBufferSize, pieceBufferSize(bytes_.start, bytes_.length));
    if (!old_) old_ = obtainCopyBuffer(size, 0, 0);
    if (!fresh_) fresh_ = obtainCopyBuffer(size, (journalBlock - bytes_.start % journalBlock) % journalBlock, 0);
    return old_ && fresh_;
}

// The journal's folder, opened once: every later step names the journal within it, so
// that a folder renamed, or swapped for a link to another, while the graft runs is never
// the one written, synced or removed from. It must hold the image opened: a folder
// renamed or replaced since the image was opened would get a journal that no opening of
// the image finds.
Outcome AtomicGraft::openFolder(Outcome outcome) {
    if (const int error = openFolderOf(place_.journal.c_str(), folder_)) {
        return refused(outcome, Reason::journalUnwritable, error);
    }
    const std::string image = place_.image.substr(place_.image.rfind('/') + 1);
    struct stat found {};
    if (statIn(folder_, image.c_str(), found) != 0 || !sameFile(found, info_)) {
        return refused(outcome, Reason::imageMoved);
    }
    return outcome;
}

// The journal is made out of sight: an unnamed file in the image's folder, or where the
// file system has none, a file at the partial name. It is the image's owner's and group's
// (a graft run as root for a user), with no more permission than the image.
Outcome AtomicGraft::openJournal(Outcome outcome) {
    const mode_t mode = info_.st_mode & 0666;
    int error = canNameUnnamedFiles() ? createUnnamedFileIn(folder_, mode, journal_, true) : EOPNOTSUPP;
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
        const std::string partial = place_.partialName();
        error = createFileIn(folder_, partial.c_str(), mode, journal_, true);
        if (error == EEXIST) {
            // What a graft stopped before it named its journal left: never the journal.
            struct stat left {};
            if (statIn(folder_, partial.c_str(), left) == 0 && leftByAGraft(left, info_)) {
                // Should the removal fail, the create below fails too, and says why.
                (void)removeFileIn(folder_, partial.c_str());
                error = createFileIn(folder_, partial.c_str(), mode, journal_, true);
            }
        }
        // Only a file this graft made there is its to remove: another's stays as it is,
        // and the refusal names it.
        atPartial_ = error == 0;
        if (error != 0) outcome.journalPath = place_.partial();
    }
    if (error != 0) return refused(outcome, Reason::journalUnwritable, error);
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? info_.st_uid : static_cast<uid_t>(-1);
    if ((root && info_.st_uid != 0) || ::getegid() != info_.st_gid) {
        // Put in the image's group when this user may; otherwise no one of the group the
        // journal has may read it.
        if (changeOwner(journal_, owner, info_.st_gid) != 0) {
            if (const int failed = changeMode(journal_, mode & ~mode_t{070})) {
                return refused(outcome, Reason::journalUnwritable, failed);
            }
        }
    }
    return outcome;
}

// A file of several names gets the journal's absolute place as its mark, made durable
// before the journal is named: an opening by another name finds the journal by it.
Outcome AtomicGraft::mark(Outcome outcome) {
    if (info_.st_nlink < 2) return outcome;
    outcome.imageNames = static_cast<std::uint64_t>(info_.st_nlink);
    // The journal's folder as it is reached now, its links resolved: a link switched to
    // another folder later (current -> r43) still leaves the mark naming this one.
    std::string where;
    const std::string name = place_.name();
    if (pathOfFolder(folder_, where) != 0) {
        if (const int error = resolveFolder(folder_, folderOf(place_.journal), where)) {
            // A path too long to resolve or this user may not follow, or a folder moved
            // since it was opened: no mark can name the journal.
            return refused(outcome, Reason::namesUnmarked, error);
        }
    }
    where += (where == "/" ? "" : "/") + name;
    if (where.size() >= longestAttribute) return refused(outcome, Reason::namesUnmarked, ENAMETOOLONG);
    if (const int error = writeAttribute(image_, journalMark, where)) {
        return refused(outcome, Reason::namesUnmarked, error);
    }
    marked_ = true;
    if (const int error = syncFileWhole(image_)) return refused(outcome, Reason::namesUnmarked, error);
    return outcome;
}

void AtomicGraft::unmark() {
    // A mark that stays names no journal, and is passed over.
    if (marked_) (void)removeAttribute(image_, journalMark);
    marked_ = false;
}

void AtomicGraft::abandon() {
    unmark();
    journal_ = FileHandle();
    // A partial name is never a journal: one that stays is removed by the next graft.
    if (atPartial_) (void)removeFileIn(folder_, place_.partialName().c_str());
    atPartial_ = false;
    state_ = State::idle;
}

Outcome AtomicGraft::make(Outcome outcome, const StopRequest& stop) {
    const std::uint64_t start = bytes_.start, end = start + bytes_.length;
    JournalHeader header;
    header.identity = identity_;
    header.start = start;
    header.length = bytes_.length;
    header.blocks = blockCount(start, bytes_.length);
    header.oldAt = oldBytesAt(start, bytes_.length);
    if (!obtainBuffers()) return refused(outcome, Reason::bufferUnobtainable);
    outcome = openFolder(outcome);
    if (!outcome.ok()) return outcome;
    outcome = openJournal(outcome);
    if (!outcome.ok()) return outcome;
    state_ = State::made;
    if (const int error = reserveSpace(journal_, journalLength(start, bytes_.length))) {
        return refused(outcome, Reason::journalUnwritable, error);
    }
    int error = 0;
    const auto identity = identityChecksum(image_, identity_, old_.data, error);
    if (!identity) return refused(outcome, Reason::imageUnreadable, error);
    header.identityChecksum = *identity;

    std::array<std::uint8_t, journalBlock> entries{};
    StreamChecksum entriesSum;
    WriteBehind writeBehind(journal_, header.oldAt);
    std::size_t held = 0;           // entries in the buffer
    std::uint64_t entriesDone = 0;  // entries written before them
    const auto flushEntries = [&]() {
        const std::size_t count = held * journalEntrySize;
        const IoResult put = writeFileAt(journal_, entries.data(), count, journalEntriesAt + entriesDone * journalEntrySize);
        if (put.count < count) return put.error;
        entriesSum.add(entries.data(), count);
        entriesDone += held;
        held = 0;
        return 0;
    };
    for (std::uint64_t at = start; at < end;) {
        if (stop && stop()) return refused(outcome, Reason::stopped);
        const std::uint64_t next = pieceEnd(at, start, end);
        const auto count = static_cast<std::size_t>(next - at);
        IoResult read;
        const std::uint8_t* fresh = newPiece(bytes_, at, count, fresh_.data, read);
        if (read.count < count) {
            outcome.bytesRead = at - start + read.count;
            return refused(outcome, Reason::modelShortRead, read.error);
        }
        std::uint8_t* const old = old_.data + at % journalBlock;
        const IoResult got = readFileAt(image_, old, count, at);
        if (got.count < count) {
            outcome.bytesRead = got.count;
            return refused(outcome, Reason::sectionUnreadable, got.error);
        }
        int failed = 0;
        forEachBlock(at, next, [&](std::uint64_t offset, std::size_t part) {
            if (failed != 0) return;
            putU64le(entries, held * journalEntrySize, checksumOf(old + (offset - at), part));
            putU64le(entries, held * journalEntrySize + 8, checksumOf(fresh + (offset - at), part));
            if (++held == entries.size() / journalEntrySize) failed = flushEntries();
        });
        if (failed != 0) return refused(outcome, Reason::journalUnwritable, failed);
        const IoResult put = writeFileAt(journal_, old, count, header.oldAt + (at - start));
        if (put.count < count) return refused(outcome, Reason::journalUnwritable, put.error);
        writeBehind.reached(header.oldAt + (next - start));
        at = next;
    }
    if (held > 0) {
        if (const int failed = flushEntries()) return refused(outcome, Reason::journalUnwritable, failed);
    }
    header.entriesChecksum = entriesSum.value();
    const HeaderBytes bytes = headerBytes(header);
    if (const IoResult put = writeFileAt(journal_, bytes.data(), bytes.size(), 0); put.count < bytes.size()) {
        return refused(outcome, Reason::journalUnwritable, put.error);
    }
    if (const int failed = syncFile(journal_)) return refused(outcome, Reason::journalUnwritable, failed);
    return outcome;
}

// The journal, whole and durable, gets its name; then the name is made durable.
int AtomicGraft::name() {
    const std::string name = place_.name();
    const int error = atPartial_ ? renameFileIn(folder_, place_.partialName().c_str(), name.c_str(), false)
                                 : linkOpenFileIn(journal_, folder_, name.c_str());
    if (error != 0) return error;
    state_ = State::named;
    atPartial_ = false;  // nothing is left at the partial name
    return syncFolder(folder_);
}

Outcome AtomicGraft::begin(Outcome outcome, const StopRequest& stop) {
    outcome = make(outcome, stop);
    if (outcome.ok()) outcome = mark(outcome);
    if (outcome.ok()) {
        if (const int error = name()) outcome = refused(outcome, Reason::journalUnwritable, error);
    }
    if (outcome.ok()) return outcome;
    if (state_ == State::named) {
        // Named, but the name could not be made durable: nothing was written yet.
        journal_ = FileHandle();
        // A journal that stays holds the bytes the image still has: finishing it later
        // writes nothing.
        (void)removeFileIn(folder_, place_.name().c_str());
        unmark();
        state_ = State::idle;
    } else {
        abandon();
    }
    return outcome;
}

Outcome AtomicGraft::write(Outcome outcome, const StopRequest& stop, const ProgressReport& progress) {
    const std::uint64_t start = bytes_.start, end = start + bytes_.length;
    if (state_ != State::named) return refused(outcome, Reason::journalUnwritable, EBADF);
    EntryReader entries(journal_, blockCount(start, bytes_.length));
    std::uint64_t block = 0;
    WriteBehind writeBehind(image_, start);
    for (std::uint64_t at = start; at < end;) {
        if (stop && stop()) return refused(outcome, Reason::stoppedMidway);
        const std::uint64_t next = pieceEnd(at, start, end);
        const auto count = static_cast<std::size_t>(next - at);
        IoResult got;
        const std::uint8_t* fresh = newPiece(bytes_, at, count, fresh_.data, got);
        // The model must still be what the journal says it will write: a model changed
        // since would leave blocks that are neither old nor new.
        bool same = got.count == count;
        int error = 0;
        forEachBlock(at, next, [&](std::uint64_t offset, std::size_t part) {
            std::uint64_t old = 0, want = 0;
            if (!same || error != 0) return;
            error = entries.read(block++, old, want);
            same = error == 0 && checksumOf(fresh + (offset - at), part) == want;
        });
        if (error != 0) return refused(outcome, Reason::journalUnreadable, error);
        if (!same) return refused(outcome, Reason::modelFailedMidway, got.error);
        written_ = next - start;
        const IoResult put = writeFileAt(image_, fresh, count, at);
        outcome.bytesWritten = at - start + put.count;
        if (put.count < count) return refused(outcome, Reason::writeFailed, put.error);
        if (progress) progress(outcome.bytesWritten, bytes_.length);
        writeBehind.reached(next);
        at = next;
    }
    if (const int error = syncFile(image_)) return refused(outcome, Reason::syncFailed, error);
    state_ = State::written;
    return outcome;
}

Outcome AtomicGraft::commit(Outcome outcome) {
    if (state_ != State::written) return refused(outcome, Reason::journalUnwritable, EBADF);
    if (const int error = removeFileIn(folder_, place_.name().c_str())) {
        return refused(outcome, Reason::journalUnwritable, error);
    }
    journal_ = FileHandle();
    state_ = State::committed;
    if (const int error = syncFolder(folder_)) return refused(outcome, Reason::commitUnsynced, error);
    unmark();
    return outcome;
}

int AtomicGraft::rollBack() {
    if (state_ != State::named && state_ != State::written) return EBADF;
    const std::uint64_t start = bytes_.start, end = start + written_;
    const std::uint64_t oldAt = oldBytesAt(start, bytes_.length);
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t next = pieceEnd(at, start, end);
        const auto count = static_cast<std::size_t>(next - at);
        std::uint8_t* const old = old_.data + at % journalBlock;
        const IoResult got = readFileAt(journal_, old, count, oldAt + (at - start));
        if (got.count < count) return got.error != 0 ? got.error : EIO;
        const IoResult now = readFileAt(image_, fresh_.data, count, at);
        if (now.error != 0) return now.error;
        // Only the blocks that differ: one that kept its old bytes needs no space, even
        // in a sparse section on a full disk.
        int error = 0;
        forEachBlock(at, next, [&](std::uint64_t offset, std::size_t part) {
            const std::size_t from = static_cast<std::size_t>(offset - at);
            if (error != 0) return;
            if (from + part <= now.count && std::memcmp(old + from, fresh_.data + from, part) == 0) return;
            const IoResult put = writeFileAt(image_, old + from, part, offset);
            if (put.count < part) error = put.error;
        });
        if (error != 0) return error;
        at = next;
    }
    if (const int error = syncFile(image_)) return error;
    restored_ = true;
    journal_ = FileHandle();
    if (const int error = removeFileIn(folder_, place_.name().c_str())) return error;
    state_ = State::undone;
    if (const int error = syncFolder(folder_)) return error;
    unmark();
    return 0;
}

}  // namespace imagegraft
