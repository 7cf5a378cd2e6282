// Writes the seed corpora of the fuzz targets:
// - the graft's: valid images, one for each kind of refusal, and images with large
//   offsets, each joined with a model in the target's input form;
// - recovery's: for each of its images, the mark and the journal that a real atomic graft
//   cut off once the model is written leaves, on and beside the image old, new and torn;
//   that journal cut at each of its parts, one byte longer, with a byte flipped in each
//   part; that mark with a byte flipped in each field, cut, lengthened, empty, of 0.3.x,
//   or none; and random bytes. The target makes the same mark and journal in its own
//   folder, and a seed names them by their edits; the ones made here, as they are, are
//   another file's.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image/journal/format.h"
#include "image/journal/mark.h"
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

void seed(const std::string& dir, const std::string& name, const TestImage& image, std::size_t modelLength) {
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
         }),
         20);
    seed(dir, "two-models", change([](TestImage& i) {
             i.sections = {{"model.dlm", 8, 0x00}, {"model.dlm", 16}, {"model.dlm", 16}};
         }),
         16);
    seed(dir, "truncated", change([](TestImage& i) {
             i.sections[0].length = 200;
             i.tableOffset = 24;
             i.dataCut = 30;
         }),
         20);
    seed(dir, "ends-at-file-end", change([](TestImage& i) {
             i.sections = {{"kernel", 200}, {"model.dlm", 32}};
             i.tableOffset = 30;
         }),
         32);
    seed(dir, "model-fifth", change([](TestImage& i) {
             i.sections = {{"a", 3}, {"b", 0}, {"c", 5, 0x00}, {"d", 7}, {"e", 2, 0xFF}, {"model.dlm", 16}};
         }),
         12);
    seed(dir, "wraps-4GiB", change([](TestImage& i) {
             i.sections = {{"a", 0xFFFFFFF0u}, {"b", 0x40}, {"model.dlm", 32}};
             i.tableOffset = 24;
             i.dataCut = ~0ull;
         }),
         16);
    seed(dir, "table-claims-4GiB", change([](TestImage& i) { i.tableLength = 0xFFFFFFF0u; }), 20);
    seed(dir, "table-claims-past-end", change([](TestImage& i) { i.tableLength = 200; }), 20);
    // Names past the table's fixed part and entries, read a window at a time.
    seed(dir, "long-names", change([](TestImage& i) {
             i.sections = {{std::string(3000, 'k'), 4}, {std::string(2500, 'n'), 8, 0x00}, {"model.dlm", 32}};
         }),
         20);
}

// What an atomic graft of the case leaves when it is cut off once the model is written:
// the mark on the image and the journal it names; empty when the graft left none.
struct LeftUnfinished {
    std::string mark;
    std::vector<std::uint8_t> journal;
};

LeftUnfinished realGraft(const fuzzing::RecoveryCase& c) {
    const ScratchDir scratch;
    const std::string image = scratch.path("boot.img"), model = scratch.path("model.dlm");
    writeImage(image, c.image);
    writeFile(model, fuzzing::modelOf(c));
    leaveUnfinished(image, model);
    LeftUnfinished left;
    left.mark.resize(imagegraft::longestMark);
    const ssize_t got = ::getxattr(image.c_str(), imagegraft::markAttribute, left.mark.data(), left.mark.size());
    left.mark.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    const auto mark = imagegraft::parseMark(left.mark);
    if (mark && std::filesystem::exists(mark->journal)) left.journal = readFile(mark->journal);
    return left;
}

// How a seed gives the mark: an edit of the worker's own (so many bytes longer, and the
// bytes xored over it), as it is, or none at all.
struct MarkForm {
    std::uint8_t form = 0;
    std::int16_t longer = 0;
    std::string bytes;
};

constexpr std::uint8_t journalAsIs = 1, markAsIs = 2, noMark = 4;

MarkForm ownMark() { return {}; }

MarkForm markFlipped(std::size_t at) {
    MarkForm flipped;
    flipped.bytes.assign(at + 1, '\0');
    flipped.bytes[at] = 0x10;
    return flipped;
}

MarkForm markLonger(std::int16_t longer) {
    MarkForm changed;
    changed.longer = longer;
    return changed;
}

MarkForm markAsItIs(std::string bytes) { return {markAsIs, 0, std::move(bytes)}; }

// A seed in the target's form: the image, which of its blocks are new, the mark, how the
// journal is read (an edit of the worker's own, or as it is), and those bytes.
void recoverySeed(const std::string& dir, const std::string& name, std::size_t which, std::uint8_t newBlocks,
                  const MarkForm& mark, std::uint8_t journalForm, const std::vector<std::uint8_t>& bytes) {
    const auto longer = static_cast<std::uint16_t>(mark.longer);
    const auto count = static_cast<std::uint16_t>(mark.bytes.size());
    std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(which),
                                       newBlocks,
                                       static_cast<std::uint8_t>(mark.form | journalForm),
                                       static_cast<std::uint8_t>(longer),
                                       static_cast<std::uint8_t>(longer >> 8),
                                       static_cast<std::uint8_t>(count),
                                       static_cast<std::uint8_t>(count >> 8)};
    input.insert(input.end(), mark.bytes.begin(), mark.bytes.end());
    input.insert(input.end(), bytes.begin(), bytes.end());
    writeFile(dir + "/" + name, input);
}

