#include "image/journal/atomic_graft.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "image/checksum.h"
#include "image/journal/journal_file.h"
#include "image/journal/recovery.h"

namespace imagegraft {
namespace {

// The new bytes of [at, at + count) of the region, from memory or read from the model
// into buffer; past the model, the zeros that follow it (a piece of them at zeros). A
// piece across the model's end is put together in buffer.
const std::uint8_t* newPiece(const NewBytes& bytes, std::uint64_t at, std::size_t count, std::uint8_t* buffer,
                             const std::uint8_t* zeros, IoResult& got) {
    const std::uint64_t position = at - bytes.start;
    if (position >= bytes.length) {
        got = {count, 0};
        return zeros;
    }
    const auto given = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.length - position));
    if (bytes.whole && given == count) {
        got = {count, 0};
        return bytes.whole + position;
    }
    if (bytes.whole) {
        std::memcpy(buffer, bytes.whole + position, given);
        got = {given, 0};
    } else {
        got = readFileAt(*bytes.file, buffer, given, position);
    }
    if (got.count == given && given < count) {
        std::memset(buffer + given, 0, count - given);
        got.count = count;
    }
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

std::string baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Outcome mayMark(std::string_view path, const FileHandle& image, const struct stat& info, Outcome outcome,
                FileHandle* held) {
    // The file system keeps user extended attributes on the image, as the mark needs.
    if (const int error = lookForMark(image); error != 0 && error != ENODATA) {
        return refused(outcome, Reason::markUnsupported, error);
    }
    FileHandle folder;
    if (const int error = openFolderOf(std::string(path).c_str(), folder)) {
        return refused(outcome, Reason::journalUnwritable, error);
    }
    const std::string name = baseName(path);
    struct stat found {
    }, folderInfo{};
    if (statIn(folder, name.c_str(), found) != 0 || !sameFile(found, info)) return refused(outcome, Reason::imageMoved);
    // A name that is a mount point (a file bind-mounted over it) lies on another mount
    // than its folder: the journal would be beside the mount point, out of the image's reach.
    // The mount's id where the kernel tells it (an overlay may give a file the device of
    // the layer it lies on), else the device.
    std::uint64_t imageMount = 0, folderMount = 0;
    const bool mounts = mountOf(image, imageMount) == 0 && mountOf(folder, folderMount) == 0;
    if (mounts ? imageMount != folderMount : statFile(folder, folderInfo) != 0 || folderInfo.st_dev != info.st_dev) {
        return refused(outcome, Reason::imageIsMountPoint);
    }
    if (held != nullptr) *held = std::move(folder);
    return outcome;
}

Outcome markFolder(std::string_view path, const FileHandle& folder, Outcome outcome, std::string& where) {
    // The folder as it is reached now, its links resolved when they lead to the folder held:
    // a link switched to another folder later (current -> r43) still leaves the mark naming
    // this one. Otherwise the path as it was reached. A path that leads elsewhere now (the
    // folder renamed, or swapped for a link, since it was opened) would lead no other name
    // of the image to the journal: refused, with nothing written.
    const std::string reached = folderOf(path);
    if (const int error = resolveFolder(folder, reached, where)) {
        if (error == ESTALE || error == ENOENT || error == ENOTDIR) return refused(outcome, Reason::imageMoved);
        where = reached;
        if (where.front() != '/') {
            std::string working(PATH_MAX, '\0');
            if (::getcwd(working.data(), working.size()) == nullptr) {
                return refused(outcome, Reason::markUnsupported, errno);
            }
            working.resize(working.find('\0'));
            where = where == "." ? working : working + "/" + where;
        }
        struct stat found {
        }, held{};
        if (statPath(where.c_str(), found, true) != 0 || statFile(folder, held) != 0 || !sameFile(found, held)) {
            return refused(outcome, Reason::imageMoved);
        }
    }
    return outcome;
}

AtomicGraft::AtomicGraft(std::string_view path, const FileHandle& image, const struct stat& info,
                         const ImageIdentity& identity, const NewBytes& bytes)
    : path_(path), image_(image), info_(info), identity_(identity), bytes_(bytes) {}

bool AtomicGraft::obtainBuffers() {
    // Every piece but the first begins a block: the old bytes are held at their place within
    // their block, and the new bytes read from a file where neither their read nor their
    // write falls in the slow class (see obtainCopyBuffer).
    // The old bytes' buffer also reads the image's header and table (identityChecksum).
    const std::size_t size = std::max(copyBufferSize, pieceBufferSize(bytes_.start, bytes_.region()));
    if (!old_) old_ = obtainCopyBuffer(size, 0, 0);
    if (!fresh_) fresh_ = obtainCopyBuffer(size, (journalBlock - bytes_.start % journalBlock) % journalBlock, 0);
    if (bytes_.zeros != 0 && !zeros_) zeros_ = obtainZeros(size);
    return old_ && fresh_ && (bytes_.zeros == 0 || zeros_);
}

// The journal's folder, opened once: every later step names the journal within it, so
// that a folder renamed, or swapped for a link to another, while the graft runs is never
// the one written, synced or removed from. It must hold the image opened, on the image's
// own mount, and the image must be able to carry its mark.
Outcome AtomicGraft::openFolder(Outcome outcome) { return mayMark(path_, image_, info_, outcome, &folder_); }

// The journal is made at its usual name, or, where a file the graft did not make holds
// that, at the first free one of journalNames (names that begin with the usual one), then
// at one of chance. What a graft cut off before it set its mark left at one of them is
// this graft's to remove, and the name is taken again. The journal is the image's owner's
// and group's (a graft run as root for a user), with no more permission than the image.
Outcome AtomicGraft::createJournal(Outcome outcome) {
    // Read as the image may be read; written by its owner alone: recovery only ever reads
    // it, and a journal that others may write could be made to put back bytes of theirs.
    const mode_t mode = info_.st_mode & 0644;
    int error = EEXIST;
    for (std::size_t attempt = 0; error == EEXIST && attempt < 2 * journalNames; ++attempt) {
        if (attempt < journalNames) {
            journalName_ = journalName(path_, attempt);
        } else {
            const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%08llx",
                          static_cast<unsigned long long>((now * 0x9e3779b97f4a7c15ULL + attempt) >> 32));
            journalName_ = usualJournalName(path_) + suffix;
        }
        error = createFileIn(folder_, journalName_.c_str(), mode, journal_, true);
        if (error != EEXIST || attempt >= journalNames) continue;
        FileHandle left;
        struct stat found {};
        if (openFileIn(folder_, journalName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, left) == 0 &&
            statFile(left, found) == 0 && leftByAGraft(left, found, info_)) {
            // Should the removal fail, the create fails too, and the next name is tried.
            (void)removeFileIn(folder_, journalName_.c_str());
            error = createFileIn(folder_, journalName_.c_str(), mode, journal_, true);
        }
    }
    const auto slash = path_.rfind('/');
    journalPath_ = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + journalName_;
    outcome.journalPath = journalPath_;
    if (error != 0) return refused(outcome, Reason::journalUnwritable, error);
    state_ = State::made;
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? info_.st_uid : static_cast<uid_t>(-1);
    mark_.writer = root ? info_.st_uid : ::geteuid();
    mode_t finalMode = mode;
    if ((root && info_.st_uid != 0) || ::getegid() != info_.st_gid) {
        // Put in the image's group when this user may; otherwise no one of the group the
        // journal has may read it.
        if (const int failed = changeOwner(journal_, owner, info_.st_gid)) {
            if (root) return refused(outcome, Reason::journalUnwritable, failed);
            finalMode = mode & ~mode_t{070};
        }
    }
    // The mode set anew: an access list taken from the folder's default one keeps its
    // entries for readers, but its mask, the mode's group bits, lets none of them write.
    if (const int failed = changeMode(journal_, finalMode)) {
        return refused(outcome, Reason::journalUnwritable, failed);
    }
    return outcome;
}

