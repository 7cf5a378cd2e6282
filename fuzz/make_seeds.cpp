// Writes the seed corpora of the fuzz targets:
// - the graft's: valid images, one for each kind of refusal, and images with large
//   offsets, each joined with a model in the target's input form;
// - recovery's: for each of its images, the journal that a real atomic graft left
//   unfinished once the model is written leaves, beside the image old, new and torn; that
//   journal cut at each of its parts, one byte longer, with a byte flipped in each part;
//   and random bytes. The target makes the same journal in its own folder, and a seed
//   names it by its edits; the journal made here, as it is, is another file's.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image/journal_format.h"
#include "image/journal_place.h"
#include "image_builder.h"
#include "recovery_cases.h"
#include "scratch_dir.h"
#include "unfinished.h"

namespace {

TestImage valid() {
    TestImage image;
    image.sections = {{"kernel", 40}, {"notes", 8, 0x00}, {"model.dlm", 32}, {"rootfs", 16}};
    return image;
}

void seed(const std::string& dir, const std::string& name, const TestImage& image,
          std::size_t modelLength) {
    std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(modelLength),
                                       static_cast<std::uint8_t>(modelLength >> 8)};
    const auto model = patternBytes(modelLength, 0x90);
    input.insert(input.end(), model.begin(), model.end());
    const auto bytes = buildImage(image);
    input.insert(input.end(), bytes.begin(), bytes.end());
    writeFile(dir + "/" + name, input);
}

void graftSeeds(const std::string& dir) {
    seed(dir, "graft", valid(), 20);
    seed(dir, "graft-exact", valid(), 32);
    seed(dir, "too-large", valid(), 33);
    seed(dir, "empty-model", valid(), 0);
    auto change = [](auto edit) {
        TestImage image = valid();
        edit(image);
        return image;
    };
    seed(dir, "bad-signature", change([](TestImage& i) { i.signature[6] = 1; }), 20);
    seed(dir, "header-25", change([](TestImage& i) { i.headerLength = 25; }), 20);
    seed(dir, "format-2", change([](TestImage& i) { i.formatByte = 2; }), 20);
    seed(dir, "table-empty", change([](TestImage& i) { i.tableLength = 0; }), 20);
    seed(dir, "table-2GiB", change([](TestImage& i) { i.tableOffsetField = 0x80000000u; }), 20);
    seed(dir, "count-255", change([](TestImage& i) { i.sectionCount = 255; }), 20);
    seed(dir, "names-unended", change([](TestImage& i) {
             i.sections = {{"kernel", 4}, {"model.dlm", 32}};
             i.endNames = false;
         }), 20);
    seed(dir, "two-models", change([](TestImage& i) {
             i.sections = {{"model.dlm", 8, 0x00}, {"model.dlm", 16}, {"model.dlm", 16}};
         }), 16);
    seed(dir, "truncated", change([](TestImage& i) {
             i.sections[0].length = 200;
             i.tableOffset = 24;
             i.dataCut = 30;
         }), 20);
    seed(dir, "ends-at-file-end", change([](TestImage& i) {
             i.sections = {{"kernel", 200}, {"model.dlm", 32}};
             i.tableOffset = 30;
         }), 32);
    seed(dir, "model-fifth", change([](TestImage& i) {
             i.sections = {{"a", 3}, {"b", 0}, {"c", 5, 0x00}, {"d", 7}, {"e", 2, 0xFF},
                           {"model.dlm", 16}};
         }), 12);
    seed(dir, "wraps-4GiB", change([](TestImage& i) {
             i.sections = {{"a", 0xFFFFFFF0u}, {"b", 0x40}, {"model.dlm", 32}};
             i.tableOffset = 24;
             i.dataCut = ~0ull;
         }), 16);
    seed(dir, "table-claims-4GiB", change([](TestImage& i) { i.tableLength = 0xFFFFFFF0u; }), 20);
    seed(dir, "table-claims-past-end", change([](TestImage& i) { i.tableLength = 200; }), 20);
    // Names past the table's fixed part and entries, read a window at a time.
    seed(dir, "long-names", change([](TestImage& i) {
             i.sections = {{std::string(3000, 'k'), 4}, {std::string(2500, 'n'), 8, 0x00},
                           {"model.dlm", 32}};
         }), 20);
}

