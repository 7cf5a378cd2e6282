// The imagegraft_check module's entry: imagegraft_check(IMAGE, MODEL) makes every check
// that imagegraft(IMAGE, MODEL) would make, and writes nothing. [OK, MSG, ID] =
// imagegraft_check(...) says whether the graft would be made; called without outputs,
// a refusal is a warning "imagegraft:refused".

#include "image/graft.h"
#include "mex.h"
#include "module.h"

extern "C" __attribute__((visibility("default"))) void mexFunction(
    int resultCount, mxArray* results[], int argumentCount, const mxArray* arguments[]) {
    using namespace imagegraft;
    graftCall("Function 'imagegraft_check' needs 2 arguments\n", Operation::check, resultCount, results,
              argumentCount, arguments,
              [](const GraftPaths& paths, const StopRequest& stop) {
                  return checkGraft(paths.image.c_str(), paths.model.c_str(), stop);
              },
              true);
}
