#pragma once

// Copying an image's model section out into a file of its own: how a user keeps the
// model an image holds before grafting another. Any other stored section can be copied
// out by its name the same way. The image is only read, under a shared
// lock. The output is made whole out of sight, as an unnamed file in its folder (or,
// where the file system has none, under a short temporary name there), synced, given
// its name, and then the folder is synced.

#include <cstdint>
#include <optional>
#include <string>

#include "image/image.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

struct ExtractOptions {
    std::optional<std::uint64_t> length;  // the first length bytes; default the whole section
    std::optional<std::string> section;   // the first stored section of this exact name;
                                          // default the model section
    bool force = false;                   // replace an output file that exists
    StopRequest stop;                     // asked during the lock wait and between pieces
    LockWait wait;                        // how long another holder of the lock is waited for
    ProgressReport progress;              // told the bytes written after each piece
};

// Extracts the model section of the image at imagePath into outPath. ok when every byte
// was written and the name made durable (copyLength: how many bytes). On any other
// reason no new file is left, and an output file that was there before stays as it was;
// an outPath that names the image itself is refused. A new file takes the image's
// permission bits less the umask, as cp gives them; one that replaces another keeps
// the permission bits of the file it replaces.
Outcome extractModel(const char* imagePath, const char* outPath, const ExtractOptions& options);

// Copies the same bytes onto the open descriptor out (standard output, a pipe), in order,
// with no file made: nothing is synced, named or closed. ok when every byte was written;
// a write that failed (EPIPE when the reader went away) is streamWriteFailed, with the
// bytes written before it. A stop between pieces is stopped, with the bytes written.
Outcome extractModelTo(const char* imagePath, int out, const ExtractOptions& options);

}  // namespace imagegraft
