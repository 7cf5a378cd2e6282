// The imagegraft_atomic module's entry: imagegraft_atomic(IMAGE, MODEL) grafts as
// imagegraft does, keeping the bytes the model overwrites in a journal beside IMAGE
// until the graft is durable, so that a crash or a power loss leaves the old image or
// the new one. [OK, MSG, ID] = imagegraft_atomic(...) reports the outcome; called
// without outputs, a refusal is a warning "imagegraft:refused".

#include "image/graft.h"
#include "mex.h"
#include "module.h"

extern "C" __attribute__((visibility("default"))) void mexFunction(
    int resultCount, mxArray* results[], int argumentCount, const mxArray* arguments[]) {
    using namespace imagegraft;
    graftCall("Function 'imagegraft_atomic' needs 2 arguments\n", Operation::graft, resultCount, results,
              argumentCount, arguments, [](const GraftPaths& paths, const StopRequest& stop) {
                  GraftOptions options;
                  options.atomic = true;
                  options.stop = stop;
                  return graftModel(paths.image.c_str(), paths.model.c_str(), options);
              });
}
