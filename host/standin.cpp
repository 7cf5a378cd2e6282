#include "standin.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

// One type serves all kinds: kind says which of the members below carry meaning, and the others
// keep their defaults.
struct mxArray_tag {
    enum class Kind { text, number, logical, cell, structure } kind = Kind::number;
    std::vector<std::size_t> dimensions{1, 1};
    std::string bytes;  // characters, column by column
    bool truth = false;
    double value = 0;
    std::vector<std::string> fieldNames;
    // Field k of element i is at i * fieldNames.size() + k: with 3 names, field 1 of element 2 is
    // at 7. The pointers are not owned here, and null marks a field never set.
    std::vector<mxArray_tag*> fields;  // element by element, field by field
};

namespace standin {
namespace {

// Holding each array by unique_ptr keeps its address fixed when the vector grows, so pointers
// given out earlier stay good until reset().
std::vector<std::unique_ptr<mxArray>>& arrays() {
    static std::vector<std::unique_ptr<mxArray>> all;
    return all;
}

std::vector<Warning> recorded;
// Raised by mxGetN and mxGetString, but not by mxGetM, mxIsChar or mxGetNumberOfDimensions.
std::size_t reads = 0;

mxArray* make(mxArray::Kind kind, std::vector<std::size_t> dimensions, std::string bytes = {}) {
    auto array = std::make_unique<mxArray>();
    array->kind = kind;
    array->dimensions = std::move(dimensions);
    array->bytes = std::move(bytes);
    arrays().push_back(std::move(array));
    return arrays().back().get();
}

std::string format(const char* text, std::va_list arguments) {
    std::va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy and the writing pass
    // below keeps the original.
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, text, copy);
    va_end(copy);
    // A negative length means formatting failed, and gives an empty text.
    std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The extra byte is the string's own terminator, where the ending zero lands: for "abc" the
    // size passed is 4.
    std::vsnprintf(out.data(), out.size() + 1, text, arguments);
    return out;
}

}  // namespace

mxArray* text(std::string_view bytes) { return make(mxArray::Kind::text, {1, bytes.size()}, std::string(bytes)); }
mxArray* charMatrix(std::size_t rows, std::size_t columns, std::string_view bytes) {
    return make(mxArray::Kind::text, {rows, columns}, std::string(bytes));
}
mxArray* charArray3(std::size_t rows, std::size_t columns, std::size_t pages) {
    return make(mxArray::Kind::text, {rows, columns, pages}, std::string(rows * columns * pages, 'a'));
}
mxArray* number(double value) {
    mxArray* array = make(mxArray::Kind::number, {1, 1});
    array->value = value;
    return array;
}
mxArray* emptyNumber() { return make(mxArray::Kind::number, {0, 0}); }
mxArray* logical(bool value) {
    mxArray* array = make(mxArray::Kind::logical, {1, 1});
    array->truth = value;
    return array;
}
mxArray* cell() { return make(mxArray::Kind::cell, {1, 1}); }
mxArray* structure() { return make(mxArray::Kind::structure, {1, 1}); }

bool logicalValue(const mxArray* array) { return array->truth; }
std::string textValue(const mxArray* array) { return array->bytes; }
bool isLogical(const mxArray* array) { return array->kind == mxArray::Kind::logical; }
bool isNumber(const mxArray* array) { return array->kind == mxArray::Kind::number; }
bool isStruct(const mxArray* array) { return array->kind == mxArray::Kind::structure; }
double numberValue(const mxArray* array) { return array->value; }

std::size_t elementCount(const mxArray* array) {
    // An extent of 0 makes the count 0, as for the 0-by-0 emptyNumber().
    std::size_t count = 1;
    for (const std::size_t extent : array->dimensions) count *= extent;
    return count;
}

std::vector<std::string> fieldNames(const mxArray* array) { return array->fieldNames; }

