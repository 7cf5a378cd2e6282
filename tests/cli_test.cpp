// The imagegraft command, run as a user runs it: each command's exit status, what it
// prints on standard output and standard error, and what it leaves on disk.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/graft.h"
#include "image/journal/mark.h"
#include "image/posix_file.h"
#include "image/text.h"
#include "image/verify.h"
#include "image_builder.h"
#include "sanitizers.h"
#include "scratch_dir.h"
#include "unfinished.h"
#include "unprivileged.h"

namespace {

using namespace imagegraft;

namespace fs = std::filesystem;

struct CommandRun {
    int status = -1;  // the exit status, -1 when ended by a signal
    int signal = 0;   // the signal that ended it
    std::string out;
    std::string err;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// How the command is started, beyond its arguments.
struct Start {
    unsigned closed = 0;               // bit n set: descriptor n is closed
    std::string standardInput;         // when set, the file stdin reads from
    int standardInputFd = -1;          // when set, the descriptor stdin reads from
    std::string standardOutput;        // when set, the file stdout goes to instead of being kept
    int standardOutputFd = -1;         // when set, the descriptor stdout goes to
    int standardErrorFd = -1;          // when set, the descriptor stderr goes to
    std::function<bool()> inChild;     // run in the child before the command (as root still, when the
                                       // test is root and asUser drops); false fails it
    std::vector<std::string> through;  // a program that runs the command, with its arguments
};

// Runs the built command in dir with the arguments given; with asUser, a test run as
// root drops to the unprivileged user first, for whom file permissions hold (a test run
// by any other user is such a user already). That user runs a copy in dir, since the
// build tree may lie where only its owner can reach.
// whileRunning, when given, is called with the command's process id as it runs.
CommandRun imagegraft(const fs::path& dir, const std::vector<std::string>& arguments, bool asUser = false,
                      const std::function<void(pid_t)>& whileRunning = {}, const Start& start = {}) {
    // Beside dir, not in it: a test may take away the write permission of dir.
    const fs::path outFile = dir.string() + ".stdout", errFile = dir.string() + ".stderr";
    std::string program = IMAGEGRAFT_COMMAND;
    const bool copied = asUser && ::geteuid() == 0;
    if (copied) {
        program = (dir / ".imagegraft").string();
        fs::copy_file(IMAGEGRAFT_COMMAND, program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(125);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
        ::close(out);
        ::close(err);
        if (!start.standardOutput.empty()) {
            const int to = ::open(start.standardOutput.c_str(), O_WRONLY);
            if (to < 0 || ::dup2(to, 1) < 0) ::_exit(125);
            ::close(to);
        }
        if (!start.standardInput.empty()) {
            const int from = ::open(start.standardInput.c_str(), O_RDONLY);
            if (from < 0 || ::dup2(from, 0) < 0) ::_exit(125);
            ::close(from);
        }
        if (start.standardInputFd >= 0 && ::dup2(start.standardInputFd, 0) < 0) ::_exit(125);
        if (start.standardOutputFd >= 0 && ::dup2(start.standardOutputFd, 1) < 0) ::_exit(125);
        if (start.standardErrorFd >= 0 && ::dup2(start.standardErrorFd, 2) < 0) ::_exit(125);
        if (start.inChild && !start.inChild()) ::_exit(125);
        if (asUser && !dropToUnprivilegedUser()) ::_exit(125);
        for (int fd = 0; fd <= 2; ++fd) {
            if ((start.closed & (1u << fd)) != 0) ::close(fd);
        }
        std::vector<char*> argv;
        for (const auto& argument : start.through) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(program.data());
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(126);
    }
    if (whileRunning) whileRunning(child);
    CommandRun run;
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const int out = ::open(outFile.c_str(), O_RDONLY), err = ::open(errFile.c_str(), O_RDONLY);
    run.out = readAll(out);
    run.err = readAll(err);
    ::close(out);
    ::close(err);
    fs::remove(outFile);
    fs::remove(errFile);
    if (copied) fs::remove(program);
    return run;
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The command says what the core says: its words are checked against the core's own
// wording (tests/outcome_test.cpp checks those), never restated here.
Outcome outcomeOf(Reason reason, int error = 0) {
    Outcome outcome;
    outcome.reason = reason;
    outcome.systemError = error;
    return outcome;
}

// A line on standard error: the core's words, and the command's own hint when it has one.
std::string refusalLine(const Outcome& outcome, Operation operation, const std::string& image,
                        const std::string& file = {}, const std::string& hint = {}) {
    return "imagegraft: " + describe(outcome, operation, image, file, FrontEnd::command) + hint + "\n";
}

// A line on standard output: the core's words for what was done.
std::string doneLine(const Outcome& outcome, Operation operation, const std::string& image,
                     const std::string& file = {}) {
    return describe(outcome, operation, image, file, FrontEnd::command) + "\n";
}

// The command's own hint after a refusal that leaves the record of an unfinished graft
// no journal can finish.
const std::string giveUpHint =
    " ('imagegraft recover IMAGE' removes the record when the model section holds its old or new bytes whole; "
    "otherwise restore the image, or give the record up with 'imagegraft recover --discard IMAGE')";

// The mark of an unfinished atomic graft that the file at path carries, read as a mark.
std::optional<GraftMark> markOf(const std::string& path) {
    std::string bytes(longestMark, '\0');
    const ssize_t got = ::getxattr(path.c_str(), markAttribute, bytes.data(), bytes.size());
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return parseMark(bytes);
}

bool carriesMark(const std::string& path) { return ::getxattr(path.c_str(), markAttribute, nullptr, 0) >= 0; }

// A refusal of an image whose mark no journal can follow, as the core words it.
Outcome standing(Reason reason, const GraftMark& mark) {
    Outcome outcome = outcomeOf(reason);
    outcome.journalPath = mark.journal;
    outcome.markStart = mark.start;
    outcome.markLength = mark.length;
    return outcome;
}

// Writes bytes at offset of the file at path, in place: its inode and its mark stay.
void overwrite(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Runs a shell command line, as a user moves files (mv, cp -a): 0 when it succeeded.
int shell(const std::string& line) { return std::system(line.c_str()); }

std::string quotedForShell(const std::string& text) { return "'" + text + "'"; }

// Another program holding an exclusive lock on a file until it is destroyed.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (::write(ready[1], &locked, 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        char locked = 'n';
        locked_ = child_ > 0 && ::read(ready[0], &locked, 1) == 1 && locked == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool locked() const { return locked_; }

private:
    pid_t child_ = -1;
    bool locked_ = false;
};

// boot (4096 bytes), notes (not stored), model.dlm (1024 bytes), rootfs (8192 bytes).
class Command : public testing::Test {
protected:
    void SetUp() override {
        image_.sections = {{"boot", 4096}, {"notes", 512, 0x00}, {"model.dlm", 1024}, {"rootfs", 8192}};
        writeImage(path("boot.img"), image_);
        before_ = readFile(path("boot.img"));
        start_ = layOut(image_).sectionStarts[2];
        model_ = patternBytes(600, 0x5A);
        writeFile(path("net.dlm"), model_);
        writeFile(path("large.dlm"), patternBytes(1200, 0x33));
    }

    std::string path(const std::string& name) const { return dir_.path(name); }
    CommandRun run(const std::vector<std::string>& arguments, bool asUser = false,
                   const std::function<void(pid_t)>& whileRunning = {}, const Start& start = {}) const {
        return imagegraft(dir_.root(), arguments, asUser, whileRunning, start);
    }
    CommandRun run(const std::vector<std::string>& arguments, const Start& start) const {
        return run(arguments, false, {}, start);
    }
    std::vector<std::uint8_t> grafted() const {
        auto expected = before_;
        std::copy(model_.begin(), model_.end(), expected.begin() + static_cast<long>(start_));
        return expected;
    }
    // The journal's path as an atomic graft's mark names it: its folder's, links resolved.
    std::string markedJournal() const { return (fs::canonical(dir_.root()) / ".boot.img.imagegraft-journal").string(); }
    std::vector<std::uint8_t> section(std::uint64_t length) const {
        return {before_.begin() + static_cast<long>(start_), before_.begin() + static_cast<long>(start_ + length)};
    }

    ScratchDir dir_;
    TestImage image_;
    std::vector<std::uint8_t> before_, model_;
    std::uint64_t start_ = 0;
};

TEST_F(Command, GraftWritesTheModelAndSaysWhereAndWhatStaysFree) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"graft", "boot.img", "net.dlm"},
          std::vector<std::string>{"graft", "--sync", "boot.img", "net.dlm"}}) {
        writeFile(path("boot.img"), before_);
        const Outcome planned = checkGraft(path("boot.img").c_str(), path("net.dlm").c_str());
        ASSERT_EQ(planned.sectionStart, start_);
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, doneLine(planned, Operation::graft, "boot.img", "net.dlm"));
        EXPECT_EQ(r.err, "");
        auto expected = before_;
        std::copy(model_.begin(), model_.end(), expected.begin() + static_cast<long>(start_));
        EXPECT_TRUE(readFile(path("boot.img")) == expected);
    }
}

TEST_F(Command, RefusalsExitOneWithTheHostsWordsAndChangeNothing) {
    const std::vector<std::vector<std::string>> refusals = {
        {"graft", "boot.img", "large.dlm"},
        {"check", "boot.img", "large.dlm"},
        {"graft", "boot.img", "net"},  // the path as given: no ".dlm" appended
    };
    for (const auto& arguments : refusals) {
        const CommandRun r = run(arguments);
        const Outcome report = checkGraft(path(arguments[1]).c_str(), path(arguments[2]).c_str());
        EXPECT_EQ(r.status, 1) << arguments[2];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusalLine(report, Operation::graft, arguments[1], arguments[2]));
        EXPECT_TRUE(readFile(path("boot.img")) == before_);
    }
}

