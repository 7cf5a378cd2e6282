#pragma once

// A model read from an open stream (standard input, a pipe) rather than a file: what is
// written is what was read, so it is kept whole before the image's first byte is written.
// Up to wholeModelLimit it is held in memory; past that in an unnamed file (O_TMPFILE),
// made in the image's folder, whose file system holds the image and so has disk behind
// it, or, where that folder takes no such file (no room to make one, no permission, or a
// file system without them), in TMPDIR, else /tmp. The file vanishes with the descriptor
// that holds it. Reading stops once the stream runs past the longest model the section
// takes: what is longer is refused without being read to its end.

#include <cstdint>
#include <memory>
#include <string_view>

#include "image/image.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

// The model as it was read: in memory, or in an unnamed file from offset 0 on.
struct HeldModel {
    std::unique_ptr<std::uint8_t[]> bytes;
    FileHandle file;
};

// Reads the model from the stream in to its end, for the section at place of the image
// at imagePath (the links of its last part followed). ok with outcome.copyLength its
// length; outcome.modelStream is set either way. Refused as modelEmpty, modelUnreadable
// (systemError, bytesRead), stopped (stop granted while a read waited), bufferUnobtainable,
// modelUnheld (the unnamed file could not be made or written), or, for a stream that runs
// past modelRoom(place), as checkFit says of one byte more (modelTooLarge and the rest),
// with copyLength that byte count. Nothing is written to the image.
Outcome readModelStream(int in, const SectionPlace& place, std::string_view imagePath, HeldModel& held,
                        const StopRequest& stop, Outcome outcome);

}  // namespace imagegraft
