// The warm benchmarks' figures as the rows of bench/README.md's tables, and two builds'
// figures side by side:
//   warm_figures table JSON
//       the medians of one run of graft_bench --benchmark_out=JSON, a row for each case
//   warm_figures graft ROUNDS NEW OLD [FLAG...]
//       ROUNDS rounds of a run of each of two builds of graft_bench, NEW first in every
//       other round, each passed the FLAGs; the graft's time new / old within each round
//       and each build's graft / checked, medians over the rounds
//   warm_figures module ROUNDS SCRIPT NEW_DIR OLD_DIR FLOOR_DIR [INNER]
//       the same for the Octave module: ROUNDS rounds of an Octave session of SCRIPT
//       (bench/octave/module_bench.m) with each build's module, in INNER rounds of its
//       own (5), whose medians it prints
// The runs alternate rather than share a process: each build's bench links, or loads,
// that build's core, under the same names as the other's. The last line names every
// figure whose new / old moved by more than 5%.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch_dir.h"

namespace {

constexpr double movedBar = 0.05;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

std::vector<double> ratios(const std::vector<double>& over, const std::vector<double>& under) {
    std::vector<double> out;
    for (std::size_t i = 0; i < over.size() && i < under.size(); ++i) out.push_back(over[i] / under[i]);
    return out;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "warm_figures: %s\n", why.c_str());
    std::exit(1);
}

// Runs the command and returns what it wrote on standard output; exits when it fails,
// with what it wrote on standard error, which is otherwise dropped.
std::string output(const std::vector<std::string>& command, const ScratchDir& dir) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) fail("cannot make a pipe");
    const std::string errors = dir.path("errors");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) fail("cannot run " + command[0]);
    std::string text;
    char piece[4096];
    for (ssize_t got; (got = ::read(pipe[0], piece, sizeof piece)) > 0;) {
        text.append(piece, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream said(errors);
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(said), {}).c_str());
        fail(command[0] + " failed");
    }
    return text;
}

// A figure of each build, a value a round, and a figure of each beside its floor.
struct Figure {
    std::vector<double> ours, other, oursOverFloor, otherOverFloor, oursMemory, otherMemory;
};

bool isMoved(double ratio) { return ratio > 1 + movedBar || ratio < 1 - movedBar; }

std::string moved(double timeRatio, std::optional<double> memoryRatio) {
    std::string words = isMoved(timeRatio) ? (timeRatio > 1 ? "slower" : "faster") : "";
    if (memoryRatio && isMoved(*memoryRatio)) {
        words += std::string(words.empty() ? "" : ", ") + (*memoryRatio > 1 ? "more memory" : "less memory");
    }
    return words;
}

// The table of new beside old, figure by figure, and the line that names what moved.
void printSideBySide(const char* what, const char* unit, const char* floor, const char* memory,
                     const std::vector<std::pair<std::string, Figure>>& figures) {
    std::printf("| %s | new | old | new / old min | new / old median | new / %s median | old / %s median", what, floor,
                floor);
    if (memory) std::printf(" | new %s | old %s", memory, memory);
    std::printf(" | moved |\n|---|---|---|---|---|---|---|%s---|\n", memory ? "---|---|" : "");
    std::string named;
    for (const auto& [name, f] : figures) {
        const auto overOld = ratios(f.ours, f.other);
        std::optional<double> memoryRatio;
        if (memory && median(f.otherMemory) > 0) memoryRatio = median(f.oursMemory) / median(f.otherMemory);
        const std::string words = moved(median(overOld), memoryRatio);
        std::printf("| %s | %.1f %s | %.1f %s | %.3f | %.3f | %.2f | %.2f", name.c_str(), median(f.ours), unit,
                    median(f.other), unit, minimum(overOld), median(overOld), median(f.oursOverFloor),
                    median(f.otherOverFloor));
        if (memory) std::printf(" | %.1f KiB | %.1f KiB", median(f.oursMemory), median(f.otherMemory));
        std::printf(" | %s |\n", words.c_str());
        if (words.empty()) continue;
        char detail[2][32] = {"", ""};
        if (isMoved(median(overOld))) std::snprintf(detail[0], sizeof detail[0], "time %.3f", median(overOld));
        if (memoryRatio && isMoved(*memoryRatio)) {
            std::snprintf(detail[1], sizeof detail[1], "%s %.3f", memory, *memoryRatio);
        }
        named += (named.empty() ? "" : "; ") + std::string(what) + " " + name + " (" + detail[0] +
                 (*detail[0] && *detail[1] ? ", " : "") + detail[1] + ")";
    }
    std::printf("\nmoved by more than 5%%: %s\n", named.empty() ? "nothing" : named.c_str());
}

