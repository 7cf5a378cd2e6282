// Times the imagegraft command as users run it, a fresh process each time, side by side
// with what they would run instead, in interleaved rounds:
//   --version  imagegraft --version beside a static C program that prints one line
//   graft      imagegraft graft IMAGE MODEL
//   dd         dd if=MODEL of=IMAGE bs=1M seek=OFFSET oflag=seek_bytes conv=notrunc
//   floor      a static C program that opens both files and copies through 64 KiB
// for models of 4 KiB to 256 MiB, and list and list --json beside cat of the table's
// bytes for tables of up to 25 MB of names. Each round runs the commands in turn, in an
// order that moves from round to round; the ratios are of the times within one round,
// and the figures are their minimum and median over the rounds. Peak RSS is that of one
// more run of each command. The atomic graft is timed beside the synced plain graft, a
// journaled C floor and a C floor that also marks the image as the atomic graft does, at
// 4 KiB, 64 MiB and 1 GiB. A graft --fill of a 4 KiB model into sections of 64 MiB and
// 256 MiB is timed beside dd writing the same region.
//   command_bench [--against OTHER] IMAGEGRAFT FLOOR [ROUNDS] [FOLDER]
// With --against, OTHER, the command of another build, runs each of imagegraft's
// command lines too, in the same rounds and next to this build's, each of the two first
// in every other round. A last table sets each figure of IMAGEGRAFT (new) beside
// OTHER's (old), as the median of their ratios within the rounds, and the last line
// names every figure that moved by more than 5%.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image_builder.h"
#include "scratch_dir.h"

namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
// A figure moved when new / old leaves [1 - bar, 1 + bar].
constexpr double movedBar = 0.05;

// The command measured, and the other build's command where one is compared.
struct Builds {
    std::string ours;
    std::string other;
};
Builds builds;

// Runs the command with its output thrown away; exits the benchmark when it fails.
double timed(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto begun = std::chrono::steady_clock::now();
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "command_bench: cannot run %s\n", command[0].c_str());
        std::exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto ended = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "command_bench: %s failed (status %d)\n", command[0].c_str(), status);
        std::exit(1);
    }
    return std::chrono::duration<double>(ended - begun).count();
}

// The command's peak RSS in KiB, from one more run under peak_rss: a child's peak counts
// the pages it had before its exec, and this benchmark's own are many.
long peakOf(const std::vector<std::string>& command) {
    std::string line = PEAK_RSS;
    for (const auto& word : command) line += " '" + word + "'";
    std::FILE* out = ::popen(line.c_str(), "r");
    long kib = 0;
    if (out == nullptr || std::fscanf(out, "%ld", &kib) != 1) kib = -1;
    if (out) ::pclose(out);
    return kib;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

std::string size(std::uint64_t bytes) {
    if (bytes >= MiB) return std::to_string(bytes / MiB) + " MiB";
    if (bytes >= KiB) return std::to_string(bytes / KiB) + " KiB";
    return std::to_string(bytes) + " B";
}

std::string time(double seconds) {
    char text[32];
    if (seconds < 0.01) {
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    }
    return text;
}

// Interleaved rounds of the commands given: each command's times, and its peak RSS;
// for each command of imagegraft's, where another build is compared, the other's too.
struct Series {
    std::vector<std::vector<double>> seconds;
    std::vector<long> peakKiB;
    std::vector<std::vector<double>> otherSeconds;
    std::vector<long> otherPeakKiB;
};

Series rounds(const std::vector<std::vector<std::string>>& commands, int count) {
    const std::size_t n = commands.size();
    Series series{std::vector<std::vector<double>>(n), std::vector<long>(n), std::vector<std::vector<double>>(n),
                  std::vector<long>(n, 0)};
    std::vector<std::vector<std::string>> others(n);
    for (std::size_t c = 0; c < n; ++c) {
        if (builds.other.empty() || commands[c][0] != builds.ours) continue;
        others[c] = commands[c];
        others[c][0] = builds.other;
    }
    for (std::size_t c = 0; c < n; ++c) {  // warm the page cache
        timed(commands[c]);
        if (!others[c].empty()) timed(others[c]);
    }
    for (int round = 0; round < count; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t c = (k + static_cast<std::size_t>(round)) % n;
            if (others[c].empty()) {
                series.seconds[c].push_back(timed(commands[c]));
            } else if (round % 2 == 0) {
                series.seconds[c].push_back(timed(commands[c]));
                series.otherSeconds[c].push_back(timed(others[c]));
            } else {
                series.otherSeconds[c].push_back(timed(others[c]));
                series.seconds[c].push_back(timed(commands[c]));
            }
        }
    }
    for (std::size_t c = 0; c < n; ++c) {
        series.peakKiB[c] = peakOf(commands[c]);
        if (!others[c].empty()) series.otherPeakKiB[c] = peakOf(others[c]);
    }
    return series;
}

