/*
 * Opens an image under a lock, checks its header and section table, and finds its model section. A
 * PatchReport is passed by value from step to step, gathering the values read, and a refusal ends
 * the chain at the first failed check. openImage must succeed before findModelSection walks the
 * table, since the walk relies on the table bytes and section count it leaves in ImageFile.
 */
#include "image/image_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <cerrno>
#include <limits>
#include <new>

// A heap buffer of exactly the bytes it holds. It is not cleared first: every byte is
// read into before it is used, and clearing a model of megabytes costs as much as
// reading it.
std::unique_ptr<std::uint8_t[]> obtainBuffer(std::uint64_t count) {
    // Where size_t is narrower than 64 bits, the cast below would otherwise wrap and yield a
    // buffer smaller than asked for.
    if (count > std::numeric_limits<std::size_t>::max()) return nullptr;
    try {
        return std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

PatchReport lockImage(const ImageFile& image, ImageAccess access, PatchReport report) {
    const LockResult lock =
        lockFile(image.file, access == ImageAccess::readWrite ? LOCK_EX : LOCK_SH, lockWait);
    switch (lock.outcome) {
        case LockOutcome::locked:
        // A file system without locks is no refusal: the image is then used unlocked.
        case LockOutcome::unsupported: return report;
        case LockOutcome::busy: return refusal(report, PatchReason::imageLocked, lock.error);
        case LockOutcome::failed: break;
    }
    return refusal(report, PatchReason::lockFailed, lock.error);
}

PatchReport readTable(ImageFile& image, PatchReport report) {
    const ImageHeader& header = image.header;
    report.tableOffset = header.tableOffset;
    report.tableLength = header.tableLength;
    if (header.tableLength == 0) return refusal(report, PatchReason::emptyTable);
    // A table may end exactly at the image's end: offset 100 and length 50 pass in an image of 150
    // bytes and are refused in one of 149. Checked before the buffer is obtained, so a false
    // length cannot ask for more memory than the image is long.
    if (report.tableOffset + report.tableLength > report.imageLength) {
        return refusal(report, PatchReason::tableOutsideImage);
    }
    image.tableBytes = obtainBuffer(header.tableLength);
    if (!image.tableBytes) return refusal(report, PatchReason::tableUnobtainable);
    image.tableSize = header.tableLength;
    const IoResult got =
        readFileAt(image.file, image.tableBytes.get(), image.tableSize, header.tableOffset);
    // A short read is refused even with no error; found then tells how many bytes arrived.
    if (got.count < image.tableSize) {
        report.found = got.count;
        return refusal(report, PatchReason::tableUnreadable, got.error);
    }
    // Built from tableBytes and tableSize, so both must be set by now.
    const SectionTable table = image.table();
    const auto format = formatByte(table);
    if (!format) return refusal(report, PatchReason::tableMalformed);
    if (*format != SectionTable::expectedFormat) {
        report.found = *format;
        return refusal(report, PatchReason::wrongFormatByte);
    }
    const auto count = sectionCount(table);
    if (!count) return refusal(report, PatchReason::tableMalformed);
    image.sectionCount = *count;
    report.sectionCount = *count;
    return report;
}

PatchReport readImage(const char* path, ImageAccess access, ImageFile& image) {
    PatchReport report;
    const bool writing = access == ImageAccess::readWrite;
    const int mode = writing ? O_RDWR : O_RDONLY;
    const PatchReason unopenable =
        writing ? PatchReason::imageUnopenable : PatchReason::imageUnopenableToRead;
    // O_NONBLOCK: a pipe must be refused, not waited on. Reads and writes of files and
    // block devices ignore it.
    if (const int error = openFile(path, mode | O_NONBLOCK, image.file)) {
        return refusal(report, unopenable, error);
    }
    struct stat info {};
    if (const int error = statFile(image.file, info)) {
        return refusal(report, PatchReason::imageUnmeasurable, error);
    }
    // Opening a folder succeeds with O_RDONLY, whereas O_RDWR already fails with EISDIR; this
    // gives both the same refusal.
    if (S_ISDIR(info.st_mode)) return refusal(report, unopenable, EISDIR);
    report = lockImage(image, access, report);
    // A report counts as grafted until refusal sets another reason, so here it means only that
    // nothing has failed yet.
    if (!report.grafted()) return report;
    if (const int error = fileLength(image.file, info, image.length)) {
        return refusal(report, PatchReason::imageUnmeasurable, error);
    }
    report.imageLength = image.length;
    if (report.imageLength < ImageHeader::size) {
        return refusal(report, PatchReason::imageTooShort);
    }

    std::array<std::uint8_t, ImageHeader::size> headerBytes{};
    const IoResult got = readFileAt(image.file, headerBytes.data(), headerBytes.size(), 0);
    if (got.error != 0) return refusal(report, PatchReason::imageUnreadable, got.error);
    if (got.count < headerBytes.size()) {
        // The image was cut short since it was measured.
        report.imageLength = got.count;
        return refusal(report, PatchReason::imageTooShort);
    }
    // Dereferenced without a test: the checks above ensure that all ImageHeader::size bytes were
    // read.
    image.header = *parseImageHeader(headerBytes);
    if (!hasImageSignature(image.header)) return refusal(report, PatchReason::notAnImage);
    if (image.header.headerLength != ImageHeader::expectedLength) {
        report.found = image.header.headerLength;
        return refusal(report, PatchReason::wrongHeaderLength);
    }
    return readTable(image, report);
}

}  // namespace

PatchReport openImage(const char* path, ImageAccess access, ImageFile& image) {
    const PatchReport report = readImage(path, access, image);
    // A refusal may come after the file was opened or the table buffer filled, so the whole image
    // is reset; the report keeps the values for the message.
    if (!report.grafted()) image = ImageFile();
    return report;
}

PatchReport findModelSection(const ImageFile& image, PatchReport report) {
    SectionWalk walk(image.table(), image.sectionCount, image.header.headerLength);
    while (const auto section = walk.next()) {
        if (!isModelSection(*section)) continue;
        report.entryIndex = section->index;
        report.sectionStart = section->offset;
        report.sectionLength = section->length;
        return report;
    }
    // Asked only once the walk has ended without a match: a malformed entry after the model
    // section goes unnoticed, while one before it is refused with its index.
    if (walk.malformed()) {
        report.entryIndex = walk.index();
        return refusal(report, PatchReason::tableMalformed);
    }
    return refusal(report, PatchReason::noModelSection);
}