// check answers "would graft succeed?": on an image the user cannot write, no, in the
// graft's own words; list and extract only read it.
TEST_F(Command, CheckSaysWhatTheGraftWouldOnAnImageTheUserCannotWrite) {
    fs::permissions(dir_.root(), fs::perms::all, fs::perm_options::add);
    fs::permissions(path("boot.img"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(path("net.dlm"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const CommandRun check = run({"check", "boot.img", "net.dlm"}, true);
    const CommandRun graft = run({"graft", "boot.img", "net.dlm"}, true);
    for (const CommandRun& r : {check, graft}) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  refusalLine(outcomeOf(Reason::imageUnopenable, EACCES), Operation::check, "boot.img", "net.dlm"));
    }
    const CommandRun list = run({"list", "boot.img"}, true);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(readFile(path("boot.img")) == before_);

    fs::permissions(path("boot.img"), fs::perms::owner_write, fs::perm_options::add);
    const CommandRun writable = run({"check", "boot.img", "net.dlm"});
    EXPECT_EQ(writable.status, 0) << writable.err;
    EXPECT_EQ(writable.out, doneLine(checkGraft(path("boot.img").c_str(), path("net.dlm").c_str()), Operation::check,
                                     "boot.img", "net.dlm"));
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
}

TEST_F(Command, ListShowsEveryEntryAndMarksTheModelSection) {
    const CommandRun r = run({"list", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    const ImageLayout layout = layOut(image_);
    const std::string expected =
        "boot.img: " + std::to_string(layout.length) + " bytes, header 24 bytes, section table at offset " +
        std::to_string(layout.tableOffset) + " (" + std::to_string(layout.table.size()) +
        " bytes, format 3), 4 entries\n"
        "index  name       stored  flags  offset  length\n"
        "    0  boot       yes     0x20       24    4096\n"
        "    1  notes      no      0x00        -     512\n"
        "    2  model.dlm  yes     0x20     4120    1024  <- model section, room for 1024 bytes\n"
        "    3  rootfs     yes     0x20     5144    8192\n";
    EXPECT_EQ(r.out, expected);
}

// --hex shows every offset and length as readelf -S does.
TEST_F(Command, ListInHex) {
    const CommandRun r = run({"list", "--hex", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    const ImageLayout layout = layOut(image_);
    // Every figure in hex: the image's length, the header's, the table's offset and length,
    // each entry's, and the model section's room.
    char first[160];
    std::snprintf(first, sizeof first,
                  "boot.img: 0x%zx bytes, header 0x18 bytes, section table at offset 0x%llx (0x%llx bytes, format 3), "
                  "4 entries\n",
                  before_.size(), static_cast<unsigned long long>(layout.tableOffset),
                  static_cast<unsigned long long>(before_.size() - layout.tableOffset));
    EXPECT_EQ(r.out, std::string(first) +
                         "index  name       stored  flags  offset  length\n"
                         "    0  boot       yes     0x20     0x18  0x1000\n"
                         "    1  notes      no      0x00        -   0x200\n"
                         "    2  model.dlm  yes     0x20   0x1018   0x400  <- model section, room for 0x400 bytes\n"
                         "    3  rootfs     yes     0x20   0x1418  0x2000\n");
}

// --quiet, before or after the command's name, leaves out the line for what was done;
// a refusal is still said.
TEST_F(Command, QuietSaysOnlyRefusals) {
    const std::vector<std::vector<std::string>> quiet = {
        {"-q", "graft", "boot.img", "net.dlm"},
        {"check", "--quiet", "boot.img", "net.dlm"},
        {"extract", "-q", "boot.img", "out.dlm"},
    };
    for (const auto& arguments : quiet) {
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "") << testing::PrintToString(arguments);
    }
    EXPECT_TRUE(readFile(path("boot.img")) == grafted());
    EXPECT_TRUE(fs::exists(path("out.dlm")));
    const CommandRun refused = run({"graft", "-q", "boot.img", "large.dlm"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, refusalLine(checkGraft(path("boot.img").c_str(), path("large.dlm").c_str()),
                                       Operation::graft, "boot.img", "large.dlm"));
}

// The name column is as wide as the widest name shown: a character of several bytes takes
// one column, an escaped byte four.
TEST_F(Command, ListAlignsNamesAsTheyAreShown) {
    TestImage odd;
    odd.sections = {{"k\xc3\xa9", 8}, {"a\x1b", 8, 0x00}, {"model.dlm", 16}};
    writeImage(path("odd.img"), odd);
    const CommandRun r = run({"list", "odd.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string rows = r.out.substr(r.out.find('\n') + 1);
    EXPECT_EQ(rows, "index  name       stored  flags  offset  length\n"
                    "    0  k\xc3\xa9         yes     0x20       24       8\n"
                    "    1  a\\x1b      no      0x00        -       8\n"
                    "    2  model.dlm  yes     0x20       32      16  <- model section, room for 16 bytes\n");
}

// Names past the table's fixed part are read through the window, which finds their plain
// ASCII as it finds their ends; they are shown, measured and written to JSON as any other.
TEST_F(Command, ListShowsNamesReadThroughTheWindowAsItShowsTheOthers) {
    TestImage far;
    const std::vector<std::string> names = {std::string(5000, 'a'),  // pushes every later name past the fixed part
                                            "plain",
                                            "ab\x1b[2Jcd",
                                            "k\xc3\xa9rnel",
                                            std::string(300, 'x') + "\xff" + std::string(40, 'y'),
                                            "q\"uote\\d",
                                            "\xe2\x82",
                                            "model.dlm"};
    for (const std::string& name : names) far.sections.push_back({name, 16});
    writeImage(path("far.img"), far);

    const CommandRun table = run({"list", "far.img"});
    EXPECT_EQ(table.status, 0) << table.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(table.out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), names.size() + 2);
    // Where the stored column begins, in columns: the same on every row.
    const auto columnOf = [](const std::string& line, std::size_t at) {
        return static_cast<std::size_t>(
            std::count_if(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    const std::size_t stored = columnOf(lines[1], lines[1].find("stored"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& line = lines[i + 2];
        const std::string shown = displayName(names[i]);
        EXPECT_EQ(line.substr(7, shown.size()), shown);
        EXPECT_EQ(line.find_first_not_of(' ', 7 + shown.size()), line.find("yes"));
        EXPECT_EQ(columnOf(line, line.find("yes")), stored);
    }

    const CommandRun json = run({"list", "far.img", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, nlohmann::ordered_json::parse(json.out).dump(2) + "\n");
    const auto listed = nlohmann::json::parse(json.out)["sections"];
    ASSERT_EQ(listed.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(listed[i]["name"], displayName(names[i])) << i;
}

// Names longer than the command's output buffer are written from where the listing
// holds them, after what the buffer holds: every byte once and in its place, in both
// forms, a name that must be escaped as well.
TEST_F(Command, ListWritesNamesLongerThanItsOutputBufferWhole) {
    TestImage wide;
    std::vector<std::string> names = {std::string(70000, 'a'), "k", std::string(150000, 'b'),
                                      std::string(90000, 'c') + "\x1b[2J\"" + std::string(90000, 'd'), "model.dlm"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Letters that tell a byte misplaced across the buffer's edges.
        for (std::size_t at = 4099; at < names[i].size(); at += 4099)
            names[i][at] = static_cast<char>('A' + (at + i) % 26);
        wide.sections.push_back({names[i], 16});
    }
    writeImage(path("wide.img"), wide);

    const CommandRun table = run({"list", "wide.img"});
    EXPECT_EQ(table.status, 0) << table.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(table.out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), names.size() + 2);
    const std::size_t stored = lines[1].find("stored");
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& line = lines[i + 2];
        const std::string shown = displayName(names[i]);
        EXPECT_EQ(line.substr(0, 7 + shown.size()), std::string(4, ' ') + std::to_string(i) + "  " + shown);
        EXPECT_EQ(line.find_first_not_of(' ', 7 + shown.size()), line.find("yes"));
        EXPECT_EQ(line.find("yes"), stored - (shown.size() - displayWidth(names[i])));
    }

    const CommandRun json = run({"list", "wide.img", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, nlohmann::ordered_json::parse(json.out).dump(2) + "\n");
    const auto listed = nlohmann::json::parse(json.out)["sections"];
    ASSERT_EQ(listed.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(listed[i]["name"], displayName(names[i])) << i;
}

TEST_F(Command, ListJsonMatchesTheLayout) {
    TestImage odd;
    odd.sections = {{"k\xc3\xa9rnel \"q\"", 40},
                    {"bad\xff\\\x1b[1m", 8, 0x00},
                    {"model.dlm", 32, 0x21},
                    {"rootfs", 4096}};
    odd.dataCut = 4000;  // the image ends inside rootfs, its table right after the cut
    writeImage(path("odd.img"), odd);
    const ImageLayout layout = layOut(odd);

    const CommandRun r = run({"list", "odd.img", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Written a field at a time, it is what nlohmann-json writes for the same document.
    EXPECT_EQ(r.out, nlohmann::ordered_json::parse(r.out).dump(2) + "\n");
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["image"], "odd.img");
    EXPECT_EQ(json["headerLength"], 24);
    EXPECT_EQ(json["tableOffset"], layout.tableOffset);
    EXPECT_EQ(json["tableLength"], layout.table.size());
    EXPECT_EQ(json["formatByte"], 3);
    EXPECT_EQ(json["sectionCount"], 4);
    EXPECT_EQ(json["modelSection"], 2);
    EXPECT_TRUE(json["problem"].is_null());
    ASSERT_EQ(json["sections"].size(), 4u);
    const std::vector<std::string> names = {"k\xc3\xa9rnel \"q\"", "bad\\xff\\x5c\\x1b[1m", "model.dlm", "rootfs"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& s = json["sections"][i];
        EXPECT_EQ(s["index"], i);
        EXPECT_EQ(s["name"], names[i]);
        EXPECT_EQ(s["flags"], odd.sections[i].flags);
        EXPECT_EQ(s["length"], odd.sections[i].length);
        EXPECT_EQ(s["stored"], layout.sectionStarts[i] != 0);
        if (layout.sectionStarts[i] != 0) {
            EXPECT_EQ(s["offset"], layout.sectionStarts[i]);
        } else {
            EXPECT_TRUE(s["offset"].is_null());
        }
        EXPECT_EQ(s["isModelSection"], i == 2);
        EXPECT_EQ(s["truncated"], i == 3);
    }
}

TEST_F(Command, ListOfAMalformedTableShowsWhatItReadAndExitsOne) {
    TestImage cut;
    cut.sections = {{"boot", 8}, {"model.dlm", 32}, {"rootfs", 16}};
    cut.endNames = false;
    writeImage(path("cut.img"), cut);
    const CommandRun r = run({"list", "cut.img", "--json"});
    EXPECT_EQ(r.status, 1);
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["sections"].size(), 2u);
    EXPECT_NE(json["problem"].get<std::string>().find("entry 2"), std::string::npos);
    EXPECT_EQ(r.err, "imagegraft: image 'cut.img' has a malformed section table, listed as far as it goes: " +
                         json["problem"].get<std::string>() + "\n");
}

// --json on every command but list's listing: one object on standard output, for work
// done, a refusal and a usage error alike, with the same keys in the same order. Each row
// runs a command with --json and again without it, from the same files: the object's
// message is the line the command prints (on standard output for work done, on standard
// error for a refusal), standard error is the same in both, the image ends the same, and
// every other field is held to the image's real layout and what the row did to it.
enum class Before {
    nothing,
    grafted,               // boot.img holds net.dlm
    unfinished,            // an atomic graft of long.dlm killed before its commit
    sizeLimit,             // files may not grow past 100 bytes into the model section (ulimit -f)
    damaged,               // boot.img's signature overwritten
    twoModels,             // rootfs named model.dlm too: a second section of the model section's name
    modelOnStandardInput,  // net.dlm is standard input
};

struct JsonCase {
    const char* name;
    std::vector<std::string> arguments;  // --json is given before them
    Before before = Before::nothing;
    int status = 0;
    const char* id = nullptr;       // the refusal's; null for work done
    const char* section = nullptr;  // the section the command acts on; null when it seeks none
    bool found = false;             // and it was found, where the layout says
    std::optional<std::uint64_t> modelLength = std::nullopt;
    std::uint64_t bytesWritten = 0;
    bool partly = false;
    const char* recovery = nullptr;  // what was done of a journal found on opening
    const char* says = nullptr;      // words the message holds, those of the command's own
};

void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.name; }

class JsonResult : public Command, public testing::WithParamInterface<JsonCase> {
protected:
    // The files as the row starts from, and how the command is started.
    Start prepare(Before before) {
        writeFile(path("boot.img"), before_);
        for (const char* made : {"out.dlm", "new.img", ".boot.img.imagegraft-journal"}) fs::remove(path(made));
        Start start;
        switch (before) {
            case Before::nothing: break;
            case Before::grafted: writeFile(path("boot.img"), grafted()); break;
            case Before::unfinished:
                writeFile(path("long.dlm"), patternBytes(1000, 0x11));
                leaveUnfinished(path("boot.img"), path("long.dlm"));
                break;
            case Before::sizeLimit: {
                const rlim_t limit = start_ + 100;
                start.inChild = [limit] {
                    std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
                    const struct rlimit size { limit, limit };
                    return ::setrlimit(RLIMIT_FSIZE, &size) == 0;
                };
                break;
            }
            case Before::damaged: overwrite(path("boot.img"), 4, {'X'}); break;
            case Before::modelOnStandardInput: {
                const std::string model = path("net.dlm");
                start.inChild = [model] {
                    const int fd = ::open(model.c_str(), O_RDONLY);
                    return fd >= 0 && ::dup2(fd, 0) == 0 && ::close(fd) == 0;
                };
                break;
            }
            case Before::twoModels: {
                TestImage twin = image_;
                twin.sections[3].name = "model.dlm";  // where it lies stays as it was
                writeImage(path("boot.img"), twin);
                break;
            }
        }
        return start;
    }
};

TEST_P(JsonResult, HoldsEveryFieldOfTheOutcome) {
    const JsonCase& c = GetParam();
    fs::create_directory(path("sub"));
    std::vector<std::string> arguments{"--json"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CommandRun plain = run(c.arguments, prepare(c.before));
    const auto plainImage = readFile(path("boot.img"));
    const CommandRun r = run(arguments, prepare(c.before));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(plain.status, c.status) << plain.err;
    EXPECT_EQ(r.err, plain.err);
    EXPECT_TRUE(readFile(path("boot.img")) == plainImage);

    // One object, as nlohmann-json lays it out, and nothing else.
    const auto json = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(r.out, json.dump(2) + "\n");
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "ok", "id", "message", "warnings", "image", "model", "output",
                                              "section", "modelLength", "bytesWritten", "fill", "recovery",
                                              "partlyWritten"}));
    // A warning said on standard error is in the object too, in the same words.
    std::vector<std::string> warned;
    for (std::size_t at = 0; (at = r.err.find("imagegraft: warning: ", at)) != std::string::npos;) {
        const std::size_t begin = at + std::strlen("imagegraft: warning: "), end = r.err.find('\n', begin);
        warned.push_back(r.err.substr(begin, end - begin));
        at = end;
    }
    EXPECT_EQ(json["warnings"], nlohmann::ordered_json(warned));
    EXPECT_EQ(warned.empty(), c.before != Before::twoModels);

    const bool usage = c.status == 2;
    const std::string& command = c.arguments[0];
    EXPECT_EQ(json["command"], command);
    EXPECT_EQ(json["ok"], c.id == nullptr);
    if (c.id == nullptr) {
        EXPECT_TRUE(json["id"].is_null());
        EXPECT_EQ(json["message"].get<std::string>() + "\n", plain.out);
    } else {
        EXPECT_EQ(json["id"], c.id);
        // The refusal's line, the last on standard error (a usage error's is the first).
        const std::size_t last = plain.err.rfind('\n', plain.err.size() - 2);
        const std::string line = usage ? plain.err.substr(0, plain.err.find('\n') + 1)
                                       : plain.err.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_EQ("imagegraft: " + json["message"].get<std::string>() + "\n", line);
        EXPECT_EQ(plain.out, "");
    }
    if (c.says != nullptr) {
        EXPECT_NE(json["message"].get<std::string>().find(c.says), std::string::npos) << json["message"];
    }

    const bool takesModel = command == "graft" || command == "check" || command == "verify";
    const std::string& image = c.arguments[c.arguments.size() - (takesModel || command == "extract" ? 2 : 1)];
    EXPECT_EQ(json["image"], usage ? nlohmann::ordered_json() : nlohmann::ordered_json(image));
    EXPECT_EQ(json["model"],
              takesModel && !usage ? nlohmann::ordered_json(c.arguments.back()) : nlohmann::ordered_json());
    const auto given = std::find(c.arguments.begin(), c.arguments.end(), "--output");
    EXPECT_EQ(json["output"], usage                        ? nlohmann::ordered_json()
                              : command == "extract"       ? nlohmann::ordered_json(c.arguments.back())
                              : given != c.arguments.end() ? nlohmann::ordered_json(given[1])
                                                           : nlohmann::ordered_json());

    if (c.section == nullptr) {
        EXPECT_TRUE(json["section"].is_null()) << json["section"];
    } else {
        const auto& section = json["section"];
        EXPECT_EQ(section["name"], c.section);
        const ImageLayout layout = layOut(image_);
        const auto row = std::find_if(image_.sections.begin(), image_.sections.end(),
                                      [&](const auto& s) { return s.name == c.section; });
        if (c.found) {
            ASSERT_NE(row, image_.sections.end());
            const auto index = static_cast<std::size_t>(row - image_.sections.begin());
            EXPECT_EQ(section["index"], index);
            EXPECT_EQ(section["offset"], layout.sectionStarts[index]);
            EXPECT_EQ(section["length"], row->length);
        } else {
            for (const char* key : {"index", "offset", "length"}) EXPECT_TRUE(section[key].is_null()) << key;
        }
    }
    EXPECT_EQ(json["modelLength"], c.modelLength ? nlohmann::ordered_json(*c.modelLength) : nlohmann::ordered_json());
    EXPECT_EQ(json["bytesWritten"], c.bytesWritten);
    EXPECT_EQ(json["fill"], std::find(c.arguments.begin(), c.arguments.end(), "--fill") != c.arguments.end());
    EXPECT_EQ(json["partlyWritten"], c.partly);
    if (c.recovery == nullptr) {
        EXPECT_TRUE(json["recovery"].is_null()) << json["recovery"];
    } else {
        const auto& recovery = json["recovery"];
        EXPECT_EQ(recovery["done"], c.recovery);
        EXPECT_EQ(recovery["journal"], markedJournal());
        // Said on standard error first, or by recover as its work.
        const std::string note = recovery["message"].get<std::string>();
        EXPECT_EQ(command == "recover" ? json["message"].get<std::string>() : r.err.substr(12, note.size()), note);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Command, JsonResult,
    testing::Values(
        JsonCase{"Graft", {"graft", "boot.img", "net.dlm"}, Before::nothing, 0, nullptr, "model.dlm", true, 600, 600},
        JsonCase{"GraftTooLarge",
                 {"graft", "boot.img", "large.dlm"},
                 Before::nothing,
                 1,
                 "imagegraft:modelTooLarge",
                 "model.dlm",
                 true,
                 1200},
        JsonCase{"GraftCutShort",
                 {"graft", "boot.img", "net.dlm"},
                 Before::sizeLimit,
                 1,
                 "imagegraft:writeFailed",
                 "model.dlm",
                 true,
                 600,
                 100,
                 true,
                 nullptr,
                 "graft the model again"},
        JsonCase{"GraftSwapped",
                 {"graft", "net.dlm", "boot.img"},
                 Before::nothing,
                 1,
                 "imagegraft:notAnImage",
                 "model.dlm",
                 false,
                 {},
                 0,
                 false,
                 nullptr,
                 " (the order is IMAGE MODEL, and MODEL 'boot.img' is an image: were the two swapped?)"},
        JsonCase{"GraftWithoutModel", {"graft", "boot.img"}, Before::nothing, 2, "imagegraft:usage"},
        JsonCase{"GraftIntoACopy",
                 {"graft", "--output", "new.img", "boot.img", "net.dlm"},
                 Before::nothing,
                 0,
                 nullptr,
                 "model.dlm",
                 true,
                 600,
                 600},
        JsonCase{"GraftIntoAFolder",
                 {"graft", "--output", "sub", "boot.img", "net.dlm"},
                 Before::nothing,
                 1,
                 "imagegraft:outputNotAFile",
                 "model.dlm",
                 true,
                 600,
                 0,
                 false,
                 nullptr,
                 "is a folder, and a graft into a copy makes a file: give NEW a file's name, such as 'sub/boot.img'"},
        JsonCase{"Check", {"check", "boot.img", "net.dlm"}, Before::nothing, 0, nullptr, "model.dlm", true, 600},
        JsonCase{"CheckWarnsOfASecondSection",
                 {"check", "boot.img", "net.dlm"},
                 Before::twoModels,
                 0,
                 nullptr,
                 "model.dlm",
                 true,
                 600},
        JsonCase{"CheckSectionFill",
                 {"check", "--section", "rootfs", "--fill", "boot.img", "net.dlm"},
                 Before::nothing,
                 0,
                 nullptr,
                 "rootfs",
                 true,
                 600},
        JsonCase{"GraftFill",
                 {"graft", "--fill", "boot.img", "net.dlm"},
                 Before::nothing,
                 0,
                 nullptr,
                 "model.dlm",
                 true,
                 600,
                 1024},
        JsonCase{"GraftFromStandardInput",
                 {"graft", "boot.img", "-"},
                 Before::modelOnStandardInput,
                 0,
                 nullptr,
                 "model.dlm",
                 true,
                 600,
                 600},
        JsonCase{"CheckMissingImage",
                 {"check", "missing.img", "net.dlm"},
                 Before::nothing,
                 1,
                 "imagegraft:imageUnopenable",
                 "model.dlm"},
        JsonCase{"CheckFinishesAnUnfinishedGraft",
                 {"check", "boot.img", "net.dlm"},
                 Before::unfinished,
                 0,
                 nullptr,
                 "model.dlm",
                 true,
                 600,
                 0,
                 false,
                 "completed"},
        JsonCase{"Verify", {"verify", "boot.img", "net.dlm"}, Before::grafted, 0, nullptr, "model.dlm", true, 600},
        JsonCase{"VerifyDiffers",
                 {"verify", "boot.img", "net.dlm"},
                 Before::nothing,
                 1,
                 "imagegraft:modelDiffers",
                 "model.dlm",
                 true,
                 600},
        JsonCase{"VerifyFill",
                 {"verify", "--fill", "boot.img", "net.dlm"},
                 Before::grafted,
                 1,
                 "imagegraft:tailNotZero",
                 "model.dlm",
                 true,
                 600},
        JsonCase{"VerifySection",
                 {"verify", "--section", "rootfs", "boot.img", "net.dlm"},
                 Before::nothing,
                 1,
                 "imagegraft:modelDiffers",
                 "rootfs",
                 true,
                 600},
        JsonCase{
            "Extract", {"extract", "boot.img", "out.dlm"}, Before::nothing, 0, nullptr, "model.dlm", true, {}, 1024},
        JsonCase{"ExtractSection",
                 {"extract", "--section", "rootfs", "boot.img", "out.dlm"},
                 Before::nothing,
                 0,
                 nullptr,
                 "rootfs",
                 true,
                 {},
                 8192},
        JsonCase{"ExtractSectionNotStored",
                 {"extract", "--section", "notes", "boot.img", "out.dlm"},
                 Before::nothing,
                 1,
                 "imagegraft:sectionNotStored",
                 "notes"},
        JsonCase{"ExtractIntoAFolder",
                 {"extract", "boot.img", "sub"},
                 Before::nothing,
                 1,
                 "imagegraft:outputNotAFile",
                 "model.dlm",
                 true,
                 {},
                 0,
                 false,
                 nullptr,
                 "is a folder"},
        JsonCase{"Recover", {"recover", "boot.img"}, Before::nothing, 0},
        JsonCase{"RecoverAnUnfinishedGraft",
                 {"recover", "boot.img"},
                 Before::unfinished,
                 0,
                 nullptr,
                 nullptr,
                 false,
                 {},
                 0,
                 false,
                 "completed"},
        JsonCase{"ListNoImage", {"list", "net.dlm"}, Before::nothing, 1, "imagegraft:notAnImage"},
        JsonCase{"ListDamaged", {"list", "boot.img"}, Before::damaged, 1, "imagegraft:notAnImage"},
        JsonCase{"ListMissing", {"list", "missing.img"}, Before::nothing, 1, "imagegraft:imageUnopenableToRead"}),
    [](const testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

TEST_F(Command, ExtractCopiesTheSectionAndNeverOverwritesWithoutForce) {
    const CommandRun whole = run({"extract", "boot.img", "old.dlm"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(readFile(path("old.dlm")) == section(1024));

    const CommandRun again = run({"extract", "boot.img", "old.dlm", "--length", "10"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, refusalLine(outcomeOf(Reason::outputExists), Operation::extract, "boot.img", "old.dlm",
                                     " (--force replaces it)"));
    EXPECT_TRUE(readFile(path("old.dlm")) == section(1024));

    const CommandRun forced = run({"extract", "boot.img", "old.dlm", "--length", "10", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(readFile(path("old.dlm")) == section(10));
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm", "old.dlm"}));
}

// What is no regular file at OUT (a pipe, a folder, a device: /dev/null among them) is
// never replaced by the extract's file, with --force or without.
TEST_F(Command, ExtractNeverReplacesWhatIsNoRegularFile) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    fs::create_directory(path("folder"));
    // A link that leads to one is refused as what it leads to is (/dev/stdout to a pipe).
    ASSERT_EQ(::symlink("pipe", path("to-pipe").c_str()), 0);
    ASSERT_EQ(::symlink("folder", path("to-folder").c_str()), 0);
    std::vector<std::string> outs{"pipe", "folder", "to-pipe", "to-folder"};
    if (::geteuid() == 0 && ::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) outs.push_back("null");
    const auto before = readFile(path("boot.img"));
    for (const std::string& out : outs) {
        struct stat was {};
        ASSERT_EQ(::lstat(path(out).c_str(), &was), 0);
        for (const bool force : {false, true}) {
            SCOPED_TRACE(out + (force ? " with --force" : ""));
            std::vector<std::string> arguments{"extract", "boot.img", out};
            if (force) arguments.push_back("--force");
            const CommandRun r = run(arguments);
            EXPECT_EQ(r.status, 1);
            const Outcome refused =
                outcomeOf(Reason::outputNotAFile, out == "folder" || out == "to-folder" ? EISDIR : 0);
            EXPECT_EQ(r.err, refusalLine(refused, Operation::extract, "boot.img", out));
            // A graft into a copy takes the same rule for NEW.
            std::vector<std::string> copy{"graft", "-o", out, "boot.img", "net.dlm"};
            if (force) copy.push_back("--force");
            const CommandRun grafted = run(copy);
            EXPECT_EQ(grafted.status, 1) << grafted.err;
            EXPECT_EQ(grafted.out, "");
            struct stat info {};
            ASSERT_EQ(::lstat(path(out).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & S_IFMT, was.st_mode & S_IFMT);
            EXPECT_EQ(info.st_ino, was.st_ino);
        }
    }
    EXPECT_TRUE(readFile(path("boot.img")) == before);
}

TEST_F(Command, ExtractRefusalsLeaveNoFile) {
    TestImage none;
    none.sections = {{"boot", 16}};
    writeImage(path("none.img"), none);
    fs::create_directory(path("sub"));
    Outcome pastSection = outcomeOf(Reason::lengthPastSection);
    pastSection.copyLength = 1025;
    pastSection.sectionLength = 1024;
    Outcome noModel = outcomeOf(Reason::noModelSection);
    noModel.sectionCount = 1;
    const std::vector<std::pair<std::vector<std::string>, Outcome>> refusals = {
        {{"extract", "boot.img", "out.dlm", "--length", "1025"}, pastSection},
        {{"extract", "none.img", "out.dlm"}, noModel},
        {{"extract", "net.dlm", "out.dlm"}, outcomeOf(Reason::notAnImage)},
        {{"extract", "missing.img", "out.dlm"}, outcomeOf(Reason::imageUnopenableToRead, ENOENT)},
        {{"extract", "boot.img", "nowhere/out.dlm"}, outcomeOf(Reason::outputFolderUnwritable, ENOENT)},
        {{"extract", "boot.img", "sub", "--force"}, outcomeOf(Reason::outputNotAFile, EISDIR)},
    };
    for (const auto& [arguments, outcome] : refusals) {
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 1) << arguments[2];
        EXPECT_EQ(r.err, refusalLine(outcome, Operation::extract, arguments[1], arguments[2]));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(filesIn(dir_.root()),
                  (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm", "none.img", "sub"}));
        EXPECT_TRUE(fs::is_empty(path("sub")));
    }
}

TEST_F(Command, ExtractNeverWritesTheImageByAnyName) {
    fs::create_hard_link(path("boot.img"), path("also.img"));
    fs::create_symlink("boot.img", path("link.img"));
    for (const char* out : {"boot.img", "./boot.img", "also.img", "link.img"}) {
        for (const bool force : {false, true}) {
            std::vector<std::string> arguments{"extract", "boot.img", out};
            if (force) arguments.push_back("--force");
            const CommandRun r = run(arguments);
            EXPECT_EQ(r.status, 1) << out;
            EXPECT_EQ(r.err, refusalLine(outcomeOf(Reason::outputIsImage), Operation::extract, "boot.img", out));
            EXPECT_TRUE(readFile(path("boot.img")) == before_) << out;
        }
    }
    EXPECT_EQ(filesIn(dir_.root()),
              (std::vector<std::string>{"also.img", "boot.img", "large.dlm", "link.img", "net.dlm"}));
}

// graft --output NEW: the grafted image as a new file, the image as it was; a file at
// NEW kept without --force and replaced with it; --atomic and --sync taken, since the copy
// is atomic and synced by construction; NEW as the image, or in a folder it cannot be
// made in, refused with nothing left.
TEST_F(Command, GraftOutputWritesANewImageAndLeavesTheImageAsItWas) {
    Outcome planned = checkGraft(path("boot.img").c_str(), path("net.dlm").c_str());
    planned.outputPath = "new.img";
    const CommandRun made = run({"graft", "--output", "new.img", "boot.img", "net.dlm"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, doneLine(planned, Operation::graft, "boot.img", "net.dlm"));
    EXPECT_EQ(made.err, "");
    EXPECT_TRUE(readFile(path("new.img")) == grafted());
    const CommandRun kept = run({"graft", "-o", "new.img", "boot.img", "net.dlm"});
    EXPECT_EQ(kept.status, 1);
    Outcome exists = outcomeOf(Reason::outputExists);
    exists.outputPath = "new.img";
    EXPECT_EQ(kept.err, refusalLine(exists, Operation::graft, "boot.img", "net.dlm", " (--force replaces it)"));
    writeFile(path("new.img"), patternBytes(77, 0x11));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"graft", "-onew.img", "--force", "boot.img", "net.dlm"},
          std::vector<std::string>{"-q", "graft", "--atomic", "--sync", "--force", "-o", "new.img", "boot.img",
                                   "net.dlm"}}) {
        const CommandRun replaced = run(arguments);
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_EQ(replaced.out, arguments[0] == "-q" ? "" : made.out);
        EXPECT_TRUE(readFile(path("new.img")) == grafted());
    }
    fs::create_symlink("boot.img", path("link.img"));
    Outcome isImage = outcomeOf(Reason::outputIsImage);
    isImage.outputPath = "link.img";
    Outcome noFolder = outcomeOf(Reason::outputFolderUnwritable, ENOENT);
    noFolder.outputPath = "nowhere/new.img";
    for (const auto& [out, outcome] :
         {std::pair{std::string("link.img"), isImage}, std::pair{std::string("nowhere/new.img"), noFolder}}) {
        const CommandRun refused = run({"graft", "--force", "--output", out, "boot.img", "net.dlm"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, refusalLine(outcome, Operation::graft, "boot.img", "net.dlm"));
        EXPECT_EQ(refused.out, "");
    }
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
    EXPECT_EQ(filesIn(dir_.root()),
              (std::vector<std::string>{"boot.img", "large.dlm", "link.img", "net.dlm", "new.img"}));
}

// - as OUT writes the bytes to standard output, and nothing else there; a write that
// fails is said and fails the command, and a reader that went away ends it by SIGPIPE.
TEST_F(Command, ExtractOntoStandardOutput) {
    const std::vector<std::pair<std::vector<std::string>, std::size_t>> written = {
        {{"extract", "boot.img", "-"}, 1024},
        {{"extract", "--length", "10", "boot.img", "-"}, 10},
        {{"extract", "--progress", "boot.img", "-"}, 1024},
    };
    for (const auto& [arguments, length] : written) {
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::vector<std::uint8_t>(r.out.begin(), r.out.end()) == section(length))
            << testing::PrintToString(arguments);
    }
    Start full;
    full.standardOutput = "/dev/full";
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);  // no reader
    Start unread;
    unread.standardOutputFd = pipeEnds[1];
    const CommandRun failed = run({"extract", "boot.img", "-"}, full);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.err, refusalLine(outcomeOf(Reason::streamWriteFailed, ENOSPC), Operation::extract, "boot.img",
                                      "standard output"));
    const CommandRun left = run({"extract", "boot.img", "-"}, unread);
    EXPECT_EQ(left.signal, SIGPIPE) << left.err;
    EXPECT_EQ(left.err, "");
    ::close(pipeEnds[1]);
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
}

// A reader of standard output or standard error that went away before the command
// began (a pipe with no read end left) never stops the work: a graft, atomic or not,
// lands whole with nothing left beside it, its progress and its wait for the lock
// dropped; data on standard output ends the command quietly by SIGPIPE, as cat does.
struct ReaderGoneCase {
    const char* name;
    std::vector<std::string> arguments;
    bool outGone = false, errGone = false;
    bool lockHeld = false;       // another program holds the image's lock for the first 1.5 s
    int signal = 0;              // the signal that ends the command; 0: it exits 0
    bool grafts = false;         // big.img holds big.dlm afterwards
    const char* made = nullptr;  // the file the command makes
};

void PrintTo(const ReaderGoneCase& c, std::ostream* out) { *out << c.name; }

class ReaderGone : public Command, public testing::WithParamInterface<ReaderGoneCase> {};

TEST_P(ReaderGone, NeverStopsTheWork) {
    const ReaderGoneCase& c = GetParam();
    TestImage big;
    big.sections = {{"boot", 64}, {"model.dlm", 3 << 20, 0x20, true}, {"rootfs", 4096}};
    writeImage(path("big.img"), big);
    const auto old = readFile(path("big.img"));
    const auto model = patternBytes(3 << 20, 7);
    writeFile(path("big.dlm"), model);
    const std::uint64_t start = layOut(big).sectionStarts[1];
    auto expected = old;
    if (c.grafts) std::copy(model.begin(), model.end(), expected.begin() + static_cast<long>(start));

    int unread[2];
    ASSERT_EQ(::pipe(unread), 0);
    ::close(unread[0]);
    Start gone;
    if (c.outGone) gone.standardOutputFd = unread[1];
    if (c.errGone) gone.standardErrorFd = unread[1];
    std::optional<LockHolder> holder;
    if (c.lockHeld) {
        holder.emplace(path("big.img"));
        ASSERT_TRUE(holder->locked());
    }
    const CommandRun r = run(
        c.arguments, false,
        [&](pid_t) {
            if (!c.lockHeld) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            holder.reset();
        },
        gone);
    ::close(unread[1]);
    EXPECT_EQ(r.signal, c.signal) << r.err;
    if (c.signal == 0) {
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const char* said : {"Broken pipe", "failed", "could not"})
        EXPECT_EQ(r.err.find(said), std::string::npos) << r.err;
    if (c.arguments[0] == "graft" && !c.outGone) {
        EXPECT_EQ(r.out.rfind("grafted big.dlm into big.img", 0), 0u) << r.out;
    }
    EXPECT_TRUE(readFile(path("big.img")) == expected);
    std::vector<std::string> files{"big.dlm", "big.img", "boot.img", "large.dlm", "net.dlm"};
    if (c.made) files.emplace_back(c.made);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(filesIn(dir_.root()), files);
    if (c.made) {
        EXPECT_TRUE(readFile(path(c.made)) ==
                    std::vector<std::uint8_t>(old.begin() + static_cast<long>(start),
                                              old.begin() + static_cast<long>(start + model.size())));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Command, ReaderGone,
    testing::Values(
        ReaderGoneCase{"GraftProgress", {"graft", "--progress", "big.img", "big.dlm"}, false, true, false, 0, true},
        ReaderGoneCase{"AtomicGraftProgress",
                       {"graft", "--atomic", "--progress", "big.img", "big.dlm"},
                       false,
                       true,
                       false,
                       0,
                       true},
        ReaderGoneCase{
            "GraftProgressAndReport", {"graft", "--progress", "big.img", "big.dlm"}, true, true, false, 0, true},
        ReaderGoneCase{"AtomicGraftProgressAndReport",
                       {"graft", "--atomic", "--progress", "big.img", "big.dlm"},
                       true,
                       true,
                       false,
                       0,
                       true},
        ReaderGoneCase{
            "GraftWaitingForTheLock", {"graft", "--progress", "big.img", "big.dlm"}, false, true, true, 0, true},
        ReaderGoneCase{"AtomicGraftWaitingForTheLock",
                       {"graft", "--atomic", "--progress", "big.img", "big.dlm"},
                       true,
                       true,
                       true,
                       0,
                       true},
        ReaderGoneCase{"ExtractProgress",
                       {"extract", "--progress", "big.img", "out.dlm"},
                       false,
                       true,
                       false,
                       0,
                       false,
                       "out.dlm"},
        ReaderGoneCase{
            "ExtractOntoStandardOutput", {"extract", "--progress", "big.img", "-"}, true, false, false, SIGPIPE},
        ReaderGoneCase{
            "ExtractOntoStandardOutputAndError", {"extract", "--progress", "big.img", "-"}, true, true, false, SIGPIPE},
        ReaderGoneCase{"List", {"list", "big.img"}, true, false, false, SIGPIPE}),
    [](const testing::TestParamInfo<ReaderGoneCase>& info) { return std::string(info.param.name); });

// In a shell pipeline whose reader stops early, the data on standard output ends the
// command by SIGPIPE, which set -o pipefail reports as 141, and the reader has what it
// took.
TEST_F(Command, ReaderThatStopsEarlyEndsTheCommandBySigpipe) {
    if (std::system("command -v bash >/dev/null 2>&1 && command -v head >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "bash or head is not installed";
    }
    TestImage big;
    big.sections = {{"boot", 64}, {"model.dlm", 3 << 20, 0x20, true}};
    writeImage(path("big.img"), big);
    const auto image = readFile(path("big.img"));
    const std::uint64_t start = layOut(big).sectionStarts[1];
    Start start16;
    start16.through = {"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | head -c 16"};
    const CommandRun r = run({"extract", "big.img", "-"}, start16);
    EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::vector<std::uint8_t>(r.out.begin(), r.out.end()) ==
                std::vector<std::uint8_t>(image.begin() + static_cast<long>(start),
                                          image.begin() + static_cast<long>(start + 16)));
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"big.img", "boot.img", "large.dlm", "net.dlm"}));
}

// Binary bytes are not written onto a terminal, as gzip refuses to: nothing reaches it
// unless --force is given. The terminal is a pseudo-terminal in raw mode, so that what
// reaches it is read back as it was written.
TEST_F(Command, ExtractOntoATerminalOnlyWithForce) {
    int master = -1, terminal = -1;
    if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    struct termios raw {};
    ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    Start onTerminal;
    onTerminal.standardOutputFd = terminal;
    // What reached the terminal: read until nothing more comes for 200 ms.
    const auto shown = [master] {
        std::string text;
        char buffer[4096];
        struct pollfd waiting {
            master, POLLIN, 0
        };
        while (::poll(&waiting, 1, 200) == 1) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    };
    const CommandRun refused = run({"extract", "boot.img", "-"}, onTerminal);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "imagegraft: the section's bytes are not written to a terminal: redirect standard "
                           "output, or give --force\n");
    EXPECT_EQ(shown(), "");
    const CommandRun forced = run({"extract", "--force", "--length", "100", "boot.img", "-"}, onTerminal);
    EXPECT_EQ(forced.status, 0) << forced.err;
    const std::string bytes = shown();
    EXPECT_TRUE(std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == section(100));
    ::close(terminal);
    ::close(master);
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
}

// --section copies the first stored section of exactly that name, as objcopy
// --dump-section does; one that is not there, or not stored, is refused with nothing left.
TEST_F(Command, ExtractASectionByName) {
    const ImageLayout layout = layOut(image_);
    const auto bytesOf = [&](std::size_t s, std::size_t length) {
        return std::vector<std::uint8_t>(before_.begin() + static_cast<long>(layout.sectionStarts[s]),
                                         before_.begin() + static_cast<long>(layout.sectionStarts[s] + length));
    };
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::uint8_t>>> copied = {
        {{"extract", "--section", "rootfs", "boot.img", "out.dlm"}, bytesOf(3, 8192)},
        {{"extract", "--section", "boot", "--length", "10", "boot.img", "out.dlm"}, bytesOf(0, 10)},
        {{"extract", "--section", "model.dlm", "boot.img", "out.dlm"}, bytesOf(2, 1024)},
    };
    for (const auto& [arguments, bytes] : copied) {
        fs::remove(path("out.dlm"));
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(path("out.dlm")) == bytes) << testing::PrintToString(arguments);
    }
    Outcome rootfs = outcomeOf(Reason::ok);
    rootfs.sectionName = "rootfs";
    rootfs.copyLength = rootfs.sectionLength = 8192;
    rootfs.sectionStart = layout.sectionStarts[3];
    EXPECT_EQ(run({"extract", "--section", "rootfs", "boot.img", "out.dlm", "--force"}).out,
              doneLine(rootfs, Operation::extract, "boot.img", "out.dlm"));
    fs::remove(path("out.dlm"));
    for (const std::string name : {"notes", "root", "rootfs2"}) {  // not stored, a part of a name, none
        Outcome none = outcomeOf(name == "notes" ? Reason::sectionNotStored : Reason::noSuchSection);
        none.sectionName = name;
        none.sectionCount = 4;
        if (name == "notes") none.entryIndex = 1, none.sectionLength = 512;
        const CommandRun r = run({"extract", "--section", name, "boot.img", "out.dlm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusalLine(none, Operation::extract, "boot.img", "out.dlm"));
    }
    Outcome pastBoot = outcomeOf(Reason::lengthPastSection);
    pastBoot.sectionName = "boot";
    pastBoot.copyLength = 4097;
    pastBoot.sectionLength = 4096;
    const CommandRun tooMuch = run({"extract", "--section", "boot", "--length", "4097", "boot.img", "out.dlm"});
    EXPECT_EQ(tooMuch.err, refusalLine(pastBoot, Operation::extract, "boot.img", "out.dlm"));
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
}

// verify says where the image holds the model, or the core's words for where it does not,
// with exit 1; it writes nothing, and works on an image the user cannot write.
TEST_F(Command, VerifySaysWhereTheModelIsOrWhereItDiffers) {
    ASSERT_EQ(run({"graft", "boot.img", "net.dlm"}).status, 0);
    const auto image = readFile(path("boot.img"));
    const auto verified = [&](const std::string& model, const VerifyOptions& options) {
        return verifyModel(path("boot.img").c_str(), path(model).c_str(), options);
    };
    VerifyOptions filling, rootfs, notes;
    filling.fill = true;
    rootfs.section = "rootfs";
    notes.section = "notes";
    writeFile(path("rootfs.bin"),
              std::vector<std::uint8_t>(image.begin() + static_cast<long>(layOut(image_).sectionStarts[3]),
                                        image.begin() + static_cast<long>(layOut(image_).sectionStarts[3] + 100)));
    const std::vector<std::tuple<std::vector<std::string>, std::string, VerifyOptions, int>> verifies = {
        {{"verify", "boot.img", "net.dlm"}, "net.dlm", {}, 0},
        {{"verify", "--section", "rootfs", "boot.img", "rootfs.bin"}, "rootfs.bin", rootfs, 0},
        {{"verify", "--fill", "boot.img", "net.dlm"}, "net.dlm", filling, 1},
        {{"verify", "boot.img", "large.dlm"}, "large.dlm", {}, 1},
        {{"verify", "boot.img", "rootfs.bin"}, "rootfs.bin", {}, 1},
        {{"verify", "--section", "notes", "boot.img", "net.dlm"}, "net.dlm", notes, 1},
    };
    for (const auto& [arguments, model, options, status] : verifies) {
        const Outcome expected = verified(model, options);
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, status) << testing::PrintToString(arguments) << r.err;
        EXPECT_EQ(r.out, status == 0 ? doneLine(expected, Operation::verify, "boot.img", model) : "");
        EXPECT_EQ(r.err, status == 0 ? "" : refusalLine(expected, Operation::verify, "boot.img", model));
    }
    const CommandRun quiet = run({"-q", "verify", "boot.img", "net.dlm"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    // With the rest of the section zero, as a graft that fills it leaves it.
    auto zeroed = image;
    std::fill(zeroed.begin() + static_cast<long>(start_ + model_.size()),
              zeroed.begin() + static_cast<long>(start_ + 1024), 0);
    writeFile(path("boot.img"), zeroed);
    const CommandRun filled = run({"verify", "--fill", "boot.img", "net.dlm"});
    EXPECT_EQ(filled.status, 0) << filled.err;
    EXPECT_EQ(filled.out, doneLine(verified("net.dlm", filling), Operation::verify, "boot.img", "net.dlm"));
    fs::permissions(dir_.root(), fs::perms::all, fs::perm_options::add);
    fs::permissions(path("boot.img"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(path("net.dlm"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const CommandRun readOnly = run({"verify", "boot.img", "net.dlm"}, true);
    EXPECT_EQ(readOnly.status, 0) << readOnly.err;
    EXPECT_TRUE(readFile(path("boot.img")) == zeroed);
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm", "rootfs.bin"}));
}

// Any name the file system takes, and the permission bits cp would give.
TEST_F(Command, ExtractTakesLongNamesAndTheModesCpGives) {
    const std::string longName(255, 'm');
    const CommandRun named = run({"extract", "boot.img", longName});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(readFile(path(longName)) == section(1024));

    const auto modeOf = [&](const std::string& name) {
        struct stat info {};
        return ::stat(path(name).c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    const mode_t umaskWas = ::umask(022);
    ::chmod(path("boot.img").c_str(), 0600);
    EXPECT_EQ(run({"extract", "boot.img", "private.dlm"}).status, 0);
    EXPECT_EQ(modeOf("private.dlm"), 0600u) << "a private image's model must stay private";
    ::chmod(path("boot.img").c_str(), 0664);
    EXPECT_EQ(run({"extract", "boot.img", "shared.dlm"}).status, 0);
    EXPECT_EQ(modeOf("shared.dlm"), 0644u) << "the umask applies";
    writeFile(path("old.dlm"), {1, 2, 3});
    ::chmod(path("old.dlm").c_str(), 0640);
    EXPECT_EQ(run({"extract", "boot.img", "old.dlm", "--force"}).status, 0);
    EXPECT_EQ(modeOf("old.dlm"), 0640u) << "--force keeps the mode of the file it replaces";
    ::umask(077);
    EXPECT_EQ(run({"extract", "boot.img", "forced.dlm", "--force"}).status, 0);
    EXPECT_EQ(modeOf("forced.dlm"), 0600u) << "--force onto a new name applies the umask";
    ::umask(umaskWas);
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "forced.dlm", "large.dlm", longName,
                                                              "net.dlm", "old.dlm", "private.dlm", "shared.dlm"}));
}

TEST_F(Command, LengthIsDecimalDigitsUpToTwoToTheSixtyFour) {
    const std::vector<std::pair<std::string, std::size_t>> accepted = {{"010", 10}, {"08", 8}, {"0", 0}};
    for (const auto& [text, length] : accepted) {
        const CommandRun r = run({"extract", "boot.img", "out.dlm", "--length", text, "--force"});
        EXPECT_EQ(r.status, 0) << text << ": " << r.err;
        EXPECT_TRUE(readFile(path("out.dlm")) == section(length)) << text;
    }
    for (const char* text : {"+5", " 5", "5 ", "0x10", "1e3", "", "99999999999999999999", "18446744073709551616"}) {
        const CommandRun r = run({"extract", "boot.img", "bad.dlm", "--length", text});
        EXPECT_EQ(r.status, 2) << "'" << text << "': " << r.err;
    }
    const CommandRun largest = run({"extract", "boot.img", "bad.dlm", "--length", "18446744073709551615"});
    EXPECT_EQ(largest.status, 1);
    EXPECT_NE(largest.err.find("18446744073709551615 bytes asked for"), std::string::npos) << largest.err;
    EXPECT_FALSE(fs::exists(path("bad.dlm")));
}

// Paths reach the terminal escaped, as section names do; a socket is named as such.
TEST_F(Command, MessagesShowPathsEscapedAndNameASocket) {
    const std::string withEscape = std::string("boot") + '\x1b' + "[31m.img";
    fs::copy_file(path("boot.img"), path(withEscape));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"graft", withEscape, "large.dlm"},
          std::vector<std::string>{"graft", withEscape, "net.dlm"}, std::vector<std::string>{"list", withEscape}}) {
        const CommandRun r = run(arguments);
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("boot\\x1b[31m.img"), std::string::npos) << r.out << r.err;
    }

    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path("socket.dlm");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const CommandRun r = run({"graft", "boot.img", "socket.dlm"});
    ::close(socket);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusalLine(outcomeOf(Reason::modelNotAFile), Operation::graft, "boot.img", "socket.dlm"));
}

// Ctrl-C, SIGTERM and SIGHUP while the command waits for the lock: it stops within a
// moment, says that nothing was written, leaves nothing behind and ends by the signal.
TEST_F(Command, SignalsStopTheCommandWithNothingWrittenOrLeft) {
    const LockHolder holder(path("boot.img"));
    ASSERT_TRUE(holder.locked());
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"graft", "boot.img", "net.dlm"},
              std::vector<std::string>{"check", "boot.img", "net.dlm"},
              std::vector<std::string>{"verify", "boot.img", "net.dlm"},
              std::vector<std::string>{"extract", "boot.img", "out.dlm"},
              std::vector<std::string>{"graft", "boot.img", "net.dlm", "--output", "new.img"}}) {
            const auto begun = std::chrono::steady_clock::now();
            const CommandRun r = run(arguments, false, [number](pid_t child) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::kill(child, number);
            });
            SCOPED_TRACE(arguments[0] + " stopped by " + strsignal(number));
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
            EXPECT_EQ(r.signal, number);
            const Operation operation = arguments[0] == "graft"    ? Operation::graft
                                        : arguments[0] == "check"  ? Operation::check
                                        : arguments[0] == "verify" ? Operation::verify
                                                                   : Operation::extract;
            EXPECT_EQ(r.err, refusalLine(outcomeOf(Reason::stopped), operation, "boot.img", arguments[2]));
            EXPECT_TRUE(readFile(path("boot.img")) == before_);
            EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
        }
    }
}

// An atomic graft: done, checked, refused where no journal can be made, and an image
// that holds an unfinished one finished by whichever command comes next.
TEST_F(Command, AtomicGraftAndRecover) {
    const Outcome planned = checkGraft(path("boot.img").c_str(), path("net.dlm").c_str());
    const CommandRun atomic = run({"graft", "--atomic", "boot.img", "net.dlm"});
    EXPECT_EQ(atomic.status, 0) << atomic.err;
    EXPECT_EQ(atomic.out, doneLine(planned, Operation::graft, "boot.img", "net.dlm"));
    EXPECT_TRUE(readFile(path("boot.img")) == grafted());
    const CommandRun nothing = run({"recover", "boot.img"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out, doneLine(outcomeOf(Reason::ok), Operation::recover, "boot.img"));
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));

    // A folder where the user may not make the journal, around an image the user may write:
    // the user is the folder's owner, or (for a test run as root) another.
    writeFile(path("boot.img"), before_);
    fs::permissions(dir_.root(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(path("boot.img"),
                    fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    fs::permissions(path("net.dlm"), fs::perms::others_read, fs::perm_options::add);
    for (const std::string command : {"graft", "check"}) {
        const CommandRun r = run({command, "--atomic", "boot.img", "net.dlm"}, true);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.err,
                  refusalLine(outcomeOf(Reason::journalUnwritable, EACCES), Operation::graft, "boot.img", "net.dlm"))
            << command;
        EXPECT_TRUE(readFile(path("boot.img")) == before_);
    }
    EXPECT_EQ(run({"graft", "boot.img", "net.dlm"}, true).status, 0);
    fs::permissions(dir_.root(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
}

// --section grafts into, or checks, the first stored section of exactly that name, as
// extract takes it; one that is not there, or not stored, is refused with nothing written.
TEST_F(Command, GraftAndCheckTakeASectionByName) {
    GraftRequest rootfs;
    rootfs.section = "rootfs";
    const Outcome planned = checkGraft(path("boot.img").c_str(), path("net.dlm").c_str(), {}, {}, false, rootfs);
    ASSERT_EQ(planned.sectionStart, layOut(image_).sectionStarts[3]);
    const CommandRun checked = run({"check", "--section", "rootfs", "boot.img", "net.dlm"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, doneLine(planned, Operation::check, "boot.img", "net.dlm"));
    const CommandRun grafted = run({"graft", "--section=rootfs", "boot.img", "net.dlm"});
    EXPECT_EQ(grafted.status, 0) << grafted.err;
    EXPECT_EQ(grafted.out, doneLine(planned, Operation::graft, "boot.img", "net.dlm"));
    auto expected = before_;
    std::copy(model_.begin(), model_.end(), expected.begin() + static_cast<long>(planned.sectionStart));
    EXPECT_TRUE(readFile(path("boot.img")) == expected);
    writeFile(path("boot.img"), before_);
    for (const std::string command : {"graft", "check"}) {
        for (const std::string name : {"notes", "rootf"}) {
            Outcome refusal = outcomeOf(name == "notes" ? Reason::sectionNotStored : Reason::noSuchSection);
            refusal.sectionName = name;
            refusal.sectionCount = 4;
            if (name == "notes") refusal.entryIndex = 1, refusal.sectionLength = 512;
            const CommandRun r = run({command, "--section", name, "boot.img", "net.dlm"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, refusalLine(refusal, Operation::graft, "boot.img", "net.dlm")) << command;
        }
    }
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
}

// --fill makes the rest of the section zero, so that nothing of a longer model grafted
// before stays behind the new one; without it those bytes stay, as they always did.
TEST_F(Command, FillZerosWhatAnOlderLongerModelLeft) {
    for (const bool atomic : {false, true}) {
        SCOPED_TRACE(atomic ? "atomic" : "plain");
        writeFile(path("boot.img"), before_);
        writeFile(path("full.dlm"), patternBytes(1024, 0x44));
        ASSERT_EQ(run({"graft", "boot.img", "full.dlm"}).status, 0);
        const auto old = readFile(path("boot.img"));
        ASSERT_EQ(run({"graft", "boot.img", "net.dlm"}).status, 0);
        auto kept = old;
        std::copy(model_.begin(), model_.end(), kept.begin() + static_cast<long>(start_));
        EXPECT_TRUE(readFile(path("boot.img")) == kept) << "without --fill the rest keeps its bytes";

        writeFile(path("boot.img"), old);
        GraftRequest fill;
        fill.fill = true;
        const Outcome planned = checkGraft(path("boot.img").c_str(), path("net.dlm").c_str(), {}, {}, atomic, fill);
        ASSERT_EQ(planned.fillLength, 1024u - 600u);
        const CommandRun checked = run({"check", "--fill", "boot.img", "net.dlm"});
        EXPECT_EQ(checked.out, doneLine(planned, Operation::check, "boot.img", "net.dlm"));
        std::vector<std::string> arguments = {"graft", "--fill", "boot.img", "net.dlm"};
        if (atomic) arguments.insert(arguments.begin() + 1, "--atomic");
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, doneLine(planned, Operation::graft, "boot.img", "net.dlm"));
        auto zeroed = kept;
        std::fill_n(zeroed.begin() + static_cast<long>(start_ + 600), 1024 - 600, 0);
        EXPECT_TRUE(readFile(path("boot.img")) == zeroed);
        fs::remove(path("full.dlm"));
        EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
    }
}

// MODEL - reads the model from standard input, a redirection or a pipe (curl ... |
// imagegraft graft boot.img -): what is written is what was read, a model longer than
// the section is refused with nothing written, and a terminal is not read from.
TEST_F(Command, ModelFromStandardInput) {
    Start redirected;
    redirected.standardInput = path("net.dlm");
    Outcome planned = checkGraft(path("boot.img").c_str(), path("net.dlm").c_str());
    planned.modelStream = true;
    const CommandRun checked = run({"check", "boot.img", "-"}, redirected);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, doneLine(planned, Operation::check, "boot.img", "standard input"));
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
    const CommandRun fromFile = run({"graft", "boot.img", "-"}, redirected);
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out, doneLine(planned, Operation::graft, "boot.img", "standard input"));
    EXPECT_TRUE(readFile(path("boot.img")) == grafted());

    // Through a pipe, from a program that writes it as it comes.
    writeFile(path("boot.img"), before_);
    Start piped;
    piped.through = {"sh", "-c", "cat net.dlm | \"$0\" \"$@\""};
    const CommandRun fromPipe = run({"graft", "--sync", "boot.img", "-"}, piped);
    EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
    EXPECT_TRUE(readFile(path("boot.img")) == grafted());

    writeFile(path("boot.img"), before_);
    piped.through = {"sh", "-c", "cat large.dlm | \"$0\" \"$@\""};
    const CommandRun tooLong = run({"graft", "boot.img", "-"}, piped);
    Outcome longer = outcomeOf(Reason::modelTooLarge);
    longer.modelStream = true;
    longer.copyLength = 1025, longer.sectionLength = 1024;
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_EQ(tooLong.err, refusalLine(longer, Operation::graft, "boot.img", "standard input"));
    EXPECT_TRUE(readFile(path("boot.img")) == before_);

    int master = -1, terminal = -1;
    if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    Start typed;
    typed.standardInputFd = terminal;
    for (const std::string command : {"graft", "check"}) {
        const CommandRun r = run({command, "boot.img", "-"}, typed);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "imagegraft: standard input is a terminal: give the model through a pipe or a redirection "
                         "(< MODEL), or name a file called - as ./-\n");
    }
    ::close(terminal);
    ::close(master);
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
}

// An image with a second stored section of the name grafted: graft, check and verify say
// once, on standard error, which one is meant, in the core's words; not with -q.
TEST_F(Command, SecondSectionOfTheNameIsWarnedOnce) {
    TestImage twice;
    twice.sections = {{"model.dlm", 1024}, {"rootfs", 1024}, {"model.dlm", 2048}, {"rootfs", 64}};
    writeImage(path("twice.img"), twice);
    const auto before = readFile(path("twice.img"));
    const std::optional<std::string> none, rootfs("rootfs");
    for (const std::optional<std::string>& section : {none, rootfs}) {
        GraftRequest request;
        request.section = section;
        const Outcome planned = checkGraft(path("twice.img").c_str(), path("net.dlm").c_str(), {}, {}, false, request);
        ASSERT_EQ(planned.secondEntry, section ? 3u : 2u);
        std::vector<std::string> by;
        if (section) by = {"--section", *section};
        for (const Operation operation : {Operation::check, Operation::graft}) {
            std::vector<std::string> arguments = {operation == Operation::check ? "check" : "graft"};
            arguments.insert(arguments.end(), by.begin(), by.end());
            arguments.insert(arguments.end(), {"twice.img", "net.dlm"});
            const CommandRun r = run(arguments);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "imagegraft: warning: " + secondSectionNote(planned, operation, "twice.img") + "\n");
            EXPECT_EQ(r.out, doneLine(planned, operation, "twice.img", "net.dlm"));
            arguments.insert(arguments.begin(), "-q");
            const CommandRun quiet = run(arguments);
            EXPECT_EQ(quiet.out + quiet.err, "");
        }
        auto expected = before;
        std::copy(model_.begin(), model_.end(), expected.begin() + static_cast<long>(planned.sectionStart));
        EXPECT_TRUE(readFile(path("twice.img")) == expected);
        // verify reads the first too, and says so the same way.
        std::vector<std::string> verify = {"verify"};
        verify.insert(verify.end(), by.begin(), by.end());
        verify.insert(verify.end(), {"twice.img", "net.dlm"});
        const CommandRun verified = run(verify);
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_EQ(verified.err,
                  "imagegraft: warning: " + secondSectionNote(planned, Operation::verify, "twice.img") + "\n");
        writeFile(path("twice.img"), before);
    }
    // Said too when the first one is refused: the second may be the one the user meant.
    const CommandRun refused = run({"graft", "twice.img", "large.dlm"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("imagegraft: warning: "), std::string::npos) << refused.err;
    EXPECT_TRUE(readFile(path("twice.img")) == before);
    const CommandRun single = run({"graft", "boot.img", "net.dlm"});
    EXPECT_EQ(single.err, "");
    // The listing marks the second one on its row, in both forms.
    for (const std::string form : {"", "--hex"}) {
        std::vector<std::string> arguments = {"list"};
        if (!form.empty()) arguments.push_back(form);
        arguments.push_back("twice.img");
        const CommandRun listed = run(arguments);
        ASSERT_EQ(listed.status, 0) << listed.err;
        std::vector<std::string> rows;
        for (std::size_t at = 0, end; (end = listed.out.find('\n', at)) != std::string::npos; at = end + 1) {
            rows.push_back(listed.out.substr(at, end - at));
        }
        ASSERT_EQ(rows.size(), 6u) << listed.out;
        EXPECT_NE(rows[2].find("<- model section"), std::string::npos) << rows[2];
        EXPECT_EQ(rows[2].find("again"), std::string::npos) << rows[2];
        EXPECT_TRUE(rows[4].ends_with("  <- model.dlm again: never grafted, the first one is")) << rows[4];
        for (const std::size_t other : {3u, 5u}) EXPECT_EQ(rows[other].find("<-"), std::string::npos) << rows[other];
    }
}

TEST_F(Command, EveryCommandFinishesAnUnfinishedGraftFirst) {
    const std::string journal = path(".boot.img.imagegraft-journal");
    writeFile(path("long.dlm"), patternBytes(1000, 0x11));
    // Killed once every block was written: the graft is kept, and said to be, naming the
    // journal where its mark names it.
    Outcome completed = outcomeOf(Reason::ok);
    completed.recovery = Recovery::completed;
    completed.journalPath = markedJournal();
    const std::string said = recoveryNote(completed, "boot.img");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"list", "boot.img"}, std::vector<std::string>{"check", "boot.img", "net.dlm"},
          std::vector<std::string>{"verify", "boot.img", "long.dlm"},
          std::vector<std::string>{"extract", "boot.img", "-"}, std::vector<std::string>{"recover", "boot.img"}}) {
        writeFile(path("boot.img"), before_);
        leaveUnfinished(path("boot.img"), path("long.dlm"));
        ASSERT_TRUE(fs::exists(journal));
        const auto unfinished = readFile(path("boot.img"));
        ASSERT_FALSE(unfinished == before_);
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 0) << arguments[0] << r.err;
        // Said on standard error before the command's own output, but by recover as its
        // output; what each opening does to the image is the core's to prove
        // (journal_test's EveryOpeningRollsBackAnUnfinishedGraftFirst), here once.
        if (arguments[0] == "recover") {
            EXPECT_EQ(r.out, said + "\n");
            EXPECT_TRUE(readFile(path("boot.img")) == unfinished);
            EXPECT_FALSE(fs::exists(journal));
        } else {
            EXPECT_EQ(r.err, "imagegraft: " + said + "\n") << arguments[0];
        }
    }
    // An image the user may not write keeps it, and says how it is finished.
    writeFile(path("boot.img"), before_);
    leaveUnfinished(path("boot.img"), path("long.dlm"));
    const auto torn = readFile(path("boot.img"));
    fs::permissions(dir_.root(), fs::perms::all, fs::perm_options::add);
    fs::permissions(path("boot.img"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const CommandRun denied = run({"list", "boot.img"}, true);
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.err,
              refusalLine(outcomeOf(Reason::graftUnfinished, EACCES), Operation::list, "boot.img", {},
                          " ('imagegraft recover' finishes it when run by a user who may write the image)"));
    EXPECT_TRUE(readFile(path("boot.img")) == torn);
    EXPECT_TRUE(fs::exists(journal));
}

// recover --discard gives up only a record that no journal can finish: a journal that can
// is followed as without it. Without --discard such a record stands, and recover, list
// and check refuse the image (exit 1) with its mark kept; with it, the mark and a journal
// that is the image's own go, the model section is left as it is, and what was thrown
// away is said on standard output.
TEST_F(Command, RecoverDiscardGivesUpOnlyWhatNoJournalFinishes) {
    const std::string journal = markedJournal();
    writeFile(path("long.dlm"), patternBytes(1000, 0x11));
    leaveUnfinished(path("boot.img"), path("long.dlm"));
    Outcome completed = outcomeOf(Reason::ok);
    completed.recovery = Recovery::completed;
    completed.journalPath = journal;
    const CommandRun followed = run({"recover", "--discard", "boot.img"});
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(followed.out, recoveryNote(completed, "boot.img") + "\n");
    EXPECT_FALSE(carriesMark(path("boot.img")));
    EXPECT_FALSE(fs::exists(journal));

    // A block of the section made neither old nor new (an image rebuilt in place), with
    // its journal there or lost.
    struct Case {
        const char* name;
        bool journalLost;
        Reason reason;
    };
    for (const Case& c : {Case{"rebuilt", false, Reason::journalStale}, Case{"lost", true, Reason::journalMissing}}) {
        SCOPED_TRACE(c.name);
        writeFile(path("boot.img"), before_);
        leaveUnfinished(path("boot.img"), path("long.dlm"));
        const auto mark = markOf(path("boot.img"));
        ASSERT_TRUE(mark);
        ASSERT_EQ(mark->journal, journal);
        EXPECT_EQ(mark->start, start_);
        EXPECT_EQ(mark->length, 1000u);
        if (c.journalLost) fs::remove(journal);
        overwrite(path("boot.img"), start_ + 10, {static_cast<std::uint8_t>(~(before_[start_ + 10] ^ 0x11))});
        const auto torn = readFile(path("boot.img"));
        const Outcome refusal = standing(c.reason, *mark);
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"recover", "boot.img"}, std::vector<std::string>{"list", "boot.img"},
              std::vector<std::string>{"check", "boot.img", "net.dlm"},
              std::vector<std::string>{"graft", "boot.img", "net.dlm"}}) {
            const CommandRun r = run(arguments);
            EXPECT_EQ(r.status, 1) << arguments[0];
            const Operation operation = arguments[0] == "recover" ? Operation::recover
                                        : arguments[0] == "list"  ? Operation::list
                                                                  : Operation::graft;
            EXPECT_EQ(r.err,
                      refusalLine(refusal, operation, "boot.img", arguments.size() > 2 ? "net.dlm" : "", giveUpHint))
                << arguments[0];
            EXPECT_EQ(r.out, "") << arguments[0];
            EXPECT_TRUE(readFile(path("boot.img")) == torn) << arguments[0];
            EXPECT_TRUE(carriesMark(path("boot.img"))) << arguments[0];
            EXPECT_EQ(fs::exists(journal), !c.journalLost) << arguments[0];
        }
        const CommandRun given = run({"recover", "--discard", "boot.img"});
        EXPECT_EQ(given.status, 0) << given.err;
        EXPECT_EQ(given.err, "");
        Outcome givenUp = outcomeOf(Reason::ok);
        givenUp.recovery = Recovery::givenUp;
        givenUp.markStart = mark->start;
        givenUp.markLength = mark->length;
        if (!c.journalLost) givenUp.journalPath = journal;
        EXPECT_EQ(given.out, recoveryNote(givenUp, "boot.img") + "\n");
        EXPECT_TRUE(readFile(path("boot.img")) == torn);
        EXPECT_FALSE(carriesMark(path("boot.img")));
        EXPECT_FALSE(fs::exists(journal));
        // Given up, the image is an image again; nothing more is done of it.
        EXPECT_EQ(run({"list", "boot.img"}).status, 0);
        const CommandRun again = run({"recover", "--discard", "boot.img"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, doneLine(outcomeOf(Reason::ok), Operation::recover, "boot.img"));
        EXPECT_TRUE(readFile(path("boot.img")) == torn);
    }
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "long.dlm", "net.dlm"}));
}

