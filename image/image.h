#pragma once

// An image opened, locked and measured, with its header and section table read and
// checked: the start that the graft, the check, the listing and the extract share.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/format.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

struct OpenedImage {
    FileHandle file;
    std::uint64_t length = 0;
    ImageHeader header;
    std::unique_ptr<std::uint8_t[]> tableBytes;
    std::size_t tableSize = 0;
    std::size_t sectionCount = 0;

    SectionTable table() const { return {Bytes(tableBytes.get(), tableSize)}; }
};

enum class ImageAccess {
    readWrite,  // opened for reading and writing, under an exclusive lock
    readOnly,   // opened for reading, under a shared lock
};

// Opens the image, locks it, measures it, reads its header and its table and checks
// them. The outcome carries the values read (imageLength, tableOffset, tableLength,
// sectionCount) and is ok when the image may be walked; otherwise the image is released.
// Nothing is written.
Outcome openImage(const char* path, ImageAccess access, OpenedImage& image);

// Walks the table of an opened image to its model section, the first stored section
// named "model.dlm", and stops there: later entries are not read. The outcome comes back
// with entryIndex, sectionStart and sectionLength set, or refused as tableMalformed or
// noModelSection.
Outcome findModelSection(const OpenedImage& image, Outcome outcome);

// Where a model section lies, and what lies around it.
struct SectionPlace {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t imageLength = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
};

SectionPlace placeOf(const Outcome& outcome);

// Whether a model of length bytes fits the section: ok, modelTooLarge (longer than the
// section), sectionOutsideImage (it would end past the image's end) or
// modelOverlapsTable (it would land on the section table).
Reason checkFit(const SectionPlace& place, std::uint64_t length);

// The longest model that fits: 0 when none does.
std::uint64_t modelRoom(const SectionPlace& place);

}  // namespace imagegraft