// A case of graft_bench, "before:1048576/model:65536", from its run's name.
std::string caseOf(const std::string& runName) {
    std::string name = runName.substr(runName.find('/') + 1);
    for (const char* tail : {"/manual_time", "/iterations:"}) name = name.substr(0, name.find(tail));
    return name;
}

double argumentOf(const std::string& caseName, const std::string& argument) {
    const auto at = caseName.find(argument + ":");
    return at == std::string::npos ? 0 : std::atof(caseName.c_str() + at + argument.size() + 1);
}

std::string bytes(double count) {
    char text[32];
    if (count >= 1 << 30) std::snprintf(text, sizeof text, "%.0f GiB", count / (1 << 30));
    else if (count >= 1 << 20) std::snprintf(text, sizeof text, "%.0f MiB", count / (1 << 20));
    else std::snprintf(text, sizeof text, "%.0f KiB", count / 1024);
    return text;
}

double counter(const nlohmann::json& run, const char* name) {
    if (!run.contains(name)) fail(std::string("graft_bench printed no counter ") + name);
    return run[name].is_number() ? run[name].get<double>() : std::nan("");
}

// A run's time in microseconds.
double microseconds(const nlohmann::json& run) {
    const std::string unit = run.value("time_unit", "ns");
    const double scale = unit == "ms" ? 1e3 : unit == "us" ? 1 : unit == "s" ? 1e6 : 1e-3;
    return run["real_time"].get<double>() * scale;
}

// The runs graft_bench wrote. It writes a figure that is not a number (the spread of a
// counter that is always 0) as NaN, which JSON has not: read as null.
nlohmann::json readRuns(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    std::string text(std::istreambuf_iterator<char>(in), {});
    for (const char* word : {"-NaN", "NaN", "-nan", "nan", "-Infinity", "Infinity", "-inf", "inf"}) {
        for (std::size_t at = 0; (at = text.find(std::string(": ") + word, at)) != std::string::npos;) {
            text.replace(at + 2, std::strlen(word), "null");
        }
    }
    const nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
    if (all.is_discarded() || !all.contains("benchmarks")) fail(path + " holds no benchmark runs");
    return all["benchmarks"];
}

std::string time(double us) {
    char text[32];
    if (us >= 1000) std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
    else std::snprintf(text, sizeof text, "%.1f us", us);
    return text;
}

int table(const std::string& path) {
    struct Row {
        std::optional<nlohmann::json> median, first;
        double heap = 0, resident = 0;
    };
    std::map<std::pair<double, double>, Row> rows;  // by model, then the bytes before it
    for (const auto& run : readRuns(path)) {
        if (run.contains("error_occurred") && run["error_occurred"].get<bool>()) continue;
        const std::string name = caseOf(run["run_name"].get<std::string>());
        Row& row = rows[{argumentOf(name, "model"), argumentOf(name, "before")}];
        const std::string type = run.value("run_type", "iteration");
        if (type == "aggregate") {
            if (run.value("aggregate_name", "") == "median") row.median = run;
            continue;
        }
        if (!row.first) row.first = run;
        row.heap = std::max(row.heap, counter(run, "peak_heap_KiB"));
        row.resident = std::max(row.resident, counter(run, "peak_rss_KiB"));
    }
    std::printf("| model | before it | graft | whole | chunked | cfr | checked | graft / whole | graft / best "
                "| graft / checked | peak heap | peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& [key, row] : rows) {
        const nlohmann::json& run = row.median ? *row.median : *row.first;
        const double graft = microseconds(run), whole = counter(run, "whole_us"), chunked = counter(run, "chunked_us"),
                     cfr = counter(run, "cfr_us"), checked = counter(run, "checked_us");
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.1f KiB | %.0f KiB |\n",
                    bytes(key.first).c_str(), bytes(key.second).c_str(), time(graft).c_str(), time(whole).c_str(),
                    time(chunked).c_str(), time(cfr).c_str(), time(checked).c_str(), graft / whole,
                    graft / std::min({whole, chunked, cfr}), graft / checked, row.heap, row.resident);
    }
    return 0;
}

