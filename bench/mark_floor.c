/* The least a program can do to put a model file at an offset of an image the way an
 * atomic graft that marks its image does: keep the bytes it overwrites in a journal
 * beside the image (.NAME.imagegraft-journal), made at its name, and mark the image with
 * the journal's absolute path in the extended attribute user.imagegraft.journal before a
 * byte of the image is written. The journal's bytes are synced, then its name (the
 * folder), then the mark, then the image, and the mark's removal is the commit; the
 * journal is removed after it, unsynced. One 64 KiB buffer, no checksums, no checks of
 * the image: the floor an atomic graft that marks its image is measured against. With a
 * model of 4 KiB it is the five syncs and the least they make durable.
 *   mark_floor MODEL IMAGE OFFSET */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>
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
    const int image = open(argv[2], O_RDWR);
    const int model = open(argv[1], O_RDONLY);
    const off_t offset = (off_t)strtoull(argv[3], NULL, 10);
    const off_t length = model < 0 ? 0 : lseek(model, 0, SEEK_END);
    char folderPath[4096], name[4096], real[PATH_MAX], mark[PATH_MAX + 4096];
    snprintf(folderPath, sizeof folderPath, "%s", argv[2]);
    char* slash = strrchr(folderPath, '/');
    snprintf(name, sizeof name, ".%s.imagegraft-journal", slash ? slash + 1 : argv[2]);
    if (slash) slash[slash == folderPath] = '\0'; /* "/img" keeps its folder "/" */
    else strcpy(folderPath, ".");
    const int folder = open(folderPath, O_RDONLY | O_DIRECTORY);
    if (image < 0 || model < 0 || folder < 0 || length <= 0 || !realpath(folderPath, real)) return 1;
    const int markLength = snprintf(mark, sizeof mark, "%s/%s", strcmp(real, "/") ? real : "", name);
    const int journal = openat(folder, name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (journal < 0) return 1;
    if (copy(image, offset, journal, 0, length) != 0 || fdatasync(journal) != 0) return 1;
    if (fsync(folder) != 0) return 1;
    if (fsetxattr(image, "user.imagegraft.journal", mark, (size_t)markLength, 0) != 0 || fsync(image) != 0) return 1;
    if (copy(model, 0, image, offset, length) != 0 || fdatasync(image) != 0) return 1;
    if (fremovexattr(image, "user.imagegraft.journal") != 0 || fsync(image) != 0) return 1;
    if (unlinkat(folder, name, 0) != 0) return 1;
    return (close(journal) | close(folder) | close(model) | close(image)) != 0;
}
