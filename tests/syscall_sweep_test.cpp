// Every system call of a graft, failed in turn. The file layer makes its calls through a
// table (systemCalls()); through it (injection.h) these tests count the calls and fail
// the Nth with a realistic errno, interrupt it with EINTR, cut every read and write short,
// or shrink the model file under the copy. The graft of a small model, of a model of
// megabytes read whole and of a long streamed model must then:
// - leave the image byte for byte as it was when the failure comes before the first
//   write;
// - after it, recover or report that the section may be partly written, and change
//   nothing outside [start, start + modelLength);
// - never report a failed write, sync or close of the image as a graft;
// - report every failed call with its errno;
// - recover from every EINTR and every short count with exactly the right bytes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "image/extract.h"
#include "image/graft.h"
#include "image/graft_copy.h"
#include "image/posix_file.h"
#include "image_builder.h"
#include "injection.h"
#include "scratch_dir.h"
#include "sharing_disk.h"

namespace {

using namespace imagegraft;

using injection::Call;
using injection::callName;
using injection::failing;
using injection::Injected;
using injection::Injection;
using injection::Seen;

// The calls a graft or an extract makes through the table, each counted and struck in turn.
const injection::Calls swept = {Call::open,    Call::stat,          Call::statPath, Call::seek,    Call::read,
                                Call::write,   Call::lock,          Call::sync,     Call::syncAll, Call::close,
                                Call::create,  Call::chmod,         Call::rename,   Call::link,    Call::remove,
                                Call::writeOn, Call::readAttribute, Call::readOn};

// What a realistic failure of each call says.
int failureOf(Call call) {
    switch (call) {
        case Call::open: return EMFILE;
        case Call::stat: return EIO;
        case Call::statPath: return EACCES;
        case Call::syncAll: return EIO;
        case Call::chmod: return EPERM;
        case Call::link: return ENOSPC;
        case Call::seek: return EINVAL;
        case Call::read: return EIO;
        case Call::write: return ENOSPC;
        case Call::lock: return ENOLCK;  // no locks on this file system: go on unlocked
        case Call::sync: return EIO;
        case Call::close: return EIO;  // write-back errors surface here on NFS
        case Call::create: return EACCES;
        case Call::rename: return EIO;
        case Call::remove: return EIO;
        case Call::writeOn: return EPIPE;
        case Call::reserve: return ENOSPC;
        case Call::chown: return EPERM;
        case Call::readAttribute: return EIO;  // the block that holds the file's attributes
        case Call::writeAttribute: return ENOSPC;
        case Call::removeAttribute: return EIO;
        case Call::mountOf: return ENOSYS;    // a kernel before statx
        case Call::clone: return EOPNOTSUPP;  // a file system that shares no blocks
        case Call::copyRange: return EXDEV;   // two file systems
        case Call::setLength: return EFBIG;
        case Call::duplicate: return EMFILE;
        case Call::readOn: return EIO;
    }
    return EIO;
}

bool interruptible(Call call) {
    // close is not retried: Linux has released the descriptor when it reports EINTR.
    return call == Call::open || call == Call::create || call == Call::read || call == Call::write ||
           call == Call::writeOn || call == Call::lock || call == Call::sync || call == Call::syncAll;
}

// The injection, counting the calls of a sweep.
Injection sweeping(Injection with) {
    with.counted = swept;
    return with;
}

Injection cuttingShort() {
    Injection with;
    with.cutShort = true;
    return with;
}

// Before read `at`, the model file is cut to where that read begins.
Injection shrinkingModel(long at, const std::string& model) {
    Injection with;
    with.shrinkAt = at;
    with.shrinkPath = model;
    return with;
}

struct SweepCase {
    std::string name;
    TestImage image;
    std::size_t modelLength;
    bool fill = false;    // the rest of the model section made zero
    bool stream = false;  // the model read from an open descriptor, as from standard input
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint32_t MiB = 1 << 20;

std::vector<SweepCase> sweepCases() {
    TestImage small;
    small.sections = {{"kernel", 40}, {"notes", 8, 0x00}, {"model.dlm", 32}, {"rootfs", 16}};
    TestImage whole;
    whole.sections = {{"boot", 4096}, {"model.dlm", 6 * MiB, 0x20, true}, {"rootfs", 4096}};
    TestImage streamed;
    streamed.sections = {{"boot", MiB, 0x20, true},
                         {"model.dlm", static_cast<std::uint32_t>(wholeModelLimit + MiB), 0x20, true},
                         {"rootfs", 4096}};
    return {{"SmallModel", small, 20},
            {"WholeModelOfMegabytes", whole, 4 * MiB + 3},
            {"StreamedModel", streamed, wholeModelLimit + 100'000 + 7},
            {"SmallModelFilled", small, 20, true},
            {"WholeModelFilled", whole, 4 * MiB + 3, true},
            {"StreamedModelFilled", streamed, wholeModelLimit + 100'000 + 7, true},
            {"SmallModelFromAStream", small, 20, false, true},
            {"StreamOfMegabytesHeldInMemory", whole, 4 * MiB + 3, false, true},
            {"LongStreamHeldInAnUnnamedFile", streamed, wholeModelLimit + 100'000 + 7, true, true}};
}

struct Observed {
    Outcome report;
    std::vector<Seen> calls;
    std::size_t descriptorsLeft = 0;
    std::vector<std::uint8_t> after;
};

class Sweep : public testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        const SweepCase& c = GetParam();
        writeImage(image(), c.image);
        before_ = readFile(image());
        model_ = patternBytes(c.modelLength, 0x37);
        writeFile(modelPath(), model_);
        const ImageLayout layout = layOut(c.image);
        start_ = 0;
        for (std::size_t s = 0; s < c.image.sections.size(); ++s) {
            if (c.image.sections[s].name == "model.dlm") {
                start_ = layout.sectionStarts[s];
                end_ = start_ + (c.fill ? c.image.sections[s].length : model_.size());
            }
        }
        expected_ = before_;
        std::copy(model_.begin(), model_.end(), expected_.begin() + static_cast<long>(start_));
        std::fill(expected_.begin() + static_cast<long>(start_ + model_.size()),
                  expected_.begin() + static_cast<long>(end_), 0);
        clean_ = graft({});
        ASSERT_EQ(clean_.report.reason, Reason::ok) << describe(clean_.report);
        ASSERT_TRUE(clean_.after == expected_);
        // The first write into the image (a model held in an unnamed file is written there first).
        for (std::size_t n = 0; n < clean_.calls.size(); ++n) {
            if (clean_.calls[n].call == Call::write && clean_.calls[n].fd == clean_.calls.front().fd) {
                firstWrite_ = static_cast<long>(n);
                break;
            }
        }
        ASSERT_GE(firstWrite_, 0);
    }

    std::string image() const { return dir_.path("boot.img"); }
    std::string modelPath() const { return dir_.path("net.dlm"); }
    std::string describe(const Outcome& r) const {
        return imagegraft::describe(r, Operation::graft, image(), modelPath());
    }

    // One graft from a fresh image, with the hooks in place.
    Observed graft(Injection with) {
        writeImage(image(), GetParam().image);
        if (with.shrinkAt >= 0 || !modelWritten_) writeFile(modelPath(), model_);
        modelWritten_ = with.shrinkAt < 0;
        Observed out;
        const std::size_t open = openDescriptors();
        {
            // The stream: the model file read in order with read(), as standard input is.
            const FileHandle stream(GetParam().stream ? ::open(modelPath().c_str(), O_RDONLY | O_CLOEXEC) : -1);
            const Injected injected(sweeping(with));
            GraftOptions options;
            options.sync = true;
            options.request.fill = GetParam().fill;
            options.request.modelInput = stream.fd();
            out.report = graftModel(image().c_str(), modelPath().c_str(), options);
            out.calls = injected.seen();
        }
        out.descriptorsLeft = openDescriptors() - open;
        out.after = readFile(image());
        return out;
    }

    // Every call up to just past the first write, the last calls, and a sample between.
    std::vector<long> callsToStrike() const {
        const long total = static_cast<long>(clean_.calls.size());
        std::set<long> picked;
        for (long n = 0; n < total; ++n) {
            if (n <= firstWrite_ + 3 || n >= total - 12 || n % 61 == 0) picked.insert(n);
        }
        return {picked.begin(), picked.end()};
    }

    // Outside [start, start + modelLength) nothing may change, whatever happened (to the
    // section's end with fill).
    void expectOnlySectionChanged(const std::vector<std::uint8_t>& after) const {
        ASSERT_EQ(after.size(), before_.size());
        const auto end = end_;
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<long>(start_), before_.begin()));
        EXPECT_TRUE(
            std::equal(after.begin() + static_cast<long>(end), after.end(), before_.begin() + static_cast<long>(end)));
    }

    ScratchDir dir_;
    std::vector<std::uint8_t> before_, model_, expected_;
    std::uint64_t start_ = 0, end_ = 0;
    Observed clean_;
    long firstWrite_ = -1;
    bool modelWritten_ = false;  // and not cut since
};

TEST_P(Sweep, CleanGraftMakesEveryKindOfCall) {
    std::set<Call> kinds;
    for (const Seen& s : clean_.calls) kinds.insert(s.call);
    for (const Call call :
         {Call::open, Call::stat, Call::read, Call::write, Call::lock, Call::sync, Call::close, Call::readAttribute}) {
        EXPECT_TRUE(kinds.count(call)) << callName(call) << " is never called";
    }
    EXPECT_EQ(clean_.descriptorsLeft, 0u);
}

TEST_P(Sweep, EachFailedCallIsRefusedOrReportedNeverHidden) {
    for (const long n : callsToStrike()) {
        const Seen struck = clean_.calls[static_cast<std::size_t>(n)];
        const int error = failureOf(struck.call);
        const Observed out = graft(failing(n, error));
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(struck.call) << ") failing with "
                                        << std::strerror(error) << ": " << describe(out.report));
        ASSERT_EQ(out.calls[static_cast<std::size_t>(n)].call, struck.call);
        EXPECT_EQ(out.descriptorsLeft, 0u);
        const int imageFd = clean_.calls.front().fd;
        const bool imageWritten = struck.fd == imageFd && (struck.call == Call::write || struck.call == Call::sync ||
                                                           struck.call == Call::close);
        if (out.report.ok()) {
            EXPECT_FALSE(imageWritten) << "a failed call on the written image was reported as a graft";
            EXPECT_TRUE(out.after == expected_);
            continue;
        }
        EXPECT_EQ(out.report.systemError, error) << "the errno of the failed call is lost";
        if (n < firstWrite_) {
            // The image's mark that cannot be read may be the record of a graft cut off
            // before: the image is refused as such a graft may have left it, and this
            // graft writes nothing.
            if (struck.call == Call::readAttribute) {
                EXPECT_EQ(out.report.reason, Reason::markDamaged) << reasonName(out.report.reason);
            } else {
                EXPECT_FALSE(mayBePartlyWritten(out.report.reason)) << reasonName(out.report.reason);
            }
            EXPECT_TRUE(out.after == before_) << "a failure before the first write changed the image";
        } else {
            EXPECT_TRUE(mayBePartlyWritten(out.report.reason)) << reasonName(out.report.reason);
            expectOnlySectionChanged(out.after);
        }
    }
}

TEST_P(Sweep, EveryInterruptedCallIsRetried) {
    for (const long n : callsToStrike()) {
        const Seen struck = clean_.calls[static_cast<std::size_t>(n)];
        if (!interruptible(struck.call)) continue;
        const Observed out = graft(failing(n, EINTR));
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(struck.call)
                                        << ") interrupted: " << describe(out.report));
        EXPECT_EQ(out.report.reason, Reason::ok);
        EXPECT_TRUE(out.after == expected_);
        EXPECT_EQ(out.descriptorsLeft, 0u);
    }
}

