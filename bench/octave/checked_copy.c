/* checked_copy (IMAGE, MODEL, OFFSET): the copy with the calls a graft needs to know what
 * it writes into, and no more: the image opened, locked, measured and named again, its
 * header and table read, the model opened and measured and read through first, a model
 * that fits the buffer written from it. Twelve system calls for a model of up to 64 KiB:
 * the floor of a graft that checks, in the host. */
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mex.h"

enum { piece = 64 * 1024 };

static int checked(const char* imagePath, const char* modelPath, off_t offset) {
    static char buffer[piece], table[4140];
    unsigned char header[24];
    struct stat info, named;
    unsigned tableOffset, tableLength;
    int done;
    const int image = open(imagePath, O_RDWR | O_CLOEXEC);
    if (image < 0) return 0;
    done = flock(image, LOCK_EX) == 0 && fstat(image, &info) == 0 && stat(imagePath, &named) == 0 &&
           info.st_ino == named.st_ino && pread(image, header, sizeof header, 0) == sizeof header;
    memcpy(&tableOffset, header + 12, 4);
    memcpy(&tableLength, header + 16, 4);
    if (tableLength > sizeof table) tableLength = sizeof table;
    done = done && pread(image, table, tableLength, tableOffset) == (ssize_t)tableLength;
    const int model = done ? open(modelPath, O_RDONLY | O_CLOEXEC) : -1;
    done = model >= 0 && fstat(model, &info) == 0;
    const off_t length = done ? info.st_size : 0;
    if (done && length <= piece) {
        done = pread(model, buffer, (size_t)length, 0) == length &&
               pwrite(image, buffer, (size_t)length, offset) == length;
    } else {
        for (off_t at = 0; done && at < length; at += piece) {
            const size_t count = (size_t)(length - at < piece ? length - at : piece);
            done = pread(model, buffer, count, at) == (ssize_t)count;
        }
        for (off_t at = 0; done && at < length; at += piece) {
            const size_t count = (size_t)(length - at < piece ? length - at : piece);
            done = pread(model, buffer, count, at) == (ssize_t)count &&
                   pwrite(image, buffer, count, offset + at) == (ssize_t)count;
        }
    }
    if (model >= 0) close(model);
    return close(image) == 0 && done;
}

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    char image[4096], model[4096];
    (void)nlhs, (void)plhs;
    if (nrhs != 3 || mxGetString(prhs[0], image, sizeof image) || mxGetString(prhs[1], model, sizeof model)) {
        mexErrMsgTxt("checked_copy (IMAGE, MODEL, OFFSET)");
    }
    if (!checked(image, model, (off_t)mxGetScalar(prhs[2]))) mexErrMsgTxt("checked_copy: a call failed");
}
