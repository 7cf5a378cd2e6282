// A graft into a copy of the image, on real files: on tmpfs (/dev/shm) and on the file
// system of the temporary folder (ext4 here), and where one can be mounted, on one that
// shares blocks (XFS on a loop device). The new file must be the image with the model
// grafted, exactly as an in-place graft of a copy makes it, with the image's permission
// bits and holes; the image must never change; and whatever is refused, stopped or killed
// must leave nothing at the new file's name but a whole new file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "image/file_copy.h"
#include "image/graft.h"
#include "image/graft_copy.h"
#include "image/limits.h"
#include "image_builder.h"
#include "injection.h"
#include "scratch_dir.h"
#include "sharing_disk.h"
#include "unprivileged.h"

namespace {

using namespace imagegraft;

namespace fs = std::filesystem;

constexpr std::uint32_t MiB = 1 << 20;

// The files a folder holds, by name.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> named(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

mode_t currentUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Where the files lie: tmpfs, and the temporary folder's file system.
struct Where {
    const char* name;
    const char* parent;
};

void PrintTo(const Where& where, std::ostream* out) { *out << where.name; }

// An image with a hole (a section never written), a model section of 17 MiB that is a
// hole too, and three models: one the copy buffer holds, one read through and copied
// piece by piece, and one past the whole-read limit, streamed.
class GraftCopy : public testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        if (!fs::is_directory(GetParam().parent)) GTEST_SKIP() << GetParam().parent << " is not there";
        dir_.emplace(GetParam().parent);
        layout_.sections = {{"boot", 4096},
                            {"notes", 512, 0x00},
                            {"model.dlm", static_cast<std::uint32_t>(wholeModelLimit + MiB), 0x20, true},
                            {"hole", 8 * MiB, 0x20, true},
                            {"rootfs", 8192}};
        writeImage(image(), layout_);
        ::chmod(image().c_str(), 0664);
        before_ = readFile(image());
    }

    std::string path(const std::string& name) const { return dir_->path(name); }
    std::string image() const { return path("boot.img"); }
    std::string model() const { return path("net.dlm"); }
    std::string out() const { return path("new.img"); }

    // The image as an in-place graft of model makes it, grafted into a copy by cp.
    std::vector<std::uint8_t> graftedInPlace() const {
        const std::string copy = path("in-place.img");
        fs::copy_file(image(), copy);
        const Outcome done = graftModel(copy.c_str(), model().c_str());
        EXPECT_TRUE(done.ok()) << describe(done, Operation::graft, copy, model());
        auto bytes = readFile(copy);
        fs::remove(copy);
        return bytes;
    }

    Outcome graft(const std::string& outPath, bool force = false, const StopRequest& stop = {}) const {
        CopyGraftOptions options;
        options.force = force;
        options.graft.stop = stop;
        return graftIntoCopy(image().c_str(), model().c_str(), outPath.c_str(), options);
    }

    std::string said(const Outcome& outcome) const { return describe(outcome, Operation::graft, image(), model()); }

    std::optional<ScratchDir> dir_;
    TestImage layout_;
    std::vector<std::uint8_t> before_;
};

