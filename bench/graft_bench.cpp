// Times a graft against bare copies of the same model file to the same offset of the
// same image, and records the peak heap and the peak resident memory of the graft. The
// image's sections are holes in a sparse file; its model section is exactly as long as
// the model, which is a real file. The bare copies, each as little as a copy can do:
//   whole    the model read whole into a buffer of its length, then written at once
//            (dd bs=LENGTH count=1 seek=START oflag=seek_bytes conv=notrunc)
//   chunked  one 64 KiB buffer read into and written again and again
//   cfr      copy_file_range, the copy done inside the kernel
//   checked  the chunked copy with the calls and checks a graft needs to know what it
//            writes into, and no more (octave/checked_floor.h, which the host's floor
//            module shares): the image opened, locked, measured and named again, its mark
//            looked for, its header and table read and walked to the model section, the
//            model opened, measured and checked to fit and, up to 16 MiB, read through
//            first; a model that fits the buffer is written from it. For 64 KiB, thirteen
//            system calls: the floor of a graft that checks.
// Each iteration is a round that runs all five in turn; besides the totals, the median of
// the rounds' ratios of the graft to the checked floor is kept, and the heap blocks each
// graft took.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "heap_count.h"
#include "image/graft.h"
#include "image_builder.h"
#include "octave/checked_floor.h"
#include "scratch_dir.h"

namespace {

using namespace imagegraft;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

struct Fixture {
    std::string image;
    std::string model;
    std::uint64_t modelStart = 0;
};

ScratchDir& scratch() {
    static ScratchDir dir;
    return dir;
}

// before: bytes of stored sections ahead of the model section, split over eight of them.
const Fixture& fixture(std::uint64_t before, std::uint64_t modelLength) {
    static std::map<std::pair<std::uint64_t, std::uint64_t>, Fixture> made;
    auto [it, isNew] = made.try_emplace({before, modelLength});
    Fixture& f = it->second;
    if (!isNew) return f;
    const std::string tag = std::to_string(before) + "-" + std::to_string(modelLength);
    f.image = scratch().path("image-" + tag);
    f.model = scratch().path("model-" + tag + ".dlm");
    TestImage image;
    for (int i = 0; i < 8; ++i) {
        image.sections.push_back({"part" + std::to_string(i), static_cast<std::uint32_t>(before / 8), 0x20, true});
    }
    image.sections.push_back({"model.dlm", static_cast<std::uint32_t>(modelLength), 0x20, true});
    writeImage(f.image, image);
    writePatternFile(f.model, modelLength);
    f.modelStart = layOut(image).sectionStarts.back();
    return f;
}

[[nodiscard]] bool chunkedCopy(const Fixture& f, std::size_t length, std::vector<char>& chunk);

// The model section starts as a hole; the first copy into it would also pay for the
// disk's blocks, so one untimed copy fills it first.
const Fixture& filledFixture(std::uint64_t before, std::uint64_t modelLength) {
    static std::map<std::pair<std::uint64_t, std::uint64_t>, bool> filled;
    const Fixture& f = fixture(before, modelLength);
    if (!filled[{before, modelLength}]) {
        std::vector<char> chunk(64 * KiB);
        filled[{before, modelLength}] = chunkedCopy(f, modelLength, chunk);
    }
    return f;
}

struct Descriptors {
    int in = -1, out = -1;
    Descriptors(const Fixture& f) : in(::open(f.model.c_str(), O_RDONLY)), out(::open(f.image.c_str(), O_WRONLY)) {}
    ~Descriptors() {
        ::close(in);
        ::close(out);
    }
    bool open() const { return in >= 0 && out >= 0; }
};

[[nodiscard]] bool wholeCopy(const Fixture& f, std::size_t length) {
    const Descriptors d(f);
    auto buffer = std::make_unique_for_overwrite<char[]>(length);
    std::size_t got = 0, put = 0;
    ssize_t n = 1;
    while (d.open() && got < length &&
           (n = ::pread(d.in, buffer.get() + got, length - got, static_cast<off_t>(got))) > 0) {
        got += static_cast<std::size_t>(n);
    }
    while (got == length && put < length &&
           (n = ::pwrite(d.out, buffer.get() + put, length - put, static_cast<off_t>(f.modelStart + put))) > 0) {
        put += static_cast<std::size_t>(n);
    }
    return put == length;
}

[[nodiscard]] bool chunkedCopy(const Fixture& f, std::size_t length, std::vector<char>& chunk) {
    const Descriptors d(f);
    std::size_t done = 0;
    while (d.open() && done < length) {
        const ssize_t got =
            ::pread(d.in, chunk.data(), std::min(chunk.size(), length - done), static_cast<off_t>(done));
        if (got <= 0 || ::pwrite(d.out, chunk.data(), static_cast<std::size_t>(got),
                                 static_cast<off_t>(f.modelStart + done)) != got) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return done == length;
}

// The checked floor finds the model section and measures the model itself.
[[nodiscard]] bool checkedCopy(const Fixture& f, std::vector<char>& chunk) {
    static unsigned char table[checkedTableHead];
    return checkedGraft(f.image.c_str(), f.model.c_str(), reinterpret_cast<unsigned char*>(chunk.data()), table) != 0;
}

[[nodiscard]] bool kernelCopy(const Fixture& f, std::size_t length) {
    const Descriptors d(f);
    loff_t in = 0, out = static_cast<loff_t>(f.modelStart);
    std::size_t done = 0;
    while (d.open() && done < length) {
        const ssize_t n = ::copy_file_range(d.in, &in, d.out, &out, length - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return done == length;
}

// A field of /proc/self/status, in KiB.
double statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field));
    }
    return 0;
}

