// The copy of a whole file, on real files: on tmpfs (/dev/shm) and on the file system of
// the temporary folder (ext4 here).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/file_copy.h"
#include "image/limits.h"
#include "image_builder.h"
#include "injection.h"
#include "scratch_dir.h"

namespace {

using namespace imagegraft;

namespace fs = std::filesystem;

constexpr std::uint32_t MiB = 1 << 20;

// The copy of a whole file, at the file layer: every byte and the length, holes left as
// holes, whether the bytes go within the kernel or through the buffer; a file shorter than
// the length asked for is a source that ended early, however it ends (in data or a hole).
TEST(WholeFileCopy, EveryByteAndEveryHole) {
    struct Shape {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // offset, length
        std::uint64_t length;
    };
    const std::vector<Shape> shapes = {
        {"Dense", {{0, 3 * MiB}}, 3 * MiB},
        {"HoleInside", {{0, 65536}, {2 * MiB, 5}}, 2 * MiB + 5},
        {"EndingInAHole", {{0, 70000}}, 4 * MiB},
        {"AllHole", {}, MiB},
    };
    const CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, 0, 0);
    for (const char* parent : {"/dev/shm", "/tmp"}) {
        if (!fs::is_directory(parent)) continue;
        ScratchDir dir(parent);
        for (const Shape& shape : shapes) {
            const std::string from = dir.path(std::string(shape.name) + ".from");
            {
                const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(shape.length)), 0);
                for (const auto& [at, length] : shape.data) {
                    const auto bytes = patternBytes(length, static_cast<std::uint8_t>(at));
                    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                              static_cast<ssize_t>(bytes.size()));
                }
                ::close(fd);
            }
            const auto original = readFile(from);
            for (const bool inKernel : {true, false}) {
                SCOPED_TRACE(testing::Message() << parent << ", " << shape.name
                                                << (inKernel ? ", within the kernel" : ", through the buffer"));
                const std::string to = dir.path("copy"), longer = dir.path("longer");
                FileHandle source, copy, second;
                ASSERT_EQ(openFile(from.c_str(), O_RDONLY, source), 0);
                copy = FileHandle(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                second = FileHandle(::open(longer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                injection::Injection with;
                with.noCopyInKernel = !inKernel;
                const injection::Injected injected(with);
                const WholeCopy made = copyWholeFile(source, copy, shape.length, buffer.data, copyBufferSize);
                EXPECT_EQ(made.result.stop, CopyStop::none);
                EXPECT_EQ(made.result.written, shape.length);
                if (!shape.data.empty()) {
                    EXPECT_EQ(made.way, inKernel ? CopyWay::inKernel : CopyWay::buffered);
                }
                EXPECT_TRUE(readFile(to) == original);
                struct stat copied {}, was {};
                ASSERT_EQ(::stat(to.c_str(), &copied), 0);
                ASSERT_EQ(::stat(from.c_str(), &was), 0);
                EXPECT_LE(copied.st_blocks, was.st_blocks + 128) << "a hole was filled";
                const WholeCopy past = copyWholeFile(source, second, shape.length + 4096, buffer.data, copyBufferSize);
                EXPECT_EQ(past.result.stop, CopyStop::source) << "a file shorter than asked was copied whole";
                EXPECT_EQ(past.result.error, 0);
                EXPECT_LE(past.result.read, shape.length);
            }
        }
    }
}

}  // namespace
