#include "image/graft.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "image/journal/atomic_graft.h"
#include "image/journal/mark.h"
#include "image/model_stream.h"

namespace imagegraft {
namespace {

// The steps of a plan and of a plain graft's writing take the outcome so far and refuse
// it in place: true when the graft may go on, as the outcome's ok() then says too. An
// outcome is some 300 bytes, three strings among them; handed into each step and back, it
// was moved 26 times a graft, which cost more than the steps' own work on a small model.
bool refuse(Outcome& outcome, Reason reason, int error = 0) {
    outcome.reason = reason;
    outcome.systemError = error;
    return false;
}

bool openModel(const char* path, GraftPlan& plan, Outcome& outcome) {
    // Without O_NONBLOCK, opening a pipe waits for a writer: the caller would hang.
    if (const int error = openFile(path, O_RDONLY | O_NONBLOCK, plan.model)) {
        // A socket cannot be opened at all (ENXIO): say what it is.
        struct stat named {};
        if (error == ENXIO && statPath(path, named, true) == 0 && S_ISSOCK(named.st_mode)) {
            return refuse(outcome, Reason::modelNotAFile);
        }
        return refuse(outcome, Reason::modelUnopenable, error);
    }
    struct stat info;  // filled by the call, never read when it fails
    if (const int error = statFile(plan.model, info)) return refuse(outcome, Reason::modelUnmeasurable, error);
    if (S_ISDIR(info.st_mode)) return refuse(outcome, Reason::modelUnopenable, EISDIR);
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return refuse(outcome, Reason::modelNotAFile);
    plan.modelRegular = S_ISREG(info.st_mode);
    if (const int error = fileLength(plan.model, info, outcome.copyLength)) {
        return refuse(outcome, Reason::modelUnmeasurable, error);
    }
    return true;
}

// A model that measures 0 bytes is empty only when it yields none: files the kernel
// makes as they are read (under /proc) measure 0 and still hold bytes.
bool refuseMeasuredZero(const GraftPlan& plan, Outcome& outcome) {
    std::uint8_t probe = 0;
    const IoResult got = readFileAt(plan.model, &probe, 1, 0);
    if (got.error != 0) return refuse(outcome, Reason::modelUnreadable, got.error);
    return refuse(outcome, got.count > 0 ? Reason::modelUnmeasurable : Reason::modelEmpty);
}

// A model that is no regular file is read whole before the first byte is written.
bool readWhole(GraftPlan& plan, Outcome& outcome) {
    plan.modelBytes = obtainBuffer(outcome.copyLength);
    if (!plan.modelBytes) return refuse(outcome, Reason::bufferUnobtainable);
    const auto length = static_cast<std::size_t>(outcome.copyLength);
    const IoResult got = readFileAt(plan.model, plan.modelBytes.get(), length, 0);
    if (got.count < length) {
        outcome.bytesRead = got.count;
        return refuse(outcome, Reason::modelShortRead, got.error);
    }
    plan.modelData = plan.modelBytes.get();
    plan.model = FileHandle();
    return true;
}

// A regular file up to wholeModelLimit is read through once before the first byte is
// written, so that a model that cannot be read whole leaves the image as it was. One
// that fits the copy buffer is then held whole there and written from it; a longer one
// is read again from the page cache as it is copied, which costs a fraction of holding
// it: a fresh buffer of megabytes is paid for one page fault at a time.
bool readThrough(GraftPlan& plan, Outcome& outcome) {
    const CopyResult read =
        copyFileBytes(plan.model, 0, nullptr, 0, outcome.copyLength, plan.buffer.data, copyBufferSize);
    if (read.stop != CopyStop::none) {
        outcome.bytesRead = read.read;
        return refuse(outcome, Reason::modelShortRead, read.error);
    }
    plan.modelReadThrough = true;
    if (outcome.copyLength <= copyBufferSize) {
        plan.modelData = plan.buffer.data;
        plan.model = FileHandle();
    }
    return true;
}

// A graft that fills its section writes all of it: the zeros after the model must land
// inside the image and spare the table too.
bool planFill(const GraftRequest& request, Outcome& outcome) {
    if (!request.fill) return true;
    outcome.fillLength = outcome.sectionLength - outcome.copyLength;
    if (const Reason fit = checkFit(placeOf(outcome), outcome.sectionLength); fit != Reason::ok) {
        return refuse(outcome, fit);
    }
    return true;
}

// A model read from a stream, held whole (see image/model_stream.h). The whole section is
// checked first with fill, so that a refusal does not wait for the stream's end.
bool planStream(const GraftRequest& request, GraftPlan& plan, const StopRequest& stop, Outcome& outcome) {
    if (request.fill) {
        if (const Reason fit = checkFit(placeOf(outcome), outcome.sectionLength); fit != Reason::ok) {
            return refuse(outcome, fit);
        }
    }
    HeldModel held;
    outcome = readModelStream(request.modelInput, placeOf(outcome), plan.image.path, held, stop, outcome);
    if (!outcome.ok()) return false;
    planFill(request, outcome);  // the whole section was checked above
    if (held.bytes) {
        plan.modelBytes = std::move(held.bytes);
        plan.modelData = plan.modelBytes.get();
        return true;
    }
    // A file of ours that no one else can name: copied from as a regular file, with no
    // second reading through first.
    plan.model = std::move(held.file);
    plan.modelRegular = true;
    plan.modelReadThrough = true;
    plan.buffer = obtainCopyBuffer(copyBufferSize, 0, outcome.sectionStart);
    if (!plan.buffer) return refuse(outcome, Reason::bufferUnobtainable);
    return true;
}

// The model section is found: measure the model and check that it fits the section and
// the image and spares the table.
bool planModel(const char* modelPath, const GraftRequest& request, GraftPlan& plan, Outcome& outcome) {
    if (!openModel(modelPath, plan, outcome)) return false;
    if (outcome.copyLength == 0) return refuseMeasuredZero(plan, outcome);
    if (const Reason fit = checkFit(placeOf(outcome), outcome.copyLength); fit != Reason::ok) {
        return refuse(outcome, fit);
    }
    if (!planFill(request, outcome)) return false;
    if (!plan.modelRegular) {
        if (outcome.copyLength <= wholeModelLimit) return readWhole(plan, outcome);
        return refuse(outcome, Reason::modelTooLongToHold);
    }
    // Read from the model at offsets of whole buffers, written at the section's start.
    plan.buffer = obtainCopyBuffer(copyBufferSize, 0, outcome.sectionStart);
    if (!plan.buffer) return refuse(outcome, Reason::bufferUnobtainable);
    if (outcome.copyLength <= wholeModelLimit) return readThrough(plan, outcome);
    return true;
}

bool finish(GraftPlan& plan, Outcome& outcome, const GraftOptions& options) {
    if (options.sync) {
        if (const int error = syncFile(plan.image.file)) return refuse(outcome, Reason::syncFailed, error);
    }
    if (const int error = plan.image.file.close()) return refuse(outcome, Reason::closeFailed, error);
    return true;
}

bool writeWhole(GraftPlan& plan, Outcome& outcome, const GraftOptions& options) {
    if (options.stop && options.stop()) return refuse(outcome, Reason::stopped);
    const auto length = static_cast<std::size_t>(outcome.copyLength);
    const IoResult put = writeFileAt(plan.image.file, plan.modelData, length, outcome.sectionStart);
    outcome.bytesWritten = put.count;
    if (put.count < length) return refuse(outcome, Reason::writeFailed, put.error);
    return true;
}

// A long regular file is copied piece by piece through one buffer. A model that yields
// less than it measured before the first write leaves the image as it was; after it,
// the copy stops there.
Outcome copyStreamed(const GraftPlan& plan, Outcome outcome, const FileHandle* image, const StopRequest& stop,
                     const ProgressReport& progress = {}) {
    const CopyResult copy = copyFileBytes(plan.model, 0, image, outcome.sectionStart, outcome.copyLength,
                                          plan.buffer.data, copyBufferSize, stop, progress);
    // Before the first write nothing is changed; after it, the section may be partly written.
    return afterCopy(outcome, copy,
                     copy.written == 0
                         ? CopyReasons{Reason::modelShortRead, Reason::writeFailed, Reason::stopped}
                         : CopyReasons{Reason::modelFailedMidway, Reason::writeFailed, Reason::stoppedMidway});
}

// The progress of a graft that fills its section: of the whole region, model and zeros.
ProgressReport regionProgress(const ProgressReport& progress, const Outcome& outcome, std::uint64_t before) {
    if (!progress || outcome.fillLength == 0) return progress;
    const std::uint64_t region = outcome.copyLength + outcome.fillLength;
    return [&progress, region, before](std::uint64_t done, std::uint64_t) { progress(before + done, region); };
}

// The zeros after the model, written once the model is: bytesWritten counts both.
Outcome writeFill(const GraftPlan& plan, Outcome outcome, const GraftOptions& options) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(fillBufferSize, outcome.fillLength));
    const auto zeros = obtainZeros(size);
    if (!zeros) return refused(outcome, Reason::bufferUnobtainable);
    const CopyResult put =
        writeZeros(plan.image.file, outcome.sectionStart + outcome.copyLength, outcome.fillLength, zeros.get(), size,
                   options.stop, regionProgress(options.progress, outcome, outcome.copyLength));
    outcome.bytesWritten = outcome.copyLength + put.written;
    switch (put.stop) {
        case CopyStop::none: return outcome;
        case CopyStop::stopped: return refused(outcome, Reason::stoppedMidway);
        case CopyStop::source:
        case CopyStop::destination: break;
    }
    return refused(outcome, Reason::writeFailed, put.error);
}

