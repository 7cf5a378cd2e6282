#pragma once

// Faults put into the core's system-call table (systemCalls(), image/posix_file.h), for
// every test that makes a call fail, end the process or come up short. The code under
// test is the code that ships: only the table's entries are replaced, and each calls
// through to the system's own.
//
// While an Injected is alive, the calls of the kinds it counts are numbered from 0 in the
// order the code makes them and kept with their descriptor; the one whose turn it is (or
// every one a rule picks) is struck: failed with an errno, or the process ended before it,
// after it, or in the middle of a write, as a kill would. Beside that, every read and
// write may be cut short, the model shrunk under the copy, and the file system made one
// without unnamed files, exclusive renames, /proc or copies within the kernel.
//
// Header only, so that whatever links the core may use it, fuzz targets too.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/posix_file.h"

namespace injection {

// The entries of the table that are counted and struck.
enum class Call {
    open,
    stat,
    statPath,
    seek,
    read,
    write,
    lock,
    sync,
    syncAll,
    close,
    create,
    chmod,
    rename,
    link,
    remove,
    writeOn,
    reserve,
    chown,
    readAttribute,
    writeAttribute,
    removeAttribute,
    mountOf,
    clone,
    copyRange,
    setLength,
    duplicate,
    readOn
};

inline constexpr Call everyCall[] = {
    Call::open,          Call::stat,           Call::statPath,        Call::seek,    Call::read,    Call::write,
    Call::lock,          Call::sync,           Call::syncAll,         Call::close,   Call::create,  Call::chmod,
    Call::rename,        Call::link,           Call::remove,          Call::writeOn, Call::reserve, Call::chown,
    Call::readAttribute, Call::writeAttribute, Call::removeAttribute, Call::mountOf, Call::clone,   Call::copyRange,
    Call::setLength,     Call::duplicate,      Call::readOn};

// The system call's own name.
inline const char* callName(Call call) {
    switch (call) {
        case Call::open: return "open";
        case Call::stat: return "fstat";
        case Call::statPath: return "fstatat";
        case Call::seek: return "lseek";
        case Call::read: return "pread";
        case Call::write: return "pwrite";
        case Call::lock: return "flock";
        case Call::sync: return "fdatasync";
        case Call::syncAll: return "fsync";
        case Call::close: return "close";
        case Call::create: return "open(O_CREAT)";
        case Call::chmod: return "fchmod";
        case Call::rename: return "rename";
        case Call::link: return "linkat";
        case Call::remove: return "unlink";
        case Call::writeOn: return "write";
        case Call::reserve: return "fallocate";
        case Call::chown: return "fchown";
        case Call::readAttribute: return "fgetxattr";
        case Call::writeAttribute: return "fsetxattr";
        case Call::removeAttribute: return "fremovexattr";
        case Call::mountOf: return "statx";
        case Call::clone: return "ioctl(FICLONE)";
        case Call::copyRange: return "copy_file_range";
        case Call::setLength: return "ftruncate";
        case Call::duplicate: return "fcntl(F_DUPFD_CLOEXEC)";
        case Call::readOn: return "read";
    }
    return "?";
}

// A set of kinds of call.
class Calls {
public:
    Calls() = default;
    Calls(std::initializer_list<Call> calls) {
        for (const Call call : calls) bits_ |= bit(call);
    }
    static Calls all() {
        Calls every;
        for (const Call call : everyCall) every.bits_ |= bit(call);
        return every;
    }
    bool has(Call call) const { return (bits_ & bit(call)) != 0; }

private:
    static std::uint32_t bit(Call call) { return std::uint32_t{1} << static_cast<unsigned>(call); }
    std::uint32_t bits_ = 0;
};

// One counted call, as it was made: its kind and the descriptor it acted on (for open and
// create, the one it gave; -1 for a call on a path, or an open that failed).
struct Seen {
    Call call;
    int fd;
};

// What is done to a struck call.
enum class Strike {
    fail,       // not made: -1 with the errno given (a close is made, as a failed close
                // still releases the descriptor)
    endBefore,  // the process ends before the call is made
    endAfter,   // the process ends once it is made
    endMidway,  // a write is made up to a page boundary inside it, and the process ends
                // there (the kernel copies a write a page at a time); any other call: endAfter
};

// The process ends, when a strike ends it, with this status, flushing nothing.
inline constexpr int endedStatus = 0;

// The pages a write is copied in, for endMidway.
inline constexpr std::size_t pageSize = 4096;

// A rule that picks calls by what they are: the call and its descriptor (-1 for a call on
// a path).
using Rule = bool (*)(Call call, int fd);

struct Injection {
    Calls counted = Calls::all();  // the kinds of call counted, and that may be struck
    long at = -1;                  // the counted call to strike, from 0; -1 for none
    Rule strikes = nullptr;        // and every counted call it picks, whatever its number
    Strike how = Strike::fail;
    int error = EIO;              // fail: the errno
    Rule drops = nullptr;         // a call it picks is neither made nor counted, and said to be
                                  // done whole, as a disk that loses it would
    std::uint64_t dropsFrom = 0;  // of the writes it picks, only those at or past this offset
    bool cutShort = false;        // every read and write moves at most half of what it asked
    long shrinkAt = -1;           // before this counted call (a read), shrinkPath is cut to where it reads
    std::string shrinkPath;
    bool noUnnamedFiles = false;     // O_TMPFILE fails with EOPNOTSUPP, uncounted
    bool noExclusiveRename = false;  // RENAME_NOREPLACE fails with EINVAL, uncounted
    bool noProc = false;             // a path under /proc/ is not there (ENOENT), uncounted
    bool noCopyInKernel = false;     // copy_file_range fails with EXDEV, uncounted
};

// The Nth counted call fails with error.
inline Injection failing(long at, int error, Calls counted = Calls::all()) {
    Injection with;
    with.counted = counted;
    with.at = at;
    with.error = error;
    return with;
}

namespace detail {

inline Injection injection;
inline std::vector<Seen> seen;
inline bool active = false;

inline const imagegraft::SystemCalls& real() { return imagegraft::realSystemCalls(); }

[[noreturn]] inline void end() { ::_exit(endedStatus); }

// Counts the call when its kind is counted; true when it is struck. A strike that ends the
// process before the call ends it here.
inline bool struck(Call call, int fd) {
    if (!injection.counted.has(call)) return false;
    const long index = static_cast<long>(seen.size());
    seen.push_back({call, fd});
    const bool hit = index == injection.at || (injection.strikes != nullptr && injection.strikes(call, fd));
    if (hit && injection.how == Strike::endBefore) end();
    return hit;
}

inline bool dropped(Call call, int fd) { return injection.drops != nullptr && injection.drops(call, fd); }

inline int failed() {
    errno = injection.error;
    return -1;
}

// The call made, or failed, or the process ended after it, as the strike says.
template <typename Made>
auto make(bool hit, Made made) -> decltype(made()) {
    if (!hit) return made();
    if (injection.how == Strike::fail) return failed();
    (void)made();
    end();
}

inline void gave(bool counted, std::size_t index, int fd) {
    if (counted) seen[index].fd = fd;
}

inline bool inMissingProc(const char* path) {
    if (!injection.noProc || std::string_view(path).rfind("/proc/", 0) != 0) return false;
    errno = ENOENT;
    return true;
}

inline int open(const char* path, int flags) {
    const std::size_t index = seen.size();
    const bool hit = struck(Call::open, -1);
    const int fd = make(hit, [&] { return real().openFile(path, flags); });
    gave(injection.counted.has(Call::open), index, fd);
    return fd;
}

// Within an open folder: counted and struck as open, fstatat and unlink are.
inline int openIn(int folder, const char* name, int flags) {
    const std::size_t index = seen.size();
    const bool hit = struck(Call::open, -1);
    const int fd = make(hit, [&] { return real().openIn(folder, name, flags); });
    gave(injection.counted.has(Call::open), index, fd);
    return fd;
}

inline int statIn(int folder, const char* name, struct stat* info, int flags) {
    return make(struck(Call::statPath, -1), [&] { return real().statIn(folder, name, info, flags); });
}

inline ssize_t readLink(const char* path, char* into, std::size_t size) {
    if (inMissingProc(path)) return -1;
    return real().readLink(path, into, size);
}

inline int removeIn(int folder, const char* name) {
    return make(struck(Call::remove, -1), [&] { return real().removeIn(folder, name); });
}

inline int create(int folder, const char* name, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE && injection.noUnnamedFiles) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const std::size_t index = seen.size();
    const bool hit = struck(Call::create, -1);
    const int fd = make(hit, [&] { return real().createIn(folder, name, flags, mode); });
    gave(injection.counted.has(Call::create), index, fd);
    return fd;
}

inline int stat(int fd, struct stat* info) {
    return make(struck(Call::stat, fd), [&] { return real().statFile(fd, info); });
}

inline int statPath(const char* path, struct stat* info, int flags) {
    if (inMissingProc(path)) return -1;
    return make(struck(Call::statPath, -1), [&] { return real().statPath(path, info, flags); });
}

inline off_t seek(int fd, off_t offset, int whence) {
    return make(struck(Call::seek, fd), [&] { return real().seek(fd, offset, whence); });
}

inline ssize_t read(int fd, void* into, std::size_t count, off_t offset) {
    const long index = static_cast<long>(seen.size());
    const bool hit = struck(Call::read, fd);
    if (hit && injection.how == Strike::fail) return failed();
    if (index == injection.shrinkAt && injection.counted.has(Call::read) &&
        ::truncate(injection.shrinkPath.c_str(), offset) != 0) {
        return failed();
    }
    if (injection.cutShort && count > 1) count /= 2;
    return make(hit, [&] { return real().readAt(fd, into, count, offset); });
}

inline ssize_t write(int fd, const void* from, std::size_t count, off_t offset) {
    if (dropped(Call::write, fd) && static_cast<std::uint64_t>(offset) >= injection.dropsFrom) {
        return static_cast<ssize_t>(count);
    }
    const bool hit = struck(Call::write, fd);
    if (hit && injection.how == Strike::endMidway) {
        // Cut at the page boundary nearest the write's middle, when it spans one.
        const auto at = static_cast<std::uint64_t>(offset);
        std::uint64_t cut = (at + count / 2) / pageSize * pageSize;
        if (cut <= at) cut += pageSize;
        if (cut < at + count) (void)real().writeAt(fd, from, cut - at, offset);
        end();
    }
    if (injection.cutShort && count > 1) count /= 2;
    return make(hit, [&] { return real().writeAt(fd, from, count, offset); });
}

inline ssize_t readOn(int fd, void* into, std::size_t count) {
    const bool hit = struck(Call::readOn, fd);
    if (injection.cutShort && count > 1) count /= 2;
    return make(hit, [&] { return real().readOn(fd, into, count); });
}

inline ssize_t writeOn(int fd, const void* from, std::size_t count) {
    if (dropped(Call::writeOn, fd)) return static_cast<ssize_t>(count);
    const bool hit = struck(Call::writeOn, fd);
    if (injection.cutShort && count > 1) count /= 2;
    return make(hit, [&] { return real().writeOn(fd, from, count); });
}

inline int lock(int fd, int operation) {
    return make(struck(Call::lock, fd), [&] { return real().lock(fd, operation); });
}

inline int sync(int fd) {
    if (dropped(Call::sync, fd)) return 0;
    return make(struck(Call::sync, fd), [&] { return real().syncData(fd); });
}

inline int syncAll(int fd) {
    if (dropped(Call::syncAll, fd)) return 0;
    return make(struck(Call::syncAll, fd), [&] { return real().syncAll(fd); });
}

inline int close(int fd) {
    const bool hit = struck(Call::close, fd);
    if (hit && injection.how == Strike::fail) {
        (void)real().closeFile(fd);  // a failed close still releases the descriptor
        return failed();
    }
    return make(hit, [&] { return real().closeFile(fd); });
}

inline int chmod(int fd, mode_t mode) {
    return make(struck(Call::chmod, fd), [&] { return real().changeMode(fd, mode); });
}

inline int chown(int fd, uid_t owner, gid_t group) {
    return make(struck(Call::chown, fd), [&] { return real().changeOwner(fd, owner, group); });
}

inline int rename(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    if ((flags & RENAME_NOREPLACE) != 0 && injection.noExclusiveRename) {
        errno = EINVAL;
        return -1;
    }
    return make(struck(Call::rename, -1), [&] { return real().renameIn(fromFolder, from, toFolder, to, flags); });
}

inline int link(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (inMissingProc(from)) return -1;
    return make(struck(Call::link, -1), [&] { return real().linkIn(fromFolder, from, toFolder, to, flags); });
}

inline int reserve(int fd, off_t length) {
    return make(struck(Call::reserve, fd), [&] { return real().reserve(fd, length); });
}

// The mark's calls on the image's descriptor, and the look at the mount a file lies on.
inline ssize_t readAttribute(int fd, const char* name, void* into, std::size_t size) {
    return make(struck(Call::readAttribute, fd), [&] { return real().readAttribute(fd, name, into, size); });
}

inline int writeAttribute(int fd, const char* name, const void* from, std::size_t size) {
    return make(struck(Call::writeAttribute, fd), [&] { return real().writeAttribute(fd, name, from, size); });
}

inline int removeAttribute(int fd, const char* name) {
    return make(struck(Call::removeAttribute, fd), [&] { return real().removeAttribute(fd, name); });
}

inline int mountOf(int fd, std::uint64_t* mount) {
    return make(struck(Call::mountOf, fd), [&] { return real().mountOf(fd, mount); });
}

// The calls of a whole file's copy, on the copy's descriptor (to), and the second
// descriptor of a file. A copy within the kernel cut short moves half of what it asked.
inline int clone(int to, int from) {
    return make(struck(Call::clone, to), [&] { return real().cloneFile(to, from); });
}

inline ssize_t copyRange(int from, off_t fromOffset, int to, off_t toOffset, std::size_t count) {
    if (injection.noCopyInKernel) {
        errno = EXDEV;
        return -1;
    }
    const bool hit = struck(Call::copyRange, to);
    if (injection.cutShort && count > 1) count /= 2;
    return make(hit, [&] { return real().copyRange(from, fromOffset, to, toOffset, count); });
}

inline int setLength(int fd, off_t length) {
    return make(struck(Call::setLength, fd), [&] { return real().setLength(fd, length); });
}

inline int duplicate(int fd, int lowest) {
    const std::size_t index = seen.size();
    const bool hit = struck(Call::duplicate, fd);
    const int copy = make(hit, [&] { return real().duplicateAbove(fd, lowest); });
    gave(injection.counted.has(Call::duplicate), index, copy);
    return copy;
}

}  // namespace detail

