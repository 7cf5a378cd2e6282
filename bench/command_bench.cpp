// Times the imagegraft command as users run it, a fresh process each time, side by side
// with what they would run instead, in interleaved rounds:
//   graft   imagegraft graft IMAGE MODEL
//   dd      dd if=MODEL of=IMAGE bs=1M seek=OFFSET oflag=seek_bytes conv=notrunc
//   floor   a static C program that opens both files and copies through 64 KiB
// for models of 4 KiB to 256 MiB, and list and list --json beside a plain read of the
// table (dd of the table's bytes) for tables of up to 25 MB of names. Each round runs
// the commands in turn, in an order that moves from round to round; the ratios are of
// the times within one round, and the figures are their minimum and median over the
// rounds. Peak RSS is that of one more run of each command. The atomic graft is timed
// beside the synced plain graft, a journaled C floor and a C floor that also marks the
// image as the atomic graft does, at 4 KiB, 64 MiB and 1 GiB. A graft --fill of a 4 KiB
// model into sections of 64 MiB and 256 MiB is timed beside dd writing the same region.
//   command_bench IMAGEGRAFT FLOOR [ROUNDS] [FOLDER]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "scratch_dir.h"

namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

struct Run {
    double seconds = 0;
};

// Runs the command with its output thrown away; exits the benchmark when it fails.
Run timed(const std::vector<std::string>& command) {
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
    return {std::chrono::duration<double>(ended - begun).count()};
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

double minimum(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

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

// Interleaved rounds of the commands given; each command's times, and its peak RSS.
struct Series {
    std::vector<std::vector<double>> seconds;
    std::vector<long> peakKiB;
};

Series rounds(const std::vector<std::vector<std::string>>& commands, int count) {
    Series series{std::vector<std::vector<double>>(commands.size()), std::vector<long>(commands.size())};
    for (const auto& command : commands) timed(command);  // warm the page cache
    for (int round = 0; round < count; ++round) {
        for (std::size_t k = 0; k < commands.size(); ++k) {
            const std::size_t c = (k + static_cast<std::size_t>(round)) % commands.size();
            series.seconds[c].push_back(timed(commands[c]).seconds);
        }
    }
    for (std::size_t c = 0; c < commands.size(); ++c) series.peakKiB[c] = peakOf(commands[c]);
    return series;
}

std::vector<double> ratios(const std::vector<double>& over, const std::vector<double>& under) {
    std::vector<double> out;
    for (std::size_t i = 0; i < over.size(); ++i) out.push_back(over[i] / under[i]);
    return out;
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

void grafts(const std::string& command, const std::string& floor, const ScratchDir& dir, int count) {
    std::printf("| model | graft | dd | floor | graft / dd min | graft / dd median | graft / floor min "
                "| graft / floor median | graft peak RSS | dd peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::uint64_t length : {4 * KiB, 64 * KiB, 1 * MiB, 4 * MiB, 16 * MiB, 64 * MiB, 256 * MiB}) {
        const std::string image = dir.path("image"), model = dir.path("model.dlm");
        const std::string offset = writeGraftPair(image, model, length);
        const Series s = rounds({{command, "graft", image, model},
                                 {"dd", "if=" + model, "of=" + image, "bs=1M", "seek=" + offset,
                                  "oflag=seek_bytes", "conv=notrunc", "status=none"},
                                 {floor, model, image, offset}},
                                count);
        const auto overDd = ratios(s.seconds[0], s.seconds[1]);
        const auto overFloor = ratios(s.seconds[0], s.seconds[2]);
        std::printf("| %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %ld KiB | %ld KiB |\n",
                    size(length).c_str(), time(median(s.seconds[0])).c_str(),
                    time(median(s.seconds[1])).c_str(), time(median(s.seconds[2])).c_str(),
                    minimum(overDd), median(overDd), minimum(overFloor), median(overFloor),
                    s.peakKiB[0], s.peakKiB[1]);
        std::fflush(stdout);
    }
}

// The atomic graft beside the synced plain graft, beside the journaled floor, the bare
// journaled copy in C, which at 4 KiB is the four syncs and the least they make durable,
// and beside the mark floor, the bare journaled copy that marks the image before writing
// it and unmarks it to commit, as the atomic graft does: five syncs at 4 KiB. An atomic
// graft writes the region twice, so twice a synced graft is its floor at length; at 4 KiB
// what it adds is the syncs. 1 GiB takes at most 5 rounds.
void atomicGrafts(const std::string& command, const ScratchDir& dir, int count) {
    std::printf("\n| model | graft --sync | graft --atomic | journaled floor | mark floor | atomic / sync min "
                "| atomic / sync median | atomic - sync median | atomic / floor median "
                "| atomic / mark floor median | sync peak RSS | atomic peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::uint64_t length : {4 * KiB, 64 * MiB, 1024 * MiB}) {
        const std::string image = dir.path("atomic.img"), model = dir.path("atomic.dlm");
        const std::string offset = writeGraftPair(image, model, length);
        const Series s = rounds({{command, "graft", "--sync", image, model},
                                 {command, "graft", "--atomic", image, model},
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
    }
    std::remove(dir.path("atomic.img").c_str());
    std::remove(dir.path("atomic.dlm").c_str());
}

// graft --fill of a 4 KiB model, which writes the whole section, beside one dd that
// writes the same region (zeros from /dev/zero over the section), as a user would
// clear it.
void fills(const std::string& command, const ScratchDir& dir, int count) {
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
        const Series s = rounds({{command, "graft", "--fill", image, model},
                                 {"dd", "if=/dev/zero", "of=" + image, "bs=1M", "seek=" + offset,
                                  "count=" + std::to_string(length), "oflag=seek_bytes", "iflag=count_bytes",
                                  "conv=notrunc", "status=none"}},
                                count);
        const auto overDd = ratios(s.seconds[0], s.seconds[1]);
        std::printf("| 4 KiB | %s | %s | %s | %.2f | %.2f | %ld KiB | %ld KiB |\n", size(length).c_str(),
                    time(median(s.seconds[0])).c_str(), time(median(s.seconds[1])).c_str(), minimum(overDd),
                    median(overDd), s.peakKiB[0], s.peakKiB[1]);
        std::fflush(stdout);
    }
    std::remove(dir.path("filled.img").c_str());
    std::remove(dir.path("filled.dlm").c_str());
}

void listings(const std::string& command, const ScratchDir& dir, int count) {
    std::printf("\n| table | list | list --json | read | list / read median | list --json / read median "
                "| list peak RSS | list --json peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const std::size_t nameLength : {std::size_t{16}, std::size_t{4096}, std::size_t{100000}}) {
        const std::string image = dir.path("listed.img");
        std::uint64_t tableOffset = 0, tableLength = 0;
        {
            TestImage layout;
            for (int i = 0; i < 255; ++i) {
                layout.sections.push_back({std::string(nameLength, static_cast<char>('a' + i % 26)), 64});
            }
            writeImage(image, layout);
            const ImageLayout laid = layOut(layout);
            tableOffset = laid.tableOffset;
            tableLength = laid.table.size();
        }
        const Series s =
            rounds({{command, "list", image},
                    {command, "list", "--json", image},
                    {"dd", "if=" + image, "of=/dev/null", "bs=1M", "skip=" + std::to_string(tableOffset),
                     "count=" + std::to_string(tableLength), "iflag=skip_bytes,count_bytes",
                     "status=none"}},
                   count);
        std::printf("| %s | %s | %s | %s | %.2f | %.2f | %ld KiB | %ld KiB |\n",
                    size(tableLength).c_str(), time(median(s.seconds[0])).c_str(),
                    time(median(s.seconds[1])).c_str(), time(median(s.seconds[2])).c_str(),
                    median(ratios(s.seconds[0], s.seconds[2])), median(ratios(s.seconds[1], s.seconds[2])),
                    s.peakKiB[0], s.peakKiB[1]);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IMAGEGRAFT FLOOR [ROUNDS] [FOLDER]\n", argv[0]);
        return 2;
    }
    const int count = argc > 3 ? std::atoi(argv[3]) : 21;
    const ScratchDir dir = argc > 4 ? ScratchDir(argv[4]) : ScratchDir();
    std::printf("%d interleaved rounds in %s\n\n", count, dir.root().c_str());
    grafts(argv[1], argv[2], dir, count);
    atomicGrafts(argv[1], dir, count);
    fills(argv[1], dir, count);
    listings(argv[1], dir, count);
    return 0;
}
