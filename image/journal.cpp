#include "image/journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "image/checksum.h"
#include "image/format.h"
#include "image/limits.h"

namespace imagegraft {
namespace {

constexpr std::size_t entrySize = 16;
constexpr std::size_t entriesAt = journalHeaderSize;
constexpr std::size_t entryBufferSize = journalBlock;  // 256 entries: 1 MiB of region
constexpr std::size_t headerChecksumAt = journalHeaderSize - 8;

using HeaderBytes = std::array<std::uint8_t, journalHeaderSize>;

void putU64le(std::span<std::uint8_t> into, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) into[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getU64le(std::span<const std::uint8_t> from, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{from[at + i]} << (8 * i);
    return value;
}

std::uint64_t blockCount(std::uint64_t start, std::uint64_t length) {
    if (length == 0) return 0;
    return (start + length - 1) / journalBlock - start / journalBlock + 1;
}

std::uint64_t oldBytesAt(std::uint64_t start, std::uint64_t length) {
    const std::uint64_t entriesEnd = entriesAt + entrySize * blockCount(start, length);
    const std::uint64_t boundary = (entriesEnd + journalBlock - 1) / journalBlock * journalBlock;
    return boundary + start % journalBlock;
}

// The region's pieces: at most copyBufferSize bytes, cut at the file's 4 KiB blocks, so
// that no block is written by two pieces.
std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t base = start / journalBlock * journalBlock;
    return std::min(end, base + ((at - base) / copyBufferSize + 1) * copyBufferSize);
}

std::uint64_t blockEnd(std::uint64_t at, std::uint64_t end) {
    return std::min(end, (at / journalBlock + 1) * journalBlock);
}

// What a journal's header says.
struct JournalHeader {
    ImageIdentity identity;
    std::uint64_t identityChecksum = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t blocks = 0;
    std::uint64_t oldAt = 0;
    std::uint64_t entriesChecksum = 0;
};

HeaderBytes headerBytes(const JournalHeader& header) {
    HeaderBytes bytes{};
    std::memcpy(bytes.data(), journalMagic.data(), journalMagic.size());
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[8 + i] = static_cast<std::uint8_t>(journalVersion >> (8 * i));
        bytes[12 + i] = static_cast<std::uint8_t>(journalHeaderSize >> (8 * i));
    }
    putU64le(bytes, 16, header.identity.length);
    putU64le(bytes, 24, header.identity.tableOffset);
    putU64le(bytes, 32, header.identity.tableLength);
    putU64le(bytes, 40, header.identityChecksum);
    putU64le(bytes, 48, header.start);
    putU64le(bytes, 56, header.length);
    putU64le(bytes, 64, header.blocks);
    putU64le(bytes, 72, header.oldAt);
    putU64le(bytes, 80, header.entriesChecksum);
    putU64le(bytes, headerChecksumAt, checksumOf(bytes.data(), headerChecksumAt));
    return bytes;
}

// Nothing when the bytes are no whole header of this version: a journal cut short.
std::optional<JournalHeader> parseHeader(const HeaderBytes& bytes) {
    if (std::memcmp(bytes.data(), journalMagic.data(), journalMagic.size()) != 0) return std::nullopt;
    if (getU64le(bytes, headerChecksumAt) != checksumOf(bytes.data(), headerChecksumAt)) return std::nullopt;
    const auto version = readU32le(bytes, 8), size = readU32le(bytes, 12);
    if (version != journalVersion || size != journalHeaderSize) return std::nullopt;
    JournalHeader header;
    header.identity = {getU64le(bytes, 16), getU64le(bytes, 24), getU64le(bytes, 32)};
    header.identityChecksum = getU64le(bytes, 40);
    header.start = getU64le(bytes, 48);
    header.length = getU64le(bytes, 56);
    header.blocks = getU64le(bytes, 64);
    header.oldAt = getU64le(bytes, 72);
    header.entriesChecksum = getU64le(bytes, 80);
    // The region lies in the image and the layout is the one its place gives.
    if (header.start > header.identity.length || header.length > header.identity.length - header.start ||
        header.length == 0 || header.blocks != blockCount(header.start, header.length) ||
        header.oldAt != oldBytesAt(header.start, header.length)) {
        return std::nullopt;
    }
    return header;
}

// The checksum of the image's header and section table, read through buffer: nothing
// when the file ends before them or a read fails, error then saying which (0 for the end).
std::optional<std::uint64_t> identityChecksum(const FileHandle& image, const ImageIdentity& identity,
                                              std::uint8_t* buffer, int& error) {
    StreamChecksum sum;
    const auto add = [&](std::uint64_t offset, std::size_t count) {
        const IoResult got = readFileAt(image, buffer, count, offset);
        error = got.error;
        if (got.count < count) return false;
        sum.add(buffer, count);
        return true;
    };
    if (!add(0, ImageHeader::size)) return std::nullopt;
    for (std::uint64_t done = 0; done < identity.tableLength;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(copyBufferSize, identity.tableLength - done));
        if (!add(identity.tableOffset + done, piece)) return std::nullopt;
        done += piece;
    }
    return sum.value();
}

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

