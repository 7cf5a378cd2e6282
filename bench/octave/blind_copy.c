/* The least a module can do: blind_copy (IMAGE, MODEL, OFFSET) copies the file MODEL to
 * OFFSET of IMAGE through one 64 KiB buffer, checking nothing. A floor for imagegraft in
 * the host. */
#include <fcntl.h>
#include <unistd.h>

#include "mex.h"

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    static char buffer[64 * 1024];
    char image[4096], model[4096];
    (void)nlhs, (void)plhs;
    if (nrhs != 3 || mxGetString(prhs[0], image, sizeof image) || mxGetString(prhs[1], model, sizeof model)) {
        mexErrMsgTxt("blind_copy (IMAGE, MODEL, OFFSET)");
    }
    const off_t offset = (off_t)mxGetScalar(prhs[2]);
    const int in = open(model, O_RDONLY | O_CLOEXEC), out = open(image, O_WRONLY | O_CLOEXEC);
    for (off_t done = 0; in >= 0 && out >= 0;) {
        const ssize_t got = pread(in, buffer, sizeof buffer, done);
        if (got <= 0 || pwrite(out, buffer, (size_t)got, offset + done) != got) break;
        done += got;
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
}
