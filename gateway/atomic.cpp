// The imagegraft_atomic module's entry: imagegraft_atomic(IMAGE, MODEL) grafts as
// imagegraft does, keeping the bytes the model overwrites in a journal beside IMAGE
// until the graft is durable, so that a crash or a power loss leaves the old image or
// the new one. imagegraft_atomic(IMAGE) only finishes what an atomic graft that was cut
// off left, as the command's recovery does, and is the one call that does so where the
// file system has no locks; imagegraft_atomic(IMAGE, [], "discard") also gives up a
// record that no journal can finish. [OK, MSG, ID] = imagegraft_atomic(...) reports the
// outcome; called without outputs, a refusal is a warning "imagegraft:refused".

#include "image/graft.h"
#include "image/image.h"
#include "mex.h"
#include "module.h"

namespace {

using namespace imagegraft;

constexpr const char* countText = "Function 'imagegraft_atomic' needs 1, 2 or 3 arguments\n";

void recoverCall(int resultCount, mxArray* results[], const mxArray* arguments[], bool giveUp) {
    const auto imagePath = argumentText(arguments[0], "image path (argument 1)");
    if (!imagePath) return;
    const std::string image = expandHome(*imagePath);
    const StopRequest stop = hostInterrupt();
    Outcome outcome;
    std::string message, note;
    if (!runCore([&] {
            outcome = recoverUnfinished(image.c_str(), stop, {}, giveUp);
            note = recoveryNote(outcome, image);
            if (!outcome.ok()) message = hostRefusal(outcome, Operation::recover, image);
        })) {
        return;
    }
    warnOfRecovery(note, outcome.recovery);
    answer(outcome, message, resultCount, results);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int resultCount, mxArray* results[],
                                                                   int argumentCount, const mxArray* arguments[]) {
    if (argumentCount == 1) {
        if (!checkCall(argumentCount, 1, countText, resultCount, 3, "[ok, msg, id]")) return;
        recoverCall(resultCount, results, arguments, false);
        return;
    }
    if (argumentCount == 3) {
        if (!checkCall(argumentCount, 3, countText, resultCount, 3, "[ok, msg, id]")) return;
        const auto option = argumentText(arguments[2], "option (argument 3)");
        if (!option) return;
        if (mxGetM(arguments[1]) != 0 || mxGetN(arguments[1]) != 0 || *option != "discard") {
            mexErrMsgIdAndTxt("imagegraft:badOption",
                              "imagegraft_atomic (IMAGE, [], \"discard\") is the one form of three arguments");
            return;
        }
        recoverCall(resultCount, results, arguments, true);
        return;
    }
    graftCall(countText, Operation::graft, Notes::added, resultCount, results, argumentCount, arguments,
              [](const GraftPaths& paths, const StopRequest& stop) {
                  GraftOptions options;
                  options.atomic = true;
                  options.stop = stop;
                  return graftModel(paths.image.c_str(), paths.model.c_str(), options);
              });
}
