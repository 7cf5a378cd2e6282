#pragma once

// Grafting a model into a new image beside the old: the image is copied to a new file, the
// graft made into the copy, and the copy given its name, leaving the image as it was. It
// is the graft for a build rule whose target may not be its own input.
//
// The image is opened as every reader opens it, for reading under a shared lock (an
// unfinished atomic graft on it is finished first, as a listing or an extract finishes
// one), and never written: an image the user may only read is copied too. The graft is
// planned on it with every check and every word of a graft (planGraft), and only then is
// the copy made, as an unnamed file in the new file's folder (output_file.h), sharing the
// image's blocks where the file system can (file_copy.h); the plan is then applied to the
// copy, which is synced, given its name and its folder synced. What a user expects of a
// copy made with cp it has: the image's bytes and length, its holes, and its permission
// bits less the umask (a file it replaces keeps its own bits); it is the user's own, with
// the time it was made, and takes none of the image's extended attributes (the mark of an
// atomic graft belongs to the image).
//
// So it is atomic by construction, with no journal: the new file appears whole at its
// name or not at all, whenever the process is stopped or the power lost (once the
// folder's sync is made), and a copy or a graft that fails, or a stop, leaves nothing
// behind.

#include "image/graft.h"
#include "image/outcome.h"

namespace imagegraft {

struct CopyGraftOptions {
    // What the graft into the copy takes: the stop request (asked during the lock wait,
    // between the pieces of the copy and as a graft asks it), the progress (told of the
    // image's bytes copied, then of the model's written, as one count), the lock wait.
    // sync is implied, and so is atomic: the copy is synced whatever is asked, and no
    // journal is made.
    GraftOptions graft;
    bool force = false;  // replace a file at the new file's name
};

// Grafts the model file at modelPath into a copy of the image at imagePath, written as
// outPath. ok when the new file is whole, durable and in place (outcome.outputPath names
// it). On any other reason the image is as it was, nothing is left at outPath (a file that
// was there before stays as it was), and no reason says the model section may be partly
// written; outputUnsynced alone says the file is whole and in place but its name may not
// be durable. outPath may not name the image by any of its names (outputIsImage), nor
// what is no regular file (outputNotAFile), nor a file that exists unless force
// (outputExists); a folder it cannot be made in is outputFolderUnwritable.
Outcome graftIntoCopy(const char* imagePath, const char* modelPath, const char* outPath,
                      const CopyGraftOptions& options);

}  // namespace imagegraft