// An image moved (mv) or copied (cp -a) with its graft unfinished carries its mark along:
// whatever name it is opened by, list and check either finish it from its journal or
// refuse it with the mark kept; a torn model section is never reported whole.
TEST(MovedCommand, TornImageIsNeverCalledWhole) {
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"boot", 4072}, {"model.dlm", 16384}, {"rootfs", 4096}};
    const std::uint64_t start = layOut(layout).sectionStarts[1];
    const auto before = buildImage(layout);
    const auto model = patternBytes(12000, 0x44);
    writeFile(dir.path("big.dlm"), model);
    const fs::path other = fs::path("/dev/shm") / ("imagegraft-moved-" + std::to_string(::getpid()));
    struct Case {
        const char* name;
        std::string moves;  // a shell command run in the test's folder, which holds a/boot.img
        std::string image;  // where the image is then, from the test's folder or absolute
        Reason reason;      // ok: finished from its journal
        bool otherFileSystem = false;
    };
    const std::string shm = quotedForShell(other.string());
    const std::vector<Case> cases = {
        {"RenamedInItsFolder", "mv a/boot.img a/renamed.img", "a/renamed.img", Reason::ok},
        {"MovedToAnotherFolder", "mkdir b && mv a/boot.img b/", "b/boot.img", Reason::ok},
        {"ItsFolderRenamed", "mv a c", "c/boot.img", Reason::ok},
        {"MovedWithoutItsJournal", "rm a/.boot.img.imagegraft-journal && mkdir b && mv a/boot.img b/", "b/boot.img",
         Reason::journalMissing},
        {"CopiedWithItsAttributes", "mkdir b && cp -a a/boot.img b/", "b/boot.img", Reason::journalElsewhere},
        {"MovedToAnotherFileSystem", "mkdir -p " + shm + " && mv a/boot.img " + shm + "/",
         (other / "boot.img").string(), Reason::journalElsewhere, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherFileSystem) {
            struct stat here {
            }, there{};
            if (::stat(dir.root().c_str(), &here) != 0 || ::stat(other.parent_path().c_str(), &there) != 0 ||
                ::access(other.parent_path().c_str(), W_OK) != 0 || here.st_dev == there.st_dev) {
                GTEST_SKIP() << other.parent_path() << " is no other file system this user may write";
            }
        }
        fs::remove_all(dir.path("a")), fs::remove_all(dir.path("b")), fs::remove_all(dir.path("c"));
        fs::remove_all(other);
        fs::create_directory(dir.path("a"));
        const std::string image = dir.path("a/boot.img");
        writeFile(image, before);
        leaveUnfinished(image, dir.path("big.dlm"));
        const auto mark = markOf(image);
        ASSERT_TRUE(mark);
        // Torn: the first block of the section holds its old bytes again, the others new.
        overwrite(image, start,
                  std::vector<std::uint8_t>(before.begin() + static_cast<long>(start),
                                            before.begin() + static_cast<long>(start + 4096)));
        const auto torn = readFile(image);
        ASSERT_FALSE(torn == before);
        const std::string journal = dir.path("a/.boot.img.imagegraft-journal");
        const auto journalBytes = fs::exists(journal) ? readFile(journal) : std::vector<std::uint8_t>{};
        ASSERT_EQ(shell("cd " + quotedForShell(dir.root().string()) + " && " + c.moves), 0) << c.moves;
        const std::string moved = fs::path(c.image).is_absolute() ? c.image : dir.path(c.image);
        if (c.otherFileSystem && !carriesMark(moved)) {
            fs::remove_all(other);
            GTEST_SKIP() << other << " keeps no user extended attributes, which an atomic graft needs";
        }
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"list", moved}, std::vector<std::string>{"check", moved, "big.dlm"}}) {
            const CommandRun r = imagegraft(dir.root(), arguments);
            const auto now = readFile(moved);
            EXPECT_FALSE(r.status == 0 && now != before && now != torn) << arguments[0];
            if (c.reason == Reason::ok) {
                EXPECT_EQ(r.status, 0) << arguments[0] << r.err;
                EXPECT_TRUE(now == before) << arguments[0] << ": the torn section was not rolled back";
                EXPECT_FALSE(carriesMark(moved));
            } else {
                EXPECT_EQ(r.status, 1) << arguments[0];
                EXPECT_EQ(r.err, refusalLine(standing(c.reason, *mark),
                                             arguments[0] == "list" ? Operation::list : Operation::check, moved,
                                             arguments.size() > 2 ? "big.dlm" : "", giveUpHint))
                    << arguments[0];
                EXPECT_EQ(r.out, "") << arguments[0];
                EXPECT_TRUE(now == torn) << arguments[0];
                EXPECT_TRUE(carriesMark(moved)) << arguments[0];
            }
        }
        // The journal of another file is never touched; that file, where it still is, is
        // finished from it.
        if (c.reason == Reason::journalElsewhere) {
            EXPECT_TRUE(readFile(journal) == journalBytes);
            const CommandRun original = imagegraft(dir.root(), {"recover", image});
            if (fs::exists(image)) {
                EXPECT_EQ(original.status, 0) << original.err;
                EXPECT_TRUE(readFile(image) == before);
                EXPECT_FALSE(fs::exists(journal));
            }
        }
    }
    fs::remove_all(other);
}

