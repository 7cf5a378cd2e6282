#pragma once

// The atomic graft's helper threads, and what they share with it: the new bytes a piece
// at a time, the model read and checksummed ahead, and the pages handed to the disk
// as they are written. Used by the atomic graft only.

#include <pthread.h>
#include <signal.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "image/checksum.h"
#include "image/journal_format.h"
#include "image/limits.h"
#include "image/posix_file.h"

namespace imagegraft {

// The bytes a graft writes, length bytes at start of the image: held whole in memory, or
// read from a file at offset 0 on.
struct NewBytes {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    const std::uint8_t* whole = nullptr;
    const FileHandle* file = nullptr;
};

// The new bytes of [at, at + count) of the region, from memory or read from the model
// into buffer.
inline const std::uint8_t* newPiece(const NewBytes& bytes, std::uint64_t at, std::size_t count, std::uint8_t* buffer,
                                    IoResult& got) {
    const std::uint64_t position = at - bytes.start;
    if (bytes.whole) {
        got = {count, 0};
        return bytes.whole + position;
    }
    got = readFileAt(*bytes.file, buffer, count, position);
    return buffer;
}


// A thread that takes no signals, so that they reach the thread that called the graft:
// the command's handlers and the host's (Ctrl-C) run there, and what they ask for is
// asked for there. Throws std::system_error when no thread can be had.
template <typename Work>
inline std::thread quietThread(Work work) {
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
inline constexpr std::uint64_t writebackStep = std::uint64_t{2} << 20;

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
        forEachBlock(at, next, [&](std::uint64_t block, std::size_t part) {
            into.sums[blocks++] = checksumOf(fresh + (block - at), part);
        });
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

}  // namespace imagegraft
