#include "image/posix_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "image/limits.h"

namespace imagegraft {
namespace {

const SystemCalls systemOwn{
    [](const char* path, int flags) { return ::open(path, flags); },
    [](int fd, struct stat* info) { return ::fstat(fd, info); },
    [](const char* path, struct stat* info, int flags) { return ::fstatat(AT_FDCWD, path, info, flags); },
    [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); },
    [](int fd, void* into, std::size_t count, off_t offset) { return ::pread(fd, into, count, offset); },
    [](int fd, const void* from, std::size_t count, off_t offset) { return ::pwrite(fd, from, count, offset); },
    [](int fd, int operation) { return ::flock(fd, operation); },
    [](int fd) { return ::fdatasync(fd); },
    [](int fd) { return ::close(fd); },
    [](int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); },
    [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
    [](int fd) { return ::fsync(fd); },
    [](int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
        return ::renameat2(fromFolder, from, toFolder, to, flags);
    },
    [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
        return ::linkat(fromFolder, from, toFolder, to, flags);
    },
    []() { return ::getpid(); },
    [](int fd, int lowest) { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); },
    [](int fd, const void* from, std::size_t count) { return ::write(fd, from, count); },
    [](int fd, off_t length) { return ::fallocate(fd, 0, 0, length); },
    [](const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); },
    [](const char* path, struct statvfs* info) { return ::statvfs(path, info); },
    [](int fd, off_t offset, off_t length) { return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE); },
    [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
    [](const char* path, char* into, std::size_t size) { return ::readlink(path, into, size); },
    [](int fd, const char* name, void* into, std::size_t size) { return ::fgetxattr(fd, name, into, size); },
    [](int fd, const char* name, const void* from, std::size_t size) { return ::fsetxattr(fd, name, from, size, 0); },
    [](int fd, const char* name) { return ::fremovexattr(fd, name); },
    [](const char* path, char* into) { return ::realpath(path, into); },
    [](int folder, const char* name, int flags) { return ::openat(folder, name, flags); },
    [](int folder, const char* name, struct stat* info, int flags) { return ::fstatat(folder, name, info, flags); },
    [](int folder, const char* name) { return ::unlinkat(folder, name, 0); },
    [](int fd, std::uint64_t* mount) {
        struct statx info {};
        const int result = ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info);
        *mount = result == 0 && (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
        return result;
    },
    [](int to, int from) { return ::ioctl(to, FICLONE, from); },
    [](int from, off_t fromOffset, int to, off_t toOffset, std::size_t count) {
        return ::copy_file_range(from, &fromOffset, to, &toOffset, count, 0);
    },
    [](int fd, off_t length) { return ::ftruncate(fd, length); },
    [](int fd, void* into, std::size_t count) { return ::read(fd, into, count); },
};

SystemCalls inUse = systemOwn;

// Larger counts are split: Linux moves at most about 2 GiB in one call anyway.
constexpr std::size_t largestCall = std::size_t{1} << 30;

off_t asOffset(std::uint64_t offset) { return static_cast<off_t>(offset); }

}  // namespace

SystemCalls& systemCalls() { return inUse; }

const SystemCalls& realSystemCalls() { return systemOwn; }