TEST_P(GraftCopy, MakesTheImageGraftedInPlaceAndLeavesTheImageAsItWas) {
    for (const std::size_t length : {std::size_t{600}, std::size_t{200'000}, std::size_t{wholeModelLimit + 5}}) {
        SCOPED_TRACE(testing::Message() << "a model of " << length << " bytes");
        writeFile(model(), patternBytes(length, 0x4B));
        const auto expected = graftedInPlace();
        const Outcome done = graft(out());
        ASSERT_TRUE(done.ok()) << said(done);
        EXPECT_EQ(done.outputPath, out());
        EXPECT_EQ(done.copyLength, length);
        EXPECT_TRUE(readFile(out()) == expected) << "the new file is not the image grafted";
        EXPECT_TRUE(readFile(image()) == before_) << "the image was written";
        EXPECT_EQ(filesIn(dir_->root()), named({"boot.img", "net.dlm", "new.img"}));
        struct stat made {
        }, old{};
        ASSERT_EQ(::stat(out().c_str(), &made), 0);
        ASSERT_EQ(::stat(image().c_str(), &old), 0);
        EXPECT_EQ(made.st_mode & 07777, 0664 & ~currentUmask()) << "not the bits cp gives";
        // The holes stay holes: the copy holds little more than the image and the model.
        EXPECT_LE(made.st_blocks * 512, old.st_blocks * 512 + static_cast<std::int64_t>(length) + 64 * 1024)
            << "the holes of the image were filled";
        fs::remove(out());
    }
}

// What the new file's name may not be, and what the graft may not be: refused with the
// image as it was, nothing new in the folder and a file that was at the name as it was.
TEST_P(GraftCopy, RefusalsLeaveNothingAtTheNewName) {
    writeFile(model(), patternBytes(600, 0x4B));
    fs::create_hard_link(image(), path("also.img"));
    fs::create_symlink("boot.img", path("link.img"));
    fs::create_directory(path("folder"));
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    writeFile(path("kept.img"), patternBytes(77, 0x11));
    writeFile(path("large.dlm"), patternBytes(wholeModelLimit + MiB + 1, 0x33));
    writeFile(path("text.txt"), patternBytes(4096, 0x61));
    const std::string upAndBack = "../" + dir_->root().filename().string() + "/boot.img";
    struct Row {
        std::string out;
        bool force;
        Reason reason;
        int error = 0;
        std::string image = "boot.img", model = "net.dlm";
    };
    const std::vector<Row> rows = {
        {"boot.img", false, Reason::outputIsImage},
        {"boot.img", true, Reason::outputIsImage},
        {upAndBack, true, Reason::outputIsImage},
        {"also.img", true, Reason::outputIsImage},
        {"link.img", false, Reason::outputIsImage},
        {"link.img", true, Reason::outputIsImage},
        {"kept.img", false, Reason::outputExists},
        {"folder", true, Reason::outputNotAFile, EISDIR},
        {"pipe", true, Reason::outputNotAFile},
        {"nowhere/new.img", false, Reason::outputFolderUnwritable, ENOENT},
        {"text.txt/new.img", false, Reason::outputFolderUnwritable, ENOTDIR},
        {"new.img", false, Reason::modelTooLarge, 0, "boot.img", "large.dlm"},
        {"new.img", false, Reason::notAnImage, 0, "text.txt"},
    };
    const auto files = filesIn(dir_->root());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.out + (row.force ? " with force" : ""));
        CopyGraftOptions options;
        options.force = row.force;
        const Outcome refused =
            graftIntoCopy(path(row.image).c_str(), path(row.model).c_str(), path(row.out).c_str(), options);
        EXPECT_EQ(refused.reason, row.reason) << said(refused);
        EXPECT_EQ(refused.systemError, row.error) << said(refused);
        EXPECT_FALSE(refused.mayBePartlyWritten());
        EXPECT_TRUE(readFile(image()) == before_);
        EXPECT_EQ(filesIn(dir_->root()), files);
        EXPECT_TRUE(readFile(path("kept.img")) == patternBytes(77, 0x11));
        EXPECT_TRUE(fs::is_empty(path("folder")));
        EXPECT_TRUE(fs::is_symlink(path("link.img")));
    }
}

