// A model read from a stream (standard input: curl ... | imagegraft graft boot.img -),
// through a real pipe whose writer is a thread of its own. What is written is what was
// read, held whole first: in memory up to the whole-read limit, past it in an unnamed
// file. A stream that runs past what the section takes is refused with nothing written,
// and is read no further than one byte past it.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "image/graft.h"
#include "image/limits.h"
#include "image_builder.h"
#include "injection.h"
#include "scratch_dir.h"

namespace {

using namespace imagegraft;
using Bytes8 = std::vector<std::uint8_t>;

// A pipe that a thread writes bytes into, in pieces as a network reader would, and then
// closes.
class Pipe {
public:
    explicit Pipe(Bytes8 bytes) : bytes_(std::move(bytes)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        read_ = ends[0];
        write_ = ends[1];
        writer_ = std::thread([this] {
            for (std::size_t done = 0; done < bytes_.size();) {
                const std::size_t piece = std::min<std::size_t>(bytes_.size() - done, 40000);
                const ssize_t put = ::write(write_, bytes_.data() + done, piece);
                if (put <= 0) break;
                done += static_cast<std::size_t>(put);
            }
            ::close(write_);
        });
    }
    ~Pipe() {
        (void)left();
        ::close(read_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int fd() const { return read_; }

    // The bytes the reader left in the pipe: read to its end, once the writer is done.
    std::size_t left() {
        std::size_t count = 0;
        std::vector<char> sink(1 << 16);
        for (ssize_t got; (got = ::read(read_, sink.data(), sink.size())) > 0;) count += static_cast<std::size_t>(got);
        if (writer_.joinable()) writer_.join();
        return count;
    }

private:
    Bytes8 bytes_;
    int read_ = -1, write_ = -1;
    std::thread writer_;
};

constexpr std::uint32_t MiB = 1 << 20;

struct StreamCase {
    std::string name;
    std::uint32_t sectionLength;
    std::size_t modelLength;
    bool fill;
    bool atomic;
    Reason reason;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class Stream : public testing::TestWithParam<StreamCase> {};

TEST_P(Stream, WritesWhatWasReadOrNothing) {
    const StreamCase& c = GetParam();
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"kernel", 4000}, {"model.dlm", c.sectionLength, 0x20, true}, {"rootfs", 4096}};
    const std::string image = dir.path("boot.img");
    writeImage(image, layout);
    const Bytes8 before = readFile(image);
    const Bytes8 model = patternBytes(c.modelLength, 0x3c);
    const std::uint64_t start = layOut(layout).sectionStarts[1];

    // The check reads the stream as the graft does, and writes nothing.
    GraftRequest request;
    request.fill = c.fill;
    {
        Pipe checked(model);
        request.modelInput = checked.fd();
        const Outcome outcome = checkGraft(image.c_str(), "-", {}, {}, c.atomic, request);
        EXPECT_EQ(outcome.reason, c.reason) << describe(outcome, Operation::check, image, "standard input");
        EXPECT_TRUE(readFile(image) == before);
    }

    const std::size_t open = openDescriptors();
    Pipe pipe(model);
    GraftOptions options;
    options.atomic = c.atomic;
    options.request = request;
    options.request.modelInput = pipe.fd();
    const Outcome outcome = graftModel(image.c_str(), "-", options);
    const std::size_t left = pipe.left();
    EXPECT_EQ(openDescriptors(), open + 1) << "beside the pipe's end read";
    ASSERT_EQ(outcome.reason, c.reason) << describe(outcome, Operation::graft, image, "standard input");
    EXPECT_TRUE(outcome.modelStream);
    const Bytes8 after = readFile(image);
    if (c.reason != Reason::ok) {
        EXPECT_TRUE(after == before);
        // Read one byte past the section's room and no further.
        const std::size_t read = std::min<std::size_t>(c.modelLength, c.sectionLength + std::size_t{1});
        EXPECT_EQ(left, c.modelLength - read);
        if (c.reason == Reason::modelTooLarge) {
            EXPECT_EQ(outcome.copyLength, c.sectionLength + std::uint64_t{1});
        }
        return;
    }
    EXPECT_EQ(outcome.copyLength, c.modelLength);
    Bytes8 expected = before;
    std::copy(model.begin(), model.end(), expected.begin() + static_cast<long>(start));
    if (c.fill) {
        std::fill(expected.begin() + static_cast<long>(start + model.size()),
                  expected.begin() + static_cast<long>(start + c.sectionLength), 0);
    }
    EXPECT_TRUE(after == expected);
    EXPECT_EQ(left, 0u);
}

const std::uint32_t pastLimit = static_cast<std::uint32_t>(wholeModelLimit + 2 * MiB);

INSTANTIATE_TEST_SUITE_P(
    Model, Stream,
    testing::Values(
        StreamCase{"HeldInMemory", 64 * 1024, 20'000, false, false, Reason::ok},
        StreamCase{"AsLongAsTheSection", 64 * 1024, 64 * 1024, false, false, Reason::ok},
        StreamCase{"AsLongAsTheWholeReadLimit", pastLimit, wholeModelLimit, false, false, Reason::ok},
        StreamCase{"OneByteLongerThanTheSection", 64 * 1024, 64 * 1024 + 1, false, false, Reason::modelTooLarge},
        StreamCase{"FarLongerThanTheSection", 64 * 1024, 3 * MiB + 11, false, false, Reason::modelTooLarge},
        StreamCase{"Empty", 64 * 1024, 0, false, false, Reason::modelEmpty},
        StreamCase{"PastTheWholeReadLimitInAnUnnamedFile", pastLimit, wholeModelLimit + MiB + 5, false, false,
                   Reason::ok},
        StreamCase{"PastTheLimitAndTheSection", pastLimit, pastLimit + 70'000, false, false, Reason::modelTooLarge},
        StreamCase{"FilledInMemory", 64 * 1024, 3000, true, false, Reason::ok},
        StreamCase{"FilledFromAnUnnamedFile", pastLimit, wholeModelLimit + 5, true, false, Reason::ok},
        StreamCase{"AtomicInMemory", 64 * 1024, 20'000, false, true, Reason::ok},
        StreamCase{"AtomicFromAnUnnamedFile", pastLimit, wholeModelLimit + MiB + 5, true, true, Reason::ok}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// The unnamed file is made in the image's folder; where that refuses it, in TMPDIR; where
// neither takes one, the graft is refused with nothing written.
TEST(Stream, HeldInTmpdirWhereTheImagesFolderTakesNoUnnamedFile) {
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"kernel", 4000}, {"model.dlm", pastLimit, 0x20, true}};
    const std::string image = dir.path("boot.img");
    writeImage(image, layout);
    const Bytes8 before = readFile(image);
    const Bytes8 model = patternBytes(wholeModelLimit + 100, 0x11);
    const auto graft = [&](const injection::Injection& with) {
        Pipe pipe(model);
        GraftOptions options;
        options.request.modelInput = pipe.fd();
        const injection::Injected injected(with);
        const Outcome outcome = graftModel(image.c_str(), "-", options);
        long creates = 0;
        for (const injection::Seen& seen : injected.seen()) creates += seen.call == injection::Call::create ? 1 : 0;
        return std::pair{outcome, creates};
    };
    // The first make, in the image's folder, refused.
    const auto [held, creates] = graft(injection::failing(0, EACCES, {injection::Call::create}));
    ASSERT_EQ(held.reason, Reason::ok) << describe(held, Operation::graft, image, "standard input");
    EXPECT_EQ(creates, 2);
    Bytes8 expected = before;
    std::copy(model.begin(), model.end(), expected.begin() + static_cast<long>(layOut(layout).sectionStarts[1]));
    EXPECT_TRUE(readFile(image) == expected);

    writeFile(image, before);
    injection::Injection none;
    none.noUnnamedFiles = true;
    const Outcome unheld = graft(none).first;
    EXPECT_EQ(unheld.reason, Reason::modelUnheld);
    EXPECT_EQ(unheld.systemError, EOPNOTSUPP);
    EXPECT_EQ(unheld.bytesRead, wholeModelLimit + 1);
    EXPECT_TRUE(readFile(image) == before);
}

// A stream that stops coming (a download that hangs) is stopped by a signal, as Ctrl-C
// stops the command: the read it waits in ends, and nothing is written.
extern "C" void onSignal(int) {}

TEST(Stream, StoppedWhileItWaitsForTheStream) {
    ScratchDir dir;
    TestImage layout;
    layout.sections = {{"kernel", 4000}, {"model.dlm", 64 * 1024}};
    const std::string image = dir.path("boot.img");
    writeImage(image, layout);
    const Bytes8 before = readFile(image);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Bytes8 part = patternBytes(1000, 0x42);
    ASSERT_EQ(::write(ends[1], part.data(), part.size()), 1000);
    struct sigaction action {
    }, was{};
    action.sa_handler = onSignal;  // no SA_RESTART: the read ends with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &was), 0);
    std::atomic<bool> stop{false};
    const pthread_t reader = ::pthread_self();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
        ::pthread_kill(reader, SIGUSR1);
    });
    GraftOptions options;
    options.request.modelInput = ends[0];
    options.stop = [&] { return stop.load(); };
    const Outcome outcome = graftModel(image.c_str(), "-", options);
    stopper.join();
    ::sigaction(SIGUSR1, &was, nullptr);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(outcome.reason, Reason::stopped) << describe(outcome, Operation::graft, image, "standard input");
    EXPECT_TRUE(readFile(image) == before);
}

}  // namespace
