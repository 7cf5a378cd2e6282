#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "image/graft.h"
#include "image_builder.h"
#include "scratch_dir.h"

namespace {

using namespace imagegraft;

// kernel (40 bytes), an unstored entry, the model section (32 bytes), rootfs (16 bytes).
TestImage validImage() {
    TestImage image;
    // The cases below reach into this list by index: sections[0] is the kernel and sections[2] the
    // model section. Inserting or reordering entries would make them change the wrong one.
    image.sections = {{"kernel", 40}, {"notes", 8, 0x00}, {"model.dlm", 32}, {"rootfs", 16}};
    return image;
}

// The 24 header bytes plus the kernel give 64. The 8 bytes declared for "notes" are not counted,
// because an unstored entry takes no room in the data area.
constexpr std::uint64_t validModelStart = 24 + 40;

struct GraftRun {
    Outcome report;
    // Starts at 1, the value a refusal gives, so a run that never reached patchModelSection cannot
    // pass for a graft.
    PatchStatus status = 1;
    std::vector<std::uint8_t> before;
    // Read after both calls, so it shows a stray write by either of them.
    std::vector<std::uint8_t> after;
    // Stays empty when the model file is left missing.
    std::vector<std::uint8_t> model;
    std::size_t descriptorsLeft = 0;  // files the call left open
};

// Writes image and model (a negative size leaves the model missing) and grafts them.
GraftRun graftFiles(const ScratchDir& dir, const std::vector<std::uint8_t>& imageBytes, long modelSize,
                    const GraftRequest& request = {}) {
    GraftRun run;
    const std::string image = dir.path("boot.img");
    const std::string model = dir.path("net.dlm");
    writeFile(image, imageBytes);
    if (modelSize >= 0) {
        run.model = patternBytes(static_cast<std::size_t>(modelSize), 0x90);
        writeFile(model, run.model);
    }
    run.before = imageBytes;
    const std::size_t open = openDescriptors();
    GraftOptions options;
    options.request = request;
    run.report = graftModel(image.c_str(), model.c_str(), options);
    run.descriptorsLeft = openDescriptors() - open;
    const bool plain = !request.section && !request.fill;
    run.status = plain ? patchModelSection(image.c_str(), model.c_str())
                 : graftModel(image.c_str(), model.c_str(), options).ok() ? 0
                                                                          : 1;
    run.after = readFile(image);
    return run;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, not the
// calling test.
void expectGraftedAt(const GraftRun& run, std::uint64_t start) {
    ASSERT_EQ(run.report.reason, Reason::ok) << reasonName(run.report.reason);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.descriptorsLeft, 0u);
    EXPECT_EQ(run.report.sectionStart, start);
    // Must hold before the loop, which uses one index for both vectors.
    ASSERT_EQ(run.after.size(), run.before.size());
    for (std::size_t i = 0; i < run.after.size(); ++i) {
        // With start 64 and a 20-byte model, offsets 64 to 83 must hold the model. Offsets 84 to
        // 95, the rest of the 32-byte section, must keep their old bytes: a short model is not
        // padded.
        const bool inside = i >= start && i < start + run.model.size();
        const std::uint8_t expected = inside ? run.model[i - start] : run.before[i];
        ASSERT_EQ(run.after[i], expected) << "at offset " << i;
    }
}

struct RefusalCase {
    // Also becomes the test's name, so it must be unique in its suite and hold only letters,
    // digits and underscores.
    std::string name;
    // Applied to a fresh validImage(), so the expected reason follows from this change and
    // modelSize alone.
    std::function<void(TestImage&)> change;
    long modelSize;
    Reason reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, LeavesImageUntouched) {
    const auto& c = GetParam();
    TestImage image = validImage();
    c.change(image);
    ScratchDir dir;
    const GraftRun run = graftFiles(dir, buildImage(image), c.modelSize);
    // EXPECT rather than ASSERT, so that a wrong reason does not keep the image from being
    // compared below.
    EXPECT_EQ(run.report.reason, c.reason)
        << reasonName(run.report.reason) << " / " << describe(run.report, Operation::graft, "i", "m");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.descriptorsLeft, 0u);
    EXPECT_EQ(run.after, run.before);
}

