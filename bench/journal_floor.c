/* The least a program can do to put a model file at an offset of an image so that a
 * crash leaves the old image or the new one: keep the bytes it overwrites in a journal
 * beside the image, then copy, each step synced before the next, through one 64 KiB
 * buffer. The journal is written under a name of its own and renamed to the journal's
 * only once it is synced: a journal that has its name before its bytes are durable could,
 * after a power loss, put back bytes that never were the image's, and a journal without
 * checksums cannot tell. No checksums, no checks of the image: the floor an atomic graft
 * is measured against. With a model of 4 KiB it is the four syncs and the least they make
 * durable.
 *   journal_floor MODEL IMAGE OFFSET */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char buffer[64 * 1024];

/* Copies length bytes of from at fromAt to to at toAt; 0, or -1. */
static int copy(int from, off_t fromAt, int to, off_t toAt, off_t length) {
    for (off_t done = 0; done < length;) {
        const size_t piece = length - done < (off_t)sizeof buffer ? (size_t)(length - done) : sizeof buffer;
        if (pread(from, buffer, piece, fromAt + done) != (ssize_t)piece) return -1;
        if (pwrite(to, buffer, piece, toAt + done) != (ssize_t)piece) return -1;
        done += (off_t)piece;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int model = open(argv[1], O_RDONLY);
    const int image = open(argv[2], O_RDWR);
    const off_t offset = (off_t)strtoull(argv[3], NULL, 10);
    const off_t length = model < 0 ? 0 : lseek(model, 0, SEEK_END);
    char journalPath[4096], writingPath[4096], folderPath[4096];
    snprintf(journalPath, sizeof journalPath, "%s.journal", argv[2]);
    snprintf(writingPath, sizeof writingPath, "%s.journal.new", argv[2]);
    snprintf(folderPath, sizeof folderPath, "%s", argv[2]);
    char* slash = strrchr(folderPath, '/');
    if (slash) *slash = '\0';
    else strcpy(folderPath, ".");
    const int folder = open(folderPath, O_RDONLY | O_DIRECTORY);
    if (model < 0 || image < 0 || folder < 0 || length <= 0) return 1;
    const int journal = open(writingPath, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (journal < 0) return 1;
    if (copy(image, offset, journal, 0, length) != 0 || fdatasync(journal) != 0) return 1;
    if (rename(writingPath, journalPath) != 0 || fsync(folder) != 0) return 1;
    if (copy(model, 0, image, offset, length) != 0 || fdatasync(image) != 0) return 1;
    if (unlink(journalPath) != 0 || fsync(folder) != 0) return 1;
    return close(journal) != 0 || close(image) != 0;
}
