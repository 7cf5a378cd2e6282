// Real faults on real files: paths that are no regular file, models the kernel serves,
// and a write that hits a full disk. Each must be refused with its reason, leave the
// image as it was and release every file.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "descriptors.h"
#include "image/extract.h"
#include "image/graft.h"
#include "image/graft_copy.h"
#include "image/image.h"
#include "image/listing.h"
#include "image/text.h"
#include "image_builder.h"
#include "injection.h"
#include "sanitizers.h"
#include "scratch_dir.h"
#include "unprivileged.h"

namespace {

using namespace imagegraft;

namespace fs = std::filesystem;

// An image whose model section is big enough for any file the kernel serves.
TestImage roomyImage() {
    TestImage image;
    image.sections = {{"boot", 100}, {"model.dlm", 8192}, {"rootfs", 16}};
    return image;
}

struct Observed {
    Reason reason = Reason::ok;
    int systemError = 0;
    bool finished = false;
    std::size_t descriptorsLeft = 0;
};

// Runs the graft in a child process, so that a call that blocks (on a pipe, say) is seen
// as a failure within seconds instead of hanging the test. With asUser, a child of root
// drops to the unprivileged user first, for whom file permissions hold.
Observed graftInChild(const std::string& image, const std::string& model, bool asUser = false) {
    int report[2];
    if (::pipe(report) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (asUser && !dropToUnprivilegedUser()) ::_exit(2);
        const std::size_t open = openDescriptors();
        const Outcome r = graftModel(image.c_str(), model.c_str());
        const Observed out{r.reason, r.systemError, true, openDescriptors() - open};
        const bool sent = ::write(report[1], &out, sizeof out) == sizeof out;
        ::_exit(sent ? 0 : 1);
    }
    ::close(report[1]);
    Observed out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ::close(report[0]);
            return out;  // not finished
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (::read(report[0], &out, sizeof out) != sizeof out) out = {};
    ::close(report[0]);
    return out;
}

void expectRefused(const Observed& out, Reason reason, std::optional<int> error) {
    ASSERT_TRUE(out.finished) << "the graft blocked or died";
    EXPECT_EQ(out.reason, reason) << reasonName(out.reason);
    if (error) {
        EXPECT_EQ(out.systemError, *error);
    }
    EXPECT_EQ(out.descriptorsLeft, 0u);
}

TEST(Faults, ImagePathThatIsNoRegularFile) {
    ScratchDir dir;
    const std::string model = dir.path("net.dlm");
    writeFile(model, patternBytes(20, 1));

    fs::create_directory(dir.path("image-dir"));
    expectRefused(graftInChild(dir.path("image-dir"), model), Reason::imageUnopenable, EISDIR);

    ASSERT_EQ(::mkfifo(dir.path("image-pipe").c_str(), 0600), 0);
    expectRefused(graftInChild(dir.path("image-pipe"), model), Reason::imageUnmeasurable, std::nullopt);

    fs::create_symlink(dir.path("nowhere.img"), dir.path("dangling.img"));
    expectRefused(graftInChild(dir.path("dangling.img"), model), Reason::imageUnopenable, ENOENT);
}

TEST(Faults, ImageThatIsReadOnly) {
    ScratchDir dir;
    fs::permissions(dir.root(), fs::perms::all, fs::perm_options::add);
    const std::string image = dir.path("boot.img");
    const std::string model = dir.path("net.dlm");
    TestImage layout;
    layout.sections = {{"model.dlm", 32}};
    const auto before = buildImage(layout);
    writeFile(image, before);
    writeFile(model, patternBytes(8, 1));
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(model, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    expectRefused(graftInChild(image, model, true), Reason::imageUnopenable, EACCES);
    EXPECT_EQ(readFile(image), before);
}

// Model paths the kernel serves, or that are no file: the image must stay as it was.
class ModelFault : public testing::Test {
protected:
    void SetUp() override {
        before_ = buildImage(roomyImage());
        writeFile(image(), before_);
    }
    std::string image() const { return dir_.path("boot.img"); }
    void expectUnchanged() const { EXPECT_EQ(readFile(image()), before_); }

    ScratchDir dir_;
    std::vector<std::uint8_t> before_;
};

TEST_F(ModelFault, ModelPathThatIsADirectory) {
    fs::create_directory(dir_.path("model-dir"));
    expectRefused(graftInChild(image(), dir_.path("model-dir")), Reason::modelUnopenable, EISDIR);
    expectUnchanged();
}

TEST_F(ModelFault, ModelPathThatIsAPipeIsRefusedAtOnce) {
    // Opened as a plain read, a pipe waits for a writer: the host would hang.
    ASSERT_EQ(::mkfifo(dir_.path("model-pipe").c_str(), 0600), 0);
    expectRefused(graftInChild(image(), dir_.path("model-pipe")), Reason::modelNotAFile, std::nullopt);
    expectUnchanged();
}

TEST_F(ModelFault, ModelWhoseLengthCannotBeHad) {
    // Files under /proc are made as they are read; seeking to their end fails.
    const std::string model = "/proc/self/status";
    if (!fs::exists(model)) GTEST_SKIP() << model << " is not there";
    expectRefused(graftInChild(image(), model), Reason::modelUnmeasurable, std::nullopt);
    expectUnchanged();
}

// A file under /sys that reports a length of 4096 bytes and holds fewer, or nothing.
std::optional<std::string> shortSysfsFile() {
    for (const char* path : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online",
                             "/sys/kernel/uevent_seqnum", "/sys/power/state"}) {
        struct stat info {};
        if (::stat(path, &info) != 0 || info.st_size != 4096) continue;
        std::ifstream in(path, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        if (in.good() || in.eof()) {
            if (!content.empty() && content.size() < 4096) return path;
        }
    }
    return std::nullopt;
}

TEST_F(ModelFault, ModelThatYieldsFewerBytesThanItsLength) {
    const auto model = shortSysfsFile();
    if (!model) GTEST_SKIP() << "no file under /sys reports 4096 bytes and holds fewer here";
    expectRefused(graftInChild(image(), *model), Reason::modelShortRead, std::nullopt);
    expectUnchanged();
}

// A small tmpfs, unmounted when the test ends.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& where) : where_(where) {
        fs::create_directory(where_);
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=64k") == 0;
        error_ = errno;
    }
    ~SmallDisk() {
        if (mounted_) ::umount(where_.c_str());
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string where_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST(Faults, WriteThatHitsAFullDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    ScratchDir dir;
    SmallDisk disk(dir.path("disk"));
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());
    }

