// Fuzzes the recovery of an unfinished atomic graft on whole files. An input is the mark
// the image carries, the journal found where the mark names it, and the state of that
// image:
//   byte 0     which image (recovery_cases.h), modulo their count
//   byte 1     which of the blocks of the graft's region hold their new bytes (bit i for
//              block i), the others their old ones: what a power loss may leave
//   byte 2     how the rest is read: bit 0 set, the journal as it is, else as an edit of
//              the worker's own journal; bit 1 set, the mark as it is, else as an edit of
//              the worker's own mark; bit 2 set, the image carries no mark at all
//   bytes 3-4  in an edit of the mark, how much longer (or shorter, below 0) the mark is
//              than the worker's own: a signed 16-bit count, little-endian; cut off, or
//              lengthened with zeros
//   bytes 5-6  N, little-endian, cut to what follows
//   next N     the mark, or the bytes xored over the worker's own mark from its start
//   the rest   the journal, or the bytes xored over the worker's own journal, whose
//              length is then theirs
// The worker's own journal and mark are the ones a real atomic graft of that image leaves
// when it is cut off once the model is written, made at the worker's start against the
// very file each input's image is put into: the seeds (make_seeds) name whole, cut,
// extended and flipped journals and marks of this worker's own image by their edits,
// whatever they record of the file they belong to; random bytes come as they are. The
// mark is set on the image with fsetxattr, the journal put at the name the worker's own
// mark gives it.
//
// Whatever the mark and the journal hold, recovery leaves the image as it found it, or
// old, or new, byte for byte and at its length; it never calls a torn image whole (it and
// the opening after it are ok only when the section is old or new whole, or the image
// carries no mark of this version); a recovery that refuses keeps the mark, one that
// succeeds leaves none; and a second recovery does nothing more than the first: the
// image as it was, and the same outcome, or nothing to do. Whether the journal stays is
// not judged here: the image is what the promise is about.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "image/journal/mark.h"
#include "recovery_cases.h"
#include "unfinished.h"
#include "work_folder.h"

