/*
 * Buffers standard output, remembers its first error and turns that into the exit status. Full
 * buffers, flushes and finish all go through drain; endOutput comes after the last output, since
 * finish closes descriptor 1.
 */
#include "cli/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

namespace imagegraft::cli {

int StandardOutput::finish() {
    (void)drain();  // a failed write is kept in error_, returned below
    if (error_ == 0 && ::close(1) != 0 && errno != EINTR) error_ = errno;
    return error_;
}

StandardOutput::int_type StandardOutput::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    // A call with eof only asks for a flush, and not_eof keeps that success from reading as
    // failure.
    return traits_type::not_eof(c);
}

bool StandardOutput::drain() {
    const char* from = pbase();
    auto left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0 && error_ == 0) {
        const ssize_t put = ::write(1, from, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that takes 0 bytes counts as EIO, or the loop would never end.
            error_ = put < 0 ? errno : EIO;
            break;
        }
        from += put;
        left -= static_cast<std::size_t>(put);
    }
    // The buffer is emptied after an error too, so later output is dropped and overflow still has
    // room for its character.
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
}

int endByBrokenPipe() {
    // An ignored or blocked SIGPIPE would not end the process, so both are undone before raise.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    return 128 + SIGPIPE;
}

int endOutput(StandardOutput& output, int status, std::string_view doneAnyway) {
    std::cout.flush();
    const int error = output.finish();
    if (error == 0) return status;
    if (error == EPIPE) return doneAnyway.empty() ? endByBrokenPipe() : status;
    std::cerr << "imagegraft: standard output could not be written: " << std::strerror(error);
    if (status == done && !doneAnyway.empty()) std::cerr << "; " << doneAnyway;
    std::cerr << '\n';
    return refused;
}

}  // namespace imagegraft::cli