// A journal that no mark names is never applied and never warned of, by any command,
// whatever it holds: one an atomic graft left before it set its mark (a journal of this
// very image), or any other file at the journal's name. The next atomic graft, or
// recover, removes the first; the other stays as it is, and the graft takes another name.
TEST_F(Command, JournalNoMarkNamesIsNeverApplied) {
    const std::string journal = path(".boot.img.imagegraft-journal");
    writeFile(path("long.dlm"), patternBytes(1000, 0x11));
    leaveUnfinished(path("boot.img"), path("long.dlm"));
    const auto left = readFile(journal);
    ASSERT_EQ(run({"recover", "boot.img"}).status, 0);
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> strays = {{"left", left},
                                                                                   {"other", patternBytes(4720, 0x77)}};
    for (const auto& [name, bytes] : strays) {
        SCOPED_TRACE(name);
        writeFile(path("boot.img"), before_);
        writeFile(journal, bytes);
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"list", "boot.img"}, std::vector<std::string>{"check", "boot.img", "net.dlm"},
              std::vector<std::string>{"extract", "boot.img", "out.dlm"},
              std::vector<std::string>{"graft", "boot.img", "net.dlm"}}) {
            const CommandRun r = run(arguments);
            EXPECT_EQ(r.status, 0) << arguments[0] << r.err;
            EXPECT_EQ(r.err, "") << arguments[0];
            EXPECT_TRUE(readFile(journal) == bytes) << arguments[0];
        }
        fs::remove(path("out.dlm"));
        EXPECT_TRUE(readFile(path("boot.img")) == grafted());
        writeFile(path("boot.img"), before_);
        const CommandRun atomic = run({"graft", "--atomic", "boot.img", "net.dlm"});
        EXPECT_EQ(atomic.status, 0) << atomic.err;
        EXPECT_EQ(atomic.err, "");
        EXPECT_TRUE(readFile(path("boot.img")) == grafted());
        if (name == "left") {
            EXPECT_FALSE(fs::exists(journal));
            writeFile(journal, bytes);
            const CommandRun recovered = run({"recover", "boot.img"});
            EXPECT_EQ(recovered.status, 0) << recovered.err;
            EXPECT_EQ(recovered.out, doneLine(outcomeOf(Reason::ok), Operation::recover, "boot.img"));
            EXPECT_TRUE(readFile(path("boot.img")) == grafted());
            EXPECT_FALSE(fs::exists(journal));
        } else {
            EXPECT_TRUE(readFile(journal) == bytes);
            const CommandRun recovered = run({"recover", "boot.img"});
            EXPECT_EQ(recovered.status, 0) << recovered.err;
            EXPECT_TRUE(readFile(journal) == bytes);
            fs::remove(journal);
        }
        EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "long.dlm", "net.dlm"}));
    }
}