// The checksums of each block's part of a piece that begins at file offset at.
template <typename Each>
void forEachBlock(const std::uint8_t* piece, std::uint64_t at, std::uint64_t end, Each each) {
    for (std::uint64_t block = at; block < end;) {
        const std::uint64_t next = blockEnd(block, end);
        each(checksumOf(piece + (block - at), static_cast<std::size_t>(next - block)));
        block = next;
    }
}

// A thread that takes no signals, so that they reach the thread that called the graft:
// the command's handlers and the host's (Ctrl-C) run there, and what they ask for is
// asked for there. Throws std::system_error when no thread can be had.
template <typename Work>
std::thread quietThread(Work work) {
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    std::thread thread;
    try {
        thread = std::thread(std::move(work));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return thread;
}

// How far the disk is asked to write ahead of a sync. Measured against graft --sync (the
// median ratio at 64 MiB and 1 GiB): 8 MiB 1.93 and 1.97, 2 MiB 1.78 and 1.86, 512 KiB
// 1.72 and 1.99.
constexpr std::uint64_t writebackStep = std::uint64_t{2} << 20;

// Asks the disk to write what was written of a file so far, a writebackStep at a time,
// from a thread of its own: handing the pages to the disk costs as much as copying
// them, and the sync that follows then finds little left to wait for. Where no thread
// can be had, the asks are made in place. Done before the file's sync.
class WriteBehind {
public:
    WriteBehind(const FileHandle& file, std::uint64_t from) : file_(file), mark_(from) {}
    ~WriteBehind() { finish(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void reached(std::uint64_t offset) {
        if (offset - mark_ < writebackStep) return;
        if (!started_) start();
        if (!thread_.joinable()) {
            startWriteback(file_, mark_, offset - mark_);
        } else {
            const std::lock_guard<std::mutex> hold(lock_);
            asked_ = offset;
            wake_.notify_one();
        }
        mark_ = offset;
    }

    void finish() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
            wake_.notify_one();
        }
        thread_.join();
    }

private:
    // Only a file written past a writebackStep gets a thread.
    void start() {
        started_ = true;
        asked_ = mark_;
        try {
            thread_ = quietThread([this, from = mark_] { run(from); });
        } catch (const std::system_error&) {
        }
    }

    void run(std::uint64_t from) {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return done_ || asked_ > from; });
            if (asked_ <= from) return;
            const std::uint64_t to = asked_;
            hold.unlock();
            startWriteback(file_, from, to - from);
            from = to;
            hold.lock();
        }
    }

    const FileHandle& file_;
    std::uint64_t mark_;
    std::uint64_t asked_ = 0;
    bool started_ = false, done_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
};

// The checksums of one piece's blocks of new bytes, and how its read went.
struct PieceSums {
    std::array<std::uint64_t, copyBufferSize / journalBlock + 1> sums{};
    IoResult read;
};

// The checksums of the new bytes, a piece at a time in the region's order. A model read
// from a file of more than a few pieces is read and checksummed ahead by a thread of its
// own, while the journal takes the old bytes; anything else, in place.
class NewSums {
public:
    NewSums(const NewBytes& bytes, std::uint8_t* buffer) : bytes_(bytes), buffer_(buffer) {
        if (!bytes.file || bytes.length < aheadFrom) return;
        try {
            thread_ = quietThread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~NewSums() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            quit_ = true;
            wake_.notify_all();
        }
        thread_.join();
    }
    NewSums(const NewSums&) = delete;
    NewSums& operator=(const NewSums&) = delete;

    // The piece [at, next): its checksums, valid until the next call.
    const PieceSums& take(std::uint64_t at, std::uint64_t next) {
        if (!thread_.joinable()) {
            sum(at, next, here_);
            return here_;
        }
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return made_ > taken_; });
        here_ = ring_[taken_ % ring_.size()];
        ++taken_;
        wake_.notify_all();
        return here_;
    }

