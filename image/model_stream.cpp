#include "image/model_stream.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "image/limits.h"

namespace imagegraft {
namespace {

// The folder an unnamed file is made in where the image's own takes none.
std::string temporaryFolder() {
    const char* named = std::getenv("TMPDIR");
    return named != nullptr && named[0] == '/' ? named : "/tmp";
}

// An unnamed file, readable and writable by this user alone, in the image's folder or
// else in the temporary folder: 0, or the errno of the last try.
int createHoldingFile(std::string_view imagePath, FileHandle& file) {
    FileHandle folder;
    int error = openFolderOf(std::string(imagePath).c_str(), folder);
    if (error == 0) error = createUnnamedFileIn(folder, 0600, file, true);
    if (error == 0) return 0;
    if (openFile(temporaryFolder().c_str(), O_RDONLY | O_DIRECTORY, folder) != 0) return error;
    return createUnnamedFileIn(folder, 0600, file, true);
}

// A read of the stream that came short of what it asked: the refusal for why, or ok at
// the stream's end.
Outcome afterRead(const IoResult& got, std::uint64_t before, Outcome outcome) {
    if (got.error == 0) return outcome;
    outcome.bytesRead = before + got.count;
    if (got.error == EINTR) return refused(outcome, Reason::stopped);
    return refused(outcome, Reason::modelUnreadable, got.error);
}

// The stream ran past the room: one byte more than the section takes was read.
Outcome refuseLonger(const SectionPlace& place, std::uint64_t length, Outcome outcome) {
    outcome.copyLength = length;
    return refused(outcome, checkFit(place, length));
}

}  // namespace

Outcome readModelStream(int in, const SectionPlace& place, std::string_view imagePath, HeldModel& held,
                        const StopRequest& stop, Outcome outcome) {
    outcome.modelStream = true;
    held = HeldModel();
    // One byte past the room tells a stream that runs past it.
    const std::uint64_t wanted = modelRoom(place) + 1;
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, wholeModelLimit + 1));
    std::unique_ptr<std::uint8_t[]> buffer = obtainBuffer(capacity);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    IoResult got = readStream(in, buffer.get(), capacity, stop);
    if (got.count < capacity) {
        outcome = afterRead(got, 0, outcome);
        if (!outcome.ok()) return outcome;
        if (got.count == 0) return refused(outcome, Reason::modelEmpty);
        outcome.copyLength = got.count;
        held.bytes = std::move(buffer);
        return outcome;
    }
    if (capacity == wanted) return refuseLonger(place, wanted, outcome);

    // Past what is held in memory: the bytes read so far, and the rest through the same
    // buffer, go into the unnamed file.
    FileHandle file;
    if (const int error = createHoldingFile(imagePath, file)) {
        outcome.bytesRead = got.count;
        return refused(outcome, Reason::modelUnheld, error);
    }
    std::uint64_t length = 0;
    for (bool ended = false;;) {
        const IoResult put = writeFileAt(file, buffer.get(), got.count, length);
        length += put.count;
        if (put.count < got.count) {
            outcome.bytesRead = length;
            return refused(outcome, Reason::modelUnheld, put.error);
        }
        if (length == wanted) return refuseLonger(place, wanted, outcome);
        if (ended) break;
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, wanted - length));
        got = readStream(in, buffer.get(), ask, stop);
        if (got.count < ask) {
            outcome = afterRead(got, length, outcome);
            if (!outcome.ok()) return outcome;
            ended = true;  // the stream's last bytes, written at the top
        }
    }
    outcome.copyLength = length;
    held.file = std::move(file);
    return outcome;
}

}  // namespace imagegraft
