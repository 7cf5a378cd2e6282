#pragma once

// Copying an image's model section out into a file of its own: how a user keeps the
// model an image holds before grafting another. The image is only read, under a shared
// lock; the output is written under a temporary name in its own folder and renamed into
// place once every byte is in it.

#include <cstdint>
#include <optional>

#include "image/outcome.h"

namespace imagegraft {

struct ExtractOptions {
    std::optional<std::uint64_t> length;  // the first length bytes; default the whole section
    bool force = false;                   // replace an output file that exists
};

// Extracts the model section of the image at imagePath into outPath. ok when every byte
// was written (copyLength: how many); on any other reason no new file is left, and an
// output file that was there before stays as it was.
Outcome extractModel(const char* imagePath, const char* outPath, const ExtractOptions& options);

}  // namespace imagegraft
