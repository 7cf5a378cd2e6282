#include "image/file_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "image/limits.h"

namespace imagegraft {
namespace {

off_t asOffset(std::uint64_t offset) { return static_cast<off_t>(offset); }

// A stretch of the file that may hold data: [start, end).
struct Stretch {
    std::uint64_t start;
    std::uint64_t end;
};

// The next stretch of data at or past at, before end; none (start == end) when only a hole
// is left. Where the file system cannot tell holes, or a look fails, the rest is taken for
// data: copying zeros is never wrong.
Stretch nextData(const FileHandle& file, std::uint64_t at, std::uint64_t end) {
    const off_t data = systemCalls().seek(file.fd(), asOffset(at), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? Stretch{end, end} : Stretch{at, end};
    const std::uint64_t start = std::min(static_cast<std::uint64_t>(data), end);
    const off_t hole = systemCalls().seek(file.fd(), data, SEEK_HOLE);
    if (hole <= data) return {start, end};
    return {start, std::clamp(static_cast<std::uint64_t>(hole), start, end)};
}

// copy_file_range of one piece at the same offset of both, made again when a signal
// interrupts it: the bytes moved, 0 when the source has none there, or -1 with errno.
ssize_t copyInKernel(const FileHandle& from, const FileHandle& to, std::uint64_t at, std::uint64_t count) {
    ssize_t moved;
    do {
        moved =
            systemCalls().copyRange(from.fd(), asOffset(at), to.fd(), asOffset(at), static_cast<std::size_t>(count));
    } while (moved < 0 && errno == EINTR);
    return moved;
}

WholeCopy stoppedAt(WholeCopy copy, std::uint64_t at, CopyStop stop, int error = 0) {
    copy.result.read = copy.result.written = at;
    copy.result.stop = stop;
    copy.result.error = error;
    return copy;
}

// A clone copies the file as it is now: one that someone who ignores the lock cut short
// meanwhile is a source that ended early, and one lengthened is cut back to what was
// measured.
WholeCopy afterClone(const FileHandle& to, std::uint64_t length, const ProgressReport& progress) {
    WholeCopy copy;
    copy.way = CopyWay::shared;
    struct stat made {};
    if (const int error = statFile(to, made)) return stoppedAt(copy, 0, CopyStop::destination, error);
    const auto cloned = static_cast<std::uint64_t>(made.st_size);
    if (cloned < length) return stoppedAt(copy, cloned, CopyStop::source);
    if (cloned > length && systemCalls().setLength(to.fd(), asOffset(length)) != 0) {
        return stoppedAt(copy, length, CopyStop::destination, errno);
    }
    copy.result.read = copy.result.written = length;
    if (progress) progress(length, length);
    return copy;
}

}  // namespace

WholeCopy copyWholeFile(const FileHandle& from, const FileHandle& to, std::uint64_t length, std::uint8_t* buffer,
                        std::size_t bufferSize, const StopRequest& stop, const ProgressReport& progress) {
    WholeCopy copy;
    if (stop && stop()) return stoppedAt(copy, 0, CopyStop::stopped);
    if (systemCalls().cloneFile(to.fd(), from.fd()) == 0) return afterClone(to, length, progress);
    // Not shared (another file system, one that cannot, a block device): the copy is
    // made whole, its holes left as holes by giving it its length first.
    if (systemCalls().setLength(to.fd(), asOffset(length)) != 0) {
        return stoppedAt(copy, 0, CopyStop::destination, errno);
    }
    copy.way = CopyWay::buffered;
    bool inKernel = true;  // until copy_file_range refuses once
    std::uint64_t at = 0, dataEnd = 0;
    while (at < length) {
        const Stretch data = nextData(from, at, length);
        if (data.start >= data.end) break;
        at = data.start;
        while (at < data.end) {
            if (stop && stop()) return stoppedAt(copy, at, CopyStop::stopped);
            if (inKernel) {
                const ssize_t moved = copyInKernel(from, to, at, std::min(copyRangePiece, data.end - at));
                if (moved > 0) {
                    // Handed to the disk now, so that the sync that follows waits for
                    // little; a failure here only leaves more to that sync.
                    (void)systemCalls().startWriteback(to.fd(), asOffset(at), static_cast<off_t>(moved));
                    at += static_cast<std::uint64_t>(moved);
                    copy.way = CopyWay::inKernel;
                    if (progress) progress(at, length);
                    continue;
                }
                // Refused (another file system, a file system or file kind it does not
                // serve) or come to the source's end: the reads and writes below go on,
                // and say which of the two failed, if one did.
                inKernel = false;
            }
            const std::uint64_t base = at;
            const CopyResult rest = copyFileBytes(from, at, &to, at, data.end - at, buffer, bufferSize, stop,
                                                  [&](std::uint64_t done, std::uint64_t) {
                                                      if (progress) progress(base + done, length);
                                                  });
            if (rest.stop != CopyStop::none) {
                copy = stoppedAt(copy, base + rest.read, rest.stop, rest.error);
                copy.result.written = base + rest.written;
                return copy;
            }
            at = data.end;
        }
        dataEnd = data.end;
    }
    // A file that ends in a hole is still as long as it was measured: one cut short
    // meanwhile, by someone who ignores the lock, ended early.
    if (dataEnd < length) {
        std::uint8_t last = 0;
        const IoResult got = readFileAt(from, &last, 1, length - 1);
        if (got.count < 1) return stoppedAt(copy, dataEnd, CopyStop::source, got.error);
    }
    copy.result.read = copy.result.written = length;
    if (progress && dataEnd < length) progress(length, length);
    return copy;
}

}  // namespace imagegraft