TEST_P(Sweep, ReadsAndWritesCutShortStillGraftEveryByte) {
    const Observed out = graft(cuttingShort());
    EXPECT_EQ(out.report.reason, Reason::ok) << describe(out.report);
    EXPECT_GT(out.calls.size(), clean_.calls.size()) << "no call was cut short";
    EXPECT_TRUE(out.after == expected_);
}

// The sweep of a model read from its file: one read from a stream is held whole before the
// first write, and nothing can cut it short after it was read.
class FileSweep : public Sweep {};

// The model file is cut short by someone else just before the graft reads a piece of it.
TEST_P(FileSweep, ModelThatShrinksUnderTheCopyIsNeverAGraft) {
    std::vector<long> reads;
    for (long n = 0; n < static_cast<long>(clean_.calls.size()); ++n) {
        const Seen& s = clean_.calls[static_cast<std::size_t>(n)];
        if (s.call == Call::read && s.fd != clean_.calls.front().fd) reads.push_back(n);
    }
    ASSERT_FALSE(reads.empty());
    for (const long n : {reads.front(), reads[reads.size() / 2], reads.back()}) {
        const Observed out = graft(shrinkingModel(n, modelPath()));
        SCOPED_TRACE(testing::Message() << "model cut at call " << n << ": " << describe(out.report));
        ASSERT_FALSE(out.report.ok());
        if (n < firstWrite_) {
            EXPECT_EQ(out.report.reason, Reason::modelShortRead);
            EXPECT_TRUE(out.after == before_);
            continue;
        }
        // Streamed: the pieces before the cut are in place, and the report says how many.
        EXPECT_EQ(out.report.reason, Reason::modelFailedMidway);
        EXPECT_GT(out.report.bytesWritten, 0u);
        EXPECT_EQ(out.report.bytesWritten % copyBufferSize, 0u);
        expectOnlySectionChanged(out.after);
        const auto written = static_cast<long>(start_ + out.report.bytesWritten);
        EXPECT_TRUE(std::equal(out.after.begin() + static_cast<long>(start_), out.after.begin() + written,
                               expected_.begin() + static_cast<long>(start_)));
        EXPECT_TRUE(std::equal(out.after.begin() + written, out.after.end(), before_.begin() + written));
    }
}