// The system calls a traced command made, in order, each as strace shows it.
struct TracedCall {
    std::string name;
    std::string line;
    std::string text(std::string_view argument) const { return line.find(argument) != std::string::npos ? line : ""; }
};

std::vector<TracedCall> tracedCalls(const std::string& trace) {
    std::vector<TracedCall> calls;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        // "PID  name(arguments) = result"
        const auto from = line.find_first_not_of("0123456789 ");
        const auto paren = line.find('(', from);
        if (from == std::string::npos || paren == std::string::npos || line[from] == '+' || line[from] == '-') continue;
        calls.push_back({line.substr(from, paren - from), line.substr(from)});
    }
    return calls;
}

// The descriptor a traced open gave ("... = 3"), -1 when it failed.
int givenDescriptor(const TracedCall& call) {
    const auto equals = call.line.rfind("= ");
    return equals == std::string::npos ? -1 : std::atoi(call.line.c_str() + equals + 2);
}

// The first argument of a traced call made on a descriptor.
int onDescriptor(const TracedCall& call) { return std::atoi(call.line.c_str() + call.name.size() + 1); }

// What an opening costs, seen from outside under strace: a plain graft makes 13 system
// calls from the image's open to its close, one of them the look at the image's mark, and
// none at a journal's name, whatever lies there. The atomic graft makes five syncs, in
// the order that keeps every moment recoverable: the journal's data, its folder, the mark,
// the model's bytes, the mark's removal; the journal's removal after them, unsynced.
TEST_F(Command, WhatAnOpeningAndAnAtomicGraftCallSeenFromOutside) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const std::string trace = dir_.root().string() + ".trace";
    Start start;
    start.through = {"strace", "-f", "-qq", "-o", trace};
    start.inChild = [] { return ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1) == 0; };  // no LeakSanitizer under ptrace
    // The allocator's calls are the C++ runtime's, not the graft's.
    const std::set<std::string> memory = {"brk", "mmap", "munmap", "mremap", "madvise"};
    for (const bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "beside a journal no mark names" : "alone");
        writeFile(path("boot.img"), before_);
        if (stray) writeFile(path(".boot.img.imagegraft-journal"), patternBytes(4720, 0x77));
        const CommandRun r = run({"graft", "boot.img", "net.dlm"}, start);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto calls = tracedCalls(trace);
        const auto opened = std::find_if(calls.begin(), calls.end(), [](const TracedCall& call) {
            return call.name == "openat" && !call.text("\"boot.img\", O_RDWR").empty();
        });
        ASSERT_NE(opened, calls.end());
        const int image = givenDescriptor(*opened);
        std::vector<std::string> made;
        for (auto call = opened; call != calls.end(); ++call) {
            EXPECT_EQ(call->text("imagegraft-journal"), "");
            if (!memory.count(call->name)) made.push_back(call->name);
            if (call->name == "close" && onDescriptor(*call) == image) break;
        }
        EXPECT_EQ(std::count(made.begin(), made.end(), "fgetxattr"), 1);
        if (!addressSanitized) {
            EXPECT_EQ(made.size(), 13u) << testing::PrintToString(made);
        }
        EXPECT_TRUE(readFile(path("boot.img")) == grafted());
        fs::remove(path(".boot.img.imagegraft-journal"));
    }

    writeFile(path("boot.img"), before_);
    const CommandRun atomic = run({"graft", "--atomic", "boot.img", "net.dlm"}, start);
    ASSERT_EQ(atomic.status, 0) << atomic.err;
    EXPECT_TRUE(readFile(path("boot.img")) == grafted());
    const auto calls = tracedCalls(trace);
    int image = -1, folder = -1, journal = -1;
    std::vector<std::string> steps;
    for (const TracedCall& call : calls) {
        if (call.name == "openat" && !call.text("\"boot.img\", O_RDWR").empty()) image = givenDescriptor(call);
        if (call.name == "openat" && !call.text("O_DIRECTORY").empty()) folder = givenDescriptor(call);
        if (call.name == "openat" && !call.text("imagegraft-journal\", O_RDWR|O_CREAT|O_EXCL").empty()) {
            journal = givenDescriptor(call);
        }
        static const std::set<std::string> kept = {"fsync",        "fdatasync", "fsetxattr",
                                                   "fremovexattr", "unlinkat",  "pwrite64"};
        if (!kept.count(call.name)) continue;
        const int fd = onDescriptor(call);
        const std::string of = fd == image ? "image" : fd == folder ? "folder" : fd == journal ? "journal" : "other";
        const std::string step = call.name + " " + of;
        if (step == "pwrite64 journal" || (!steps.empty() && steps.back() == step)) continue;
        steps.push_back(step);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"fdatasync journal", "fsync folder", "fsetxattr image", "fsync image",
                                               "pwrite64 image", "fdatasync image", "fremovexattr image", "fsync image",
                                               "unlinkat folder"}));
    const auto syncs = std::count_if(calls.begin(), calls.end(), [](const TracedCall& call) {
        return call.name == "fsync" || call.name == "fdatasync";
    });
    EXPECT_EQ(syncs, 5);
    fs::remove(trace);
}

