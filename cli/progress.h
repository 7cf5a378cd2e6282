#pragma once

// The progress line: long work shows itself on stderr, as dd status=progress does.

#include <chrono>
#include <cstdint>
#include <string>

#include "image/image.h"
#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft::cli {

// On a terminal once the work has run past a second, overwritten in place and cleared
// when done; elsewhere only when asked (--progress), one line at a time, the last at the
// end. A wait for another program's lock is said the same way once it passes a second.
// A line that cannot be written never stops the work.
class ProgressLine {
public:
    explicit ProgressLine(bool asked);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // done of total bytes copied.
    void update(std::uint64_t done, std::uint64_t total);
    // waited so far for the lock on image, of limit.
    void waiting(std::chrono::milliseconds waited, std::chrono::milliseconds limit, const std::string& image);

    // The two as the core asks to be told of them; valid while this line lives.
    ProgressReport report();
    LockWait lockWait(std::chrono::milliseconds limit, const std::string& image);

private:
    using Clock = std::chrono::steady_clock;
    bool terminal_, asked_;
    Clock::time_point begun_, last_;
    bool shown_ = false;
};

// Runs an operation with its progress and its wait for the lock shown as ProgressLine
// shows them; the line is cleared before the operation's own message is printed.
template <typename Options, typename Run>
Outcome withProgress(bool asked, Options& options, const std::string& image, Run operation) {
    ProgressLine line(asked);
    options.progress = line.report();
    options.wait = line.lockWait(options.wait.limit, image);
    return operation();
}

}  // namespace imagegraft::cli
