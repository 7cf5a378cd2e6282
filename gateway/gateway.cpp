// The imagegraft module's entry: imagegraft(IMAGE, MODEL) grafts the file MODEL.dlm into
// the model section of IMAGE. [OK, MSG] = imagegraft(...) reports the outcome; called
// without outputs, a refusal is a warning "imagegraft:refused".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/patch.h"
#include "mex.h"

namespace {

constexpr const char* argumentCountText = "Function 'imagegraft' needs 2 arguments\n";
constexpr const char* modelSuffix = ".dlm";

// The characters of an argument that must be a row of characters, as bytes. On anything
// else an error is raised in the host, which ends the call; should a host return from
// it all the same, nothing is returned here.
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
        mexErrMsgIdAndTxt("imagegraft:notText", "the %s could not be read as text",
                          what);
        return std::nullopt;
    }
    // Cut at a zero character, the text would name another file than the one written.
    const std::string_view text(buffer.data(), length);
    if (text.find('\0') != std::string_view::npos) {
        mexErrMsgIdAndTxt("imagegraft:zeroInText",
                          "the %s holds a zero character, which no file name can",
                          what);
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(
    int resultCount, mxArray* results[], int argumentCount, const mxArray* arguments[]) {
    if (argumentCount != 2) {
        mexErrMsgTxt(argumentCountText);
        return;
    }
    if (resultCount > 2) {
        mexErrMsgIdAndTxt("imagegraft:outputs", "at most 2 outputs, [ok, msg]");
        return;
    }
    const auto imagePath = argumentText(arguments[0], "image path (argument 1)");
    if (!imagePath) return;
    const auto modelName = argumentText(arguments[1], "model name (argument 2)");
    if (!modelName) return;
    const std::string modelPath = *modelName + modelSuffix;

    const PatchReport report = graftModel(imagePath->c_str(), modelPath.c_str());
    const std::string message =
        report.grafted() ? std::string() : describePatch(report, *imagePath, modelPath);
    if (resultCount == 0) {
        if (!report.grafted()) mexWarnMsgIdAndTxt("imagegraft:refused", "%s", message.c_str());
        return;
    }
    results[0] = mxCreateLogicalScalar(report.grafted());
    if (resultCount == 2) results[1] = mxCreateString(message.c_str());
}
