// The imagegraft module's entry: imagegraft(IMAGE, MODEL) grafts the file MODEL.dlm into
// the model section of IMAGE. [OK, MSG] = imagegraft(...) reports the outcome; called
// without outputs, a refusal is a warning "imagegraft:refused".

#include <string>

#include "image/graft.h"
#include "mex.h"
#include "module.h"

namespace {

constexpr const char* argumentCountText = "Function 'imagegraft' needs 2 arguments\n";
constexpr const char* modelSuffix = ".dlm";

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(
    int resultCount, mxArray* results[], int argumentCount, const mxArray* arguments[]) {
    using namespace imagegraft;
    if (!checkCall(argumentCount, 2, argumentCountText, resultCount, 2, "[ok, msg]")) return;
    const auto imagePath = argumentText(arguments[0], "image path (argument 1)");
    if (!imagePath) return;
    const auto modelName = argumentText(arguments[1], "model name (argument 2)");
    if (!modelName) return;
    const std::string modelPath = *modelName + modelSuffix;

    const Outcome outcome = graftModel(imagePath->c_str(), modelPath.c_str());
    const std::string message =
        outcome.ok() ? std::string() : describe(outcome, Operation::graft, *imagePath, modelPath);
    if (resultCount == 0) {
        if (!outcome.ok()) mexWarnMsgIdAndTxt("imagegraft:refused", "%s", message.c_str());
        return;
    }
    results[0] = mxCreateLogicalScalar(outcome.ok());
    if (resultCount == 2) results[1] = mxCreateString(message.c_str());
}
