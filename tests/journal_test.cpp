// The atomic graft, its mark and its journal. Two proofs that a crash leaves the old image
// or the new one, byte for byte, with no mark left once it is recovered:
// - killed at every call: the graft (and then its recovery) is stopped in a child
//   process before, after and in the middle of each call that changes a file, a name or
//   the mark;
// - every power-loss state: the graft's calls are recorded, and each state that a disk
//   may hold after a power loss at each point is built and recovered. Nothing is durable
//   until synced: a file's data by fdatasync or fsync of it, its extended attributes by
//   fsync of it alone, a name by fsync of its folder; until then each 4 KiB block written
//   may or may not have reached the disk, in any of the versions written, the mark any
//   of the versions set since its last fsync, and any prefix of the folder's name changes.
// Each runs through every kind of name the image is reached by after the crash (the
// graft's own, a link, a second hard link, a rename, a move, a name removed, a copy made
// with cp -a), and each is also run on a graft with one step of its order left out
// (through the system-call table), and must then find a torn image or a wrong outcome.
// And the journal's other promises: it is applied only to its image, only when the mark
// names it, and a graft that fails once it began writing is rolled back before it
// returns.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

#include "child.h"
#include "image/checksum.h"
#include "image/extract.h"
#include "image/graft.h"
#include "image/image.h"
#include "image/journal/format.h"
#include "image/journal/mark.h"
#include "image/listing.h"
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
    bool fill = false;  // the graft makes the rest of the model section zero
};

void PrintTo(const Fixture& f, std::ostream* out) { *out << f.name; }

