#pragma once

// A stand-in for the host, for the tests: arrays made from test values, errors raised as
// a C++ exception (as a host that unwinds the call does), warnings recorded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mex.h"

namespace standin {

// What mexErrMsgTxt and mexErrMsgIdAndTxt throw; id is empty for mexErrMsgTxt.
struct HostError {
    std::string id;
    std::string message;
};

struct Warning {
    std::string id;
    std::string message;
};

// Arrays live until reset().
mxArray* text(std::string_view bytes);  // a 1-by-n row of characters
mxArray* charMatrix(std::size_t rows, std::size_t columns, std::string_view bytes);
mxArray* charArray3(std::size_t rows, std::size_t columns, std::size_t pages);
mxArray* number(double value);
mxArray* emptyNumber();
mxArray* logical(bool value);
mxArray* cell();
mxArray* structure();

bool logicalValue(const mxArray* array);
std::string textValue(const mxArray* array);
bool isLogical(const mxArray* array);
bool isNumber(const mxArray* array);
bool isStruct(const mxArray* array);
double numberValue(const mxArray* array);  // the first element of a number
std::size_t elementCount(const mxArray* array);
std::vector<std::string> fieldNames(const mxArray* array);
// The field of element index of a struct array; null when it was never set.
const mxArray* field(const mxArray* array, std::size_t index, std::string_view name);

const std::vector<Warning>& warnings();
// How often the gateway asked for an argument's characters or length.
std::size_t argumentReads();
void reset();

}  // namespace standin