// SIGKILL at random moments of an atomic graft of 1 GiB (64 MiB under the sanitizers,
// which slow it), then recover: the model section is all old or all new, nothing else
// changed, and no journal is left.
TEST(AtomicCommand, KilledAtRandomMomentsRecovers) {
    const std::uint32_t length = addressSanitized ? 64u << 20 : 1u << 30;
    ScratchDir dir;
    TestImage image;
    image.sections = {{"boot", 4000}, {"model.dlm", length, 0x20, true}, {"rootfs", 4096}};
    const std::string boot = dir.path("boot.img"), model = dir.path("big.dlm");
    writePatternFile(model, length);
    const std::uint64_t start = layOut(image).sectionStarts[1];
    const auto outside = [&] {
        auto head = readFileRange(boot, 0, static_cast<std::size_t>(start));
        const auto tail = readFileRange(boot, start + length, 1 << 20);
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // "old" (zeros), "new" (the model) or "torn".
    const auto region = [&] {
        const int in = ::open(boot.c_str(), O_RDONLY), from = ::open(model.c_str(), O_RDONLY);
        std::vector<std::uint8_t> got(1 << 20), want(1 << 20);
        bool old = true, fresh = true;
        for (std::uint64_t at = 0; at < length && (old || fresh); at += got.size()) {
            if (::pread(in, got.data(), got.size(), static_cast<off_t>(start + at)) !=
                    static_cast<ssize_t>(got.size()) ||
                ::pread(from, want.data(), want.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(want.size())) {
                old = fresh = false;
            }
            old = old && std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0; });
            fresh = fresh && got == want;
        }
        ::close(in);
        ::close(from);
        return std::string(old ? "old" : fresh ? "new" : "torn");
    };
    writeImage(boot, image);
    const auto before = outside();
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(imagegraft(dir.root(), {"graft", "--atomic", "boot.img", "big.dlm"}).status, 0);
    const auto whole = std::chrono::steady_clock::now() - begun;
    ASSERT_EQ(region(), "new");
    std::mt19937 random(1 << 30);
    std::set<std::string> seen;
    for (int kill = 0; kill < 6; ++kill) {
        writeImage(boot, image);
        // A random moment within each sixth of the graft's time: the journal's write, its
        // syncs, the model's write and the commit each get their share.
        const auto after = std::chrono::duration_cast<std::chrono::microseconds>(whole) *
                           (kill * 100 + std::uniform_int_distribution<int>(1, 99)(random)) / 600;
        const CommandRun killed =
            imagegraft(dir.root(), {"graft", "--atomic", "boot.img", "big.dlm"}, false, [&](pid_t child) {
                std::this_thread::sleep_for(after);
                ::kill(child, SIGKILL);
            });
        const std::string torn = region();
        const CommandRun recovered = imagegraft(dir.root(), {"recover", "boot.img"});
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        const std::string state = region();
        seen.insert(torn + " -> " + state);
        EXPECT_TRUE(state == "old" || state == "new") << "killed after " << after.count() << " us: " << state;
        EXPECT_TRUE(outside() == before);
        EXPECT_EQ(filesIn(dir.root()), (std::vector<std::string>{"big.dlm", "boot.img"}));
    }
    // SIGTERM while the model is written: the graft puts the old bytes back, says so, and
    // ends by the signal; or, come after the last byte, it is done. A run slower than the
    // first may not have begun writing by then, and writes nothing: it is stopped again,
    // later in its course.
    CommandRun stopped;
    for (int part = 4; part <= 64; part *= 2) {
        writeImage(boot, image);
        stopped = imagegraft(dir.root(), {"graft", "--atomic", "boot.img", "big.dlm"}, false, [&](pid_t child) {
            std::this_thread::sleep_for(whole * (part - 1) / part);
            ::kill(child, SIGTERM);
        });
        if (stopped.signal != SIGTERM || stopped.err.find("; nothing was written") == std::string::npos) break;
        EXPECT_EQ(region(), "old");
    }
    if (stopped.signal == SIGTERM) {
        EXPECT_NE(stopped.err.find(", and was undone: the image is as it was"), std::string::npos) << stopped.err;
        EXPECT_EQ(region(), "old");
    } else {
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_EQ(region(), "new");
    }
    EXPECT_TRUE(outside() == before);
    EXPECT_EQ(filesIn(dir.root()), (std::vector<std::string>{"big.dlm", "boot.img"}));
    std::cout << "states seen (when killed -> recovered):";
    for (const auto& s : seen) std::cout << " [" << s << "]";
    std::cout << '\n';
}