std::vector<Fixture> fixtures() {
    TestImage small;
    small.sections = {{"kernel", 4000}, {"model.dlm", 300}, {"rootfs", 64}};
    TestImage streamed;  // a model read in three pieces, its start in the middle of a block
    streamed.sections = {{"boot", 5000}, {"model.dlm", 2 * journalPiece + 200'000}, {"rootfs", 4096}};
    return {{"ModelInsideTwoBlocks", small, 200}, {"StreamedModel", streamed, 2 * journalPiece + 150'001}};
}

// The image's mark as it is set, or "" when it has none.
std::string markOf(const std::string& path) {
    std::string value(longestMark, '\0');
    const ssize_t got = ::getxattr(path.c_str(), markAttribute, value.data(), value.size());
    return got < 0 ? std::string() : value.substr(0, static_cast<std::size_t>(got));
}

bool isJournalName(const std::string& name) { return name.find(journalSuffix) != std::string::npos; }

// Whether the file at path is a journal an atomic graft made of the file whose stat is image.
bool isJournalOf(const std::string& path, const struct stat& image) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0 || !S_ISREG(found.st_mode)) return false;
    const Bytes8 bytes = readFileRange(path, 0, journalHeaderSize);
    if (bytes.size() < journalHeaderSize) return false;
    HeaderBytes header{};
    std::copy(bytes.begin(), bytes.end(), header.begin());
    const auto parsed = parseHeader(header);
    return parsed && parsed->version == journalVersion && parsed->identity.inode == image.st_ino;
}

// The image and its model in the folder "in" of a scratch folder, so that the folder itself
// can be renamed, and names made beside it.
class Files {
public:
    explicit Files(const Fixture& f) {
        fs::create_directory(folder());
        writeImage(image(), f.image);
        old_ = readFile(image());
        const ImageLayout layout = layOut(f.image);
        std::uint64_t sectionLength = 0;
        for (std::size_t s = 0; s < f.image.sections.size(); ++s) {
            if (f.image.sections[s].name == "model.dlm") {
                start_ = layout.sectionStarts[s];
                sectionLength = f.image.sections[s].length;
            }
        }
        const Bytes8 bytes = patternBytes(f.modelLength, 0x5a);
        writeFile(model(), bytes);
        new_ = old_;
        const auto at = new_.begin() + static_cast<long>(start_);
        std::copy(bytes.begin(), bytes.end(), at);
        fill_ = f.fill;
        if (fill_) std::fill(at + static_cast<long>(bytes.size()), at + static_cast<long>(sectionLength), 0);
    }
    std::string folder() const { return dir_.path("in"); }
    std::string image() const { return path("boot.img"); }
    std::string model() const { return path("model.dlm"); }
    std::string journal() const { return usualJournalPath(image()); }
    std::string path(const std::string& name) const { return folder() + "/" + name; }
    std::string outside(const std::string& name) const { return dir_.path(name); }
    const fs::path& root() const { return dir_.root(); }
    const Bytes8& oldImage() const { return old_; }
    const Bytes8& newImage() const { return new_; }
    std::uint64_t start() const { return start_; }
    // How the graft of the model is made, atomic or not.
    GraftOptions options() const {
        GraftOptions options;
        options.request.fill = fill_;
        return options;
    }
    // The old image without a mark, and nothing at a journal's name beside it, nor beside
    // the other name given.
    void restore(const std::string& beside = {}) const {
        writeFile(image(), old_);
        (void)::removexattr(image().c_str(), markAttribute);  // none there: ENODATA
        for (const fs::path& folder : {fs::path(folder()), fs::path(beside).parent_path()}) {
            if (folder.empty()) continue;
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (isJournalName(entry.path().filename().string())) fs::remove_all(entry.path());
            }
        }
    }
    // The folder's names other than the image and the model, sorted.
    std::vector<std::string> debris() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            if (name != "boot.img" && name != "model.dlm") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // "old", "new" or "torn" for the image at where, "+mark" when it carries one, and what
    // is left beside the image.
    std::string state(const std::string& where = {}) const {
        const std::string at = where.empty() ? image() : where;
        const Bytes8 now = readFile(at);
        std::string said = now == old_ ? "old" : now == new_ ? "new" : "torn";
        if (!markOf(at).empty()) said += " +mark";
        for (const std::string& name : debris()) said += " +" + name;
        return said;
    }

private:
    ScratchDir dir_;
    Bytes8 old_, new_;
    std::uint64_t start_ = 0;
    bool fill_ = false;
};

Outcome graftAtomically(const Files& files, const StopRequest& stop = {}, const std::string& through = {}) {
    GraftOptions options = files.options();
    options.atomic = true;
    options.stop = stop;
    return graftModel((through.empty() ? files.image() : through).c_str(), files.model().c_str(), options);
}

class Atomic : public testing::TestWithParam<Fixture> {};

TEST_P(Atomic, GraftsWholeAndLeavesNoJournalNorMark) {
    const Files files(GetParam());
    const Outcome done = graftAtomically(files);
    ASSERT_TRUE(done.ok()) << describe(done, Operation::graft, files.image(), files.model());
    EXPECT_EQ(files.state(), "new");
    EXPECT_EQ(done.recovery, Recovery::none);
}

// ---- Killed at every call ----

// The calls that change a file, a name or the mark, or open or close one, and the look at
// the mount, counted and killed at.
const injection::Calls changing = {Call::open,    Call::create, Call::write,          Call::sync,
                                   Call::syncAll, Call::close,  Call::link,           Call::remove,
                                   Call::reserve, Call::chown,  Call::writeAttribute, Call::removeAttribute,
                                   Call::mountOf};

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

// What a recovery said: "none" (ok, nothing to do), "recovered" (ok, something done), or
// the refusal in words.
using Recover = std::function<std::string(const std::string& path)>;

std::string saidOf(const Outcome& outcome, const std::string& path) {
    if (!outcome.ok())
        return std::string(reasonName(outcome.reason)) + ": " + describe(outcome, Operation::recover, path);
    return outcome.recovery == Recovery::none ? "none" : "recovered";
}

std::string recoverHere(const std::string& path) { return saidOf(recoverUnfinished(path.c_str()), path); }

// How the names of the image are changed around a crash: the name the graft goes through,
// made before it ("" the image's own), and after the crash what is done to the names and
// the name the image is recovered by (the one the graft went through when none), put back
// once it is judged.
struct Names {
    const char* name;
    std::function<std::string(const Files&)> graftThrough = {};
    std::function<std::string(const Files&)> then = {};
    std::function<void(const Files&)> putBack = {};
    // Before the recovery, a plain graft of the same model by the name recovered by: it
    // finishes what was cut off first, and the recovery must then keep its model.
    bool plainGraftFirst = false;
    // Before the recovery, a copy of the image made with cp -a: it carries the mark, and
    // every opening of it is refused and changes no journal.
    bool copied = false;
};

std::vector<Names> names() {
    const auto link = [](const Files& f) {
        const std::string to = f.path("current.img");
        if (!fs::is_symlink(to)) fs::create_symlink("boot.img", to);
        return to;
    };
    const auto second = [](const Files& f) {
        const std::string to = f.path("other.img");
        if (!fs::exists(to)) fs::create_hard_link(f.image(), to);
        return to;
    };
    const auto firstOfTwo = [second](const Files& f) {
        (void)second(f);
        return f.image();
    };
    const auto rename = [](std::string from, std::string to) {
        return std::pair{[from, to](const Files& f) {
                             fs::create_directories(fs::path(f.outside(to)).parent_path());
                             fs::rename(f.outside(from), f.outside(to));
                             return f.outside(to);
                         },
                         [from, to](const Files& f) { fs::rename(f.outside(to), f.outside(from)); }};
    };
    const auto renamed = rename("in/boot.img", "in/renamed.img");
    const auto moved = rename("in/boot.img", "elsewhere/boot.img");
    const auto folderRenamed = rename("in", "renamed");
    return {
        {"theGraftsOwnName"},
        {"graftedThroughALink", link},
        {"recoveredThroughALink", {}, link},
        {"graftedThroughASecondHardLink", second},
        {"recoveredThroughASecondHardLink", firstOfTwo, second},
        {"finishedThroughASecondHardLink", firstOfTwo, second, {}, true},
        {"renamedAfterwards", {}, renamed.first, renamed.second},
        {"movedToAnotherFolder", {}, moved.first, moved.second},
        {"folderRenamedAfterwards",
         {},
         [folderRenamed](const Files& f) { return folderRenamed.first(f) + "/boot.img"; },
         folderRenamed.second},
        {"theGraftsOfTwoNamesRemoved", second,
         [](const Files& f) {
             fs::remove(f.path("other.img"));
             return f.image();
         }},
        {"theOtherOfTwoNamesRemoved", firstOfTwo,
         [](const Files& f) {
             fs::remove(f.image());
             return f.path("other.img");
         },
         [](const Files& f) { fs::create_hard_link(f.path("other.img"), f.image()); }},
        {"copiedWithCpA", {}, {}, {}, false, true},
        // A file at the usual journal name that the graft did not make: it takes another.
        {"theUsualJournalNameTaken",
         [](const Files& f) {
             if (!fs::is_symlink(f.journal())) fs::create_symlink("elsewhere", f.journal());
             return f.image();
         }},
    };
}

// The bytes of every file at a journal's name in the image's folder.
std::map<std::string, Bytes8> journalsBeside(const Files& files) {
    std::map<std::string, Bytes8> journals;
    for (const std::string& name : files.debris()) {
        if (isJournalName(name) && fs::is_regular_file(fs::symlink_status(files.path(name)))) {
            journals[name] = readFile(files.path(name));
        }
    }
    return journals;
}

// A copy of the image made with cp -a carries its mark, which names the image's journal:
// every opening of the copy is refused as journalElsewhere and writes nothing; an explicit
// recovery takes the copy's region only when it is old or new whole; none of it touches
// the image's journal. What went wrong, or "".
std::string copyRefused(const Files& files) {
    const std::string copy = files.path("copy.img");
    const auto journals = journalsBeside(files);
    const std::string command = "cp -a '" + files.image() + "' '" + copy + "'";
    if (std::system(command.c_str()) != 0) return "cp -a failed; ";
    const std::string mark = markOf(copy);
    const Bytes8 before = readFile(copy);
    std::string wrong;
    const Outcome listed = ImageLister().open(copy.c_str());
    if (mark.empty() ? !listed.ok() : listed.reason != Reason::journalElsewhere) {
        wrong += "the copy's listing: " + std::string(reasonName(listed.reason)) + "; ";
    }
    if (readFile(copy) != before || markOf(copy) != mark) wrong += "the copy's listing wrote it; ";
    const Outcome recovered = recoverUnfinished(copy.c_str());
    const Bytes8 now = readFile(copy);
    if (recovered.ok() ? (now != files.oldImage() && now != files.newImage()) || !markOf(copy).empty()
                       : recovered.reason != Reason::journalElsewhere || now != before || markOf(copy) != mark) {
        wrong += "the copy's recovery: " + std::string(reasonName(recovered.reason)) + "; ";
    }
    if (journalsBeside(files) != journals) wrong += "the image's journal was changed through its copy; ";
    fs::remove(copy);
    return wrong;
}

// What a recovery by `where` left, as the sweeps judge it: "" when it was not refused and
// the image is old (or new, when it must be), carries no mark, and no journal of it that
// the recoverer's graft (or, for root, the owner's) could have left is left at the names
// a journal is given beside where; otherwise what was found. Any other file there no mark
// names (no journal of this image, one beside another name, another writer's leftover):
// never applied, never blocking.
std::string misjudged(const Files& files, const std::string& where, const std::string& said, bool mustBeNew,
                      uid_t recoverer) {
    const bool refused = said != "none" && said != "recovered";
    const Bytes8 now = readFile(where);
    std::string state = now == files.oldImage() ? "old" : now == files.newImage() ? "new" : "torn";
    if (!markOf(where).empty()) state += " +mark";
    struct stat image {};
    const std::string own = fs::canonical(where).string(), folder = fs::path(own).parent_path().string();
    for (std::size_t index = 0; index < journalNames; ++index) {
        const std::string left = folder + "/" + journalName(own, index);
        struct stat found {};
        if (::stat(where.c_str(), &image) != 0 || ::lstat(left.c_str(), &found) != 0 || !isJournalOf(left, image)) {
            continue;
        }
        // What another writer's graft left is theirs to remove.
        if (found.st_uid == recoverer || (recoverer == 0 && found.st_uid == image.st_uid)) state += " +" + left;
    }
    if (!refused && (state == "new" || (state == "old" && !mustBeNew))) return "";
    return state + " (" + said + ")";
}

// Who grafts and who recovers: this process, or a user.
struct Writers {
    const char* name = "this process";
    std::function<void()> becomeGrafter = [] {};
    Recover recover = recoverHere;
    uid_t recoverer = ::geteuid();
};

// After a kill or a power loss: the names changed as by says, the image recovered and
// judged, the names put back. What went wrong, or "". mustBeNew: the graft said it was done.
std::string afterwards(const Files& files, const Names& by, const std::string& graftedBy, const Writers& as,
                       bool mustBeNew = false) {
    const std::string where = by.then ? by.then(files) : graftedBy;
    std::string wrong = by.copied ? copyRefused(files) : std::string();
    if (by.plainGraftFirst) {
        const Outcome plain = graftModel(where.c_str(), files.model().c_str(), files.options());
        if (!plain.ok()) wrong += "the plain graft: " + std::string(reasonName(plain.reason)) + "; ";
        mustBeNew = true;
    }
    const std::string said = as.recover(where);
    wrong += misjudged(files, where, said, mustBeNew, as.recoverer);
    // A graft that said it was done, or one that a plain graft finished, leaves nothing to
    // recover.
    if (mustBeNew && said != "none") wrong += " recovered after it was done: " + said;
    if (by.putBack) by.putBack(files);
    return wrong;
}

// Kills the graft at each of its calls in each way, then changes the names as by says and
// recovers: what was wrong, for each call. with says what else the file system does.
std::vector<std::string> killSweep(const Files& files, const Names& by = {"theGraftsOwnName"},
                                   const Injection& with = {}, const Writers& as = {}) {
    std::vector<std::string> wrong;
    for (const Strike how : killWays) {
        for (long at = 0;; ++at) {
            files.restore();
            const std::string graftBy = by.graftThrough ? by.graftThrough(files) : files.image();
            const bool killed = killedAt(
                at, how,
                [&] {
                    as.becomeGrafter();
                    return graftAtomically(files, {}, graftBy);
                },
                with);
            if (!killed) {
                if (at == 0) wrong.push_back("way " + std::to_string(int(how)) + ": the graft was never killed");
                break;
            }
            const std::string said = afterwards(files, by, graftBy, as);
            if (!said.empty()) {
                wrong.push_back("call " + std::to_string(at) + " way " + std::to_string(int(how)) + ": " + said);
            }
        }
    }
    return wrong;
}

// The names made by a sweep, removed between sweeps.
void removeNamesMade(const Files& files) {
    for (const char* name : {"current.img", "other.img", "renamed.img", "copy.img"}) fs::remove(files.path(name));
    fs::remove_all(files.outside("elsewhere"));
}

TEST_P(Atomic, KilledAtAnyCallRecoversToOldOrNewByEveryName) {
    const Files files(GetParam());
    for (const Names& by : names()) {
        const std::vector<std::string> wrong = killSweep(files, by);
        EXPECT_TRUE(wrong.empty()) << by.name << ": " << testing::PrintToString(wrong);
        removeNamesMade(files);
    }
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

// Whether fd is open on a file at a journal's name.
bool onAJournal(Call, int fd) {
    std::string target(4096, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    return got > 0 && target.substr(0, static_cast<std::size_t>(got)).find(journalSuffix) != std::string::npos;
}

// The journal's old bytes lost (its entries, which are read back before the image is
// written, kept): a graft killed while it writes the image leaves it torn.
TEST_P(Atomic, KillSweepFindsTheImageTornWhenTheJournalHoldsNoOldBytes) {
    const Files files(GetParam());
    Injection noOldBytes;
    noOldBytes.drops = [](Call call, int fd) { return call == Call::write && onAJournal(call, fd); };
    noOldBytes.dropsFrom = oldBytesAt(files.start(), GetParam().modelLength);
    const std::vector<std::string> wrong = killSweep(files, {"theGraftsOwnName"}, noOldBytes);
    EXPECT_TRUE(std::any_of(wrong.begin(), wrong.end(), [](const std::string& w) {
        return w.find(": torn") != std::string::npos;
    })) << testing::PrintToString(wrong);
}

// ---- Every power-loss state ----

constexpr std::size_t block = journalBlock;

enum class Op { write, size, syncFile, syncWhole, syncFolder, create, remove, mark, owner, mode };

struct Recorded {
    Recorded(Op what, std::string where, std::uint64_t at = 0, Bytes8 written = {}, std::uint64_t size = 0)
        : op(what), path(std::move(where)), offset(at), bytes(std::move(written)), length(size) {}
    Op op;
    std::string path;  // the file, or for syncFolder the folder
    std::uint64_t offset;
    Bytes8 bytes;
    std::uint64_t length;     // size; mark: 1 set (to bytes), 0 removed; owner: uid; mode, create: the bits
    std::uint64_t group = 0;  // owner: gid
};

std::vector<Recorded> recorded;
std::map<int, std::string> openPaths;
// The image's path: a file opened by another of its names is recorded as the image.
std::string recordedImage;
// A sync that a test leaves out: true skips it (syncFile, syncWhole or syncFolder of path).
std::function<bool(Op sync, const std::string& path)> leaveOut;

// The path with its links resolved: the file a call reached, by whichever name.
std::string absolute(const char* path) { return fs::weakly_canonical(fs::absolute(path)).string(); }

struct RecordHooks {
    static int open(const char* path, int flags) {
        const int fd = realSystemCalls().openFile(path, flags);
        struct stat opened {
        }, image{};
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
        if (fd >= 0) {
            openPaths[fd] = within(folder, name);
            recorded.push_back({Op::create, openPaths[fd], 0, {}, mode});
        }
        return fd;
    }
    static int changeOwner(int fd, uid_t owner, gid_t group) {
        const int done = realSystemCalls().changeOwner(fd, owner, group);
        if (done == 0) {
            Recorded given{Op::owner, openPaths[fd], 0, {}, owner};
            given.group = group;
            recorded.push_back(given);
        }
        return done;
    }
    static int changeMode(int fd, mode_t mode) {
        const int done = realSystemCalls().changeMode(fd, mode);
        if (done == 0) recorded.push_back({Op::mode, openPaths[fd], 0, {}, mode});
        return done;
    }
    static ssize_t write(int fd, const void* from, std::size_t count, off_t offset) {
        const ssize_t done = realSystemCalls().writeAt(fd, from, count, offset);
        if (done > 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(from);
            recorded.push_back(
                {Op::write, openPaths[fd], static_cast<std::uint64_t>(offset), Bytes8(bytes, bytes + done)});
        }
        return done;
    }
    static int reserve(int fd, off_t length) {
        const int done = realSystemCalls().reserve(fd, length);
        if (done == 0) recorded.push_back({Op::size, openPaths[fd], 0, {}, static_cast<std::uint64_t>(length)});
        return done;
    }
    static int sync(int fd) {
        if (leaveOut && leaveOut(Op::syncFile, openPaths[fd])) return 0;
        const int done = realSystemCalls().syncData(fd);
        if (done == 0) recorded.push_back({Op::syncFile, openPaths[fd]});
        return done;
    }
    static int syncAll(int fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return realSystemCalls().syncAll(fd);
        const Op op = S_ISDIR(info.st_mode) ? Op::syncFolder : Op::syncWhole;
        if (leaveOut && leaveOut(op, openPaths[fd])) return 0;
        const int done = realSystemCalls().syncAll(fd);
        if (done == 0) recorded.push_back({op, openPaths[fd]});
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
    calls.changeOwner = RecordHooks::changeOwner;
    calls.changeMode = RecordHooks::changeMode;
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

// One file as the disk holds it: what is durable, and the versions of each block, of its
// size and of its mark written since.
struct DiskFile {
    Bytes8 durable;
    std::map<std::uint64_t, std::vector<Bytes8>> pendingBlocks;  // block index: versions in order
    std::vector<std::uint64_t> pendingSizes;
    Bytes8 latest;  // what a reader sees now
    // The file's mark (empty: none): only an fsync of the file makes it durable, never an
    // fdatasync; until then any of the versions set since may be on the disk.
    Bytes8 durableMark;
    std::vector<Bytes8> pendingMarks;
    // Its owner and permission bits as last given (-1: as made by this process).
    long owner = -1, group = -1, mode = -1;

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
        if (!pendingMarks.empty()) durableMark = pendingMarks.back();
        pendingMarks.clear();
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

template <typename Choose>
const Bytes8& crashMark(const DiskFile& file, Choose choose) {
    const std::size_t pick = choose(file.pendingMarks.size() + 1);
    return pick == 0 ? file.durableMark : file.pendingMarks[pick - 1];
}

struct NameChange {
    bool create;
    std::string path;
};

// The disk replayed up to a point of the recorded calls.
struct Disk {
    std::map<std::string, DiskFile> files;  // by path: only the image and journals are written
    std::set<std::string> durableNames;
    std::vector<NameChange> pendingNames;  // made durable, in order, by an fsync of their folder
    std::set<std::string> latestNames;

    void apply(const Recorded& r) {
        DiskFile& file = files[r.path];
        switch (r.op) {
            case Op::write: file.write(r.offset, r.bytes); break;
            case Op::size: file.resize(r.length); break;
            case Op::syncFile: file.sync(); break;
            case Op::syncWhole: file.syncWhole(); break;
            case Op::mark: file.pendingMarks.push_back(r.length == 1 ? r.bytes : Bytes8()); break;
            case Op::owner:
                file.owner = static_cast<long>(r.length);
                file.group = static_cast<long>(r.group);
                break;
            case Op::mode: file.mode = static_cast<long>(r.length); break;
            case Op::syncFolder: {
                const std::string folder = r.path + "/";
                std::vector<NameChange> left;
                for (const NameChange& change : pendingNames) {
                    if (change.path.rfind(folder, 0) == 0 &&
                        change.path.find('/', folder.size()) == std::string::npos) {
                        if (change.create) durableNames.insert(change.path);
                        else durableNames.erase(change.path);
                    } else {
                        left.push_back(change);
                    }
                }
                pendingNames = left;
                break;
            }
            case Op::create:
                file = DiskFile();
                file.mode = static_cast<long>(r.length & ~currentUmask());
                latestNames.insert(r.path);
                pendingNames.push_back({true, r.path});
                break;
            case Op::remove:
                latestNames.erase(r.path);
                pendingNames.push_back({false, r.path});
                break;
        }
    }
    static mode_t currentUmask() {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }
};

// Builds the crash states at each point of the recorded calls (sampled where too many),
// and for each changes the names as by says and recovers: what was wrong (a refusal, a
// torn image, a mark or a journal left, or the old image, or a recovery at all, after the
// graft had said that it was done).
std::vector<std::string> powerLossSweep(const Files& files, const std::vector<Recorded>& calls, bool doneAtEnd,
                                        const Names& by = {"theGraftsOwnName"}, const Writers& as = {},
                                        int samples = 48) {
    std::vector<std::string> wrong;
    Disk disk;
    const std::string image = absolute(files.image().c_str());
    disk.files[image].durable = disk.files[image].latest = files.oldImage();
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
                if (change.create) names.insert(change.path);
                else names.erase(change.path);
            }
            files.restore();
            const std::string graftedBy = by.graftThrough ? by.graftThrough(files) : files.image();
            for (const std::string& name : names) {
                const DiskFile& file = disk.files[name];
                writeFile(name, crashContent(file, choose));
                if (name == image) continue;
                if (file.owner >= 0) {
                    EXPECT_EQ(::chown(name.c_str(), uid_t(file.owner), gid_t(file.group)), 0);
                }
                if (file.mode >= 0) {
                    EXPECT_EQ(::chmod(name.c_str(), mode_t(file.mode)), 0);
                }
            }
            const Bytes8& mark = crashMark(disk.files[image], choose);
            if (!mark.empty()) {
                EXPECT_EQ(::setxattr(image.c_str(), markAttribute, mark.data(), mark.size(), 0), 0);
            }
            const std::string said = afterwards(files, by, graftedBy, as, doneAtEnd && point == calls.size());
            if (!said.empty()) {
                wrong.push_back("after call " + std::to_string(point) + ", sample " + std::to_string(sample) + ": " +
                                said);
                break;
            }
        }
    }
    return wrong;
}

TEST_P(Atomic, EveryPowerLossStateRecoversToOldOrNewByEveryName) {
    const Files files(GetParam());
    for (const Names& by : names()) {
        files.restore();
        const std::string graftBy = by.graftThrough ? by.graftThrough(files) : files.image();
        Outcome done;
        const std::vector<Recorded> calls = record([&] { done = graftAtomically(files, {}, graftBy); }, files.image());
        ASSERT_TRUE(done.ok()) << by.name;
        // Every sample for the graft's own name, fewer for the others.
        const int samples = by.graftThrough || by.then || by.copied ? 12 : 48;
        const std::vector<std::string> wrong = powerLossSweep(files, calls, true, by, {}, samples);
        EXPECT_TRUE(wrong.empty()) << by.name << ": " << testing::PrintToString(wrong);
        removeNamesMade(files);
    }
}

// An image torn by a graft killed halfway through writing the model, its mark and its
// journal.
void leaveTorn(const Files& files, const std::string& through = {}) {
    for (long at = 0;; ++at) {
        files.restore(through);
        if (!killedAt(at, Strike::endMidway, [&] { return graftAtomically(files, {}, through); })) break;
        if (files.state(through).rfind("torn", 0) == 0) return;
    }
    FAIL() << "no call of the graft leaves the image torn";
}

TEST_P(Atomic, EveryPowerLossStateOfARecoveryRecoversAgain) {
    const Files files(GetParam());
    leaveTorn(files);
    const Bytes8 tornImage = readFile(files.image()), journal = readFile(files.journal());
    const std::string mark = markOf(files.image());
    ASSERT_FALSE(mark.empty());
    Outcome recovered;
    const std::vector<Recorded> calls = record([&] { recovered = recoverUnfinished(files.image().c_str()); });
    ASSERT_EQ(recovered.recovery, Recovery::rolledBack);
    // Replayed from the torn image, its mark and its journal, all durable.
    const std::string image = absolute(files.image().c_str()), journalPath = absolute(files.journal().c_str());
    std::vector<Recorded> fromTorn{{Op::write, image, 0, tornImage},
                                   {Op::mark, image, 0, Bytes8(mark.begin(), mark.end()), 1},
                                   {Op::create, journalPath, 0, {}, 0600},
                                   {Op::write, journalPath, 0, journal},
                                   {Op::syncWhole, image},
                                   {Op::syncFile, journalPath},
                                   {Op::syncFolder, absolute(files.folder().c_str())}};
    const std::size_t setUp = fromTorn.size();
    fromTorn.insert(fromTorn.end(), calls.begin(), calls.end());
    std::vector<std::string> wrong = powerLossSweep(files, fromTorn, false);
    // Before the set-up is durable the image is torn without a mark or a journal: not a
    // state a graft leaves.
    std::erase_if(wrong, [&](const std::string& w) {
        return std::stoul(w.substr(std::string("after call ").size())) < setUp;
    });
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

bool isJournalPath(const std::string& path) { return isJournalName(fs::path(path).filename().string()); }

// Each of the five syncs of the order left out through the table: the journal's data, its
// folder, the image's after the mark is set, the image's data, the image's after the mark
// is removed. Each must then leave a state the sweep finds wrong.
TEST_P(Atomic, PowerLossSweepFindsEachSyncLeftOut) {
    const Files files(GetParam());
    const std::string image = absolute(files.image().c_str());
    struct LeftOut {
        const char* name;
        std::function<bool(Op, const std::string&, int& imageSyncs)> skip;
    };
    const std::vector<LeftOut> order = {
        {"journal's fdatasync",
         [](Op op, const std::string& path, int&) { return op == Op::syncFile && isJournalPath(path); }},
        {"folder's fsync", [](Op op, const std::string&, int&) { return op == Op::syncFolder; }},
        {"image's fsync after the mark",
         [image](Op op, const std::string& path, int& n) { return op == Op::syncWhole && path == image && ++n == 1; }},
        {"image's fdatasync",
         [image](Op op, const std::string& path, int&) { return op == Op::syncFile && path == image; }},
        {"image's fsync after the mark's removal",
         [image](Op op, const std::string& path, int& n) { return op == Op::syncWhole && path == image && ++n == 2; }},
    };
    for (const LeftOut& left : order) {
        files.restore();
        int imageSyncs = 0;
        bool skipped = false;
        leaveOut = [&](Op op, const std::string& path) {
            const bool skip = left.skip(op, path, imageSyncs);
            skipped = skipped || skip;
            return skip;
        };
        Outcome done;
        const std::vector<Recorded> calls = record([&] { done = graftAtomically(files); }, files.image());
        leaveOut = {};
        ASSERT_TRUE(done.ok()) << left.name;
        EXPECT_TRUE(skipped) << "the graft made no " << left.name;
        EXPECT_FALSE(powerLossSweep(files, calls, true).empty()) << "without the " << left.name;
    }
}

// ---- What an interrupted graft leaves, and who may act on it ----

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
        {"list",
         [](const Files& f) {
             ImageLister lister;
             return lister.open(f.image().c_str());
         },
         "old"},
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
    bool headerWhole;   // it still matches the mark: what it covers can be told
    bool entriesWhole;  // and which blocks are old or new
    std::function<void(Bytes8&)> apply;
};

std::vector<Damage> damages(std::uint64_t oldAt, std::uint64_t length) {
    const auto flip = [](std::size_t at) { return [at](Bytes8& j) { j.at(at) ^= 0x10; }; };
    const auto cut = [](std::size_t to) { return [to](Bytes8& j) { j.resize(to); }; };
    const auto old = static_cast<std::size_t>(oldAt), end = static_cast<std::size_t>(oldAt + length);
    return {
        {"headerMagic", false, false, flip(0)},     {"headerVersion", false, false, flip(8)},
        {"headerRegion", false, false, flip(50)},   {"headerChecksum", false, false, flip(121)},
        {"firstEntryOld", true, false, flip(130)},  {"firstEntryNew", true, false, flip(140)},
        {"firstOldByte", true, true, flip(old)},    {"lastOldByte", true, true, flip(end - 1)},
        {"cutToNothing", false, false, cut(0)},     {"cutInHeader", false, false, cut(100)},
        {"cutAfterHeader", true, false, cut(130)},  {"cutInOldBytes", true, true, cut(old + 1)},
        {"cutByOneByte", true, true, cut(end - 1)}, {"longerByOneByte", true, true, [](Bytes8& j) { j.push_back(0); }},
    };
}

// A journal that no longer matches its mark is no journal of the image's (journalMissing);
// one that matches but does not check whole is used only as far as it checks. Either is
// kept beside an image that needs old bytes it cannot give, with the mark and nothing
// written; an explicit recovery then takes the region when it is old or new whole.
TEST_P(Atomic, DamagedJournalIsNeverThrownAwayBesideAWrittenImage) {
    const Files files(GetParam());
    leaveTorn(files);
    const Bytes8 torn = readFile(files.image()), journal = readFile(files.journal());
    const std::string mark = markOf(files.image());
    const std::uint64_t length = GetParam().modelLength;
    for (const Damage& damage : damages(oldBytesAt(files.start(), length), length)) {
        for (const std::string was : {"old", "torn", "new"}) {
            const std::string what = damage.name + " beside the " + was + " image";
            writeFile(files.image(), was == "old" ? files.oldImage() : was == "new" ? files.newImage() : torn);
            ASSERT_EQ(::setxattr(files.image().c_str(), markAttribute, mark.data(), mark.size(), 0), 0);
            Bytes8 damaged = journal;
            damage.apply(damaged);
            writeFile(files.journal(), damaged);
            const Bytes8 image = readFile(files.image());
            if (!damage.headerWhole) {
                // An opening never looks at the region itself.
                const Outcome listed = ImageLister().open(files.image().c_str());
                EXPECT_EQ(listed.reason, Reason::journalMissing) << what;
                EXPECT_EQ(readFile(files.image()), image) << what;
            }
            const Outcome outcome = recoverUnfinished(files.image().c_str());
            if (outcome.ok()) {
                EXPECT_EQ(readFile(files.image()), was == "new" ? files.newImage() : files.oldImage()) << what;
                EXPECT_EQ(markOf(files.image()), "") << what;
                if (damage.headerWhole) {
                    EXPECT_NE(outcome.journalDamage, JournalDamage::none) << what;
                } else {
                    EXPECT_EQ(outcome.recovery, was == "new" ? Recovery::regionNew : Recovery::regionOld) << what;
                }
            } else {
                EXPECT_EQ(outcome.reason, damage.headerWhole ? Reason::journalDamaged : Reason::journalMissing) << what;
                EXPECT_EQ(readFile(files.image()), image) << what;
                EXPECT_EQ(readFile(files.journal()), damaged) << what;
                EXPECT_EQ(markOf(files.image()), mark) << what;
            }
            // What can be told is acted on; a torn image is never called whole.
            if (was != "torn") {
                EXPECT_TRUE(outcome.ok()) << what << ": " << describe(outcome, Operation::recover, files.image());
            }
            if (was == "torn" && !damage.entriesWhole) {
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
        const auto from = static_cast<long>(b * block),
                   to = static_cast<long>(std::min<std::uint64_t>((b + 1) * block, torn.size()));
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

// What lies beside the image, each name with what it is: a file's bytes, a link's target.
std::map<std::string, std::string> besideTheImage(const Files& files) {
    std::map<std::string, std::string> found;
    for (const std::string& name : files.debris()) {
        const fs::path at = files.path(name);
        const fs::file_status status = fs::symlink_status(at);
        if (fs::is_symlink(status)) {
            found[name] = "link to " + fs::read_symlink(at).string();
        } else if (fs::is_regular_file(status)) {
            const Bytes8 bytes = readFile(at);
            found[name] = "file " + std::to_string(checksumOf(bytes.data(), bytes.size()));
        } else {
            found[name] = fs::is_directory(status) ? "folder" : "other";
        }
    }
    return found;
}

// What is put at the journal's name in place of the journal of a graft cut off, whose mark
// is gone: nothing an atomic graft of this user's could have left there.
struct Planted {
    const char* name;
    std::function<bool(const Files&)> plant;  // false: cannot be made here (skipped)
};

std::vector<Planted> planted() {
    return {
        {"link",
         [](const Files& f) {
             fs::rename(f.journal(), f.path("real"));
             fs::create_symlink("real", f.journal());
             return true;
         }},
        {"secondName", [](const Files& f) { return ::link(f.journal().c_str(), f.path("second").c_str()) == 0; }},
        {"anotherUsers",
         [](const Files& f) { return ::geteuid() == 0 && ::chown(f.journal().c_str(), 65534, 65534) == 0; }},
        {"anotherFilesJournal",
         [](const Files& f) {
             Bytes8 journal = readFile(f.journal());
             HeaderBytes bytes{};
             std::copy(journal.begin(), journal.begin() + journalHeaderSize, bytes.begin());
             JournalHeader header = *parseHeader(bytes);
             header.identity.inode ^= 1;
             bytes = headerBytes(header);
             std::copy(bytes.begin(), bytes.end(), journal.begin());
             writeFile(f.journal(), journal);
             return true;
         }},
        {"pipe",
         [](const Files& f) {
             fs::remove(f.journal());
             return ::mkfifo(f.journal().c_str(), 0600) == 0;
         }},
        {"folder",
         [](const Files& f) {
             fs::remove(f.journal());
             return fs::create_directory(f.journal());
         }},
    };
}

// A file at the journal's name that no mark names is never applied and never blocks: each
// opening goes on as though it were not there and leaves it as it is, and an atomic graft
// takes another name that begins with the usual one.
TEST_P(Atomic, AFileAtTheJournalsNameThatNoMarkNamesIsNeverApplied) {
    const Files files(GetParam());
    leaveTorn(files);
    const Bytes8 torn = readFile(files.image()), journal = readFile(files.journal());
    for (const Planted& plant : planted()) {
        for (const Opening& opening : openings()) {
            const std::string what = std::string(plant.name) + ", " + opening.name;
            files.restore();
            writeFile(files.image(), torn);
            writeFile(files.journal(), journal);
            if (!plant.plant(files)) break;
            const auto before = besideTheImage(files);
            const Outcome outcome = opening.open(files);
            EXPECT_TRUE(outcome.ok()) << what << ": " << describe(outcome, Operation::graft, files.image());
            EXPECT_EQ(outcome.recovery, Recovery::none) << what;
            const bool grafts = std::string(opening.after) == "new";
            EXPECT_EQ(readFile(files.image()), grafts ? files.newImage() : torn) << what;
            EXPECT_EQ(markOf(files.image()), "") << what;
            EXPECT_EQ(besideTheImage(files), before) << what;
            if (std::string(opening.name) == "atomicGraft") {
                const std::string usual = usualJournalName("boot.img"), took = fs::path(outcome.journalPath).filename();
                EXPECT_TRUE(took.rfind(usual, 0) == 0 && took != usual) << what << ": " << outcome.journalPath;
            }
        }
        for (const char* made : {"real", "second"}) fs::remove(files.path(made));
    }
}

// Remade with another layout or other bytes at its path, the image is never written by its
// journal: the file at the path carries the mark (written over in place) and its region
// is neither old nor new, or its layout is not the journal's (journalStale, kept); or it
// is another file, which carries no mark, and the journal is never looked at.
TEST_P(Atomic, JournalIsNeverAppliedToAnotherImageAtItsPath) {
    const Files files(GetParam());
    struct Rebuild {
        const char* name;
        std::function<void(const Files&)> make;
        Reason then;
    };
    const std::vector<Rebuild> rebuilds = {
        {"copiedOver",
         [](const Files& f) {
             Bytes8 other = f.oldImage();
             for (std::size_t i = 0; i < 64; ++i) other[f.start() + i] ^= 0xff;
             writeFile(f.image(), other);
         },
         Reason::journalStale},
        {"renamedOver",
         [](const Files& f) {
             Bytes8 other = f.oldImage();
             other[f.start() + 1] ^= 0x01;
             writeFile(f.path("new.img"), other);
             fs::rename(f.path("new.img"), f.image());
         },
         Reason::ok},
        // Torn still, whose region an explicit recovery cannot take as old or new.
        {"otherLength",
         [](const Files& f) {
             Bytes8 longer = readFile(f.image());
             longer.push_back(0);
             writeFile(f.image(), longer);
         },
         Reason::journalStale},
        {"otherTable",
         [](const Files& f) {
             Bytes8 other = readFile(f.image());
             other.back() ^= 0x01;  // the last byte of the name list
             writeFile(f.image(), other);
         },
         Reason::journalStale},
    };
    for (const Rebuild& rebuild : rebuilds) {
        leaveTorn(files);
        const Bytes8 journal = readFile(files.journal());
        rebuild.make(files);
        const Bytes8 image = readFile(files.image());
        const Outcome outcome = recoverUnfinished(files.image().c_str());
        EXPECT_EQ(outcome.reason, rebuild.then) << rebuild.name;
        EXPECT_EQ(outcome.recovery, Recovery::none) << rebuild.name;
        EXPECT_EQ(readFile(files.image()), image) << rebuild.name;
        EXPECT_EQ(readFile(files.journal()), journal) << rebuild.name;
    }
}

// The mark's journal, as the mark names it.
std::string markedJournal(const std::string& image) {
    const auto mark = parseMark(markOf(image));
    return mark ? mark->journal : std::string();
}

// A graft cut off through one name of a file of several names is finished by each other
// name, through the file's mark. A plain graft through the second name finishes it before
// it writes, so that its model is never undone later: a model new in its first blocks and
// old in its last, which looks like part of the graft that was cut off.
TEST_P(Atomic, EveryNameOfAFileFinishesTheGraftCutOff) {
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
    writeFile(files.outside("mixed.dlm"), mixedModel);

    struct ByAnotherName {
        const char* name;
        std::function<Outcome()> open;
        const Bytes8* after;
    };
    const std::vector<ByAnotherName> others = {
        {"recover", [&] { return recoverUnfinished(second.c_str()); }, &files.oldImage()},
        {"list", [&] { return ImageLister().open(second.c_str()); }, &files.oldImage()},
        {"graftOfAnotherModel", [&] { return graftModel(second.c_str(), files.outside("mixed.dlm").c_str()); }, &mixed},
    };
    for (const ByAnotherName& opening : others) {
        leaveTorn(files);
        ASSERT_EQ(markedJournal(second), fs::canonical(files.folder()).string() + "/" + usualJournalName("boot.img"))
            << opening.name;
        const Outcome outcome = opening.open();
        ASSERT_TRUE(outcome.ok()) << opening.name << ": " << describe(outcome, Operation::recover, second);
        EXPECT_EQ(outcome.recovery, Recovery::rolledBack) << opening.name;
        EXPECT_FALSE(fs::exists(files.journal())) << opening.name;
        EXPECT_EQ(markOf(files.image()), "") << opening.name;
        // By the first name, nothing is left to finish, and nothing is undone.
        const Outcome first = ImageLister().open(files.image().c_str());
        EXPECT_TRUE(first.ok()) << opening.name;
        EXPECT_EQ(first.recovery, Recovery::none) << opening.name;
        EXPECT_EQ(readFile(files.image()), *opening.after) << opening.name;
    }
}

// The mark is followed to its journal whatever lies where it was made, and to the same
// journal name beside the name opened when the folder it named was renamed since.
TEST_P(Atomic, TheMarkIsFoundPastADecoyAndAfterTheFolderIsRenamed) {
    const Files files(GetParam());
    fs::create_directory(files.outside("sub"));
    const std::string through = files.outside("sub/a.img"), other = files.outside("sub/b.img");
    ASSERT_EQ(::link(files.image().c_str(), through.c_str()), 0);
    ASSERT_EQ(::link(files.image().c_str(), other.c_str()), 0);
    // Renamed, and a link left where the mark leads: the journal beside the name is found.
    leaveTorn(files, through);
    ASSERT_TRUE(fs::exists(usualJournalPath(through)));
    fs::rename(files.outside("sub"), files.outside("moved"));
    fs::create_directory(files.outside("sub"));
    fs::create_symlink(files.model(), files.outside("sub/.a.img.imagegraft-journal"));  // the decoy
    Outcome listed = ImageLister().open(files.outside("moved/b.img").c_str());
    EXPECT_TRUE(listed.ok()) << describe(listed, Operation::list, files.outside("moved/b.img"));
    EXPECT_EQ(listed.recovery, Recovery::rolledBack);
    EXPECT_EQ(readFile(files.image()), files.oldImage());
    EXPECT_FALSE(fs::exists(files.outside("moved/.a.img.imagegraft-journal")));
    EXPECT_TRUE(fs::is_symlink(files.outside("sub/.a.img.imagegraft-journal")));

    // Through a link to the folder, the mark names the folder the link led to then, its
    // links resolved: the link switched to another folder later still finds it.
    fs::create_directory_symlink("moved", files.outside("current"));
    leaveTorn(files, files.outside("current/a.img"));
    EXPECT_EQ(markedJournal(files.image()),
              fs::canonical(files.outside("moved")).string() + "/.a.img.imagegraft-journal");
    fs::remove(files.outside("current"));
    fs::create_directory_symlink("sub", files.outside("current"));
    listed = ImageLister().open(files.outside("current/../moved/b.img").c_str());
    EXPECT_EQ(listed.recovery, Recovery::rolledBack) << describe(listed, Operation::list, "moved/b.img");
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

// The folder "victim" beside the image's folder, holding a journal of an image of the
// same name, and the link "ev" to the image's folder (by the name given), to be switched
// to it: the victim's journal.
std::string victimFolderBeside(const Files& files, const std::string& folder = "in") {
    fs::create_directory(files.outside("victim"));
    const std::string victims = files.outside("victim/.boot.img.imagegraft-journal");
    writeFile(victims, {1, 2, 3});
    fs::create_directory_symlink(folder, files.outside("ev"));
    swapFrom = files.outside("ev");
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
    // The folder renamed since: the journal is looked for beside the name opened, through ev.
    fs::rename(files.folder(), files.outside("real"));
    const std::string victims = victimFolderBeside(files, "real");
    systemCalls().openIn = openThenSwapFolder;
    const Outcome recovered = recoverUnfinished(files.outside("ev/boot.img").c_str());
    systemCalls() = realSystemCalls();
    EXPECT_TRUE(swapFrom.empty());
    EXPECT_TRUE(recovered.ok()) << describe(recovered, Operation::recover, files.outside("ev/boot.img"));
    EXPECT_EQ(recovered.recovery, Recovery::rolledBack);
    EXPECT_EQ(readFile(victims), Bytes8({1, 2, 3}));
    EXPECT_FALSE(fs::exists(files.outside("real/.boot.img.imagegraft-journal")));
    EXPECT_EQ(readFile(files.outside("real/boot.img")), files.oldImage());
    fs::rename(files.outside("real"), files.folder());
}

// So is the folder an atomic graft makes its journal in: swapped for a link to another
// folder once the journal is made, the graft, whose mark could no longer name that folder
// by a path that leads to it, is refused before it writes; it removes its own journal,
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
    const Outcome grafted = graftAtomically(files, {}, files.outside("ev/boot.img"));
    systemCalls() = realSystemCalls();
    EXPECT_TRUE(swapFrom.empty());
    EXPECT_EQ(grafted.reason, Reason::imageMoved)
        << describe(grafted, Operation::graft, files.outside("ev/boot.img"), files.model());
    EXPECT_EQ(readFile(victims), Bytes8({1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(files.outside("victim")), fs::directory_iterator()), 1);
    EXPECT_EQ(files.state(), "old");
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
    fs::copy_file(files.image(), files.outside("victim/boot.img"));
    systemCalls().openFile = openThenSwapFolderOfJournal;
    const Outcome grafted = graftAtomically(files, {}, files.outside("ev/boot.img"));
    systemCalls() = realSystemCalls();
    EXPECT_TRUE(swapFrom.empty());
    EXPECT_EQ(grafted.reason, Reason::imageMoved) << describe(grafted, Operation::graft, "ev/boot.img", "model");
    EXPECT_EQ(files.state(), "old");
    EXPECT_EQ(readFile(files.outside("victim/boot.img")), files.oldImage());
    EXPECT_EQ(markOf(files.outside("victim/boot.img")), "");
    EXPECT_EQ(readFile(victims), Bytes8({1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(files.outside("victim")), fs::directory_iterator()), 2);
}

// Killed before its mark is set, a graft leaves a whole journal that names this file and
// that no mark names: never applied, and never looked at by an opening. The next atomic
// graft removes it and takes its name, and so does an explicit recovery, when it is the
// caller's (or, for root, the image's owner's).
void leaveUnmarked(
    const Files& files, const std::function<void()>& become = [] {}) {
    files.restore();
    Injection killed;
    killed.counted = {Call::writeAttribute};
    killed.at = 0;
    killed.how = Strike::endBefore;
    ASSERT_TRUE(injection::endedInChild(killed, [&] {
        become();
        return graftAtomically(files);
    }));
    struct stat image {};
    ASSERT_EQ(::stat(files.image().c_str(), &image), 0);
    ASSERT_TRUE(isJournalOf(files.journal(), image));
    ASSERT_EQ(files.state(), "old +" + usualJournalName("boot.img"));
}

TEST_P(Atomic, AGraftCutOffBeforeItsMarkLeavesAJournalTheNextAtomicGraftOrRecoveryRemoves) {
    const Files files(GetParam());
    const std::string left = " +" + usualJournalName("boot.img");
    for (const Opening& opening : openings()) {
        leaveUnmarked(files);
        const Outcome outcome = opening.open(files);
        EXPECT_TRUE(outcome.ok()) << opening.name << ": " << describe(outcome, Operation::graft, files.image());
        EXPECT_EQ(outcome.recovery, Recovery::none) << opening.name;
        const std::string name = opening.name;
        const bool removes = name == "recover" || name == "atomicGraft";
        EXPECT_EQ(files.state(), opening.after + (removes ? std::string() : left)) << opening.name;
        if (name == "atomicGraft") {
            EXPECT_EQ(outcome.journalPath, files.journal());
        }
    }
}

// Root's graft of a user's image gives the journal to the image's owner: what it left is
// the owner's, cleared by the owner's recovery and atomic graft as by root's.
TEST_P(Atomic, WhatAGraftByRootLeftBeforeItsMarkIsClearedByTheImagesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to graft an image of another user's";
    const Files files(GetParam());
    ASSERT_EQ(::chmod(files.root().c_str(), 0755), 0);
    ASSERT_EQ(::chown(files.folder().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(files.image().c_str(), 65534, 65534), 0);
    const auto asNobody = [](const std::function<Outcome()>& work) {
        return inChild([&] {
                   if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                       return std::string("?");
                   return std::string(reasonName(work().reason));
               })
            .said;
    };
    const std::string left = " +" + usualJournalName("boot.img");
    leaveUnmarked(files);
    struct stat journal {};
    ASSERT_EQ(::stat(files.journal().c_str(), &journal), 0);
    EXPECT_EQ(journal.st_uid, 65534u);
    EXPECT_EQ(asNobody([&] { return recoverUnfinished(files.image().c_str()); }), "ok");
    EXPECT_EQ(files.state(), "old");
    leaveUnmarked(files);
    EXPECT_EQ(asNobody([&] { return graftAtomically(files); }), "ok");
    EXPECT_EQ(files.state(), "new");
    leaveUnmarked(files);
    const Outcome grafted = graftAtomically(files);
    EXPECT_TRUE(grafted.ok()) << describe(grafted, Operation::graft, files.image(), files.model());
    EXPECT_EQ(grafted.journalPath, files.journal());
    EXPECT_EQ(files.state(), "new");
    // The owner's leftover is not another user's to remove: it stays, and their graft
    // takes another name.
    leaveUnmarked(files, [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
    });
    ASSERT_EQ(::chown(files.image().c_str(), 0, 0), 0);
    const Outcome byRoot = graftAtomically(files);
    EXPECT_TRUE(byRoot.ok()) << describe(byRoot, Operation::graft, files.image(), files.model());
    EXPECT_NE(byRoot.journalPath, files.journal());
    EXPECT_EQ(files.state(), "new" + left);
}

// A folder this user may not look into (made so through the table: root looks anywhere).
int hiddenFolder(const char* path, int flags) {
    if (std::string_view(path).find("/private") != std::string_view::npos) {
        errno = EACCES;
        return -1;
    }
    return realSystemCalls().openFile(path, flags);
}

// A mark that leads to a folder this user may not look into may lead to this file's
// journal: every opening by the name is refused, naming the place, with nothing written.
TEST_P(Atomic, AMarkThatLeadsWhereThisUserMayNotLookRefuses) {
    const Files files(GetParam());
    leaveTorn(files);
    const Bytes8 torn = readFile(files.image());
    fs::create_directory(files.outside("private"));
    GraftMark mark = *parseMark(markOf(files.image()));
    mark.journal = fs::canonical(files.outside("private")).string() + "/" + usualJournalName("boot.img");
    fs::rename(files.journal(), mark.journal);
    const std::string bytes = markBytes(mark);
    ASSERT_EQ(::setxattr(files.image().c_str(), markAttribute, bytes.data(), bytes.size(), 0), 0);
    systemCalls().openFile = hiddenFolder;
    const Outcome listed = ImageLister().open(files.image().c_str());
    const Outcome grafted = graftModel(files.image().c_str(), files.model().c_str());
    const Outcome recovered = recoverUnfinished(files.image().c_str());
    systemCalls() = realSystemCalls();
    for (const Outcome& outcome : {listed, grafted, recovered}) {
        EXPECT_EQ(outcome.reason, Reason::journalUnreadable) << describe(outcome, Operation::list, files.image());
        EXPECT_EQ(outcome.systemError, EACCES);
        EXPECT_EQ(outcome.journalPath, mark.journal);
        EXPECT_NE(describe(outcome, Operation::list, files.image()).find(mark.journal), std::string::npos);
    }
    EXPECT_EQ(readFile(files.image()), torn);
    EXPECT_EQ(markOf(files.image()), bytes);
    // Where it may look, the journal is found there.
    const Outcome finally = recoverUnfinished(files.image().c_str());
    EXPECT_EQ(finally.recovery, Recovery::rolledBack) << describe(finally, Operation::recover, files.image());
    EXPECT_EQ(files.state(), "old");
}

// A graft that reported success is never undone, whichever name the image is reached by
// and however the finished image is put in place: killed through one name, finished
// through another, then opened by the first.
TEST_P(Atomic, FinishedGraftIsNeverUndoneByAnotherName) {
    const Files files(GetParam());
    struct Finish {
        const char* name;
        std::function<void(const Files&)> make;  // finishes the graft left torn
        Recovery then;                           // what the next recovery by the image's name does
    };
    const std::vector<Finish> finishes = {
        {"throughTheLinksTarget",
         [](const Files& f) {
             // Killed through the image's name, which is now a link; grafted by the target's.
             fs::rename(f.image(), f.path("target.img"));
             fs::create_symlink("target.img", f.image());
             EXPECT_TRUE(graftModel(f.path("target.img").c_str(), f.model().c_str()).ok());
         },
         Recovery::none},
        {"throughASecondHardLink",
         [](const Files& f) {
             fs::create_hard_link(f.image(), f.path("other.img"));
             EXPECT_TRUE(graftModel(f.path("other.img").c_str(), f.model().c_str()).ok());
             fs::remove(f.path("other.img"));
         },
         Recovery::none},
        // In place, the file keeps its mark: every block new, the graft is completed.
        {"copiedInPlace", [](const Files& f) { writeFile(f.image(), f.newImage()); }, Recovery::completed},
        // Another file, which carries no mark: the journal beside it is never looked at.
        {"renamedIn",
         [](const Files& f) {
             writeFile(f.path("finished.img"), f.newImage());
             fs::rename(f.path("finished.img"), f.image());
         },
         Recovery::none},
    };
    for (const Finish& finish : finishes) {
        leaveTorn(files);
        finish.make(files);
        ASSERT_EQ(readFile(files.image()), files.newImage()) << finish.name;
        const Outcome outcome = recoverUnfinished(files.image().c_str());
        EXPECT_TRUE(outcome.ok()) << finish.name << ": " << describe(outcome, Operation::recover, files.image());
        EXPECT_EQ(outcome.recovery, finish.then) << finish.name;
        EXPECT_EQ(readFile(files.image()), files.newImage()) << finish.name;
        EXPECT_EQ(markOf(files.image()), "") << finish.name;
        if (fs::is_symlink(files.image())) {
            fs::remove(files.image());
            fs::rename(files.path("target.img"), files.image());
        }
    }
}

// Through a link to the image, a graft's journal is the file's own: ".boot.img..."
// beside boot.img, never ".current.img..." beside the link.
TEST_P(Atomic, JournalIsNamedAfterTheFileALinkLeadsTo) {
    const Files files(GetParam());
    fs::create_directory(files.path("links"));
    fs::create_symlink("../boot.img", files.path("links/current.img"));
    fs::create_symlink("current.img", files.path("links/again.img"));
    leaveTorn(files, files.path("links/again.img"));
    EXPECT_TRUE(fs::exists(files.journal()));
    EXPECT_EQ(markedJournal(files.image()), fs::canonical(files.journal()).string());
    EXPECT_FALSE(fs::exists(usualJournalPath(files.path("links/again.img"))));
    EXPECT_FALSE(fs::exists(usualJournalPath(files.path("links/current.img"))));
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
    const Bytes8 torn = readFile(files.image());
    std::vector<Outcome> refused;
    Outcome recovered;
    {
        const Injected noLocks(withoutLocks());
        for (const Opening& opening : openings()) {
            if (std::string(opening.name) != "recover") refused.push_back(opening.open(files));
        }
        EXPECT_EQ(readFile(files.image()), torn);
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
    EXPECT_EQ(markOf(dir.path("boot.img")), "");
}

int folderTurnedReadOnly(int folder, const char* name) {
    if (std::string_view(name).find(".imagegraft-journal") != std::string_view::npos) {
        errno = EACCES;
        return -1;
    }
    return realSystemCalls().removeIn(folder, name);
}

int markStaysOn(int, const char*) {
    errno = EPERM;
    return -1;
}

int syncsMade = 0;
int failTheImagesSync(int fd) {
    if (++syncsMade == 2) {  // the journal's, then the image's
        errno = EIO;
        return -1;
    }
    return realSystemCalls().syncData(fd);
}

// An atomic graft that fails and is undone: the image is as it was and durable. Where the
// mark cannot be removed after that, the refusal says the image is whole (journalKept), and
// the next recovery finds it old and writes nothing; where only the journal cannot be
// removed (a folder turned read-only), the graft is undone, and the journal, which no mark
// names, is removed by the next recovery.
TEST_P(Atomic, AnUndoThatCannotRemoveTheMarkSaysTheImageIsAsItWas) {
    const Files files(GetParam());
    syncsMade = 0;
    systemCalls().syncData = failTheImagesSync;
    systemCalls().removeAttribute = markStaysOn;
    const Outcome grafted = graftAtomically(files);
    systemCalls() = realSystemCalls();
    EXPECT_EQ(grafted.reason, Reason::journalKept) << describe(grafted, Operation::graft, files.image(), "model");
    EXPECT_EQ(grafted.cause, Reason::syncFailed);
    EXPECT_EQ(grafted.systemError, EPERM);
    EXPECT_FALSE(grafted.mayBePartlyWritten());
    EXPECT_EQ(files.state(), "old +mark +" + usualJournalName("boot.img"));
    Outcome recovered;
    const std::vector<Recorded> calls = record([&] { recovered = recoverUnfinished(files.image().c_str()); });
    EXPECT_TRUE(recovered.ok()) << describe(recovered, Operation::recover, files.image());
    EXPECT_EQ(recovered.recovery, Recovery::discarded);
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const Recorded& r) { return r.op == Op::write; }));
    EXPECT_EQ(files.state(), "old");

    syncsMade = 0;
    systemCalls().syncData = failTheImagesSync;
    systemCalls().removeIn = folderTurnedReadOnly;
    const Outcome undone = graftAtomically(files);
    systemCalls() = realSystemCalls();
    EXPECT_EQ(undone.reason, Reason::undone) << describe(undone, Operation::graft, files.image(), "model");
    EXPECT_EQ(undone.cause, Reason::syncFailed);
    EXPECT_EQ(files.state(), "old +" + usualJournalName("boot.img"));
    const Outcome cleared = recoverUnfinished(files.image().c_str());
    EXPECT_TRUE(cleared.ok());
    EXPECT_EQ(cleared.recovery, Recovery::none);
    EXPECT_EQ(files.state(), "old");
}

// A recovery that cannot remove what it finished from: the image is finished once. Its
// mark removed, a journal left in a folder turned read-only is said to be left, and no
// mark names it; a mark that cannot be removed keeps the record (journalKept), and the next
// opening finds the image whole and writes nothing.
TEST_P(Atomic, WhatCannotBeRemovedCostsNoSecondRollBack) {
    const Files files(GetParam());
    leaveTorn(files);
    Outcome first, second;
    record([&] {
        systemCalls().removeIn = folderTurnedReadOnly;
        first = recoverUnfinished(files.image().c_str());
    });
    const std::vector<Recorded> again = record([&] {
        systemCalls().removeIn = folderTurnedReadOnly;
        second = recoverUnfinished(files.image().c_str());
    });
    EXPECT_TRUE(first.ok()) << describe(first, Operation::recover, files.image());
    EXPECT_EQ(first.recovery, Recovery::rolledBack);
    EXPECT_TRUE(first.journalLeft);
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(second.recovery, Recovery::none);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(files.state(), "old +" + usualJournalName("boot.img"));
    EXPECT_TRUE(recoverUnfinished(files.image().c_str()).ok());
    EXPECT_EQ(files.state(), "old");

    leaveTorn(files);
    record([&] {
        systemCalls().removeAttribute = markStaysOn;
        first = recoverUnfinished(files.image().c_str());
    });
    const std::vector<Recorded> then = record([&] { second = recoverUnfinished(files.image().c_str()); });
    EXPECT_EQ(first.reason, Reason::journalKept) << describe(first, Operation::recover, files.image());
    EXPECT_EQ(first.systemError, EPERM);
    EXPECT_EQ(first.recovery, Recovery::rolledBack);
    EXPECT_FALSE(first.mayBePartlyWritten());
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(second.recovery, Recovery::discarded);
    EXPECT_TRUE(std::none_of(then.begin(), then.end(), [](const Recorded& r) { return r.op == Op::write; }));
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
    EXPECT_FALSE(markOf(files.image()).empty());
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

int readOnlyFolder(const char*, int) {
    errno = EROFS;
    return -1;
}

// check --atomic answers whether the journal can be made: a folder that cannot take it
// is a refusal, with nothing made.
TEST_P(Atomic, CheckSaysWhenTheFolderCannotTakeTheJournal) {
    const Files files(GetParam());
    struct Case {
        const char* name;
        std::function<void()> hook;
        int error;
    };
    for (const Case& c : {Case{"full", [] { systemCalls().spaceOf = noRoom; }, ENOSPC},
                          Case{"readOnly", [] { systemCalls().accessPath = readOnlyFolder; }, EROFS},
                          Case{"shortNames", [] { systemCalls().spaceOf = shortNames; }, ENAMETOOLONG}}) {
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

// Fails the atomic graft's call `at` (counted over opens, reads, writes, syncs, removals
// and the mark's calls) with error, and says what was left; "" when the graft made fewer
// calls.
std::string failAt(const Files& files, long at, int error, Outcome& outcome) {
    long made = 0;
    {
        const Injected injected(injection::failing(at, error,
                                                   {Call::create, Call::open, Call::read, Call::write, Call::sync,
                                                    Call::syncAll, Call::remove, Call::reserve, Call::readAttribute,
                                                    Call::writeAttribute, Call::removeAttribute, Call::mountOf}));
        outcome = graftAtomically(files);
        made = injected.made();
    }
    return made <= at ? std::string() : files.state();
}

// Fails each call in turn: the old image, or the new one, with no mark; a journal that no
// mark names may be left, which the next recovery removes; or a record the next opening
// finishes.
void failureSweep(const Files& files) {
    const std::string left = " +" + usualJournalName("boot.img");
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
            if (outcome.ok() || outcome.reason == Reason::commitUnsynced) {
                EXPECT_TRUE(state == "new" || state == "new" + left) << what << ": " << state;
            } else if (outcome.reason == Reason::undoFailed || outcome.reason == Reason::journalKept) {
                EXPECT_TRUE(state.find("+mark") != std::string::npos) << what << ": " << state;
            } else {
                EXPECT_TRUE(state == "old" || state == "old" + left) << what << ": " << state;
                // Nothing was written; a refusal that stands for a graft unfinished says so of
                // the region, as it cannot tell (a mark that cannot be read).
                if (!outcome.meansUnfinishedGraft()) {
                    EXPECT_FALSE(outcome.mayBePartlyWritten()) << what;
                }
                EXPECT_EQ(outcome.reason == Reason::undone ? outcome.causeError : outcome.systemError, error) << what;
            }
            // The next recovery leaves the image whole, and nothing beside it.
            const Outcome recovered = recoverUnfinished(files.image().c_str());
            EXPECT_TRUE(recovered.ok()) << what << ": " << describe(recovered, Operation::recover, files.image());
            const bool done = outcome.ok() || outcome.reason == Reason::commitUnsynced;
            EXPECT_EQ(files.state(), done ? "new" : "old") << what;
        }
        EXPECT_GT(refused, 0) << "no failed call was ever said";
    }
}

TEST_P(Atomic, EveryFailedCallEndsWithTheOldImageOrIsRolledBackLater) { failureSweep(Files(GetParam())); }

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
    const std::vector<Recorded> calls = record([&] { done = graftAtomically(files); }, files.image());
    ASSERT_TRUE(done.ok());
    wrong = powerLossSweep(files, calls, true, {"theGraftsOwnName"}, {}, 4);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    failureSweep(files);
}

// A graft that fills its section: the journal and the mark cover the model and the zeros
// after it, so that the kill sweep, every power-loss state and the failure sweep find the
// old image or the new one, with every byte after the model zero. The region runs over a
// piece of the journal's, the piece across the model's end put together.
TEST(AtomicFill, SweepsCoverTheZerosAfterTheModel) {
    TestImage image;
    image.sections = {{"kernel", 4000}, {"model.dlm", journalPiece + 9000}, {"rootfs", 64}};
    const Files files(Fixture{"FilledSection", image, 5000, true});
    Outcome done = graftAtomically(files);
    ASSERT_TRUE(done.ok()) << describe(done, Operation::graft, files.image(), files.model());
    EXPECT_EQ(done.fillLength, journalPiece + 4000);
    EXPECT_EQ(done.bytesWritten, journalPiece + 9000);
    EXPECT_EQ(files.state(), "new");
    for (const Names& by : names()) {
        if (std::string_view(by.name) != "theGraftsOwnName" && std::string_view(by.name) != "graftedThroughALink") {
            continue;
        }
        const std::vector<std::string> wrong = killSweep(files, by);
        EXPECT_TRUE(wrong.empty()) << by.name << ": " << testing::PrintToString(wrong);
        removeNamesMade(files);
    }
    files.restore();
    const std::vector<Recorded> calls = record([&] { done = graftAtomically(files); }, files.image());
    ASSERT_TRUE(done.ok());
    const std::vector<std::string> wrong = powerLossSweep(files, calls, true, {"theGraftsOwnName"}, {}, 48);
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
constexpr gid_t shared = 61234;

struct User {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// Every user who may write the shared image: its owner, root, a member of its group, and a
// user an ACL entry lets write it.
const User owner{"theOwner", 61235, shared, {shared}};
const User root{"root", 0, 0, {}};
const User member{"aGroupMember", 61237, 61238, {shared}};
const User aclUser{"anAclUser", 61239, 61240, {}};

bool become(const User& user) {
    return ::setgroups(user.groups.size(), user.groups.data()) == 0 && ::setgid(user.gid) == 0 &&
           ::setuid(user.uid) == 0;
}

// work, in a child that runs as the user; what work said, or why it could not.
std::string asUser(const User& user, const std::function<std::string()>& work) {
    const ChildSaid child = inChild([&] { return become(user) ? work() : std::string("could not become the user"); });
    return child.exited ? child.said : "the child failed: " + child.said;
}

// An access or default ACL as the kernel keeps it (system.posix_acl_access, _default):
// the owner's, one named user's, the owning group's, the mask's and others' permissions.
std::string aclBytes(unsigned ownerBits, uid_t named, unsigned namedBits, unsigned groupBits, unsigned otherBits) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const auto entry = [&](unsigned tag, unsigned bits, std::uint32_t id) {
        put(tag, 2);
        put(bits, 2);
        put(id, 4);
    };
    constexpr std::uint32_t none = 0xffffffff;
    put(2, 4);  // the version
    entry(0x01, ownerBits, none);
    entry(0x02, namedBits, named);
    entry(0x04, groupBits, none);
    entry(0x10, groupBits | namedBits, none);  // the mask
    entry(0x20, otherBits, none);
    return bytes;
}

// The image's folder shared as a team shares one: the owner's, its group's to write
// (setgid, so what is made in it is the group's), and the ACL user's by an entry that what
// is made in it inherits; the image the same. "" when made, or why not.
std::string share(const Files& files) {
    const std::string folderAcl = aclBytes(7, aclUser.uid, 7, 7, 0), inherited = aclBytes(6, aclUser.uid, 6, 6, 0);
    const std::string imageAcl = aclBytes(6, aclUser.uid, 6, 6, 0);
    if (::chmod(files.root().c_str(), 0755) != 0 || ::chown(files.folder().c_str(), owner.uid, shared) != 0 ||
        ::chmod(files.folder().c_str(), 02770) != 0 || ::chown(files.image().c_str(), owner.uid, shared) != 0 ||
        ::chmod(files.image().c_str(), 0660) != 0 || ::chmod(files.model().c_str(), 0644) != 0) {
        return std::string("cannot hand the files over: ") + std::strerror(errno);
    }
    if (::setxattr(files.folder().c_str(), "system.posix_acl_access", folderAcl.data(), folderAcl.size(), 0) != 0 ||
        ::setxattr(files.folder().c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0 ||
        ::setxattr(files.image().c_str(), "system.posix_acl_access", imageAcl.data(), imageAcl.size(), 0) != 0) {
        return std::string("no ACLs here: ") + std::strerror(errno);
    }
    return "";
}

// Grafts as grafter and recovers as recoverer.
Writers writers(const User& grafter, const User& recoverer) {
    Writers as;
    as.name = recoverer.name;
    as.becomeGrafter = [grafter] {
        if (!become(grafter)) ::_exit(9);
    };
    as.recover = [recoverer](const std::string& path) { return asUser(recoverer, [&] { return recoverHere(path); }); };
    as.recoverer = recoverer.uid;
    return as;
}

// Killed at any call, an atomic graft by any user who may write the image is finished by
// any other who may: the mark names the user the journal belongs to.
TEST(AtomicSharing, KilledAtAnyCallEveryWriterOfTheImageRecovers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to share the files and become their users";
    const Files files(fixtures().front());
    if (const std::string why = share(files); !why.empty()) GTEST_SKIP() << why;
    const std::pair<const User*, const User*> pairs[] = {
        {&owner, &owner},  {&owner, &root},    {&owner, &member}, {&owner, &aclUser},
        {&member, &owner}, {&aclUser, &owner}, {&root, &owner},
    };
    for (const auto& [grafter, recoverer] : pairs) {
        const std::vector<std::string> wrong =
            killSweep(files, {"theGraftsOwnName"}, {}, writers(*grafter, *recoverer));
        EXPECT_TRUE(wrong.empty()) << grafter->name << "'s graft, recovered by " << recoverer->name << ": "
                                   << testing::PrintToString(wrong);
    }
}

// Every power-loss state of root's graft of the owner's image, whose journal is the
// owner's, is recovered by each user who may write the image.
TEST(AtomicSharing, EveryPowerLossStateIsRecoveredByEveryWriterOfTheImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to share the files and become their users";
    const Files files(fixtures().front());
    if (const std::string why = share(files); !why.empty()) GTEST_SKIP() << why;
    Outcome done;
    const std::vector<Recorded> calls = record([&] { done = graftAtomically(files); }, files.image());
    ASSERT_TRUE(done.ok()) << describe(done, Operation::graft, files.image(), files.model());
    for (const User* recoverer : {&owner, &root, &member, &aclUser}) {
        const std::vector<std::string> wrong =
            powerLossSweep(files, calls, true, {"theGraftsOwnName"}, writers(root, *recoverer), 8);
        EXPECT_TRUE(wrong.empty()) << recoverer->name << ": " << testing::PrintToString(wrong);
    }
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
    std::string journal() const { return usualJournalPath(image); }
    ScratchDir dir;
    std::string folder, image, model;
    Bytes8 old;
    bool ok = false;
};

// A folder the user may make files in but not read (mode 0733) cannot be synced by
// them: check --atomic says so, as the graft does, and neither writes anything.
TEST(AtomicSharing, AFolderTheUserMayNotReadIsRefusedByCheckAsByTheGraft) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand the files to a user";
    SharedFiles files(0, 0, 0733, nobody, nogroup, 0644);
    ASSERT_TRUE(files.ok);
    const std::string said = asUser({"nobody", nobody, nogroup, {}}, [&] {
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
    EXPECT_EQ(markOf(files.image), "");
}

// Root's graft of a user's image, killed: the journal is the user's, with no more
// permission than the image, the mark names the user, and the user finishes it.
TEST(AtomicSharing, RootsGraftOfAUsersImageIsFinishedByTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to graft a user's image and become the user";
    SharedFiles files(nobody, nogroup, 0755, nobody, nogroup, 0640);
    ASSERT_TRUE(files.ok);
    for (long at = 0;; ++at) {
        writeFile(files.image, files.old);
        ASSERT_TRUE(killedAt(at, Strike::endMidway, [&] {
            GraftOptions options;
            options.atomic = true;
            return graftModel(files.image.c_str(), files.model.c_str(), options);
        }));
        if (readFile(files.image) != files.old && fs::exists(files.journal())) break;
    }
    struct stat journal {};
    ASSERT_EQ(::stat(files.journal().c_str(), &journal), 0);
    EXPECT_EQ(journal.st_uid, nobody);
    EXPECT_EQ(journal.st_gid, nogroup);
    EXPECT_EQ(journal.st_mode & ~mode_t{0640} & 07777, 0u) << std::oct << journal.st_mode;
    const auto mark = parseMark(markOf(files.image));
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->writer, nobody);
    const std::string said = asUser({"nobody", nobody, nogroup, {}}, [&] {
        const Outcome outcome = ImageLister().open(files.image.c_str());
        if (!outcome.ok()) return describe(outcome, Operation::list, files.image);
        return std::string(outcome.recovery == Recovery::rolledBack ? "rolled back" : "not rolled back") +
               (readFile(files.image) == files.old ? ", old" : ", not old") +
               (fs::exists(files.journal()) ? ", journal left" : "") + (markOf(files.image).empty() ? "" : ", marked");
    });
    EXPECT_EQ(said, "rolled back, old");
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
