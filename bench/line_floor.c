/* The least a program can do to answer --version: write one line to standard output and
 * exit. Linked statically, so it starts as fast as a process can. The floor the
 * command's --version is measured against.
 *   line_floor */
#include <unistd.h>

int main(void) {
    static const char line[] = "imagegraft 0.0.0\n";
    return write(1, line, sizeof line - 1) != (ssize_t)(sizeof line - 1);
}