// With force a file at the name is replaced, not written: a new file keeps the old
// one's bits; a link there is replaced itself, and what it leads to is left as it was.
TEST_P(GraftCopy, ForceReplacesTheFileAtTheNameAndKeepsItsBits) {
    writeFile(model(), patternBytes(600, 0x4B));
    const auto expected = graftedInPlace();
    writeFile(out(), patternBytes(77, 0x11));
    ASSERT_EQ(::chmod(out().c_str(), 0640), 0);
    struct stat old {};
    ASSERT_EQ(::stat(out().c_str(), &old), 0);
    ASSERT_TRUE(graft(out(), true).ok());
    struct stat made {};
    ASSERT_EQ(::stat(out().c_str(), &made), 0);
    EXPECT_NE(made.st_ino, old.st_ino) << "the old file was written in place";
    EXPECT_EQ(made.st_mode & 07777, 0640u);
    EXPECT_TRUE(readFile(out()) == expected);

    writeFile(path("elsewhere.img"), patternBytes(77, 0x22));
    fs::create_symlink("elsewhere.img", path("link.img"));
    ASSERT_TRUE(graft(path("link.img"), true).ok());
    EXPECT_FALSE(fs::is_symlink(path("link.img")));
    EXPECT_TRUE(readFile(path("link.img")) == expected);
    EXPECT_TRUE(readFile(path("elsewhere.img")) == patternBytes(77, 0x22));
    EXPECT_TRUE(readFile(image()) == before_);
}