// For cases where only the size or absence of the model file matters.
auto noChange = [](TestImage&) {};

INSTANTIATE_TEST_SUITE_P(
    Image, Refusal,
    testing::Values(
        RefusalCase{"SignatureByte10NotZero", [](TestImage& i) { i.signature = std::string("RTTa02\x01\0", 8); }, 20,
                    Reason::notAnImage},
        RefusalCase{"SignatureLowerCase", [](TestImage& i) { i.signature = std::string("rtta02\0\0", 8); }, 20,
                    Reason::notAnImage},
        RefusalCase{"HeaderLength25", [](TestImage& i) { i.headerLength = 25; }, 20, Reason::wrongHeaderLength},
        RefusalCase{"HeaderLength0", [](TestImage& i) { i.headerLength = 0; }, 20, Reason::wrongHeaderLength},
        RefusalCase{"TableLength0", [](TestImage& i) { i.tableLength = 0; }, 20, Reason::emptyTable},
        RefusalCase{"TableOneBytePastEnd", [](TestImage& i) { i.tableLength = 155; }, 20, Reason::tableOutsideImage},
        RefusalCase{"TableLength4GiB", [](TestImage& i) { i.tableLength = 0xFFFFFFFF; }, 20, Reason::tableOutsideImage},
        RefusalCase{"TableOffsetPastEnd", [](TestImage& i) { i.tableOffsetField = 0xFFFFFF00; }, 20,
                    Reason::tableOutsideImage},
        RefusalCase{"FormatByte2", [](TestImage& i) { i.formatByte = 2; }, 20, Reason::wrongFormatByte},
        RefusalCase{"TableTooShortForFormatByte", [](TestImage& i) { i.tableLength = 2; }, 20, Reason::tableTooShort},
        RefusalCase{"TableTooShortForEntryCount", [](TestImage& i) { i.tableLength = 3; }, 20, Reason::tableTooShort},
        RefusalCase{"TableTooShortForEntries", [](TestImage& i) { i.tableLength = 59; }, 20, Reason::tableMalformed},
        RefusalCase{"NameListOffsetPastTable", [](TestImage& i) { i.nameListOffset = 0xFFFFFFFF; }, 20,
                    Reason::tableMalformed},
        RefusalCase{"ModelNameWithoutZeroByte",
                    [](TestImage& i) {
                        i.sections = {{"kernel", 40}, {"model.dlm", 32}};
                        i.endNames = false;
                    },
                    20, Reason::tableMalformed},
        RefusalCase{"CountPastEntriesWithoutModel",
                    [](TestImage& i) {
                        i.sections = {{"kernel", 40}};
                        i.sectionCount = 255;
                    },
                    20, Reason::tableMalformed},
        RefusalCase{"NoSections", [](TestImage& i) { i.sections.clear(); }, 20, Reason::noModelSection},
        RefusalCase{"NameUpperCase", [](TestImage& i) { i.sections[2].name = "MODEL.DLM"; }, 20,
                    Reason::noModelSection},
        RefusalCase{"NameWithTrailingSpace", [](TestImage& i) { i.sections[2].name = "model.dlm "; }, 20,
                    Reason::noModelSection},
        RefusalCase{"NamePrefixOnly", [](TestImage& i) { i.sections[2].name = "model.dl"; }, 20,
                    Reason::noModelSection},
        RefusalCase{"ModelSectionNotStored", [](TestImage& i) { i.sections[2].flags = 0xDF; }, 20,
                    Reason::noModelSection},
        RefusalCase{"ModelSectionLength0", [](TestImage& i) { i.sections[2].length = 0; }, 20, Reason::noModelSection},
        RefusalCase{"ModelOneByteTooLong", noChange, 33, Reason::modelTooLarge},
        RefusalCase{"ModelEmpty", noChange, 0, Reason::modelEmpty},
        RefusalCase{"ModelMissing", noChange, -1, Reason::modelUnopenable},
        RefusalCase{"DataAreaEndsInsideModelSection",
                    [](TestImage& i) {
                        i.sections[0].length = 200;  // room for the table at the start
                        i.tableOffset = 24;
                        i.dataCut = 16 + 12;
                    },
                    21, Reason::sectionOutsideImage},
        RefusalCase{"DataAreaEndsBeforeModelSection",
                    [](TestImage& i) {
                        i.sections[0].length = 200;
                        i.tableOffset = 24;
                        i.dataCut = 16 + 32 + 10;
                    },
                    1, Reason::sectionOutsideImage},
        // Cut inside the model section, with the table right after the cut: the model's
        // bytes would land on the table and ruin the image.
        RefusalCase{"ModelWouldOverwriteTableAfterCut", [](TestImage& i) { i.dataCut = 16 + 32 - 24 + 10; }, 30,
                    Reason::modelOverlapsTable},
        RefusalCase{"ModelWouldOverwriteFirstTableByte", [](TestImage& i) { i.dataCut = 16 + 32 - 24; }, 25,
                    Reason::modelOverlapsTable}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// An image and model that must be accepted, the counterpart of RefusalCase.
struct GraftCase {
    std::string name;
    std::function<void(TestImage&)> change;
    long modelSize;
    // The expected file offset of the model's first byte, counted from the start of the image and
    // so including the header.
    std::uint64_t start;
};

void PrintTo(const GraftCase& c, std::ostream* out) { *out << c.name; }

class Graft : public testing::TestWithParam<GraftCase> {};

TEST_P(Graft, WritesOnlyTheModelBytes) {
    const auto& c = GetParam();
    TestImage image = validImage();
    c.change(image);
    ScratchDir dir;
    expectGraftedAt(graftFiles(dir, buildImage(image), c.modelSize), c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Image, Graft,
    testing::Values(GraftCase{"ModelShorterThanSection", noChange, 20, validModelStart},
                    GraftCase{"ModelExactlySectionLength", noChange, 32, validModelStart},
                    GraftCase{"OneByteModel", noChange, 1, validModelStart},
                    GraftCase{"ThirdStoredSection",
                              [](TestImage& i) {
                                  i.sections = {{"a", 10}, {"b", 20}, {"model.dlm", 8}};
                              },
                              8, 24 + 10 + 20},
                    GraftCase{"UnstoredAndEmptyEntriesTakeNoRoom",
                              [](TestImage& i) {
                                  i.sections = {{"a", 10, 0x00}, {"b", 0}, {"c", 5}, {"d", 9, 0xDF}, {"model.dlm", 8}};
                              },
                              8, 24 + 5},
                    GraftCase{"OnlyFirstOfTwoModelSections",
                              [](TestImage& i) {
                                  i.sections = {{"x", 4}, {"model.dlm", 16}, {"model.dlm", 16}};
                              },
                              16, 24 + 4},
                    GraftCase{"UnstoredModelEntryPassedOver",
                              [](TestImage& i) {
                                  i.sections = {{"model.dlm", 16, 0x00}, {"x", 4}, {"model.dlm", 16}};
                              },
                              16, 24 + 4},
                    GraftCase{"EveryFlagBitSet", [](TestImage& i) { i.sections[2].flags = 0xFF; }, 20, validModelStart},
                    GraftCase{"SignatureByte11Free", [](TestImage& i) { i.signature = std::string("RTTa02\0\x7F", 8); },
                              20, validModelStart},
                    GraftCase{"ModelReachedBeforeCountRunsPastTable", [](TestImage& i) { i.sectionCount = 255; }, 20,
                              validModelStart},
                    GraftCase{"LaterNameUnterminated", [](TestImage& i) { i.endNames = false; }, 20, validModelStart},
                    GraftCase{"ModelEndsRightBeforeTableAfterCut", [](TestImage& i) { i.dataCut = 16 + 32 - 24; }, 24,
                              validModelStart},
                    GraftCase{"TableInsideFirstSection",
                              [](TestImage& i) {
                                  i.sections[0].length = 200;
                                  i.tableOffset = 30;
                              },
                              20, 24 + 200}),
    [](const testing::TestParamInfo<GraftCase>& info) { return info.param.name; });

// A graft into the first stored section of a name, and what it says of a second one.
struct NamedCase {
    std::string name;
    std::vector<TestSection> sections;
    std::optional<std::string> section;  // asked for; none: the model section
    Reason reason;
    std::size_t entry;          // the entry grafted, or the one refused as not stored
    std::uint64_t secondEntry;  // said of a later stored section of the name; 0 for none
};

void PrintTo(const NamedCase& c, std::ostream* out) { *out << c.name; }

class NamedSection : public testing::TestWithParam<NamedCase> {};

TEST_P(NamedSection, GraftsTheFirstStoredOneAndSaysASecond) {
    const NamedCase& c = GetParam();
    TestImage image;
    image.sections = c.sections;
    const ImageLayout layout = layOut(image);
    GraftRequest request;
    request.section = c.section;
    ScratchDir dir;
    const GraftRun run = graftFiles(dir, buildImage(image), 8, request);
    const std::string said = describe(run.report, Operation::graft, "i", "m");
    ASSERT_EQ(run.report.reason, c.reason) << reasonName(run.report.reason) << " / " << said;
    EXPECT_EQ(run.report.entryIndex, c.entry);
    EXPECT_EQ(run.report.secondEntry, c.secondEntry);
    EXPECT_EQ(secondSectionNote(run.report, Operation::graft, "i").empty(), c.secondEntry == 0);
    if (c.reason != Reason::ok) {
        EXPECT_EQ(run.after, run.before);
        EXPECT_EQ(run.descriptorsLeft, 0u);
        return;
    }
    expectGraftedAt(run, layout.sectionStarts[c.entry]);
    // The check finds what the graft found, and writes nothing.
    const std::string path = dir.path("boot.img");
    const Outcome checked = checkGraft(path.c_str(), dir.path("net.dlm").c_str(), {}, {}, false, request);
    EXPECT_EQ(checked.reason, Reason::ok);
    EXPECT_EQ(checked.sectionStart, layout.sectionStarts[c.entry]);
    EXPECT_EQ(checked.secondEntry, c.secondEntry);
    EXPECT_EQ(readFile(path), run.after);
}

INSTANTIATE_TEST_SUITE_P(
    Image, NamedSection,
    testing::Values(
        NamedCase{"ByName", {{"kernel", 40}, {"rootfs", 16}, {"model.dlm", 32}}, "rootfs", Reason::ok, 1, 0},
        NamedCase{"ModelSectionByName", {{"kernel", 40}, {"model.dlm", 32}}, "model.dlm", Reason::ok, 1, 0},
        NamedCase{
            "FirstStoredOfThree", {{"a", 0x10, 0x00}, {"a", 16}, {"b", 8}, {"a", 24}, {"a", 8}}, "a", Reason::ok, 1, 3},
        NamedCase{"SecondModelSection",
                  {{"model.dlm", 16}, {"x", 4}, {"model.dlm", 16, 0x00}, {"model.dlm", 8}},
                  std::nullopt,
                  Reason::ok,
                  0,
                  3},
        NamedCase{"SecondUnstoredIsNoSecond",
                  {{"model.dlm", 16}, {"model.dlm", 16, 0x00}, {"model.dlm", 0}},
                  std::nullopt,
                  Reason::ok,
                  0,
                  0},
        NamedCase{
            "LongerNameIsNoSecond", {{"rootfs", 16}, {"rootfs.bak", 16}, {"rootf", 16}}, "rootfs", Reason::ok, 0, 0},
        NamedCase{"NoEntryOfTheName", {{"kernel", 40}, {"model.dlm", 32}}, "rootfs", Reason::noSuchSection, 0, 0},
        NamedCase{"NamePrefixOnly", {{"rootfs", 40}, {"model.dlm", 32}}, "root", Reason::noSuchSection, 0, 0},
        NamedCase{"ListedButNotStored",
                  {{"kernel", 40}, {"notes", 8, 0x00}, {"notes", 0}, {"model.dlm", 32}},
                  "notes",
                  Reason::sectionNotStored,
                  1,
                  0},
        NamedCase{"StoredWithLengthZero",
                  {{"kernel", 40}, {"notes", 0}, {"model.dlm", 32}},
                  "notes",
                  Reason::sectionNotStored,
                  1,
                  0},
        // The model section by default keeps its own refusal, whatever is listed.
        NamedCase{"ModelSectionNotStored",
                  {{"kernel", 40}, {"model.dlm", 32, 0x00}},
                  std::nullopt,
                  Reason::noModelSection,
                  0,
                  0}),
    [](const testing::TestParamInfo<NamedCase>& info) { return info.param.name; });

// A graft that fills its section: the model, then zeros to the section's end, and not a
// byte outside the section; or, where the zeros would not land inside the image or would
// reach the table, a refusal with nothing written.
struct FillCase {
    std::string name;
    std::function<void(TestImage&)> change;
    long modelSize;
    std::optional<std::string> section;
    Reason reason;
};

void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

class Fill : public testing::TestWithParam<FillCase> {};

TEST_P(Fill, ZerosTheRestOfTheSectionOnly) {
    const FillCase& c = GetParam();
    TestImage image = validImage();
    c.change(image);
    const ImageLayout layout = layOut(image);
    std::size_t entry = 0;
    const std::string name = c.section.value_or("model.dlm");
    while (image.sections[entry].name != name) ++entry;
    GraftRequest request;
    request.section = c.section;
    request.fill = true;
    ScratchDir dir;
    const GraftRun run = graftFiles(dir, buildImage(image), c.modelSize, request);
    ASSERT_EQ(run.report.reason, c.reason) << describe(run.report, Operation::graft, "i", "m");
    EXPECT_EQ(run.descriptorsLeft, 0u);
    if (c.reason != Reason::ok) {
        EXPECT_EQ(run.after, run.before);
        return;
    }
    const std::uint64_t start = layout.sectionStarts[entry], end = start + image.sections[entry].length;
    EXPECT_EQ(run.report.fillLength, end - start - run.model.size());
    EXPECT_EQ(run.report.bytesWritten, end - start);
    ASSERT_EQ(run.after.size(), run.before.size());
    for (std::size_t i = 0; i < run.after.size(); ++i) {
        const std::uint8_t expected = i < start || i >= end          ? run.before[i]
                                      : i < start + run.model.size() ? run.model[i - start]
                                                                     : 0;
        ASSERT_EQ(run.after[i], expected) << "at offset " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Image, Fill,
    testing::Values(FillCase{"ModelShorterThanSection", noChange, 20, std::nullopt, Reason::ok},
                    FillCase{"ModelExactlySectionLength", noChange, 32, std::nullopt, Reason::ok},
                    FillCase{"NamedSection", noChange, 3, "rootfs", Reason::ok},
                    FillCase{"SectionLongerThanAFillPiece",
                             [](TestImage& i) {
                                 i.sections[2].length = static_cast<std::uint32_t>(2 * fillBufferSize + 77);
                             },
                             4096, std::nullopt, Reason::ok},
                    // The model fits what the image holds of the section, the zeros would not.
                    FillCase{"SectionEndsPastTheImage",
                             [](TestImage& i) {
                                 i.sections[0].length = 200;
                                 i.tableOffset = 24;
                                 i.dataCut = 16 + 12;
                             },
                             10, std::nullopt, Reason::sectionOutsideImage},
                    FillCase{"ZerosWouldReachTheTable", [](TestImage& i) { i.dataCut = 16 + 32 - 24; }, 10,
                             std::nullopt, Reason::modelOverlapsTable},
                    FillCase{"ModelTooLargeStillSaysSo", noChange, 33, std::nullopt, Reason::modelTooLarge}),
    [](const testing::TestParamInfo<FillCase>& info) { return info.param.name; });

// Stopped between the pieces of zeros, the graft says how far it came: the model and the
// zeros before the stop written, the section partly written, nothing outside it changed.
TEST(Fill, StoppedAmongTheZerosSaysHowFarItCame) {
    TestImage image = validImage();
    image.sections[2].length = static_cast<std::uint32_t>(3 * fillBufferSize);
    ScratchDir dir;
    const std::string path = dir.path("boot.img"), model = dir.path("net.dlm");
    writeImage(path, image);
    const auto before = readFile(path);
    writeFile(model, patternBytes(100, 0x90));
    GraftOptions options;
    options.request.fill = true;
    int asked = 0;
    options.stop = [&] { return ++asked > 2; };  // before the model, and before the first piece of zeros
    std::uint64_t told = 0, total = 0;
    options.progress = [&](std::uint64_t done, std::uint64_t of) { told = done, total = of; };
    const Outcome stopped = graftModel(path.c_str(), model.c_str(), options);
    EXPECT_EQ(stopped.reason, Reason::stoppedMidway);
    EXPECT_EQ(stopped.bytesWritten, 100 + fillBufferSize);
    EXPECT_EQ(told, stopped.bytesWritten);
    EXPECT_EQ(total, 3 * fillBufferSize);
    const auto after = readFile(path);
    const std::uint64_t start = layOut(image).sectionStarts[2];
    auto expected = before;
    const auto model100 = patternBytes(100, 0x90);
    std::copy(model100.begin(), model100.end(), expected.begin() + static_cast<long>(start));
    std::fill_n(expected.begin() + static_cast<long>(start + 100), fillBufferSize, 0);
    EXPECT_TRUE(after == expected);
}

TEST(GraftModel, SecondIdenticalCallLeavesWhatTheFirstDid) {
    ScratchDir dir;
    const GraftRun first = graftFiles(dir, buildImage(validImage()), 20);
    ASSERT_EQ(first.status, 0);
    const std::string image = dir.path("boot.img");
    const std::string model = dir.path("net.dlm");
    // graftFiles has already run both entry points on this image, so this is a further run with
    // the same model and must change nothing.
    EXPECT_EQ(patchModelSection(image.c_str(), model.c_str()), 0);
    EXPECT_EQ(readFile(image), first.after);
}

TEST(GraftModel, RefusesFilesShorterThanTheHeader) {
    for (std::size_t length : {0, 1, 23}) {
        ScratchDir dir;
        // Built anew for each length, because resize discards the rest. The longest, 23, is one
        // byte short of the header.
        std::vector<std::uint8_t> bytes = buildImage(validImage());
        bytes.resize(length);
        const GraftRun run = graftFiles(dir, bytes, 20);
        EXPECT_EQ(run.report.reason, Reason::imageTooShort) << length;
        EXPECT_EQ(run.after, bytes);
    }
}

TEST(GraftModel, RefusesImageThatCannotBeOpened) {
    ScratchDir dir;
    const std::string model = dir.path("net.dlm");
    // The model exists, so the ENOENT below can only come from the image.
    writeFile(model, patternBytes(8, 1));
    const Outcome report = graftModel(dir.path("missing.img").c_str(), model.c_str());
    EXPECT_EQ(report.reason, Reason::imageUnopenable);
    EXPECT_EQ(report.systemError, ENOENT);
    EXPECT_EQ(patchModelSection(dir.path("missing.img").c_str(), model.c_str()), 1);
}

// Large offsets need sparse files; where the file system has none, these are skipped.
bool writeSparse(const std::string& path, const TestImage& image) {
    try {
        writeImage(path, image);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Gives 0 when stat fails. The callers expect lengths above 2 GiB, so a failure cannot pass as a
// match.
std::uint64_t fileLength(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

TEST(GraftModel, ReadsTableAtOffsetPast2GiB) {
    ScratchDir dir;
    TestImage image;
    image.sections = {{"model.dlm", 64}};
    // 2^31 + 8, which a signed 32-bit offset cannot hold.
    image.tableOffset = 0x80000008u;
    const std::string path = dir.path("boot.img");
    if (!writeSparse(path, image)) GTEST_SKIP() << "no sparse file of 2 GiB here";
    const std::string model = dir.path("net.dlm");
    const auto modelBytes = patternBytes(64, 3);
    writeFile(model, modelBytes);
    // Files of this size are compared by ranges instead of being read whole.
    const auto tableBefore = readFileRange(path, 0x80000008u, 200);

    const Outcome report = graftModel(path.c_str(), model.c_str());
    ASSERT_EQ(report.reason, Reason::ok) << describe(report, Operation::graft, path, model);
    EXPECT_EQ(readFileRange(path, 24, 64), modelBytes);
    EXPECT_EQ(readFileRange(path, 0x80000008u, 200), tableBefore);
    // The graft must neither lengthen nor truncate the file.
    EXPECT_EQ(fileLength(path), layOut(image).length);
}

TEST(GraftModel, WritesModelSectionPast4GiB) {
    ScratchDir dir;
    TestImage image;
    image.sections = {{"a", 0xFFFFFFFFu, 0x20, true}, {"model.dlm", 64}, {"b", 16}};
    image.tableOffset = 4096;  // inside the first section, which is a hole
    const std::string path = dir.path("boot.img");
    if (!writeSparse(path, image)) GTEST_SKIP() << "no sparse file of 4 GiB here";
    const std::string model = dir.path("net.dlm");
    const auto modelBytes = patternBytes(40, 5);
    writeFile(model, modelBytes);
    // The suffix makes the sum 64 bits wide, giving 2^32 + 23. In 32 bits it would wrap to 23, the
    // last header byte.
    const std::uint64_t start = 24 + 0xFFFFFFFFull;
    // Covers 8 bytes before the section, its 64 bytes and the 16 of "b", to show writes on either
    // side of the model.
    const auto around = readFileRange(path, start - 8, 8 + 64 + 16);

    const Outcome report = graftModel(path.c_str(), model.c_str());
    ASSERT_EQ(report.reason, Reason::ok) << describe(report, Operation::graft, path, model);
    EXPECT_EQ(report.sectionStart, start);
    auto expected = around;
    // Skips the 8 leading bytes. The model fills 40 of the section's 64 bytes, so the remaining 24
    // must stay as read.
    std::copy(modelBytes.begin(), modelBytes.end(), expected.begin() + 8);
    EXPECT_EQ(readFileRange(path, start - 8, 8 + 64 + 16), expected);
    EXPECT_EQ(fileLength(path), layOut(image).length);
}

TEST(GraftModel, StartThatWouldWrap32BitsNeverLandsInsideSmallFile) {
    // 24 + 0xFFFFFFF0 + 0x40 is 2^32 + 0x48: taken modulo 2^32 it would point at offset
    // 0x48, inside this small file.
    TestImage image;
    image.sections = {{"a", 0xFFFFFFF0u}, {"b", 0x40}, {"model.dlm", 32}};
    image.tableOffset = 24;
    // A cut larger than the 4 GiB the entries declare keeps the file small while the table still
    // claims those lengths.
    image.dataCut = ~0ull;
    ScratchDir dir;
    const GraftRun run = graftFiles(dir, buildImage(image), 16);
    EXPECT_EQ(run.report.reason, Reason::sectionOutsideImage);
    // The refusal still reports the start it worked out, in full 64 bits, which shows that the sum
    // did not wrap.
    EXPECT_EQ(run.report.sectionStart, 0x100000048ull);
    EXPECT_EQ(run.after, run.before);
}

}  // namespace
