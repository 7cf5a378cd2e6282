#include "module.h"

#include <string_view>
#include <vector>

namespace imagegraft {

bool checkCall(int argumentCount, int argumentsNeeded, const char* countText, int resultCount,
               int resultsAllowed, const char* resultNames) {
    if (argumentCount != argumentsNeeded) {
        mexErrMsgTxt(countText);
        return false;
    }
    if (resultCount > resultsAllowed) {
        mexErrMsgIdAndTxt("imagegraft:outputs", "at most %d outputs, %s", resultsAllowed,
                          resultNames);
        return false;
    }
    return true;
}

std::optional<std::string> argumentText(const mxArray* argument, const char* what) {
    // '' is a 0-by-0 character array: empty, and as good a text as a 1-by-0 row.
    const bool isText = mxIsChar(argument) && mxGetNumberOfDimensions(argument) == 2 &&
                        (mxGetM(argument) == 1 || (mxGetM(argument) == 0 && mxGetN(argument) == 0));
    if (!isText) {
        mexErrMsgIdAndTxt("imagegraft:notText", "the %s must be a text", what);
        return std::nullopt;
    }
    const std::size_t length = mxGetN(argument);
    std::vector<char> buffer(length + 1, '\0');
    if (mxGetString(argument, buffer.data(), static_cast<mwSize>(buffer.size())) != 0) {
        mexErrMsgIdAndTxt("imagegraft:notText", "the %s could not be read as text", what);
        return std::nullopt;
    }
    // Cut at a zero character, the text would name another file than the one written.
    const std::string_view text(buffer.data(), length);
    if (text.find('\0') != std::string_view::npos) {
        mexErrMsgIdAndTxt("imagegraft:zeroInText",
                          "the %s holds a zero character, which no file name can", what);
        return std::nullopt;
    }
    return std::string(text);
}

mxArray* hostValue(const FieldValue& value) {
    struct Visitor {
        mxArray* operator()(std::monostate) const { return mxCreateDoubleMatrix(0, 0, mxREAL); }
        mxArray* operator()(bool truth) const { return mxCreateLogicalScalar(truth); }
        mxArray* operator()(std::uint64_t count) const {
            return mxCreateDoubleScalar(static_cast<double>(count));
        }
        mxArray* operator()(const std::string& text) const { return mxCreateString(text.c_str()); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace imagegraft