FileHandle::~FileHandle() {
    if (fd_ >= 0) inUse.closeFile(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) inUse.closeFile(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int FileHandle::close() {
    const int fd = fd_;
    fd_ = -1;
    // No retry on EINTR: Linux has released the descriptor by then, and a second close
    // could close another thread's file.
    return inUse.closeFile(fd) == 0 ? 0 : errno;
}

namespace {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened
// later takes its place: true when none is closed any more. It is made with the system's
// own calls, being no step of an operation: should it fail, take() still moves a file
// that lands there.
[[nodiscard]] bool fill() {
    for (;;) {
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        if (fd > 2) {
            ::close(fd);
            return true;
        }
    }
}

std::atomic<bool> filledOnce{false};

// Before the process's first file is opened, so that a host started with them closed
// never has one of our files there, even for a moment.
void fillStandardDescriptorsOnce() {
    // Should it fail, take() still moves a file that lands below 3.
    if (!filledOnce.load(std::memory_order_relaxed) && !filledOnce.exchange(true)) (void)fill();
}

// Takes a descriptor just opened: 0, or the errno of the failure. One below 3 (the host
// closed one since) is moved above the standard ones, and /dev/null put in its place.
[[nodiscard]] int take(int fd, FileHandle& file) {
    if (fd < 0) return errno;
    FileHandle opened(fd);
    if (fd <= 2) {
        const int moved = inUse.duplicateAbove(fd, 3);
        if (moved < 0) return errno;
        opened = FileHandle(moved);
        // The file is above 2 now; /dev/null in its old place only keeps the next one
        // from landing there, and that one is moved as this one was.
        (void)fill();
    }
    file = std::move(opened);
    return 0;
}

[[nodiscard]] int create(int folder, const char* name, int flags, mode_t mode, FileHandle& file) {
    fillStandardDescriptorsOnce();
    int fd;
    do {
        fd = inUse.createIn(folder, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return take(fd, file);
}

}  // namespace

bool fillStandardDescriptors() {
    filledOnce = true;
    return fill();
}

int openFile(const char* path, int flags, FileHandle& file) {
    fillStandardDescriptorsOnce();
    int fd;
    do {
        fd = inUse.openFile(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return take(fd, file);
}

bool canNameUnnamedFiles() {
    struct stat info {};
    return statPath("/proc/self/fd", info, true) == 0 && S_ISDIR(info.st_mode);
}

int changeMode(const FileHandle& file, mode_t mode) { return inUse.changeMode(file.fd(), mode) == 0 ? 0 : errno; }

int changeOwner(const FileHandle& file, uid_t owner, gid_t group) {
    return inUse.changeOwner(file.fd(), owner, group) == 0 ? 0 : errno;
}

int duplicateFile(const FileHandle& file, FileHandle& copy) {
    const int fd = inUse.duplicateAbove(file.fd(), 3);
    if (fd < 0) return errno;
    copy = FileHandle(fd);
    return 0;
}

int resolveLinks(const std::string& path, std::string& resolved) {
    resolved = path;
    for (int links = 0; links < 40; ++links) {
        std::string target(4096, '\0');
        const ssize_t got = inUse.readLink(resolved.c_str(), target.data(), target.size());
        if (got < 0) return errno == EINVAL && links > 0 ? 0 : errno;  // EINVAL: no link any more
        target.resize(static_cast<std::size_t>(got));
        if (target.empty()) return ENOENT;
        if (target.front() != '/') {
            const auto slash = resolved.rfind('/');
            if (slash != std::string::npos) target = resolved.substr(0, slash + 1) + target;
        }
        resolved = std::move(target);
    }
    return ELOOP;
}

std::string folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string(".")
           : slash == 0                    ? std::string("/")
                                           : std::string(path.substr(0, slash));
}

int mayCreateIn(const char* folder) { return inUse.accessPath(folder, R_OK | W_OK | X_OK) == 0 ? 0 : errno; }

int freeSpace(const char* path, std::uint64_t& bytes, std::uint64_t& longestName) {
    struct statvfs info {};
    if (inUse.spaceOf(path, &info) != 0) return errno;
    bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    longestName = info.f_namemax;
    return 0;
}

int openFolderOf(const char* path, FileHandle& folder) {
    return openFile(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY, folder);
}

int syncFolder(const FileHandle& folder) { return syncFileWhole(folder); }

int openFileIn(const FileHandle& folder, const char* name, int flags, FileHandle& file) {
    fillStandardDescriptorsOnce();
    int fd;
    do {
        fd = inUse.openIn(folder.fd(), name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return take(fd, file);
}

int statIn(const FileHandle& folder, const char* name, struct stat& info) {
    return inUse.statIn(folder.fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int createFileIn(const FileHandle& folder, const char* name, mode_t mode, FileHandle& file, bool readable) {
    return create(folder.fd(), name, (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL, mode, file);
}

int createUnnamedFileIn(const FileHandle& folder, mode_t mode, FileHandle& file, bool readable) {
    return create(folder.fd(), ".", (readable ? O_RDWR : O_WRONLY) | O_TMPFILE, mode, file);
}

int linkOpenFileIn(const FileHandle& file, const FileHandle& folder, const char* name) {
    // Through /proc, as linkat(AT_EMPTY_PATH) would need a privilege users lack.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    return inUse.linkIn(AT_FDCWD, self.c_str(), folder.fd(), name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int renameFileIn(const FileHandle& folder, const char* from, const char* to, bool replace) {
    const int at = folder.fd();
    if (inUse.renameIn(at, from, at, to, replace ? 0 : RENAME_NOREPLACE) == 0) return 0;
    if (replace || (errno != EINVAL && errno != ENOSYS)) return errno;
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (inUse.linkIn(at, from, at, to, 0) != 0) return errno;
    const int error = removeFileIn(folder, from);
    // Two names for one file is no rename: undo the link. Should that fail too, the
    // first failure is the one to report.
    if (error != 0) (void)removeFileIn(folder, to);
    return error;
}

int removeFileIn(const FileHandle& folder, const char* name) {
    return inUse.removeIn(folder.fd(), name) == 0 ? 0 : errno;
}

int removeFile(const char* path) { return inUse.removeIn(AT_FDCWD, path) == 0 ? 0 : errno; }

int statPath(const char* path, struct stat& info, bool followLinks) {
    return inUse.statPath(path, &info, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

pid_t processId() { return inUse.processId(); }

int statFile(const FileHandle& file, struct stat& info) { return inUse.statFile(file.fd(), &info) == 0 ? 0 : errno; }

int fileLength(const FileHandle& file, const struct stat& info, std::uint64_t& length) {
    if (S_ISREG(info.st_mode)) {
        length = static_cast<std::uint64_t>(info.st_size);
        return 0;
    }
    const off_t end = inUse.seek(file.fd(), 0, SEEK_END);
    if (end < 0) return errno;
    length = static_cast<std::uint64_t>(end);
    return 0;
}

IoResult readFileAt(const FileHandle& file, void* into, std::size_t count, std::uint64_t offset) {
    IoResult result;
    auto* bytes = static_cast<unsigned char*>(into);
    while (result.count < count) {
        const std::size_t ask = std::min(count - result.count, largestCall);
        const ssize_t got = inUse.readAt(file.fd(), bytes + result.count, ask, asOffset(offset + result.count));
        if (got < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (got == 0) break;
        result.count += static_cast<std::size_t>(got);
    }
    return result;
}

IoResult readStream(int fd, void* into, std::size_t count, const StopRequest& stop) {
    IoResult result;
    auto* bytes = static_cast<unsigned char*>(into);
    while (result.count < count) {
        const ssize_t got = inUse.readOn(fd, bytes + result.count, std::min(count - result.count, largestCall));
        if (got < 0) {
            // A signal meant to stop the work interrupts a read that may wait for ever.
            if (errno == EINTR && !(stop && stop())) continue;
            result.error = errno;
            break;
        }
        if (got == 0) break;
        result.count += static_cast<std::size_t>(got);
    }
    return result;
}

namespace {

// Writes count bytes through write(bytes, ask, done), which writes ask bytes of them
// after the done already written: what was written, and the errno that stopped it. A
// write that moves nothing and names no error stops it with nothingWritten.
template <typename Write>
IoResult writeAll(const void* from, std::size_t count, int nothingWritten, Write write) {
    IoResult result;
    const auto* bytes = static_cast<const unsigned char*>(from);
    while (result.count < count) {
        const ssize_t put = write(bytes + result.count, std::min(count - result.count, largestCall), result.count);
        if (put < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (put == 0) {
            result.error = nothingWritten;
            break;
        }
        result.count += static_cast<std::size_t>(put);
    }
    return result;
}

// Writes count bytes onto a stream, in order.
IoResult writeOnStream(int fd, const std::uint8_t* bytes, std::size_t count) {
    return writeAll(bytes, count, EIO,
                    [fd](const unsigned char* at, std::size_t ask, std::size_t) { return inUse.writeOn(fd, at, ask); });
}

}  // namespace

IoResult writeFileAt(const FileHandle& file, const void* from, std::size_t count, std::uint64_t offset) {
    // A write to a file that moves nothing and names no error: the disk took no more.
    return writeAll(from, count, ENOSPC, [&file, offset](const unsigned char* at, std::size_t ask, std::size_t done) {
        return inUse.writeAt(file.fd(), at, ask, asOffset(offset + done));
    });
}

namespace {

// The copy of length bytes from a file, a piece at a time through buffer, each piece
// handed to put; with reading alone, only read through.
template <typename Put>
CopyResult copyThrough(const FileHandle& from, std::uint64_t fromOffset, std::uint64_t length, std::uint8_t* buffer,
                       std::size_t bufferSize, const StopRequest& stop, const ProgressReport& progress, bool reading,
                       Put put) {
    CopyResult result;
    while (result.read < length) {
        if (stop && stop()) {
            result.stop = CopyStop::stopped;
            return result;
        }
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, length - result.read));
        const IoResult got = readFileAt(from, buffer, piece, fromOffset + result.read);
        result.read += got.count;
        if (got.count < piece) {
            result.error = got.error;
            result.stop = CopyStop::source;
            return result;
        }
        if (reading) {
            if (progress) progress(result.read, length);
            continue;
        }
        const IoResult written = put(buffer, piece, result.written);
        result.written += written.count;
        if (written.count < piece) {
            result.error = written.error;
            result.stop = CopyStop::destination;
            return result;
        }
        if (progress) progress(result.written, length);
    }
    return result;
}

}  // namespace

CopyResult copyToStream(const FileHandle& from, std::uint64_t fromOffset, int to, std::uint64_t length,
                        std::uint8_t* buffer, std::size_t bufferSize, const StopRequest& stop,
                        const ProgressReport& progress) {
    return copyThrough(from, fromOffset, length, buffer, bufferSize, stop, progress, false,
                       [to](const std::uint8_t* bytes, std::size_t count, std::uint64_t) {
                           return writeOnStream(to, bytes, count);
                       });
}

CopyResult copyFileBytes(const FileHandle& from, std::uint64_t fromOffset, const FileHandle* to, std::uint64_t toOffset,
                         std::uint64_t length, std::uint8_t* buffer, std::size_t bufferSize, const StopRequest& stop,
                         const ProgressReport& progress) {
    return copyThrough(from, fromOffset, length, buffer, bufferSize, stop, progress, to == nullptr,
                       [to, toOffset](const std::uint8_t* bytes, std::size_t count, std::uint64_t written) {
                           return writeFileAt(*to, bytes, count, toOffset + written);
                       });
}

CopyResult writeZeros(const FileHandle& to, std::uint64_t offset, std::uint64_t length, const std::uint8_t* zeros,
                      std::size_t bufferSize, const StopRequest& stop, const ProgressReport& progress) {
    CopyResult result;
    while (result.written < length) {
        if (stop && stop()) {
            result.stop = CopyStop::stopped;
            return result;
        }
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, length - result.written));
        const IoResult written = writeFileAt(to, zeros, piece, offset + result.written);
        result.written += written.count;
        if (written.count < piece) {
            result.error = written.error;
            result.stop = CopyStop::destination;
            return result;
        }
        if (progress) progress(result.written, length);
    }
    return result;
}

LockResult lockFile(const FileHandle& file, int operation, Deadline& deadline, const StopRequest& stop) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (inUse.lock(file.fd(), operation | LOCK_NB) == 0) return {LockOutcome::locked, 0};
        const int error = errno;
        if (error == EINTR) continue;
        if (error == ENOLCK || error == EOPNOTSUPP) return {LockOutcome::unsupported, error};
        if (error != EWOULDBLOCK) return {LockOutcome::failed, error};
        if (stop && stop()) return {LockOutcome::stopped, 0};
        if (deadline.passed()) return {LockOutcome::busy, error};
        std::this_thread::sleep_for(pause);
        // Short pauses: a reader that takes the lock again and again leaves only brief
        // gaps between its turns.
        pause = std::min(pause * 2, std::chrono::milliseconds(4));
    }
}

namespace {

// A sync of the descriptor, made again when a signal interrupts it; 0, or its errno.
int syncRetried(int (*sync)(int fd), const FileHandle& file) {
    int done;
    do {
        done = sync(file.fd());
    } while (done != 0 && errno == EINTR);
    return done == 0 ? 0 : errno;
}

}  // namespace

int syncFile(const FileHandle& file) { return syncRetried(inUse.syncData, file); }

int syncFileWhole(const FileHandle& file) { return syncRetried(inUse.syncAll, file); }

namespace {

constexpr std::size_t page = 4096;
// The block of a buffer of copyBufferSize, with room to place it.
constexpr std::size_t spareSize = copyBufferSize + 2 * page;

// The block kept, freed when the core is unloaded.
struct SpareBlock {
    std::atomic<std::uint8_t*> block{nullptr};
    ~SpareBlock() { delete[] block.exchange(nullptr); }
};
SpareBlock spare;

std::unique_ptr<std::uint8_t[], CopyBlockRelease> obtainBlock(std::size_t size) {
    if (size == spareSize) {
        if (std::uint8_t* kept = spare.block.exchange(nullptr)) return {kept, {size}};
    }
    return {obtainBuffer(size).release(), {size}};
}

}  // namespace

void CopyBlockRelease::operator()(std::uint8_t* block) const {
    std::uint8_t* none = nullptr;
    if (size == spareSize && spare.block.compare_exchange_strong(none, block)) return;
    delete[] block;
}

// A heap buffer of exactly the bytes it holds. It is not cleared first: every byte is
// read into before it is used, and clearing a model of megabytes costs as much as
// reading it.
CopyBuffer obtainCopyBuffer(std::size_t size, std::uint64_t readOffset, std::uint64_t writeOffset) {
    constexpr std::size_t near = 64;
    const std::size_t readPlace = readOffset % page, writePlace = writeOffset % page;
    // How far the write's place lies past the buffer's, within a page: slow when a few
    // bytes.
    const auto writeSlow = [&](std::size_t place) {
        const std::size_t past = (writePlace + page - place) % page;
        return past > 0 && past <= near;
    };
    std::size_t place = readPlace;
    if (writeSlow(place)) place = (place + page / 2) % page;
    CopyBuffer buffer;
    buffer.block = obtainBlock(size + 2 * page);
    if (!buffer.block) return buffer;
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.block.get());
    buffer.data = buffer.block.get() + (page - address % page) % page + place;
    return buffer;
}

std::unique_ptr<std::uint8_t[]> obtainZeros(std::size_t count) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[count]());
}

std::unique_ptr<std::uint8_t[]> obtainBuffer(std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max()) return nullptr;
    try {
        return std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace imagegraft
