#pragma once

// Recovery of an atomic graft that was cut off: whether a file at the journal's name is
// to be trusted, whether its journal is the image's, and what of it the image needs.
//
// The trust rule: a journal is acted on only when no one who could have written it lacks
// the right to write the image. It must be a regular file of one name, and its owner root,
// the image's owner, this user when this user has the image open for writing, or (in a
// folder of the image's group that only its members and its owner or root may write, for
// a group-writable image) a member of that group; a journal writable by its group only
// when that group may write the image, by others only when everyone may. A file that
// fails the rule is never opened for writing, never applied and never removed: it is
// ignored (Recovery::ignored), and only an atomic graft, which would need its name, is
// refused by it.
//
// What is done with a trusted journal, under the image's exclusive lock, reads the image
// first and writes only what it must:
//   - made for another file (device and inode, length, header and table), or a block
//     neither old nor new: journalStale, kept, nothing written;
//   - every block old: removed, nothing written (discarded);
//   - every block new: the image synced and the journal removed (completed);
//   - otherwise the blocks that are not old get their old bytes back, then the image is
//     synced and the journal removed (rolledBack).
// A journal that does not check whole (damaged since it was named: a named journal was
// whole) is used only as far as its checks hold: when its header does not check, or the
// old bytes of a block that needs them do not, it is kept and refused as journalDamaged,
// saying what is known.

#include <sys/stat.h>

#include <cstdint>

#include "image/journal_place.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

// Whether a name is at the journal's path (found then holds its lstat); 0, or the errno of
// a look that failed (a missing folder or a name too long for a journal is no journal).
[[nodiscard]] int lookForJournal(const JournalPlace& place, bool& present, struct stat& found);

// Where the journal of the image open as image (stat info) is: at own, the place of the
// name it was opened by, or, for a file of several names with no trusted journal there,
// where its mark says (place.marked), or at the mark's name beside own when the mark's
// folder was renamed since. present and found as lookForJournal, for place; 0, or the
// errno of a look that failed (place then the place looked at: a place the mark leads to
// that cannot be looked at is such a failure). A place the mark leads to is taken only for a trusted
// journal made for this file; a mark that cannot name a journal, or leads to none, is no
// journal, and markStale says so when nothing at all is there (or the mark names no
// journal's path). image may be closed (no mark is read then). imageWritable as for
// trustedJournal.
[[nodiscard]] int findJournal(const FileHandle& image, const struct stat& info, const JournalPlace& own,
                              bool imageWritable, JournalPlace& place, bool& present, struct stat& found,
                              bool& markStale);

// Removes the file's mark, which names no journal of it: whoever may write the file.
void forgetMark(const FileHandle& image);

// The trust rule above, for what lstat found at the journal's name beside the image whose
// stat is image; imageWritable when this process has the image open for writing.
bool trustedJournal(const struct stat& found, const struct stat& image, const JournalPlace& place,
                    bool imageWritable);

// The outcome, saying that the file found at the journal's name was ignored.
Outcome ignoreJournal(Outcome outcome, const JournalPlace& place, const struct stat& found);

// Acts on the journal of the image, open for reading and writing under the exclusive lock
// (stat info, length imageLength), found by findJournal from own, as said above (a
// journal found through the mark that was made for another file is no journal of this
// one, and is passed over): ok with a recovery, or a refusal that
// leaves the journal (journalStale, journalDamaged, journalUnreadable, recoveryFailed,
// journalKept). Only recoveryFailed may leave the region partly written.
Outcome recoverImage(const JournalPlace& own, const FileHandle& image, const struct stat& info,
                     std::uint64_t imageLength, Outcome outcome);

}  // namespace imagegraft
