/*
 * Gathers standard output in a fixed buffer, sends it with writev, and turns the first error into
 * the command's exit status. Small texts collect until one does not fit or drain is called; finish
 * drains a last time, and endOutput chooses the status from what finish returns. say writes to
 * descriptor 2 directly, past the buffer.
 */
#include "cli/output.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace imagegraft::cli {

int StandardOutput::finish() {
    (void)drain();  // a failed write is kept in error_, returned below
    // After an earlier failure close is not called, so the first errno stands.
    if (error_ == 0 && ::close(1) != 0 && errno != EINTR) error_ = errno;
    return error_;
}

void StandardOutput::write(std::string_view text) {
    if (text.size() <= sizeof buffer_ - held_) {
        std::memcpy(buffer_ + held_, text.data(), text.size());
        held_ += text.size();
        return;
    }
    // What is held and the text go out together, the text from where it lies: a long
    // name is written from the window it was read into, never copied here first.
    (void)drain(text);  // a failed write is kept in error_
}

bool StandardOutput::drain(std::string_view text) {
    iovec parts[2] = {{buffer_, held_}, {const_cast<char*>(text.data()), text.size()}};
    iovec* next = parts;
    int left = 2;
    while (error_ == 0) {
        // Empty parts are skipped first, so a writev that returns 0 made no progress on real
        // bytes; it becomes EIO rather than an endless loop.
        for (; left > 0 && next->iov_len == 0; --left) ++next;
        if (left == 0) break;
        const ssize_t put = ::writev(1, next, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error_ = put < 0 ? errno : EIO;
            break;
        }
        // Steps past a partial write: with 10 bytes held and 20 of text, a put of 15 uses up the
        // first part and leaves 15 bytes of the second.
        for (auto written = static_cast<std::size_t>(put); written > 0;) {
            const std::size_t part = std::min(written, next->iov_len);
            next->iov_base = static_cast<char*>(next->iov_base) + part;
            next->iov_len -= part;
            written -= part;
            if (next->iov_len == 0) {
                ++next;
                --left;
            }
        }
    }
    // Emptied after a failure too, so later writes still find room and are dropped by the next
    // drain.
    held_ = 0;
    return error_ == 0;
}

void say(std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(2, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

int endByBrokenPipe() {
    // With SIGPIPE ignored or blocked, raise would not end the process, so both are undone first.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    return 128 + SIGPIPE;
}

int endOutput(StandardOutput& output, int status, std::string_view doneAnyway) {
    const int error = output.finish();
    if (error == 0) return status;
    if (error == EPIPE) return doneAnyway.empty() ? endByBrokenPipe() : status;
    std::string message = "imagegraft: standard output could not be written: " + std::string(std::strerror(error));
    // Work is reported as done only if status says it succeeded.
    if (status == done && !doneAnyway.empty()) (message += "; ") += doneAnyway;
    say(message + '\n');
    return refused;
}

}  // namespace imagegraft::cli
