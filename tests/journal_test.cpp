// The atomic graft and its journal. Two proofs that a crash leaves the old image or the
// new one, byte for byte, with no journal left once it is recovered:
// - killed at every call: the graft (and then its recovery) is stopped in a child
//   process before, after and in the middle of each call that changes a file;
// - every power-loss state: the graft's calls are recorded, and each state that a disk
//   may hold after a power loss at each point is built and recovered. Nothing is durable
//   until synced: a file's data by fdatasync or fsync of it, a name by fsync of its
//   folder; until then each 4 KiB block written may or may not have reached the disk, in
//   any of the versions written, and any prefix of the folder's name changes.
// Each proof is also run on a graft with one step of its order left out (through the
// system-call table), and must then find a torn image.
// And the journal's other promises: it is applied only to its image, only when someone
// who may write the image made it, and a graft that fails once it began writing is
// rolled back before it returns.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "image/graft.h"
#include "image/image.h"
#include "image/atomic_graft.h"
#include "image/checksum.h"
#include "image/journal_format.h"
#include "image/journal_place.h"
#include "image/extract.h"
#include "image/listing.h"
#include "child.h"
#include "image_builder.h"
#include "injection.h"
#include "scratch_dir.h"

namespace {

using namespace imagegraft;
using injection::Call;
using injection::Injected;
using injection::Injection;
using injection::Strike;
using Bytes8 = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// An image, a model, and what the image holds before and after the graft.
struct Fixture {
    std::string name;
    TestImage image;
    std::size_t modelLength;
};

void PrintTo(const Fixture& f, std::ostream* out) { *out << f.name; }

std::vector<Fixture> fixtures() {
    TestImage small;
    small.sections = {{"kernel", 4000}, {"model.dlm", 300}, {"rootfs", 64}};
    TestImage streamed;  // a model read in three pieces, its start in the middle of a block
    streamed.sections = {{"boot", 5000}, {"model.dlm", 2 * journalPiece + 200'000}, {"rootfs", 4096}};
    return {{"ModelInsideTwoBlocks", small, 200}, {"StreamedModel", streamed, 2 * journalPiece + 150'001}};
}

class Files {
public:
    explicit Files(const Fixture& f) {
        writeImage(image(), f.image);
        old_ = readFile(image());
        const ImageLayout layout = layOut(f.image);
        for (std::size_t s = 0; s < f.image.sections.size(); ++s) {
            if (f.image.sections[s].name == "model.dlm") start_ = layout.sectionStarts[s];
        }
        const Bytes8 bytes = patternBytes(f.modelLength, 0x5a);
        writeFile(model(), bytes);
        new_ = old_;
        std::copy(bytes.begin(), bytes.end(), new_.begin() + static_cast<long>(start_));
    }
    std::string image() const { return dir_.path("boot.img"); }
    std::string model() const { return dir_.path("model.dlm"); }
    std::string journal() const { return journalPlaceOf(image()).journal; }
    std::string path(const std::string& name) const { return dir_.path(name); }
    const Bytes8& oldImage() const { return old_; }
    const Bytes8& newImage() const { return new_; }
    std::uint64_t start() const { return start_; }
    void restore() const {
        writeFile(image(), old_);
        fs::remove(journal());
    }
    // The folder's names other than the image and the model.
    std::vector<std::string> debris() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.root())) {
            const std::string name = entry.path().filename().string();
            if (name != "boot.img" && name != "model.dlm") names.push_back(name);
        }
        return names;
    }
    // "old", "new" or "torn", and what is left beside it.
    std::string state() const {
        const Bytes8 now = readFile(image());
        std::string said = now == old_ ? "old" : now == new_ ? "new" : "torn";
        for (const std::string& name : debris()) said += " +" + name;
        return said;
    }

private:
    ScratchDir dir_;
    Bytes8 old_, new_;
    std::uint64_t start_ = 0;
};

Outcome graftAtomically(const Files& files, const StopRequest& stop = {}, const std::string& through = {}) {
    GraftOptions options;
    options.atomic = true;
    options.stop = stop;
    return graftModel((through.empty() ? files.image() : through).c_str(), files.model().c_str(), options);
}

class Atomic : public testing::TestWithParam<Fixture> {};

TEST_P(Atomic, GraftsWholeAndLeavesNoJournal) {
    const Files files(GetParam());
    const Outcome done = graftAtomically(files);
    ASSERT_TRUE(done.ok()) << describe(done, Operation::graft, files.image(), files.model());
    EXPECT_EQ(files.state(), "new");
    EXPECT_EQ(done.recovery, Recovery::none);
}

// ---- Killed at every call ----

// The calls that change a file or a name, or open or close one, counted and killed at.
const injection::Calls changing = {Call::open,   Call::create, Call::write, Call::sync,    Call::syncAll,
                                   Call::close,  Call::link,   Call::remove, Call::reserve, Call::chown};

// before, after, or (a write) at a 4 KiB block boundary within it.
static_assert(injection::pageSize == journalBlock);
constexpr Strike killWays[] = {Strike::endBefore, Strike::endAfter, Strike::endMidway};

// Runs work in a child that is killed at the changing call `at`, with whatever else the
// injection given says; true when it was killed there, false when work ran to its end first.
template <typename Work>
bool killedAt(long at, Strike how, Work work, Injection with = {}) {
    with.counted = changing;
    with.at = at;
    with.how = how;
    return injection::endedInChild(with, work);
}

// How a sweep's graft is made and its image recovered: by the image's name, or through
// another name of it.
struct Names {
    const char* name;
    std::function<std::string(const Files&)> graftThrough;    // "" for the image's name
    std::function<std::string(const Files&)> recoverThrough;  // "" for the image's name
    // Before the recovery, a plain graft of the same model through this name, which sees
    // no journal: the recovery must then keep it.
    std::function<std::string(const Files&)> finishThrough = {};
};

std::vector<Names> names() {
    const auto link = [](const Files& f) {
        const std::string to = f.path("current.img");
        if (!fs::is_symlink(to)) fs::create_symlink("boot.img", to);
        return to;
    };
    const auto hardLink = [](const Files& f) {
        const std::string to = f.path("other.img");
        fs::remove(to);
        fs::create_hard_link(f.image(), to);
        return to;
    };
    // The image has a second name while it is grafted: the journal is beside the name
    // the graft went through, and found by the other through the file's mark.
    const auto secondName = [hardLink](const Files& f) {
        if (!fs::exists(f.path("other.img"))) hardLink(f);
        return f.path("other.img");
    };
    const auto firstOfTwo = [secondName](const Files& f) {
        (void)secondName(f);  // made for its name: the graft goes through the first
        return f.image();
    };
    return {{"sameName", {}, {}},
            {"graftedThroughALink", link, {}},
            {"recoveredThroughALink", {}, link},
            {"finishedThroughASecondHardLink", {}, {}, hardLink},
            {"graftedThroughASecondHardLink", secondName, {}},
            {"recoveredThroughASecondHardLink", firstOfTwo, secondName}};
}

std::string through(const std::function<std::string(const Files&)>& name, const Files& files) {
    return name ? name(files) : files.image();
}

// Kills the graft at each of its calls in each way, recovers, and returns the states
// that were neither the old image nor the new one with nothing beside it (but the link).
// with says what else the file system does.
std::vector<std::string> killSweep(const Files& files, const Names& by = {}, const Injection& with = {}) {
    std::vector<std::string> wrong;
    const std::string graftBy = through(by.graftThrough, files), recoverBy = through(by.recoverThrough, files);
    for (const Strike how : killWays) {
        for (long at = 0;; ++at) {
            files.restore();
            if (!killedAt(at, how, [&] { return graftAtomically(files, {}, graftBy); }, with)) {
                if (at == 0) wrong.push_back("way " + std::to_string(int(how)) + ": the graft was never killed");
                break;
            }
            bool finished = false;
            if (by.finishThrough) {
                const std::string other = by.finishThrough(files);
                finished = graftModel(other.c_str(), files.model().c_str()).ok();
                fs::remove(other);
            }
            const Outcome recovered = recoverUnfinished(recoverBy.c_str());
            std::string state = files.state();
            for (const std::string name : {" +current.img", " +other.img"}) {
                if (const auto at = state.find(name); at != std::string::npos) state.erase(at, name.size());
            }
            if (!recovered.ok() || (state != "old" && state != "new") || (finished && state != "new")) {
                wrong.push_back("call " + std::to_string(at) + " way " + std::to_string(int(how)) + ": " + state +
                                " (" + std::string(reasonName(recovered.reason)) + ")");
            }
        }
    }
    return wrong;
}

TEST_P(Atomic, KilledAtAnyCallRecoversToOldOrNew) {
    const Files files(GetParam());
    for (const Names& by : names()) {
        const std::vector<std::string> wrong = killSweep(files, by);
        EXPECT_TRUE(wrong.empty()) << by.name << ": " << testing::PrintToString(wrong);
        fs::remove(files.path("other.img"));
    }
}

// Where the file system has no unnamed files the journal is made at a partial name first.
TEST_P(Atomic, KilledAtAnyCallRecoversWithoutUnnamedFiles) {
    const Files files(GetParam());
    Injection without;
    without.noUnnamedFiles = true;
    const std::vector<std::string> wrong = killSweep(files, {}, without);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

TEST_P(Atomic, KilledWhileRecoveringRecoversAgain) {
    const Files files(GetParam());
    // Torn: killed halfway through the last write of the model into the image.
    long lastImageWrite = -1;
    for (long at = 0;; ++at) {
        files.restore();
        if (!killedAt(at, Strike::endMidway, [&] { return graftAtomically(files); })) break;
        if (files.state().rfind("torn", 0) == 0) lastImageWrite = at;
    }
    ASSERT_GE(lastImageWrite, 0);
    std::vector<std::string> wrong;
    for (const Strike how : killWays) {
        for (long at = 0;; ++at) {
            files.restore();
            killedAt(lastImageWrite, Strike::endMidway, [&] { return graftAtomically(files); });
            if (!killedAt(at, how, [&] { return recoverUnfinished(files.image().c_str()); })) break;
            const Outcome again = recoverUnfinished(files.image().c_str());
            if (!again.ok() || files.state() != "old") {
                wrong.push_back("call " + std::to_string(at) + ": " + files.state());
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

TEST_P(Atomic, KillSweepFindsTheImageTornWhenTheJournalHoldsNothing) {
    const Files files(GetParam());
    Injection emptyJournal;
    emptyJournal.drops = [](Call call, int fd) {
        struct stat info {};
        return call == Call::write && ::fstat(fd, &info) == 0 && info.st_nlink == 0;  // the unnamed journal
    };
    EXPECT_FALSE(killSweep(files, {}, emptyJournal).empty());
}

// ---- Every power-loss state ----

constexpr std::size_t block = journalBlock;

enum class Op { write, size, syncFile, syncWhole, syncFolder, create, createUnnamed, link, remove, mark };

struct Recorded {
    Recorded(Op what, std::string where, std::uint64_t at = 0, Bytes8 written = {}, std::uint64_t size = 0)
        : op(what), path(std::move(where)), offset(at), bytes(std::move(written)), length(size) {}
    Op op;
    std::string path;  // the file, or for syncFolder the folder
    std::uint64_t offset;
    Bytes8 bytes;
    std::uint64_t length;  // size; mark: 1 set (to bytes), 0 removed
    std::string from = {};  // link: the unnamed file's key
};

std::vector<Recorded> recorded;
std::map<int, std::string> openPaths;
// The image's path: a file opened by another of its names is recorded as the image.
std::string recordedImage;
// A sync that a test leaves out: true skips it (file or folder).
std::function<bool(int fd, bool folder)> leaveOut;

// The path with its links resolved: the file a call reached, by whichever name.
std::string absolute(const char* path) { return fs::weakly_canonical(fs::absolute(path)).string(); }

struct RecordHooks {
    static int open(const char* path, int flags) {
        const int fd = realSystemCalls().openFile(path, flags);
        struct stat opened {}, image {};
        if (fd >= 0) {
            const bool isImage = !recordedImage.empty() && ::fstat(fd, &opened) == 0 &&
                                 ::stat(recordedImage.c_str(), &image) == 0 && sameFile(opened, image);
            openPaths[fd] = isImage ? recordedImage : absolute(path);
        }
        return fd;
    }
    static int writeAttribute(int fd, const char* name, const void* from, std::size_t size) {
        const int done = realSystemCalls().writeAttribute(fd, name, from, size);
        const auto* bytes = static_cast<const std::uint8_t*>(from);
        if (done == 0) recorded.push_back({Op::mark, openPaths[fd], 0, Bytes8(bytes, bytes + size), 1});
        return done;
    }
    static int removeAttribute(int fd, const char* name) {
        const int done = realSystemCalls().removeAttribute(fd, name);
        if (done == 0) recorded.push_back({Op::mark, openPaths[fd], 0, {}, 0});
        return done;
    }
    static int create(int folder, const char* name, int flags, mode_t mode) {
        const int fd = realSystemCalls().createIn(folder, name, flags, mode);
        if (fd >= 0 && (flags & O_TMPFILE) == O_TMPFILE) {
            openPaths[fd] = "unnamed " + std::to_string(recorded.size());
            recorded.push_back({Op::createUnnamed, openPaths[fd]});
        } else if (fd >= 0) {
            openPaths[fd] = within(folder, name);
            recorded.push_back({Op::create, openPaths[fd]});
        }
        return fd;
    }
    static int link(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
        const int done = realSystemCalls().linkIn(fromFolder, from, toFolder, to, flags);
        const std::string prefix = "/proc/self/fd/";
        if (done == 0 && std::string_view(from).starts_with(prefix)) {
            const int fd = std::stoi(std::string(from).substr(prefix.size()));
            Recorded linked{Op::link, within(toFolder, to)};
            linked.from = openPaths[fd];
            recorded.push_back(linked);
            openPaths[fd] = within(toFolder, to);
        }
        return done;
    }
    static ssize_t write(int fd, const void* from, std::size_t count, off_t offset) {
        const ssize_t done = realSystemCalls().writeAt(fd, from, count, offset);
        if (done > 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(from);
            recorded.push_back({Op::write, openPaths[fd], static_cast<std::uint64_t>(offset),
                                Bytes8(bytes, bytes + done)});
        }
        return done;
    }
    static int reserve(int fd, off_t length) {
        const int done = realSystemCalls().reserve(fd, length);
        if (done == 0) recorded.push_back({Op::size, openPaths[fd], 0, {}, static_cast<std::uint64_t>(length)});
        return done;
    }
    static int sync(int fd) {
        if (leaveOut && leaveOut(fd, false)) return 0;
        const int done = realSystemCalls().syncData(fd);
        if (done == 0) recorded.push_back({Op::syncFile, openPaths[fd]});
        return done;
    }
    static int syncAll(int fd) {
        struct stat info {};
        if (leaveOut && ::fstat(fd, &info) == 0 && leaveOut(fd, S_ISDIR(info.st_mode))) return 0;
        const int done = realSystemCalls().syncAll(fd);
        if (done == 0 && ::fstat(fd, &info) == 0) {
            recorded.push_back({S_ISDIR(info.st_mode) ? Op::syncFolder : Op::syncWhole, openPaths[fd]});
        }
        return done;
    }
    static int openIn(int folder, const char* name, int flags) {
        const int fd = realSystemCalls().openIn(folder, name, flags);
        if (fd >= 0) openPaths[fd] = within(folder, name);
        return fd;
    }
    static int removeIn(int folder, const char* name) {
        const int done = realSystemCalls().removeIn(folder, name);
        if (done == 0) recorded.push_back({Op::remove, within(folder, name)});
        return done;
    }
    // The path of name in a folder opened before (AT_FDCWD: the working folder).
    static std::string within(int folder, const char* name) {
        return folder == AT_FDCWD ? absolute(name) : openPaths[folder] + "/" + name;
    }
};

template <typename Work>
std::vector<Recorded> record(Work work, const std::string& image = {}) {
    recorded.clear();
    openPaths.clear();
    recordedImage = image.empty() ? std::string() : absolute(image.c_str());
    SystemCalls& calls = systemCalls();
    calls.writeAttribute = RecordHooks::writeAttribute;
    calls.removeAttribute = RecordHooks::removeAttribute;
    calls.openFile = RecordHooks::open;
    calls.createIn = RecordHooks::create;
    calls.linkIn = RecordHooks::link;
    calls.writeAt = RecordHooks::write;
    calls.reserve = RecordHooks::reserve;
    calls.syncData = RecordHooks::sync;
    calls.syncAll = RecordHooks::syncAll;
    calls.openIn = RecordHooks::openIn;
    calls.removeIn = RecordHooks::removeIn;
    work();
    systemCalls() = realSystemCalls();
    return recorded;
}

// One file as the disk holds it: what is durable, and the versions of each block and of
// its size written since.
struct DiskFile {
    Bytes8 durable;
    std::map<std::uint64_t, std::vector<Bytes8>> pendingBlocks;  // block index: versions in order
    std::vector<std::uint64_t> pendingSizes;
    Bytes8 latest;  // what a reader sees now
    // The file's mark (empty: none): only a sync of all of its metadata makes it durable.
    Bytes8 durableMark, latestMark;
    bool markPending = false;

    void write(std::uint64_t offset, const Bytes8& bytes) {
        if (latest.size() < offset + bytes.size()) latest.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), latest.begin() + static_cast<long>(offset));
        for (std::uint64_t b = offset / block; b * block < offset + bytes.size(); ++b) {
            Bytes8 version(latest.begin() + static_cast<long>(b * block),
                           latest.begin() + static_cast<long>(std::min<std::uint64_t>(latest.size(), (b + 1) * block)));
            pendingBlocks[b].push_back(version);
        }
        pendingSizes.push_back(latest.size());
    }
    void resize(std::uint64_t length) {
        if (latest.size() < length) latest.resize(length);
        pendingSizes.push_back(latest.size());
    }
    void sync() {
        durable = latest;
        pendingBlocks.clear();
        pendingSizes.clear();
    }
    void syncWhole() {
        sync();
        durableMark = latestMark;
        markPending = false;
    }
};

// What may be on the disk after a power loss, drawn by choice(count): which of count
// possibilities each pending thing takes (0: nothing of it reached the disk).
template <typename Choose>
Bytes8 crashContent(const DiskFile& file, Choose choose) {
    std::uint64_t size = file.durable.size();
    if (!file.pendingSizes.empty()) {
        const std::size_t pick = choose(file.pendingSizes.size() + 1);
        if (pick > 0) size = file.pendingSizes[pick - 1];
    }
    Bytes8 content = file.durable;
    content.resize(std::max<std::uint64_t>(size, content.size()));
    for (const auto& [index, versions] : file.pendingBlocks) {
        const std::size_t pick = choose(versions.size() + 1);
        if (pick == 0) continue;
        const Bytes8& version = versions[pick - 1];
        if (content.size() < index * block + version.size()) content.resize(index * block + version.size());
        std::copy(version.begin(), version.end(), content.begin() + static_cast<long>(index * block));
    }
    content.resize(size);
    return content;
}

struct NameChange {
    bool create;
    std::string path;
};

// The disk replayed up to a point of the recorded calls.
struct Disk {
    std::map<std::string, DiskFile> files;  // by path: only the image and journals are written
    std::set<std::string> durableNames;
    std::vector<NameChange> pendingNames;
    std::set<std::string> latestNames;

    void apply(const Recorded& r) {
        switch (r.op) {
            case Op::write: files[r.path].write(r.offset, r.bytes); break;
            case Op::size: files[r.path].resize(r.length); break;
            case Op::syncFile: files[r.path].sync(); break;
            case Op::syncWhole: files[r.path].syncWhole(); break;
            case Op::mark:
                files[r.path].latestMark = r.length == 1 ? r.bytes : Bytes8();
                files[r.path].markPending = true;
                break;
            case Op::syncFolder:
                durableNames = latestNames;
                pendingNames.clear();
                break;
            case Op::create:
                files[r.path] = DiskFile();
                latestNames.insert(r.path);
                pendingNames.push_back({true, r.path});
                break;
            case Op::createUnnamed: files[r.path] = DiskFile(); break;
            case Op::link:
                files[r.path] = files[r.from];
                latestNames.insert(r.path);
                pendingNames.push_back({true, r.path});
                break;
            case Op::remove:
                latestNames.erase(r.path);
                pendingNames.push_back({false, r.path});
                break;
        }
    }
};

// Builds the crash states at each point of the recorded calls (sampled where too many),
// recovers each, and returns what was wrong: a torn image, a journal left, or the old
// image after the graft had reported that it was done.
std::vector<std::string> powerLossSweep(const Files& files, const std::vector<Recorded>& calls, bool doneAtEnd,
                                        const std::string& recoverBy = {}, int samples = 48) {
    std::vector<std::string> wrong;
    Disk disk;
    const std::string image = absolute(files.image().c_str());
    disk.files[image].durable = files.oldImage();
    disk.files[image].latest = files.oldImage();
    disk.durableNames = disk.latestNames = {image};
    std::mt19937 random(20141006);
    for (std::size_t point = 0; point <= calls.size(); ++point) {
        if (point > 0) disk.apply(calls[point - 1]);
        for (int sample = 0; sample < samples; ++sample) {
            // The first two samples: nothing pending reached the disk, and all of it did.
            const auto choose = [&](std::size_t count) -> std::size_t {
                if (sample == 0) return 0;
                if (sample == 1) return count - 1;
                return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
            };
            std::set<std::string> names = disk.durableNames;
            const std::size_t prefix = choose(disk.pendingNames.size() + 1);
            for (std::size_t n = 0; n < prefix; ++n) {
                const NameChange& change = disk.pendingNames[n];
                if (change.create) names.insert(change.path); else names.erase(change.path);
            }
            files.restore();
            for (const std::string& name : names) {
                writeFile(name, crashContent(disk.files[name], choose));
                ::chmod(name.c_str(), name == image ? 0644 : 0600);
            }
            const DiskFile& imageFile = disk.files[image];
            const Bytes8& mark = imageFile.markPending && choose(2) == 1 ? imageFile.latestMark : imageFile.durableMark;
            if (mark.empty()) {
                (void)::removexattr(image.c_str(), journalMark);  // none there: ENODATA
            } else {
                EXPECT_EQ(::setxattr(image.c_str(), journalMark, mark.data(), mark.size(), 0), 0);
            }
            const Outcome recovered = recoverUnfinished((recoverBy.empty() ? files.image() : recoverBy).c_str());
            std::string state = files.state();
            for (const std::string name : {" +current.img", " +other.img"}) {
                if (const auto at = state.find(name); at != std::string::npos) state.erase(at, name.size());
            }
            // A graft that reported success leaves nothing to recover.
            const bool finished = doneAtEnd && point == calls.size();
            if (!recovered.ok() || (state != "old" && state != "new") ||
                (finished && (state != "new" || recovered.recovery != Recovery::none))) {
                wrong.push_back("after call " + std::to_string(point) + ", sample " + std::to_string(sample) + ": " +
                                state + " (" + std::string(reasonName(recovered.reason)) + ")");
                break;
            }
        }
    }
    return wrong;
}

TEST_P(Atomic, EveryPowerLossStateRecoversToOldOrNew) {
    const Files files(GetParam());
    for (const Names& by : names()) {
        if (by.finishThrough) continue;  // a graft after each state: the kill sweep's
        files.restore();
        const std::string graftBy = through(by.graftThrough, files), recoverBy = through(by.recoverThrough, files);
        Outcome done;
        const std::vector<Recorded> calls = record([&] { done = graftAtomically(files, {}, graftBy); }, files.image());
        ASSERT_TRUE(done.ok()) << by.name;
        const std::vector<std::string> wrong = powerLossSweep(files, calls, true, recoverBy);
        EXPECT_TRUE(wrong.empty()) << by.name << ": " << testing::PrintToString(wrong);
    }
}

TEST_P(Atomic, EveryPowerLossStateOfARecoveryRecoversAgain) {
    const Files files(GetParam());
    // A journal whole and an image torn: what a power loss during the model's write leaves.
    long torn = -1;
    for (long at = 0; torn < 0; ++at) {
        files.restore();
        if (!killedAt(at, Strike::endMidway, [&] { return graftAtomically(files); })) break;
        if (files.state().rfind("torn", 0) == 0) torn = at;
    }
    ASSERT_GE(torn, 0);
    const Bytes8 tornImage = readFile(files.image()), journal = readFile(files.journal());
    Outcome recovered;
    const std::vector<Recorded> calls = record([&] { recovered = recoverUnfinished(files.image().c_str()); });
    ASSERT_EQ(recovered.recovery, Recovery::rolledBack);
    // Replayed from the torn image and its journal, both durable.
    std::vector<Recorded> fromTorn{{Op::write, absolute(files.image().c_str()), 0, tornImage},
                                   {Op::create, absolute(files.journal().c_str())},
                                   {Op::write, absolute(files.journal().c_str()), 0, journal},
                                   {Op::syncFile, absolute(files.image().c_str())},
                                   {Op::syncFile, absolute(files.journal().c_str())},
                                   {Op::syncFolder, ""}};
    const std::size_t setUp = fromTorn.size();
    fromTorn.insert(fromTorn.end(), calls.begin(), calls.end());
    std::vector<std::string> wrong = powerLossSweep(files, fromTorn, false);
    // Before the set-up is durable the image is torn without a journal: not a state a
    // graft leaves.
    std::erase_if(wrong, [&](const std::string& w) {
        return std::stoul(w.substr(std::string("after call ").size())) < setUp;
    });
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

struct LeftOut {
    const char* name;
    std::function<bool(int fd, bool folder, int& folderSyncs)> skip;
};

bool unnamed(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_nlink == 0;
}

// Each sync of the order left out through the table: the journal's (synced while it has
// no name yet), the folder's first and second, and the image's.
TEST_P(Atomic, PowerLossSweepFindsEachSyncLeftOut) {
    const Files files(GetParam());
    for (const LeftOut& left :
         {LeftOut{"journal's sync", [](int fd, bool folder, int&) { return !folder && unnamed(fd); }},
          LeftOut{"folder's sync after the journal", [](int, bool folder, int& n) { return folder && ++n == 1; }},
          LeftOut{"image's sync", [](int fd, bool folder, int&) { return !folder && !unnamed(fd); }},
          LeftOut{"folder's sync after the removal", [](int, bool folder, int& n) { return folder && ++n == 2; }}}) {
        files.restore();
        int folderSyncs = 0;
        leaveOut = [&](int fd, bool folder) { return left.skip(fd, folder, folderSyncs); };
        Outcome done;
        const std::vector<Recorded> calls = record([&] { done = graftAtomically(files); });
        leaveOut = {};
        ASSERT_TRUE(done.ok());
        EXPECT_FALSE(powerLossSweep(files, calls, true).empty()) << "without the " << left.name;
    }
}

// ---- What an interrupted graft leaves, and who may act on its journal ----

// An image torn by a graft killed halfway through writing the model, and its journal.
void leaveTorn(const Files& files, const std::string& through = {}) {
    for (long at = 0;; ++at) {
        files.restore();
        if (!killedAt(at, Strike::endMidway, [&] { return graftAtomically(files, {}, through); })) break;
        if (files.state().rfind("torn", 0) == 0) return;
    }
    FAIL() << "no call of the graft leaves the image torn";
}

struct Opening {
    const char* name;
    std::function<Outcome(const Files&)> open;
    const char* after;  // the image once the operation is done
};

std::vector<Opening> openings() {
    return {
        {"recover", [](const Files& f) { return recoverUnfinished(f.image().c_str()); }, "old"},
        {"graft", [](const Files& f) { return graftModel(f.image().c_str(), f.model().c_str()); }, "new"},
        {"atomicGraft", [](const Files& f) { return graftAtomically(f); }, "new"},
        {"check", [](const Files& f) { return checkGraft(f.image().c_str(), f.model().c_str()); }, "old"},
        {"list", [](const Files& f) { ImageLister lister; return lister.open(f.image().c_str()); }, "old"},
        {"extract",
         [](const Files& f) {
             ExtractOptions options;
             options.force = true;
             return extractModelTo(f.image().c_str(), ::open("/dev/null", O_WRONLY | O_CLOEXEC), options);
         },
         "old"},
    };
}

TEST_P(Atomic, EveryOpeningRollsBackAnUnfinishedGraftFirst) {
    const Files files(GetParam());
    for (const Opening& opening : openings()) {
        leaveTorn(files);
        const Outcome outcome = opening.open(files);
        EXPECT_TRUE(outcome.ok()) << opening.name << ": " << describe(outcome, Operation::graft, files.image());
        EXPECT_EQ(outcome.recovery, Recovery::rolledBack) << opening.name;
        EXPECT_EQ(files.state(), opening.after) << opening.name;
    }
}

// A whole journal damaged since it was named: a byte of its header, its entries or its
// old bytes flipped, the journal cut short or made longer.
struct Damage {
    std::string name;
    bool headerWhole;   // what it covers can still be told
    bool entriesWhole;  // and which blocks are old or new
    std::function<void(Bytes8&)> apply;
    bool oldBytesLeft = true;  // the old bytes are there, if damaged
};

std::vector<Damage> damages(std::uint64_t oldAt, std::uint64_t length) {
    const auto flip = [](std::size_t at) { return [at](Bytes8& j) { j.at(at) ^= 0x10; }; };
    const auto cut = [](std::size_t to) { return [to](Bytes8& j) { j.resize(to); }; };
    const auto old = static_cast<std::size_t>(oldAt), end = static_cast<std::size_t>(oldAt + length);
    return {
        {"headerMagic", false, false, flip(0)},          {"headerVersion", false, false, flip(8)},
        {"headerRegion", false, false, flip(50)},        {"headerChecksum", false, false, flip(121)},
        {"firstEntryOld", true, false, flip(130)},       {"firstEntryNew", true, false, flip(140)},
        {"firstOldByte", true, true, flip(old)},         {"lastOldByte", true, true, flip(end - 1)},
        {"cutToNothing", false, false, cut(0)},          {"cutInHeader", false, false, cut(100)},
        {"cutAfterHeader", true, false, cut(130), false},       {"cutInOldBytes", true, true, cut(old + 1)},
        {"cutByOneByte", true, true, cut(end - 1)},      {"longerByOneByte", true, true, [](Bytes8& j) { j.push_back(0); }},
    };
}

TEST_P(Atomic, DamagedJournalIsNeverThrownAwayBesideAWrittenImage) {
    const Files files(GetParam());
    leaveTorn(files);
    const Bytes8 torn = readFile(files.image()), journal = readFile(files.journal());
    const std::uint64_t length = GetParam().modelLength;
    for (const Damage& damage : damages(oldBytesAt(files.start(), length), length)) {
        for (const std::string was : {"old", "torn", "new"}) {
            const std::string what = damage.name + " beside the " + was + " image";
            writeFile(files.image(), was == "old" ? files.oldImage() : was == "new" ? files.newImage() : torn);
            Bytes8 damaged = journal;
            damage.apply(damaged);
            writeFile(files.journal(), damaged);
            ::chmod(files.journal().c_str(), 0600);
            const Bytes8 image = readFile(files.image());
            const Outcome outcome = recoverUnfinished(files.image().c_str());
            const std::string state = files.state();
            if (outcome.ok()) {
                // Used only as far as it checks, and said to be damaged.
                EXPECT_EQ(state, was == "new" ? "new" : "old") << what;
                EXPECT_NE(outcome.journalDamage, JournalDamage::none) << what;
            } else {
                EXPECT_EQ(outcome.reason, Reason::journalDamaged) << what;
                EXPECT_EQ(readFile(files.image()), image) << what;
                EXPECT_EQ(readFile(files.journal()), damaged) << what;
            }
            // What can be told is acted on: an image that needs none of its old bytes.
            if (damage.headerWhole && ((was == "old" && (damage.entriesWhole || damage.oldBytesLeft)) ||
                                       (was == "new" && damage.entriesWhole))) {
                EXPECT_TRUE(outcome.ok()) << what << ": " << describe(outcome, Operation::recover, files.image());
            }
            if (!damage.headerWhole) {
                EXPECT_FALSE(outcome.ok()) << what;
            }
            fs::remove(files.journal());
        }
    }
}

// An image whose region already holds every new byte keeps them.
TEST_P(Atomic, FinishedGraftIsCompletedNotUndone) {
    const Files files(GetParam());
    leaveTorn(files);
    writeFile(files.image(), files.newImage());
    Outcome recovered;
    const std::vector<Recorded> calls = record([&] { recovered = recoverUnfinished(files.image().c_str()); });
    EXPECT_TRUE(recovered.ok());
    EXPECT_EQ(recovered.recovery, Recovery::completed);
    EXPECT_EQ(files.state(), "new");
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const Recorded& r) { return r.op == Op::write; }));
}

// Recovery and the undo of a failed graft write only the blocks that do not hold their
// old bytes: an image that needs nothing gets no write.
TEST_P(Atomic, RecoveryWritesOnlyTheBlocksThatDiffer) {
    const Files files(GetParam());
    leaveTorn(files);
    const Bytes8 torn = readFile(files.image());
    std::uint64_t differ = 0;
    for (std::uint64_t b = files.start() / block; b * block < files.start() + GetParam().modelLength; ++b) {
        const auto from = static_cast<long>(b * block), to = static_cast<long>(std::min<std::uint64_t>((b + 1) * block, torn.size()));
        differ += !std::equal(torn.begin() + from, torn.begin() + to, files.oldImage().begin() + from);
    }
    const std::vector<Recorded> calls = record([&] { EXPECT_TRUE(recoverUnfinished(files.image().c_str()).ok()); });
    const auto written = std::count_if(calls.begin(), calls.end(), [](const Recorded& r) { return r.op == Op::write; });
    EXPECT_EQ(static_cast<std::uint64_t>(written), differ);
    EXPECT_EQ(files.state(), "old");

    leaveTorn(files);
    writeFile(files.image(), files.oldImage());
    const std::vector<Recorded> none = record([&] { EXPECT_TRUE(recoverUnfinished(files.image().c_str()).ok()); });
    EXPECT_TRUE(std::none_of(none.begin(), none.end(), [](const Recorded& r) { return r.op == Op::write; }));
    EXPECT_EQ(files.state(), "old");
}

// What is at the journal's name, and what the test makes of it.
struct Planted {
    const char* name;
    std::function<bool(const Files&)> plant;  // false: cannot be made here (skipped)
};

std::vector<Planted> untrusted() {
    return {
        {"link", [](const Files& f) {
             fs::rename(f.journal(), f.journal() + ".real");
             fs::create_symlink(fs::path(f.journal() + ".real").filename(), f.journal());
             return true;
         }},
        {"groupWritable", [](const Files& f) { return ::chmod(f.journal().c_str(), 0620) == 0; }},
        {"worldWritable", [](const Files& f) { return ::chmod(f.journal().c_str(), 0602) == 0; }},
        {"secondName", [](const Files& f) { return ::link(f.journal().c_str(), (f.journal() + ".2").c_str()) == 0; }},
        {"anotherUsers", [](const Files& f) { return ::geteuid() == 0 && ::chown(f.journal().c_str(), 65534, 65534) == 0; }},
        {"pipe", [](const Files& f) { fs::remove(f.journal()); return ::mkfifo(f.journal().c_str(), 0600) == 0; }},
        {"folder", [](const Files& f) { fs::remove(f.journal()); return fs::create_directory(f.journal()); }},
    };
}

// Never applied, never blocking: each opening goes on as though it were not there, and
// says so; only an atomic graft, which needs the name, is refused with nothing written.
TEST_P(Atomic, UntrustedJournalIsIgnoredAndNeverApplied) {
    const Files files(GetParam());
    for (const Planted& planted : untrusted()) {
        leaveTorn(files);
        if (!planted.plant(files)) continue;
        const Bytes8 image = readFile(files.image());
        const auto before = files.debris();
        for (const Opening& opening : openings()) {
            const std::string what = std::string(planted.name) + ", " + opening.name;
            writeFile(files.image(), image);
            const Outcome outcome = opening.open(files);
            if (std::string(opening.name) == "atomicGraft") {
                EXPECT_EQ(outcome.reason, Reason::journalUntrusted) << what;
            } else {
                EXPECT_TRUE(outcome.ok()) << what << ": " << describe(outcome, Operation::graft, files.image());
                EXPECT_EQ(outcome.recovery, Recovery::ignored) << what;
            }
            EXPECT_EQ(readFile(files.image()), std::string(opening.name) == "graft" ? files.newImage() : image) << what;
            EXPECT_EQ(files.debris(), before) << what;
        }
        for (const std::string& name : files.debris()) fs::remove_all(fs::path(files.image()).parent_path() / name);
    }
}

TEST_P(Atomic, JournalIsNeverAppliedToAnotherImageAtItsPath) {
    const Files files(GetParam());
    struct Rebuild {
        const char* name;
        std::function<void(const Files&)> make;
    };
    const std::vector<Rebuild> rebuilds = {
        // The same layout, its model section's bytes other than old or new: written over in
        // place as cp would, and put in place by a rename.
        {"copiedOver", [](const Files& f) {
             Bytes8 other = f.oldImage();
             for (std::size_t i = 0; i < 64; ++i) other[f.start() + i] ^= 0xff;
             writeFile(f.image(), other);
         }},
        {"renamedOver", [](const Files& f) {
             Bytes8 other = f.oldImage();
             other[f.start() + 1] ^= 0x01;
             writeFile(f.image() + ".new", other);
             fs::rename(f.image() + ".new", f.image());
         }},
        {"otherLength", [](const Files& f) {
             Bytes8 longer = f.oldImage();
             longer.push_back(0);
             writeFile(f.image(), longer);
         }},
        {"otherTable", [](const Files& f) {
             Bytes8 other = f.oldImage();
             other.back() ^= 0x01;  // the last byte of the name list
             writeFile(f.image(), other);
         }},
    };
    for (const Rebuild& rebuild : rebuilds) {
        leaveTorn(files);
        const Bytes8 journal = readFile(files.journal());
        rebuild.make(files);
        const Bytes8 image = readFile(files.image());
        const Outcome outcome = recoverUnfinished(files.image().c_str());
        EXPECT_EQ(outcome.reason, Reason::journalStale) << rebuild.name;
        EXPECT_EQ(readFile(files.image()), image) << rebuild.name;
        EXPECT_EQ(readFile(files.journal()), journal) << rebuild.name;
    }
}

// The mark a file of several names carries, naming the journal of a graft cut off.
std::string markOf(const std::string& path) {
    std::string value(4096, '\0');
    const ssize_t got = ::getxattr(path.c_str(), journalMark, value.data(), value.size());
    return got < 0 ? std::string() : value.substr(0, static_cast<std::size_t>(got));
}

// A graft cut off through one name of a file of several names is finished by each other
// name, which finds its journal through the file's mark. A plain graft through the second
// name finishes it before it writes, so that its model is never undone later by the
// first name's journal: a model new in its first blocks and old in its last, which looks
// like part of the graft that was cut off.
TEST_P(Atomic, EveryNameOfAFileFindsTheJournalOfAGraftCutOff) {
    const Files files(GetParam());
    const std::string second = files.path("second.img");
    ASSERT_EQ(::link(files.image().c_str(), second.c_str()), 0);
    Bytes8 mixed = files.newImage();
    const std::size_t half = (files.start() + readFile(files.model()).size() / 2) / journalBlock * journalBlock;
    ASSERT_GT(half, files.start());
    std::copy(files.oldImage().begin() + static_cast<long>(half), files.oldImage().end(),
              mixed.begin() + static_cast<long>(half));
    ASSERT_NE(mixed, files.newImage());
    ASSERT_NE(mixed, files.oldImage());
    Bytes8 mixedModel(mixed.begin() + static_cast<long>(files.start()),
                      mixed.begin() + static_cast<long>(files.start() + readFile(files.model()).size()));
    writeFile(files.path("mixed.dlm"), mixedModel);

    struct ByAnotherName {
        const char* name;
        std::function<Outcome()> open;
        const Bytes8* after;
    };
    const std::vector<ByAnotherName> openings = {
        {"recover", [&] { return recoverUnfinished(second.c_str()); }, &files.oldImage()},
        {"list", [&] { return ImageLister().open(second.c_str()); }, &files.oldImage()},
        {"graftOfAnotherModel", [&] { return graftModel(second.c_str(), files.path("mixed.dlm").c_str()); }, &mixed},
    };
    for (const ByAnotherName& opening : openings) {
        leaveTorn(files);
        ASSERT_EQ(markOf(second), fs::absolute(files.journal()).string()) << opening.name;
        const Outcome outcome = opening.open();
        ASSERT_TRUE(outcome.ok()) << opening.name << ": " << describe(outcome, Operation::recover, second);
        EXPECT_EQ(outcome.recovery, Recovery::rolledBack) << opening.name;
        EXPECT_EQ(outcome.journalPath, files.journal()) << opening.name;
        EXPECT_FALSE(fs::exists(files.journal())) << opening.name;
        EXPECT_EQ(markOf(files.image()), "") << opening.name;
        // By the first name, nothing is left to finish, and nothing is undone.
        const Outcome first = ImageLister().open(files.image().c_str());
        EXPECT_TRUE(first.ok()) << opening.name;
        EXPECT_EQ(first.recovery, Recovery::none) << opening.name;
        EXPECT_EQ(readFile(files.image()), *opening.after) << opening.name;
    }
}

// A mark is followed only to a journal of this file: one that names no journal, nothing,
// or the journal of another file (a mark copied with the file) is passed over, and
// nothing is written.
// A folder this user may not look into (made so through the table: root looks anywhere).
int hiddenFolderLook(const char* path, struct stat* info, int flags) {
    if (std::string_view(path).find("/private/") != std::string_view::npos) {
        errno = EACCES;
        return -1;
    }
    return realSystemCalls().statPath(path, info, flags);
}

TEST_P(Atomic, AMarkThatNamesNoJournalOfTheFileIsPassedOver) {
    const Files files(GetParam());
    // Another file's graft cut off: its journal names boot.img's inode, not copy.img's.
    leaveTorn(files);
    const Bytes8 torn = readFile(files.image()), journal = readFile(files.journal());
    const std::string copy = files.path("copy.img"), second = files.path("copy2.img");
    writeFile(copy, files.oldImage());
    ASSERT_EQ(::link(copy.c_str(), second.c_str()), 0);
    const struct {
        const char* name;
        std::string mark;
        bool kept;  // by a graft: it leads to a file, of no use, but one a graft cannot judge
    } marks[] = {
        {"anotherFilesJournal", fs::absolute(files.journal()).string(), true},
        {"relative", journalPlaceOf(copy).journal, false},
        {"noJournalsName", fs::absolute(files.model()).string(), false},
        {"nothingThere", fs::absolute(files.path(".gone.img.imagegraft-journal")).string(), false},
    };
    for (const auto& mark : marks) {
        ASSERT_EQ(::setxattr(copy.c_str(), journalMark, mark.mark.data(), mark.mark.size(), 0), 0) << mark.name;
        for (const std::string& name : {copy, second}) {
            // A read passes over it once, as a graft does: it does not come back for it.
            const Outcome listed = ImageLister().open(name.c_str());
            EXPECT_TRUE(listed.ok()) << mark.name << ": " << describe(listed, Operation::list, name);
            EXPECT_EQ(listed.recovery, Recovery::none) << mark.name;
            EXPECT_EQ(markOf(copy), mark.mark) << mark.name << ": a read keeps it";
            const Outcome graft = graftModel(name.c_str(), files.model().c_str());
            EXPECT_TRUE(graft.ok()) << mark.name << ": " << describe(graft, Operation::graft, name, files.model());
            EXPECT_EQ(graft.recovery, Recovery::none) << mark.name;
            EXPECT_EQ(markOf(copy) == mark.mark, mark.kept) << mark.name;
            writeFile(copy, files.oldImage());
            ASSERT_EQ(::setxattr(copy.c_str(), journalMark, mark.mark.data(), mark.mark.size(), 0), 0);
        }
        systemCalls() = realSystemCalls();
        EXPECT_EQ(readFile(files.image()), torn) << mark.name;
        EXPECT_EQ(readFile(files.journal()), journal) << mark.name;
    }
}

// The mark an atomic graft sets, kept as it was set.
std::string markKept;
int keepMark(int fd, const char* name, const void* from, std::size_t size) {
    markKept.assign(static_cast<const char*>(from), size);
    return realSystemCalls().writeAttribute(fd, name, from, size);
}

// The mark is read whatever lies at the name's own journal name that cannot be trusted
// (a link put there by whoever may make files in the folder), and it is followed to the
// same journal name beside the name when the folder it named was renamed since.
TEST_P(Atomic, TheMarkIsFoundPastADecoyAndAfterTheFolderIsRenamed) {
    const Files files(GetParam());
    fs::create_directory(files.path("sub"));
    const std::string through = files.path("sub/a.img"), other = files.path("sub/b.img");
    ASSERT_EQ(::link(files.image().c_str(), through.c_str()), 0);
    ASSERT_EQ(::link(files.image().c_str(), other.c_str()), 0);
    leaveTorn(files, through);
    ASSERT_TRUE(fs::exists(journalPlaceOf(through).journal));
    fs::create_symlink(files.model(), journalPlaceOf(other).journal);  // the decoy
    Outcome listed = ImageLister().open(other.c_str());
    EXPECT_TRUE(listed.ok()) << describe(listed, Operation::list, other);
    EXPECT_EQ(listed.recovery, Recovery::rolledBack);
    EXPECT_EQ(readFile(files.image()), files.oldImage());
    EXPECT_FALSE(fs::exists(journalPlaceOf(through).journal));
    fs::remove(journalPlaceOf(other).journal);

    // Renamed, and a link left where the mark leads: the journal beside the name is found.
    leaveTorn(files, through);
    fs::rename(files.path("sub"), files.path("moved"));
    fs::create_directory(files.path("sub"));
    fs::create_symlink(files.model(), files.path("sub/.a.img.imagegraft-journal"));
    listed = ImageLister().open(files.path("moved/b.img").c_str());
    EXPECT_TRUE(listed.ok()) << describe(listed, Operation::list, files.path("moved/b.img"));
    EXPECT_EQ(listed.recovery, Recovery::rolledBack);
    EXPECT_EQ(readFile(files.image()), files.oldImage());
    EXPECT_FALSE(fs::exists(files.path("moved/.a.img.imagegraft-journal")));

    // Through a link to the folder, the mark names the folder the link led to then, as
    // /proc tells it, or without /proc as the link resolves.
    fs::create_directory_symlink("moved", files.path("current"));
    const std::string mark = fs::canonical(files.path("moved")).string() + "/.a.img.imagegraft-journal";
    {
        Injection without;
        without.noProc = true;
        const Injected noProc(without);
        systemCalls().writeAttribute = keepMark;
        markKept.clear();
        const Outcome grafted = graftAtomically(files, {}, files.path("current/a.img"));
        EXPECT_TRUE(grafted.ok()) << describe(grafted, Operation::graft, "current/a.img", "model");
        EXPECT_EQ(markKept, mark) << "without /proc";
    }
    leaveTorn(files, files.path("current/a.img"));
    EXPECT_EQ(markOf(files.image()), mark);
    fs::remove(files.path("current"));
    fs::create_directory_symlink("sub", files.path("current"));
    listed = ImageLister().open(files.path("moved/b.img").c_str());
    EXPECT_EQ(listed.recovery, Recovery::rolledBack);
    EXPECT_EQ(readFile(files.image()), files.oldImage());
}

// The folder a journal was found in is acted on through the descriptor it was opened by:
// a folder swapped for a link to another folder while recovery runs (by whoever may write
// the folder above) never has that other folder's journal removed.
// The link swapFrom, switched once to swapTo by the hooks below.
std::string swapFrom, swapTo;
void swapFolderOnce() {
    if (swapFrom.empty()) return;
    fs::remove(swapFrom);
    fs::create_directory_symlink(swapTo, swapFrom);
    swapFrom.clear();
}

// The folder "victim" beside the image, holding a journal of an image of the same name,
// and the link "ev" to the image's folder, to be switched to it: the victim's journal.
std::string victimFolderBeside(const Files& files) {
    fs::create_directory(files.path("victim"));
    const std::string victims = files.path("victim/.boot.img.imagegraft-journal");
    writeFile(victims, {1, 2, 3});
    fs::create_directory_symlink(".", files.path("ev"));
    swapFrom = files.path("ev");
    swapTo = "victim";
    return victims;
}

int openThenSwapFolder(int folder, const char* name, int flags) {
    const int fd = realSystemCalls().openIn(folder, name, flags);
    if (std::string_view(name).ends_with(".imagegraft-journal")) swapFolderOnce();
    return fd;
}

TEST_P(Atomic, AFolderSwappedDuringRecoveryKeepsTheOtherFoldersJournal) {
    const Files files(GetParam());
    leaveTorn(files);
    const std::string victims = victimFolderBeside(files);
    systemCalls().openIn = openThenSwapFolder;
    const Outcome recovered = recoverUnfinished(files.path("ev/boot.img").c_str());
    systemCalls() = realSystemCalls();
    EXPECT_TRUE(swapFrom.empty());
    EXPECT_TRUE(recovered.ok()) << describe(recovered, Operation::recover, files.path("ev/boot.img"));
    EXPECT_EQ(recovered.recovery, Recovery::rolledBack);
    EXPECT_EQ(readFile(victims), Bytes8({1, 2, 3}));
    EXPECT_FALSE(fs::exists(files.journal()));
    EXPECT_EQ(readFile(files.image()), files.oldImage());
}

// So is the folder an atomic graft makes its journal in: swapped for a link to another
// folder once the journal is named, the graft still syncs and removes its own journal,
// never the other folder's, and leaves nothing there.
int syncThenSwapFolder(int fd) {
    const int done = realSystemCalls().syncAll(fd);
    swapFolderOnce();
    return done;
}

TEST_P(Atomic, AFolderSwappedDuringTheGraftKeepsTheOtherFoldersJournal) {
    const Files files(GetParam());
    const std::string victims = victimFolderBeside(files);
    systemCalls().syncAll = syncThenSwapFolder;
    const Outcome grafted = graftAtomically(files, {}, files.path("ev/boot.img"));
    systemCalls() = realSystemCalls();
    EXPECT_TRUE(swapFrom.empty());
    EXPECT_TRUE(grafted.ok()) << describe(grafted, Operation::graft, files.path("ev/boot.img"), files.model());
    EXPECT_EQ(readFile(victims), Bytes8({1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(files.path("victim")), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(files.journal()));
    EXPECT_EQ(readFile(files.image()), files.newImage());
}

// Swapped before the journal's folder is opened (after the image was), the folder the
// path leads to holds another file: the graft is refused with nothing written, and no
// journal is left where no opening of the image would find it.
int openThenSwapFolderOfJournal(const char* path, int flags) {
    if ((flags & O_DIRECTORY) != 0) swapFolderOnce();
    return realSystemCalls().openFile(path, flags);
}

TEST_P(Atomic, AFolderSwappedAsTheGraftBeginsIsRefused) {
    const Files files(GetParam());
    const std::string victims = victimFolderBeside(files);
    fs::copy_file(files.image(), files.path("victim/boot.img"));
    systemCalls().openFile = openThenSwapFolderOfJournal;
    const Outcome grafted = graftAtomically(files, {}, files.path("ev/boot.img"));
    systemCalls() = realSystemCalls();
    EXPECT_TRUE(swapFrom.empty());
    EXPECT_EQ(grafted.reason, Reason::imageMoved) << describe(grafted, Operation::graft, "ev/boot.img", "model");
    EXPECT_EQ(readFile(files.image()), files.oldImage());
    EXPECT_EQ(readFile(files.path("victim/boot.img")), files.oldImage());
    EXPECT_EQ(readFile(victims), Bytes8({1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(files.path("victim")), fs::directory_iterator()), 2);
    EXPECT_FALSE(fs::exists(files.journal()));
}

// An atomic graft where the file system has no unnamed files: its journal is made at the
// partial name.
Outcome graftWithoutUnnamedFiles(const Files& files) {
    Injection without;
    without.noUnnamedFiles = true;
    const Injected noUnnamedFiles(without);
    return graftAtomically(files);
}

// Where the journal is made at the partial name, a file there that this graft did not
// make (another user's, or no regular file) is neither removed nor written: the graft is
// refused, naming it.
TEST_P(Atomic, AFileAtThePartialNameThatTheGraftDidNotMakeStays) {
    const Files files(GetParam());
    const std::string partial = files.journal() + ".new";
    fs::create_symlink("elsewhere", partial);
    const Outcome grafted = graftWithoutUnnamedFiles(files);
    EXPECT_EQ(grafted.reason, Reason::journalUnwritable) << describe(grafted, Operation::graft, files.image(), "model");
    EXPECT_EQ(grafted.systemError, EEXIST);
    EXPECT_EQ(grafted.journalPath, partial);
    EXPECT_TRUE(fs::is_symlink(partial));
    EXPECT_FALSE(fs::exists(files.journal()));
    EXPECT_EQ(readFile(files.image()), files.oldImage());
}

// What a graft by root stopped before naming its journal left at the partial name is the
// image's owner's (the journal is given the image's owner): the next graft clears it, as
// recovery does, rather than be refused by it.
TEST_P(Atomic, WhatAGraftByRootLeftAtThePartialNameIsClearedByTheNext) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to graft an image of another user's";
    const Files files(GetParam());
    const std::string partial = files.journal() + ".new";
    writeFile(partial, {1, 2, 3});
    ASSERT_EQ(::chown(files.image().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(partial.c_str(), 65534, 65534), 0);
    const Outcome grafted = graftWithoutUnnamedFiles(files);
    EXPECT_TRUE(grafted.ok()) << describe(grafted, Operation::graft, files.image(), "model");
    EXPECT_EQ(files.state(), "new");
}

// A mark that leads to a folder this user may not look into may lead to this file's
// journal: every opening by the name is refused, naming the place, with nothing written.
TEST_P(Atomic, AMarkThatLeadsWhereThisUserMayNotLookRefuses) {
    const Files files(GetParam());
    const std::string second = files.path("second.img");
    ASSERT_EQ(::link(files.image().c_str(), second.c_str()), 0);
    const std::string hidden = fs::absolute(files.path("private/.boot.img.imagegraft-journal")).string();
    ASSERT_EQ(::setxattr(second.c_str(), journalMark, hidden.data(), hidden.size(), 0), 0);
    systemCalls().statPath = hiddenFolderLook;
    const Outcome listed = ImageLister().open(second.c_str());
    const Outcome grafted = graftModel(second.c_str(), files.model().c_str());
    const Outcome recovered = recoverUnfinished(second.c_str());
    systemCalls() = realSystemCalls();
    for (const Outcome& outcome : {listed, grafted, recovered}) {
        EXPECT_EQ(outcome.reason, Reason::journalUnreadable) << describe(outcome, Operation::list, second);
        EXPECT_EQ(outcome.systemError, EACCES);
        EXPECT_EQ(outcome.journalPath, hidden);
    }
    EXPECT_EQ(readFile(files.image()), files.oldImage());
    EXPECT_EQ(markOf(second), hidden);
}

int noAttributes(int, const char*, const void*, std::size_t) {
    errno = ENOTSUP;
    return -1;
}

// Where a file of several names cannot carry the mark, an atomic graft of it is refused
// with nothing written and nothing left; one of a file of one name needs none.
TEST_P(Atomic, AFileOfSeveralNamesThatCannotBeMarkedIsRefused) {
    const Files files(GetParam());
    systemCalls().writeAttribute = noAttributes;
    const Outcome alone = graftAtomically(files);
    EXPECT_TRUE(alone.ok()) << describe(alone, Operation::graft, files.image(), files.model());
    files.restore();
    ASSERT_EQ(::link(files.image().c_str(), files.path("second.img").c_str()), 0);
    const Outcome refusal = graftAtomically(files);
    systemCalls() = realSystemCalls();
    EXPECT_EQ(refusal.reason, Reason::namesUnmarked);
    EXPECT_EQ(refusal.systemError, ENOTSUP);
    EXPECT_EQ(refusal.imageNames, 2U);
    EXPECT_EQ(files.state(), "old +second.img");
    const std::string said = describe(refusal, Operation::graft, files.image(), files.model());
    EXPECT_NE(said.find("2 names"), std::string::npos) << said;
    EXPECT_NE(said.find("nothing was written"), std::string::npos) << said;
}

// A graft that reported success is never undone, whichever name the image is reached by
// and however the finished image is put in place: killed through one name, finished
// through another, then opened by the first.
TEST_P(Atomic, FinishedGraftIsNeverUndoneByAnotherName) {
    const Files files(GetParam());
    struct Finish {
        const char* name;
        std::function<void(const Files&)> make;  // finishes the graft left torn
        Reason then;                             // what the next opening by the image's name says
    };
    const std::vector<Finish> finishes = {
        {"throughTheLinksTarget", [](const Files& f) {
             // Killed through a link; the target grafted by its own name.
             fs::rename(f.image(), f.path("target.img"));
             fs::create_symlink("target.img", f.image());
             EXPECT_TRUE(graftModel(f.path("target.img").c_str(), f.model().c_str()).ok());
         }, Reason::ok},
        {"throughASecondHardLink", [](const Files& f) {
             fs::create_hard_link(f.image(), f.path("other.img"));
             EXPECT_TRUE(graftModel(f.path("other.img").c_str(), f.model().c_str()).ok());
             fs::remove(f.path("other.img"));
         }, Reason::ok},
        {"copiedInPlace", [](const Files& f) { writeFile(f.image(), f.newImage()); }, Reason::ok},
        {"renamedIn", [](const Files& f) {
             writeFile(f.path("finished.img"), f.newImage());
             fs::rename(f.path("finished.img"), f.image());
         }, Reason::journalStale},
    };
    for (const Finish& finish : finishes) {
        files.restore();
        // Torn, its journal named after the file itself.
        leaveTorn(files);
        if (std::string(finish.name) == "throughTheLinksTarget") {
            const Bytes8 torn = readFile(files.image()), journal = readFile(files.journal());
            fs::remove(files.journal());
            finish.make(files);
            EXPECT_FALSE(fs::exists(files.journal()));
            writeFile(files.path("target.img"), torn);
            writeFile(journalPlaceOf(files.path("target.img")).journal, journal);
            ::chmod(journalPlaceOf(files.path("target.img")).journal.c_str(), 0600);
            // The journal of a graft through the link is the target's: a graft by the
            // target's own name finds it first, then grafts.
            EXPECT_TRUE(graftModel(files.path("target.img").c_str(), files.model().c_str()).ok());
            const Outcome listed = ImageLister().open(files.image().c_str());
            EXPECT_TRUE(listed.ok()) << finish.name;
            EXPECT_EQ(readFile(files.path("target.img")), files.newImage()) << finish.name;
            EXPECT_FALSE(fs::exists(journalPlaceOf(files.path("target.img")).journal)) << finish.name;
            fs::remove(files.image());
            fs::rename(files.path("target.img"), files.image());
            continue;
        }
        finish.make(files);
        const Bytes8 finished = readFile(files.image());
        ASSERT_EQ(finished, files.newImage()) << finish.name;
        const Outcome outcome = recoverUnfinished(files.image().c_str());
        EXPECT_EQ(outcome.reason, finish.then) << finish.name << ": " << describe(outcome, Operation::recover, files.image());
        EXPECT_EQ(readFile(files.image()), files.newImage()) << finish.name;
        if (finish.then == Reason::ok) {
            EXPECT_EQ(outcome.recovery, Recovery::completed) << finish.name;
        }
        fs::remove(files.journal());
    }
}

// Through a link to the image, a graft's journal is the file's own: ".boot.img..."
// beside boot.img, never ".current.img..." beside the link.
TEST_P(Atomic, JournalIsNamedAfterTheFileALinkLeadsTo) {
    const Files files(GetParam());
    fs::create_directory(files.path("links"));
    fs::create_symlink("../boot.img", files.path("links/current.img"));
    fs::create_symlink("current.img", files.path("links/again.img"));
    for (long at = 0;; ++at) {
        files.restore();
        if (!killedAt(at, Strike::endMidway, [&] { return graftAtomically(files, {}, files.path("links/again.img")); })) break;
        if (files.state().rfind("torn", 0) == 0) break;
    }
    EXPECT_TRUE(fs::exists(files.journal()));
    EXPECT_FALSE(fs::exists(journalPlaceOf(files.path("links/again.img")).journal));
    EXPECT_FALSE(fs::exists(journalPlaceOf(files.path("links/current.img")).journal));
    const Outcome listed = ImageLister().open(files.image().c_str());
    EXPECT_TRUE(listed.ok());
    EXPECT_EQ(listed.recovery, Recovery::rolledBack);
    EXPECT_EQ(files.state(), "old +links");
}

// A file system without locks: every flock fails with ENOLCK.
Injection withoutLocks() {
    Injection with = injection::failing(-1, ENOLCK, {Call::lock});
    with.strikes = [](Call, int) { return true; };
    return with;
}

// Without locks another process may be grafting the image: no atomic graft, and a journal
// found there is finished only by an explicit recovery.
TEST_P(Atomic, FileSystemWithoutLocksHasNoAtomicGraft) {
    const Files files(GetParam());
    Outcome grafted, checked;
    {
        const Injected noLocks(withoutLocks());
        grafted = graftAtomically(files);
        checked = checkGraft(files.image().c_str(), files.model().c_str(), {}, {}, true);
    }
    EXPECT_EQ(grafted.reason, Reason::locksUnsupported);
    EXPECT_EQ(checked.reason, Reason::locksUnsupported);
    EXPECT_EQ(files.state(), "old");
    leaveTorn(files);
    std::vector<Outcome> refused;
    Outcome recovered;
    {
        const Injected noLocks(withoutLocks());
        for (const Opening& opening : openings()) {
            if (std::string(opening.name) != "recover") refused.push_back(opening.open(files));
        }
        recovered = recoverUnfinished(files.image().c_str());
    }
    for (const Outcome& outcome : refused) {
        EXPECT_EQ(outcome.reason, Reason::graftUnfinished);
        EXPECT_EQ(outcome.systemError, ENOLCK);
    }
    EXPECT_FALSE(refused.empty());
    EXPECT_TRUE(recovered.ok());
    EXPECT_EQ(files.state(), "old");
}

// A full disk under a sparse section: the blocks never written are still holes, and a
// write into a hole finds no space. The undo and the recovery write only the blocks that
// were written, which have their space.
std::set<std::pair<std::uint64_t, std::uint64_t>> allocated;  // (inode, block)
std::uint64_t imageInode = 0;
std::uint64_t roomLeft = 0;

ssize_t fullDisk(int fd, const void* from, std::size_t count, off_t offset) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_ino != imageInode) return realSystemCalls().writeAt(fd, from, count, offset);
    const auto at = static_cast<std::uint64_t>(offset);
    for (std::uint64_t b = at / block; b * block < at + count; ++b) {
        if (allocated.count({info.st_ino, b})) continue;
        if (roomLeft == 0) {
            errno = ENOSPC;
            return -1;
        }
        --roomLeft;
        allocated.insert({info.st_ino, b});
    }
    return realSystemCalls().writeAt(fd, from, count, offset);
}

TEST(AtomicFullDisk, SparseSectionIsUndoneAndNeedsNoSpaceToRecover) {
    ScratchDir dir;
    TestImage image;
    image.sections = {{"boot", 4096}, {"model.dlm", 1u << 20, 0x20, true}, {"rootfs", 4096}};
    writeImage(dir.path("boot.img"), image);
    writePatternFile(dir.path("big.dlm"), 512u << 10);
    const Bytes8 before = readFile(dir.path("boot.img"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.path("boot.img").c_str(), &info), 0);
    imageInode = info.st_ino;
    allocated.clear();
    roomLeft = 40;  // 160 KiB of the model's 512 KiB
    systemCalls().writeAt = fullDisk;
    GraftOptions options;
    options.atomic = true;
    const Outcome grafted = graftModel(dir.path("boot.img").c_str(), dir.path("big.dlm").c_str(), options);
    const Outcome listed = ImageLister().open(dir.path("boot.img").c_str());
    systemCalls() = realSystemCalls();
    EXPECT_EQ(grafted.reason, Reason::undone) << describe(grafted, Operation::graft, dir.path("boot.img"));
    EXPECT_EQ(grafted.cause, Reason::writeFailed);
    EXPECT_EQ(grafted.causeError, ENOSPC);
    EXPECT_TRUE(listed.ok());
    EXPECT_EQ(listed.recovery, Recovery::none);
    EXPECT_EQ(readFile(dir.path("boot.img")), before);
}

int folderTurnedReadOnly(int folder, const char* name) {
    if (std::string_view(name).ends_with(".imagegraft-journal")) {
        errno = EACCES;
        return -1;
    }
    return realSystemCalls().removeIn(folder, name);
}

// An atomic graft that fails and is undone, in a folder that turned read-only since it
// began: the image is as it was and durable, which the refusal says, and only the journal
// is left, which the next opening removes without writing anything.
int syncsMade = 0;
int failTheImagesSync(int fd) {
    if (++syncsMade == 2) {  // the journal's, then the image's
        errno = EIO;
        return -1;
    }
    return realSystemCalls().syncData(fd);
}

TEST_P(Atomic, AnUndoThatCannotRemoveTheJournalSaysTheImageIsAsItWas) {
    const Files files(GetParam());
    syncsMade = 0;
    systemCalls().syncData = failTheImagesSync;
    systemCalls().removeIn = folderTurnedReadOnly;
    const Outcome grafted = graftAtomically(files);
    systemCalls() = realSystemCalls();
    EXPECT_EQ(grafted.reason, Reason::journalKept) << describe(grafted, Operation::graft, files.image(), "model");
    EXPECT_EQ(grafted.cause, Reason::syncFailed);
    EXPECT_EQ(grafted.systemError, EACCES);
    EXPECT_FALSE(grafted.mayBePartlyWritten());
    EXPECT_EQ(files.state(), "old +.boot.img.imagegraft-journal");
    const Outcome recovered = recoverUnfinished(files.image().c_str());
    EXPECT_TRUE(recovered.ok()) << describe(recovered, Operation::recover, files.image());
    EXPECT_EQ(recovered.recovery, Recovery::discarded);
    EXPECT_EQ(files.state(), "old");
}

// A folder that turned read-only after a kill: the image is finished once, and every
// later opening finds it whole, writes nothing, and says that only the journal is left.
TEST_P(Atomic, JournalThatCannotBeRemovedCostsNoSecondRollBack) {
    const Files files(GetParam());
    leaveTorn(files);
    Outcome first, second;
    std::vector<Recorded> again;
    record([&] {
        systemCalls().removeIn = folderTurnedReadOnly;
        first = recoverUnfinished(files.image().c_str());
    });
    again = record([&] {
        systemCalls().removeIn = folderTurnedReadOnly;
        second = recoverUnfinished(files.image().c_str());
    });
    EXPECT_EQ(files.state(), "old +.boot.img.imagegraft-journal");
    for (const Outcome& outcome : {first, second}) {
        EXPECT_EQ(outcome.reason, Reason::journalKept);
        EXPECT_EQ(outcome.systemError, EACCES);
        EXPECT_FALSE(outcome.mayBePartlyWritten());
    }
    EXPECT_EQ(first.recovery, Recovery::rolledBack);
    EXPECT_EQ(second.recovery, Recovery::discarded);
    EXPECT_TRUE(std::none_of(again.begin(), again.end(), [](const Recorded& r) { return r.op == Op::write; }));
    const Outcome finally = recoverUnfinished(files.image().c_str());
    EXPECT_TRUE(finally.ok());
    EXPECT_EQ(files.state(), "old");
}

int openReadOnlyFileSystem(const char* path, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY && !fs::is_directory(path)) {
        errno = EROFS;
        return -1;
    }
    return realSystemCalls().openFile(path, flags);
}

TEST_P(Atomic, ImageThatCannotBeWrittenKeepsItsUnfinishedGraftAndSaysSo) {
    const Files files(GetParam());
    leaveTorn(files);
    const Bytes8 torn = readFile(files.image());
    systemCalls().openFile = openReadOnlyFileSystem;
    ImageLister lister;
    const Outcome listed = lister.open(files.image().c_str());
    const Outcome recovered = recoverUnfinished(files.image().c_str());
    systemCalls() = realSystemCalls();
    for (const Outcome& outcome : {listed, recovered}) {
        EXPECT_EQ(outcome.reason, Reason::graftUnfinished);
        EXPECT_EQ(outcome.systemError, EROFS);  // whose words name no one who could write it
    }
    EXPECT_EQ(readFile(files.image()), torn);
    EXPECT_TRUE(fs::exists(files.journal()));
}

int noRoom(const char* path, struct statvfs* info) {
    const int done = realSystemCalls().spaceOf(path, info);
    info->f_bavail = 0;
    return done;
}

// A file system whose names are long enough for the image's, not for its journal's.
int shortNames(const char* path, struct statvfs* info) {
    const int done = realSystemCalls().spaceOf(path, info);
    info->f_namemax = 16;
    return done;
}

// Names long enough for the journal's (".boot.img.imagegraft-journal"), not for the
// partial name it is made at without unnamed files.
int namesForTheJournalOnly(const char* path, struct statvfs* info) {
    const int done = realSystemCalls().spaceOf(path, info);
    info->f_namemax = 30;
    return done;
}

int readOnlyFolder(const char*, int) {
    errno = EROFS;
    return -1;
}

// check --atomic answers whether the journal can be made: a folder that cannot take it
// is a refusal, with nothing made; so is the graft's own try.
TEST_P(Atomic, CheckSaysWhenTheFolderCannotTakeTheJournal) {
    const Files files(GetParam());
    struct Case {
        const char* name;
        std::function<void()> hook;
        int error;
        bool noProc = false;  // the journal is made at the partial name
    };
    for (const Case& c : {Case{"full", [] { systemCalls().spaceOf = noRoom; }, ENOSPC},
                          Case{"readOnly", [] { systemCalls().accessPath = readOnlyFolder; }, EROFS},
                          Case{"shortNames", [] { systemCalls().spaceOf = shortNames; }, ENAMETOOLONG},
                          Case{"shortNamesForThePartialName", [] { systemCalls().spaceOf = namesForTheJournalOnly; },
                               ENAMETOOLONG, true}}) {
        Injection without;
        without.noProc = c.noProc;
        const Injected proc(without);
        c.hook();
        const Outcome checked = checkGraft(files.image().c_str(), files.model().c_str(), {}, {}, true);
        const Outcome plain = checkGraft(files.image().c_str(), files.model().c_str());
        systemCalls() = realSystemCalls();
        EXPECT_EQ(checked.reason, Reason::journalUnwritable) << c.name;
        EXPECT_EQ(checked.systemError, c.error) << c.name;
        EXPECT_TRUE(plain.ok()) << c.name;
        EXPECT_EQ(files.state(), "old") << c.name;
    }
}

// ---- Failures of an atomic graft ----

// Fails the atomic graft's call `at` (counted over opens, reads, writes, syncs,
// removals) with error, and says what was left; "" when the graft made fewer calls.
std::string failAt(const Files& files, long at, int error, Outcome& outcome) {
    long made = 0;
    {
        const Injected injected(injection::failing(
            at, error, {Call::create, Call::open, Call::read, Call::write, Call::sync, Call::syncAll, Call::remove,
                        Call::reserve}));
        outcome = graftAtomically(files);
        made = injected.made();
    }
    return made <= at ? std::string() : files.state();
}

// Fails each call in turn: the old image, the new one, or one that the next opening
// rolls back.
void failureSweep(const Files& files) {
    for (const int error : {EIO, ENOSPC}) {
        long refused = 0;
        for (long at = 0;; ++at) {
            files.restore();
            Outcome outcome;
            const std::string state = failAt(files, at, error, outcome);
            if (state.empty()) break;
            refused += outcome.ok() ? 0 : 1;
            const std::string what = "call " + std::to_string(at) + ": " + std::string(reasonName(outcome.reason)) +
                                     " (" + describe(outcome, Operation::graft, files.image(), files.model()) + ")";
            if (outcome.ok()) {
                EXPECT_EQ(state, "new") << what;
            } else if (outcome.reason == Reason::commitUnsynced) {
                EXPECT_EQ(state, "new") << what;
            } else if (outcome.reason == Reason::undoFailed) {
                // The journal is kept, and the next opening rolls back.
                EXPECT_TRUE(recoverUnfinished(files.image().c_str()).ok()) << what;
                EXPECT_EQ(files.state(), "old") << what;
            } else {
                EXPECT_EQ(state, "old") << what;
                EXPECT_FALSE(outcome.mayBePartlyWritten()) << what;
                EXPECT_EQ(outcome.reason == Reason::undone ? outcome.causeError : outcome.systemError, error) << what;
            }
        }
        EXPECT_GT(refused, 0) << "no failed call was ever said";
    }
}

TEST_P(Atomic, EveryFailedCallEndsWithTheOldImageOrIsRolledBackLater) {
    failureSweep(Files(GetParam()));
}

// A model past the step at which the graft asks the disk to write ahead, under the kill
// sweep, the power-loss states (the first two samples of each point, nothing and
// everything pending on the disk, and two drawn) and the failure sweep: no size class of
// the graft goes unproven.
TEST(AtomicLongModel, SweepsReachPastTheWritebackStep) {
    TestImage image;
    image.sections = {{"boot", 3000}, {"model.dlm", 2'300'000}, {"rootfs", 4096}};
    const Files files(Fixture{"PastTheWritebackStep", image, 2'200'001});
    std::vector<std::string> wrong = killSweep(files);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    files.restore();
    Outcome done;
    const std::vector<Recorded> calls = record([&] { done = graftAtomically(files); });
    ASSERT_TRUE(done.ok());
    wrong = powerLossSweep(files, calls, true, {}, 4);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    failureSweep(files);
}

TEST_P(Atomic, StoppedOrShrunkModelMidwayIsUndone) {
    const Files files(GetParam());
    // Stopped at each chance it has: before the journal, while it is written, while the model is.
    for (int allowed = 0;; ++allowed) {
        files.restore();
        int asked = 0;
        const Outcome outcome = graftAtomically(files, [&] { return asked++ >= allowed; });
        if (outcome.ok()) break;
        EXPECT_TRUE(outcome.reason == Reason::stopped || outcome.reason == Reason::undone) << allowed;
        EXPECT_TRUE(outcome.reason == Reason::stopped || outcome.cause == Reason::stoppedMidway) << allowed;
        EXPECT_EQ(files.state(), "old") << allowed;
    }
    // The model changed after the journal took its checksums: undone, never torn. (A
    // model that fits the copy buffer is held in memory, and what was read is written.)
    files.restore();
    int asked = 0;
    const Bytes8 model = readFile(files.model());
    if (model.size() <= copyBufferSize) return;
    const Outcome changed = graftAtomically(files, [&] {
        if (++asked == 2 + static_cast<int>(model.size() / journalPiece)) {
            Bytes8 other = model;
            other.back() ^= 0xff;
            writeFile(files.model(), other);
        }
        return false;
    });
    writeFile(files.model(), model);
    EXPECT_EQ(changed.reason, Reason::undone);
    EXPECT_EQ(changed.cause, Reason::modelFailedMidway);
    EXPECT_EQ(files.state(), "old");
}

// ---- Sharing, as real users ----

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
// Ids of no account on the machine: as real to the kernel as any.
constexpr uid_t owner = 61235, stranger = 61236;
constexpr gid_t shared = 61234;

// work, in a child that runs as uid with gid and groups; what work said, or "could not
// become the user".
std::string asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<std::string()>& work) {
    const ChildSaid child = inChild([&] {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            return std::string("could not become the user");
        }
        return work();
    });
    return child.exited ? child.said : "the child failed: " + child.said;
}

// An image and its model in a folder of folderOwner:folderGroup with folderMode, the image
// imageOwner:imageGroup with imageMode.
struct SharedFiles {
    SharedFiles(uid_t folderOwner, gid_t folderGroup, mode_t folderMode, uid_t imageOwner, gid_t imageGroup,
                mode_t imageMode) {
        ::chmod(dir.root().c_str(), 0755);
        folder = dir.path("shared");
        fs::create_directory(folder);
        image = folder + "/boot.img";
        model = folder + "/model.dlm";
        TestImage layout;
        layout.sections = {{"kernel", 4000}, {"model.dlm", 200'000}, {"rootfs", 64}};
        writeImage(image, layout);
        old = readFile(image);
        writeFile(model, patternBytes(150'001, 0x5a));
        ok = ::chown(folder.c_str(), folderOwner, folderGroup) == 0 && ::chmod(folder.c_str(), folderMode) == 0 &&
             ::chown(image.c_str(), imageOwner, imageGroup) == 0 && ::chmod(image.c_str(), imageMode) == 0 &&
             ::chmod(model.c_str(), 0644) == 0;
    }
    std::string journal() const { return journalPlaceOf(image).journal; }
    // Killed halfway through a write of the model into the image, as whoever runs it.
    bool leaveTorn(const std::function<void()>& become = {}) const {
        for (long at = 0;; ++at) {
            writeFile(image, old);
            if (!killedAt(at, Strike::endMidway, [&] {
                    if (become) become();
                    GraftOptions options;
                    options.atomic = true;
                    return graftModel(image.c_str(), model.c_str(), options);
                })) {
                return false;
            }
            if (readFile(image) != old && fs::exists(journal())) return true;
        }
    }
    ScratchDir dir;
    std::string folder, image, model;
    Bytes8 old;
    bool ok = false;
};

std::string recoveredAs(uid_t uid, gid_t gid, std::vector<gid_t> groups, const SharedFiles& files) {
    return asUser(uid, gid, std::move(groups), [&] {
        const Outcome outcome = ImageLister().open(files.image.c_str());
        if (!outcome.ok()) return describe(outcome, Operation::list, files.image);
        return std::string(outcome.recovery == Recovery::rolledBack ? "rolled back" : "not rolled back") +
               (readFile(files.image) == files.old ? ", old" : ", not old") +
               (fs::exists(files.journal()) ? ", journal left" : "");
    });
}

// Root's graft of a user's image, killed: the journal is the user's, with no more
// permission than the image, and the user finishes it.
// A folder the user may make files in but not read (mode 0733) cannot be synced by
// them: check --atomic says so, as the graft does, and neither writes anything.
TEST(AtomicSharing, AFolderTheUserMayNotReadIsRefusedByCheckAsByTheGraft) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand the files to a user";
    SharedFiles files(0, 0, 0733, nobody, nogroup, 0644);
    ASSERT_TRUE(files.ok);
    const std::string said = asUser(nobody, nogroup, {}, [&] {
        GraftOptions options;
        options.atomic = true;
        const Outcome checked = checkGraft(files.image.c_str(), files.model.c_str(), {}, {}, true);
        const Outcome grafted = graftModel(files.image.c_str(), files.model.c_str(), options);
        return std::string(reasonName(checked.reason)) + " " + std::to_string(checked.systemError) + ", " +
               std::string(reasonName(grafted.reason)) + " " + std::to_string(grafted.systemError);
    });
    const std::string refused = "journalUnwritable " + std::to_string(EACCES);
    EXPECT_EQ(said, refused + ", " + refused);
    EXPECT_EQ(readFile(files.image), files.old);
    EXPECT_FALSE(fs::exists(files.journal()));
}

TEST(AtomicSharing, RootsGraftOfAUsersImageIsFinishedByTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to graft a user's image and become the user";
    SharedFiles files(nobody, nogroup, 0755, nobody, nogroup, 0640);
    ASSERT_TRUE(files.ok);
    ASSERT_TRUE(files.leaveTorn());
    struct stat journal {};
    ASSERT_EQ(::stat(files.journal().c_str(), &journal), 0);
    EXPECT_EQ(journal.st_uid, nobody);
    EXPECT_EQ(journal.st_gid, nogroup);
    EXPECT_EQ(journal.st_mode & ~mode_t{0640} & 07777, 0u) << std::oct << journal.st_mode;
    EXPECT_EQ(recoveredAs(nobody, nogroup, {}, files), "rolled back, old");
}

// In a folder of the image's group that only its members may write, one member's journal
// is finished by the image's owner.
TEST(AtomicSharing, GroupMembersJournalIsFinishedByTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the shared folder and become its members";
    SharedFiles files(0, shared, 02770, owner, shared, 0660);
    ASSERT_TRUE(files.ok);
    ASSERT_TRUE(files.leaveTorn([&] {
        const gid_t groups[] = {shared};
        if (::setgroups(1, groups) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(9);
    }));
    struct stat journal {};
    ASSERT_EQ(::stat(files.journal().c_str(), &journal), 0);
    EXPECT_EQ(journal.st_uid, nobody);
    EXPECT_EQ(journal.st_gid, shared);
    EXPECT_EQ(recoveredAs(owner, shared, {shared}, files), "rolled back, old");
}

// In a sticky folder anyone may write (/tmp), a file someone else put at the journal's
// name neither blocks the owner nor is ever applied; an atomic graft, which needs its
// name, is refused with nothing written and says who owns it.
TEST(AtomicSharing, StrangersFileInAStickyFolderNeverBlocksTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become the owner and the stranger";
    SharedFiles files(0, 0, 01777, owner, owner, 0644);
    ASSERT_TRUE(files.ok);
    ASSERT_TRUE(files.leaveTorn());
    // The torn image's journal, taken by the stranger, as a stranger could have made it.
    ASSERT_EQ(::chown(files.journal().c_str(), stranger, stranger), 0);
    const Bytes8 torn = readFile(files.image), planted = readFile(files.journal());
    const std::string said = asUser(owner, owner, {}, [&] {
        std::string words;
        const Outcome listed = ImageLister().open(files.image.c_str());
        words += std::string(reasonName(listed.reason)) + (listed.recovery == Recovery::ignored ? " ignored" : "");
        if (readFile(files.image) != torn) words += " written";
        GraftOptions options;
        options.atomic = true;
        const Outcome atomic = graftModel(files.image.c_str(), files.model.c_str(), options);
        words += ", " + std::string(reasonName(atomic.reason));
        if (describe(atomic, Operation::graft, files.image, files.model).find(std::to_string(stranger)) != std::string::npos) {
            words += " naming " + std::to_string(stranger);
        }
        if (readFile(files.image) != torn) words += " written";
        const Outcome plain = graftModel(files.image.c_str(), files.model.c_str());
        words += ", " + std::string(reasonName(plain.reason));
        return words;
    });
    EXPECT_EQ(said, "ok ignored, journalUntrusted naming 61236, ok");
    EXPECT_EQ(readFile(files.journal()), planted);
}

// The checksums a journal holds are the same on every x86-64 processor, whichever
// instructions compute them here.
TEST(Checksum, IsXxh3WhateverTheProcessor) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{100}, journalBlock, copyBufferSize + 5}) {
        const Bytes8 bytes = patternBytes(length, 0x21);
        EXPECT_EQ(checksumOf(bytes.data(), bytes.size()), XXH3_64bits(bytes.data(), bytes.size())) << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, Atomic, testing::ValuesIn(fixtures()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
