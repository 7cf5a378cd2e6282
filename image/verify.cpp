#include "image/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/limits.h"

namespace imagegraft {
namespace {

// The model, opened as a graft opens it: a pipe or a socket would block the caller, and
// is refused, never waited on. ok with copyLength its length.
Outcome openModel(const char* path, FileHandle& model, Outcome outcome) {
    if (const int error = openFile(path, O_RDONLY | O_NONBLOCK, model)) {
        struct stat named {};
        if (error == ENXIO && statPath(path, named, true) == 0 && S_ISSOCK(named.st_mode)) {
            return refused(outcome, Reason::modelNotAFile);
        }
        return refused(outcome, Reason::modelUnopenable, error);
    }
    struct stat info {};
    if (const int error = statFile(model, info)) return refused(outcome, Reason::modelUnmeasurable, error);
    if (S_ISDIR(info.st_mode)) return refused(outcome, Reason::modelUnopenable, EISDIR);
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return refused(outcome, Reason::modelNotAFile);
    if (const int error = fileLength(model, info, outcome.copyLength)) {
        return refused(outcome, Reason::modelUnmeasurable, error);
    }
    if (outcome.copyLength != 0) return outcome;
    // A file that measures 0 bytes is empty only when it yields none: files the kernel
    // makes as they are read (under /proc) measure 0 and still hold bytes.
    std::uint8_t probe = 0;
    const IoResult got = readFileAt(model, &probe, 1, 0);
    if (got.error != 0) return refused(outcome, Reason::modelUnreadable, got.error);
    return refused(outcome, got.count > 0 ? Reason::modelUnmeasurable : Reason::modelEmpty);
}

// Whether count bytes are all zero: the first is, and each is the one before it.
bool allZero(const std::uint8_t* bytes, std::size_t count) {
    return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

// The model's bytes against the section's first ones, a piece at a time: ok when every
// piece is the same, bytesRead the bytes compared.
Outcome compareModel(const OpenedImage& image, const FileHandle& model, Outcome outcome, const VerifyOptions& options) {
    const CopyBuffer fromModel = obtainCopyBuffer(verifyBufferSize, 0, 0);
    const CopyBuffer fromImage = obtainCopyBuffer(verifyBufferSize, outcome.sectionStart, 0);
    if (!fromModel || !fromImage) return refused(outcome, Reason::bufferUnobtainable);
    for (std::uint64_t done = 0; done < outcome.copyLength;) {
        if (options.stop && options.stop()) return refused(outcome, Reason::stopped);
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(verifyBufferSize, outcome.copyLength - done));
        const IoResult modelRead = readFileAt(model, fromModel.data, piece, done);
        if (modelRead.count < piece) {
            outcome.bytesRead = done + modelRead.count;
            return refused(outcome, modelRead.error != 0 ? Reason::modelUnreadable : Reason::modelShortRead,
                           modelRead.error);
        }
        const IoResult imageRead = readFileAt(image.file, fromImage.data, piece, outcome.sectionStart + done);
        if (imageRead.count < piece) {
            outcome.bytesRead = done + imageRead.count;
            return refused(outcome, Reason::sectionUnreadable, imageRead.error);
        }
        // The first byte that differs is looked for only once a piece is known to differ.
        if (std::memcmp(fromModel.data, fromImage.data, piece) != 0) {
            const auto at = std::mismatch(fromModel.data, fromModel.data + piece, fromImage.data);
            const auto within = static_cast<std::size_t>(at.first - fromModel.data);
            outcome.differsAt = done + within;
            outcome.modelByte = *at.first;
            outcome.imageByte = *at.second;
            outcome.bytesRead = done + piece;
            return refused(outcome, Reason::modelDiffers);
        }
        done += piece;
        outcome.bytesRead = done;
    }
    return outcome;
}

// The section's bytes after the model's, to its end, each of which must be zero;
// bytesRead counts on from the model's.
Outcome checkTail(const OpenedImage& image, Outcome outcome, const VerifyOptions& options) {
    const std::uint64_t tailStart = outcome.sectionStart + outcome.copyLength;
    const CopyBuffer buffer = obtainCopyBuffer(verifyBufferSize, tailStart, 0);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    for (std::uint64_t done = outcome.copyLength; done < outcome.sectionLength;) {
        if (options.stop && options.stop()) return refused(outcome, Reason::stopped);
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(verifyBufferSize, outcome.sectionLength - done));
        const IoResult got = readFileAt(image.file, buffer.data, piece, outcome.sectionStart + done);
        if (got.count < piece) {
            outcome.bytesRead = done + got.count;
            return refused(outcome, Reason::sectionUnreadable, got.error);
        }
        if (!allZero(buffer.data, piece)) {
            const std::uint8_t* at =
                std::find_if(buffer.data, buffer.data + piece, [](std::uint8_t b) { return b != 0; });
            outcome.differsAt = done + static_cast<std::size_t>(at - buffer.data);
            outcome.imageByte = *at;
            outcome.bytesRead = done + piece;
            return refused(outcome, Reason::tailNotZero);
        }
        done += piece;
        outcome.bytesRead = done;
    }
    outcome.fillChecked = true;
    return outcome;
}

}  // namespace

Outcome verifyModel(const char* imagePath, const char* modelPath, const VerifyOptions& options) {
    OpenedImage image;
    Outcome outcome = openImage(imagePath, ImageAccess::read, image, options.stop, options.wait);
    if (!outcome.ok()) return outcome;
    outcome = options.section ? findSection(image, *options.section, outcome) : findModelSection(image, outcome);
    if (!outcome.ok()) return outcome;
    FileHandle model;
    outcome = openModel(modelPath, model, outcome);
    if (!outcome.ok()) return outcome;
    if (outcome.copyLength > outcome.sectionLength) return refused(outcome, Reason::modelTooLarge);
    if (outcome.sectionStart + outcome.copyLength > outcome.imageLength) {
        return refused(outcome, Reason::sectionOutsideImage);
    }
    outcome = compareModel(image, model, outcome, options);
    if (!outcome.ok() || !options.fill) return outcome;
    return checkTail(image, outcome, options);
}

}  // namespace imagegraft
