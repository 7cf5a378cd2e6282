#pragma once

// The atomic graft: the region's old bytes kept in a journal beside the image before a
// byte of it is overwritten, so that a crash or a power loss at any moment leaves the
// old image, the new one, or a journal that makes one of them again.
//
// Its states, each step moving to the next or, on any failure, to the end shown:
//
//   idle --begin--> made --begin--> named --write--> written --commit--> committed
//    |                |               |                 |
//    +-- refused: nothing written, no journal  ---------+--- rollBack --> undone
//                                      (write, commit failing)       (or undoFailed)
//
//   made:      the journal is written whole (old bytes, entries, header) and synced, in
//              an unnamed file (or, where the file system has none, at the partial name);
//   named:     a file of several names is marked with the journal's place, and the mark
//              synced; then the journal is given its name and the folder synced: from
//              here on it is the journal, and recovery by any name may act on it;
//   written:   the model is written into the image and the image synced;
//   committed: the journal is removed and the folder synced.
//
// Invariants:
//   1. Nothing of the image is written before the journal is named, and a journal is
//      named only once it is whole and durable: a file at the journal's name is whole
//      unless something damaged it since.
//   2. Every block of the region holds its old bytes or its new ones, at every moment
//      (the pieces are cut at the file's 4 KiB blocks, and each is checked against the
//      journal's new checksums before it is written).
//   3. The journal is removed only after the image is durable, old or new.
//   4. A roll-back writes only the blocks that do not hold their old bytes.
//   5. A journal of a file of several names is named only once the file's mark naming
//      it is durable, and the mark goes only after the journal's removal is.
//   6. The journal is the image's owner's and group's, with no more permission than the
//      image: whoever may write the image may finish the graft.
//   7. The journal lies in the folder that holds the image opened, opened once: the
//      graft refuses (imageMoved) when the folder its path leads to holds another file,
//      and a folder renamed or replaced later is never the one the journal's steps act in.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "image/journal_format.h"
#include "image/journal_place.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

// The bytes a graft writes, length bytes at start of the image: held whole in memory, or
// read from a file at offset 0 on.
struct NewBytes {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    const std::uint8_t* whole = nullptr;
    const FileHandle* file = nullptr;
};

class AtomicGraft {
public:
    // image is the open file at place.image, whose stat is info; it stays open and
    // locked while the graft lives.
    AtomicGraft(const JournalPlace& place, const FileHandle& image, const struct stat& info,
                const ImageIdentity& identity, const NewBytes& bytes);

    // idle to named. ok when the image may be written; a refusal (journalUnwritable,
    // namesUnmarked, imageMoved, imageUnreadable, modelShortRead, sectionUnreadable, stopped,
    // bufferUnobtainable)
    // leaves no journal and nothing written.
    Outcome begin(Outcome outcome, const StopRequest& stop);

    // named to written: the new bytes written in pieces, each checked against the
    // journal's checksums before it is written, then the image synced. A refusal
    // (writeFailed, modelFailedMidway, stoppedMidway, syncFailed, journalUnreadable)
    // carries the bytes written; the caller rolls back.
    Outcome write(Outcome outcome, const StopRequest& stop, const ProgressReport& progress);

    // written to committed: ok, or journalUnwritable when the journal cannot be removed
    // (the caller rolls back), or commitUnsynced when its removal could not be made durable.
    Outcome commit(Outcome outcome);

    // named or written to undone: every block that write reached and that does not hold
    // its old bytes gets them back from the journal, the image is synced, the journal
    // removed and its folder synced. 0, or the errno of the failed call (the journal is
    // kept).
    [[nodiscard]] int rollBack();

    // Whether a roll-back made the image whole as it was, and durable: then only its
    // journal's removal can have failed.
    bool restored() const { return restored_; }

private:
    enum class State { idle, made, named, written, committed, undone };

    [[nodiscard]] bool obtainBuffers();
    Outcome openFolder(Outcome outcome);
    Outcome make(Outcome outcome, const StopRequest& stop);
    Outcome openJournal(Outcome outcome);
    Outcome mark(Outcome outcome);
    void unmark();
    [[nodiscard]] int name();
    void abandon();

    JournalPlace place_;
    const FileHandle& image_;
    struct stat info_;
    ImageIdentity identity_;
    NewBytes bytes_;
    State state_ = State::idle;
    bool atPartial_ = false;  // the journal is a file this graft made at the partial name, not
                              // an unnamed one
    bool restored_ = false;   // rolled back, and the image synced
    bool marked_ = false;  // the image carries the journal's place (see journal_place.h)
    FileHandle folder_;  // the journal's folder, opened once (see openJournal)
    FileHandle journal_;
    CopyBuffer old_;    // the old bytes of a piece, at its place within its block
    CopyBuffer fresh_;  // the new bytes of a piece read from a file
    std::uint64_t written_ = 0;  // how far write has reached into the region
};

}  // namespace imagegraft
