#pragma once

// Whether an image holds a model: the start of its model section (or of another stored
// section, by its name) compared with the model file, byte for byte. The image is only
// read, under a shared lock, and only as many of its bytes as the model has, unless the
// rest of the section is asked to be zero too. Nothing is written, to either file.

#include <optional>
#include <string>

#include "image/image.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

struct VerifyOptions {
    std::optional<std::string> section;  // the first stored section of this exact name;
                                         // default the model section
    bool fill = false;                   // the rest of the section must be zero as well
    StopRequest stop;                    // asked during the lock wait and between pieces
    LockWait wait;                       // how long another holder of the lock is waited for
};

// Compares the model file at modelPath with the start of the model section of the image
// at imagePath. ok when the section starts with the model's bytes (entryIndex,
// sectionStart, sectionLength and copyLength, the model's length, say where; with fill,
// fillChecked and every byte after them to the section's end is zero). Otherwise:
// modelDiffers, with differsAt the first byte that differs, as an offset in the model
// (and past sectionStart, in the image) and the two bytes found there; tailNotZero (fill),
// with differsAt the first byte past the model's end that is not zero, from the
// section's start, and imageByte; modelTooLarge when the model is longer than the
// section; sectionOutsideImage when it would end past the image's end; modelEmpty; or a
// refusal of the opening or of a read (modelUnreadable, modelShortRead,
// sectionUnreadable), with the errno. An atomic graft left unfinished is first finished,
// as every opening finishes it.
Outcome verifyModel(const char* imagePath, const char* modelPath, const VerifyOptions& options = {});

}  // namespace imagegraft
