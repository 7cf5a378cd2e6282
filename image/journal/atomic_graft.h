#pragma once

// The atomic graft: the region's old bytes kept in a journal beside the image before a
// byte of it is overwritten, so that a crash or a power loss at any moment leaves the
// old image, the new one, or a journal that makes one of them again.
//
// Its states, each step moving to the next or, on any failure, to the end shown:
//
//   idle --begin--> made --begin--> marked --write--> written --commit--> committed
//    |                |               |                 |
//    +-- refused: nothing written, no journal  ---------+--- rollBack --> undone
//                                      (write, commit failing)       (or undoFailed)
//
//   made:      the journal is made at its name (O_EXCL, in the image's folder held open),
//              written whole (old bytes, entries, header) and synced, and its name made
//              durable by a sync of the folder: no mark names it yet, so it is never
//              applied, and a journal left so is removed by the next atomic graft;
//   marked:    the image carries the mark naming the journal (mark.h), made durable by
//              fsync: from here on every opening by any name finds the graft unfinished;
//   written:   the model is written into the image and the image synced;
//   committed: the mark is removed and its removal made durable; then the journal is
//              removed, unsynced (no mark names it).
//
// Invariants:
//   1. Nothing of the image is written before the mark is durable, and the mark is set
//      only once the journal it names is whole and durable at its name.
//   2. Every block of the region holds its old bytes or its new ones, at every moment
//      (the pieces are cut at the file's 4 KiB blocks, and each is checked against the
//      journal's new checksums before it is written).
//   3. The mark goes only after the image is durable, old or new.
//   4. A roll-back writes only the blocks that do not hold their old bytes.
//   5. The journal is the image's owner's and group's, with no more permission than the
//      image, and the mark names the user it belongs to: whoever may write the image may
//      finish the graft.
//   6. The journal lies in the folder that holds the image opened, opened once: the
//      graft refuses (imageMoved) when the folder its path leads to holds another file,
//      and (imageIsMountPoint) when the image's name is a mount point.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "image/journal/format.h"
#include "image/journal/mark.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

// The bytes a graft writes at start of the image: length bytes held whole in memory, or
// read from a file at offset 0 on, then zeros zero bytes (a graft that fills its section).
// The region the journal covers is all of them.
struct NewBytes {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    const std::uint8_t* whole = nullptr;
    const FileHandle* file = nullptr;
    std::uint64_t zeros = 0;

    std::uint64_t region() const { return length + zeros; }
};

// Whether the image at path (the links of its last part followed), open as image with stat
// info, can carry a mark beside a journal in its folder: ok, or markUnsupported (no user
// extended attributes), imageIsMountPoint, imageMoved or journalUnwritable (the folder
// cannot be opened). held, when given, gets the folder opened.
Outcome mayMark(std::string_view path, const FileHandle& image, const struct stat& info, Outcome outcome,
                FileHandle* held = nullptr);

// The absolute path of the image's folder, open as folder, that its mark names: ok, or
// imageMoved where the path no longer leads to that folder, markUnsupported where none can
// be had (a working folder too deep).
Outcome markFolder(std::string_view path, const FileHandle& folder, Outcome outcome, std::string& where);

class AtomicGraft {
public:
    // image is the open file at path (the links of its last part followed), whose stat is
    // info; it stays open and locked while the graft lives.
    AtomicGraft(std::string_view path, const FileHandle& image, const struct stat& info, const ImageIdentity& identity,
                const NewBytes& bytes);

    // idle to marked. ok when the image may be written; a refusal (journalUnwritable,
    // markUnsupported, imageIsMountPoint, imageMoved, imageUnreadable, modelShortRead,
    // sectionUnreadable, stopped, bufferUnobtainable) leaves no journal and nothing written.
    Outcome begin(Outcome outcome, const StopRequest& stop);

    // marked to written: the new bytes written in pieces, each checked against the
    // journal's checksums before it is written, then the image synced. A refusal
    // (writeFailed, modelFailedMidway, stoppedMidway, syncFailed, journalUnreadable)
    // carries the bytes written; the caller rolls back.
    Outcome write(Outcome outcome, const StopRequest& stop, const ProgressReport& progress);

    // written to committed: ok, or journalUnwritable when the mark cannot be removed (the
    // caller rolls back), or commitUnsynced when its removal could not be made durable.
    Outcome commit(Outcome outcome);

    // marked or written to undone: every block that write reached and that does not hold
    // its old bytes gets them back from the journal, the image is synced, and the mark
    // removed durably, then the journal. 0, or the errno of the failed call (the mark and
    // the journal are kept).
    [[nodiscard]] int rollBack();

    // Whether a roll-back made the image whole as it was, and durable: then only its
    // mark's removal can have failed.
    bool restored() const { return restored_; }

private:
    enum class State { idle, made, marked, written, committed, undone };

    [[nodiscard]] bool obtainBuffers();
    Outcome openFolder(Outcome outcome);
    Outcome make(Outcome outcome, const StopRequest& stop);
    Outcome createJournal(Outcome outcome);
    Outcome mark(Outcome outcome);
    [[nodiscard]] int unmark();
    void abandon();
    void removeJournal();

    std::string path_;
    const FileHandle& image_;
    struct stat info_;
    ImageIdentity identity_;
    NewBytes bytes_;
    State state_ = State::idle;
    bool restored_ = false;  // rolled back, and the image synced
    FileHandle folder_;      // the journal's folder, opened once (see openFolder)
    FileHandle journal_;
    std::string journalName_;  // within folder_
    std::string journalPath_;  // as the image's path reaches it
    GraftMark mark_;
    CopyBuffer old_;                         // the old bytes of a piece, at its place within its block
    CopyBuffer fresh_;                       // the new bytes of a piece read from a file
    std::unique_ptr<std::uint8_t[]> zeros_;  // a piece of zeros, for a region that ends in them
    std::uint64_t written_ = 0;              // how far write has reached into the region
};

}  // namespace imagegraft
