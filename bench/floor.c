/* The least a program can do to put a model file at an offset of an image: open both,
 * copy through one 64 KiB buffer with pread and pwrite, close. Linked statically, so it
 * starts as fast as a process can. The floor the command is measured against.
 *   floor MODEL IMAGE OFFSET */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static char buffer[64 * 1024];
    if (argc != 4) return 2;
    const int in = open(argv[1], O_RDONLY);
    const int out = open(argv[2], O_WRONLY);
    const off_t offset = (off_t)strtoull(argv[3], NULL, 10);
    if (in < 0 || out < 0) return 1;
    for (off_t done = 0;;) {
        const ssize_t got = pread(in, buffer, sizeof buffer, done);
        if (got < 0) return 1;
        if (got == 0) break;
        if (pwrite(out, buffer, (size_t)got, offset + done) != got) return 1;
        done += got;
    }
    return close(in) != 0 || close(out) != 0;
}
