#include "image/image.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "image/limits.h"

namespace imagegraft {
namespace {

Outcome lockImage(const OpenedImage& image, ImageAccess access, Outcome report) {
    const LockResult lock =
        lockFile(image.file, access == ImageAccess::readWrite ? LOCK_EX : LOCK_SH, lockWait);
    switch (lock.outcome) {
        case LockOutcome::locked:
        case LockOutcome::unsupported: return report;
        case LockOutcome::busy: return refused(report, Reason::imageLocked, lock.error);
        case LockOutcome::failed: break;
    }
    return refused(report, Reason::lockFailed, lock.error);
}

Outcome readTable(OpenedImage& image, Outcome report) {
    const ImageHeader& header = image.header;
    report.tableOffset = header.tableOffset;
    report.tableLength = header.tableLength;
    if (header.tableLength == 0) return refused(report, Reason::emptyTable);
    if (report.tableOffset + report.tableLength > report.imageLength) {
        return refused(report, Reason::tableOutsideImage);
    }
    image.tableBytes = obtainBuffer(header.tableLength);
    if (!image.tableBytes) return refused(report, Reason::tableUnobtainable);
    image.tableSize = header.tableLength;
    const IoResult got =
        readFileAt(image.file, image.tableBytes.get(), image.tableSize, header.tableOffset);
    if (got.count < image.tableSize) {
        report.bytesRead = got.count;
        return refused(report, Reason::tableUnreadable, got.error);
    }
    const SectionTable table = image.table();
    const auto format = formatByte(table);
    if (!format) return refused(report, Reason::tableMalformed);
    if (*format != SectionTable::expectedFormat) {
        report.fieldValue = *format;
        return refused(report, Reason::wrongFormatByte);
    }
    const auto count = sectionCount(table);
    if (!count) return refused(report, Reason::tableMalformed);
    image.sectionCount = *count;
    report.sectionCount = *count;
    return report;
}

Outcome readImage(const char* path, ImageAccess access, OpenedImage& image) {
    Outcome report;
    const bool writing = access == ImageAccess::readWrite;
    const int mode = writing ? O_RDWR : O_RDONLY;
    const Reason unopenable =
        writing ? Reason::imageUnopenable : Reason::imageUnopenableToRead;
    // O_NONBLOCK: a pipe must be refused, not waited on. Reads and writes of files and
    // block devices ignore it.
    if (const int error = openFile(path, mode | O_NONBLOCK, image.file)) {
        return refused(report, unopenable, error);
    }
    struct stat info {};
    if (const int error = statFile(image.file, info)) {
        return refused(report, Reason::imageUnmeasurable, error);
    }
    if (S_ISDIR(info.st_mode)) return refused(report, unopenable, EISDIR);
    report = lockImage(image, access, report);
    if (!report.ok()) return report;
    if (const int error = fileLength(image.file, info, image.length)) {
        return refused(report, Reason::imageUnmeasurable, error);
    }
    report.imageLength = image.length;
    if (report.imageLength < ImageHeader::size) {
        return refused(report, Reason::imageTooShort);
    }

    std::array<std::uint8_t, ImageHeader::size> headerBytes{};
    const IoResult got = readFileAt(image.file, headerBytes.data(), headerBytes.size(), 0);
    if (got.error != 0) return refused(report, Reason::imageUnreadable, got.error);
    if (got.count < headerBytes.size()) {
        // The image was cut short since it was measured.
        report.imageLength = got.count;
        return refused(report, Reason::imageTooShort);
    }
    image.header = *parseImageHeader(headerBytes);
    if (!hasImageSignature(image.header)) return refused(report, Reason::notAnImage);
    if (image.header.headerLength != ImageHeader::expectedLength) {
        report.fieldValue = image.header.headerLength;
        return refused(report, Reason::wrongHeaderLength);
    }
    return readTable(image, report);
}

}  // namespace

Outcome openImage(const char* path, ImageAccess access, OpenedImage& image) {
    const Outcome report = readImage(path, access, image);
    if (!report.ok()) image = OpenedImage();
    return report;
}

Outcome findModelSection(const OpenedImage& image, Outcome report) {
    SectionWalk walk(image.table(), image.sectionCount, image.header.headerLength);
    while (const auto section = walk.next()) {
        if (!isModelSection(*section)) continue;
        report.entryIndex = section->index;
        report.sectionStart = section->offset;
        report.sectionLength = section->length;
        return report;
    }
    if (walk.malformed()) {
        report.entryIndex = walk.index();
        return refused(report, Reason::tableMalformed);
    }
    return refused(report, Reason::noModelSection);
}

SectionPlace placeOf(const Outcome& outcome) {
    return {outcome.sectionStart, outcome.sectionLength, outcome.imageLength,
            outcome.tableOffset, outcome.tableLength};
}

namespace {

bool overlaps(std::uint64_t start, std::uint64_t length, std::uint64_t otherStart,
              std::uint64_t otherLength) {
    return start < otherStart + otherLength && otherStart < start + length;
}

}  // namespace

Reason checkFit(const SectionPlace& place, std::uint64_t length) {
    if (length > place.length) return Reason::modelTooLarge;
    if (place.start + length > place.imageLength) return Reason::sectionOutsideImage;
    if (overlaps(place.start, length, place.tableOffset, place.tableLength)) {
        return Reason::modelOverlapsTable;
    }
    return Reason::ok;
}

std::uint64_t modelRoom(const SectionPlace& place) {
    std::uint64_t room = place.length;
    room = std::min(room, place.imageLength > place.start ? place.imageLength - place.start : 0);
    if (place.tableOffset >= place.start) {
        room = std::min(room, place.tableOffset - place.start);
    } else if (place.tableOffset + place.tableLength > place.start) {
        room = 0;
    }
    return room;
}

}  // namespace imagegraft
