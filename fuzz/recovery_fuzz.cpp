// Fuzzes the recovery of an unfinished atomic graft on whole files. An input is the
// journal found beside an image, and the state of that image:
//   byte 0     which image (recovery_cases.h), modulo their count
//   byte 1     which of the blocks of the graft's region hold their new bytes (bit i for
//              block i), the others their old ones: what a power loss may leave
//   the rest   the journal file
// The seeds are real journals of those grafts left unfinished (make_seeds), whole, cut,
// extended and flipped, and random bytes. Whatever the journal holds, recovery leaves the
// image as it found it, or old, or new, byte for byte and at its length; and a second
// recovery changes nothing of what the first left. Whether the journal stays is not
// judged here: the image is what the promise is about.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/journal_name.h"
#include "recovery_cases.h"
#include "work_folder.h"

namespace {

using namespace imagegraft;
using fuzzing::Buffer;

struct Expected {
    Buffer old;
    Buffer fresh;
};

const std::vector<fuzzing::RecoveryCase>& cases() {
    static const std::vector<fuzzing::RecoveryCase> all = fuzzing::recoveryCases();
    return all;
}

const std::vector<Expected>& expected() {
    static const std::vector<Expected> all = [] {
        std::vector<Expected> out;
        for (const auto& c : cases()) out.push_back({fuzzing::oldImage(c), fuzzing::newImage(c)});
        return out;
    }();
    return all;
}

void fail(const char* what, const Outcome& report, std::size_t which, unsigned newBlocks) {
    std::fprintf(stderr, "oracle: %s (image %zu, new blocks 0x%02x; reason: %s)\n", what, which, newBlocks,
                 std::string(reasonName(report.reason)).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t which = data[0] % cases().size();
    const unsigned newBlocks = data[1];
    const Expected& images = expected()[which];
    const Buffer found = fuzzing::imageFound(cases()[which], newBlocks);

    const std::string imagePath = fuzzing::workFolder() + "/boot.img";
    const std::string journal = journalPath(imagePath);
    fuzzing::putFile(imagePath, found.data(), found.size());
    ::unlink(journal.c_str());
    fuzzing::putFile(journal, data + 2, size - 2, 0600);

    const Outcome first = recoverUnfinished(imagePath.c_str());
    const Buffer after = fuzzing::getFile(imagePath);
    if (after.size() != found.size()) fail("recovery changed the image's length", first, which, newBlocks);
    if (after != found && after != images.old && after != images.fresh) {
        fail("recovery left the image neither as it was found, nor old, nor new", first, which, newBlocks);
    }
    const Outcome second = recoverUnfinished(imagePath.c_str());
    if (fuzzing::getFile(imagePath) != after) fail("a second recovery changed the image", second, which, newBlocks);
    ::unlink(journal.c_str());
    return 0;
}