    // The model section is a hole: writing into it needs pages the full disk has not.
    TestImage image;
    image.sections = {{"boot", 4072}, {"model.dlm", 16384, 0x20, true}, {"rootfs", 4096}};
    const std::string path = dir.path("disk/boot.img");
    writeImage(path, image);
    const auto before = readFile(path);
    {
        std::ofstream fill(dir.path("disk/fill"), std::ios::binary);
        const std::vector<char> block(4096, 'f');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            fill.flush();
        }
    }
    const std::string model = dir.path("net.dlm");
    writeFile(model, patternBytes(600, 2));

    const std::size_t open = openDescriptors();
    const Outcome report = graftModel(path.c_str(), model.c_str());
    EXPECT_EQ(openDescriptors(), open);
    EXPECT_EQ(report.reason, Reason::writeFailed) << reasonName(report.reason);
    EXPECT_EQ(report.systemError, ENOSPC);
    EXPECT_EQ(patchModelSection(path.c_str(), model.c_str()), 1);
    EXPECT_TRUE(report.mayBePartlyWritten());
    EXPECT_EQ(readFile(path), before);
}

// Another process holds a flock on the image for a while, as a second graft or a tool
// run under flock(1) does.
class LockHolder {
public:
    // then runs in the holder, with the lock still held, just before it lets go.
    LockHolder(const std::string& path, int operation, std::chrono::milliseconds hold,
               const std::function<void()>& then = {}) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDONLY);
            const char locked = fd >= 0 && ::flock(fd, operation) == 0 ? 'y' : 'n';
            if (::write(ready[1], &locked, 1) != 1) ::_exit(1);
            std::this_thread::sleep_for(hold);
            if (then) then();
            ::_exit(0);
        }
        ::close(ready[1]);
        char locked = 'n';
        locked_ = ::read(ready[0], &locked, 1) == 1 && locked == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    bool locked() const { return locked_; }