// An extract of a model section several buffers long, every call failed or interrupted
// in turn: it either writes the whole output file, or leaves no file at all (and an
// output file that was there before as it was), and never writes the image. Once the
// whole file is in place, a failed close or folder sync is reported, and the file kept.
// On file systems without unnamed files, and without exclusive renames, and where /proc,
// through which an unnamed file is named, is not mounted, too.
struct ExtractCase {
    const char* name;
    bool replacing;
    bool noUnnamedFiles;
    bool noExclusiveRename;
    bool noProc = false;
};

void PrintTo(const ExtractCase& c, std::ostream* out) { *out << c.name; }

class ExtractSweep : public testing::TestWithParam<ExtractCase> {
protected:
    void SetUp() override {
        TestImage image;
        image.sections = {{"kernel", 40}, {"model.dlm", 3 * copyBufferSize + 5}, {"rootfs", 16}};
        writeImage(imagePath(), image);
        before_ = readFile(imagePath());
        const std::uint64_t start = layOut(image).sectionStarts[1];
        section_.assign(before_.begin() + static_cast<long>(start),
                        before_.begin() + static_cast<long>(start + 3 * copyBufferSize + 5));
        clean_ = extract({});
        ASSERT_EQ(clean_.report.reason, Reason::ok);
    }

