#pragma once

// Work run in a child process, for what a test must not do to itself: close its standard
// descriptors, limit its address space. The child's words come back through a pipe.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct ChildSaid {
    bool exited = false;  // the child ended by itself, with status 0
    std::string said;     // what work returned
};

inline ChildSaid inChild(const std::function<std::string()>& work) {
    ChildSaid out;
    int said[2];
    if (::pipe(said) != 0) return out;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(said[0]);
        const std::string words = work();
        const bool written = ::write(said[1], words.data(), words.size()) == static_cast<ssize_t>(words.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(said[1]);
    char buffer[512];
    for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) {
        out.said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(said[0]);
    int status = 0;
    out.exited = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}
