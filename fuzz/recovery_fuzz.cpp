// Fuzzes the recovery of an unfinished atomic graft on whole files. An input is the
// journal found beside an image, and the state of that image:
//   byte 0     which image (recovery_cases.h), modulo their count
//   byte 1     which of the blocks of the graft's region hold their new bytes (bit i for
//              block i), the others their old ones: what a power loss may leave
//   byte 2     how the rest is read: when even, as an edit of the worker's own journal,
//              the one a real atomic graft of that image leaves when it is cut off once
//              the model is written, made at the worker's start against the very file
//              each input's image is put into; the rest's bytes are xored over that
//              journal, and its length is the journal's. When odd, as the journal itself.
//   the rest   the journal, or its edit
// So the seeds (make_seeds) name whole, cut, extended and flipped journals of this
// worker's own image by their edits, whatever the journal records of the file it
// belongs to; random bytes come as they are. Whatever the journal holds, recovery leaves
// the image as it found it, or old, or new, byte for byte and at its length; and a second
// recovery changes nothing of what the first left. Whether the journal stays is not
// judged here: the image is what the promise is about.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/journal_place.h"
#include "recovery_cases.h"
#include "unfinished.h"
#include "work_folder.h"

namespace {

using namespace imagegraft;
using fuzzing::Buffer;

// What the worker knows of each image: old, new, and the journal that its atomic graft
// leaves when cut off.
struct Known {
    Buffer old;
    Buffer fresh;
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

// Made once, in order: the image is written in place (never replaced), so that the
// journals name the file every input uses.
const std::vector<Known>& known() {
    static const std::vector<Known> all = [] {
        // The graft left unfinished is cut off at the image's sync, once its journal is
        // named.
        ::umask(022);
        const std::string model = fuzzing::workFolder() + "/model.dlm", journal = journalPlaceOf(imagePath()).journal;
        std::vector<Known> out;
        for (const auto& c : cases()) {
            Known k{fuzzing::oldImage(c), fuzzing::newImage(c), {}};
            const Buffer bytes = fuzzing::modelOf(c);
            fuzzing::putFile(imagePath(), k.old.data(), k.old.size());
            fuzzing::putFile(model, bytes.data(), bytes.size());
            leaveUnfinished(imagePath(), model);
            if (::access(journal.c_str(), F_OK) != 0) {
                std::fprintf(stderr, "recovery_fuzz: the atomic graft of image %zu left no journal\n", out.size());
                std::_Exit(2);  // not exit(): libFuzzer would take it for a fault of recovery
            }
            k.journal = fuzzing::getFile(journal);
            ::unlink(journal.c_str());
            out.push_back(std::move(k));
        }
        return out;
    }();
    return all;
}

Buffer journalOf(const Known& k, bool asIs, const std::uint8_t* bytes, std::size_t count) {
    if (asIs) return Buffer(bytes, bytes + count);
    Buffer journal = k.journal;
    journal.resize(count);
    for (std::size_t i = 0; i < count; ++i) journal[i] ^= bytes[i];
    return journal;
}

void fail(const char* what, const Outcome& report, std::size_t which, unsigned newBlocks) {
    std::fprintf(stderr, "oracle: %s (image %zu, new blocks 0x%02x; reason: %s)\n", what, which, newBlocks,
                 std::string(reasonName(report.reason)).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t which = data[0] % cases().size();
    const unsigned newBlocks = data[1];
    const Known& k = known()[which];
    const Buffer found = fuzzing::imageFound(cases()[which], newBlocks);
    const Buffer journal = journalOf(k, data[2] & 1, data + 3, size - 3);

    const std::string journalName = journalPlaceOf(imagePath()).journal;
    fuzzing::putFile(imagePath(), found.data(), found.size());
    ::unlink(journalName.c_str());
    fuzzing::putFile(journalName, journal.data(), journal.size(), 0600);

    const Outcome first = recoverUnfinished(imagePath().c_str());
    const Buffer after = fuzzing::getFile(imagePath());
    if (after.size() != found.size()) fail("recovery changed the image's length", first, which, newBlocks);
    if (after != found && after != k.old && after != k.fresh) {
        fail("recovery left the image neither as it was found, nor old, nor new", first, which, newBlocks);
    }
    const Outcome second = recoverUnfinished(imagePath().c_str());
    if (fuzzing::getFile(imagePath()) != after) fail("a second recovery changed the image", second, which, newBlocks);
    ::unlink(journalName.c_str());
    return 0;
}
