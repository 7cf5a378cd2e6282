#pragma once

// Copying an image's model section out into a file of its own: how a user keeps the
// model an image holds before grafting another. The image is only read, under a shared
// lock; the output is written under a temporary name in its own folder and renamed into
// place once every byte is in it, so that a failed extract leaves no file behind.

#include <cstdint>
#include <optional>

#include "image/patch.h"

struct ExtractOptions {
    std::optional<std::uint64_t> length;  // the first length bytes; default the whole section
    bool force = false;                   // replace an output file that exists
};

// Extracts the model section of the image at imagePath into outPath. grafted when every
// byte was written (modelLength: how many); any other reason leaves no output file, and
// an output file that was there before stays as it was.
PatchReport extractModel(const char* imagePath, const char* outPath, const ExtractOptions& options);
