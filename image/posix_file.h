#pragma once

// The file layer: every system call the image core makes goes through here, on POSIX
// descriptors. Reads and writes loop on short counts and retry EINTR; every failure
// comes back with its errno.
//
// The calls are made through the table systemCalls(): tests replace its entries one by
// one to fail, interrupt or cut short any one call of an operation.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace imagegraft {

struct SystemCalls {
    int (*openFile)(const char* path, int flags);
    int (*statFile)(int fd, struct stat* info);
    int (*statPath)(const char* path, struct stat* info, int flags);  // fstatat
    off_t (*seek)(int fd, off_t offset, int whence);
    ssize_t (*readAt)(int fd, void* into, std::size_t count, off_t offset);
    ssize_t (*writeAt)(int fd, const void* from, std::size_t count, off_t offset);
    int (*lock)(int fd, int operation);
    int (*syncData)(int fd);
    int (*closeFile)(int fd);
    int (*createIn)(int folder, const char* name, int flags, mode_t mode);  // openat(O_CREAT or O_TMPFILE)
    int (*changeMode)(int fd, mode_t mode);
    int (*syncAll)(int fd);  // fsync, for a folder
    int (*renameIn)(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);  // renameat2
    int (*linkIn)(int fromFolder, const char* from, int toFolder, const char* to, int flags);         // linkat
    pid_t (*processId)();
    int (*duplicateAbove)(int fd, int lowest);                                            // fcntl(F_DUPFD_CLOEXEC)
    ssize_t (*writeOn)(int fd, const void* from, std::size_t count);                      // write(), for streams
    int (*reserve)(int fd, off_t length);                                                 // fallocate
    int (*accessPath)(const char* path, int mode);                                        // faccessat(AT_EACCESS)
    int (*spaceOf)(const char* path, struct statvfs* info);                               // statvfs
    int (*startWriteback)(int fd, off_t offset, off_t length);                            // sync_file_range(WRITE)
    int (*changeOwner)(int fd, uid_t owner, gid_t group);                                 // fchown
    ssize_t (*readLink)(const char* path, char* into, std::size_t size);                  // readlink
    ssize_t (*readAttribute)(int fd, const char* name, void* into, std::size_t size);     // fgetxattr
    int (*writeAttribute)(int fd, const char* name, const void* from, std::size_t size);  // fsetxattr
    int (*removeAttribute)(int fd, const char* name);                                     // fremovexattr
    char* (*resolvePath)(const char* path, char* into);                         // realpath, into PATH_MAX bytes
    int (*openIn)(int folder, const char* name, int flags);                     // openat
    int (*statIn)(int folder, const char* name, struct stat* info, int flags);  // fstatat
    int (*removeIn)(int folder, const char* name);                              // unlinkat
    int (*mountOf)(int fd, std::uint64_t* mount);  // statx(STATX_MNT_ID); 0 in mount when untold
    int (*cloneFile)(int to, int from);            // ioctl(FICLONE): to shares every block of from
    ssize_t (*copyRange)(int from, off_t fromOffset, int to, off_t toOffset, std::size_t count);  // copy_file_range
    int (*setLength)(int fd, off_t length);                                                       // ftruncate
    ssize_t (*readOn)(int fd, void* into, std::size_t count);                                     // read(), for streams
};
// The calls that take a folder take AT_FDCWD for a path from the working folder.

// The table in use; its entries start as the system's own calls.
SystemCalls& systemCalls();
// The system's own calls, for a test to put back or to call through.
const SystemCalls& realSystemCalls();

// The one owner of an open descriptor. A file that was only read closes quietly when
// the owner goes; a file that was written is closed with close(), which is checked.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Closes the descriptor: 0, or the errno of a failed close (the descriptor is
    // released either way, and never closed twice).
    [[nodiscard]] int close();

private:
    int fd_ = -1;
};

// Every descriptor these give out is 3 or above: one of 0, 1 or 2 that is closed when a
// file is opened would make our file the process's standard input, output or error, and
// whatever anything in the process writes there would land in it. Before the process's
// first open, /dev/null is opened on any of them that is closed; a file that lands on one
// later is moved above them, and /dev/null put in its place.

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, as the first open
// would: for a program that does it before anything else (git's sanitize_stdfds). true
// when none is closed any more.
[[nodiscard]] bool fillStandardDescriptors();

// Opens path with flags | O_CLOEXEC (never creating it); 0, or the errno of the failure.
[[nodiscard]] int openFile(const char* path, int flags, FileHandle& file);

// Removes the name path; 0, or its errno.
[[nodiscard]] int removeFile(const char* path);

