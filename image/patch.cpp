/*
 * Runs a graft as a chain of stages that pass one PatchReport along by value. It starts out as
 * grafted, each stage fills in what it measured, and a failed check turns it into a refusal, which
 * ends the chain. The image is opened and its section found before the model is touched; then
 * graftAt measures and checks the model and picks one of two copy routes. The open files are
 * locals of graftModel and graftAt, so an early return releases them too.
 */
#include "image/patch.h"

#include <fcntl.h>

#include <cerrno>

#include "image/file.h"
#include "image/image_file.h"

namespace {

// Half-open ranges, so ones that only touch do not overlap: 100 bytes at 0 and 20 at 100 give 100
// < 100, false. Neither sum may wrap.
bool overlaps(std::uint64_t start, std::uint64_t length, std::uint64_t otherStart,
              std::uint64_t otherLength) {
    return start < otherStart + otherLength && otherStart < start + length;
}

// The model file, opened without blocking and measured.
struct Model {
    FileHandle file;
    // Decides whether a model longer than wholeModelLimit may be streamed.
    bool regular = false;
};

PatchReport openModel(const char* path, PatchReport report, Model& model) {
    // Without O_NONBLOCK, opening a pipe waits for a writer: the caller would hang.
    if (const int error = openFile(path, O_RDONLY | O_NONBLOCK, model.file)) {
        return refusal(report, PatchReason::modelUnopenable, error);
    }
    struct stat info {};
    if (const int error = statFile(model.file, info)) {
        return refusal(report, PatchReason::modelUnmeasurable, error);
    }
    // A directory opens read-only without an error, so it is caught by its type and reported as a
    // failed open.
    if (S_ISDIR(info.st_mode)) return refusal(report, PatchReason::modelUnopenable, EISDIR);
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        return refusal(report, PatchReason::modelNotAFile);
    }
    model.regular = S_ISREG(info.st_mode);
    // For anything but a regular file this seeks to the end. The moved position does no harm, as
    // later reads name their own offset.
    if (const int error = fileLength(model.file, info, report.modelLength)) {
        return refusal(report, PatchReason::modelUnmeasurable, error);
    }
    return report;
}

// A model that measures 0 bytes is empty only when it yields none: files the kernel
// makes as they are read (under /proc) measure 0 and still hold bytes.
PatchReport refuseZeroLength(const Model& model, PatchReport report) {
    std::uint8_t probe = 0;
    const IoResult got = readFileAt(model.file, &probe, 1, 0);
    // Comes before the count is judged: a failed read also counts 0 bytes and would pass for an
    // empty model.
    if (got.error != 0) return refusal(report, PatchReason::modelUnreadable, got.error);
    return refusal(report, got.count > 0 ? PatchReason::modelUnmeasurable : PatchReason::modelEmpty);
}

PatchReport finish(ImageFile& image, PatchReport report, const GraftOptions& options) {
    if (options.checkOnly) return report;
    if (options.sync) {
        if (const int error = syncFile(image.file)) {
            return refusal(report, PatchReason::syncFailed, error);
        }
    }
    // Closed by hand because the handle's destructor drops the error of a close. It must follow
    // the sync, which needs the descriptor.
    if (const int error = image.file.close()) return refusal(report, PatchReason::closeFailed, error);
    return report;
}

// The model is read whole before the first byte is written.
PatchReport copyWhole(ImageFile& image, Model& model, PatchReport report,
                      const GraftOptions& options) {
    const auto bytes = obtainBuffer(report.modelLength);
    if (!bytes) return refusal(report, PatchReason::modelUnobtainable);
    // Loses nothing: graftAt sends only lengths up to wholeModelLimit here.
    const auto length = static_cast<std::size_t>(report.modelLength);
    const IoResult got = readFileAt(model.file, bytes.get(), length, 0);
    // Covers a failed read and a model that ended early; the latter leaves got.error at 0.
    if (got.count < length) {
        report.found = got.count;
        return refusal(report, PatchReason::modelShortRead, got.error);
    }
    model.file = FileHandle();
    if (options.checkOnly) return report;

    const IoResult put = writeFileAt(image.file, bytes.get(), length, report.sectionStart);
    if (put.count < length) {
        report.found = put.count;
        return refusal(report, PatchReason::writeFailed, put.error);
    }
    return finish(image, report, options);
}

