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

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(
    int resultCount, mxArray* results[], int argumentCount, const mxArray* arguments[]) {
    using namespace imagegraft;
    if (!checkCall(argumentCount, 2, argumentCountText, resultCount, 3, "[ok, msg, id]")) return;
    const auto paths = graftPaths(arguments);
    if (!paths) return;
    const StopRequest stop = hostInterrupt();
    Outcome outcome;
    std::string message;
    if (!runCore([&] {
            outcome = checkGraft(paths->image.c_str(), paths->model.c_str(), stop);
            message = describe(outcome, Operation::check, paths->image, paths->model);
        })) {
        return;
    }
    answer(outcome, message, resultCount, results);
}