std::vector<double> ratios(const std::vector<double>& over, const std::vector<double>& under) {
    std::vector<double> out;
    for (std::size_t i = 0; i < over.size(); ++i) out.push_back(over[i] / under[i]);
    return out;
}

// One figure of this build's beside the other's: their times in the same rounds, and
// those of the floor that ran with them.
struct Compared {
    std::string figure;
    std::string floorName;
    std::vector<double> ours, other, floor;
    long oursPeak = 0, otherPeak = 0;
};
std::vector<Compared> compared;

void compare(const std::string& figure, const Series& s, std::size_t c, std::optional<std::size_t> floor = {},
             const std::string& floorName = {}) {
    if (builds.other.empty()) return;
    compared.push_back({figure, floorName, s.seconds[c], s.otherSeconds[c],
                        floor ? s.seconds[*floor] : std::vector<double>{}, s.peakKiB[c], s.otherPeakKiB[c]});
}

bool isMoved(double ratio) { return ratio > 1 + movedBar || ratio < 1 - movedBar; }

// What moved past the bar, in words, or nothing.
std::string moved(double timeRatio, double peakRatio) {
    std::string words = isMoved(timeRatio) ? (timeRatio > 1 ? "slower" : "faster") : "";
    if (isMoved(peakRatio)) {
        words += std::string(words.empty() ? "" : ", ") + (peakRatio > 1 ? "more memory" : "less memory");
    }
    return words;
}