private:
    pid_t child_ = -1;
    bool locked_ = false;
};

class ImageLock : public testing::Test {
protected:
    void SetUp() override {
        TestImage layout;
        layout.sections = {{"boot", 64}, {"model.dlm", 32}};
        before_ = buildImage(layout);
        writeFile(image(), before_);
        writeFile(model(), patternBytes(20, 9));
    }
    std::string image() const { return dir_.path("boot.img"); }
    std::string model() const { return dir_.path("net.dlm"); }

    ScratchDir dir_;
    std::vector<std::uint8_t> before_;
};

TEST_F(ImageLock, LockHeldPastTheWaitIsRefusedWithNothingWritten) {
    for (const int operation : {LOCK_EX, LOCK_SH}) {
        LockHolder holder(image(), operation, lockWait * 3);
        ASSERT_TRUE(holder.locked());
        const Outcome report = graftModel(image().c_str(), model().c_str());
        EXPECT_EQ(report.reason, Reason::imageLocked) << reasonName(report.reason);
        EXPECT_EQ(readFile(image()), before_);
    }
}

// The wait can be set, from none at all up; whoever asked is told while it lasts, and the
// refusal says how long it waited.
TEST_F(ImageLock, TheWaitIsAsLongAsAskedAndIsToldOf) {
    LockHolder holder(image(), LOCK_EX, lockWait * 3);
    ASSERT_TRUE(holder.locked());
    for (const auto limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
        std::vector<std::chrono::milliseconds> told;
        GraftOptions options;
        options.wait = {limit, [&](std::chrono::milliseconds waited) { told.push_back(waited); }};
        const auto begun = std::chrono::steady_clock::now();
        const Outcome report = graftModel(image().c_str(), model().c_str(), options);
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(report.reason, Reason::imageLocked);
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + std::chrono::seconds(1));                         // not the 5 s of the default
        EXPECT_EQ(report.lockWaitMs, static_cast<std::uint64_t>(limit.count()));  // what the words say
        if (limit.count() > 0) {
            ASSERT_FALSE(told.empty());
            EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
            EXPECT_LE(told.back(), limit + std::chrono::milliseconds(50));
        }
        EXPECT_EQ(readFile(image()), before_);
    }
}

TEST_F(ImageLock, LockLetGoWithinTheWaitIsWaitedFor) {
    LockHolder holder(image(), LOCK_SH, std::chrono::milliseconds(300));
    ASSERT_TRUE(holder.locked());
    const Outcome report = graftModel(image().c_str(), model().c_str());
    EXPECT_EQ(report.reason, Reason::ok) << describe(report, Operation::graft, image(), model());
}

TEST_F(ImageLock, CheckTakesASharedLockBesideOtherReaders) {
    LockHolder holder(image(), LOCK_SH, lockWait * 3);
    ASSERT_TRUE(holder.locked());
    const Outcome report = checkGraft(image().c_str(), model().c_str());
    EXPECT_EQ(report.reason, Reason::ok) << describe(report, Operation::graft, image(), model());
    EXPECT_EQ(readFile(image()), before_);
}

// What the holder of the lock does to the image while a graft waits for it, and what
// the graft must then do: act on the file at the path as it is once the lock is granted.
struct ChangeUnderLock {
    const char* name;
    std::function<void(const std::string& image)> change;
    Reason reason;
};

void PrintTo(const ChangeUnderLock& c, std::ostream* out) { *out << c.name; }

class LockHolderChanges : public ImageLock, public testing::WithParamInterface<ChangeUnderLock> {};