    std::string imagePath() const { return dir_.path("boot.img"); }
    std::string outPath() const { return dir_.path("kept.dlm"); }
    bool replacing() const { return GetParam().replacing; }

    // One extract, with an old output file in place when replacing.
    Observed extract(Injection with) {
        if (replacing()) writeFile(outPath(), oldOut_);
        else std::filesystem::remove(outPath());
        Observed out;
        const std::size_t open = openDescriptors();
        with.noUnnamedFiles = GetParam().noUnnamedFiles;
        with.noExclusiveRename = GetParam().noExclusiveRename;
        with.noProc = GetParam().noProc;
        {
            const Injected injected(sweeping(with));
            ExtractOptions options;
            options.force = replacing();
            out.report = extractModel(imagePath().c_str(), outPath().c_str(), options);
            out.calls = injected.seen();
        }
        out.descriptorsLeft = openDescriptors() - open;
        if (std::filesystem::exists(outPath())) out.after = readFile(outPath());
        return out;
    }

    std::vector<std::string> filesInDir() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.root())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir dir_;
    std::vector<std::uint8_t> before_, section_;
    const std::vector<std::uint8_t> oldOut_ = patternBytes(77, 0x11);
    Observed clean_;
};

TEST_P(ExtractSweep, EachFailedCallLeavesNoFileOrTheWholeOne) {
    ASSERT_TRUE(clean_.after == section_);
    const std::vector<std::string> expectedFiles = {"boot.img", "kept.dlm"};
    for (long n = 0; n < static_cast<long>(clean_.calls.size()); ++n) {
        const Seen struck = clean_.calls[static_cast<std::size_t>(n)];
        const int error = failureOf(struck.call);
        const Observed out = extract(failing(n, error));
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(struck.call) << ") failing with "
                                        << std::strerror(error) << ": "
                                        << describe(out.report, Operation::extract, imagePath(), outPath()));
        EXPECT_EQ(out.descriptorsLeft, 0u);
        EXPECT_TRUE(readFile(imagePath()) == before_);
        if (out.report.ok() || out.report.reason == Reason::outputUnsynced) {
            EXPECT_TRUE(out.after == section_);
            EXPECT_EQ(filesInDir(), expectedFiles);
            if (!out.report.ok()) {
                EXPECT_EQ(out.report.systemError, error);
            }
            continue;
        }
        EXPECT_EQ(out.report.systemError, error);
        if (replacing()) {
            EXPECT_TRUE(out.after == oldOut_) << "the old output file was changed";
            EXPECT_EQ(filesInDir(), expectedFiles) << "a temporary file was left";
        } else {
            EXPECT_EQ(filesInDir(), std::vector<std::string>{"boot.img"}) << "a failed extract left a file";
        }
    }
}

