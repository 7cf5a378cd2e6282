// The imagegraft module's entry: imagegraft(IMAGE, MODEL) grafts the file MODEL.dlm into
// the model section of IMAGE. [OK, MSG, ID] = imagegraft(...) reports the outcome;
// called without outputs, a refusal is a warning "imagegraft:refused".

#include "image/graft.h"
#include "mex.h"
#include "module.h"

extern "C" __attribute__((visibility("default"))) void mexFunction(int resultCount, mxArray* results[],
                                                                   int argumentCount, const mxArray* arguments[]) {
    using namespace imagegraft;
    // It answers as it always has, with none of the notes of the other modules.
    graftCall("Function 'imagegraft' needs 2 arguments\n", Operation::graft, Notes::none, resultCount, results,
              argumentCount, arguments, [](const GraftPaths& paths, const StopRequest& stop) {
                  GraftOptions options;
                  options.stop = stop;
                  return graftModel(paths.image.c_str(), paths.model.c_str(), options);
              });
}
