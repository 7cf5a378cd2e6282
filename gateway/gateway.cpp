// The imagegraft module's entry: imagegraft(IMAGE, MODEL) grafts the file MODEL.dlm into
// the model section of IMAGE. [OK, MSG, ID] = imagegraft(...) reports the outcome;
// called without outputs, a refusal is a warning "imagegraft:refused".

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
    if (!checkCall(argumentCount, 2, argumentCountText, resultCount, 3, "[ok, msg, id]")) return;
    const auto imagePath = argumentText(arguments[0], "image path (argument 1)");
    if (!imagePath) return;
    const auto modelName = argumentText(arguments[1], "model name (argument 2)");
    if (!modelName) return;
    const std::string image = expandHome(*imagePath);
    const std::string modelPath = expandHome(*modelName + modelSuffix);

    GraftOptions options;
    options.stop = hostInterrupt();
    const Outcome outcome = graftModel(image.c_str(), modelPath.c_str(), options);
    answer(outcome, describe(outcome, Operation::graft, image, modelPath), resultCount, results);
}
