#include "image/patch.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>
#include <limits>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A heap buffer of exactly the bytes it holds. It is not cleared first: every byte is
// read into before it is used, and clearing a model of megabytes costs as much as
// reading it.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const { return {bytes.get(), size}; }
};

// Takes a buffer of count bytes; false when the memory cannot be had.
bool obtain(Buffer& buffer, std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max()) return false;
    try {
        buffer.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    buffer.size = static_cast<std::size_t>(count);
    return true;
}

bool readExactly(std::FILE* stream, std::uint8_t* into, std::size_t count, std::size_t& got) {
    got = std::fread(into, 1, count, stream);
    return got == count;
}

PatchReport refusal(PatchReport report, PatchReason reason) {
    report.reason = reason;
    return report;
}

PatchReport refusalWithError(PatchReport report, PatchReason reason, int error) {
    report.systemError = error;
    return refusal(report, reason);
}

// The model section is found and starts at report.sectionStart: measure the model, check
// that it fits both the section and the image, then write it in one go.
PatchReport graftAt(File image, const char* modelPath, PatchReport report) {
    errno = 0;
    File model{std::fopen(modelPath, "rb")};
    if (!model) return refusalWithError(report, PatchReason::modelUnopenable, errno);
    // A directory opens for reading here; say so rather than report its odd length.
    struct stat info {};
    if (::fstat(::fileno(model.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        return refusalWithError(report, PatchReason::modelUnopenable, EISDIR);
    }
    std::setvbuf(model.get(), nullptr, _IONBF, 0);

    const std::int64_t measured = streamLength(model.get());
    if (measured < 0) return refusal(report, PatchReason::modelUnmeasurable);
    report.modelLength = static_cast<std::uint64_t>(measured);
    if (report.modelLength > report.sectionLength) {
        return refusal(report, PatchReason::modelTooLarge);
    }
    if (report.modelLength == 0) {
        // Files the kernel makes as they are read (under /proc) measure 0 and still hold
        // bytes: their length cannot be had, which is another refusal than an empty model.
        const bool yieldsBytes = std::fgetc(model.get()) != EOF;
        return refusal(report,
                       yieldsBytes ? PatchReason::modelUnmeasurable : PatchReason::modelEmpty);
    }
    if (report.sectionStart + report.modelLength > report.imageLength) {
        return refusal(report, PatchReason::sectionOutsideImage);
    }

    Buffer bytes;
    if (!obtain(bytes, report.modelLength)) {
        return refusal(report, PatchReason::modelUnobtainable);
    }
    std::size_t got = 0;
    errno = 0;
    if (!readExactly(model.get(), bytes.bytes.get(), bytes.size, got)) {
        report.found = got;
        return refusalWithError(report, PatchReason::modelShortRead,
                                std::ferror(model.get()) ? errno : 0);
    }
    model.reset();

    // From here on a failure may leave the section partly written.
    errno = 0;
    if (fseeko(image.get(), static_cast<off_t>(report.sectionStart), SEEK_SET) != 0 ||
        std::fwrite(bytes.bytes.get(), 1, bytes.size, image.get()) != bytes.size ||
        std::fflush(image.get()) != 0) {
        return refusalWithError(report, PatchReason::writeFailed, errno);
    }
    errno = 0;
    if (std::fclose(image.release()) != 0) {
        return refusalWithError(report, PatchReason::writeFailed, errno);
    }
    return report;
}

}  // namespace

std::int64_t streamLength(std::FILE* stream) {
    const off_t position = ftello(stream);
    if (position < 0 || fseeko(stream, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(stream);
    if (fseeko(stream, position, SEEK_SET) != 0) return -1;
    return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

PatchReport graftModel(const char* imagePath, const char* modelPath) {
    PatchReport report;
    errno = 0;
    File image{std::fopen(imagePath, "r+b")};
    if (!image) return refusalWithError(report, PatchReason::imageUnopenable, errno);
    std::setvbuf(image.get(), nullptr, _IONBF, 0);

    const std::int64_t imageLength = streamLength(image.get());
    if (imageLength < 0) return refusal(report, PatchReason::imageUnmeasurable);
    report.imageLength = static_cast<std::uint64_t>(imageLength);
    if (report.imageLength < ImageHeader::size) {
        return refusal(report, PatchReason::imageTooShort);
    }

    std::array<std::uint8_t, ImageHeader::size> headerBytes{};
    std::size_t got = 0;
    if (!readExactly(image.get(), headerBytes.data(), headerBytes.size(), got)) {
        return refusal(report, PatchReason::imageTooShort);
    }
    const ImageHeader header = *parseImageHeader(headerBytes);
    if (!hasImageSignature(header)) return refusal(report, PatchReason::notAnImage);
    if (header.headerLength != ImageHeader::expectedLength) {
        report.found = header.headerLength;
        return refusal(report, PatchReason::wrongHeaderLength);
    }

    report.tableOffset = header.tableOffset;
    report.tableLength = header.tableLength;
    if (header.tableLength == 0) return refusal(report, PatchReason::emptyTable);
    if (report.tableOffset + report.tableLength > report.imageLength) {
        return refusal(report, PatchReason::tableOutsideImage);
    }
    Buffer tableBytes;
    if (!obtain(tableBytes, header.tableLength)) {
        return refusal(report, PatchReason::tableUnobtainable);
    }
    if (fseeko(image.get(), static_cast<off_t>(header.tableOffset), SEEK_SET) != 0 ||
        !readExactly(image.get(), tableBytes.bytes.get(), tableBytes.size, got)) {
        report.found = got;
        return refusal(report, PatchReason::tableUnreadable);
    }
    const SectionTable table{tableBytes.view()};

    const auto format = formatByte(table);
    if (!format) return refusal(report, PatchReason::tableMalformed);
    if (*format != SectionTable::expectedFormat) {
        report.found = *format;
        return refusal(report, PatchReason::wrongFormatByte);
    }
    const auto count = sectionCount(table);
    if (!count) return refusal(report, PatchReason::tableMalformed);
    report.sectionCount = *count;

    // Stored sections lie back to back from the end of the header; the start is summed
    // in 64 bits, so 255 lengths of up to 4 GiB each cannot wrap.
    std::uint64_t start = header.headerLength;
    NameCursor names(table);
    for (std::size_t index = 0; index < *count; ++index) {
        report.entryIndex = index;
        const auto entry = sectionEntry(table, index);
        if (!entry) return refusal(report, PatchReason::tableMalformed);
        if (!entry->isStored()) continue;
        const auto name = names.nameOf(index);
        if (!name) return refusal(report, PatchReason::tableMalformed);
        if (*name == modelSectionName) {
            report.sectionStart = start;
            report.sectionLength = entry->sectionLength;
            return graftAt(std::move(image), modelPath, report);
        }
        start += entry->sectionLength;
    }
    report.entryIndex = 0;
    return refusal(report, PatchReason::noModelSection);
}

PatchStatus patchModelSection(const char* imagePath, const char* modelPath) {
    return graftModel(imagePath, modelPath).grafted() ? 0 : 1;
}
