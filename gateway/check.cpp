// The imagegraft_check module's entry: imagegraft_check(IMAGE, MODEL) makes every check
// that imagegraft(IMAGE, MODEL) would make, and writes nothing; imagegraft_check(IMAGE,
// MODEL, "verify") says whether the image holds the model already, and with "fill" after
// it, whether the rest of the model section is zero too. [OK, MSG, ID] =
// imagegraft_check(...) answers; called without outputs, a refusal is a warning
// "imagegraft:refused".

#include <string>

#include "image/graft.h"
#include "image/verify.h"
#include "mex.h"
#include "module.h"

namespace {

constexpr const char* argumentCountText = "Function 'imagegraft_check' needs 2, 3 or 4 arguments\n";

// Whether the argument at index is the option expected; an error is raised otherwise.
bool isOption(const mxArray* argument, int index, const char* expected, const char* meaning) {
    const std::string what = "option (argument " + std::to_string(index + 1) + ")";
    const auto text = imagegraft::argumentText(argument, what.c_str());
    if (!text) return false;
    if (*text == expected) return true;
    mexErrMsgIdAndTxt("imagegraft:badOption", "the %s must be \"%s\", %s", what.c_str(), expected, meaning);
    return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int resultCount, mxArray* results[],
                                                                   int argumentCount, const mxArray* arguments[]) {
    using namespace imagegraft;
    if (!checkCall(argumentCount, 2, argumentCountText, resultCount, 3, "[ok, msg, id]", 4)) return;
    if (argumentCount == 2) {
        answerGraftCall(Operation::check, Notes::added, resultCount, results, arguments,
                        [](const GraftPaths& paths, const StopRequest& stop) {
                            return checkGraft(paths.image.c_str(), paths.model.c_str(), stop);
                        });
        return;
    }
    if (!isOption(arguments[2], 2, "verify", "to say whether IMAGE holds MODEL")) return;
    const bool fill = argumentCount == 4;
    if (fill && !isOption(arguments[3], 3, "fill", "to check that the rest of the model section is zero")) return;
    answerGraftCall(Operation::verify, Notes::added, resultCount, results, arguments,
                    [fill](const GraftPaths& paths, const StopRequest& stop) {
                        VerifyOptions options;
                        options.fill = fill;
                        options.stop = stop;
                        return verifyModel(paths.image.c_str(), paths.model.c_str(), options);
                    });
}