TEST_P(ExtractSweep, EveryInterruptedCallIsRetried) {
    for (long n = 0; n < static_cast<long>(clean_.calls.size()); ++n) {
        const Seen struck = clean_.calls[static_cast<std::size_t>(n)];
        if (!interruptible(struck.call)) continue;
        const Observed out = extract(failing(n, EINTR));
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(struck.call) << ")");
        EXPECT_EQ(out.report.reason, Reason::ok);
        EXPECT_TRUE(out.after == section_);
    }
    const Observed cut = extract(cuttingShort());
    EXPECT_EQ(cut.report.reason, Reason::ok);
    EXPECT_TRUE(cut.after == section_);
}

// Stopped between pieces (a signal in the command), an extract leaves no file at all,
// named or unnamed, and an old output file as it was.
TEST_P(ExtractSweep, StoppedMidwayLeavesNothingBehind) {
    for (const int pieces : {0, 2}) {
        if (replacing()) writeFile(outPath(), oldOut_);
        else std::filesystem::remove(outPath());
        int asked = 0;
        ExtractOptions options;
        options.force = replacing();
        options.stop = [&] { return asked++ >= pieces; };
        Injection with;
        with.noUnnamedFiles = GetParam().noUnnamedFiles;
        with.noExclusiveRename = GetParam().noExclusiveRename;
        with.noProc = GetParam().noProc;
        Outcome report;
        {
            const Injected injected(sweeping(with));
            report = extractModel(imagePath().c_str(), outPath().c_str(), options);
        }
        EXPECT_EQ(report.reason, Reason::stopped);
        EXPECT_EQ(report.bytesWritten, pieces * copyBufferSize);
        const std::vector<std::string> left =
            replacing() ? std::vector<std::string>{"boot.img", "kept.dlm"} : std::vector<std::string>{"boot.img"};
        EXPECT_EQ(filesInDir(), left);
        if (replacing()) {
            EXPECT_TRUE(readFile(outPath()) == oldOut_);
        }
    }
}

