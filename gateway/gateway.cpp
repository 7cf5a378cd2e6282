// The imagegraft module's entry: imagegraft(IMAGE, MODEL) grafts the file MODEL.dlm into
// the model section of IMAGE. [OK, MSG, ID] = imagegraft(...) reports the outcome;
// called without outputs, a refusal is a warning "imagegraft:refused".

#include <string>

#include "image/graft.h"
#include "mex.h"
#include "module.h"

namespace {

constexpr const char* argumentCountText = "Function 'imagegraft' needs 2 arguments\n";

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(
    int resultCount, mxArray* results[], int argumentCount, const mxArray* arguments[]) {
    using namespace imagegraft;
    if (!checkCall(argumentCount, 2, argumentCountText, resultCount, 3, "[ok, msg, id]")) return;
    const auto paths = graftPaths(arguments);
    if (!paths) return;
    GraftOptions options;
    options.stop = hostInterrupt();
    Outcome outcome;
    std::string message;
    if (!runCore([&] {
            outcome = graftModel(paths->image.c_str(), paths->model.c_str(), options);
            message = describe(outcome, Operation::graft, paths->image, paths->model);
        })) {
        return;
    }
    answer(outcome, message, resultCount, results);
}
