// The imagegraft module's entry: imagegraft(IMAGE, MODEL) grafts the file MODEL.dlm into
// the model section of IMAGE. [OK, MSG] = imagegraft(...) reports the outcome; called
// without outputs, a refusal is a warning "imagegraft:refused".

#include <string>

#include "arguments.h"
#include "image/patch.h"
#include "mex.h"

namespace {

constexpr const char* argumentCountText = "Function 'imagegraft' needs 2 arguments\n";
constexpr const char* modelSuffix = ".dlm";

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
