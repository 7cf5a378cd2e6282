#include "image/graft_copy.h"

#include <cstdint>

#include "image/file_copy.h"
#include "image/limits.h"
#include "image/output_file.h"
#include "image/posix_file.h"

namespace imagegraft {
namespace {

// What a graft into the copy that failed says of the copy: the image was never written
// and the copy is thrown away, so nothing may be partly written. A stop is a stop; a model
// that failed partway yielded fewer bytes than it measured; a write, sync or close of the
// copy that failed is the output's.
Outcome intoCopy(Outcome outcome) {
    switch (outcome.reason) {
        case Reason::stoppedMidway: return refused(outcome, Reason::stopped);
        case Reason::modelFailedMidway: return refused(outcome, Reason::modelShortRead, outcome.systemError);
        case Reason::writeFailed:
        case Reason::syncFailed:
        case Reason::closeFailed: return refused(outcome, Reason::outputWriteFailed, outcome.systemError);
        default: break;
    }
    return outcome;
}

// The image copied into the output whole: ok, or why not, with nothing else changed.
Outcome copyImage(const GraftPlan& plan, const OutputFile& out, Outcome outcome, const CopyGraftOptions& options,
                  std::uint64_t total) {
    const CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, 0, 0);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    const ProgressReport& progress = options.graft.progress;
    const WholeCopy copy = copyWholeFile(plan.image.file, out.file(), outcome.imageLength, buffer.data, copyBufferSize,
                                         options.graft.stop, [&](std::uint64_t done, std::uint64_t) {
                                             if (progress) progress(done, total);
                                         });
    if (copy.result.stop == CopyStop::none) return outcome;
    return afterCopy(outcome, copy.result, {Reason::imageUnreadableToCopy, Reason::outputWriteFailed, Reason::stopped});
}

}  // namespace

Outcome graftIntoCopy(const char* imagePath, const char* modelPath, const char* outPath,
                      const CopyGraftOptions& options) {
    GraftPlan plan;
    Outcome outcome = planGraft(imagePath, modelPath, ImageAccess::read, plan, options.graft.stop, options.graft.wait,
                                options.graft.request);
    outcome.outputPath = outPath;
    if (!outcome.ok()) return outcome;
    plan.outcome.outputPath = outPath;
    OutputFile out;
    outcome = out.make(outPath, plan.image.info, options.force, outcome);
    if (!outcome.ok()) return outcome;
    const std::uint64_t imageLength = outcome.imageLength, total = imageLength + outcome.copyLength;
    outcome = copyImage(plan, out, outcome, options, total);
    if (!outcome.ok()) return outcome;
    // The graft is applied to the copy as to any image, through a descriptor of its own
    // that it closes, checked; the output keeps its own to be named by. The image itself
    // is let go here, and its lock with it.
    if (const int error = duplicateFile(out.file(), plan.image.file)) {
        return refused(outcome, Reason::outputWriteFailed, error);
    }
    GraftOptions graft = options.graft;
    graft.sync = false;  // the output's keep syncs it
    graft.atomic = false;
    graft.progress = [&](std::uint64_t done, std::uint64_t) {
        if (options.graft.progress) options.graft.progress(imageLength + done, total);
    };
    outcome = intoCopy(applyGraft(plan, graft));
    if (!outcome.ok()) return outcome;
    return out.keep(outcome);
}

}  // namespace imagegraft
