#pragma once

// The file layer's calls that only the journal makes, through the same table of system
// calls (image/posix_file.h): the mark on the image, the journal's room and write-behind,
// the folder's path and the image's mount.

#include <cstdint>
#include <string>
#include <string_view>

#include "image/posix_file.h"

namespace imagegraft {

// The image's mark (mark.h), read into a buffer of the stack: 0 with its bytes, ENODATA
// when it has none, ENOTSUP where the file system keeps no user extended attributes on it,
// or the errno (ERANGE for one longer than longestMark).
[[nodiscard]] int readMark(const FileHandle& image, std::string& bytes);

// Whether the image carries a mark, its bytes unread: 0 when it does, else as readMark.
[[nodiscard]] int lookForMark(const FileHandle& image);

// Sets the image's mark; 0, or the errno (ENOTSUP where the file system keeps none).
[[nodiscard]] int setMark(const FileHandle& image, std::string_view bytes);

// Removes the image's mark; 0 (also when it had none), or the errno.
[[nodiscard]] int removeMark(const FileHandle& image);

// Removes the image's mark and makes its removal durable (fsync); 0, or the errno.
[[nodiscard]] int removeMarkDurably(const FileHandle& image);

// The absolute path of the folder open as folder, every link resolved: the path that path
// (the folder as it was reached) resolves to, taken only when it leads to that very
// folder. 0, or the errno (ESTALE when path leads elsewhere now, ENAMETOOLONG for a path
// too long to resolve, EACCES for one this user may not follow).
[[nodiscard]] int resolveFolder(const FileHandle& folder, const std::string& path, std::string& resolved);

// The id of the mount an open file lies on (statx); 0, or the errno (ENOTSUP where the
// kernel does not tell it).
[[nodiscard]] int mountOf(const FileHandle& file, std::uint64_t& mount);

// Allocates the first length bytes of a file just made, so that writing them cannot run
// out of space; 0 (also where the file system cannot allocate ahead), or the errno.
[[nodiscard]] int reserveSpace(const FileHandle& file, std::uint64_t length);

// Starts writing a range of a file to its disk, without waiting: a later sync then has
// less left to wait for. A hint only, which makes nothing durable; its failure is
// ignored.
void startWriteback(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

}  // namespace imagegraft