// Within a folder open as folder (see openFolderOf), for a name in it: a folder renamed
// or replaced by a link after it was opened is never the one acted on. Each gives 0, or
// the errno of the failure.
//   openFileIn: opens name with flags | O_CLOEXEC, never creating it.
//   createFileIn: creates name, which must not exist yet, for writing, and for reading
//     too when readable (O_CREAT | O_EXCL | O_CLOEXEC, mode less the umask).
//   createUnnamedFileIn: an unnamed file in the folder (O_TMPFILE, as createFileIn): it
//     has no name until linkOpenFileIn gives it one, and vanishes if the process ends
//     before; EOPNOTSUPP or EISDIR where the file system has none.
//   linkOpenFileIn: gives an unnamed file the name, which must not exist (EEXIST).
//   renameFileIn: gives the file at from the name to. Without replace, an existing file
//     at to is never replaced (EEXIST); on a file system that cannot rename so, the file
//     is linked as to and from is removed, and a failure of either is a failure.
[[nodiscard]] int openFileIn(const FileHandle& folder, const char* name, int flags, FileHandle& file);
[[nodiscard]] int createFileIn(const FileHandle& folder, const char* name, mode_t mode, FileHandle& file,
                               bool readable = false);
[[nodiscard]] int createUnnamedFileIn(const FileHandle& folder, mode_t mode, FileHandle& file, bool readable = false);
[[nodiscard]] int linkOpenFileIn(const FileHandle& file, const FileHandle& folder, const char* name);
[[nodiscard]] int renameFileIn(const FileHandle& folder, const char* from, const char* to, bool replace);
[[nodiscard]] int statIn(const FileHandle& folder, const char* name, struct stat& info);  // lstat
[[nodiscard]] int removeFileIn(const FileHandle& folder, const char* name);

// Whether linkOpenFileIn can work here: it goes through /proc/self/fd, which a chroot or
// a small container may lack.
[[nodiscard]] bool canNameUnnamedFiles();

// Opens the folder that holds path, to act on the names in it and to sync it; 0, or the
// errno.
[[nodiscard]] int openFolderOf(const char* path, FileHandle& folder);

// Makes an open folder durable (fsync); 0, or its errno.
[[nodiscard]] int syncFolder(const FileHandle& folder);

// stat of path, following links (followLinks) or not (lstat); 0, or its errno (ENOENT
// when nothing has that name).
[[nodiscard]] int statPath(const char* path, struct stat& info, bool followLinks);

// True when the two describe one file: the same device and inode.
inline bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Sets the permission bits of an open file; 0, or its errno.
[[nodiscard]] int changeMode(const FileHandle& file, mode_t mode);

// Gives an open file an owner and a group (-1 keeps either); 0, or its errno.
[[nodiscard]] int changeOwner(const FileHandle& file, uid_t owner, gid_t group);

// A second descriptor of the open file (3 or above), for a second owner that closes it
// on its own; 0, or its errno.
[[nodiscard]] int duplicateFile(const FileHandle& file, FileHandle& copy);

// The path that path names once the symlinks of its last part are followed, as git's
// lockfile resolves a link: a relative link is taken from the link's folder. Only called
// for a path that is a link; at most 40 links are followed. 0, or the errno of the
// readlink that failed (ELOOP past the limit).
[[nodiscard]] int resolveLinks(const std::string& path, std::string& resolved);

// The folder that holds path: "." for a bare name, "/" for one at the root.
std::string folderOf(std::string_view path);

// Whether this process may make files in folder and sync it (read it too, to open it
// for the sync): 0, or the errno (EACCES, EROFS).
[[nodiscard]] int mayCreateIn(const char* folder);

// The bytes free for this process on the file system of path, and the longest name a
// file there may have (0 when it sets none); 0, or the errno.
[[nodiscard]] int freeSpace(const char* path, std::uint64_t& bytes, std::uint64_t& longestName);

// The id of this process.
pid_t processId();

// 0, or the errno of the failed fstat.
[[nodiscard]] int statFile(const FileHandle& file, struct stat& info);

// The length of an open file: its size when it is a regular file, otherwise the
// position of its end (a block device). 0, or the errno of the failure (ESPIPE for a
// pipe).
[[nodiscard]] int fileLength(const FileHandle& file, const struct stat& info, std::uint64_t& length);

// What a read or a write did: the bytes moved, and the errno that stopped it (0 when
// it moved every byte, or when a read met the end of the file).
struct [[nodiscard]] IoResult {
    std::size_t count = 0;
    int error = 0;
};

// Reads count bytes at offset, in as many calls as it takes; fewer only at the end of
// the file or on an error.
IoResult readFileAt(const FileHandle& file, void* into, std::size_t count, std::uint64_t offset);

// Writes count bytes at offset, in as many calls as it takes; fewer only on an error.
IoResult writeFileAt(const FileHandle& file, const void* from, std::size_t count, std::uint64_t offset);

// Where a copy stopped before its end.
enum class CopyStop {
    none,         // every byte was copied
    source,       // the source failed (error) or ended early (no error)
    destination,  // a write failed
    stopped,      // the stop request was granted before the next piece
};

struct [[nodiscard]] CopyResult {
    std::uint64_t read = 0;     // bytes read from the source
    std::uint64_t written = 0;  // bytes written to the destination
    int error = 0;
    CopyStop stop = CopyStop::none;
};

