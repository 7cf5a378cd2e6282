#pragma once

// The host's plug-in interface, as far as imagegraft uses it: the gateway entry that a
// module exports and the host operations it calls. The gateway compiles against this
// header where no host is installed; the host resolves the operations when it loads the
// module. The stand-in beside it implements them for the tests.

#include <cstddef>

extern "C" {

typedef struct mxArray_tag mxArray;
typedef std::size_t mwSize;
typedef std::size_t mwIndex;
typedef unsigned char mxLogical;

// The entry the host calls: the number of results the caller asked for and their slots,
// the number of arguments and the arguments themselves.
void mexFunction(int resultCount, mxArray* results[], int argumentCount, const mxArray* arguments[]);

// Raise an error in the host and end the call; they do not return to the caller. The
// ...IdAndTxt forms take an identifier and a printf-style format.
void mexErrMsgTxt(const char* message);
void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
// Issue a warning in the host and return.
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);

bool mxIsChar(const mxArray* array);
std::size_t mxGetM(const mxArray* array);  // rows
std::size_t mxGetN(const mxArray* array);  // columns: for a row of characters, its length
mwSize mxGetNumberOfDimensions(const mxArray* array);
// Copies the characters of a character array into buffer as bytes and ends them with a
// zero byte. 0 when they fitted in size - 1 bytes; otherwise nonzero.
int mxGetString(const mxArray* array, char* buffer, mwSize size);

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

mxArray* mxCreateLogicalScalar(mxLogical value);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateDoubleScalar(double value);
// A rows-by-columns matrix of zeros; 0-by-0 is the empty value [].
mxArray* mxCreateDoubleMatrix(mwSize rows, mwSize columns, mxComplexity complexity);
// A rows-by-columns struct array with the fields named, each of every element empty.
mxArray* mxCreateStructMatrix(mwSize rows, mwSize columns, int fieldCount, const char** fieldNames);
// Sets the field of element index (counted from 0) to value, which the struct then owns.
void mxSetField(mxArray* array, mwIndex index, const char* fieldName, mxArray* value);
}
