// Verifying that an image holds a model: a table of models and images, each compared
// with what the image holds, then every system call of a verify failed, interrupted and
// cut short in turn. A verify writes nothing, to the image or the model, reads no more
// of the section than the model's length unless asked to check the rest is zero, and
// releases every file.

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "image/limits.h"
#include "image/text.h"
#include "image/verify.h"
#include "image_builder.h"
#include "injection.h"
#include "scratch_dir.h"
#include "unfinished.h"

namespace {

using namespace imagegraft;

using Bytes = std::vector<std::uint8_t>;

// The model section spans several pieces of a verify, and a section of another name
// follows it; "notes" is listed but not stored.
constexpr std::uint32_t sectionLength = 3 * verifyBufferSize + 4099;
constexpr std::size_t modelLength = 2 * verifyBufferSize + 5;

TestImage layout() {
    TestImage image;
    image.sections = {{"kernel", 40}, {"model.dlm", sectionLength}, {"notes", 30, 0x00}, {"vendor", 600}};
    return image;
}

// What a case starts from, and may change: the image's bytes, the model's, and where the
// sections lie.
struct Files {
    Bytes image;
    Bytes model;
    std::uint64_t start = 0;   // of the model section
    std::uint64_t vendor = 0;  // of the section "vendor"

    // The model section's first count bytes.
    Bytes section(std::size_t count) const {
        return {image.begin() + static_cast<long>(start), image.begin() + static_cast<long>(start + count)};
    }
    // The rest of the model section, after the model's bytes, zero.
    void zeroTail() {
        std::fill(image.begin() + static_cast<long>(start + model.size()),
                  image.begin() + static_cast<long>(start + sectionLength), 0);
    }
};

Files baseFiles() {
    const ImageLayout laid = layOut(layout());
    Files files;
    files.image = buildImage(layout());
    files.start = laid.sectionStarts[1];
    files.vendor = laid.sectionStarts[3];
    files.model = files.section(modelLength);
    return files;
}

struct VerifyCase {
    const char* name;
    std::function<void(Files&)> change;  // what the case changes from an image that holds the model
    VerifyOptions options;
    Reason reason;
    std::optional<std::uint64_t> differsAt;  // for a difference: from the section's start
    std::uint64_t entry = 1;
    bool unfinished = false;  // an atomic graft of the model is left unfinished on the image
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

VerifyOptions filling() {
    VerifyOptions options;
    options.fill = true;
    return options;
}

VerifyOptions named(const char* section, bool fill = false) {
    VerifyOptions options;
    options.section = section;
    options.fill = fill;
    return options;
}

std::vector<VerifyCase> verifyCases() {
    const auto flip = [](std::size_t at) { return [at](Files& f) { f.model.at(at) ^= 0x10; }; };
    const auto tailByte = [](std::size_t at) {
        return [at](Files& f) {
            f.zeroTail();
            f.image.at(f.start + at) = 0x5a;
        };
    };
    return {
        {"Equal", [](Files&) {}, {}, Reason::ok, std::nullopt},
        {"EqualToTheWholeSection", [](Files& f) { f.model = f.section(sectionLength); }, filling(), Reason::ok,
         std::nullopt},
        {"FirstByteDiffers", flip(0), {}, Reason::modelDiffers, 0},
        {"FirstByteOfASecondPieceDiffers", flip(verifyBufferSize), {}, Reason::modelDiffers, verifyBufferSize},
        {"LastByteDiffers", flip(modelLength - 1), {}, Reason::modelDiffers, modelLength - 1},
        {"LastByteDiffersAndTheTailToo", flip(modelLength - 1), filling(), Reason::modelDiffers, modelLength - 1},
        {"ModelLongerThanTheSectionByOneByte",
         [](Files& f) {
             f.model = f.section(sectionLength);
             f.model.push_back(0);
         },
         {},
         Reason::modelTooLarge,
         std::nullopt},
        {"EmptyModel", [](Files& f) { f.model.clear(); }, {}, Reason::modelEmpty, std::nullopt},
        {"RestNotAskedAbout", [](Files& f) { f.image.at(f.start + modelLength) = 0x5a; }, {}, Reason::ok, std::nullopt},
        {"FillWithTheRestZero", [](Files& f) { f.zeroTail(); }, filling(), Reason::ok, std::nullopt},
        {"FillWithTheFirstByteOfTheRestNotZero", tailByte(modelLength), filling(), Reason::tailNotZero, modelLength},
        {"FillWithANonzeroBytePiecesIntoTheRest", tailByte(modelLength + verifyBufferSize + 7), filling(),
         Reason::tailNotZero, modelLength + verifyBufferSize + 7},
        {"FillWithTheRestErasedToOnes",
         [](Files& f) {
             std::fill(f.image.begin() + static_cast<long>(f.start + modelLength),
                       f.image.begin() + static_cast<long>(f.start + sectionLength), 0xff);
         },
         filling(), Reason::tailNotZero, modelLength},
        {"FillWithTheLastByteNotZero", tailByte(sectionLength - 1), filling(), Reason::tailNotZero, sectionLength - 1},
        {"NamedSection",
         [](Files& f) {
             f.model.assign(f.image.begin() + static_cast<long>(f.vendor),
                            f.image.begin() + static_cast<long>(f.vendor + 100));
         },
         named("vendor"), Reason::ok, std::nullopt, 3},
        {"NamedSectionDiffers",
         [](Files& f) {
             f.model.assign(f.image.begin() + static_cast<long>(f.vendor),
                            f.image.begin() + static_cast<long>(f.vendor + 600));
             f.model.at(599) ^= 1;
         },
         named("vendor"), Reason::modelDiffers, 599, 3},
        {"SectionListedButNotStored", [](Files&) {}, named("notes"), Reason::sectionNotStored, std::nullopt},
        {"NoSectionOfTheName", [](Files&) {}, named("model"), Reason::noSuchSection, std::nullopt},
        {"UnfinishedGraftFinishedFirst",
         [](Files& f) { f.model = patternBytes(modelLength + 3, 0x33); },
         {},
         Reason::ok,
         std::nullopt,
         1,
         true},
    };
}

class Verify : public testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, ComparesTheModelWithTheSectionAndWritesNothing) {
    const VerifyCase& c = GetParam();
    Files files = baseFiles();
    c.change(files);
    ScratchDir dir;
    const std::string image = dir.path("boot.img"), model = dir.path("net.dlm");
    writeFile(image, files.image);
    writeFile(model, files.model);
    if (c.unfinished) {
        // Cut off with every block written: the opening completes it, and the image holds
        // the model.
        leaveUnfinished(image, model);
        char byte = 0;
        if (::getxattr(image.c_str(), markAttribute, &byte, 0) < 0) GTEST_SKIP() << "no atomic graft here";
        std::copy(files.model.begin(), files.model.end(), files.image.begin() + static_cast<long>(files.start));
    }