// Whether an atomic graft may begin at all: the image locked.
Outcome mayGraftAtomically(const GraftPlan& plan, Outcome outcome) {
    if (!plan.image.locked) return refused(outcome, Reason::locksUnsupported, ENOLCK);
    return outcome;
}

// The atomic graft: the journal, the mark, the model, the commit; whatever fails once the
// mark is set is rolled back. The image was synced before the commit, so its close has
// nothing left to report.
Outcome applyAtomic(GraftPlan& plan, Outcome outcome, const GraftOptions& options) {
    outcome = mayGraftAtomically(plan, outcome);
    if (!outcome.ok()) return outcome;
    const NewBytes bytes{outcome.sectionStart, outcome.copyLength, plan.modelData,
                         plan.modelData ? nullptr : &plan.model, outcome.fillLength};
    const struct stat& info = plan.image.info;
    const ImageIdentity identity{outcome.imageLength, outcome.tableOffset, outcome.tableLength,
                                 static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    AtomicGraft graft(plan.image.path, plan.image.file, info, identity, bytes);
    outcome = graft.begin(outcome, options.stop);
    if (!outcome.ok()) return outcome;
    Outcome written = graft.write(outcome, options.stop, options.progress);
    if (written.ok()) written = graft.commit(written);
    if (written.ok() || written.reason == Reason::commitUnsynced) return written;
    Outcome undone = written;
    undone.cause = written.reason;
    undone.causeError = written.systemError;
    if (const int error = graft.rollBack()) {
        // The image may be whole again, and durable, with only its mark left.
        return refused(undone, graft.restored() ? Reason::journalKept : Reason::undoFailed, error);
    }
    return refused(undone, Reason::undone);
}

// Whether the image can carry a mark, and its folder has room for the journal of the
// graft planned.
Outcome checkJournalRoom(const GraftPlan& plan, Outcome outcome) {
    outcome = mayGraftAtomically(plan, outcome);
    if (!outcome.ok()) return outcome;
    FileHandle held;
    outcome = mayMark(plan.image.path, plan.image.file, plan.image.info, outcome, &held);
    if (!outcome.ok()) return outcome;
    // The mark holds the journal's absolute path: one too long for it has no mark.
    std::string where;
    outcome = markFolder(plan.image.path, held, outcome, where);
    if (!outcome.ok()) return outcome;
    GraftMark longest;
    longest.journal = where + "/" + journalName(plan.image.path, journalNames - 1);
    if (markBytes(longest).size() > longestMark) return refused(outcome, Reason::markUnsupported, ENAMETOOLONG);
    const std::string folder = folderOf(plan.image.path);
    if (const int error = mayCreateIn(folder.c_str())) return refused(outcome, Reason::journalUnwritable, error);
    std::uint64_t free = 0, longestName = 0;
    if (freeSpace(folder.c_str(), free, longestName) != 0) return outcome;  // the graft's own try tells
    // The journal's name is the image's and 20 bytes more: an image named near the longest
    // name its folder takes has no room for it.
    if (longestName != 0 && usualJournalName(plan.image.path).size() > longestName) {
        return refused(outcome, Reason::journalUnwritable, ENAMETOOLONG);
    }
    if (free < journalLength(outcome.sectionStart, outcome.copyLength + outcome.fillLength)) {
        return refused(outcome, Reason::journalUnwritable, ENOSPC);
    }
    return outcome;
}

// Lets go of the files and the buffers a plan holds. The rest of it is left as it is:
// clearing the whole plan, as each graft did three times, was a tenth of the core's own
// work on a small model.
void release(GraftPlan& plan) {
    plan.image.file = FileHandle();
    plan.image.tableHead.reset();
    plan.model = FileHandle();
    plan.modelBytes.reset();
    plan.buffer = CopyBuffer();
    plan.modelData = nullptr;
}

// planGraft into a plan that holds nothing yet.
Outcome planInto(GraftPlan& plan, const char* imagePath, const char* modelPath, ImageAccess access,
                 const StopRequest& stop, const LockWait& wait, const GraftRequest& request) {
    Outcome outcome = openImage(imagePath, access, plan.image, stop, wait);
    if (!outcome.ok()) return outcome;
    outcome = request.section ? findSection(plan.image, *request.section, std::move(outcome))
                              : findModelSection(plan.image, std::move(outcome));
    if (outcome.ok()) {
        if (request.modelInput >= 0) {
            planStream(request, plan, stop, outcome);
        } else {
            planModel(modelPath, request, plan, outcome);
        }
    }
    if (!outcome.ok()) release(plan);
    return outcome;
}

// applyGraft of the plan made into outcome, which it then says how the graft ended.
void applyInto(GraftPlan& plan, Outcome& outcome, const GraftOptions& options) {
    if (options.atomic) {
        outcome = applyAtomic(plan, std::move(outcome), options);
    } else {
        if (plan.modelData) {
            writeWhole(plan, outcome, options);
        } else {
            const ProgressReport progress = regionProgress(options.progress, outcome, 0);
            outcome = copyStreamed(plan, std::move(outcome), &plan.image.file, options.stop, progress);
        }
        if (outcome.ok() && outcome.fillLength != 0) outcome = writeFill(plan, std::move(outcome), options);
        if (outcome.ok()) finish(plan, outcome, options);
    }
    release(plan);
}

}  // namespace

