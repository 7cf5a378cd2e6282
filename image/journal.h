#pragma once

// The journal of an atomic graft: a hidden file beside the image, named after it
// (".boot.img.imagegraft-journal" beside "boot.img"), that holds what puts every byte of
// the graft's region back. The order makes it so that a crash or a power loss at any
// moment leaves the old image, the new one, or a journal that makes the old one again:
//   1. the journal written (the region's old bytes and the checksums) and synced;
//   2. its name made durable by a sync of the folder;
//   3. the model written into the image, then the image synced;
//   4. the journal removed, then the folder synced: the commit.
// Every opening of the image rolls back a journal it finds first, under the exclusive
// lock (recoverImage).
//
// The layout, every integer unsigned little-endian:
//   0    the header, journalHeaderSize bytes: journalMagic (8 bytes), version (4), the
//        header's size (4), then 8 bytes each: the image's length, its table's offset and
//        length, the checksum of its header and table, the region's start and length, its
//        count of blocks, where the old bytes begin, the checksum of the entries; zeros;
//        and at 120 the checksum of the header's bytes before it;
//   128  one entry per 4 KiB block of the file that the region touches: the checksums
//        of that block's part of the region before (old) and after (new) the graft;
//   then the region's old bytes, from the next 4 KiB boundary plus the region's start
//        within its block, so that the journal's blocks line up with the image's.
// Every checksum is XXH3 of 64 bits. The journal checks itself whole: the header by its
// checksum, the entries by theirs, each block of old bytes by its entry's.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/journal_name.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

inline constexpr std::size_t journalBlock = 4096;
inline constexpr std::size_t journalHeaderSize = 128;
inline constexpr std::string_view journalMagic{"IGJOURNL", 8};
inline constexpr std::uint32_t journalVersion = 1;

// What the journal knows its image by.
struct ImageIdentity {
    std::uint64_t length = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
};

// The bytes a graft writes, length bytes at start of the image: held whole in memory, or
// read from a file at offset 0 on.
struct NewBytes {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    const std::uint8_t* whole = nullptr;
    const FileHandle* file = nullptr;
};

// Each step of the order is taken; the tests leave one out, to show that their proofs
// of the order notice.
struct JournalSteps {
    bool syncJournal = true;
    bool syncName = true;
    bool journalBeforeImage = true;
    bool syncImage = true;
    bool syncRemoval = true;
};

// An atomic graft: the journal made (begin), the model written (write), then committed
// or rolled back. Whatever fails after begin, rollBack brings the old bytes back.
class AtomicGraft {
public:
    AtomicGraft(const char* imagePath, const FileHandle& image, const ImageIdentity& identity,
                const NewBytes& bytes, const JournalSteps& steps = {});

    // Steps 1 and 2. ok when the image may be written; a refusal (journalUnwritable,
    // modelShortRead, sectionUnreadable, stopped, bufferUnobtainable) leaves no journal and
    // nothing written.
    Outcome begin(Outcome outcome, const StopRequest& stop);

    // Step 3: the new bytes written in pieces cut at the file's 4 KiB blocks, each piece
    // checked against the journal's checksums before it is written, then the image synced.
    // A refusal (writeFailed, modelFailedMidway, stoppedMidway, syncFailed) carries the
    // bytes written; the caller rolls back.
    Outcome write(Outcome outcome, const StopRequest& stop, const ProgressReport& progress);

    // Step 4: ok, or journalUnwritable when the journal cannot be removed (the caller rolls
    // back), or commitUnsynced when its removal could not be made durable.
    Outcome commit(Outcome outcome);

    // The old bytes put back over what write wrote, the image synced, the journal removed
    // and its folder synced. 0, or the errno of the failed call (the journal is kept).
    [[nodiscard]] int rollBack();

private:
    [[nodiscard]] bool obtainBuffers();

    std::string imagePath_;
    std::string journalPath_;
    const FileHandle& image_;
    ImageIdentity identity_;
    NewBytes bytes_;
    JournalSteps steps_;
    FileHandle journal_;
    CopyBuffer old_;    // the old bytes of a piece, at its place within its block
    CopyBuffer fresh_;  // the new bytes of a piece read from a file
    std::uint64_t written_ = 0;  // how far write has reached into the region
};

// Whether a name is at the journal's path; 0, or the errno of a look that failed
// (a missing folder or a name too long for a journal is no journal).
[[nodiscard]] int lookForJournal(const char* imagePath, bool& present);

// Acts on the journal of the image, which is open for reading and writing under the
// exclusive lock: none is ok with recovery none; one cut short is removed (discarded);
// a whole one made for this image is rolled back (rolledBack). Refusals leave the journal
// and the image as they are: journalUntrusted (a link, not a regular file, another
// owner's, writable by others), journalStale (made for another file), journalUnreadable,
// and recoveryFailed when the roll-back failed partway.
Outcome recoverImage(const char* imagePath, const FileHandle& image, std::uint64_t imageLength,
                     Outcome outcome);

// The journal's length for a region; what an atomic graft needs free in the folder.
std::uint64_t journalLength(std::uint64_t start, std::uint64_t length);

}  // namespace imagegraft
