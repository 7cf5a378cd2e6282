#pragma once

// Grafting a model file into an image: the model's bytes overwrite the start of the
// image's first stored section named "model.dlm" (or of another name asked for), in
// place. Nothing else in the image changes and it keeps its length; a refusal writes
// nothing at all.
//
// A graft is planned, then applied. Planning opens and locks the image, reads and checks
// it, opens and measures the model, checks that it fits and, up to wholeModelLimit,
// reads it through to its end: every check that can be made before writing. Applying
// writes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/image.h"
#include "image/limits.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

// 0 when the model's bytes were written into the image, 1 in every other case.
using PatchStatus = int;

// What is grafted where, beyond the two paths: what planning needs to know. The default is
// the plain graft of the model file into the model section.
struct GraftRequest {
    // The first stored section of exactly this name, as an extract takes it; default the
    // model section. A section of the name that is listed but not stored is refused as
    // sectionNotStored, a name no entry has as noSuchSection.
    std::optional<std::string> section;
    // Fill: the bytes from the model's end to the section's end become zero, written after
    // the model in the same graft (fillLength says how many). The whole section must then
    // lie inside the image and spare the table. With atomic, the journal and the mark cover
    // the whole region, model and zeros. Without it the rest keeps its bytes.
    bool fill = false;
    // An open descriptor the model is read from as a stream (standard input), in place of
    // modelPath, which is then not opened: held whole before the first write, in memory
    // or past wholeModelLimit in an unnamed file, and refused once it runs past what the
    // section takes (see image/model_stream.h). -1: the file at modelPath.
    int modelInput = -1;
};

struct GraftOptions {
    bool sync = false;  // make the write durable (fdatasync) before reporting a graft
    // Asked during the lock wait, before the first write and between the pieces of a
    // streamed copy: granted before the first write, the graft is refused as stopped with
    // nothing written; after it, as stoppedMidway with the bytes written so far.
    StopRequest stop;
    ProgressReport progress;  // told the bytes written after each piece of the copy
    LockWait wait;            // how long another holder of the image's lock is waited for
    // Atomic: the region's old bytes are first kept in a journal beside the image, and the
    // image marked, so that a crash or a power loss at any moment leaves the old image or
    // the new one (see image/journal/atomic_graft.h). It syncs (sync is implied); a graft
    // that fails or is stopped once it began writing is rolled back before it returns
    // (undone). It is refused, with nothing written, where the file system has no locks
    // (locksUnsupported) or keeps no extended attributes on the image (markUnsupported),
    // and where the image's name is a mount point (imageIsMountPoint).
    bool atomic = false;
    GraftRequest request;  // what graftModel plans
};

// A graft that may be applied: both files open, the image locked, the model section
// found and, up to wholeModelLimit, the model read through. A regular file longer than
// the copy buffer is then copied piece by piece; a shorter one, and anything else (a
// block device), is held whole, so that what is written is what was read.
struct GraftPlan {
    OpenedImage image;
    FileHandle model;
    bool modelRegular = false;
    bool modelReadThrough = false;               // every byte of it was read once already
    std::unique_ptr<std::uint8_t[]> modelBytes;  // a model that is no regular file, whole
    CopyBuffer buffer;                           // copyBufferSize bytes to copy through
    // The whole model, in modelBytes or in the buffer; null when it is copied piece by
    // piece.
    const std::uint8_t* modelData = nullptr;
    Outcome outcome;
};

// Plans the graft of the model file at modelPath into the image at imagePath. Both are
// zero-ended byte strings handed to the file system as they are. ok when the plan may be
// applied; on any other reason the files are released. Nothing is written. The outcome
// names a second stored section of the name grafted (secondEntry), which is never
// written: the first one is.
Outcome planGraft(const char* imagePath, const char* modelPath, ImageAccess access, GraftPlan& plan,
                  const StopRequest& stop = {}, const LockWait& wait = {}, const GraftRequest& request = {});

// Writes the planned model into the image and releases both files. On a refusal that is
// not mayBePartlyWritten the image is as it was; otherwise only the model section may be
// partly written, never anything outside it.
Outcome applyGraft(GraftPlan& plan, const GraftOptions& options);

// planGraft and applyGraft in one call.
Outcome graftModel(const char* imagePath, const char* modelPath, const GraftOptions& options = {});

// Every check of a graft: the image opened for reading and writing as the graft opens
// it, but under a shared lock, and never written; a model too long to hold is read
// through to the end. ok exactly when the graft would be made; atomic, when the atomic
// graft would be, which also needs locks, a mark on the image, and a journal's room in
// the image's folder (locksUnsupported, markUnsupported, imageIsMountPoint, imageMoved,
// journalUnwritable: EACCES, EROFS, ENOSPC, ENAMETOOLONG).
Outcome checkGraft(const char* imagePath, const char* modelPath, const StopRequest& stop = {},
                   const LockWait& wait = {}, bool atomic = false, const GraftRequest& request = {});

// graftModel, reduced to its status.
[[nodiscard]] PatchStatus patchModelSection(const char* imagePath, const char* modelPath);

}  // namespace imagegraft