    const std::size_t open = openDescriptors();
    const Outcome verified = verifyModel(image.c_str(), model.c_str(), c.options);
    const std::string said = describe(verified, Operation::verify, image, model);
    EXPECT_EQ(openDescriptors(), open);
    ASSERT_EQ(verified.reason, c.reason) << said;
    EXPECT_EQ(readFile(image), files.image) << "a verify changed the image";
    EXPECT_EQ(readFile(model), files.model) << "a verify changed the model";
    EXPECT_EQ(verified.recovery, c.unfinished ? Recovery::completed : Recovery::none);
    if (verified.reason == Reason::noSuchSection || verified.reason == Reason::sectionNotStored ||
        verified.reason == Reason::modelEmpty) {
        return;
    }

    const std::uint64_t start = c.entry == 3 ? files.vendor : files.start;
    EXPECT_EQ(verified.entryIndex, c.entry);
    EXPECT_EQ(verified.sectionStart, start);
    EXPECT_EQ(verified.copyLength, files.model.size());
    EXPECT_EQ(verified.fillChecked, verified.ok() && c.options.fill);
    if (verified.ok()) {
        EXPECT_EQ(verified.bytesRead, c.options.fill ? verified.sectionLength : files.model.size());
        EXPECT_NE(said.find("its " + byteCount(files.model.size())), std::string::npos) << said;
        EXPECT_NE(said.find("entry " + std::to_string(c.entry) + ", offset " + std::to_string(start)),
                  std::string::npos)
            << said;
    }
    if (!c.differsAt) return;
    EXPECT_EQ(verified.differsAt, *c.differsAt);
    const std::uint64_t at = start + *c.differsAt;
    EXPECT_EQ(verified.imageByte, files.image.at(at));
    if (verified.reason == Reason::modelDiffers) {
        EXPECT_EQ(verified.modelByte, files.model.at(*c.differsAt));
        EXPECT_NE(verified.modelByte, verified.imageByte);
    } else {
        EXPECT_NE(verified.imageByte, 0);
    }
    EXPECT_NE(said.find("offset " + std::to_string(at) + " of the image"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Cases, Verify, testing::ValuesIn(verifyCases()),
                         [](const testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// The bytes each read takes from the image, by where they lie: a verify reads the
// header, the table and the model's length of the section, and the rest of the section
// only when asked to check it.
struct ImageReads {
    static inline int image = -1;
    static inline std::string path;
    static inline std::vector<std::pair<std::uint64_t, std::size_t>> reads;

    static int open(const char* opened, int flags) {
        const int fd = realSystemCalls().openFile(opened, flags);
        if (path == opened) image = fd;
        return fd;
    }
    static ssize_t read(int fd, void* into, std::size_t count, off_t offset) {
        const ssize_t got = realSystemCalls().readAt(fd, into, count, offset);
        if (fd == image && got > 0)
            reads.emplace_back(static_cast<std::uint64_t>(offset), static_cast<std::size_t>(got));
        return got;
    }
    // The bytes read in [from, to).
    static std::uint64_t within(std::uint64_t from, std::uint64_t to) {
        std::uint64_t count = 0;
        for (const auto& [offset, length] : reads) {
            const std::uint64_t begin = std::max(offset, from), end = std::min(offset + length, to);
            if (begin < end) count += end - begin;
        }
        return count;
    }
};

TEST(VerifyReads, NoMoreOfTheSectionThanTheModelUnlessTheRestIsAsked) {
    Files files = baseFiles();
    files.zeroTail();
    ScratchDir dir;
    const std::string image = dir.path("boot.img"), model = dir.path("net.dlm");
    writeFile(image, files.image);
    writeFile(model, files.model);
    for (const bool fill : {false, true}) {
        ImageReads::path = image;
        ImageReads::reads.clear();
        systemCalls().openFile = ImageReads::open;
        systemCalls().readAt = ImageReads::read;
        VerifyOptions options;
        options.fill = fill;
        const Outcome verified = verifyModel(image.c_str(), model.c_str(), options);
        systemCalls() = realSystemCalls();
        ASSERT_TRUE(verified.ok()) << describe(verified, Operation::verify, image, model);
        const std::uint64_t end = files.start + sectionLength;
        EXPECT_EQ(ImageReads::within(files.start, files.start + modelLength), modelLength);
        EXPECT_EQ(ImageReads::within(files.start + modelLength, end), fill ? sectionLength - modelLength : 0);
        EXPECT_EQ(ImageReads::within(0, files.start), 24u) << "only the header before the section";
        EXPECT_EQ(ImageReads::within(files.vendor, files.vendor + 600), 0u);
    }
}

// ---- Every call failed in turn ----

using injection::Call;
using injection::Injected;
using injection::Seen;

int failureOf(Call call) {
    switch (call) {
        case Call::open: return EMFILE;
        case Call::statPath: return EACCES;
        case Call::seek: return EINVAL;
        case Call::lock: return ENOLCK;  // no locks on this file system: go on unlocked
        default: break;
    }
    return EIO;
}

bool interruptible(Call call) { return call == Call::open || call == Call::read || call == Call::lock; }

struct SweepCase {
    const char* name;
    std::function<void(Files&)> change;
    bool fill;
    Reason reason;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

class VerifySweep : public testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        files_ = baseFiles();
        GetParam().change(files_);
        writeFile(image(), files_.image);
        writeFile(model(), files_.model);
        clean_ = verify({}, &calls_);
        ASSERT_EQ(clean_.reason, GetParam().reason) << describe(clean_, Operation::verify, image(), model());
    }

    std::string image() const { return dir_.path("boot.img"); }
    std::string model() const { return dir_.path("net.dlm"); }

    Outcome verify(const injection::Injection& with, std::vector<Seen>* calls = nullptr) {
        VerifyOptions options;
        options.fill = GetParam().fill;
        const std::size_t open = openDescriptors();
        Outcome outcome;
        {
            const Injected injected(with);
            outcome = verifyModel(image().c_str(), model().c_str(), options);
            if (calls != nullptr) *calls = injected.seen();
        }
        EXPECT_EQ(openDescriptors(), open) << "a file was left open";
        EXPECT_EQ(readFile(image()), files_.image);
        EXPECT_EQ(readFile(model()), files_.model);
        return outcome;
    }

    void expectAsClean(const Outcome& outcome) const {
        EXPECT_EQ(outcome.reason, clean_.reason) << describe(outcome, Operation::verify, image(), model());
        EXPECT_EQ(outcome.differsAt, clean_.differsAt);
        EXPECT_EQ(outcome.bytesRead, clean_.bytesRead);
    }

    ScratchDir dir_;
    Files files_;
    Outcome clean_;
    std::vector<Seen> calls_;
};

// A failed call is said with its errno, or changes nothing of the outcome (a lock the
// file system does not have; a close of a file only read); never a verdict that the
// bytes would not give.
TEST_P(VerifySweep, EachFailedCallIsSaidWithItsErrno) {
    ASSERT_FALSE(calls_.empty());
    for (long n = 0; n < static_cast<long>(calls_.size()); ++n) {
        const Call call = calls_[static_cast<std::size_t>(n)].call;
        const int error = failureOf(call);
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(call) << ") failing with "
                                        << std::strerror(error));
        const Outcome failed = verify(injection::failing(n, error));
        if (failed.reason == clean_.reason && failed.systemError == 0) {
            expectAsClean(failed);
            continue;
        }
        EXPECT_NE(failed.reason, Reason::ok);
        EXPECT_NE(failed.reason, Reason::modelDiffers);
        EXPECT_NE(failed.reason, Reason::tailNotZero);
        EXPECT_EQ(failed.systemError, error) << describe(failed, Operation::verify, image(), model());
    }
}

TEST_P(VerifySweep, EveryInterruptedCallAndShortReadIsRecoveredFrom) {
    for (long n = 0; n < static_cast<long>(calls_.size()); ++n) {
        const Call call = calls_[static_cast<std::size_t>(n)].call;
        if (!interruptible(call)) continue;
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(call) << ")");
        expectAsClean(verify(injection::failing(n, EINTR)));
    }
    injection::Injection cut;
    cut.cutShort = true;
    expectAsClean(verify(cut));
}

TEST_P(VerifySweep, StopsBetweenPieces) {
    VerifyOptions options;
    options.fill = GetParam().fill;
    int asked = 0;
    options.stop = [&] { return asked++ >= 2; };
    const Outcome stopped = verifyModel(image().c_str(), model().c_str(), options);
    EXPECT_EQ(stopped.reason, Reason::stopped) << describe(stopped, Operation::verify, image(), model());
    EXPECT_EQ(stopped.bytesRead, 2 * verifyBufferSize);
}

INSTANTIATE_TEST_SUITE_P(
    Verify, VerifySweep,
    testing::Values(SweepCase{"Equal", [](Files&) {}, false, Reason::ok},
                    SweepCase{"EqualWithTheRestZero", [](Files& f) { f.zeroTail(); }, true, Reason::ok},
                    SweepCase{"LastByteDiffers", [](Files& f) { f.model.back() ^= 1; }, false, Reason::modelDiffers},
                    SweepCase{"RestNotZero", [](Files&) {}, true, Reason::tailNotZero}),
    [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