void printComparison() {
    std::printf("\n| figure | new | old | new / old min | new / old median | floor | new / floor median "
                "| old / floor median | new peak RSS | old peak RSS | new / old peak RSS | moved |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::string named;
    for (const Compared& c : compared) {
        const auto overOld = ratios(c.ours, c.other);
        const double peak = static_cast<double>(c.oursPeak) / static_cast<double>(c.otherPeak);
        const std::string words = moved(median(overOld), peak);
        char overFloor[2][16] = {"", ""};
        if (!c.floor.empty()) {
            std::snprintf(overFloor[0], sizeof overFloor[0], "%.2f", median(ratios(c.ours, c.floor)));
            std::snprintf(overFloor[1], sizeof overFloor[1], "%.2f", median(ratios(c.other, c.floor)));
        }
        std::printf("| %s | %s | %s | %.3f | %.3f | %s | %s | %s | %ld KiB | %ld KiB | %.3f | %s |\n", c.figure.c_str(),
                    time(median(c.ours)).c_str(), time(median(c.other)).c_str(), minimum(overOld), median(overOld),
                    c.floorName.c_str(), overFloor[0], overFloor[1], c.oursPeak, c.otherPeak, peak, words.c_str());
        if (words.empty()) continue;
        char detail[2][32] = {"", ""};
        if (isMoved(median(overOld))) std::snprintf(detail[0], sizeof detail[0], "time %.3f", median(overOld));
        if (isMoved(peak)) std::snprintf(detail[1], sizeof detail[1], "peak RSS %.3f", peak);
        named += (named.empty() ? "" : "; ") + c.figure + " (" + detail[0] + (*detail[0] && *detail[1] ? ", " : "") +
                 detail[1] + ")";
    }
    std::printf("\nmoved by more than 5%%: %s\n", named.empty() ? "nothing" : named.c_str());
}

void version(int count) {
    std::printf("| command | imagegraft | line floor | imagegraft / floor min | imagegraft / floor median "
                "| imagegraft peak RSS | floor peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const Series s = rounds({{builds.ours, "--version"}, {LINE_FLOOR}}, count);
    const auto overFloor = ratios(s.seconds[0], s.seconds[1]);
    std::printf("| --version | %s | %s | %.2f | %.2f | %ld KiB | %ld KiB |\n", time(median(s.seconds[0])).c_str(),
                time(median(s.seconds[1])).c_str(), minimum(overFloor), median(overFloor), s.peakKiB[0], s.peakKiB[1]);
    std::fflush(stdout);
    compare("--version", s, 0, 1, "line floor");
}

// A sparse image whose model section of length bytes lies behind 1 MiB of holes, and a
// model of that length; the section's offset, as the commands take it.
std::string writeGraftPair(const std::string& image, const std::string& model, std::uint64_t length) {
    TestImage layout;
    layout.sections = {{"boot", static_cast<std::uint32_t>(1 * MiB), 0x20, true},
                       {"model.dlm", static_cast<std::uint32_t>(length), 0x20, true}};
    writeImage(image, layout);
    writePatternFile(model, length);
    return std::to_string(layOut(layout).sectionStarts[1]);
}

void grafts(const std::string& floor, const ScratchDir& dir, int count) {
    std::printf("\n| model | graft | dd | floor | graft / dd min | graft / dd median | graft / floor min "
                "| graft / floor median | graft peak RSS | dd peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::uint64_t length : {4 * KiB, 64 * KiB, 1 * MiB, 4 * MiB, 16 * MiB, 64 * MiB, 256 * MiB}) {
        const std::string image = dir.path("image"), model = dir.path("model.dlm");
        const std::string offset = writeGraftPair(image, model, length);
        const Series s = rounds({{builds.ours, "graft", image, model},
                                 {"dd", "if=" + model, "of=" + image, "bs=1M", "seek=" + offset, "oflag=seek_bytes",
                                  "conv=notrunc", "status=none"},
                                 {floor, model, image, offset}},
                                count);
        const auto overDd = ratios(s.seconds[0], s.seconds[1]);
        const auto overFloor = ratios(s.seconds[0], s.seconds[2]);
        std::printf("| %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %ld KiB | %ld KiB |\n", size(length).c_str(),
                    time(median(s.seconds[0])).c_str(), time(median(s.seconds[1])).c_str(),
                    time(median(s.seconds[2])).c_str(), minimum(overDd), median(overDd), minimum(overFloor),
                    median(overFloor), s.peakKiB[0], s.peakKiB[1]);
        std::fflush(stdout);
        compare("graft " + size(length), s, 0, 2, "floor");
    }
}

// The atomic graft beside the synced plain graft, beside the journaled floor, the bare
// journaled copy in C, which at 4 KiB is the four syncs and the least they make durable,
// and beside the mark floor, the bare journaled copy that marks the image before writing
// it and unmarks it to commit, as the atomic graft does: five syncs at 4 KiB. An atomic
// graft writes the region twice, so twice a synced graft is its floor at length; at 4 KiB
// what it adds is the syncs. 1 GiB takes at most 5 rounds.
void atomicGrafts(const ScratchDir& dir, int count) {
    std::printf("\n| model | graft --sync | graft --atomic | journaled floor | mark floor | atomic / sync min "
                "| atomic / sync median | atomic - sync median | atomic / floor median "
                "| atomic / mark floor median | sync peak RSS | atomic peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::uint64_t length : {4 * KiB, 64 * MiB, 1024 * MiB}) {
        const std::string image = dir.path("atomic.img"), model = dir.path("atomic.dlm");
        const std::string offset = writeGraftPair(image, model, length);
        const Series s = rounds({{builds.ours, "graft", "--sync", image, model},
                                 {builds.ours, "graft", "--atomic", image, model},
                                 {JOURNAL_FLOOR, model, image, offset},
                                 {MARK_FLOOR, model, image, offset}},
                                length >= 1024 * MiB ? std::min(count, 5) : count);
        const auto overSync = ratios(s.seconds[1], s.seconds[0]);
        std::vector<double> added;
        for (std::size_t i = 0; i < s.seconds[0].size(); ++i) added.push_back(s.seconds[1][i] - s.seconds[0][i]);
        std::printf("| %s | %s | %s | %s | %s | %.2f | %.2f | %s | %.2f | %.2f | %ld KiB | %ld KiB |\n",
                    size(length).c_str(), time(median(s.seconds[0])).c_str(), time(median(s.seconds[1])).c_str(),
                    time(median(s.seconds[2])).c_str(), time(median(s.seconds[3])).c_str(), minimum(overSync),
                    median(overSync), time(median(added)).c_str(), median(ratios(s.seconds[1], s.seconds[2])),
                    median(ratios(s.seconds[1], s.seconds[3])), s.peakKiB[0], s.peakKiB[1]);
        std::fflush(stdout);
        compare("graft --sync " + size(length), s, 0);
        compare("graft --atomic " + size(length), s, 1, 3, "mark floor");
    }
    std::remove(dir.path("atomic.img").c_str());
    std::remove(dir.path("atomic.dlm").c_str());
}

// Whether a build's command takes graft --fill: an older one compared with --against
// may not.
bool takesFill(const std::string& command) {
    std::FILE* help = ::popen(("'" + command + "' graft --help 2>/dev/null").c_str(), "r");
    if (help == nullptr) return false;
    std::string text;
    char piece[4096];
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, help)) > 0;) text.append(piece, got);
    ::pclose(help);
    return text.find("--fill") != std::string::npos;
}