// Asked between the pieces of a copy and during a lock wait: true stops it there. Empty
// when nothing may stop an operation.
using StopRequest = std::function<bool()>;

// Reads count bytes from the stream fd (a pipe, standard input), in order, in as many
// calls as it takes; fewer only at its end or on an error. A read that a signal
// interrupts asks stop: granted, the read ends there with EINTR; otherwise it is made
// again.
IoResult readStream(int fd, void* into, std::size_t count, const StopRequest& stop = {});

// Told, after each piece of a copy, how many of its bytes it has moved so far.
using ProgressReport = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Copies length bytes from offset fromOffset of from to offset toOffset of to, through
// the buffer given, one piece at a time, so that memory stays bounded at any length.
// Without a destination (to null) the source is only read through. A stop request is
// asked before each piece is read: a copy stopped so reports stopped, never a piece
// half written.
CopyResult copyFileBytes(const FileHandle& from, std::uint64_t fromOffset, const FileHandle* to, std::uint64_t toOffset,
                         std::uint64_t length, std::uint8_t* buffer, std::size_t bufferSize,
                         const StopRequest& stop = {}, const ProgressReport& progress = {});

// The same copy onto a descriptor that is a stream (a pipe, a terminal, standard
// output), written in order with write() and never closed here; a reader that went away
// is EPIPE.
CopyResult copyToStream(const FileHandle& from, std::uint64_t fromOffset, int to, std::uint64_t length,
                        std::uint8_t* buffer, std::size_t bufferSize, const StopRequest& stop = {},
                        const ProgressReport& progress = {});

// Writes length zero bytes at offset of to, from zeros (bufferSize bytes, every one zero),
// one piece at a time, as copyFileBytes writes: a stop request is asked before each piece,
// progress told the zeros written after each; read stays 0.
CopyResult writeZeros(const FileHandle& to, std::uint64_t offset, std::uint64_t length, const std::uint8_t* zeros,
                      std::size_t bufferSize, const StopRequest& stop = {}, const ProgressReport& progress = {});

enum class LockOutcome {
    locked,
    unsupported,  // the file system has no locks (ENOLCK, EOPNOTSUPP): go on unlocked
    busy,         // held by someone else until the deadline
    stopped,      // the stop request was granted while waiting
    failed,       // error
};

struct [[nodiscard]] LockResult {
    LockOutcome outcome = LockOutcome::failed;
    int error = 0;
};

// The moment a wait ends: limit after it is first asked for. The clock is read only then,
// so that an operation that finds its lock free and its file in place never reads it.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(std::chrono::milliseconds limit) : limit_(limit) {}
    Clock::time_point at() {
        if (!started_) {
            started_ = true;
            at_ = Clock::now() + limit_;
        }
        return at_;
    }
    bool passed() {
        const Clock::time_point end = at();
        return Clock::now() >= end;
    }
    // How long it has been waited since the deadline was first asked for.
    std::chrono::milliseconds waited() {
        const Clock::time_point begun = at() - limit_;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    }

private:
    std::chrono::milliseconds limit_;
    Clock::time_point at_{};
    bool started_ = false;
};

// Takes a flock (LOCK_EX or LOCK_SH) on the file, waiting until the deadline for another
// holder to let go. The lock goes with the descriptor's close.
LockResult lockFile(const FileHandle& file, int operation, Deadline& deadline, const StopRequest& stop = {});

// fdatasync; 0, or its errno.
[[nodiscard]] int syncFile(const FileHandle& file);

// fsync: the file's data and all of its metadata (its extended attributes too); 0, or
// its errno.
[[nodiscard]] int syncFileWhole(const FileHandle& file);

// A heap buffer of count bytes, not cleared; null when there is no memory for it.
std::unique_ptr<std::uint8_t[]> obtainBuffer(std::uint64_t count);

// A heap buffer of count zero bytes; null when there is no memory for it.
std::unique_ptr<std::uint8_t[]> obtainZeros(std::size_t count);

// A buffer to copy through, placed against the file offsets it is read from and written
// to. Copying between the page cache and a buffer whose place within a 4 KiB page is a
// few bytes past the file offset's (reading) or before it (writing) runs up to 8 times
// slower on some processors (measured: 20.6 us against 2.6 us for a 64 KiB pread). The
// buffer takes the read offset's place, or that place and half a page when the write
// would then fall in the slow class. data is null when there is no memory for it.
//
// A buffer of copyBufferSize, the one every plain graft and extract copies through, is
// kept when it is let go, one at most, and the next one is that: a process that grafts
// again and again (a host's session) takes no memory for its copies after the first.
struct CopyBlockRelease {
    std::size_t size = 0;
    void operator()(std::uint8_t* block) const;
};
struct CopyBuffer {
    std::unique_ptr<std::uint8_t[], CopyBlockRelease> block;
    std::uint8_t* data = nullptr;
    explicit operator bool() const { return data != nullptr; }
};
CopyBuffer obtainCopyBuffer(std::size_t size, std::uint64_t readOffset, std::uint64_t writeOffset);

}  // namespace imagegraft