int grafts(int count, const std::string& ours, const std::string& other, const std::vector<std::string>& flags) {
    const ScratchDir dir;
    const std::string json = dir.path("runs.json");
    std::map<std::pair<double, double>, Figure> figures;
    for (int round = 0; round < count; ++round) {
        for (int k = 0; k < 2; ++k) {
            const bool isOurs = (k == 0) == (round % 2 == 0);
            std::vector<std::string> command{isOurs ? ours : other, "--benchmark_repetitions=1",
                                             "--benchmark_out=" + json, "--benchmark_out_format=json"};
            command.insert(command.end(), flags.begin(), flags.end());
            output(command, dir);
            for (const auto& run : readRuns(json)) {
                if (run.value("run_type", "iteration") != "iteration") continue;
                if (run.contains("error_occurred") && run["error_occurred"].get<bool>()) fail("a graft failed");
                const std::string name = caseOf(run["run_name"].get<std::string>());
                Figure& f = figures[{argumentOf(name, "model"), argumentOf(name, "before")}];
                const double graft = microseconds(run);
                (isOurs ? f.ours : f.other).push_back(graft);
                (isOurs ? f.oursOverFloor : f.otherOverFloor).push_back(graft / counter(run, "checked_us"));
                (isOurs ? f.oursMemory : f.otherMemory).push_back(counter(run, "peak_heap_KiB"));
            }
        }
    }
    std::vector<std::pair<std::string, Figure>> named;
    for (const auto& [key, f] : figures) named.emplace_back(bytes(key.first) + " behind " + bytes(key.second), f);
    printSideBySide("graft call", "us", "checked", "peak heap", named);
    return 0;
}

// The rows of the markdown tables in text, each by its first cell, as its header's
// names and the numbers that begin its cells.
std::map<std::string, std::map<std::string, double>> rowsOf(const std::string& text) {
    std::map<std::string, std::map<std::string, double>> rows;
    std::vector<std::string> header;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] != '|') {
            header.clear();
            continue;
        }
        std::vector<std::string> cells;
        for (std::size_t from = 1, bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
            std::string cell = line.substr(from, bar - from);
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        if (header.empty()) {
            header = cells;
        } else if (!cells.empty() && cells[0].rfind("---", 0) != 0) {
            for (std::size_t c = 1; c < cells.size() && c < header.size(); ++c) {
                rows[cells[0]][header[c]] = std::atof(cells[c].c_str());
            }
        }
    }
    return rows;
}

int modules(int count, const std::string& script, const std::string& ours, const std::string& other,
            const std::string& floors, int inner) {
    const ScratchDir dir;
    std::map<std::string, Figure> figures;
    const std::string timeColumn = "imagegraft", overChecked = "imagegraft / checked median";
    for (int round = 0; round < count; ++round) {
        for (int k = 0; k < 2; ++k) {
            const bool isOurs = (k == 0) == (round % 2 == 0);
            const auto rows = rowsOf(output({"octave-cli", "--no-history", "--no-init-file", "--no-window-system",
                                             script, isOurs ? ours : other, floors, std::to_string(inner)},
                                            dir));
            if (rows.empty()) fail(script + " printed no table");
            for (const auto& [name, row] : rows) {
                if (!row.count(timeColumn) || !row.count(overChecked)) {
                    fail(script + " printed no column " + overChecked);
                }
                Figure& f = figures[name];
                (isOurs ? f.ours : f.other).push_back(row.at(timeColumn));
                (isOurs ? f.oursOverFloor : f.otherOverFloor).push_back(row.at(overChecked));
            }
        }
    }
    std::vector<std::pair<std::string, Figure>> named(figures.begin(), figures.end());
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return std::atof(a.first.c_str()) < std::atof(b.first.c_str()); });
    printSideBySide("module call", "us", "checked", nullptr, named);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: warm_figures table JSON\n"
                         "       warm_figures graft ROUNDS NEW OLD [FLAG...]\n"
                         "       warm_figures module ROUNDS SCRIPT NEW_DIR OLD_DIR FLOOR_DIR [INNER]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "table") return table(args[1]);
    if (args.size() < 2) return usage();
    const int count = std::atoi(args[1].c_str());
    if (count < 1) return usage();
    if (args[0] == "graft" && args.size() >= 4) {
        return grafts(count, args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
    }
    if (args[0] == "module" && (args.size() == 6 || args.size() == 7)) {
        return modules(count, args[2], args[3], args[4], args[5], args.size() == 7 ? std::atoi(args[6].c_str()) : 5);
    }
    return usage();
}