// graft --fill of a 4 KiB model, which writes the whole section, beside one dd that
// writes the same region (zeros from /dev/zero over the section), as a user would
// clear it. Compared with another build only where that one fills too.
void fills(const ScratchDir& dir, int count) {
    const Builds all = builds;
    if (!builds.other.empty() && !takesFill(builds.other)) builds.other.clear();
    std::printf("\n| model | section | graft --fill | dd of the region | fill / dd min | fill / dd median "
                "| fill peak RSS | dd peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const std::uint64_t length : {64 * MiB, 256 * MiB}) {
        const std::string image = dir.path("filled.img"), model = dir.path("filled.dlm");
        TestImage layout;
        layout.sections = {{"boot", static_cast<std::uint32_t>(1 * MiB), 0x20, true},
                           {"model.dlm", static_cast<std::uint32_t>(length), 0x20, true}};
        writeImage(image, layout);
        writePatternFile(model, 4 * KiB);
        const std::string offset = std::to_string(layOut(layout).sectionStarts[1]);
        const Series s =
            rounds({{builds.ours, "graft", "--fill", image, model},
                    {"dd", "if=/dev/zero", "of=" + image, "bs=1M", "seek=" + offset, "count=" + std::to_string(length),
                     "oflag=seek_bytes", "iflag=count_bytes", "conv=notrunc", "status=none"}},
                   count);
        const auto overDd = ratios(s.seconds[0], s.seconds[1]);
        std::printf("| 4 KiB | %s | %s | %s | %.2f | %.2f | %ld KiB | %ld KiB |\n", size(length).c_str(),
                    time(median(s.seconds[0])).c_str(), time(median(s.seconds[1])).c_str(), minimum(overDd),
                    median(overDd), s.peakKiB[0], s.peakKiB[1]);
        std::fflush(stdout);
        compare("graft --fill " + size(length), s, 0, 1, "dd");
    }
    std::remove(dir.path("filled.img").c_str());
    std::remove(dir.path("filled.dlm").c_str());
    builds = all;
}

// list and list --json beside cat of a file that holds the table's bytes alone.
void listings(const ScratchDir& dir, int count) {
    std::printf("\n| table | list | list --json | cat | list / cat min | list / cat median "
                "| list --json / cat median | list peak RSS | list --json peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const std::size_t nameLength : {std::size_t{16}, std::size_t{4096}, std::size_t{100000}}) {
        const std::string image = dir.path("listed.img"), table = dir.path("table");
        std::uint64_t tableLength = 0;
        {
            TestImage layout;
            for (int i = 0; i < 255; ++i) {
                layout.sections.push_back({std::string(nameLength, static_cast<char>('a' + i % 26)), 64});
            }
            writeImage(image, layout);
            const ImageLayout laid = layOut(layout);
            writeFile(table, laid.table);
            tableLength = laid.table.size();
        }
        const Series s =
            rounds({{builds.ours, "list", image}, {builds.ours, "list", "--json", image}, {"cat", table}}, count);
        const auto overCat = ratios(s.seconds[0], s.seconds[2]);
        std::printf("| %s | %s | %s | %s | %.2f | %.2f | %.2f | %ld KiB | %ld KiB |\n", size(tableLength).c_str(),
                    time(median(s.seconds[0])).c_str(), time(median(s.seconds[1])).c_str(),
                    time(median(s.seconds[2])).c_str(), minimum(overCat), median(overCat),
                    median(ratios(s.seconds[1], s.seconds[2])), s.peakKiB[0], s.peakKiB[1]);
        std::fflush(stdout);
        compare("list " + size(tableLength), s, 0, 2, "cat");
        compare("list --json " + size(tableLength), s, 1, 2, "cat");
    }
    std::remove(dir.path("listed.img").c_str());
    std::remove(dir.path("table").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--against") == 0) {
        builds.other = argv[2];
        first = 3;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: %s [--against OTHER] IMAGEGRAFT FLOOR [ROUNDS] [FOLDER]\n", argv[0]);
        return 2;
    }
    builds.ours = argv[first];
    const std::string floor = argv[first + 1];
    const int count = argc > first + 2 ? std::atoi(argv[first + 2]) : 21;
    if (count < 1) {
        std::fprintf(stderr, "command_bench: ROUNDS is a count of rounds, 1 or more\n");
        return 2;
    }
    const ScratchDir dir = argc > first + 3 ? ScratchDir(argv[first + 3]) : ScratchDir();
    std::printf("%d interleaved rounds in %s", count, dir.root().c_str());
    if (!builds.other.empty()) std::printf(", new %s against old %s", builds.ours.c_str(), builds.other.c_str());
    std::printf("\n\n");
    version(count);
    grafts(floor, dir, count);
    atomicGrafts(dir, count);
    fills(dir, count);
    listings(dir, count);
    if (!builds.other.empty()) printComparison();
    return 0;
}
