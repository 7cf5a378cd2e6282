// The imagegraft_check module's entry: imagegraft_check(IMAGE, MODEL) makes every check
// that imagegraft(IMAGE, MODEL) would make, and writes nothing. [OK, MSG, ID] =
// imagegraft_check(...) says whether the graft would be made; called without outputs,
// a refusal is a warning "imagegraft:refused".

#include <string>

#include "image/graft.h"
#include "mex.h"
#include "module.h"

namespace {

constexpr const char* argumentCountText = "Function 'imagegraft_check' needs 2 arguments\n";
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

    const Outcome outcome = checkGraft(image.c_str(), modelPath.c_str(), hostInterrupt());
    answer(outcome, describe(outcome, Operation::check, image, modelPath), resultCount, results);
}