// --wait sets how long a held lock is waited for, 0 for not at all; --progress says
// that it waits.
TEST_F(Command, WaitIsAsLongAsAsked) {
    const LockHolder holder(path("boot.img"));
    ASSERT_TRUE(holder.locked());
    struct Case {
        std::vector<std::string> arguments;
        std::chrono::milliseconds waited;
        std::string said;
    };
    const auto locked = [](std::uint64_t waitedMs, Operation operation) {
        Outcome outcome = outcomeOf(Reason::imageLocked);
        outcome.lockWaitMs = waitedMs;
        return refusalLine(outcome, operation, "boot.img", {}, " (--wait SECONDS waits longer)");
    };
    const std::vector<Case> cases = {
        {{"graft", "--wait", "0", "boot.img", "net.dlm"}, std::chrono::milliseconds(0), locked(0, Operation::graft)},
        {{"check", "--wait", "0.3", "boot.img", "net.dlm"},
         std::chrono::milliseconds(300),
         locked(300, Operation::check)},
        {{"list", "--wait", "0", "boot.img"}, std::chrono::milliseconds(0), locked(0, Operation::list)},
        {{"extract", "--wait", "1.5", "--progress", "boot.img", "out.dlm"},
         std::chrono::milliseconds(1500),
         "imagegraft: waiting for the lock on boot.img, held by another program (1 s of 1.5 s)\n" +
             locked(1500, Operation::extract)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const auto begun = std::chrono::steady_clock::now();
        const CommandRun r = run(c.arguments);
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.said);
        EXPECT_GE(took, c.waited);
        EXPECT_LT(took, c.waited + std::chrono::milliseconds(1500));  // not the 5 s of the default
    }
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
}

// Progress goes to stderr only when asked for where stderr is no terminal, and ends at
// the whole length; the data on stdout stays as it is.
TEST_F(Command, ProgressOnlyWhenAskedAndEndingAtTheWhole) {
    TestImage big;
    big.sections = {{"boot", 64}, {"model.dlm", 3 << 20, 0x20, true}};
    writeImage(path("big.img"), big);
    writeFile(path("big.dlm"), patternBytes(3 << 20, 7));
    const CommandRun quiet = run({"graft", "big.img", "big.dlm"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    // Into a copy, the image's bytes copied and the model's written, as one count.
    const std::string whole = std::to_string(fs::file_size(path("big.img")) + (3 << 20));
    for (const auto& [arguments, total] :
         {std::pair{std::vector<std::string>{"graft", "--progress", "big.img", "big.dlm"}, std::string("3145728")},
          std::pair{std::vector<std::string>{"extract", "--progress", "big.img", "out.dlm"}, std::string("3145728")},
          std::pair{std::vector<std::string>{"graft", "--progress", "-o", "new.img", "big.img", "big.dlm"}, whole}}) {
        const CommandRun shown = run(arguments);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.err.rfind("imagegraft: ", 0), 0u) << shown.err;
        EXPECT_NE(shown.err.find(total + " of " + total + " bytes (100%)"), std::string::npos) << shown.err;
        EXPECT_EQ(shown.out.find("of " + total + " bytes ("), std::string::npos) << shown.out;
    }
}

// Started with any of descriptors 0, 1 and 2 closed, as daemons and cron start programs,
// the command never writes its messages into the image or OUT.
TEST_F(Command, ClosedStandardDescriptorsNeverReceiveTheFiles) {
    const auto imageGrafted = grafted();
    const std::vector<std::uint8_t> section(imageGrafted.begin() + static_cast<long>(start_),
                                            imageGrafted.begin() + static_cast<long>(start_ + 1024));
    for (unsigned closed = 1; closed <= 7; ++closed) {
        SCOPED_TRACE("closed descriptors, as bits: " + std::to_string(closed));
        writeFile(path("boot.img"), before_);
        Start start;
        start.closed = closed;
        const bool outOpen = (closed & 2u) == 0;
        const CommandRun graft = run({"graft", "--progress", "boot.img", "net.dlm"}, start);
        EXPECT_EQ(graft.status, 0) << graft.err;
        EXPECT_EQ(graft.out.rfind("grafted net.dlm into boot.img", 0) == 0, outOpen) << graft.out;
        EXPECT_TRUE(readFile(path("boot.img")) == imageGrafted);
        const CommandRun extract = run({"extract", "--progress", "boot.img", "out.dlm"}, start);
        EXPECT_EQ(extract.status, 0) << extract.err;
        EXPECT_TRUE(readFile(path("out.dlm")) == section);
        fs::remove(path("out.dlm"));
        const CommandRun list = run({"list", "boot.img"}, start);
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out.rfind("boot.img: ", 0) == 0, outOpen) << list.out;
        // The section's bytes to a standard output that was closed would go nowhere: a
        // refusal, as cat's write error is.
        const CommandRun copied = run({"extract", "boot.img", "-"}, start);
        EXPECT_EQ(copied.status, outOpen ? 0 : 1) << copied.err;
        if (outOpen) {
            EXPECT_TRUE(std::vector<std::uint8_t>(copied.out.begin(), copied.out.end()) == section);
        }
        EXPECT_TRUE(readFile(path("boot.img")) == imageGrafted);
        EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
    }
}

// On a system whose /dev/null the user may not open (a broken /dev), nothing could take
// the place of a closed standard descriptor: the command is refused before it reads its
// line or opens the image, says why on stderr when that is open, and prints nothing.
TEST_F(Command, BrokenDevNullIsRefusedBeforeAnything) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace with a broken /dev needs root";
    // Open to the unprivileged user the command runs as, who could graft the image.
    fs::permissions(dir_.root(), fs::perms::all, fs::perm_options::add);
    const fs::perms readWrite =
        fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* name : {"boot.img", "net.dlm"}) fs::permissions(path(name), readWrite);
    for (const auto& [broken, error] :
         std::vector<std::pair<std::string, int>>{{"a file of mode 000", EACCES}, {"missing", ENOENT}}) {
        SCOPED_TRACE("/dev/null " + broken);
        Start start;
        start.inChild = [broken = broken] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
                return false;
            }
            if (broken == "missing") return true;
            const int fd = ::open("/dev/null", O_WRONLY | O_CREAT | O_EXCL, 0);
            return fd >= 0 && ::close(fd) == 0 && ::chmod("/dev/null", 0) == 0;
        };
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"graft", "boot.img", "net.dlm"}, std::vector<std::string>{"list", "boot.img"},
              std::vector<std::string>{"--version"}}) {
            const CommandRun r = run(arguments, true, {}, start);
            if (r.status == 125) GTEST_SKIP() << "no mount namespace with its own /dev can be made here";
            EXPECT_EQ(r.status, 1) << testing::PrintToString(arguments);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "imagegraft: /dev/null cannot be opened: " + std::string(std::strerror(error)) +
                                 "; nothing was done\n");
        }
        // With stderr closed too, nothing can be said: the status alone tells.
        Start silent = start;
        silent.closed = 4;
        const CommandRun r = run({"graft", "boot.img", "net.dlm"}, true, {}, silent);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(readFile(path("boot.img")) == before_);
        EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
    }
    // With /dev whole, the same user grafts the same image.
    const CommandRun whole = run({"graft", "boot.img", "net.dlm"}, true);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(readFile(path("boot.img")) == grafted());
}

// Standard output or error that is the image itself (">> boot.img", by a link too) is
// refused before anything is done, as cat refuses an input that is its output: no line
// and no byte of a section lands in the image, whose length stays. The refusal is said
// on whichever of the two is not the image.
TEST_F(Command, StandardStreamsThatAreTheImageAreRefused) {
    ASSERT_EQ(::symlink("boot.img", path("current.img").c_str()), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"graft", "boot.img", "net.dlm"}, {"graft", "--atomic", "current.img", "net.dlm"},
        {"check", "boot.img", "net.dlm"}, {"list", "current.img"},
        {"recover", "boot.img"},          {"extract", "boot.img", "-"},
    };
    struct Into {
        const char* name;
        bool out, err;
    };
    for (const auto& arguments : commands) {
        for (const Into into : {Into{"stdout", true, false}, Into{"stderr", false, true}, Into{"both", true, true}}) {
            SCOPED_TRACE(testing::PrintToString(arguments) + " " + into.name);
            const int image = ::open(path("boot.img").c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(image, 0);
            Start start;
            if (into.out) start.standardOutputFd = image;
            if (into.err) start.standardErrorFd = image;
            const CommandRun r = run(arguments, start);
            ::close(image);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(readFile(path("boot.img")) == before_);
            const std::string& other = into.out ? r.err : r.out;
            EXPECT_EQ(other.find(into.out ? "standard output is the image" : "standard error is the image") !=
                          std::string::npos,
                      !(into.out && into.err))
                << other;
            EXPECT_EQ(filesIn(dir_.root()),
                      (std::vector<std::string>{"boot.img", "current.img", "large.dlm", "net.dlm"}));
        }
    }
}

// Output that cannot be written fails the command, as it does for ls or cat, and says
// so; what was done is said too, and never undone.
TEST_F(Command, OutputThatCannotBeWrittenFailsTheCommand) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"list", "boot.img"}, ""},
        {{"list", "--json", "boot.img"}, ""},
        {{"--help"}, ""},
        {{"--version"}, ""},
        {{"check", "boot.img", "net.dlm"}, "; the graft would be made"},
        {{"extract", "boot.img", "out.dlm"}, "; the model section was extracted whole"},
        {{"graft", "boot.img", "net.dlm"}, "; the graft was made"},
    };
    Start start;
    start.standardOutput = "/dev/full";
    for (const auto& [arguments, doneAnyway] : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const CommandRun r = run(arguments, start);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "imagegraft: standard output could not be written: No space left on device" + doneAnyway + "\n");
    }
    EXPECT_TRUE(readFile(path("boot.img")) == grafted());
    EXPECT_TRUE(readFile(path("out.dlm")) == section(1024));
}