private:
    static constexpr std::uint64_t aheadFrom = 4 * copyBufferSize;

    void sum(std::uint64_t at, std::uint64_t next, PieceSums& into) const {
        const auto count = static_cast<std::size_t>(next - at);
        const std::uint8_t* fresh = newPiece(bytes_, at, count, buffer_, into.read);
        if (into.read.count < count) return;
        std::size_t blocks = 0;
        forEachBlock(fresh, at, next, [&](std::uint64_t value) { into.sums[blocks++] = value; });
    }

    void run() {
        const std::uint64_t start = bytes_.start, end = start + bytes_.length;
        for (std::uint64_t at = start; at < end;) {
            const std::uint64_t next = pieceEnd(at, start, end);
            PieceSums piece;
            sum(at, next, piece);
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [&] { return quit_ || made_ - taken_ < ring_.size(); });
            if (quit_) return;
            ring_[made_ % ring_.size()] = piece;
            ++made_;
            wake_.notify_all();
            if (piece.read.count < next - at) return;  // the reader stops at the failed piece
            at = next;
        }
    }

    const NewBytes& bytes_;
    std::uint8_t* buffer_;
    PieceSums here_;
    std::array<PieceSums, 8> ring_{};
    std::uint64_t made_ = 0, taken_ = 0;
    bool quit_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
};

[[nodiscard]] int syncOrSkip(bool step, const FileHandle& file) { return step ? syncFile(file) : 0; }

[[nodiscard]] int syncFolderOrSkip(bool step, const std::string& path) { return step ? syncFolderOf(path.c_str()) : 0; }

}  // namespace

std::uint64_t journalLength(std::uint64_t start, std::uint64_t length) {
    return oldBytesAt(start, length) + length;
}

AtomicGraft::AtomicGraft(const char* imagePath, const FileHandle& image, const ImageIdentity& identity,
                         const NewBytes& bytes, const JournalSteps& steps)
    : imagePath_(imagePath), journalPath_(journalPath(imagePath)), image_(image), identity_(identity),
      bytes_(bytes), steps_(steps) {}

bool AtomicGraft::obtainBuffers() {
    // Every piece but the first begins a block: the old bytes are held at their place within
    // their block, and the new bytes read from a file where neither their read nor their
    // write falls in the slow class (see obtainCopyBuffer).
    if (!old_) old_ = obtainCopyBuffer(copyBufferSize, 0, 0);
    if (bytes_.file && !fresh_) {
        fresh_ = obtainCopyBuffer(copyBufferSize, (journalBlock - bytes_.start % journalBlock) % journalBlock, 0);
    }
    return old_ && (!bytes_.file || fresh_);
}