namespace {

using namespace imagegraft;
using fuzzing::Buffer;

// What the worker knows of each image: old, new, and the mark and journal that its
// atomic graft leaves when cut off.
struct Known {
    Buffer old;
    Buffer fresh;
    std::string mark;
    Buffer journal;
};

const std::vector<fuzzing::RecoveryCase>& cases() {
    static const std::vector<fuzzing::RecoveryCase> all = fuzzing::recoveryCases();
    return all;
}

const std::string& imagePath() {
    static const std::string path = fuzzing::workFolder() + "/boot.img";
    return path;
}

// The journal's path as a real atomic graft of the worker's image names it in its mark.
std::string journalPath;

[[noreturn]] void cannot(const char* what, std::size_t which) {
    std::fprintf(stderr, "recovery_fuzz: %s (image %zu)\n", what, which);
    std::_Exit(2);  // not exit(): libFuzzer would take it for a fault of recovery
}

std::string markOnImage() {
    std::string bytes(longestMark + 1, '\0');
    const ssize_t got = ::getxattr(imagePath().c_str(), markAttribute, bytes.data(), bytes.size());
    if (got < 0) return {};
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

bool carriesMark() { return ::getxattr(imagePath().c_str(), markAttribute, nullptr, 0) >= 0; }

// Made once, in order: the image is written in place (never replaced), so that the
// journals and marks name the file every input uses.
const std::vector<Known>& known() {
    static const std::vector<Known> all = [] {
        // The images, models and journals get the bits a user's files have (0644).
        ::umask(022);
        const std::string model = fuzzing::workFolder() + "/model.dlm";
        std::vector<Known> out;
        for (const auto& c : cases()) {
            Known k{fuzzing::oldImage(c), fuzzing::newImage(c), {}, {}};
            const Buffer bytes = fuzzing::modelOf(c);
            fuzzing::putFile(imagePath(), k.old.data(), k.old.size());
            fuzzing::putFile(model, bytes.data(), bytes.size());
            leaveUnfinished(imagePath(), model);
            k.mark = markOnImage();
            const auto mark = parseMark(k.mark);
            if (!mark) cannot("the atomic graft left no mark on its image", out.size());
            if (!journalPath.empty() && mark->journal != journalPath) cannot("the journals have two paths", out.size());
            journalPath = mark->journal;
            if (::access(journalPath.c_str(), F_OK) != 0) cannot("the atomic graft left no journal", out.size());
            k.journal = fuzzing::getFile(journalPath);
            ::unlink(journalPath.c_str());
            ::removexattr(imagePath().c_str(), markAttribute);
            out.push_back(std::move(k));
        }
        return out;
    }();
    return all;
}

template <typename Bytes>
Bytes edited(Bytes bytes, std::size_t length, const std::uint8_t* with, std::size_t count) {
    bytes.resize(length);
    for (std::size_t i = 0; i < count && i < length; ++i)
        bytes[i] = static_cast<typename Bytes::value_type>(bytes[i] ^ with[i]);
    return bytes;
}

std::uint16_t u16At(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// What an input puts on the disk.
struct Found {
    std::size_t which = 0;
    unsigned newBlocks = 0;
    Buffer image;
    bool marked = false;
    std::string mark;
    Buffer journal;
};

Found readInput(const std::uint8_t* data, std::size_t size) {
    Found in;
    in.which = data[0] % cases().size();
    in.newBlocks = data[1];
    const Known& k = known()[in.which];
    in.image = fuzzing::imageFound(cases()[in.which], in.newBlocks);
    const unsigned form = data[2];
    const auto longer = static_cast<std::int16_t>(u16At(data + 3));
    const std::size_t count = std::min<std::size_t>(u16At(data + 5), size - 7);
    const std::uint8_t* markBytes = data + 7;
    const std::uint8_t* rest = markBytes + count;
    const std::size_t restCount = size - 7 - count;
    in.marked = (form & 4) == 0;
    if ((form & 2) != 0) {
        in.mark.assign(reinterpret_cast<const char*>(markBytes), count);
    } else {
        const auto length = static_cast<std::size_t>(std::max<long>(0, static_cast<long>(k.mark.size()) + longer));
        in.mark = edited(k.mark, length, markBytes, count);
    }
    in.journal = (form & 1) != 0 ? Buffer(rest, rest + restCount) : edited(k.journal, restCount, rest, restCount);
    return in;
}

// The image gets the input's mark, or none, on its descriptor as a graft sets it: false
// for a mark longer than the file system keeps, which no graft can leave.
bool setMark(const Found& in) {
    const int fd = ::open(imagePath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) cannot("the image cannot be opened", in.which);
    if (::fremovexattr(fd, markAttribute) != 0 && errno != ENODATA) cannot("the mark cannot be removed", in.which);
    int error = 0;
    if (in.marked && ::fsetxattr(fd, markAttribute, in.mark.data(), in.mark.size(), 0) != 0) error = errno;
    ::close(fd);
    if (error == E2BIG || error == ENOSPC || error == ERANGE) return false;
    if (error != 0) cannot("the mark cannot be set", in.which);
    return true;
}

void fail(const char* what, const Outcome& report, const Found& in) {
    std::fprintf(stderr, "oracle: %s (image %zu, new blocks 0x%02x, %s; reason: %s)\n", what, in.which, in.newBlocks,
                 !in.marked           ? "no mark"
                 : parseMark(in.mark) ? "a mark that reads"
                                      : "a mark that does not read",
                 std::string(reasonName(report.reason)).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const Found in = readInput(data, size);
    const Known& k = known()[in.which];

    fuzzing::putFile(imagePath(), in.image.data(), in.image.size());
    if (!setMark(in)) return 0;
    ::unlink(journalPath.c_str());
    fuzzing::putFile(journalPath, in.journal.data(), in.journal.size(), 0600);
    // Only a mark of this version records an unfinished graft: without one (or with one of
    // 0.3.x, whose journal was the record) a torn image is no graft's to finish.
    const bool recorded = in.marked && !isLegacyMark(in.mark);
    const auto torn = [&](const Buffer& now) { return now != k.old && now != k.fresh; };

    const Outcome first = recoverUnfinished(imagePath().c_str());
    const Buffer after = fuzzing::getFile(imagePath());
    if (after.size() != in.image.size()) fail("recovery changed the image's length", first, in);
    if (after != in.image && torn(after)) {
        fail("recovery left the image neither as it was found, nor old, nor new", first, in);
    }
    if (recorded && first.ok() && torn(after)) fail("recovery called a torn image whole", first, in);
    if (first.ok() && carriesMark()) fail("recovery succeeded and left the mark", first, in);
    if (in.marked && !first.ok() && !carriesMark()) fail("recovery refused and took the mark away", first, in);

    OpenedImage opened;
    const Outcome opening = openImage(imagePath().c_str(), ImageAccess::read, opened, {}, {});
    opened = OpenedImage();
    if (fuzzing::getFile(imagePath()) != after) fail("an opening after recovery changed the image", opening, in);
    if (recorded && opening.ok() && torn(after))
        fail("an opening after recovery called a torn image whole", opening, in);

    const Outcome second = recoverUnfinished(imagePath().c_str());
    if (fuzzing::getFile(imagePath()) != after) fail("a second recovery changed the image", second, in);
    if (first.ok() ? !second.ok() || second.recovery != Recovery::none : second.reason != first.reason) {
        fail("a second recovery did other than the first", second, in);
    }
    ::unlink(journalPath.c_str());
    return 0;
}
