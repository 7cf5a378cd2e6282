#include "cli/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace imagegraft::cli {

int StandardOutput::finish() {
    (void)drain();  // a failed write is kept in error_, returned below
    if (error_ == 0 && ::close(1) != 0 && errno != EINTR) error_ = errno;
    return error_;
}

void StandardOutput::write(std::string_view text) {
    if (text.empty()) return;
    while (text.size() > sizeof buffer_ - held_) {
        const std::size_t part = sizeof buffer_ - held_;
        std::memcpy(buffer_ + held_, text.data(), part);
        held_ += part;
        text.remove_prefix(part);
        (void)drain();  // a failed write is kept in error_
    }
    std::memcpy(buffer_ + held_, text.data(), text.size());
    held_ += text.size();
}

bool StandardOutput::drain() {
    const char* from = buffer_;
    std::size_t left = held_;
    while (left > 0 && error_ == 0) {
        const ssize_t put = ::write(1, from, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error_ = put < 0 ? errno : EIO;
            break;
        }
        from += put;
        left -= static_cast<std::size_t>(put);
    }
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
    if (status == done && !doneAnyway.empty()) (message += "; ") += doneAnyway;
    say(message + '\n');
    return refused;
}

}  // namespace imagegraft::cli