// An extract onto a stream (a pipe), every call failed or interrupted in turn: the
// bytes written are the section's first ones, a failure is said with its errno, and
// every EINTR and short write is recovered from.
TEST(StreamSweep, EachFailedCallIsSaidAndTheBytesWrittenAreTheSections) {
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"kernel", 40}, {"model.dlm", 3 * copyBufferSize + 5}, {"rootfs", 16}};
    const std::string image = dir.path("boot.img"), out = dir.path("out.bin");
    writeImage(image, layout);
    const auto before = readFile(image);
    const std::uint64_t start = layOut(layout).sectionStarts[1];
    const std::vector<std::uint8_t> section(before.begin() + static_cast<long>(start),
                                            before.begin() + static_cast<long>(start + 3 * copyBufferSize + 5));
    const auto extract = [&](const Injection& with, std::vector<Seen>& calls) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Outcome report;
        {
            const Injected injected(sweeping(with));
            report = extractModelTo(image.c_str(), fd, {});
            calls = injected.seen();
        }
        ::close(fd);
        return report;
    };
    std::vector<Seen> clean;
    ASSERT_TRUE(extract({}, clean).ok());
    ASSERT_TRUE(readFile(out) == section);
    for (long n = 0; n < static_cast<long>(clean.size()); ++n) {
        const Call call = clean[static_cast<std::size_t>(n)].call;
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(call) << ")");
        std::vector<Seen> calls;
        const std::size_t open = openDescriptors();
        const Outcome failed = extract(failing(n, failureOf(call)), calls);
        EXPECT_EQ(openDescriptors(), open);
        const auto written = readFile(out);
        EXPECT_TRUE(std::equal(written.begin(), written.end(), section.begin()));
        if (!failed.ok()) {
            EXPECT_EQ(failed.systemError, failureOf(call))
                << describe(failed, Operation::extract, image, "standard output");
            EXPECT_EQ(failed.bytesWritten, written.size());
        } else {
            EXPECT_TRUE(written == section);
        }
        if (interruptible(call)) {
            EXPECT_TRUE(extract(failing(n, EINTR), calls).ok());
            EXPECT_TRUE(readFile(out) == section);
        }
    }
    EXPECT_TRUE(extract(cuttingShort(), clean).ok());
    EXPECT_TRUE(readFile(out) == section);
    EXPECT_TRUE(readFile(image) == before);
}