TEST_P(LockHolderChanges, GraftActsOnTheFileAsTheLockFindsIt) {
    const ChangeUnderLock& c = GetParam();
    const std::string path = image();
    LockHolder holder(path, LOCK_EX, std::chrono::milliseconds(300), [&] { c.change(path); });
    ASSERT_TRUE(holder.locked());
    const Outcome report = graftModel(image().c_str(), model().c_str());
    EXPECT_EQ(report.reason, c.reason) << describe(report, Operation::graft, image(), model());
    const auto changed = [&] {
        c.change(dir_.path("expected.img"));
        return readFile(dir_.path("expected.img"));
    };
    writeFile(dir_.path("expected.img"), before_);
    std::vector<std::uint8_t> expected = changed();
    if (report.ok()) {
        const auto modelBytes = patternBytes(20, 9);
        std::copy(modelBytes.begin(), modelBytes.end(), expected.begin() + 24 + 64);
    }
    EXPECT_EQ(readFile(image()), expected);
}

void resize(const std::string& path, off_t length) { ASSERT_EQ(::truncate(path.c_str(), length), 0); }

INSTANTIATE_TEST_SUITE_P(Image, LockHolderChanges,
                         testing::Values(
                             // The model section starts at 88; a 20-byte model would end past a cut at 100.
                             ChangeUnderLock{"CutShort", [](const std::string& p) { resize(p, 100); },
                                             Reason::tableOutsideImage},
                             ChangeUnderLock{"Lengthened",
                                             [](const std::string& p) {
                                                 resize(p, static_cast<off_t>(std::filesystem::file_size(p) + 4096));
                                             },
                                             Reason::ok},
                             ChangeUnderLock{"ReplacedByRename",
                                             [](const std::string& p) {
                                                 auto bytes = readFile(p);
                                                 bytes[30] ^= 0xFF;  // another file, told apart by a byte of boot
                                                 writeFile(p + ".new", bytes);
                                                 std::filesystem::rename(p + ".new", p);
                                             },
                                             Reason::ok}),
                         [](const testing::TestParamInfo<ChangeUnderLock>& info) { return info.param.name; });

// The old file, still open in the test, is not the one written after a rename.
TEST_F(ImageLock, RenamedAwayFileIsNotWritten) {
    const int old = ::open(image().c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    LockHolder holder(image(), LOCK_EX, std::chrono::milliseconds(300), [this] {
        writeFile(image() + ".new", before_);
        std::filesystem::rename(image() + ".new", image());
    });
    ASSERT_TRUE(holder.locked());
    const Outcome report = graftModel(image().c_str(), model().c_str());
    ASSERT_EQ(report.reason, Reason::ok) << describe(report, Operation::graft, image(), model());
    std::vector<std::uint8_t> oldBytes(before_.size());
    ASSERT_EQ(::pread(old, oldBytes.data(), oldBytes.size(), 0), static_cast<ssize_t>(before_.size()));
    ::close(old);
    EXPECT_EQ(oldBytes, before_);
    EXPECT_NE(readFile(image()), before_);
}

// The folder OUT goes into is opened once: swapped for a link to another folder while the
// section is copied (by whoever may write the folder above), it still gets OUT, and the
// other folder gets nothing, whether OUT is new or replaces a file (--force).
std::function<void()> onSync;

// The folder link leads to, switched to to.
void pointLink(const std::string& link, const char* to) {
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(to, link);
}

int syncThen(int fd) {
    const int done = realSystemCalls().syncData(fd);
    if (onSync) std::exchange(onSync, nullptr)();
    return done;
}

TEST_F(ImageLock, OutputFolderSwappedMidwayGetsOutAndTheOtherNothing) {
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "replacing" : "new");
        const std::string out = dir_.path("out"), other = dir_.path("other"), link = dir_.path("link");
        std::filesystem::create_directory(out);
        std::filesystem::create_directory(other);
        if (force) writeFile(out + "/section.dlm", {7});
        std::filesystem::create_directory_symlink("out", link);
        onSync = [&] { pointLink(link, "other"); };
        systemCalls().syncData = syncThen;
        ExtractOptions options;
        options.force = force;
        const Outcome extracted = extractModel(image().c_str(), (link + "/section.dlm").c_str(), options);
        systemCalls() = realSystemCalls();
        EXPECT_EQ(onSync, nullptr);
        EXPECT_TRUE(extracted.ok()) << describe(extracted, Operation::extract, image(), link + "/section.dlm");
        EXPECT_EQ(readFile(out + "/section.dlm").size(), 32u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 1);
        EXPECT_TRUE(std::filesystem::is_empty(other));
        for (const std::string& folder : {out, other, link}) std::filesystem::remove_all(folder);
    }
}

