#pragma once

// What an opening does of an atomic graft that was cut off. The image itself says whether
// one was: it carries a mark (mark.h) from before the graft's first write until its commit.
// No mark, no unfinished graft, whatever files lie around.
//
// With a mark, the journal it names is looked for where it was made (the mark's path), and
// under the same name beside the name the image was opened by (its folder renamed since).
// A journal is used only when it matches the mark (its header's checksum and region) and
// is this file's; then, under the image's exclusive lock, reading the image first and
// writing only what it must:
//   - made for the file as it was laid out then (length, header, table), or a block
//     neither old nor new: journalStale, kept, nothing written;
//   - every block old: the mark removed, nothing written (discarded);
//   - every block new: the image synced and the mark removed (completed);
//   - otherwise the blocks that are not old get their old bytes back, then the image is
//     synced and the mark removed (rolledBack).
// The mark's removal, made durable, is the end; the journal is removed after it.
//
// The trust rule: the mark was set by someone who may write the image, and names the user
// the journal belongs to. A journal that someone who may not write the image could have
// written is never applied: it must be a regular file of one name, owned by that user or
// by root, writable by its group only when that group may write the image, by others only
// when everyone may. Otherwise the image is refused as unfinished (journalUntrusted).
//
// When no journal can be used (none found, none matching, another file's, untrusted,
// stale or damaged), every opening refuses, and only an explicit recovery goes further: it
// reads the region, and when it holds the mark's old or new bytes whole, removes the mark
// (regionOld, regionNew). Giving the record up (givenUp) is only ever asked for.

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

// The image as an opening holds it.
struct HeldImage {
    const FileHandle& file;
    const struct stat& info;
    std::uint64_t length;
    std::string_view path;  // the path it was opened by, the links of its last part followed
    bool exclusive;         // open for reading and writing under the exclusive lock
    bool locked;            // false where the file system has no locks
};

// Finishes what an atomic graft cut off left on the image: one read of its mark, and
// nothing more when it has none. With a mark, held exclusively: ok with the recovery made,
// or a refusal that leaves the mark (journalMissing, journalElsewhere, journalUntrusted,
// journalStale, journalDamaged, journalUnreadable, markDamaged, recoveryFailed,
// journalKept). Held otherwise, nothing is done and reopen is set: the caller opens the
// image for writing under the exclusive lock and asks again. Without locks only an
// explicit recovery acts: graftUnfinished (ENOLCK).
Outcome finishUnfinished(const HeldImage& image, Outcome outcome, bool& reopen);

// The explicit recovery, held exclusively (or without locks): finishUnfinished, then, when
// no journal could be used, the region's look against the mark (regionOld, regionNew);
// giveUp throws the record away instead of refusing. With no mark, what an atomic graft
// cut off before it set its mark left at the names a journal is given (mark.h) is
// removed, and a journal of 0.3.x at the usual name (or where a 0.3.x mark names it) is
// finished.
Outcome recoverHeld(const HeldImage& image, Outcome outcome, bool giveUp);

// Whether the file at name in folder, open as file (stat found), is a journal left by an
// atomic graft of the image (stat image) that no mark names, made by this user or for the
// image's owner (its header names the image, or it was cut off before it wrote one: empty,
// or zeros where the header goes): never applied, and removed by the next atomic graft or
// recovery.
bool leftByAGraft(const FileHandle& file, const struct stat& found, const struct stat& image);

}  // namespace imagegraft
