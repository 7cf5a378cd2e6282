// Times a graft against the floor for the same work, and records the peak heap a graft
// takes. Each image holds several large stored sections (holes in a sparse file) and the
// model section last, exactly as long as the model. The floor copies the same model file
// into the same image at the known offset with plain reads and writes, as
// `dd conv=notrunc seek=...` would.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "heap_count.h"
#include "image/patch.h"
#include "image_builder.h"
#include "scratch_dir.h"

namespace {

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
        image.sections.push_back({"part" + std::to_string(i),
                                  static_cast<std::uint32_t>(before / 8), 0x20, true});
    }
    image.sections.push_back({"model.dlm", static_cast<std::uint32_t>(modelLength), 0x20, true});
    writeImage(f.image, image);
    writeFile(f.model, patternBytes(modelLength, 7));
    f.modelStart = layOut(image).sectionStarts.back();
    return f;
}

// The floor: the model read whole into a buffer of its length and written whole at the
// known offset, as `dd bs=LENGTH count=1 seek=START oflag=seek_bytes conv=notrunc` does.
bool floorCopy(const Fixture& f, std::size_t length) {
    const int in = ::open(f.model.c_str(), O_RDONLY);
    const int out = ::open(f.image.c_str(), O_WRONLY);
    auto buffer = std::make_unique_for_overwrite<char[]>(length);
    const bool done =
        ::read(in, buffer.get(), length) == static_cast<ssize_t>(length) &&
        ::pwrite(out, buffer.get(), length, static_cast<off_t>(f.modelStart)) ==
            static_cast<ssize_t>(length);
    ::close(in);
    ::close(out);
    return done;
}

// For comparison, the same copy through one small buffer used again and again, as dd's
// default block size does: the least work any copy can do.
bool chunkedCopy(const Fixture& f, std::vector<char>& chunk) {
    const int in = ::open(f.model.c_str(), O_RDONLY);
    const int out = ::open(f.image.c_str(), O_WRONLY);
    bool done = ::lseek(out, static_cast<off_t>(f.modelStart), SEEK_SET) >= 0;
    ssize_t got;
    while (done && (got = ::read(in, chunk.data(), chunk.size())) > 0) {
        done = ::write(out, chunk.data(), static_cast<std::size_t>(got)) == got;
    }
    ::close(in);
    ::close(out);
    return done;
}

template <typename Work>
double seconds(Work work, bool& done) {
    const auto start = std::chrono::steady_clock::now();
    done = work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs the graft, the floor and the chunked copy back to back, so all
// three meet the same state of the page cache and of the disk's write-back. The graft's
// time is the benchmark's; the others are counters beside it.
void graft(benchmark::State& state) {
    const Fixture& f = fixture(state.range(0), state.range(1));
    const auto length = static_cast<std::size_t>(state.range(1));
    std::vector<char> chunk(64 * KiB);
    std::size_t peak = 0;
    double floorTime = 0, chunkedTime = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        bool grafted = false, floorDone = false, chunkedDone = false;
        double graftTime = 0;
        // The first write into a clean page costs more than a later one into the same
        // dirty page, so each round lets another of the three go first.
        for (std::size_t k = 0; k < 3; ++k) {
            switch ((round + k) % 3) {
                case 0: {
                    const std::size_t base = startHeapPeak();
                    graftTime = seconds(
                        [&] { return patchModelSection(f.image.c_str(), f.model.c_str()) == 0; },
                        grafted);
                    peak = std::max(peak, heapPeak() - base);
                    break;
                }
                case 1: floorTime += seconds([&] { return floorCopy(f, length); }, floorDone); break;
                case 2: chunkedTime += seconds([&] { return chunkedCopy(f, chunk); }, chunkedDone); break;
            }
        }
        ++round;
        if (!grafted || !floorDone || !chunkedDone) {
            state.SkipWithError("a graft or a copy failed");
            return;
        }
        state.SetIterationTime(graftTime);
    }
    const double perIteration = 1e6 / static_cast<double>(state.iterations());
    state.counters["floor_us"] = floorTime * perIteration;
    state.counters["chunked_us"] = chunkedTime * perIteration;
    state.counters["peak_heap_KiB"] = static_cast<double>(peak) / KiB;
}

void cases(benchmark::internal::Benchmark* b) {
    for (std::int64_t model : {64 * KiB, 4 * MiB}) {
        for (std::int64_t before : {1 * MiB, 64 * MiB, 1 * GiB}) b->Args({before, model});
    }
    b->ArgNames({"before", "model"})->Unit(benchmark::kMicrosecond)->UseManualTime();
}

BENCHMARK(graft)->Apply(cases);

// Collects the runs so that the summary can set each graft beside its floor.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            const auto suffix = name.find("/manual_time");
            Row& row = rows_[name.substr(slash + 1, suffix - slash - 1)];
            row.graft = run.GetAdjustedRealTime();
            row.floor = run.counters.at("floor_us");
            row.chunked = run.counters.at("chunked_us");
            row.peakKiB = run.counters.at("peak_heap_KiB");
        }
    }

    void printSummary() const {
        std::printf("\n%-32s %10s %10s %6s %11s %6s %14s\n", "case", "graft us", "floor us",
                    "ratio", "chunked us", "ratio", "peak heap KiB");
        for (const auto& [name, row] : rows_) {
            std::printf("%-32s %10.1f %10.1f %6.2f %11.1f %6.2f %14.1f\n", name.c_str(),
                        row.graft, row.floor, row.graft / row.floor, row.chunked,
                        row.graft / row.chunked, row.peakKiB);
        }
    }

private:
    struct Row {
        double graft = 0, floor = 0, chunked = 0, peakKiB = 0;
    };
    std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