bool recoverySeeds(const std::string& dir) {
    const auto all = fuzzing::recoveryCases();
    std::mt19937 random(20261225);
    constexpr std::uint8_t edit = 0;
    for (std::size_t which = 0; which < all.size(); ++which) {
        const auto& c = all[which];
        const LeftUnfinished left = realGraft(c);
        const std::vector<std::uint8_t>& journal = left.journal;
        if (journal.size() <= imagegraft::journalHeaderSize + 16 || !imagegraft::parseMark(left.mark)) {
            std::fprintf(stderr, "make_seeds: the atomic graft of image %zu left no mark and journal to seed with\n",
                         which);
            return false;
        }
        const std::string at = "image" + std::to_string(which) + "-";
        const std::vector<std::uint8_t> whole(journal.size());  // the worker's journal unchanged
        const std::uint8_t every = static_cast<std::uint8_t>((1u << fuzzing::regionBlocks(c)) - 1);
        recoverySeed(dir, at + "new", which, every, ownMark(), edit, whole);
        recoverySeed(dir, at + "old", which, 0, ownMark(), edit, whole);
        recoverySeed(dir, at + "torn-first", which, 1, ownMark(), edit, whole);
        recoverySeed(dir, at + "torn-last", which, static_cast<std::uint8_t>(every & ~1u), ownMark(), edit, whole);
        // Cut within the header, after it, within the entries, within the old bytes, and
        // one byte short; then one byte long.
        for (const std::size_t cut : {std::size_t{40}, imagegraft::journalHeaderSize, imagegraft::journalHeaderSize + 8,
                                      journal.size() / 2, journal.size() - 1}) {
            recoverySeed(dir, at + "cut-" + std::to_string(cut), which, 1, ownMark(), edit,
                         std::vector<std::uint8_t>(cut));
        }
        recoverySeed(dir, at + "longer", which, 1, ownMark(), edit, std::vector<std::uint8_t>(journal.size() + 1));
        // A byte flipped in the header, in the entries and in the old bytes.
        for (const std::size_t flip : {std::size_t{20}, imagegraft::journalHeaderSize + 3, journal.size() - 5}) {
            std::vector<std::uint8_t> flipped = whole;
            flipped[flip] = 0x10;
            recoverySeed(dir, at + "flipped-" + std::to_string(flip), which, 1, ownMark(), edit, flipped);
        }
        // The mark with a byte flipped in each of its fields (magic, region, the journal's
        // checksum, the region's old and new checksums, writer, path length, path), its
        // checksum cut short or gone, one byte long, an empty one, and none at all: each
        // beside the journal whole, over a torn section.
        for (const std::size_t flip : {0, 8, 16, 24, 32, 40, 48, 52, 60}) {
            recoverySeed(dir, at + "mark-flipped-" + std::to_string(flip), which, 1, markFlipped(flip), edit, whole);
        }
        for (const std::int16_t longer : {-1, -8, 1}) {
            recoverySeed(dir, at + "mark-longer" + std::to_string(longer), which, 1, markLonger(longer), edit, whole);
        }
        recoverySeed(dir, at + "mark-empty", which, 1, markAsItIs({}), edit, whole);
        recoverySeed(dir, at + "no-mark", which, 1, {noMark, 0, {}}, edit, whole);
        // What 0.3.x left: its mark, the journal's path as text.
        recoverySeed(dir, at + "mark-of-0.3", which, 1, markAsItIs("/tmp/.boot.img.imagegraft-journal"), edit, whole);
        // The mark and journal this graft left, on and beside an image that is another file.
        recoverySeed(dir, at + "another-file", which, 1, markAsItIs(left.mark), journalAsIs, journal);
        std::vector<std::uint8_t> noise(journal.size());
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
        recoverySeed(dir, at + "random", which, 1, ownMark(), journalAsIs, noise);
        std::string markNoise(left.mark.size(), '\0');
        for (auto& byte : markNoise) byte = static_cast<char>(random());
        recoverySeed(dir, at + "mark-random", which, 1, markAsItIs(markNoise), edit, whole);
    }
    recoverySeed(dir, "empty", 0, 1, markAsItIs({}), journalAsIs, {});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s GRAFT_CORPUS_DIR RECOVERY_CORPUS_DIR\n", argv[0]);
        return 2;
    }
    // The images, models and journals get the bits a user's files have (0644).
    ::umask(022);
    graftSeeds(argv[1]);
    return recoverySeeds(argv[2]) ? 0 : 1;
}