// Stopped at each moment it asks (a signal in the command), it leaves nothing at all;
// asked one time more than a whole graft asks, it is done.
TEST_P(GraftCopy, StopAtEachPointLeavesNothing) {
    writeFile(model(), patternBytes(200'000, 0x4B));
    int asks = 0;
    ASSERT_TRUE(graft(out(), false, [&] { return ++asks < 0; }).ok());
    fs::remove(out());
    ASSERT_GE(asks, 4) << "the copy and the graft ask too seldom";
    for (int granted = 0; granted < asks; ++granted) {
        int asked = 0;
        const Outcome stopped = graft(out(), false, [&] { return asked++ >= granted; });
        SCOPED_TRACE(testing::Message() << "stopped at ask " << granted << ": " << said(stopped));
        EXPECT_EQ(stopped.reason, Reason::stopped);
        EXPECT_EQ(filesIn(dir_->root()), named({"boot.img", "net.dlm"}));
        EXPECT_TRUE(readFile(image()) == before_);
    }
}

// The user's own rights: an image the user may only read is copied, and a folder the
// user may not write gets a refusal with nothing written.
TEST_P(GraftCopy, ReadOnlyImageIsCopiedAndAFolderThatCannotBeWrittenIsRefused) {
    writeFile(model(), patternBytes(600, 0x4B));
    const auto expected = graftedInPlace();
    fs::create_directory(path("open"));
    fs::create_directory(path("closed"));
    fs::permissions(dir_->root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(path("open"), fs::perms::all);
    fs::permissions(path("closed"),
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    ::chmod(image().c_str(), 0444);
    ::chmod(model().c_str(), 0444);
    const ChildSaid said = inChild([&] {
        if (!dropToUnprivilegedUser()) return std::string("cannot drop to the unprivileged user");
        const Outcome copied = graft(path("open/new.img"));
        const Outcome refused = graft(path("closed/new.img"));
        return std::string(reasonName(copied.reason)) + " " + std::string(reasonName(refused.reason)) + " " +
               std::to_string(refused.systemError);
    });
    ASSERT_TRUE(said.exited);
    EXPECT_EQ(said.said, "ok outputFolderUnwritable " + std::to_string(EACCES));
    EXPECT_TRUE(readFile(path("open/new.img")) == expected);
    EXPECT_TRUE(fs::is_empty(path("closed")));
    EXPECT_TRUE(readFile(image()) == before_);
}

INSTANTIATE_TEST_SUITE_P(Files, GraftCopy,
                         testing::Values(Where{"OnTmpfs", "/dev/shm"}, Where{"InTheTemporaryFolder", "/tmp"}),
                         [](const testing::TestParamInfo<Where>& info) { return info.param.name; });

// The copy of a whole file, at the file layer: every byte and the length, holes left as
// holes, whether the bytes go within the kernel or through the buffer; a file shorter than
// the length asked for is a source that ended early, however it ends (in data or a hole).
TEST(WholeFileCopy, EveryByteAndEveryHole) {
    struct Shape {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // offset, length
        std::uint64_t length;
    };
    const std::vector<Shape> shapes = {
        {"Dense", {{0, 3 * MiB}}, 3 * MiB},
        {"HoleInside", {{0, 65536}, {2 * MiB, 5}}, 2 * MiB + 5},
        {"EndingInAHole", {{0, 70000}}, 4 * MiB},
        {"AllHole", {}, MiB},
    };
    const CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, 0, 0);
    for (const char* parent : {"/dev/shm", "/tmp"}) {
        if (!fs::is_directory(parent)) continue;
        ScratchDir dir(parent);
        for (const Shape& shape : shapes) {
            const std::string from = dir.path(std::string(shape.name) + ".from");
            {
                const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(shape.length)), 0);
                for (const auto& [at, length] : shape.data) {
                    const auto bytes = patternBytes(length, static_cast<std::uint8_t>(at));
                    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                              static_cast<ssize_t>(bytes.size()));
                }
                ::close(fd);
            }
            const auto original = readFile(from);
            for (const bool inKernel : {true, false}) {
                SCOPED_TRACE(testing::Message() << parent << ", " << shape.name
                                                << (inKernel ? ", within the kernel" : ", through the buffer"));
                const std::string to = dir.path("copy"), longer = dir.path("longer");
                FileHandle source, copy, second;
                ASSERT_EQ(openFile(from.c_str(), O_RDONLY, source), 0);
                copy = FileHandle(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                second = FileHandle(::open(longer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                injection::Injection with;
                with.noCopyInKernel = !inKernel;
                const injection::Injected injected(with);
                const WholeCopy made = copyWholeFile(source, copy, shape.length, buffer.data, copyBufferSize);
                EXPECT_EQ(made.result.stop, CopyStop::none);
                EXPECT_EQ(made.result.written, shape.length);
                if (!shape.data.empty()) {
                    EXPECT_EQ(made.way, inKernel ? CopyWay::inKernel : CopyWay::buffered);
                }
                EXPECT_TRUE(readFile(to) == original);
                struct stat copied {
                }, was{};
                ASSERT_EQ(::stat(to.c_str(), &copied), 0);
                ASSERT_EQ(::stat(from.c_str(), &was), 0);
                EXPECT_LE(copied.st_blocks, was.st_blocks + 128) << "a hole was filled";
                const WholeCopy past = copyWholeFile(source, second, shape.length + 4096, buffer.data, copyBufferSize);
                EXPECT_EQ(past.result.stop, CopyStop::source) << "a file shorter than asked was copied whole";
                EXPECT_EQ(past.result.error, 0);
                EXPECT_LE(past.result.read, shape.length);
            }
        }
    }
}

// Someone who ignores the lock cuts the image short as it is copied: refused as the
// image that could not be read whole, with nothing left.
TEST(GraftCopyCut, ImageCutShortUnderTheCopyIsRefused) {
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"boot", 4096}, {"model.dlm", 4096}, {"rootfs", 8 * 65536}};
    const std::string image = dir.path("boot.img"), model = dir.path("net.dlm"), out = dir.path("new.img");
    writeImage(image, layout);
    writeFile(model, patternBytes(600, 0x4B));
    const auto graft = [&] { return graftIntoCopy(image.c_str(), model.c_str(), out.c_str(), {}); };
    injection::Injection with;
    with.noCopyInKernel = true;
    std::vector<injection::Seen> calls;
    {
        const injection::Injected counting(with);
        ASSERT_TRUE(graft().ok());
        calls = counting.seen();
    }
    fs::remove(out);
    // The third read of the image once the copy is made: past the header and the table.
    long cut = -1, reads = 0;
    bool copying = false;
    for (long n = 0; n < static_cast<long>(calls.size()) && cut < 0; ++n) {
        const injection::Seen& seen = calls[static_cast<std::size_t>(n)];
        copying = copying || seen.call == injection::Call::create;
        if (copying && seen.call == injection::Call::read && seen.fd == calls.front().fd && ++reads == 3) cut = n;
    }
    ASSERT_GE(cut, 0);
    with.shrinkAt = cut;
    with.shrinkPath = image;
    Outcome refused;
    {
        const injection::Injected cutting(with);
        refused = graft();
    }
    EXPECT_EQ(refused.reason, Reason::imageUnreadableToCopy) << describe(refused, Operation::graft, image, model);
    EXPECT_EQ(refused.systemError, 0);
    EXPECT_EQ(refused.bytesRead, 2 * copyBufferSize);
    EXPECT_EQ(filesIn(dir.root()), named({"boot.img", "net.dlm"}));
}

// Killed before or after any one call, as a kill -9 or a crash ends it, the graft into a
// copy leaves the new file whole at its name or nothing there, and the image as it was:
// the unnamed file it makes vanishes with the process.
TEST(GraftCopyKilled, AtEachCallLeavesTheWholeFileOrNothing) {
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"boot", 4096}, {"model.dlm", 64 * 1024}, {"hole", MiB, 0x20, true}, {"rootfs", 4096}};
    const std::string image = dir.path("boot.img"), model = dir.path("net.dlm"), out = dir.path("new.img");
    writeImage(image, layout);
    writeFile(model, patternBytes(5000, 0x4B));
    const auto before = readFile(image);
    const std::string copy = dir.path("in-place.img");
    fs::copy_file(image, copy);
    ASSERT_TRUE(graftModel(copy.c_str(), model.c_str()).ok());
    const auto expected = readFile(copy);
    fs::remove(copy);
    const auto graft = [&] { return graftIntoCopy(image.c_str(), model.c_str(), out.c_str(), {}); };
    long calls = 0;
    {
        const injection::Injected counting({});
        ASSERT_TRUE(graft().ok());
        calls = counting.made();
    }
    fs::remove(out);
    for (const auto how : {injection::Strike::endBefore, injection::Strike::endAfter, injection::Strike::endMidway}) {
        for (long n = 0; n < calls; ++n) {
            injection::Injection with;
            with.at = n;
            with.how = how;
            SCOPED_TRACE(testing::Message() << "ended at call " << n << " of " << calls);
            EXPECT_TRUE(injection::endedInChild(with, graft));
            EXPECT_TRUE(readFile(image) == before);
            const auto left = filesIn(dir.root());
            if (left == named({"boot.img", "net.dlm", "new.img"})) {
                EXPECT_TRUE(readFile(out) == expected) << "a new file that is not whole";
                fs::remove(out);
            } else {
                EXPECT_EQ(left, named({"boot.img", "net.dlm"}));
            }
        }
    }
}