Outcome AtomicGraft::begin(Outcome outcome, const StopRequest& stop) {
    const std::uint64_t start = bytes_.start, end = start + bytes_.length;
    JournalHeader header;
    header.identity = identity_;
    header.start = start;
    header.length = bytes_.length;
    header.blocks = blockCount(start, bytes_.length);
    header.oldAt = oldBytesAt(start, bytes_.length);
    if (!obtainBuffers()) return refused(outcome, Reason::bufferUnobtainable);
    std::array<std::uint8_t, entryBufferSize> entries{};

    if (const int error = createFile(journalPath_.c_str(), 0600, journal_, true)) {
        return refused(outcome, Reason::journalUnwritable, error);
    }
    // From here on a refusal removes what was made of the journal.
    const auto abandon = [&](Outcome refusal) {
        journal_ = FileHandle();
        // Nothing of the image was written yet: a journal that cannot be removed holds
        // its bytes as they still are, so rolling it back later changes nothing.
        (void)removeFile(journalPath_.c_str());
        return refusal;
    };
    const auto unwritable = [&](int error) { return abandon(refused(outcome, Reason::journalUnwritable, error)); };
    if (const int error = reserveSpace(journal_, journalLength(start, bytes_.length))) return unwritable(error);
    int error = 0;
    const auto identity = identityChecksum(image_, identity_, old_.data, error);
    if (!identity) return abandon(refused(outcome, Reason::imageUnreadable, error));
    header.identityChecksum = *identity;

    StreamChecksum entriesSum;
    WriteBehind writeBehind(journal_, header.oldAt);
    NewSums newSums(bytes_, fresh_.data);
    std::size_t held = 0;          // entries in the buffer
    std::uint64_t entriesDone = 0;  // entries written before them
    const auto flushEntries = [&]() {
        const IoResult put = writeFileAt(journal_, entries.data(), held * entrySize, entriesAt + entriesDone * entrySize);
        if (put.count < held * entrySize) return put.error;
        entriesSum.add(entries.data(), held * entrySize);
        entriesDone += held;
        held = 0;
        return 0;
    };
    for (std::uint64_t at = start; at < end;) {
        if (stop && stop()) return abandon(refused(outcome, Reason::stopped));
        const std::uint64_t next = pieceEnd(at, start, end);
        const auto count = static_cast<std::size_t>(next - at);
        const PieceSums& fresher = newSums.take(at, next);
        if (fresher.read.count < count) {
            outcome.bytesRead = at - start + fresher.read.count;
            return abandon(refused(outcome, Reason::modelShortRead, fresher.read.error));
        }
        std::uint8_t* const old = old_.data + at % journalBlock;
        const IoResult got = readFileAt(image_, old, count, at);
        if (got.count < count) {
            outcome.bytesRead = got.count;
            return abandon(refused(outcome, Reason::sectionUnreadable, got.error));
        }
        std::size_t block = 0;
        int error = 0;
        forEachBlock(old, at, next, [&](std::uint64_t sum) {
            if (error != 0) return;
            putU64le(entries, held * entrySize, sum);
            putU64le(entries, held * entrySize + 8, fresher.sums[block++]);
            if (++held == entryBufferSize / entrySize) error = flushEntries();
        });
        if (error != 0) return unwritable(error);
        const IoResult put = writeFileAt(journal_, old, count, header.oldAt + (at - start));
        if (put.count < count) return unwritable(put.error);
        writeBehind.reached(header.oldAt + (next - start));
        at = next;
    }
    if (held > 0) {
        if (const int error = flushEntries()) return unwritable(error);
    }
    header.entriesChecksum = entriesSum.value();
    const HeaderBytes bytes = headerBytes(header);
    if (const IoResult put = writeFileAt(journal_, bytes.data(), bytes.size(), 0); put.count < bytes.size()) {
        return unwritable(put.error);
    }
    writeBehind.finish();
    if (const int error = syncOrSkip(steps_.syncJournal, journal_)) return unwritable(error);
    if (const int error = syncFolderOrSkip(steps_.syncName, journalPath_)) return unwritable(error);
    return outcome;
}

Outcome AtomicGraft::write(Outcome outcome, const StopRequest& stop, const ProgressReport& progress) {
    const std::uint64_t start = bytes_.start, end = start + bytes_.length;
    const std::uint64_t blocks = blockCount(start, bytes_.length);
    // The journal's entries, read back a buffer at a time.
    std::array<std::uint8_t, entryBufferSize> entries{};
    std::uint64_t entriesFrom = 0, entriesHeld = 0;
    const auto expected = [&](std::uint64_t index, std::uint64_t& sum) {
        if (index < entriesFrom || index >= entriesFrom + entriesHeld) {
            entriesFrom = index;
            entriesHeld = std::min<std::uint64_t>(entryBufferSize / entrySize, blocks - index);
            const auto count = static_cast<std::size_t>(entriesHeld * entrySize);
            const IoResult got = readFileAt(journal_, entries.data(), count, entriesAt + index * entrySize);
            if (got.count < count) {
                entriesHeld = 0;
                return got.error != 0 ? got.error : EIO;
            }
        }
        sum = getU64le(entries, static_cast<std::size_t>((index - entriesFrom) * entrySize + 8));
        return 0;
    };
    if (!obtainBuffers()) return refused(outcome, Reason::bufferUnobtainable);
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
        if (same && journal_.isOpen()) {
            std::uint64_t index = block;
            forEachBlock(fresh, at, next, [&](std::uint64_t sum) {
                std::uint64_t want = 0;
                if (error == 0 && same) error = expected(index++, want);
                same = same && error == 0 && sum == want;
            });
        }
        if (error != 0) return refused(outcome, Reason::journalUnreadable, error);
        if (!same) return refused(outcome, Reason::modelFailedMidway, got.error);
        written_ = next - start;
        const IoResult put = writeFileAt(image_, fresh, count, at);
        outcome.bytesWritten = at - start + put.count;
        if (put.count < count) return refused(outcome, Reason::writeFailed, put.error);
        if (progress) progress(outcome.bytesWritten, bytes_.length);
        writeBehind.reached(next);
        block += blockCount(at, count);
        at = next;
    }
    writeBehind.finish();
    if (const int error = syncOrSkip(steps_.syncImage, image_)) return refused(outcome, Reason::syncFailed, error);
    return outcome;
}

