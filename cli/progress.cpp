/*
 * Shows copying and lock waits on descriptor 2, each line built whole and passed to say. The
 * callbacks from report and lockWait lead to update and waiting, which share last_ and shown_, so
 * a line from one also delays the next line of the other.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/output.h"
#include "image/text.h"

namespace imagegraft::cli {

ProgressLine::ProgressLine(bool asked) : terminal_(::isatty(2) == 1), asked_(asked), begun_(Clock::now()) {}

ProgressLine::~ProgressLine() {
    // Returns to the line's start and erases to its end; lines printed off a terminal stay.
    if (shown_ && terminal_) say("\r\x1b[K");
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
    const auto now = Clock::now();
    if (!terminal_ && !asked_) return;
    if (terminal_ && !asked_ && now - begun_ < std::chrono::seconds(1)) return;
    // The call that reaches total skips the 250 ms limit, so the finished state is shown.
    if (shown_ && now - last_ < std::chrono::milliseconds(250) && done < total) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - begun_).count();
    char rate[32];
    // 50000000 bytes in 2 seconds show as 25.0 MB/s; the guard avoids dividing by zero elapsed
    // time.
    std::snprintf(rate, sizeof rate, "%.1f MB/s", seconds > 0 ? done / seconds / 1e6 : 0.0);
    std::string line = terminal_ ? "\rimagegraft: " : "imagegraft: ";
    line += std::to_string(done) + " of " + byteCount(total) + " (" + std::to_string(total ? done * 100 / total : 100) +
            "%), " + rate + (terminal_ ? "\x1b[K" : "\n");
    say(line);
}

void ProgressLine::waiting(std::chrono::milliseconds waited, std::chrono::milliseconds limit,
                           const std::string& image) {
    if (!terminal_ && !asked_) return;
    if (waited < std::chrono::seconds(1)) return;
    const auto now = Clock::now();
    // last_ means something only once shown_ is set, so it is tested second.
    if (shown_ && now - last_ < (terminal_ ? std::chrono::milliseconds(250) : std::chrono::seconds(1))) return;
    last_ = now;
    shown_ = true;
    char limitText[32];
    // %g drops trailing zeros: 2000 ms reads "2" and 500 ms "0.5", while the time waited is cut to
    // whole seconds.
    std::snprintf(limitText, sizeof limitText, "%g", static_cast<double>(limit.count()) / 1000.0);
    std::string line = terminal_ ? "\rimagegraft: " : "imagegraft: ";
    line += "waiting for the lock on " + displayPath(image) + ", held by another program (" +
            std::to_string(waited.count() / 1000) + " s of " + limitText + " s)" + (terminal_ ? "\x1b[K" : "\n");
    say(line);
}

ProgressReport ProgressLine::report() {
    return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
}

LockWait ProgressLine::lockWait(std::chrono::milliseconds limit, const std::string& image) {
    // image is captured by copy, so the callback does not depend on the caller's string, only on
    // this object.
    return {limit, [this, limit, image](std::chrono::milliseconds waited) { waiting(waited, limit, image); }};
}

}  // namespace imagegraft::cli