// The journal that an atomic graft of the case leaves when it is cut off once the model
// is written; empty when the graft left none.
std::vector<std::uint8_t> realJournal(const fuzzing::RecoveryCase& c) {
    const ScratchDir scratch;
    const std::string image = scratch.path("boot.img"), model = scratch.path("model.dlm");
    writeImage(image, c.image);
    writeFile(model, fuzzing::modelOf(c));
    leaveUnfinished(image, model);
    const std::string journal = imagegraft::journalPlaceOf(image).journal;
    if (!std::filesystem::exists(journal)) return {};
    return readFile(journal);
}

// A seed in the target's form: the image, which of its blocks are new, how the journal
// is read (0: an edit of the worker's own journal, 1: as it is), and those bytes.
void recoverySeed(const std::string& dir, const std::string& name, std::size_t which, std::uint8_t newBlocks,
                  std::uint8_t form, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(which), newBlocks, form};
    input.insert(input.end(), bytes.begin(), bytes.end());
    writeFile(dir + "/" + name, input);
}

bool recoverySeeds(const std::string& dir) {
    const auto all = fuzzing::recoveryCases();
    std::mt19937 random(20261225);
    constexpr std::uint8_t edit = 0, asIs = 1;
    for (std::size_t which = 0; which < all.size(); ++which) {
        const auto& c = all[which];
        const std::vector<std::uint8_t> journal = realJournal(c);
        if (journal.size() <= imagegraft::journalHeaderSize + 16) {
            std::fprintf(stderr, "make_seeds: the atomic graft of image %zu left no journal to seed with\n", which);
            return false;
        }
        const std::string at = "image" + std::to_string(which) + "-";
        const std::vector<std::uint8_t> whole(journal.size());  // the worker's journal unchanged
        const std::uint8_t every = static_cast<std::uint8_t>((1u << fuzzing::regionBlocks(c)) - 1);
        recoverySeed(dir, at + "new", which, every, edit, whole);
        recoverySeed(dir, at + "old", which, 0, edit, whole);
        recoverySeed(dir, at + "torn-first", which, 1, edit, whole);
        recoverySeed(dir, at + "torn-last", which, static_cast<std::uint8_t>(every & ~1u), edit, whole);
        // Cut within the header, after it, within the entries, within the old bytes, and
        // one byte short; then one byte long.
        for (const std::size_t cut : {std::size_t{40}, imagegraft::journalHeaderSize, imagegraft::journalHeaderSize + 8,
                                      journal.size() / 2, journal.size() - 1}) {
            recoverySeed(dir, at + "cut-" + std::to_string(cut), which, 1, edit, std::vector<std::uint8_t>(cut));
        }
        recoverySeed(dir, at + "longer", which, 1, edit, std::vector<std::uint8_t>(journal.size() + 1));
        // A byte flipped in the header, in the entries and in the old bytes.
        for (const std::size_t flip : {std::size_t{20}, imagegraft::journalHeaderSize + 3, journal.size() - 5}) {
            std::vector<std::uint8_t> flipped = whole;
            flipped[flip] = 0x10;
            recoverySeed(dir, at + "flipped-" + std::to_string(flip), which, 1, edit, flipped);
        }
        // The journal this graft left, beside an image that is another file.
        recoverySeed(dir, at + "another-file", which, 1, asIs, journal);
        std::vector<std::uint8_t> noise(journal.size());
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
        recoverySeed(dir, at + "random", which, 1, asIs, noise);
    }
    recoverySeed(dir, "empty", 0, 1, asIs, {});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s GRAFT_CORPUS_DIR RECOVERY_CORPUS_DIR\n", argv[0]);
        return 2;
    }
    // The graft left unfinished is cut off at the image's sync, which it tells from the
    // journal's by the image's bits (0644).
    ::umask(022);
    graftSeeds(argv[1]);
    return recoverySeeds(argv[2]) ? 0 : 1;
}