// The image gets the mark naming the journal, made durable before a byte of it is written.
Outcome AtomicGraft::mark(Outcome outcome) {
    std::string where;
    outcome = markFolder(path_, folder_, outcome, where);
    if (!outcome.ok()) return outcome;
    mark_.journal = where + (where == "/" ? "" : "/") + journalName_;
    const std::string bytes = markBytes(mark_);
    if (bytes.size() > longestMark) return refused(outcome, Reason::markUnsupported, ENAMETOOLONG);
    if (const int error = setMark(image_, bytes)) {
        return refused(outcome, Reason::markUnsupported, error);
    }
    state_ = State::marked;
    if (const int error = syncFileWhole(image_)) return refused(outcome, Reason::journalUnwritable, error);
    return outcome;
}

int AtomicGraft::unmark() { return removeMarkDurably(image_); }

void AtomicGraft::removeJournal() {
    journal_ = FileHandle();
    // No mark names it: one that stays is never applied, and the next graft removes it.
    if (!journalName_.empty()) (void)removeFileIn(folder_, journalName_.c_str());
    journalName_.clear();
}

void AtomicGraft::abandon() {
    // Nothing of the image was written: a mark that stays names a journal whose old bytes
    // the image still holds, which recovery finds so.
    // Its removal made durable before the journal's, so that a power loss never leaves a
    // mark without its journal.
    if (state_ == State::marked) (void)unmark();
    if (state_ != State::idle) removeJournal();
    state_ = State::idle;
}