// Swapped for a link to the image's own folder before OUT's folder is opened (after OUT
// was looked at), a replacing extract would put the section over the image: it is refused,
// and the image stays whole.
std::function<void()> onFolderOpen;
int openFolderThen(const char* path, int flags) {
    if ((flags & O_DIRECTORY) != 0 && onFolderOpen) std::exchange(onFolderOpen, nullptr)();
    return realSystemCalls().openFile(path, flags);
}

TEST_F(ImageLock, OutputFolderSwappedForTheImagesIsRefused) {
    const std::string out = dir_.path("out"), link = dir_.path("link");
    std::filesystem::create_directory(out);
    std::filesystem::create_directory_symlink("out", link);
    onFolderOpen = [&] { pointLink(link, "."); };
    systemCalls().openFile = openFolderThen;
    ExtractOptions options;
    options.force = true;
    const Outcome extracted = extractModel(image().c_str(), (link + "/boot.img").c_str(), options);
    systemCalls() = realSystemCalls();
    EXPECT_EQ(onFolderOpen, nullptr);
    EXPECT_EQ(extracted.reason, Reason::outputIsImage) << describe(extracted, Operation::extract, image(), "out");
    EXPECT_EQ(readFile(image()), before_);
    EXPECT_TRUE(std::filesystem::is_empty(out));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.root()), std::filesystem::directory_iterator()),
              4);
}

// A stop request: granted before anything is written, nothing is; granted between the
// pieces of a streamed copy, the pieces before it are in place and the outcome says so.
TEST(Stop, GraftStopsBetweenPiecesAndSaysWhatWasWritten) {
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"boot", 64},
                       {"model.dlm", static_cast<std::uint32_t>(wholeModelLimit + 3 * copyBufferSize), 0x20, true}};
    const std::string image = dir.path("boot.img"), model = dir.path("net.dlm");
    writeImage(image, layout);
    const std::uint64_t start = layOut(layout).sectionStarts[1];
    const auto modelBytes = patternBytes(wholeModelLimit + 2 * copyBufferSize, 3);
    writeFile(model, modelBytes);
    const auto before = readFile(image);
    for (const int piecesBeforeStop : {0, 1, 5}) {
        writeFile(image, before);
        int asked = 0;
        GraftOptions options;
        options.stop = [&] { return asked++ >= piecesBeforeStop; };
        const Outcome report = graftModel(image.c_str(), model.c_str(), options);
        const std::string text = describe(report, Operation::graft, image, model);
        const auto after = readFile(image);
        ASSERT_EQ(after.size(), before.size());
        const std::uint64_t written = report.bytesWritten;
        if (piecesBeforeStop == 0) {
            EXPECT_EQ(report.reason, Reason::stopped);
            EXPECT_EQ(after, before) << text;
            continue;
        }
        ASSERT_EQ(report.reason, Reason::stoppedMidway) << text;
        EXPECT_TRUE(report.mayBePartlyWritten());
        EXPECT_EQ(written, piecesBeforeStop * copyBufferSize);
        EXPECT_TRUE(std::equal(modelBytes.begin(), modelBytes.begin() + static_cast<long>(written),
                               after.begin() + static_cast<long>(start)));
        EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(start + written), after.end(),
                               before.begin() + static_cast<long>(start + written)));
    }
}