// A long regular file is copied piece by piece through one buffer. A model that yields
// less than it measured before the first write leaves the image as it was; after it,
// the copy stops there.
PatchReport copyStreamed(ImageFile& image, Model& model, PatchReport report,
                         const GraftOptions& options) {
    const auto buffer = obtainBuffer(copyBufferSize);
    if (!buffer) return refusal(report, PatchReason::modelUnobtainable);
    // A null destination makes the copy only read, so a check still proves that the model can be
    // read to its end.
    const CopyResult copy =
        copyFileBytes(model.file, 0, options.checkOnly ? nullptr : &image.file,
                      report.sectionStart, report.modelLength, buffer.get(), copyBufferSize);
    switch (copy.stop) {
        case CopyStop::none: break;
        case CopyStop::source:
            if (copy.written == 0) {
                report.found = copy.read;  // nothing written
                return refusal(report, PatchReason::modelShortRead, copy.error);
            }
            // Only full pieces are written. A model that ends after 100 KiB has had one 64 KiB
            // piece written and its 36 KiB rest dropped, so found is 65536; one that ends after 10
            // KiB is refused above with found 10240.
            report.found = copy.written;
            return refusal(report, PatchReason::modelFailedMidway, copy.error);
        case CopyStop::destination:
            report.found = copy.written;
            return refusal(report, PatchReason::writeFailed, copy.error);
    }
    model.file = FileHandle();
    return finish(image, report, options);
}

// The model section is found: measure the model, check that it fits the section and
// the image and spares the table, then copy it.
PatchReport graftAt(ImageFile& image, const char* modelPath, PatchReport report,
                    const GraftOptions& options) {
    Model model;
    report = openModel(modelPath, report, model);
    if (!report.grafted()) return report;
    if (report.modelLength > report.sectionLength) {
        return refusal(report, PatchReason::modelTooLarge);
    }
    if (report.modelLength == 0) return refuseZeroLength(model, report);
    // Measures the model's bytes, not the whole section: with a section at 1000 in an image of
    // 1200 bytes, a model of 200 passes and one of 201 is refused.
    if (report.sectionStart + report.modelLength > report.imageLength) {
        return refusal(report, PatchReason::sectionOutsideImage);
    }
    if (overlaps(report.sectionStart, report.modelLength, report.tableOffset,
                 report.tableLength)) {
        return refusal(report, PatchReason::modelOverlapsTable);
    }
    if (report.modelLength <= wholeModelLimit) return copyWhole(image, model, report, options);
    if (!model.regular) return refusal(report, PatchReason::modelTooLongToHold);
    return copyStreamed(image, model, report, options);
}

}  // namespace

std::int64_t streamLength(std::FILE* stream) {
    const off_t position = ftello(stream);
    if (position < 0 || fseeko(stream, 0, SEEK_END) != 0) return -1;
    // A failure here is judged only after the seek back, so that the stream regains its position
    // either way.
    const off_t end = ftello(stream);
    if (fseeko(stream, position, SEEK_SET) != 0) return -1;
    return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

PatchReport graftModel(const char* imagePath, const char* modelPath) {
    return graftModel(imagePath, modelPath, GraftOptions{});
}

PatchReport graftModel(const char* imagePath, const char* modelPath,
                       const GraftOptions& options) {
    ImageFile image;
    PatchReport report = openImage(
        imagePath, options.checkOnly ? ImageAccess::readOnly : ImageAccess::readWrite, image);
    if (!report.grafted()) return report;

    report = findModelSection(image, report);
    if (!report.grafted()) return report;
    return graftAt(image, modelPath, report, options);
}

// For sync and close failures every byte was handed over, but whether it reached the disk is
// unknown.
bool mayBePartlyWritten(PatchReason reason) {
    switch (reason) {
        case PatchReason::modelFailedMidway:
        case PatchReason::writeFailed:
        case PatchReason::syncFailed:
        case PatchReason::closeFailed: return true;
        default: return false;
    }
}

PatchStatus patchModelSection(const char* imagePath, const char* modelPath) {
    return graftModel(imagePath, modelPath).grafted() ? 0 : 1;
}
