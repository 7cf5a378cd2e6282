#pragma once

// An image opened, locked and measured, with its header and section table read and
// checked: the start that the graft, the check, the listing and the extract share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/format.h"
#include "image/limits.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

struct OpenedImage {
    FileHandle file;
    std::uint64_t length = 0;
    ImageHeader header;
    std::unique_ptr<std::uint8_t[]> tableHead;  // the table's fixed part and entries, as read
    std::size_t tableHeadSize = 0;
    std::size_t sectionCount = 0;
    mode_t mode = 0;      // the file's permission bits
    struct stat info;     // the file's stat, taken once its lock was granted (unset before)
    std::string path;     // the path it was opened by, the links of its last part followed
    bool locked = false;  // false where the file system has no locks

    // The table, its names read from the file as they are walked. It refers to this
    // image, which must stay where it is while the table is in use.
    SectionTable table() const;
};

enum class ImageAccess {
    graft,  // opened for reading and writing, under an exclusive lock
    check,  // opened for reading and writing as a graft would be, under a shared lock;
            // never written
    read,   // opened for reading, under a shared lock
};

// How long an operation waits for another holder of the image's lock, and who is told
// that it waits: waiting, when set, is called with the time waited so far, every few
// milliseconds while the lock is held elsewhere.
struct LockWait {
    std::chrono::milliseconds limit = lockWait;
    std::function<void(std::chrono::milliseconds waited)> waiting;
};

// Opens the image, waits for its lock (at most wait.limit, or until stop is granted),
// then measures it and checks that its path still names the file locked: when another
// program replaced it meanwhile, the file now at the path is opened instead. Then reads
// and checks its header and its table's fixed part. The outcome carries the values read
// (imageLength, tableOffset, tableLength, sectionCount) and is ok when the image may be
// walked; otherwise the image is released. Before anything else, an atomic graft that was
// cut off is finished (see image/journal/recovery.h): outcome.recovery says what was done;
// where the file system has no locks it is not, and the opening is refused as
// graftUnfinished (ENOLCK) so that only recoverUnfinished acts on it. Apart from that,
// nothing is written.
Outcome openImage(const char* path, ImageAccess access, OpenedImage& image, const StopRequest& stop = {},
                  const LockWait& wait = {});

// Finishes what an atomic graft that was cut off left at path: opens the file there for
// reading and writing, waits for its exclusive lock and recovers it (recoverHeld, see
// image/journal/recovery.h), with no lock where the file system has none; giveUp throws
// away a record that no journal can finish. ok with recovery none when there was nothing
// to do; graftUnfinished when the file carries a mark but cannot be opened for writing.
// The file need not be a valid image.
Outcome recoverUnfinished(const char* path, const StopRequest& stop = {}, const LockWait& wait = {},
                          bool giveUp = false);

// Whether the file at path begins with an image's header and signature: a regular file,
// read only, with no lock and nothing recovered, for a front end that asks whether two
// paths were given the other way round. false when it cannot be read.
[[nodiscard]] bool startsAsImage(const char* path);

// Walks the table of an opened image to its model section, the first stored section
// named "model.dlm". The outcome comes back with entryIndex, sectionStart and
// sectionLength set, or refused as tableMalformed, tableUnreadable or noModelSection.
// The walk goes on past it for a second stored section of the name, which secondEntry
// names; an entry after the model section that cannot be read ends that look quietly.
Outcome findModelSection(const OpenedImage& image, Outcome outcome);

// The same for the first stored section whose name is exactly name, which the outcome
// keeps as sectionName: refused as sectionNotStored when entries of the name are listed
// but none is stored (entryIndex, fieldValue and sectionLength then the first one's
// index, flags and length), and as noSuchSection when no entry has the name.
Outcome findSection(const OpenedImage& image, std::string_view name, Outcome outcome);

// The refusal for a walk that stopped before its end: tableMalformed, or tableUnreadable
// with the errno of the failed read.
Outcome walkRefusal(const SectionWalk& walk, Outcome outcome);

// The reasons a copy that ended early is refused with: its source failed or ran short,
// its destination failed, or it was stopped.
struct CopyReasons {
    Reason source;
    Reason destination;
    Reason stopped;
};

// The outcome of a copy: as it was when the copy ran to its end, otherwise refused for
// why it ended, with the errno; bytesRead and bytesWritten set either way.
Outcome afterCopy(Outcome outcome, const CopyResult& copy, const CopyReasons& reasons);

// Where a model section lies, and what lies around it.
struct SectionPlace {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t imageLength = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
};

SectionPlace placeOf(const Outcome& outcome);

// Whether a model of length bytes fits the section: ok, modelTooLarge (longer than the
// section), sectionOutsideImage (it would end past the image's end) or
// modelOverlapsTable (it would land on the section table).
Reason checkFit(const SectionPlace& place, std::uint64_t length);

// The longest model that fits: 0 when none does.
std::uint64_t modelRoom(const SectionPlace& place);

}  // namespace imagegraft