TEST_F(ImageLock, StopEndsTheLockWaitWithNothingWritten) {
    LockHolder holder(image(), LOCK_EX, lockWait * 3);
    ASSERT_TRUE(holder.locked());
    const auto begun = std::chrono::steady_clock::now();
    GraftOptions options;
    options.stop = [&] { return std::chrono::steady_clock::now() - begun > std::chrono::milliseconds(100); };
    const Outcome graft = graftModel(image().c_str(), model().c_str(), options);
    EXPECT_EQ(graft.reason, Reason::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
    ExtractOptions extract;
    extract.stop = options.stop;
    EXPECT_EQ(extractModel(image().c_str(), dir_.path("out.dlm").c_str(), extract).reason, Reason::stopped);
    EXPECT_EQ(readFile(image()), before_);
    EXPECT_FALSE(std::filesystem::exists(dir_.path("out.dlm")));
}

// A header that claims a table of gigabytes costs what a small table costs: the table
// is read a window at a time, never whole.
TEST(TableClaims, GigabyteTableCostsNoMemory) {
    ScratchDir dir;
    const std::string image = dir.path("boot.img");
    for (const std::uint8_t format : {0, 3}) {
        TestImage layout;
        layout.sections = {{"boot", 64}, {"model.dlm", 32}};
        layout.formatByte = format;
        layout.tableLength = 0xFFFFFFF0u;  // its name list then runs into a sparse tail
        layout.endNames = false;
        writeImage(image, layout);
        resize(image, static_cast<off_t>(layOut(layout).tableOffset + 0xFFFFFFF0ull));
        const pid_t child = ::fork();
        if (child == 0) {
            SectionListing listing;
            const Outcome listed = listSections(image.c_str(), listing);
            const Outcome grafted = graftModel(image.c_str(), image.c_str());
            const bool expected =
                format == 0 ? listed.reason == Reason::wrongFormatByte && grafted.reason == Reason::wrongFormatByte
                            : listed.ok() && grafted.reason != Reason::ok;
            ::_exit(expected ? 0 : 1);
        }
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "format " << int(format);
        EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak RSS in KiB, format " << int(format);
    }
}

// A name longer than the memory at hand makes a table that cannot be read, said so, never
// a crash: the listing holds each name whole while it gives it, once, wherever it begins,
// and the graft, the check and the extract keep no more of a name than tells them whether
// it is the model section's.
TEST(TableClaims, NameLongerThanTheMemoryAtHand) {
    if (addressSanitized) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit would leave";
    ScratchDir dir;
    const std::string image = dir.path("boot.img"), model = dir.path("net.dlm"), out = dir.path("out.dlm");
    writeFile(model, patternBytes(32, 7));
    const std::string longName(std::size_t{96} << 20, 'n');
    const std::vector<std::pair<const char*, std::vector<TestSection>>> placements = {
        {"first, in the table's fixed part", {{longName, 64}, {"model.dlm", 32}}},
        {"past the fixed part", {{std::string(5000, 'a'), 8}, {longName, 64}, {"model.dlm", 32}}},
    };
    for (const auto& [place, sections] : placements) {
        SCOPED_TRACE(place);
        TestImage layout;
        layout.sections = sections;
        writeImage(image, layout);
        fs::remove(out);
        const ChildSaid child = inChild([&] {
            // Room for 32 MiB more than the process has now.
            std::ifstream statm("/proc/self/statm");
            std::uint64_t pages = 0;
            statm >> pages;
            const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{32} << 20);
            const struct rlimit space { limit, limit };
            if (::setrlimit(RLIMIT_AS, &space) != 0) return std::string("setrlimit failed");
            std::string wrong;
            const auto expectRefused = [&](const char* operation, const Outcome& refusal) {
                if (refusal.reason != Reason::tableUnreadable || refusal.systemError != ENOMEM ||
                    describe(refusal, Operation::list, image).find("Cannot allocate memory") == std::string::npos) {
                    wrong += std::string(operation) + ": " + describe(refusal, Operation::list, image) + "\n";
                }
            };
            const auto expectDone = [&](const char* operation, const Outcome& outcome, Operation as) {
                if (!outcome.ok()) wrong += std::string(operation) + ": " + describe(outcome, as, image, model) + "\n";
            };
            SectionListing listing;
            expectRefused("listSections", listSections(image.c_str(), listing));
            {
                ImageLister lister;  // as the command lists: every name given, none kept
                expectDone("open", lister.open(image.c_str()), Operation::list);
                expectRefused("walk", lister.walk([](const ListedSection&) {}));
            }
            expectDone("check", checkGraft(image.c_str(), model.c_str()), Operation::check);
            expectDone("graft", graftModel(image.c_str(), model.c_str()), Operation::graft);
            expectDone("extract", extractModel(image.c_str(), out.c_str(), {}), Operation::extract);
            return wrong;
        });
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.said, "");
        EXPECT_TRUE(readFile(out) == patternBytes(32, 7));
    }
}