// Where the file system shares blocks, the copy shares every block of the image but the
// ones the graft wrote, and costs no more than a few blocks of room.
TEST(GraftCopyShared, SharesTheImagesBlocks) {
    const SharingDisk disk;
    if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
    TestImage layout;
    layout.sections = {{"boot", 4096}, {"model.dlm", 64 * 1024}, {"rootfs", 64 * MiB}};
    const std::string image = (disk.root() / "boot.img").string(), model = (disk.root() / "net.dlm").string();
    const std::string out = (disk.root() / "new.img").string();
    writeImage(image, layout);
    writeFile(model, patternBytes(4096, 0x4B));
    const auto before = readFile(image);
    const Outcome done = graftIntoCopy(image.c_str(), model.c_str(), out.c_str(), {});
    ASSERT_TRUE(done.ok()) << describe(done, Operation::graft, image, model);
    const std::uint64_t length = before.size(), shared = sharedBytes(out);
    EXPECT_GE(shared, length - 64 * 1024)
        << "of the " << length << " bytes of the copy only " << shared << " share the image's blocks";
    EXPECT_LT(shared, length) << "the blocks the graft wrote are shared";
    auto expected = before;
    const auto model4k = patternBytes(4096, 0x4B);
    std::copy(model4k.begin(), model4k.end(), expected.begin() + static_cast<long>(done.sectionStart));
    EXPECT_TRUE(readFile(out) == expected);
    EXPECT_TRUE(readFile(image) == before);
}

}  // namespace