// The injection in the table for as long as it lives; the system's own calls are put back
// when it goes. One at a time.
class Injected {
public:
    explicit Injected(Injection with) {
        assert(!detail::active);
        detail::active = true;
        detail::injection = std::move(with);
        detail::seen.clear();
        imagegraft::SystemCalls& calls = imagegraft::systemCalls();
        calls.openFile = detail::open;
        calls.createIn = detail::create;
        calls.statFile = detail::stat;
        calls.statPath = detail::statPath;
        calls.seek = detail::seek;
        calls.readAt = detail::read;
        calls.writeAt = detail::write;
        calls.writeOn = detail::writeOn;
        calls.readOn = detail::readOn;
        calls.lock = detail::lock;
        calls.syncData = detail::sync;
        calls.syncAll = detail::syncAll;
        calls.closeFile = detail::close;
        calls.changeMode = detail::chmod;
        calls.changeOwner = detail::chown;
        calls.renameIn = detail::rename;
        calls.linkIn = detail::link;
        calls.openIn = detail::openIn;
        calls.statIn = detail::statIn;
        calls.removeIn = detail::removeIn;
        calls.reserve = detail::reserve;
        calls.readLink = detail::readLink;
        calls.readAttribute = detail::readAttribute;
        calls.writeAttribute = detail::writeAttribute;
        calls.removeAttribute = detail::removeAttribute;
        calls.mountOf = detail::mountOf;
        calls.cloneFile = detail::clone;
        calls.copyRange = detail::copyRange;
        calls.setLength = detail::setLength;
        calls.duplicateAbove = detail::duplicate;
    }
    ~Injected() {
        imagegraft::systemCalls() = imagegraft::realSystemCalls();
        detail::active = false;
    }
    Injected(const Injected&) = delete;
    Injected& operator=(const Injected&) = delete;

    // The counted calls made so far, in order.
    const std::vector<Seen>& seen() const { return detail::seen; }
    long made() const { return static_cast<long>(detail::seen.size()); }
};

// Runs work in a child process with the injection in place, and waits for it: true when
// a strike ended it, false when work returned first.
template <typename Work>
bool endedInChild(const Injection& with, Work work) {
    const pid_t child = ::fork();
    if (child == 0) {
        {
            const Injected injected(with);
            // What the work returns is never seen: the child ends inside it, or here, and
            // says only that it was not ended.
            (void)work();
        }
        ::_exit(endedStatus + 7);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == endedStatus;
}

}  // namespace injection