// A graft into a copy of the image, every call failed or interrupted in turn: it either
// leaves the new file whole at its name, or nothing there (and a file that was there
// before as it was), and never writes the image; no refusal says that anything may be
// partly written, and none loses its errno. A failed clone or copy within the kernel
// (another file system, one that cannot) is only a slower copy. On file systems without
// unnamed files, without copies within the kernel, without /proc, and on one that shares
// blocks (XFS on a loop device, where it can be mounted), too.
struct CopyCase {
    const char* name;
    bool replacing = false;
    bool noUnnamedFiles = false;
    bool noCopyInKernel = false;
    bool noProc = false;
    bool sharing = false;  // on a file system that shares blocks
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

const injection::Calls sweptWithCopy = {Call::open,    Call::stat,      Call::statPath,  Call::seek,
                                        Call::read,    Call::write,     Call::lock,      Call::sync,
                                        Call::syncAll, Call::close,     Call::create,    Call::chmod,
                                        Call::rename,  Call::link,      Call::remove,    Call::readAttribute,
                                        Call::clone,   Call::copyRange, Call::setLength, Call::duplicate};

class CopySweep : public testing::TestWithParam<CopyCase> {
protected:
    void SetUp() override {
        if (GetParam().sharing) {
            disk_.emplace();
            if (!disk_->skipReason().empty()) GTEST_SKIP() << disk_->skipReason();
            dir_.emplace(disk_->root());
        } else {
            dir_.emplace();
        }
        TestImage image;
        image.sections = {{"boot", 4096},
                          {"model.dlm", 3 * copyBufferSize + 5},
                          {"hole", 1 << 20, 0x20, true},
                          {"rootfs", 8192}};
        writeImage(imagePath(), image);
        before_ = readFile(imagePath());
        const auto model = patternBytes(2 * copyBufferSize + 7, 0x37);
        writeFile(modelPath(), model);
        expected_ = before_;
        std::copy(model.begin(), model.end(), expected_.begin() + static_cast<long>(layOut(image).sectionStarts[1]));
        clean_ = graft({});
        ASSERT_EQ(clean_.report.reason, Reason::ok) << describe(clean_.report);
        ASSERT_TRUE(clean_.after == expected_);
        for (const Seen& seen : clean_.calls) {
            if (seen.call == Call::create || seen.call == Call::duplicate) copyFds_.insert(seen.fd);
        }
    }

    std::string imagePath() const { return dir_->path("boot.img"); }
    std::string modelPath() const { return dir_->path("net.dlm"); }
    std::string outPath() const { return dir_->path("new.img"); }
    std::string describe(const Outcome& r) const {
        return imagegraft::describe(r, Operation::graft, imagePath(), modelPath());
    }
    std::vector<std::string> files(bool withOut) const {
        std::vector<std::string> names{"boot.img", "net.dlm"};
        if (withOut) names.push_back("new.img");
        return names;
    }
    std::vector<std::string> filesInDir() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_->root())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // One graft into a copy, with an old file at the new name when replacing.
    Observed graft(Injection with) {
        if (GetParam().replacing) writeFile(outPath(), oldOut_);
        else std::filesystem::remove(outPath());
        with.counted = sweptWithCopy;
        with.noUnnamedFiles = GetParam().noUnnamedFiles;
        with.noCopyInKernel = GetParam().noCopyInKernel;
        with.noProc = GetParam().noProc;
        Observed out;
        const std::size_t open = openDescriptors();
        {
            const Injected injected(with);
            CopyGraftOptions options;
            options.force = GetParam().replacing;
            out.report = graftIntoCopy(imagePath().c_str(), modelPath().c_str(), outPath().c_str(), options);
            out.calls = injected.seen();
        }
        out.descriptorsLeft = openDescriptors() - open;
        if (std::filesystem::exists(outPath())) out.after = readFile(outPath());
        return out;
    }

    // The new file whole and alone beside the two, or nothing new (an old file as it was).
    void expectWholeOrNothing(const Observed& out) const {
        EXPECT_EQ(out.descriptorsLeft, 0u);
        EXPECT_TRUE(readFile(imagePath()) == before_) << "the image was written";
        if (out.report.ok() || out.report.reason == Reason::outputUnsynced) {
            EXPECT_TRUE(out.after == expected_) << "the new file is not whole";
            EXPECT_EQ(filesInDir(), files(true));
            return;
        }
        EXPECT_FALSE(mayBePartlyWritten(out.report.reason) && out.report.reason != Reason::markDamaged)
            << reasonName(out.report.reason);
        EXPECT_EQ(filesInDir(), files(GetParam().replacing)) << "a failed graft into a copy left a file";
        if (GetParam().replacing) {
            EXPECT_TRUE(out.after == oldOut_) << "the old file was changed";
        }
    }

