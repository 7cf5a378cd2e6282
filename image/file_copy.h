#pragma once

// A copy of a whole file into a new one, as cp makes it: the blocks shared where the file
// system can (FICLONE: the copy costs neither room nor time until one of the two is
// written), else copied within the kernel (copy_file_range) in large pieces, else read
// and written through a buffer. Holes stay holes, whichever way the bytes go.

#include <cstddef>
#include <cstdint>

#include "image/posix_file.h"

namespace imagegraft {

// How a copy's bytes went.
enum class CopyWay {
    none,      // not copied (it failed or was stopped before its first byte)
    shared,    // the file system shares the blocks (FICLONE)
    inKernel,  // within the kernel (copy_file_range), for some pieces at least
    buffered,  // read and written through the buffer alone
};

struct [[nodiscard]] WholeCopy {
    CopyResult result;  // read and written: how far into the file the copy came
    CopyWay way = CopyWay::none;
};

// Copies the first length bytes of from into to, a file open for writing that is empty,
// and gives to that length. A stop request is asked before each piece, and progress told
// after each. Each piece copied within the kernel is handed to the disk (writeback
// started) as soon as it is made, for a copy that is synced next: the copy and its
// writing out then overlap, and the sync waits for little (a copy of 1 GiB on ext4 here,
// synced: 383 ms against 483 ms with all of it left to the sync). Sharing the blocks and the copy within the kernel are
// only ways to make it faster: whatever they refuse with, the copy goes on the next way, and a failure is said by the
// read (source) or the write (destination) that failed, as copyFileBytes says it; a source that ends before length is
// source with no errno.
WholeCopy copyWholeFile(const FileHandle& from, const FileHandle& to, std::uint64_t length, std::uint8_t* buffer,
                        std::size_t bufferSize, const StopRequest& stop = {}, const ProgressReport& progress = {});

}  // namespace imagegraft
