#pragma once

// An image opened and locked, with its header and section table read and checked: the
// start that the graft and the listing share.

#include <cstddef>
#include <memory>

#include "image/file.h"
#include "image/layout.h"
#include "image/patch.h"

struct ImageFile {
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

// Opens the image, locks it, reads its header and its table and checks them. The report
// carries the values read (imageLength, tableOffset, tableLength, sectionCount) and its
// reason is grafted when the image may be walked; on any other reason the image is
// released. Nothing is written.
PatchReport openImage(const char* path, ImageAccess access, ImageFile& image);

// The report, refused for reason, with the errno of the failed call (0 for none).
inline PatchReport refusal(PatchReport report, PatchReason reason, int error = 0) {
    report.reason = reason;
    report.systemError = error;
    return report;
}

// Walks the table of an opened image to its model section, the first stored section
// named "model.dlm", and stops there: later entries are not read. The report comes back
// with entryIndex, sectionStart and sectionLength set, or refused as tableMalformed or
// noModelSection.
PatchReport findModelSection(const ImageFile& image, PatchReport report);

// A heap buffer of count bytes, not cleared; null when there is no memory for it.
std::unique_ptr<std::uint8_t[]> obtainBuffer(std::uint64_t count);