// A signal that comes once the last byte is written, during the sync, changes nothing:
// the work is finished and said to be done, and the command exits 0. The sync is held
// up under strace so that the signal comes just then.
TEST_F(Command, SignalOnceTheWorkIsDoneLeavesItDone) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"graft", "--sync", "boot.img", "net.dlm"}, "grafted net.dlm into boot.img"},
        {{"extract", "boot.img", "out.dlm"}, "extracted "},
    };
    Start start;
    start.through = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=fsync,fdatasync",
                     "-e",
                     "inject=fsync,fdatasync:delay_enter=400000"};
    start.inChild = [] { return ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1) == 0; };  // no LeakSanitizer under ptrace
    for (const auto& [arguments, said] : cases) {
        SCOPED_TRACE(arguments[0]);
        bool signalled = false;
        const CommandRun r = run(
            arguments, false,
            [&](pid_t tracer) {
                // The command is the tracer's child; it is sent SIGINT once it waits to sync.
                for (int tries = 0; tries < 500 && !signalled; ++tries) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                                           "/children");
                    pid_t command = 0;
                    if (!(children >> command)) continue;
                    std::ifstream call("/proc/" + std::to_string(command) + "/syscall");
                    long number = -1;
                    if (call >> number && (number == SYS_fsync || number == SYS_fdatasync)) {
                        signalled = ::kill(command, SIGINT) == 0;
                    }
                }
            },
            start);
        ASSERT_TRUE(signalled) << "the command was never seen syncing";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(said, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const auto imageGrafted = grafted();
    EXPECT_TRUE(readFile(path("boot.img")) == imageGrafted);
    EXPECT_TRUE(readFile(path("out.dlm")) ==
                std::vector<std::uint8_t>(imageGrafted.begin() + static_cast<long>(start_),
                                          imageGrafted.begin() + static_cast<long>(start_ + 1024)));
}

// Where /proc is not mounted (a chroot, a small container), extract makes its file under
// a temporary name instead.
TEST_F(Command, ExtractWorksWithoutProc) {
    if (addressSanitized) GTEST_SKIP() << "the sanitizers' runtime reads its options and stops threads through /proc";
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace without /proc needs root";
    Start start;
    start.inChild = [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::umount2("/proc", MNT_DETACH) == 0 && ::access("/proc/self", F_OK) != 0;
    };
    const CommandRun r = run({"extract", "boot.img", "out.dlm"}, start);
    if (r.status == 125) GTEST_SKIP() << "no mount namespace without /proc can be made here (a chroot?)";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(path("out.dlm")) == section(1024));
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm", "out.dlm"}));
}

// A name longer than the memory at hand is refused as a table that cannot be read, never
// an abort, by the command's listing in either form too; wherever the name begins, and
// what the graft, the check and the extract keep of it, is the core's to prove
// (faults_test's TableClaims.NameLongerThanTheMemoryAtHand).
TEST_F(Command, NameLongerThanTheMemoryAtHandIsARefusal) {
    if (addressSanitized) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit would leave";
    Start start;
    start.inChild = [] {
        const struct rlimit space { rlim_t{64} << 20, rlim_t{64} << 20 };
        return ::setrlimit(RLIMIT_AS, &space) == 0;
    };
    TestImage layout;
    layout.sections = {{std::string(std::size_t{96} << 20, 'n'), 64}, {"model.dlm", 1024}};
    writeImage(path("long.img"), layout);
    for (const char* format : {"--table", "--json"}) {
        std::vector<std::string> arguments{"list", "long.img"};
        if (std::string(format) == "--json") arguments.push_back(format);
        const CommandRun listed = run(arguments, start);
        EXPECT_EQ(listed.status, 1) << format;
        EXPECT_EQ(listed.err.rfind("imagegraft: ", 0), 0u) << listed.err;
        EXPECT_NE(listed.err.find(std::strerror(ENOMEM)), std::string::npos) << listed.err;
    }
    const CommandRun grafted = run({"graft", "long.img", "net.dlm"}, start);
    EXPECT_EQ(grafted.status, 0) << grafted.err;
    fs::remove(path("long.img"));
}

TEST_F(Command, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> misuses = {
        {},
        {"graft", "boot.img"},
        {"graft", "boot.img", "net.dlm", "extra"},
        {"fold", "boot.img"},
        {"list", "boot.img", "--yaml"},
        {"list", "boot.img", "--json", "--hex"},
        {"extract", "boot.img", "out.dlm", "--length", "-5"},
        {"extract", "boot.img", "out.dlm", "--length", "ten"},
        {"graft", "--wait", "-1", "boot.img", "net.dlm"},
        {"list", "--wait", "1e3", "boot.img"},
        {"check", "--wait", "86401", "boot.img", "net.dlm"},
        {"list", "boot.img", "x\x1b]0;T\a\x1b[31m"},  // echoed escaped, never driving the terminal
        {"graft", "--\x1b[2J", "boot.img", "net.dlm"},
        {"recover", "--discard"},
        {"recover", "--discard=maybe", "boot.img"},
        {"graft", "--discard", "boot.img", "net.dlm"},
        {"list", "--discard", "boot.img"},
        {"verify", "boot.img"},
        {"verify", "--fill=yes", "boot.img", "net.dlm"},
        {"verify", "--length", "5", "boot.img", "net.dlm"},
        {"list", "--fill", "boot.img"},
        {"--frob", "list", "boot.img"},  // a mistake before the command's name points to the command's help
        {"graft", "--force", "boot.img", "net.dlm"},
        {"graft", "--output=", "boot.img", "net.dlm"},
        {"graft", "boot.img", "net.dlm", "-o"},
        {"check", "-o", "new.img", "boot.img", "net.dlm"},
    };
    const std::vector<std::string> commands = {"graft", "check", "verify", "list", "extract", "recover"};
    for (const auto& arguments : misuses) {
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(arguments);
        EXPECT_EQ(r.err.rfind("imagegraft: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find_first_of("\x1b\a"), std::string::npos) << r.err;
        if (std::find(arguments.begin(), arguments.end(), "--json") == arguments.end()) {
            EXPECT_EQ(r.out, "");
        }
        // A mistake inside a command points to that command's help.
        const bool inCommand =
            !arguments.empty() && std::find(commands.begin(), commands.end(), arguments[0]) != commands.end();
        const std::string help = inCommand ? "imagegraft " + arguments[0] + " --help" : "imagegraft --help";
        EXPECT_NE(r.err.find("Run '" + help + "' for usage."), std::string::npos) << r.err;
    }
    // With --json anywhere on the line, the usage error is an object on standard output
    // too, as a pipeline that reads it expects; OUT - is one with it, since the section's
    // bytes would share standard output with the object.
    std::vector<std::vector<std::string>> misusesWithJson = misuses;
    misusesWithJson.push_back({"extract", "boot.img", "-"});
    misusesWithJson.push_back({"frob", "boot.img"});
    for (auto arguments : misusesWithJson) {
        arguments.insert(arguments.begin() + (arguments.empty() ? 0 : 1), "--json");
        const CommandRun r = run(arguments);
        SCOPED_TRACE(testing::PrintToString(arguments));
        EXPECT_EQ(r.status, 2);
        const auto json = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(json["id"], "imagegraft:usage");
        EXPECT_EQ(json["ok"], false);
        EXPECT_EQ("imagegraft: " + json["message"].get<std::string>() + "\n", r.err.substr(0, r.err.find('\n') + 1));
        const bool named =
            arguments.size() > 1 && std::find(commands.begin(), commands.end(), arguments[0]) != commands.end();
        EXPECT_EQ(json["command"], named ? nlohmann::ordered_json(arguments[0]) : nlohmann::ordered_json());
    }
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
    EXPECT_FALSE(fs::exists(path("out.dlm")));
    EXPECT_FALSE(fs::exists(path("new.img")));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"frob", "boot.img"}, std::vector<std::string>{"help", "frob"},
          std::vector<std::string>{"-q", "frob", "boot.img"}}) {
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("imagegraft: unknown command 'frob'", 0), 0u) << r.err;
    }
}

// The parser's messages are in the command's voice: after "imagegraft: ", a sentence in
// lower case (a name in capitals, IMAGE, may begin it), never the parser's capitalised one.
TEST_F(Command, UsageErrorsAreSaidInTheCommandsVoice) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> said = {
        {{}, "imagegraft: a command is required: graft, check, verify, list, extract or recover\n"},
        {{"graft", "boot.img", "net.dlm", "extra"}, "imagegraft: unexpected argument: extra\n"},
        {{"list", "boot.img", "--yaml", "--toml"}, "imagegraft: unknown options: --yaml --toml\n"},
        {{"list", "--js", "boot.img"}, "imagegraft: unknown option: --js\n"},
        {{"list", "--wait", "1", "--wait", "2", "boot.img"}, "imagegraft: --wait is given more than once\n"},
        {{"list", "boot.img", "--wait"}, "imagegraft: --wait needs a value (SECONDS)\n"},
        {{"list", "--json=maybe", "boot.img"}, "imagegraft: --json takes no value such as 'maybe'\n"},
        {{"list", "--hex", "--json", "boot.img"}, "imagegraft: --json and --hex cannot be given together\n"},
        {{"-q", "help", "graft", "check"}, "imagegraft: help takes one command at most\n"},
        {{"graft", "boot.img"}, "imagegraft: MODEL is required\n"},
        {{"-v"}, "imagegraft: unknown option '-v': -V (--version) prints the version\n"},
        {{"list", "-v", "boot.img"}, "imagegraft: unknown option '-v': -V (--version) prints the version\n"},
        {{"help", "graft", "check"}, "imagegraft: help takes one command at most\n"},
        // Given once before the command's name and once in it: neither is taken over the other.
        {{"--wait", "1", "list", "--wait", "2", "boot.img"}, "imagegraft: --wait is given more than once\n"},
        // An option of a command, given before its name; its value is not taken for the command.
        {{"--length", "4", "extract", "boot.img", "out.dlm"},
         "imagegraft: --length is an option of extract: give it after the command's name\n"},
        {{"--section", "x", "extract", "boot.img", "out.dlm"},
         "imagegraft: --section is an option of graft, check, extract and verify: give it after the command's "
         "name\n"},
        {{"--atomic", "list", "boot.img"},
         "imagegraft: --atomic is an option of graft and check: give it after the command's name\n"},
        {{"graft", "--force", "boot.img", "net.dlm"},
         "imagegraft: --force replaces NEW, and is given only with --output NEW\n"},
        {{"graft", "boot.img", "net.dlm", "-o"}, "imagegraft: -o needs a value (NEW)\n"},
    };
    for (const auto& [arguments, first] : said) {
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(arguments);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), first);
    }
    // Such an option points to the help of the command named when that command takes it.
    EXPECT_EQ(run({"--progress", "extract", "boot.img", "out.dlm"}).err,
              "imagegraft: --progress is an option of graft and extract: give it after the command's name\n"
              "Run 'imagegraft extract --help' for usage.\n");
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
    EXPECT_FALSE(fs::exists(path("out.dlm")));
}

// As git and cargo take them: help COMMAND, the options of every command before its
// name as well as after it, -- before arguments that begin with a dash, and --NAME= for
// an empty value.
TEST_F(Command, CommandLineHabits) {
    EXPECT_EQ(run({"help"}).out, run({"--help"}).out);
    // help after the options of every command, and help of help, as git takes them.
    for (const std::vector<std::string>& asked :
         {std::vector<std::string>{"help", "help"}, std::vector<std::string>{"help", "--help"},
          std::vector<std::string>{"--wait", "3", "help"}}) {
        const CommandRun help = run(asked);
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.out, run({"--help"}).out) << testing::PrintToString(asked);
    }
    EXPECT_EQ(run({"-q", "help", "list"}).out, run({"list", "--help"}).out);
    for (const char* command : {"graft", "check", "verify", "list", "extract", "recover"}) {
        const CommandRun help = run({"help", command});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.out, run({command, "--help"}).out) << command;
        EXPECT_NE(help.out.find(std::string("Usage: imagegraft ") + command), std::string::npos) << help.out;
    }
    EXPECT_EQ(run({"--wait", "0", "list", "boot.img"}).out, run({"list", "boot.img"}).out);
    {
        // The wait given before the command's name is the one waited.
        const LockHolder holder(path("boot.img"));
        ASSERT_TRUE(holder.locked());
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"--wait", "0.2", "graft", "boot.img", "net.dlm"},
              std::vector<std::string>{"-q", "--wait=0.2", "check", "boot.img", "net.dlm"}}) {
            const auto begun = std::chrono::steady_clock::now();
            const CommandRun r = run(arguments);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("lock"), std::string::npos) << r.err;
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2500));
        }
    }
    const CommandRun dashed = run({"extract", "boot.img", "--", "--old.dlm"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(readFile(path("--old.dlm")) == section(1024));
    fs::remove(path("--old.dlm"));
    const CommandRun empty = run({"extract", "--section=", "boot.img", "out.dlm"});
    EXPECT_EQ(empty.status, 1) << empty.err;
    EXPECT_EQ(empty.err, run({"extract", "--section", "", "boot.img", "out.dlm"}).err);
    Outcome unnamed = outcomeOf(Reason::noSuchSection);
    unnamed.sectionCount = 4;
    EXPECT_EQ(empty.err, refusalLine(unnamed, Operation::extract, "boot.img", "out.dlm"));
    EXPECT_TRUE(readFile(path("boot.img")) == before_);
    EXPECT_EQ(filesIn(dir_.root()), (std::vector<std::string>{"boot.img", "large.dlm", "net.dlm"}));
}

TEST_F(Command, HelpAndVersion) {
    const CommandRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"graft", "check", "verify", "list", "extract", "Exit status"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    for (const auto& [arguments, shown] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"graft", "--help"}, "Usage: imagegraft graft [OPTIONS] IMAGE MODEL"},
             {{"graft", "-h"}, "-o, --output NEW"},
             {{"graft", "--help"}, "--fill"},
             {{"graft", "--help"}, "--section NAME"},
             {{"check", "--help"}, "- reads the model from standard input"},
             {{"extract", "-h"}, "--section NAME"},
             {{"recover", "--help"}, "--discard"},
             {{"verify", "--help"}, "--fill"},
             {{"--help-all"}, "--section NAME"},
             {{"-h"}, "Usage: imagegraft [OPTIONS] COMMAND"}}) {
        const CommandRun r = run(arguments);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        // Lines of at most 80 columns, as a terminal shows them and help2man reads them.
        for (std::size_t begin = 0, end; (end = r.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
            EXPECT_LE(end - begin, 80u) << r.out.substr(begin, end - begin);
        }
    }
    for (const char* flag : {"--version", "-V"}) {
        const CommandRun version = run({flag});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "imagegraft " IMAGEGRAFT_VERSION "\n");
    }
}

}  // namespace