Outcome AtomicGraft::commit(Outcome outcome) {
    if (const int error = removeFile(journalPath_.c_str())) return refused(outcome, Reason::journalUnwritable, error);
    journal_ = FileHandle();
    if (const int error = syncFolderOrSkip(steps_.syncRemoval, journalPath_)) {
        return refused(outcome, Reason::commitUnsynced, error);
    }
    return outcome;
}

int AtomicGraft::rollBack() {
    const std::uint64_t start = bytes_.start, end = start + written_;
    const std::uint64_t oldAt = oldBytesAt(start, bytes_.length);
    if (!journal_.isOpen()) return EBADF;  // only where a test left the journal out
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t next = pieceEnd(at, start, end);
        const auto count = static_cast<std::size_t>(next - at);
        std::uint8_t* const old = old_.data + at % journalBlock;
        const IoResult got = readFileAt(journal_, old, count, oldAt + (at - start));
        if (got.count < count) return got.error != 0 ? got.error : EIO;
        const IoResult put = writeFileAt(image_, old, count, at);
        if (put.count < count) return put.error;
        at = next;
    }
    if (const int error = syncFile(image_)) return error;
    journal_ = FileHandle();
    if (const int error = removeFile(journalPath_.c_str())) return error;
    return syncFolderOf(journalPath_.c_str());
}

int lookForJournal(const char* imagePath, bool& present) {
    struct stat info {};
    const int error = statPath(journalPath(imagePath).c_str(), info, false);
    present = error == 0;
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return 0;
    return error;
}

namespace {

// A journal is acted on only when whoever may write the image made it: a regular file
// of one name, owned by the image's owner or by this user, that no one else may write.
bool trusted(const struct stat& journal, const struct stat& image) {
    return S_ISREG(journal.st_mode) && journal.st_nlink == 1 &&
           (journal.st_uid == image.st_uid || journal.st_uid == ::geteuid()) &&
           (journal.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Outcome discard(const std::string& path, Outcome outcome) {
    if (const int error = removeFile(path.c_str()); error != 0 && error != ENOENT) {
        return refused(outcome, Reason::recoveryFailed, error);
    }
    if (const int error = syncFolderOf(path.c_str())) return refused(outcome, Reason::recoveryFailed, error);
    outcome.recovery = Recovery::discarded;
    return outcome;
}

// Whether each block's part of the region, read piece by piece from file at offset
// (the region's start there), has the checksum that pick takes of its entry. failed says
// what stopped a read.
template <typename Pick>
[[nodiscard]] bool blocksMatch(const FileHandle& file, std::uint64_t offset, const FileHandle& journal, const JournalHeader& header,
                 std::uint8_t* buffer, IoResult& failed, Pick pick) {
    const std::uint64_t start = header.start, end = start + header.length;
    std::array<std::uint8_t, (copyBufferSize / journalBlock + 1) * entrySize> entries{};
    std::uint64_t firstBlock = 0;
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t next = pieceEnd(at, start, end);
        const auto count = static_cast<std::size_t>(next - at);
        const std::size_t blocks = static_cast<std::size_t>(blockCount(at, count));
        const IoResult listed = readFileAt(journal, entries.data(), blocks * entrySize, entriesAt + firstBlock * entrySize);
        const IoResult got = readFileAt(file, buffer, count, offset + (at - start));
        if (listed.count < blocks * entrySize || got.count < count) {
            failed = listed.count < blocks * entrySize ? listed : got;
            return false;
        }
        bool each = true;
        std::size_t block = 0;
        forEachBlock(buffer, at, next, [&](std::uint64_t sum) {
            each = each && pick(sum, getU64le(entries, block * entrySize), getU64le(entries, block * entrySize + 8));
            ++block;
        });
        if (!each) return false;
        firstBlock += blocks;
        at = next;
    }
    return true;
}

// Whether the journal is whole: its entries' checksum holds, and each block of its old
// bytes has the checksum its entry gives.
[[nodiscard]] bool wholeJournal(const FileHandle& journal, const JournalHeader& header, std::uint8_t* buffer, IoResult& failed) {
    StreamChecksum sum;
    const std::uint64_t length = header.blocks * entrySize;
    for (std::uint64_t done = 0; done < length;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(copyBufferSize, length - done));
        const IoResult got = readFileAt(journal, buffer, piece, entriesAt + done);
        if (got.count < piece) {
            failed = got;
            return false;
        }
        sum.add(buffer, piece);
        done += piece;
    }
    if (sum.value() != header.entriesChecksum) return false;
    return blocksMatch(journal, header.oldAt, journal, header, buffer, failed,
                       [](std::uint64_t got, std::uint64_t old, std::uint64_t) { return got == old; });
}

// Whether every block of the region holds either its old bytes or its new ones.
[[nodiscard]] bool blocksOldOrNew(const FileHandle& image, const FileHandle& journal, const JournalHeader& header,
                    std::uint8_t* buffer, IoResult& failed) {
    return blocksMatch(image, header.start, journal, header, buffer, failed,
                       [](std::uint64_t got, std::uint64_t old, std::uint64_t fresh) { return got == old || got == fresh; });
}

}  // namespace

