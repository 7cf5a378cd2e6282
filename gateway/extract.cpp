// The imagegraft_extract module's entry: imagegraft_extract(IMAGE, OUT) copies the model
// section of IMAGE into the file OUT, and replaces an OUT that exists only as
// imagegraft_extract(IMAGE, OUT, "f"). [OK, MSG, ID] = ... reports
// the outcome; called without outputs, a refusal is a warning "imagegraft:refused".

#include "image/extract.h"

#include <string>

#include "mex.h"
#include "module.h"

namespace {

constexpr const char* argumentCountText = "Function 'imagegraft_extract' needs 2 or 3 arguments\n";

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int resultCount, mxArray* results[],
                                                                   int argumentCount, const mxArray* arguments[]) {
    using namespace imagegraft;
    if (!checkCall(argumentCount, 2, argumentCountText, resultCount, 3, "[ok, msg, id]", 3)) return;
    const auto imagePath = argumentText(arguments[0], "image path (argument 1)");
    if (!imagePath) return;
    const auto outPath = argumentText(arguments[1], "output path (argument 2)");
    if (!outPath) return;
    ExtractOptions options;
    options.stop = hostInterrupt();
    if (argumentCount == 3) {
        const auto flag = argumentText(arguments[2], "option (argument 3)");
        if (!flag) return;
        if (*flag != "f") {
            mexErrMsgIdAndTxt("imagegraft:badOption", "the option (argument 3) must be \"f\", to replace OUT");
            return;
        }
        options.force = true;
    }
    const std::string image = expandHome(*imagePath);
    const std::string out = expandHome(*outPath);

    Outcome outcome;
    std::string message, note;
    if (!runCore([&] {
            outcome = extractModel(image.c_str(), out.c_str(), options);
            note = recoveryNote(outcome, image);
            if (outcome.ok()) return;  // nobody reads a message on success
            message = hostRefusal(outcome, Operation::extract, image, out);
        })) {
        return;
    }
    warnOfRecovery(note, outcome.recovery);
    answer(outcome, message, resultCount, results);
}
