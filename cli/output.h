#pragma once

// The command's standard output, which keeps the first error of its writes, and the exit
// status the command ends with once that output is written: output that could not be
// written makes the command fail, as ls > /dev/full does.

#include <cstddef>
#include <string_view>

namespace imagegraft::cli {

constexpr int done = 0;        // the command did what it says
constexpr int refused = 1;     // it was refused or failed
constexpr int usageError = 2;  // the command line was wrong

// Standard output, written to descriptor 1 through a buffer with the first error kept;
// main makes the one the command writes through. No stream of the C++ library is used
// for it, nor for standard error (say): their start-up, and the locale's, would cost a
// small graft more than its parsing does.
class StandardOutput {
public:
    constexpr StandardOutput() = default;
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    // Adds text to what is held; text for which the buffer has no room is written out
    // with what is held, from where it lies. After a failed write nothing more is
    // written.
    void write(std::string_view text);
    void put(char c) { write(std::string_view(&c, 1)); }
    // Writes out what is held, before a message on standard error that follows it.
    void flush() { (void)drain(); }  // a failed write is kept for finish

    // Flushes what is held and closes descriptor 1, where late write errors of some file
    // systems surface; 0, or the errno of the first write that failed.
    [[nodiscard]] int finish();

private:
    // Writes what is held, then text; false once a write failed (error_ says why).
    [[nodiscard]] bool drain(std::string_view text = {});

    char buffer_[64 << 10] = {};
    std::size_t held_ = 0;
    int error_ = 0;
};

// Writes text whole to standard error, in one write where it can: a line of the
// command's is never split among another program's. A failed write is let go.
void say(std::string_view text);

// A reader of standard output that went away chose to stop reading: the command ends
// quietly by SIGPIPE, as cat and git do, so that the shell (set -o pipefail) still sees
// it. SIGPIPE is ignored while the work runs (see main), and the core has closed and
// cleaned up what it made before this is called.
[[nodiscard]] int endByBrokenPipe();

// The command's status once its output is written whole: a failed write of standard
// output is said on stderr, with what was done all the same, and the command fails.
// When the reader went away (EPIPE), output that is the command's work (a listing, the
// help; no doneAnyway) ends it by SIGPIPE; the line that reports work done (doneAnyway)
// was only a courtesy, and the work's own status stands.
[[nodiscard]] int endOutput(StandardOutput& output, int status, std::string_view doneAnyway = {});

}  // namespace imagegraft::cli
