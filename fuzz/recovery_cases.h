#pragma once

// The images the recovery target puts a journal beside, shared with the seed maker, which
// leaves a real atomic graft of each unfinished: the journal of one is only ever applied
// to an image that is the same, byte for byte.
//   a model inside two blocks; one across three blocks from the middle of one; one that
//   fills exactly one aligned block.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_builder.h"

namespace fuzzing {

inline constexpr std::size_t regionBlock = 4096;

struct RecoveryCase {
    TestImage image;
    std::size_t modelLength = 0;
};

inline std::vector<RecoveryCase> recoveryCases() {
    RecoveryCase inside;
    inside.image.sections = {{"kernel", 4000}, {"model.dlm", 300}, {"rootfs", 64}};
    inside.modelLength = 200;
    RecoveryCase across;
    across.image.sections = {{"boot", 5000}, {"model.dlm", 12000}, {"rootfs", 100}};
    across.modelLength = 11001;
    RecoveryCase aligned;
    aligned.image.sections = {{"boot", 8192 - 24}, {"model.dlm", 4096}, {"rootfs", 4096}};
    aligned.modelLength = 4096;
    return {inside, across, aligned};
}

inline std::vector<std::uint8_t> modelOf(const RecoveryCase& c) { return patternBytes(c.modelLength, 0x90); }

// Where the model lands: the start of the second section, which every case names model.dlm.
inline std::uint64_t modelStart(const RecoveryCase& c) { return layOut(c.image).sectionStarts[1]; }

// The image before the graft and after it.
inline std::vector<std::uint8_t> oldImage(const RecoveryCase& c) { return buildImage(c.image); }

inline std::vector<std::uint8_t> newImage(const RecoveryCase& c) {
    std::vector<std::uint8_t> bytes = buildImage(c.image);
    const std::vector<std::uint8_t> model = modelOf(c);
    std::copy(model.begin(), model.end(), bytes.begin() + static_cast<std::ptrdiff_t>(modelStart(c)));
    return bytes;
}

// The blocks of the file that the graft's region touches, in order.
inline std::size_t regionBlocks(const RecoveryCase& c) {
    const std::uint64_t start = modelStart(c);
    return static_cast<std::size_t>((start + c.modelLength + regionBlock - 1) / regionBlock - start / regionBlock);
}

// The image as a power loss may leave it: block i of the region holds its new bytes when
// bit i of newBlocks is set, its old ones otherwise.
inline std::vector<std::uint8_t> imageFound(const RecoveryCase& c, std::uint64_t newBlocks) {
    std::vector<std::uint8_t> bytes = oldImage(c);
    const std::vector<std::uint8_t> fresh = newImage(c);
    const std::uint64_t first = modelStart(c) / regionBlock;
    for (std::size_t i = 0; i < regionBlocks(c) && i < 64; ++i) {
        if ((newBlocks >> i & 1) == 0) continue;
        const std::uint64_t from = (first + i) * regionBlock;
        const std::uint64_t to = std::min<std::uint64_t>(from + regionBlock, bytes.size());
        std::copy(fresh.begin() + static_cast<std::ptrdiff_t>(from), fresh.begin() + static_cast<std::ptrdiff_t>(to),
                  bytes.begin() + static_cast<std::ptrdiff_t>(from));
    }
    return bytes;
}

}  // namespace fuzzing
