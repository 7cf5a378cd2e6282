/*
 * Wraps the system calls that the journal needs from the shared table and turns their results into
 * 0 or an errno value. The mark functions all act on one extended attribute of the open image. No
 * state is kept between calls, and only startWriteback drops its result.
 */
#include "image/journal/journal_file.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <climits>

#include "image/journal/mark.h"

namespace imagegraft {

int readMark(const FileHandle& image, std::string& bytes) {
    std::array<char, longestMark> read;
    const ssize_t got = systemCalls().readAttribute(image.fd(), markAttribute, read.data(), read.size());
    if (got < 0) return errno == EOPNOTSUPP ? ENOTSUP : errno;
    bytes.assign(read.data(), static_cast<std::size_t>(got));
    return 0;
}

int lookForMark(const FileHandle& image) {
    char none = 0;
    // A size of zero asks just for the value's length, so a mark longer than longestMark still
    // counts as present, where readMark would give ERANGE.
    if (systemCalls().readAttribute(image.fd(), markAttribute, &none, 0) >= 0) return 0;
    return errno == EOPNOTSUPP ? ENOTSUP : errno;
}

int setMark(const FileHandle& image, std::string_view bytes) {
    return systemCalls().writeAttribute(image.fd(), markAttribute, bytes.data(), bytes.size()) == 0 ? 0 : errno;
}

int removeMark(const FileHandle& image) {
    if (systemCalls().removeAttribute(image.fd(), markAttribute) == 0 || errno == ENODATA) return 0;
    return errno;
}

int removeMarkDurably(const FileHandle& image) {
    if (const int error = removeMark(image)) return error;
    return syncFileWhole(image);
}

int resolveFolder(const FileHandle& folder, const std::string& path, std::string& resolved) {
    std::string into(PATH_MAX, '\0');
    if (systemCalls().resolvePath(path.c_str(), into.data()) == nullptr) return errno;
    into.resize(into.find('\0'));
    struct stat opened {
    }, found{};
    if (const int error = statPath(into.c_str(), found, true)) return error;
    // The path was resolved by name and may lead to another folder by now, so it is returned only
    // if it matches the open handle.
    if (statFile(folder, opened) != 0 || !sameFile(opened, found) || into.front() != '/') return ESTALE;
    resolved = std::move(into);
    return 0;
}

int mountOf(const FileHandle& file, std::uint64_t& mount) {
    if (systemCalls().mountOf(file.fd(), &mount) != 0) return errno;
    return mount == 0 ? ENOTSUP : 0;
}

int reserveSpace(const FileHandle& file, std::uint64_t length) {
    int done;
    do {
        done = systemCalls().reserve(file.fd(), static_cast<off_t>(length));
    } while (done != 0 && errno == EINTR);
    // A result of 0 does not prove that room was reserved: without support for it, later writes
    // can still run out of space.
    if (done == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
}

void startWriteback(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
    systemCalls().startWriteback(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length));
}

}  // namespace imagegraft