Outcome AtomicGraft::make(Outcome outcome, const StopRequest& stop) {
    const std::uint64_t start = bytes_.start, length = bytes_.region(), end = start + length;
    JournalHeader header;
    header.identity = identity_;
    header.start = start;
    header.length = length;
    header.blocks = blockCount(start, length);
    header.oldAt = oldBytesAt(start, length);
    mark_.start = start;
    mark_.length = length;
    if (!obtainBuffers()) return refused(outcome, Reason::bufferUnobtainable);
    outcome = openFolder(outcome);
    if (!outcome.ok()) return outcome;
    outcome = createJournal(outcome);
    if (!outcome.ok()) return outcome;
    if (const int error = reserveSpace(journal_, journalLength(start, length))) {
        return refused(outcome, Reason::journalUnwritable, error);
    }
    int error = 0;
    const auto identity = identityChecksum(image_, identity_, old_.data, error);
    if (!identity) return refused(outcome, Reason::imageUnreadable, error);
    header.identityChecksum = *identity;
    // The header first, so that a journal left by a graft cut off names its file.
    if (const HeaderBytes first = headerBytes(header);
        writeFileAt(journal_, first.data(), first.size(), 0).count < first.size()) {
        return refused(outcome, Reason::journalUnwritable, errno);
    }

    std::array<std::uint8_t, journalBlock> entries{};
    StreamChecksum entriesSum, oldSum, newSum;
    WriteBehind writeBehind(journal_, header.oldAt);
    std::size_t held = 0;           // entries in the buffer
    std::uint64_t entriesDone = 0;  // entries written before them
    const auto flushEntries = [&]() {
        const std::size_t count = held * journalEntrySize;
        const IoResult put =
            writeFileAt(journal_, entries.data(), count, journalEntriesAt + entriesDone * journalEntrySize);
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
        const std::uint8_t* fresh = newPiece(bytes_, at, count, fresh_.data, zeros_.get(), read);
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
            // The region's checksums are of its blocks' checksums: no second pass over it.
            oldSum.add(entries.data() + held * journalEntrySize, 8);
            newSum.add(entries.data() + held * journalEntrySize + 8, 8);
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
    if (const int failed = syncFolder(folder_)) return refused(outcome, Reason::journalUnwritable, failed);
    mark_.journalChecksum = headerChecksum(bytes);
    mark_.oldChecksum = oldSum.value();
    mark_.newChecksum = newSum.value();
    return outcome;
}

Outcome AtomicGraft::begin(Outcome outcome, const StopRequest& stop) {
    outcome = make(outcome, stop);
    if (outcome.ok()) outcome = mark(outcome);
    if (!outcome.ok()) abandon();
    return outcome;
}

Outcome AtomicGraft::write(Outcome outcome, const StopRequest& stop, const ProgressReport& progress) {
    const std::uint64_t start = bytes_.start, length = bytes_.region(), end = start + length;
    if (state_ != State::marked) return refused(outcome, Reason::journalUnwritable, EBADF);
    EntryReader entries(journal_, blockCount(start, length));
    std::uint64_t block = 0;
    WriteBehind writeBehind(image_, start);
    for (std::uint64_t at = start; at < end;) {
        if (stop && stop()) return refused(outcome, Reason::stoppedMidway);
        const std::uint64_t next = pieceEnd(at, start, end);
        const auto count = static_cast<std::size_t>(next - at);
        IoResult got;
        const std::uint8_t* fresh = newPiece(bytes_, at, count, fresh_.data, zeros_.get(), got);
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
        if (progress) progress(outcome.bytesWritten, length);
        writeBehind.reached(next);
        at = next;
    }
    if (const int error = syncFile(image_)) return refused(outcome, Reason::syncFailed, error);
    state_ = State::written;
    return outcome;
}

Outcome AtomicGraft::commit(Outcome outcome) {
    if (state_ != State::written) return refused(outcome, Reason::journalUnwritable, EBADF);
    if (const int error = removeMark(image_)) return refused(outcome, Reason::journalUnwritable, error);
    state_ = State::committed;
    if (const int error = syncFileWhole(image_)) {
        // The journal stays for a mark that a power loss may bring back; no mark names it
        // otherwise, and the next graft removes it.
        journal_ = FileHandle();
        return refused(outcome, Reason::commitUnsynced, error);
    }
    removeJournal();
    return outcome;
}

int AtomicGraft::rollBack() {
    if (state_ != State::marked && state_ != State::written) return EBADF;
    const std::uint64_t start = bytes_.start, end = start + written_;
    const std::uint64_t oldAt = oldBytesAt(start, bytes_.region());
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
    if (const int error = unmark()) return error;
    state_ = State::undone;
    removeJournal();
    return 0;
}

}  // namespace imagegraft
