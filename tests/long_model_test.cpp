// Models longer than wholeModelLimit, which are copied piece by piece: the bytes land
// exactly, and two grafts into one image never mix their pieces.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "image/graft.h"
#include "image_builder.h"
#include "scratch_dir.h"

namespace {

using namespace imagegraft;

constexpr std::uint32_t longSection = static_cast<std::uint32_t>(wholeModelLimit + (1 << 20));
constexpr std::size_t longModel = wholeModelLimit + 100'000 + 7;

// boot and the model section are holes; rootfs after them holds a pattern.
TestImage longImage() {
    TestImage image;
    image.sections = {{"boot", 1 << 20, 0x20, true}, {"model.dlm", longSection, 0x20, true}, {"rootfs", 4096}};
    return image;
}

constexpr std::uint64_t longStart = 24 + (1 << 20);

TEST(LongModel, StreamedGraftWritesExactlyTheModel) {
    ScratchDir dir;
    const std::string image = dir.path("boot.img");
    const std::string model = dir.path("long.dlm");
    writeImage(image, longImage());
    const auto before = readFile(image);
    const auto modelBytes = patternBytes(longModel, 0x21);
    writeFile(model, modelBytes);

    const std::size_t open = openDescriptors();
    const Outcome report = graftModel(image.c_str(), model.c_str());
    EXPECT_EQ(openDescriptors(), open);
    ASSERT_EQ(report.reason, Reason::ok) << describe(report, Operation::graft, image, model);
    EXPECT_EQ(report.sectionStart, longStart);
    auto expected = before;
    std::copy(modelBytes.begin(), modelBytes.end(), expected.begin() + longStart);
    EXPECT_TRUE(readFile(image) == expected);
}

// Two grafts of different long models into one image at the same time, and a reader
// under a shared lock all along: the section always holds one model whole.
TEST(LongModel, ConcurrentGraftsNeverInterleave) {
    ScratchDir dir;
    const std::string image = dir.path("boot.img");
    writeImage(image, longImage());
    const std::vector<std::string> models = {dir.path("a.dlm"), dir.path("b.dlm")};
    std::vector<std::vector<std::uint8_t>> contents;
    for (std::size_t k = 0; k < models.size(); ++k) {
        contents.push_back(std::vector<std::uint8_t>(longModel, static_cast<std::uint8_t>(0xA0 + k)));
        writeFile(models[k], contents.back());
    }

    auto* stop = static_cast<std::atomic<bool>*>(
        ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(stop, MAP_FAILED);
    new (stop) std::atomic<bool>(false);

    // The reader exits 1 when it ever sees a mixture.
    const pid_t reader = ::fork();
    if (reader == 0) {
        const int fd = ::open(image.c_str(), O_RDONLY);
        std::vector<std::uint8_t> section(longModel);
        bool whole = fd >= 0;
        while (whole && !stop->load()) {
            whole = ::flock(fd, LOCK_SH) == 0 &&
                    ::pread(fd, section.data(), section.size(), static_cast<off_t>(longStart)) ==
                        static_cast<ssize_t>(section.size()) &&
                    std::all_of(section.begin(), section.end(), [&](std::uint8_t b) { return b == section.front(); }) &&
                    ::flock(fd, LOCK_UN) == 0;
            // A tool run again and again, under flock -s. The gap between its turns is
            // wider than the graft's longest pause between tries (4 ms): shared locks that
            // overlap with no gap keep a graft out, by design, and a loaded machine would
            // then fail the graft rather than show what this test looks for.
            ::usleep(10000);
        }
        ::_exit(whole ? 0 : 1);
    }
    std::vector<pid_t> grafts;
    for (int round = 0; round < 3; ++round) {
        for (const auto& model : models) {
            const pid_t child = ::fork();
            if (child == 0) {
                const Outcome report = graftModel(image.c_str(), model.c_str());
                ::_exit(report.ok() ? 0 : 1);
            }
            grafts.push_back(child);
        }
    }
    for (const pid_t child : grafts) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a graft was refused";
    }
    stop->store(true);
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader under a shared lock saw two models mixed";
    ::munmap(stop, sizeof(std::atomic<bool>));

    const auto section = readFileRange(image, longStart, longModel);
    EXPECT_TRUE(section == contents[0] || section == contents[1]) << "the section holds a mixture of two models";
}

}  // namespace
