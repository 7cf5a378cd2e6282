// The mark an atomic graft keeps on the image file itself (image/journal/mark.h): whatever
// happens to the file's names after a graft was cut off (a rename, a second name in
// another folder, a bind mount, a copy, a folder renamed while it is opened), no opening
// reports a torn image whole, and no plain graft writes over it unfinished; only a journal
// the mark names and that matches it is ever applied, whoever of the image's writers made
// it; and where no mark can be kept there is no atomic graft.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "image/graft.h"
#include "image/image.h"
#include "image/journal/format.h"
#include "image/journal/mark.h"
#include "image/listing.h"
#include "image_builder.h"
#include "injection.h"
#include "scratch_dir.h"
#include "unfinished.h"

namespace {

using namespace imagegraft;
using injection::Call;
using injection::Injection;
using injection::Strike;
using Bytes8 = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

bool marked(const std::string& path) { return ::getxattr(path.c_str(), markAttribute, nullptr, 0) >= 0; }

// The names of the folder's journals, and of what an atomic graft may have left, sorted.
std::vector<std::string> journalsIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(journalSuffix) != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An image in the folder "builds" of a scratch folder, and a model beside that folder (so
// that it stays where it is when the folder is renamed): a model of 200 bytes across the
// first 4 KiB boundary of its section, or a longer one written in several pieces.
class Files {
public:
    explicit Files(std::size_t modelLength = 200, std::uint32_t sectionLength = 300) {
        layout_.sections = {{"kernel", 4000}, {"model.dlm", sectionLength}, {"rootfs", 64}};
        fs::create_directory(folder());
        writeImage(image(), layout_);
        old_ = readFile(image());
        const Bytes8 model = patternBytes(modelLength, 0x5a);
        writeFile(this->model(), model);
        start_ = layOut(layout_).sectionStarts[1];
        new_ = old_;
        std::copy(model.begin(), model.end(), new_.begin() + static_cast<long>(start_));
    }

    std::string folder() const { return dir_.path("builds"); }
    std::string image() const { return folder() + "/boot.img"; }
    std::string journal() const { return folder() + "/.boot.img.imagegraft-journal"; }
    std::string model() const { return dir_.path("model.dlm"); }
    std::string path(const std::string& name) const { return dir_.path(name); }
    const ScratchDir& dir() const { return dir_; }
    const Bytes8& oldImage() const { return old_; }
    const Bytes8& newImage() const { return new_; }
    const Bytes8& tornImage() const { return torn_; }
    std::uint64_t modelStart() const { return start_; }
    // The image as it was before any graft, written anew at path (the same inode when it
    // is there).
    void writeOld(const std::string& path) const { writeImage(path, layout_); }

    // An atomic graft through the name given, killed in the middle of its first write into
    // the marked image, as whoever become makes the child: the region partly new, the mark
    // and the journal left. True when it left that.
    bool leaveTorn(const std::string& through = {}, const std::function<void()>& become = {}) {
        Injection killed;
        killed.counted = {Call::write};
        killed.strikes = [](Call, int fd) { return ::fgetxattr(fd, markAttribute, nullptr, 0) >= 0; };
        killed.how = Strike::endMidway;
        const std::string name = through.empty() ? image() : through;
        const bool ended = injection::endedInChild(killed, [&] {
            if (become) become();
            GraftOptions options;
            options.atomic = true;
            return graftModel(name.c_str(), model().c_str(), options);
        });
        torn_ = readFile(image());
        return ended && torn_ != old_ && torn_ != new_ && marked(image());
    }

    // "old", "new", "torn" (as leaveTorn left it) or "other", and " marked" when the file
    // carries a mark.
    std::string state(const std::string& path) const {
        const Bytes8 now = readFile(path);
        const char* what = now == old_                      ? "old"
                           : now == new_                    ? "new"
                           : !torn_.empty() && now == torn_ ? "torn"
                                                            : "other";
        return std::string(what) + (marked(path) ? " marked" : "");
    }

    // The outcome's reason, what was recovered, and what the image at path holds after it:
    // "ok rolledBack, old", "journalMissing, torn marked".
    std::string verdict(const Outcome& outcome, const std::string& path) const {
        std::string said(reasonName(outcome.reason));
        if (outcome.recovery != Recovery::none) (said += " ") += recoveryName(outcome.recovery);
        return said + ", " + state(path);
    }

private:
    ScratchDir dir_;
    TestImage layout_;
    Bytes8 old_, new_, torn_;
    std::uint64_t start_ = 0;
};

// What opens an image: each reads the mark first.
enum class Opening { list, check, graft, atomicGraft, recover };

const char* openingName(Opening how) {
    switch (how) {
        case Opening::list: return "list";
        case Opening::check: return "check";
        case Opening::graft: return "graft";
        case Opening::atomicGraft: return "atomicGraft";
        case Opening::recover: return "recover";
    }
    return "?";
}

constexpr Opening everyOpening[] = {Opening::list, Opening::check, Opening::graft, Opening::atomicGraft,
                                    Opening::recover};

Outcome openAs(Opening how, const std::string& image, const std::string& model) {
    GraftOptions atomic;
    atomic.atomic = true;
    switch (how) {
        case Opening::list: return ImageLister().open(image.c_str());
        case Opening::check: return checkGraft(image.c_str(), model.c_str());
        case Opening::graft: return graftModel(image.c_str(), model.c_str());
        case Opening::atomicGraft: return graftModel(image.c_str(), model.c_str(), atomic);
        case Opening::recover: return recoverUnfinished(image.c_str());
    }
    return {};
}

// What a torn image recovered by an opening holds after it: a graft's model, or the old image.
const char* whole(Opening how) { return how == Opening::graft || how == Opening::atomicGraft ? "new" : "old"; }

// ---- Names that change after the graft was cut off ----

// Renamed (boot.img -> boot-r42.img), the image is finished by its new name: the mark's
// path still leads to the journal.
TEST(MarkFollowsTheFile, ARenamedImageIsFinishedByItsNewName) {
    for (const Opening how : everyOpening) {
        SCOPED_TRACE(openingName(how));
        Files files;
        ASSERT_TRUE(files.leaveTorn());
        const std::string renamed = files.folder() + "/boot-r42.img";
        fs::rename(files.image(), renamed);
        EXPECT_EQ(files.verdict(openAs(how, renamed, files.model()), renamed),
                  std::string("ok rolledBack, ") + whole(how));
        EXPECT_EQ(journalsIn(files.folder()), std::vector<std::string>{});
    }
}

// An image made anew at the old name is another file, without a mark: simply an image,
// whatever its openings, and the journal beside it, which is the renamed file's, is
// never applied to it nor taken away from the renamed file.
TEST(MarkFollowsTheFile, AnImageMadeAtTheOldNameIsJustAnImage) {
    Files files;
    ASSERT_TRUE(files.leaveTorn());
    const std::string renamed = files.folder() + "/boot-r42.img";
    fs::rename(files.image(), renamed);
    const Bytes8 journal = readFile(files.journal());
    for (const Opening how : everyOpening) {
        SCOPED_TRACE(openingName(how));
        files.writeOld(files.image());
        const char* after = how == Opening::graft || how == Opening::atomicGraft ? "ok, new" : "ok, old";
        EXPECT_EQ(files.verdict(openAs(how, files.image(), files.model()), files.image()), after);
        EXPECT_EQ(readFile(files.journal()), journal);
        EXPECT_EQ(files.state(renamed), "torn marked");
    }
    EXPECT_EQ(files.verdict(recoverUnfinished(renamed.c_str()), renamed), "ok rolledBack, old");
    EXPECT_EQ(journalsIn(files.folder()), std::vector<std::string>{});
}

// A file of two names in two folders, grafted through the first and cut off, then its
// first name removed or its first folder renamed: an opening by the other name recovers
// it, or, where the mark's path no longer leads to the journal, refuses; then the name in
// the renamed folder recovers it. A plain graft by the other name never writes over it
// unfinished.
struct TwoFolders {
    const char* name;
    bool renameFirstFolder;   // else the first name is removed
    Opening through;          // by the other name
    const char* said;         // by the other name
    const char* thenRenamed;  // what the name in the renamed folder says next
};

void PrintTo(const TwoFolders& c, std::ostream* out) { *out << c.name; }

class EitherName : public testing::TestWithParam<TwoFolders> {};

TEST_P(EitherName, NeverReportsItWholeUnfinished) {
    const TwoFolders& c = GetParam();
    Files files;
    const std::string other = files.path("other");
    fs::create_directory(other);
    fs::create_hard_link(files.image(), other + "/boot.img");
    ASSERT_TRUE(files.leaveTorn());
    const std::string moved = files.path("builds-r42");
    if (c.renameFirstFolder) {
        fs::rename(files.folder(), moved);
    } else {
        fs::remove(files.image());
    }
    const std::string second = other + "/boot.img";
    EXPECT_EQ(files.verdict(openAs(c.through, second, files.model()), second), c.said);
    if (c.renameFirstFolder) {
        EXPECT_EQ(files.verdict(recoverUnfinished((moved + "/boot.img").c_str()), second), c.thenRenamed);
        EXPECT_EQ(journalsIn(moved), std::vector<std::string>{});
    } else {
        EXPECT_EQ(journalsIn(files.folder()), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    MarkFollowsTheFile, EitherName,
    testing::Values(TwoFolders{"FirstNameRemovedThenListed", false, Opening::list, "ok rolledBack, old", ""},
                    TwoFolders{"FirstNameRemovedThenGrafted", false, Opening::graft, "ok rolledBack, new", ""},
                    TwoFolders{"FirstFolderRenamedThenListed", true, Opening::list, "journalMissing, torn marked",
                               "ok rolledBack, old"},
                    TwoFolders{"FirstFolderRenamedThenGrafted", true, Opening::graft, "journalMissing, torn marked",
                               "ok rolledBack, old"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Children: other users, mount namespaces ----

constexpr uid_t owner = 61235, writer = 61236, third = 61237;
constexpr gid_t team = 61234;

bool become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// work in a child that runs as uid with gid and groups; what work said, or why not.
std::string asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<std::string()>& work) {
    const ChildSaid child = inChild([&] { return become(uid, gid, groups) ? work() : "could not become the user"; });
    return child.exited ? child.said : "the child failed: " + child.said;
}

// Becomes the user in a child about to graft, or ends it.
std::function<void()> becoming(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    return [=] {
        if (!become(uid, gid, groups)) ::_exit(9);
    };
}

constexpr const char* cannotMount = "cannot mount here";

// A mount namespace of this process's own, whose mounts go when it ends.
bool ownMounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The file bound over a new empty file at the path given.
bool bindMount(const std::string& file, const std::string& at) {
    writeFile(at, {});
    return ::mount(file.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Cut off through its own name, the image is found unfinished through a bind mount of it
// in another folder, and recovered there: the mark's path leads to its journal.
TEST(MarkFollowsTheFile, ABindMountedImageFindsItsJournal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to bind-mount the image in a mount namespace";
    Files files;
    ASSERT_TRUE(files.leaveTorn());
    const std::string mounts = files.path("mounts");
    fs::create_directory(mounts);
    const ChildSaid child = inChild([&] {
        if (!ownMounts() || !bindMount(files.image(), mounts + "/boot.img")) return std::string(cannotMount);
        return files.verdict(ImageLister().open((mounts + "/boot.img").c_str()), files.image());
    });
    ASSERT_TRUE(child.exited) << child.said;
    if (child.said == cannotMount) GTEST_SKIP() << "unshare or mount refused: no mount namespace of its own here";
    EXPECT_EQ(child.said, "ok rolledBack, old");
    EXPECT_EQ(journalsIn(files.folder()), std::vector<std::string>{});
    EXPECT_EQ(journalsIn(mounts), std::vector<std::string>{});
}

// An image shared by users, with the folder and the image made so.
struct Shared {
    Files files;
    bool ok = false;
    Shared(uid_t folderOwner, gid_t folderGroup, mode_t folderMode, uid_t imageOwner, gid_t imageGroup,
           mode_t imageMode) {
        ok = ::chmod(files.dir().root().c_str(), 0755) == 0 &&
             ::chown(files.folder().c_str(), folderOwner, folderGroup) == 0 &&
             ::chmod(files.folder().c_str(), folderMode) == 0 &&
             ::chown(files.image().c_str(), imageOwner, imageGroup) == 0 &&
             ::chmod(files.image().c_str(), imageMode) == 0 && ::chmod(files.model().c_str(), 0644) == 0;
    }
};

bool haveSetfacl() { return std::system("command -v setfacl >/dev/null 2>&1") == 0; }

// A writer the image's owner did not make one: their graft cut off is recovered by the
// owner, as the mark names them and they may write the image.
struct OtherWriter {
    const char* name;
    bool acl;  // needs setfacl
    std::function<bool(Shared&)> share;
    std::vector<gid_t> writerGroups;
};

void PrintTo(const OtherWriter& c, std::ostream* out) { *out << c.name; }

class WriterOfTheImage : public testing::TestWithParam<OtherWriter> {};

TEST_P(WriterOfTheImage, HasTheirGraftFinishedByTheOwner) {
    const OtherWriter& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the shared files and become their users";
    if (c.acl && !haveSetfacl()) GTEST_SKIP() << "needs setfacl (Debian package acl)";
    Shared shared(owner, owner, 0755, owner, owner, 0644);
    ASSERT_TRUE(shared.ok);
    ASSERT_TRUE(c.share(shared));
    Files& files = shared.files;
    ASSERT_TRUE(files.leaveTorn({}, becoming(writer, writer, c.writerGroups)));
    struct stat journal {};
    ASSERT_EQ(::stat(files.journal().c_str(), &journal), 0);
    EXPECT_EQ(journal.st_uid, writer);  // the writer's, not the owner's
    const std::string said = asUser(owner, owner, {owner, team}, [&] {
        return files.verdict(recoverUnfinished(files.image().c_str()), files.image());
    });
    EXPECT_EQ(said, "ok rolledBack, old");
    EXPECT_EQ(journalsIn(files.folder()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sharing, WriterOfTheImage,
                         testing::Values(
                             // A user the image's and the folder's ACL let write.
                             OtherWriter{"AclUser",
                                         true,
                                         [](Shared& s) {
                                             const std::string user = " -m u:" + std::to_string(writer);
                                             return std::system(("setfacl" + user + ":rwx '" + s.files.folder() +
                                                                 "' && setfacl" + user + ":rw '" + s.files.image() +
                                                                 "'")
                                                                    .c_str()) == 0;
                                         },
                                         {}},
                             // A member of the image's group, in a setgid team folder of a third user.
                             OtherWriter{"TeamMemberInAThirdUsersFolder",
                                         false,
                                         [](Shared& s) {
                                             return ::chown(s.files.folder().c_str(), third, team) == 0 &&
                                                    ::chmod(s.files.folder().c_str(), 02770) == 0 &&
                                                    ::chown(s.files.image().c_str(), owner, team) == 0 &&
                                                    ::chmod(s.files.image().c_str(), 0660) == 0;
                                         },
                                         {team}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A journal handed to someone who may not write the image after the graft was cut off
// could have been written by them: every opening refuses, root's too, and writes nothing.
TEST(Sharing, AJournalHandedToAnotherUserIsNeverApplied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand the journal to another user";
    for (const bool byRoot : {true, false}) {
        for (const Opening how : everyOpening) {
            SCOPED_TRACE(std::string(openingName(how)) + (byRoot ? " by root" : " by the owner"));
            Shared shared(owner, owner, 0755, owner, owner, 0644);
            ASSERT_TRUE(shared.ok);
            Files& files = shared.files;
            ASSERT_TRUE(files.leaveTorn({}, becoming(owner, owner, {})));
            ASSERT_EQ(::chown(files.journal().c_str(), writer, writer), 0);
            const Bytes8 journal = readFile(files.journal());
            const auto open = [&] { return files.verdict(openAs(how, files.image(), files.model()), files.image()); };
            EXPECT_EQ(byRoot ? open() : asUser(owner, owner, {}, open), "journalUntrusted, torn marked");
            EXPECT_EQ(readFile(files.journal()), journal);
        }
    }
}

// An access list can let others write a file whatever its mode says: the folder's default
// list naming another user, or the image's own, whose mask its mode's group bits show.
// The journal is still written by its owner alone, and so the trust rule may take it.
TEST(Sharing, NoAccessListLetsAnotherWriteTheJournal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become a user the access lists name";
    if (!haveSetfacl()) GTEST_SKIP() << "needs setfacl (Debian package acl)";
    for (const bool folderList : {true, false}) {
        SCOPED_TRACE(folderList ? "the folder's default list" : "the image's own list");
        Files files;
        // The folder's list names the third user; the image's names the writer, and keeps
        // its group (the team, of which the third user is one) from writing it.
        const std::string list = folderList
                                     ? "setfacl -d -m u:" + std::to_string(third) + ":rw '" + files.folder() + "'"
                                     : "setfacl -m u:" + std::to_string(writer) + ":rw,g::r '" + files.image() + "'";
        ASSERT_EQ(::chown(files.image().c_str(), 0, team), 0);
        ASSERT_EQ(::chmod(files.image().c_str(), folderList ? 0664 : 0644), 0);
        ASSERT_EQ(std::system(list.c_str()), 0);
        ASSERT_TRUE(files.leaveTorn());
        struct stat journal {};
        ASSERT_EQ(::stat(files.journal().c_str(), &journal), 0);
        EXPECT_EQ(journal.st_mode & 022, 0u);
        const std::string path = files.journal();
        for (const uid_t other : {writer, third}) {
            EXPECT_EQ(asUser(other, other, {team},
                             [&] {
                                 const int fd = ::open(path.c_str(), O_WRONLY);
                                 if (fd >= 0) ::close(fd);
                                 return fd >= 0 ? std::string("written") : std::string("refused");
                             }),
                      "refused");
        }
        EXPECT_EQ(files.verdict(recoverUnfinished(files.image().c_str()), files.image()), "ok rolledBack, old");
    }
}

// ---- A folder renamed while the image is opened ----

// The image's folder is renamed before the opening's call of this turn.
struct FolderMove {
    std::string from, to;
    long at = 0;
    long seen = 0;
    bool moved = false;
};

FolderMove folderMove;

bool moveFolderInTurn(Call, int) {
    if (folderMove.seen++ == folderMove.at)
        folderMove.moved = ::rename(folderMove.from.c_str(), folderMove.to.c_str()) == 0;
    return false;  // the call itself is made
}

// Wherever in an opening the folder is renamed, it never says a torn image is whole: it
// recovers, or refuses and leaves the image and its mark as they were; the next opening,
// by the folder's name now, finds the journal through the mark.
TEST(MarkFollowsTheFile, AFolderRenamedWhileTheImageIsOpenedNeverLeavesItWhole) {
    for (const Opening how : {Opening::list, Opening::graft, Opening::recover}) {
        for (long at = 0;; ++at) {
            SCOPED_TRACE(std::string(openingName(how)) + ", the folder renamed before call " + std::to_string(at));
            Files files;
            ASSERT_TRUE(files.leaveTorn());
            folderMove = {files.folder(), files.path("builds-r42"), at};
            Injection moving;
            moving.strikes = moveFolderInTurn;
            Outcome outcome;
            {
                const injection::Injected injected(moving);
                outcome = openAs(how, files.image(), files.model());
            }
            if (!folderMove.moved) break;  // the opening was over before its turn
            const std::string now = folderMove.to + "/boot.img";
            const std::string said = files.verdict(outcome, now);
            const bool recovered = said == std::string("ok rolledBack, ") + whole(how);
            const bool refused = !outcome.ok() && (said.ends_with(", torn marked") || said.ends_with(", old"));
            EXPECT_TRUE(recovered || refused) << said;
            const std::string next = files.verdict(recoverUnfinished(now.c_str()), now);
            EXPECT_TRUE(next == "ok rolledBack, old" || next == "ok, old" || next == "ok, new") << next;
            EXPECT_EQ(journalsIn(folderMove.to), std::vector<std::string>{});
        }
    }
}

// A graft cut off again between a reader's recovery and its reopening of the image: the
// torn image, its mark and its journal put back at the reader's first opening of a file
// once the mark is gone.
struct Recut {
    std::string image, journal, mark;
    Bytes8 torn, journalBytes;
    bool done = false;
};

Recut recut;

bool recutOnceRecovered(Call, int) {
    if (!recut.done && !marked(recut.image)) {
        recut.done = true;
        writeFile(recut.image, recut.torn);
        writeFile(recut.journal, recut.journalBytes);
        (void)::setxattr(recut.image.c_str(), markAttribute, recut.mark.data(), recut.mark.size(), 0);
    }
    return false;  // the call itself is made
}

// A reader that recovered once reads the image's mark again when it reopens it: what
// it reads then is whole, never a graft cut off meanwhile.
TEST(MarkFollowsTheFile, AGraftCutOffAfterAReadersRecoveryIsFoundToo) {
    for (const Opening how : {Opening::list, Opening::check}) {
        SCOPED_TRACE(openingName(how));
        Files files;
        ASSERT_TRUE(files.leaveTorn());
        recut = {files.image(), files.journal(), std::string(longestMark, '\0'), files.tornImage(),
                 readFile(files.journal())};
        const ssize_t length = ::getxattr(files.image().c_str(), markAttribute, recut.mark.data(), recut.mark.size());
        ASSERT_GT(length, 0);
        recut.mark.resize(static_cast<std::size_t>(length));
        Injection cutting;
        cutting.counted = {Call::open};
        cutting.strikes = recutOnceRecovered;
        Outcome outcome;
        {
            const injection::Injected injected(cutting);
            outcome = openAs(how, files.image(), files.model());
        }
        ASSERT_TRUE(recut.done);
        EXPECT_EQ(files.verdict(outcome, files.image()), "ok rolledBack, old");
        EXPECT_EQ(journalsIn(files.folder()), std::vector<std::string>{});
    }
}

// ---- A stranger's file at the journal's name ----

// In a sticky folder anyone may write, a file of another user's at the journal's name
// neither stops the owner's atomic graft, which takes another name that begins with the
// usual one, nor is ever applied or touched: here a journal of this very image, which an
// opening that took it would act on.
TEST(Sharing, AStrangersFileAtTheJournalsNameIsNeitherUsedNorTouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become the owner and the stranger";
    Shared shared(0, 0, 01777, owner, owner, 0644);
    ASSERT_TRUE(shared.ok);
    Files& files = shared.files;
    ASSERT_TRUE(files.leaveTorn({}, becoming(owner, owner, {})));
    // The torn image's journal, as the stranger could have planted it, beside the image
    // made whole again with no mark.
    ASSERT_EQ(::chown(files.journal().c_str(), writer, writer), 0);
    ASSERT_EQ(::removexattr(files.image().c_str(), markAttribute), 0);
    files.writeOld(files.image());
    const Bytes8 planted = readFile(files.journal());
    const std::string usual = files.journal();
    const std::string said = asUser(owner, owner, {}, [&] {
        std::string words;
        for (const Opening how : everyOpening) {
            const Outcome outcome = openAs(how, files.image(), files.model());
            words += std::string(openingName(how)) + ": " + files.verdict(outcome, files.image());
            if (how == Opening::atomicGraft) {
                const bool other = outcome.journalPath.starts_with(usual + ".");
                words += other ? " (another name)" : " (at " + outcome.journalPath + ")";
            }
            words += "; ";
        }
        return words;
    });
    EXPECT_EQ(said, "list: ok, old; check: ok, old; graft: ok, new; atomicGraft: ok, new (another name); "
                    "recover: ok, new; ");
    EXPECT_EQ(readFile(files.journal()), planted);
    struct stat journal {};
    ASSERT_EQ(::stat(files.journal().c_str(), &journal), 0);
    EXPECT_EQ(journal.st_uid, writer);
    EXPECT_EQ(journalsIn(files.folder()), std::vector<std::string>{".boot.img.imagegraft-journal"});
}

// ---- What the mark binds ----

// No mark, no unfinished graft, whatever lies around: the journal of a torn image whose
// mark is gone is never applied (which would roll the image back); only an atomic graft
// or a recovery removes it, as what a graft of this user's left of this file.
TEST(Mark, WithoutItNoJournalIsApplied) {
    for (const Opening how : everyOpening) {
        SCOPED_TRACE(openingName(how));
        Files files;
        ASSERT_TRUE(files.leaveTorn());
        ASSERT_EQ(::removexattr(files.image().c_str(), markAttribute), 0);
        const bool written = how == Opening::graft || how == Opening::atomicGraft;
        EXPECT_EQ(files.verdict(openAs(how, files.image(), files.model()), files.image()),
                  written ? "ok, new" : "ok, torn");
        const bool removed = how == Opening::atomicGraft || how == Opening::recover;
        EXPECT_EQ(fs::exists(files.journal()), !removed);
    }
}

// The mark binds its journal: another graft's journal at the mark's path, of this very
// image and region, is not applied (it would write its own old bytes back), and every
// opening refuses as journalMissing.
TEST(Mark, AJournalThatDoesNotMatchItIsNotApplied) {
    Files files;
    ASSERT_TRUE(files.leaveTorn());
    const Bytes8 torn = files.tornImage();
    std::string mark(longestMark, '\0');
    const ssize_t got = ::getxattr(files.image().c_str(), markAttribute, mark.data(), mark.size());
    ASSERT_GT(got, 0);
    mark.resize(static_cast<std::size_t>(got));
    // Another graft of the same model into the image as it was with the region's first
    // block changed, cut off: its journal would roll that block back to the change.
    fs::remove(files.journal());
    ASSERT_EQ(::removexattr(files.image().c_str(), markAttribute), 0);
    Bytes8 changed = files.oldImage();
    changed[files.modelStart()] ^= 0xff;
    writeFile(files.image(), changed);
    leaveUnfinished(files.image(), files.model());
    ASSERT_TRUE(fs::exists(files.journal()));
    const Bytes8 other = readFile(files.journal());
    // The first graft's torn image and mark, beside the other's journal.
    writeFile(files.image(), torn);
    ASSERT_EQ(::setxattr(files.image().c_str(), markAttribute, mark.data(), mark.size(), 0), 0);
    for (const Opening how : everyOpening) {
        SCOPED_TRACE(openingName(how));
        EXPECT_EQ(files.verdict(openAs(how, files.image(), files.model()), files.image()),
                  "journalMissing, torn marked");
        EXPECT_EQ(readFile(files.journal()), other);
    }
}

// With no journal to use, an explicit recovery reads the region and compares it whole
// with the mark's checksums: old or new whole, the mark goes; torn, it stays and the
// refusal stands. An opening never looks.
struct RegionCase {
    const char* name;
    std::size_t modelLength;
    std::uint32_t sectionLength;
    const char* holds;  // old, new or torn
    const char* recovered;
};

void PrintTo(const RegionCase& c, std::ostream* out) { *out << c.name; }

class RegionAgainstMark : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionAgainstMark, DecidesWhatRecoveryDoes) {
    const RegionCase& c = GetParam();
    Files files(c.modelLength, c.sectionLength);
    ASSERT_TRUE(files.leaveTorn());
    fs::remove(files.journal());
    const std::string holds = c.holds;
    if (holds != "torn") writeFile(files.image(), holds == "old" ? files.oldImage() : files.newImage());
    EXPECT_EQ(files.verdict(ImageLister().open(files.image().c_str()), files.image()),
              "journalMissing, " + holds + " marked");
    EXPECT_EQ(files.verdict(recoverUnfinished(files.image().c_str()), files.image()), c.recovered);
}

constexpr std::uint32_t piece = journalPiece;

INSTANTIATE_TEST_SUITE_P(
    Mark, RegionAgainstMark,
    testing::Values(RegionCase{"Old", 200, 300, "old", "ok regionOld, old"},
                    RegionCase{"New", 200, 300, "new", "ok regionNew, new"},
                    RegionCase{"Torn", 200, 300, "torn", "journalMissing, torn marked"},
                    RegionCase{"OldOfPieces", 2 * piece + 150'001, 2 * piece + 200'000, "old", "ok regionOld, old"},
                    RegionCase{"NewOfPieces", 2 * piece + 150'001, 2 * piece + 200'000, "new", "ok regionNew, new"},
                    RegionCase{"TornOfPieces", 2 * piece + 150'001, 2 * piece + 200'000, "torn",
                               "journalMissing, torn marked"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy that keeps extended attributes (cp -a) carries the original's mark: it is
// refused as journalElsewhere by every opening, and the original's journal is never
// touched, so that the original still recovers.
TEST(Mark, ACopyFindsTheOriginalsJournalElsewhere) {
    for (const bool sameFolder : {true, false}) {
        for (const Opening how : everyOpening) {
            SCOPED_TRACE(std::string(openingName(how)) + (sameFolder ? " in the same folder" : " in another folder"));
            Files files;
            ASSERT_TRUE(files.leaveTorn());
            const std::string copy = sameFolder ? files.folder() + "/copy.img" : files.path("boot.img");
            ASSERT_EQ(std::system(("cp -a '" + files.image() + "' '" + copy + "'").c_str()), 0);
            ASSERT_TRUE(marked(copy));
            const Bytes8 journal = readFile(files.journal());
            EXPECT_EQ(files.verdict(openAs(how, copy, files.model()), copy), "journalElsewhere, torn marked");
            EXPECT_EQ(readFile(files.journal()), journal);
            EXPECT_EQ(files.verdict(recoverUnfinished(files.image().c_str()), files.image()), "ok rolledBack, old");
        }
    }
}

// Giving the record up, when asked, removes the mark and leaves the region as it is; a
// journal that is another file's stays.
TEST(Mark, GivingUpRemovesItAsAsked) {
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "a copy" : "the journal lost");
        Files files;
        ASSERT_TRUE(files.leaveTorn());
        std::string image = files.image();
        if (copied) {
            image = files.path("boot.img");
            ASSERT_EQ(std::system(("cp -a '" + files.image() + "' '" + image + "'").c_str()), 0);
        } else {
            fs::remove(files.journal());
        }
        const Outcome given = recoverUnfinished(image.c_str(), {}, {}, true);
        EXPECT_EQ(files.verdict(given, image), "ok givenUp, torn");
        EXPECT_EQ(given.journalLeft, copied);
        EXPECT_EQ(files.verdict(ImageLister().open(image.c_str()), image), "ok, torn");
        EXPECT_EQ(fs::exists(files.journal()), copied);
        if (copied) {
            EXPECT_EQ(files.state(files.image()), "torn marked");
        }
    }
}

// A record that no journal can finish is given up whatever lies where the mark leads: a
// region past the end of an image rebuilt in place, shorter; a journal that cannot be read,
// which is said and left. Without being asked, neither is taken for a failed roll-back.
TEST(Mark, GivingUpNeedsNeitherTheRegionNorTheJournal) {
    for (const bool shorter : {true, false}) {
        SCOPED_TRACE(shorter ? "the image rebuilt in place, shorter" : "the journal unreadable");
        Files files;
        ASSERT_TRUE(files.leaveTorn());
        if (shorter) writeFile(files.image(), Bytes8(files.modelStart() + 100, 0x11));
        if (!shorter) {
            systemCalls().openIn = [](int folder, const char* name, int flags) {
                if (std::string_view(name).find(journalSuffix) == std::string_view::npos) {
                    return realSystemCalls().openIn(folder, name, flags);
                }
                errno = EACCES;
                return -1;
            };
        }
        const Outcome kept = recoverUnfinished(files.image().c_str());
        EXPECT_EQ(kept.reason, shorter ? Reason::journalStale : Reason::journalUnreadable)
            << describe(kept, Operation::recover, files.image());
        EXPECT_TRUE(marked(files.image()));
        const Outcome given = recoverUnfinished(files.image().c_str(), {}, {}, true);
        systemCalls() = realSystemCalls();
        EXPECT_TRUE(given.ok()) << describe(given, Operation::recover, files.image());
        EXPECT_EQ(given.recovery, Recovery::givenUp);
        EXPECT_FALSE(marked(files.image()));
        EXPECT_EQ(given.journalLeft, !shorter);
        EXPECT_EQ(fs::exists(files.journal()), !shorter);
    }
}

// The folder renamed after the graft opened it, before the mark is set: a mark naming the
// folder's old path would lead no other name of the image to the journal, so the graft is
// refused, with nothing written and nothing left.
bool renameFolderAtItsSync(Call, int fd) {
    struct stat info {};
    if (!folderMove.moved && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        folderMove.moved = ::rename(folderMove.from.c_str(), folderMove.to.c_str()) == 0;
    }
    return false;  // the call itself is made
}

TEST(AtomicGraft, AFolderRenamedBeforeTheMarkIsSetIsRefused) {
    Files files;
    folderMove = {files.folder(), files.path("builds-r42")};
    Injection moving;
    moving.counted = {Call::syncAll};
    moving.strikes = renameFolderAtItsSync;
    Outcome grafted;
    {
        const injection::Injected injected(moving);
        GraftOptions options;
        options.atomic = true;
        grafted = graftModel(files.image().c_str(), files.model().c_str(), options);
    }
    ASSERT_TRUE(folderMove.moved);
    EXPECT_EQ(grafted.reason, Reason::imageMoved) << describe(grafted, Operation::graft, files.image());
    const std::string now = folderMove.to + "/boot.img";
    EXPECT_EQ(files.state(now), "old");
    EXPECT_EQ(journalsIn(folderMove.to), std::vector<std::string>{});
}

// A name by which the image shows no extended attributes (a view that hides them) cannot
// tell whether it carries a mark: with this file's journal beside it, every opening is
// refused and nothing is written; the name that shows the mark finishes it.
TEST(Mark, ANameThatHidesItRefusesBesideItsJournal) {
    for (const Opening how : everyOpening) {
        SCOPED_TRACE(openingName(how));
        Files files;
        ASSERT_TRUE(files.leaveTorn());
        systemCalls().readAttribute = [](int, const char*, void*, std::size_t) -> ssize_t {
            errno = ENOTSUP;
            return -1;
        };
        const Outcome outcome = openAs(how, files.image(), files.model());
        systemCalls() = realSystemCalls();
        EXPECT_EQ(files.verdict(outcome, files.image()), "graftUnfinished, torn marked");
        EXPECT_EQ(outcome.systemError, ENOTSUP);
        EXPECT_EQ(outcome.hint(), Hint::none);  // a recovery by this name is refused too
        EXPECT_EQ(files.verdict(recoverUnfinished(files.image().c_str()), files.image()), "ok rolledBack, old");
    }
}

// A look for the journal that fails once (a descriptor short, say) never has a record given
// up that its journal finishes: the second look finds it, and it is applied.
TEST(Mark, GivingUpFinishesWhatAJournalFoundAtASecondLookFinishes) {
    Files files;
    ASSERT_TRUE(files.leaveTorn());
    static int failures;
    failures = 2;  // at both places the mark leads to: here, one folder
    systemCalls().openIn = [](int folder, const char* name, int flags) {
        if (std::string_view(name).find(journalSuffix) != std::string_view::npos && failures > 0) {
            --failures;
            errno = EMFILE;
            return -1;
        }
        return realSystemCalls().openIn(folder, name, flags);
    };
    const Outcome given = recoverUnfinished(files.image().c_str(), {}, {}, true);
    systemCalls() = realSystemCalls();
    EXPECT_EQ(files.verdict(given, files.image()), "ok rolledBack, old");
    EXPECT_EQ(journalsIn(files.folder()), std::vector<std::string>{});
}

// A folder whose path is too long for the mark to hold its journal's: check --atomic says
// so as the graft then refuses, with nothing written and nothing left.
TEST(AtomicGraft, AJournalPathTooLongForTheMarkIsRefusedByCheckAsByTheGraft) {
    Files files;
    std::string folder = files.folder();
    // 4050 bytes: the journal's path 31 bytes more, the mark 64 more than that.
    while (folder.size() < 4050) {
        const std::size_t room = 4050 - folder.size() - 1;  // never 0: a name of 251 would leave it so
        folder += "/" + std::string(room <= 250 ? room : room < 253 ? 200 : 250, 'd');
        ASSERT_TRUE(fs::create_directory(folder));
    }
    const std::string image = folder + "/boot.img";
    fs::copy_file(files.image(), image);
    const Outcome checked = checkGraft(image.c_str(), files.model().c_str(), {}, {}, true);
    EXPECT_EQ(checked.reason, Reason::markUnsupported);
    EXPECT_EQ(checked.systemError, ENAMETOOLONG);
    GraftOptions options;
    options.atomic = true;
    const Outcome grafted = graftModel(image.c_str(), files.model().c_str(), options);
    EXPECT_EQ(grafted.reason, Reason::markUnsupported) << describe(grafted, Operation::graft, image);
    EXPECT_EQ(files.state(image), "old");
    EXPECT_EQ(journalsIn(folder), std::vector<std::string>{});
}

// ---- Where no mark can be kept beside its journal ----

// The table's extended attribute calls say that the file system keeps none: the reads
// too, or only the writes.
void attributesUnsupported(bool reads) {
    if (reads) {
        systemCalls().readAttribute = [](int, const char*, void*, std::size_t) -> ssize_t {
            errno = ENOTSUP;
            return -1;
        };
    }
    systemCalls().writeAttribute = [](int, const char*, const void*, std::size_t) {
        errno = ENOTSUP;
        return -1;
    };
}

// check --atomic and the atomic graft are refused alike, with nothing written and nothing
// left: where the file system keeps no user extended attributes, and where the image's
// name is a mount point (the journal would lie on another mount than the image).
struct Unmarkable {
    const char* name;
    bool root;
    // In a child: makes the case and gives the path to graft by, or "" when it cannot mount
    // what it needs. The table is put back after the graft.
    std::function<std::string(const Files&)> make;
    const char* said;  // check's reason, then the graft's
};

void PrintTo(const Unmarkable& c, std::ostream* out) { *out << c.name; }

class NoMarkBesideTheJournal : public testing::TestWithParam<Unmarkable> {};

TEST_P(NoMarkBesideTheJournal, HasNoAtomicGraft) {
    const Unmarkable& c = GetParam();
    if (c.root && ::geteuid() != 0) GTEST_SKIP() << "needs root, to mount in a mount namespace";
    const Files files;
    const ChildSaid child = inChild([&] {
        const std::string image = c.make(files);
        if (image.empty()) return std::string(cannotMount);
        const Bytes8 before = readFile(image);
        GraftOptions atomic;
        atomic.atomic = true;
        const Outcome checked = checkGraft(image.c_str(), files.model().c_str(), {}, {}, true);
        const Outcome grafted = graftModel(image.c_str(), files.model().c_str(), atomic);
        systemCalls() = realSystemCalls();
        std::string said = std::string(reasonName(checked.reason)) + ", " + std::string(reasonName(grafted.reason));
        if (readFile(image) != before || marked(image)) said += ", written";
        const std::string folder = fs::path(image).parent_path().string();
        for (const std::string& place : {folder, files.folder()}) {
            for (const std::string& left : journalsIn(place)) said += ", left " + left;
        }
        return said;
    });
    ASSERT_TRUE(child.exited) << child.said;
    if (child.said == cannotMount) GTEST_SKIP() << "unshare or mount refused: no mount namespace of its own here";
    EXPECT_EQ(child.said, c.said);
    EXPECT_EQ(files.state(files.image()), "old");
}

INSTANTIATE_TEST_SUITE_P(AtomicGraft, NoMarkBesideTheJournal,
                         testing::Values(Unmarkable{"Ramfs", true,
                                                    [](const Files& f) {
                                                        if (!ownMounts() || ::mount("ramfs", f.folder().c_str(),
                                                                                    "ramfs", 0, nullptr) != 0) {
                                                            return std::string();
                                                        }
                                                        f.writeOld(f.image());
                                                        return f.image();
                                                    },
                                                    "markUnsupported, markUnsupported"},
                                         Unmarkable{"AttributesUnreadable", false,
                                                    [](const Files& f) {
                                                        attributesUnsupported(true);
                                                        return f.image();
                                                    },
                                                    "markUnsupported, markUnsupported"},
                                         // Only setting the mark can tell this: check, which sets none, passes.
                                         Unmarkable{"AttributesUnwritable", false,
                                                    [](const Files& f) {
                                                        attributesUnsupported(false);
                                                        return f.image();
                                                    },
                                                    "ok, markUnsupported"},
                                         Unmarkable{"BindMounted", true,
                                                    [](const Files& f) {
                                                        const std::string at = f.path("boot.img");
                                                        return ownMounts() && bindMount(f.image(), at) ? at
                                                                                                       : std::string();
                                                    },
                                                    "imageIsMountPoint, imageIsMountPoint"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The graft's order ----

// The calls that change a file or a name, or open or close one.
const injection::Calls changing = {Call::open,  Call::create, Call::write,   Call::sync,  Call::syncAll,
                                   Call::close, Call::remove, Call::reserve, Call::chown, Call::chmod};

// Whether the file at path begins with a journal's header: what a graft cut off after
// writing it left names the file it was made for.
bool beginsWithAHeader(const std::string& path) {
    const Bytes8 bytes = readFileRange(path, 0, journalHeaderSize);
    HeaderBytes header{};
    if (bytes.size() < header.size()) return false;
    std::copy(bytes.begin(), bytes.end(), header.begin());
    return parseHeader(header).has_value();
}

// Kills an atomic graft before and after each of its calls until it has set its mark.
// For each kill whose leftover at the journal's name is of the kind asked for (one that
// begins with a header, or nothing there; or a file without a header), the image must be
// as it was and unmarked, an opening must apply nothing, and the next atomic graft must
// take the usual name and leave nothing behind. What was wrong, and how many kills were
// of that kind.
std::vector<std::string> leftBeforeTheMark(bool headed, int& kills) {
    std::vector<std::string> wrong;
    kills = 0;
    for (const Strike how : {Strike::endBefore, Strike::endAfter}) {
        for (long at = 0;; ++at) {
            const std::string where =
                std::string(how == Strike::endBefore ? "before" : "after") + " call " + std::to_string(at) + ": ";
            Files files;
            Injection killed;
            killed.counted = changing;
            killed.at = at;
            killed.how = how;
            GraftOptions options;
            options.atomic = true;
            const bool ended = injection::endedInChild(killed, [&] {
                return graftModel(files.image().c_str(), files.model().c_str(), options);
            });
            if (!ended) {
                wrong.push_back(where + "the graft was never killed");
                break;
            }
            if (marked(files.image())) break;
            if (fs::exists(files.journal()) && beginsWithAHeader(files.journal()) != headed) continue;
            if (!fs::exists(files.journal()) && !headed) continue;
            if (fs::exists(files.journal())) ++kills;
            std::string said = files.verdict(ImageLister().open(files.image().c_str()), files.image());
            const Outcome next = graftModel(files.image().c_str(), files.model().c_str(), options);
            said += "; " + files.verdict(next, files.image());
            if (next.journalPath != files.journal()) said += " at " + next.journalPath;
            for (const std::string& left : journalsIn(files.folder())) said += ", left " + left;
            if (said != "ok, old; ok, new") wrong.push_back(where + said);
        }
    }
    return wrong;
}

// Killed at any call before its mark is set, an atomic graft leaves the image as it was,
// unmarked; the journal it left, which names its file, is never applied, and the next
// atomic graft removes it and takes its name.
TEST(AtomicGraft, WhatItLeftBeforeItsMarkIsRemovedByTheNext) {
    int kills = 0;
    const std::vector<std::string> wrong = leftBeforeTheMark(true, kills);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    EXPECT_GT(kills, 0);
}

// The same for a graft killed after it made its journal and before it wrote the header
// in: a file of this user's at the journal's name that names no file.
TEST(AtomicGraft, AJournalLeftWithoutItsHeaderIsRemovedByTheNext) {
    int kills = 0;
    const std::vector<std::string> wrong = leftBeforeTheMark(false, kills);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    EXPECT_GT(kills, 0);
}

// The mark's removal, made durable, is the commit: a graft killed after it, before its
// journal is removed, is whole, and the journal it leaves, which no mark names, is never
// applied (it would roll the image back).
TEST(AtomicGraft, TheMarksRemovalIsTheCommit) {
    for (const Opening how : everyOpening) {
        SCOPED_TRACE(openingName(how));
        Files files;
        Injection killed;
        killed.counted = {Call::remove};
        killed.at = 0;  // the journal's removal
        killed.how = Strike::endBefore;
        ASSERT_TRUE(injection::endedInChild(killed, [&] {
            GraftOptions options;
            options.atomic = true;
            return graftModel(files.image().c_str(), files.model().c_str(), options);
        }));
        ASSERT_EQ(files.state(files.image()), "new");
        ASSERT_TRUE(fs::exists(files.journal()));
        EXPECT_EQ(files.verdict(openAs(how, files.image(), files.model()), files.image()), "ok, new");
        const bool removed = how == Opening::atomicGraft || how == Opening::recover;
        EXPECT_EQ(fs::exists(files.journal()), !removed);
    }
}

}  // namespace
