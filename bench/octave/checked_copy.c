/* checked_copy (IMAGE, MODEL): the checked floor (checked_floor.h) as a module: the copy
 * with the calls and the checks a graft needs to know what it writes into, and no more.
 * Thirteen system calls for a model of up to 64 KiB: the floor of a graft that checks, in
 * the host. */
#include "checked_floor.h"
#include "mex.h"

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    static unsigned char buffer[checkedPiece], table[checkedTableHead];
    char image[4096], model[4096];
    (void)nlhs, (void)plhs;
    if (nrhs != 2 || mxGetString(prhs[0], image, sizeof image) || mxGetString(prhs[1], model, sizeof model)) {
        mexErrMsgTxt("checked_copy (IMAGE, MODEL)");
    }
    if (!checkedGraft(image, model, buffer, table)) mexErrMsgTxt("checked_copy: a call or a check failed");
}