// An unknown name gives null too, just like a field never set. The index is not checked, so it
// must be below elementCount().
const mxArray* field(const mxArray* array, std::size_t index, std::string_view name) {
    for (std::size_t k = 0; k < array->fieldNames.size(); ++k) {
        if (array->fieldNames[k] == name) return array->fields[index * array->fieldNames.size() + k];
    }
    return nullptr;
}

const std::vector<Warning>& warnings() { return recorded; }
std::size_t argumentReads() { return reads; }

// Ends the life of every array handed out so far, so no pointer to one may be used afterwards.
void reset() {
    arrays().clear();
    recorded.clear();
    reads = 0;
}

}  // namespace standin

extern "C" {

void mexErrMsgTxt(const char* message) { throw standin::HostError{"", message}; }

void mexErrMsgIdAndTxt(const char* id, const char* text, ...) {
    std::va_list arguments;
    va_start(arguments, text);
    // Formatted into a string of its own first, so that va_end has run before the throw leaves the
    // function.
    std::string message = standin::format(text, arguments);
    va_end(arguments);
    throw standin::HostError{id, std::move(message)};
}

void mexWarnMsgIdAndTxt(const char* id, const char* text, ...) {
    std::va_list arguments;
    va_start(arguments, text);
    standin::recorded.push_back({id, standin::format(text, arguments)});
    va_end(arguments);
}

bool mxIsChar(const mxArray* array) { return array->kind == mxArray::Kind::text; }

std::size_t mxGetM(const mxArray* array) { return array->dimensions[0]; }

std::size_t mxGetN(const mxArray* array) {
    ++standin::reads;
    // Dimensions past the second are folded into the columns: a 2-by-3-by-4 array reports 12.
    std::size_t columns = 1;
    for (std::size_t i = 1; i < array->dimensions.size(); ++i) columns *= array->dimensions[i];
    return columns;
}

mwSize mxGetNumberOfDimensions(const mxArray* array) { return array->dimensions.size(); }

// Like the host we test in: nothing at all is written, not even the ending zero, when the
// array is no text or its characters do not fit.
int mxGetString(const mxArray* array, char* buffer, mwSize size) {
    ++standin::reads;
    // The added 1 is for the ending zero: 5 characters need a size of at least 6.
    if (array->kind != mxArray::Kind::text || array->bytes.size() + 1 > size) return 1;
    std::memcpy(buffer, array->bytes.data(), array->bytes.size());
    buffer[array->bytes.size()] = '\0';
    return 0;
}

mxArray* mxCreateLogicalScalar(mxLogical value) { return standin::logical(value != 0); }

mxArray* mxCreateString(const char* text) { return standin::text(text); }

mxArray* mxCreateDoubleScalar(double value) { return standin::number(value); }

mxArray* mxCreateDoubleMatrix(mwSize rows, mwSize columns, mxComplexity) {
    return standin::make(mxArray::Kind::number, {rows, columns});
}

mxArray* mxCreateStructMatrix(mwSize rows, mwSize columns, int fieldCount, const char** fieldNames) {
    mxArray* array = standin::make(mxArray::Kind::structure, {rows, columns});
    // The names are copied, so the caller's list may go once the call returns, as the gateway's
    // local vectors do.
    array->fieldNames.assign(fieldNames, fieldNames + fieldCount);
    array->fields.assign(rows * columns * static_cast<std::size_t>(fieldCount), nullptr);
    return array;
}

// Like a host, a field that is not there, or an element past the end, is an error.
void mxSetField(mxArray* array, mwIndex index, const char* fieldName, mxArray* value) {
    const auto& names = array->fieldNames;
    const auto found = std::find(names.begin(), names.end(), fieldName);
    if (array->kind != mxArray::Kind::structure || found == names.end() || index >= standin::elementCount(array)) {
        throw standin::HostError{"standin:badField", fieldName};
    }
    array->fields[index * names.size() + static_cast<std::size_t>(found - names.begin())] = value;
}
}