    std::optional<SharingDisk> disk_;
    std::optional<ScratchDir> dir_;
    std::vector<std::uint8_t> before_, expected_;
    const std::vector<std::uint8_t> oldOut_ = patternBytes(77, 0x11);
    Observed clean_;
    std::set<int> copyFds_;  // the copy's descriptors, as the clean run had them
};

TEST_P(CopySweep, EachFailedCallLeavesTheWholeFileOrNothing) {
    if (GetParam().sharing) {
        EXPECT_TRUE(
            std::any_of(clean_.calls.begin(), clean_.calls.end(), [](const Seen& s) { return s.call == Call::clone; }));
    }
    for (long n = 0; n < static_cast<long>(clean_.calls.size()); ++n) {
        const Seen struck = clean_.calls[static_cast<std::size_t>(n)];
        const int error = failureOf(struck.call);
        const Observed out = graft(failing(n, error));
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(struck.call) << ") failing with "
                                        << std::strerror(error) << ": " << describe(out.report));
        ASSERT_EQ(out.calls[static_cast<std::size_t>(n)].call, struck.call);
        expectWholeOrNothing(out);
        const bool copyWritten =
            copyFds_.count(struck.fd) != 0 &&
            (struck.call == Call::write || struck.call == Call::sync || struck.call == Call::close);
        if (out.report.ok()) {
            EXPECT_FALSE(copyWritten) << "a failed write, sync or close of the copy was reported as a graft";
            continue;
        }
        EXPECT_EQ(out.report.systemError, error) << "the errno of the failed call is lost";
    }
}

TEST_P(CopySweep, EveryInterruptedCallIsRetriedAndShortCountsGoOn) {
    for (long n = 0; n < static_cast<long>(clean_.calls.size()); ++n) {
        const Seen struck = clean_.calls[static_cast<std::size_t>(n)];
        if (!interruptible(struck.call) && struck.call != Call::copyRange) continue;
        const Observed out = graft(failing(n, EINTR));
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << callName(struck.call)
                                        << ") interrupted: " << describe(out.report));
        EXPECT_EQ(out.report.reason, Reason::ok);
        expectWholeOrNothing(out);
    }
    const Observed cut = graft(cuttingShort());
    EXPECT_EQ(cut.report.reason, Reason::ok) << describe(cut.report);
    expectWholeOrNothing(cut);
}

INSTANTIATE_TEST_SUITE_P(GraftIntoCopy, CopySweep,
                         testing::Values(CopyCase{"ToANewFile"}, CopyCase{"ReplacingAFile", true},
                                         CopyCase{"WithoutUnnamedFiles", false, true},
                                         CopyCase{"ReplacingWithoutUnnamedFiles", true, true},
                                         CopyCase{"WithoutCopiesInTheKernel", false, false, true},
                                         CopyCase{"WithoutProc", false, false, false, true},
                                         CopyCase{"SharingBlocks", false, false, false, false, true},
                                         CopyCase{"ReplacingWhereBlocksAreShared", true, false, false, false, true}),
                         [](const testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Extract, ExtractSweep,
                         testing::Values(ExtractCase{"ToANewFile", false, false, false},
                                         ExtractCase{"ReplacingAnOldFile", true, false, false},
                                         ExtractCase{"ToANewFileWithoutUnnamedFiles", false, true, false},
                                         ExtractCase{"ReplacingWithoutUnnamedFiles", true, true, false},
                                         ExtractCase{"ToANewFileByLinkAndUnlink", false, true, true},
                                         ExtractCase{"ToANewFileWithoutProc", false, false, false, true},
                                         ExtractCase{"ReplacingWithoutProc", true, false, false, true}),
                         [](const testing::TestParamInfo<ExtractCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Graft, Sweep, testing::ValuesIn(sweepCases()),
                         [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

std::vector<SweepCase> fileCases() {
    std::vector<SweepCase> cases = sweepCases();
    std::erase_if(cases, [](const SweepCase& c) { return c.stream; });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Graft, FileSweep, testing::ValuesIn(fileCases()),
                         [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

}  // namespace
