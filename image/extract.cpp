/*
 * Copies a stored section, or its first bytes, out of an image into a new file or onto an open
 * descriptor. Both entry points first run the same search, which opens the image and settles the
 * range; the range then travels in the Outcome, as sectionStart and copyLength, to the copying
 * step. Each step runs only if the one before it was ok, so a refused range never creates an
 * output or sends a byte.
 */
#include "image/extract.h"

#include "image/image.h"
#include "image/limits.h"
#include "image/output_file.h"

namespace imagegraft {
namespace {

Outcome writeOut(const OpenedImage& image, const char* outPath, Outcome outcome, const ExtractOptions& options) {
    OutputFile out;
    outcome = out.make(outPath, image.info, options.force, outcome);
    if (!outcome.ok()) return outcome;
    const CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, outcome.sectionStart, 0);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    const CopyResult copy = copyFileBytes(image.file, outcome.sectionStart, &out.file(), 0, outcome.copyLength,
                                          buffer.data, copyBufferSize, options.stop, options.progress);
    outcome = afterCopy(outcome, copy, {Reason::sectionUnreadable, Reason::outputWriteFailed, Reason::stopped});
    if (!outcome.ok()) return outcome;
    // Reached only after a full copy: every earlier return leaves without keep, so a partial
    // output never gets the name.
    return out.keep(outcome);
}

// Opens the image and finds what is to be copied out of it: ok with sectionStart and
// copyLength set.
Outcome findCopy(const char* imagePath, const ExtractOptions& options, OpenedImage& image) {
    Outcome outcome = openImage(imagePath, ImageAccess::read, image, options.stop, options.wait);
    if (!outcome.ok()) return outcome;
    outcome = options.section ? findSection(image, *options.section, outcome) : findModelSection(image, outcome);
    if (!outcome.ok()) return outcome;
    outcome.copyLength = options.length.value_or(outcome.sectionLength);
    if (outcome.copyLength > outcome.sectionLength) {
        return refused(outcome, Reason::lengthPastSection);
    }
    // Tests the bytes asked for, not the whole section. With sectionStart 4096, sectionLength 8192
    // and imageLength 10000, the whole section ends at 12288 and is refused, but a length of 4096
    // ends at 8192 and passes.
    if (outcome.sectionStart + outcome.copyLength > outcome.imageLength) {
        return refused(outcome, Reason::sectionOutsideImage);
    }
    return outcome;
}

}  // namespace

Outcome extractModel(const char* imagePath, const char* outPath, const ExtractOptions& options) {
    OpenedImage image;
    Outcome outcome = findCopy(imagePath, options, image);
    if (!outcome.ok()) return outcome;
    return writeOut(image, outPath, outcome, options);
}

Outcome extractModelTo(const char* imagePath, int out, const ExtractOptions& options) {
    OpenedImage image;
    Outcome outcome = findCopy(imagePath, options, image);
    if (!outcome.ok()) return outcome;
    // Obtained before the first write, since bytes sent to a stream can't be taken back.
    const CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, outcome.sectionStart, 0);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    const CopyResult copy = copyToStream(image.file, outcome.sectionStart, out, outcome.copyLength, buffer.data,
                                         copyBufferSize, options.stop, options.progress);
    return afterCopy(outcome, copy, {Reason::sectionUnreadable, Reason::streamWriteFailed, Reason::stopped});
}

}  // namespace imagegraft