Outcome recoverImage(const char* imagePath, const FileHandle& image, std::uint64_t imageLength, Outcome outcome) {
    const std::string path = journalPath(imagePath);
    bool present = false;
    if (const int error = lookForJournal(imagePath, present)) return refused(outcome, Reason::journalUnreadable, error);
    if (!present) return outcome;
    FileHandle journal;
    if (const int error = openFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, journal)) {
        if (error == ENOENT) return outcome;  // removed meanwhile by a program that ignores the lock
        if (error == ELOOP || error == ENXIO) return refused(outcome, Reason::journalUntrusted);
        return refused(outcome, Reason::journalUnreadable, error);
    }
    struct stat journalInfo {}, imageInfo {};
    if (const int error = statFile(journal, journalInfo)) return refused(outcome, Reason::journalUnreadable, error);
    if (const int error = statFile(image, imageInfo)) return refused(outcome, Reason::journalUnreadable, error);
    if (!trusted(journalInfo, imageInfo)) return refused(outcome, Reason::journalUntrusted);

    HeaderBytes bytes{};
    const IoResult got = readFileAt(journal, bytes.data(), bytes.size(), 0);
    if (got.error != 0) return refused(outcome, Reason::journalUnreadable, got.error);
    const auto header = got.count == bytes.size() ? parseHeader(bytes) : std::nullopt;
    // A journal that is not whole was never synced: the image was not written yet.
    if (!header || static_cast<std::uint64_t>(journalInfo.st_size) != journalLength(header->start, header->length)) {
        journal = FileHandle();
        return discard(path, outcome);
    }
    CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, header->start, header->oldAt);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    IoResult failed;
    if (!wholeJournal(journal, *header, buffer.data, failed)) {
        if (failed.error != 0 || failed.count != 0) return refused(outcome, Reason::journalUnreadable, failed.error);
        journal = FileHandle();
        return discard(path, outcome);
    }
    // Only the image it was made for: its length, its header and table, and each block
    // of the region old or new. Anything else at the path is another file.
    if (imageLength != header->identity.length) return refused(outcome, Reason::journalStale);
    int error = 0;
    const auto identity = identityChecksum(image, header->identity, buffer.data, error);
    if (error != 0) return refused(outcome, Reason::journalUnreadable, error);
    if (identity != header->identityChecksum) return refused(outcome, Reason::journalStale);
    if (!blocksOldOrNew(image, journal, *header, buffer.data, failed)) {
        if (failed.error != 0) return refused(outcome, Reason::journalUnreadable, failed.error);
        return refused(outcome, Reason::journalStale);
    }
    // Rolled back in the pieces the graft wrote in, then made durable before the journal goes.
    const std::uint64_t start = header->start, end = start + header->length;
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t next = pieceEnd(at, start, end);
        const auto count = static_cast<std::size_t>(next - at);
        const IoResult old = readFileAt(journal, buffer.data, count, header->oldAt + (at - start));
        if (old.count < count) return refused(outcome, Reason::recoveryFailed, old.error != 0 ? old.error : EIO);
        const IoResult put = writeFileAt(image, buffer.data, count, at);
        if (put.count < count) return refused(outcome, Reason::recoveryFailed, put.error);
        at = next;
    }
    if (const int error = syncFile(image)) return refused(outcome, Reason::recoveryFailed, error);
    journal = FileHandle();
    outcome = discard(path, outcome);
    if (outcome.ok()) outcome.recovery = Recovery::rolledBack;
    return outcome;
}

}  // namespace imagegraft