// Peak resident memory is the kernel's high-water mark, which writing 5 to clear_refs
// starts again from the memory resident now; returns that.
double restartPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS:");
}

double peakResidentKiB() { return statusKiB("VmHWM:"); }

template <typename Work>
double seconds(Work work, bool& done) {
    const auto start = std::chrono::steady_clock::now();
    done = work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What one graft of the fixture takes: its heap, its heap blocks, and the process's peak
// resident memory and its rise. Reading them takes /proc's files through streams, which
// would leave the caches cold for whatever runs next: it is done on a graft of its own,
// never on a timed one.
struct GraftMemory {
    double peakHeapKiB = 0;
    std::size_t blocks = 0;
    double peakResidentKiB = 0;
    double residentRiseKiB = 0;
    bool done = false;
};

GraftMemory measureGraft(const Fixture& f) {
    GraftMemory memory;
    const double residentBefore = restartPeakResident();
    const std::size_t base = startHeapPeak();
    const std::size_t blocksBefore = heapBlocks();
    memory.done = patchModelSection(f.image.c_str(), f.model.c_str()) == 0;
    memory.peakHeapKiB = static_cast<double>(heapPeak() - base) / KiB;
    memory.blocks = heapBlocks() - blocksBefore;
    memory.peakResidentKiB = peakResidentKiB();
    memory.residentRiseKiB = memory.peakResidentKiB - residentBefore;
    return memory;
}

// Each iteration runs the graft and the four copies back to back, so all five meet the
// same state of the page cache and of the disk's write-back; each round another goes
// first. The graft's time is the benchmark's; the others are counters beside it. The
// graft's memory is measured on one more graft before the rounds.
void graft(benchmark::State& state) {
    const Fixture& f =
        filledFixture(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
    const auto length = static_cast<std::size_t>(state.range(1));
    std::vector<char> chunk(64 * KiB);
    const GraftMemory memory = measureGraft(f);
    if (!memory.done) {
        state.SkipWithError("a graft failed");
        return;
    }
    std::vector<double> ratios;
    double copyTime[4] = {0, 0, 0, 0};
    std::size_t round = 0;
    for (auto _ : state) {
        bool done[5] = {false, false, false, false, false};
        double graftTime = 0, checkedRound = 0;
        for (std::size_t k = 0; k < 5; ++k) {
            const std::size_t which = (round + k) % 5;
            switch (which) {
                case 0:
                    graftTime =
                        seconds([&] { return patchModelSection(f.image.c_str(), f.model.c_str()) == 0; }, done[0]);
                    break;
                case 1: copyTime[0] += seconds([&] { return wholeCopy(f, length); }, done[1]); break;
                case 2: copyTime[1] += seconds([&] { return chunkedCopy(f, length, chunk); }, done[2]); break;
                case 3: copyTime[2] += seconds([&] { return kernelCopy(f, length); }, done[3]); break;
                case 4: {
                    checkedRound = seconds([&] { return checkedCopy(f, chunk); }, done[4]);
                    copyTime[3] += checkedRound;
                    break;
                }
            }
        }
        ratios.push_back(graftTime / checkedRound);
        ++round;
        if (!std::all_of(std::begin(done), std::end(done), [](bool d) { return d; })) {
            state.SkipWithError("a graft or a copy failed");
            return;
        }
        state.SetIterationTime(graftTime);
    }
    const double perIteration = 1e6 / static_cast<double>(state.iterations());
    state.counters["whole_us"] = copyTime[0] * perIteration;
    state.counters["chunked_us"] = copyTime[1] * perIteration;
    state.counters["cfr_us"] = copyTime[2] * perIteration;
    state.counters["checked_us"] = copyTime[3] * perIteration;
    state.counters["peak_heap_KiB"] = memory.peakHeapKiB;
    state.counters["heap_blocks"] = static_cast<double>(memory.blocks);
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<long>(ratios.size() / 2), ratios.end());
    state.counters["checked_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["peak_rss_KiB"] = memory.peakResidentKiB;
    state.counters["rss_rise_KiB"] = memory.residentRiseKiB;
}

BENCHMARK(graft)
    ->ArgNames({"before", "model"})
    ->Args({1 * MiB, 4 * KiB})
    ->Args({1 * MiB, 64 * KiB})
    ->Args({1 * GiB, 64 * KiB})
    ->Args({1 * MiB, 4 * MiB})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

BENCHMARK(graft)
    ->ArgNames({"before", "model"})
    ->Args({1 * MiB, 16 * MiB})
    ->Args({1 * MiB, 256 * MiB})
    ->Args({1 * MiB, 1 * GiB})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Collects the runs so that the summary can set each graft beside its bare copies.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            const auto end = name.find("/iterations");
            const auto manual = name.find("/manual_time");
            Row& row = rows_[name.substr(slash + 1, std::min(end, manual) - slash - 1)];
            // Times are the median of the repetitions; memory is the most any of them took.
            if (median || !row.fromMedian) {
                row.fromMedian = median;
                row.graft = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1000.0 : 1.0);
                row.whole = run.counters.at("whole_us");
                row.chunked = run.counters.at("chunked_us");
                row.cfr = run.counters.at("cfr_us");
                row.checked = run.counters.at("checked_us");
                row.checkedRatio = run.counters.at("checked_ratio");
            }
            if (median) continue;
            row.peakHeap = std::max(row.peakHeap, double(run.counters.at("peak_heap_KiB")));
            row.peakResident = std::max(row.peakResident, double(run.counters.at("peak_rss_KiB")));
            row.residentRise = std::max(row.residentRise, double(run.counters.at("rss_rise_KiB")));
            row.blocks = std::max(row.blocks, double(run.counters.at("heap_blocks")));
        }
    }

    void printSummary() const {
        // "rounds /checked": the median of the rounds' ratios, the median over the repetitions.
        std::printf("\n%-34s %11s %11s %11s %11s %11s %7s %7s %9s %15s %10s %7s %10s %10s\n", "case", "graft us",
                    "whole us", "chunked us", "cfr us", "checked us", "/whole", "/best", "/checked", "rounds /checked",
                    "heap KiB", "blocks", "RSS KiB", "RSS rise");
        for (const auto& [name, row] : rows_) {
            const double best = std::min({row.whole, row.chunked, row.cfr});
            std::printf(
                "%-34s %11.1f %11.1f %11.1f %11.1f %11.1f %7.2f %7.2f %9.2f %15.3f %10.1f %7.0f %10.0f %10.0f\n",
                name.c_str(), row.graft, row.whole, row.chunked, row.cfr, row.checked, row.graft / row.whole,
                row.graft / best, row.graft / row.checked, row.checkedRatio, row.peakHeap, row.blocks, row.peakResident,
                row.residentRise);
        }
    }

private:
    struct Row {
        double graft = 0, whole = 0, chunked = 0, cfr = 0, checked = 0, checkedRatio = 0, peakHeap = 0, blocks = 0,
               peakResident = 0, residentRise = 0;
        bool fromMedian = false;
    };
    std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The first graft of the process takes the copy buffer that the core then keeps for
    // the next: the heap the timed grafts take is what comes on top of it.
    const Fixture& first = filledFixture(1 * MiB, 4 * KiB);
    const std::size_t base = startHeapPeak();
    const std::size_t blocksBefore = heapBlocks();
    const bool grafted = patchModelSection(first.image.c_str(), first.model.c_str()) == 0;
    const double firstHeap = static_cast<double>(heapPeak() - base) / KiB;
    const std::size_t firstBlocks = heapBlocks() - blocksBefore;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    std::printf("\nthe process's first graft: %s, %.1f KiB of heap in %zu blocks\n", grafted ? "made" : "FAILED",
                firstHeap, firstBlocks);
    benchmark::Shutdown();
    return 0;
}