// A file that lands on a descriptor the process closed since its first open (0, 1 or
// 2) is moved above them, /dev/null takes its place, and a move that fails is a refusal.
// Every operation, the atomic graft and its journal and the graft into a copy too: no
// read, write, sync or lock of any of them acts on 0, 1 or 2, so nothing that the rest of
// the process (a host, the command) writes there can reach the image, the journal or an
// output file.
TEST(Faults, FilesNeverStayOnTheStandardDescriptors) {
    ScratchDir dir;
    const std::string image = dir.path("boot.img"), model = dir.path("net.dlm"), out = dir.path("out.dlm");
    const std::string copy = dir.path("new.img");
    TestImage layout;
    layout.sections = {{"boot", 64}, {"model.dlm", 6u << 20}, {"rootfs", 16}};
    writeImage(image, layout);
    const auto before = readFile(image);
    const auto bytes = patternBytes(5u << 20, 9);
    writeFile(model, bytes);
    auto expected = before;
    const std::uint64_t start = layOut(layout).sectionStarts[1];
    std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<long>(start));
    const ChildSaid child = inChild([&] {
        std::string wrong;
        if (!checkGraft(image.c_str(), model.c_str()).ok()) wrong += "the first open failed\n";
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
        systemCalls().duplicateAbove = [](int, int) {
            errno = EMFILE;
            return -1;
        };
        const Outcome failed = graftModel(image.c_str(), model.c_str());
        systemCalls() = realSystemCalls();
        if (failed.reason != Reason::imageUnopenable || failed.systemError != EMFILE || readFile(image) != before) {
            wrong += "a file that could not be moved: " + std::string(reasonName(failed.reason)) + "\n";
        }
        GraftOptions atomic;
        atomic.atomic = true;
        const std::vector<std::pair<const char*, std::function<Outcome()>>> operations = {
            {"graft", [&] { return graftModel(image.c_str(), model.c_str()); }},
            {"atomic graft", [&] { return graftModel(image.c_str(), model.c_str(), atomic); }},
            {"check", [&] { return checkGraft(image.c_str(), model.c_str()); }},
            {"extract", [&] { return extractModel(image.c_str(), out.c_str(), {}); }},
            {"listing",
             [&] {
                 ImageLister lister;
                 const Outcome opened = lister.open(image.c_str());
                 return opened.ok() ? lister.walk([](const ListedSection&) {}) : opened;
             }},
            {"recovery", [&] { return recoverUnfinished(image.c_str()); }},
            {"graft into a copy", [&] { return graftIntoCopy(image.c_str(), model.c_str(), copy.c_str(), {}); }},
        };
        for (const auto& [name, operation] : operations) {
            for (int fd = 0; fd <= 2; ++fd) ::close(fd);
            writeFile(image, before);
            std::filesystem::remove(out);
            std::filesystem::remove(copy);
            Outcome outcome;
            std::vector<injection::Seen> seen;
            {
                const injection::Injected watched(injection::Injection{});
                outcome = operation();
                seen = watched.seen();
            }
            if (!outcome.ok()) wrong += std::string(name) + ": " + std::string(reasonName(outcome.reason)) + "\n";
            const bool grafts = std::string_view(name).ends_with("graft");
            if (readFile(image) != (grafts ? expected : before)) wrong += std::string(name) + ": the image is wrong\n";
            if (std::string_view(name) == "extract" &&
                readFile(out) != std::vector<std::uint8_t>(before.begin() + static_cast<long>(start),
                                                           before.begin() + static_cast<long>(start + (6u << 20)))) {
                wrong += "extract: the output is wrong\n";
            }
            if (std::string_view(name) == "graft into a copy" && readFile(copy) != expected) {
                wrong += "graft into a copy: the new image is wrong\n";
            }
            for (const injection::Seen& call : seen) {
                const bool onADescriptor = call.call != injection::Call::open && call.call != injection::Call::create &&
                                           call.call != injection::Call::close && call.call != injection::Call::stat;
                if (onADescriptor && call.fd >= 0 && call.fd <= 2) {
                    wrong += std::string(name) + ": " + injection::callName(call.call) + " on descriptor " +
                             std::to_string(call.fd) + "\n";
                    break;
                }
            }
            for (int fd = 0; fd <= 2; ++fd) {
                char target[64] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "/dev/null") {
                    wrong += std::string(name) + ": descriptor " + std::to_string(fd) + " is " + target + "\n";
                }
            }
        }
        return wrong;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.said, "");
}