Outcome planGraft(const char* imagePath, const char* modelPath, ImageAccess access, GraftPlan& plan,
                  const StopRequest& stop, const LockWait& wait, const GraftRequest& request) {
    plan = GraftPlan();
    plan.outcome = planInto(plan, imagePath, modelPath, access, stop, wait, request);
    return plan.outcome;
}

Outcome applyGraft(GraftPlan& plan, const GraftOptions& options) {
    Outcome outcome = std::move(plan.outcome);
    applyInto(plan, outcome, options);
    return outcome;
}

Outcome graftModel(const char* imagePath, const char* modelPath, const GraftOptions& options) {
    GraftPlan plan;
    Outcome outcome =
        planInto(plan, imagePath, modelPath, ImageAccess::graft, options.stop, options.wait, options.request);
    if (outcome.ok()) applyInto(plan, outcome, options);
    return outcome;
}

Outcome checkGraft(const char* imagePath, const char* modelPath, const StopRequest& stop, const LockWait& wait,
                   bool atomic, const GraftRequest& request) {
    GraftPlan plan;
    Outcome outcome = planInto(plan, imagePath, modelPath, ImageAccess::check, stop, wait, request);
    if (outcome.ok() && !plan.modelData && !plan.modelReadThrough) {
        outcome = copyStreamed(plan, std::move(outcome), nullptr, stop);
    }
    if (outcome.ok() && atomic) outcome = checkJournalRoom(plan, std::move(outcome));
    return outcome;
}

PatchStatus patchModelSection(const char* imagePath, const char* modelPath) {
    const GraftOptions plain;  // made member by member, not cleared whole first as {} would be
    return graftModel(imagePath, modelPath, plain).ok() ? 0 : 1;
}

}  // namespace imagegraft