// The copy buffer's place within a page: never a few bytes past the read offset's place,
// nor a few bytes before the write offset's, where copies between the page cache and the
// buffer run several times slower, whatever the offsets.
TEST(CopyBufferPlace, KeepsOutOfTheSlowPlacesOfBothOffsets) {
    for (const std::uint64_t read : {0ull, 8ull, 24ull, 4120ull, 4095ull, 1ull << 30}) {
        for (std::uint64_t write = 0; write < 8192; write += 4) {
            const CopyBuffer buffer = obtainCopyBuffer(64, read, write);
            ASSERT_TRUE(buffer);
            const auto place = reinterpret_cast<std::uintptr_t>(buffer.data) % 4096;
            const std::uint64_t pastRead = (place + 4096 - read % 4096) % 4096;
            const std::uint64_t writePast = (write % 4096 + 4096 - place) % 4096;
            EXPECT_FALSE(pastRead > 0 && pastRead <= 64) << read << " " << write;
            EXPECT_FALSE(writePast > 0 && writePast <= 64) << read << " " << write;
            EXPECT_GE(buffer.data, buffer.block.get());
        }
    }
}

// A loop device over a file, detached when the test ends.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& backing) {
        const std::string command = "losetup --find --show '" + backing + "' 2>/dev/null";
        std::FILE* out = ::popen(command.c_str(), "r");
        if (!out) return;
        char line[256] = {};
        if (std::fgets(line, sizeof line, out)) device_ = line;
        ::pclose(out);
        while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    }
    ~LoopDevice() {
        if (!device_.empty()) {
            const std::string command = "losetup -d '" + device_ + "'";
            [[maybe_unused]] const int detached = std::system(command.c_str());
        }
    }
    const std::string& device() const { return device_; }

private:
    std::string device_;
};

TEST(Faults, ImageAndModelOnBlockDevices) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting up loop devices needs root";
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"boot", 4072},
                       {"model.dlm", static_cast<std::uint32_t>(wholeModelLimit + 8192), 0x20, true},
                       {"rootfs", 4096}};
    const std::string backing = dir.path("boot.img");
    writeImage(backing, layout);
    // A loop device ends at the last whole 512-byte sector of its file.
    fs::resize_file(backing, (fs::file_size(backing) + 511) / 512 * 512);
    const auto before = readFile(backing);
    const auto modelBytes = patternBytes(4096, 4);
    writeFile(dir.path("net.dlm"), modelBytes);
    const std::string longModel = dir.path("long.dlm");
    { std::ofstream make(longModel, std::ios::binary); }
    fs::resize_file(longModel, wholeModelLimit + 4096);

    LoopDevice image(backing), model(dir.path("net.dlm")), tooLong(longModel);
    if (image.device().empty() || model.device().empty() || tooLong.device().empty()) {
        GTEST_SKIP() << "losetup cannot set up loop devices here";
    }
    // A block device has no size to fstat; its length is where its end lies.
    const Outcome refused = graftModel(image.device().c_str(), tooLong.device().c_str());
    EXPECT_EQ(refused.reason, Reason::modelTooLongToHold) << reasonName(refused.reason);
    EXPECT_EQ(refused.copyLength, wholeModelLimit + 4096);

    const Outcome report = graftModel(image.device().c_str(), model.device().c_str());
    ASSERT_EQ(report.reason, Reason::ok) << describe(report, Operation::graft, image.device(), model.device());
    auto expected = before;
    std::copy(modelBytes.begin(), modelBytes.end(), expected.begin() + 4096);
    EXPECT_EQ(readFile(backing), expected);
}

}  // namespace
