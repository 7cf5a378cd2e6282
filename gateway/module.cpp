#include "module.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "image/text.h"

namespace imagegraft {

bool checkCall(int argumentCount, int argumentsNeeded, const char* countText, int resultCount, int resultsAllowed,
               const char* resultNames, int argumentsAllowed) {
    if (argumentCount != argumentsNeeded && (argumentCount < argumentsNeeded || argumentCount > argumentsAllowed)) {
        mexErrMsgTxt(countText);
        return false;
    }
    if (resultCount > resultsAllowed) {
        mexErrMsgIdAndTxt("imagegraft:outputs", "at most %d outputs, %s", resultsAllowed, resultNames);
        return false;
    }
    return true;
}

std::optional<std::string> argumentText(const mxArray* argument, const char* what) {
    // '' is a 0-by-0 character array: empty, and as good a text as a 1-by-0 row.
    const bool isText = mxIsChar(argument) && mxGetNumberOfDimensions(argument) == 2 &&
                        (mxGetM(argument) == 1 || (mxGetM(argument) == 0 && mxGetN(argument) == 0));
    if (!isText) {
        mexErrMsgIdAndTxt("imagegraft:notText", "the %s must be a text", what);
        return std::nullopt;
    }
    const std::size_t length = mxGetN(argument);
    std::vector<char> buffer(length + 1, '\0');
    if (mxGetString(argument, buffer.data(), static_cast<mwSize>(buffer.size())) != 0) {
        mexErrMsgIdAndTxt("imagegraft:notText", "the %s could not be read as text", what);
        return std::nullopt;
    }
    // Cut at a zero character, the text would name another file than the one written.
    const std::string_view text(buffer.data(), length);
    if (text.find('\0') != std::string_view::npos) {
        mexErrMsgIdAndTxt("imagegraft:zeroInText", "the %s holds a zero character, which no file name can", what);
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<GraftPaths> graftPaths(const mxArray* const arguments[]) {
    const auto imagePath = argumentText(arguments[0], "image path (argument 1)");
    if (!imagePath) return std::nullopt;
    const auto modelName = argumentText(arguments[1], "model name (argument 2)");
    if (!modelName) return std::nullopt;
    return GraftPaths{expandHome(*imagePath), expandHome(*modelName + ".dlm")};
}

std::string expandHome(std::string path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t nameEnd = std::min(path.find('/'), path.size());
    if (nameEnd > 1) {
        // ~user: that user's home folder; a user the system does not know leaves the path
        // as it is, as Octave's own file functions leave it.
        const std::string name = path.substr(1, nameEnd - 1);
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* user = nullptr;
        if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) {
            return path;
        }
        return std::string(user->pw_dir) + path.substr(nameEnd);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd* user = ::getpwuid(::getuid());
        if (user == nullptr) return path;
        home = user->pw_dir;
    }
    return std::string(home) + path.substr(1);
}

namespace {

// What the host offers after a refusal, in its own words.
std::string_view hintText(Hint hint) {
    switch (hint) {
        case Hint::none: break;
        case Hint::replace: return " (the option \"f\" replaces it)";
        case Hint::recover:
            return " (the next imagegraft call on the image finishes it, made by a user who may write the image)";
        // Where the file system has no locks, only a recovery asked for finishes it: the
        // host's is imagegraft_atomic with the image alone.
        case Hint::recoverAlone: return " (imagegraft_atomic (IMAGE) finishes it, when nothing else grafts the image)";
        case Hint::retry: return " (worth a retry once the other program lets go of it)";
        case Hint::giveUp:
            return " (imagegraft_atomic (IMAGE) removes the record when the model section holds its old or new bytes "
                   "whole; otherwise restore the image, or give the record up with imagegraft_atomic (IMAGE, [], "
                   "\"discard\"))";
    }
    return {};
}

}  // namespace

std::string hostRefusal(const Outcome& outcome, Operation operation, const std::string& image,
                        const std::string& file) {
    return describe(outcome, operation, image, file) + std::string(hintText(outcome.hint()));
}

std::string appendedDlmHint(const Outcome& outcome, const std::string& model) {
    constexpr std::string_view twice = ".dlm.dlm";
    const std::string_view file(model);
    const bool endsTwice = file.size() >= twice.size() && file.substr(file.size() - twice.size()) == twice;
    if (outcome.reason != Reason::modelUnopenable || outcome.systemError != ENOENT || !endsTwice) return {};
    return " (\".dlm\" is appended to the model's name: give it without \".dlm\")";
}

void warnOfRecovery(const std::string& note, Recovery recovery) {
    if (note.empty()) return;
    mexWarnMsgIdAndTxt(recovery == Recovery::givenUp ? "imagegraft:givenUp" : "imagegraft:recovered", "%s",
                       note.c_str());
}

void warnOfSecondSection(const std::string& note) {
    if (!note.empty()) mexWarnMsgIdAndTxt("imagegraft:secondSection", "%s", note.c_str());
}

std::string refusalId(Reason reason) { return "imagegraft:" + std::string(reasonName(reason)); }

namespace {

// What GNU Octave's octave_quit does between two steps of its own: with an interrupt
// pending, octave_handle_signal throws the host's interrupt exception, which ends the
// statement as Ctrl-C ends any other. Looked up, as the count is; where the host has no
// such call, nothing happens here and the host handles its interrupt once the call
// returns.
void handOverInterrupt() {
    using Handler = void (*)();
    static const auto handle = reinterpret_cast<Handler>(::dlsym(RTLD_DEFAULT, "octave_handle_signal"));
    static auto* const caught = static_cast<volatile std::sig_atomic_t*>(::dlsym(RTLD_DEFAULT, "octave_signal_caught"));
    if (handle == nullptr) return;
    if (caught != nullptr) *caught = 0;
    handle();
}

}  // namespace

void answer(const Outcome& outcome, const std::string& message, int resultCount, mxArray* results[]) {
    // A call stopped by Ctrl-C is warned of even with outputs, and then ends in the host's
    // interrupt before any output is made: the warning is all that says what was written.
    const bool stopped = outcome.reason == Reason::stopped || outcome.reason == Reason::stoppedMidway ||
                         (outcome.reason == Reason::undone && outcome.cause == Reason::stoppedMidway);
    if (resultCount == 0 || stopped) {
        if (!outcome.ok()) mexWarnMsgIdAndTxt("imagegraft:refused", "%s", message.c_str());
        if (stopped) handOverInterrupt();
        if (resultCount == 0) return;
    }
    results[0] = mxCreateLogicalScalar(outcome.ok());
    if (resultCount >= 2) results[1] = mxCreateString(outcome.ok() ? "" : message.c_str());
    if (resultCount >= 3) {
        results[2] = mxCreateString(outcome.ok() ? "" : refusalId(outcome.reason).c_str());
    }
}

StopRequest hostInterrupt() {
    // Looked up, not linked: the module loads into any host of the interface. Once per
    // load of the module, since the host's flag stays where it is.
    static const auto* const pending =
        static_cast<const volatile std::sig_atomic_t*>(::dlsym(RTLD_DEFAULT, "octave_interrupt_state"));
    if (pending == nullptr) return {};
    return [] { return *pending > 0; };
}

void raiseCoreFailure(bool noMemory, const char* what) {
    if (noMemory) {
        mexErrMsgIdAndTxt("imagegraft:noMemory", "the call ran out of memory (%s)", what);
    } else {
        mexErrMsgIdAndTxt("imagegraft:internal", "the call failed inside imagegraft (%s)", what);
    }
}

mxArray* hostValue(const FieldValue& value) {
    struct Visitor {
        mxArray* operator()(std::monostate) const { return mxCreateDoubleMatrix(0, 0, mxREAL); }
        mxArray* operator()(bool truth) const { return mxCreateLogicalScalar(truth); }
        mxArray* operator()(std::uint64_t count) const { return mxCreateDoubleScalar(static_cast<double>(count)); }
        mxArray* operator()(const std::string& text) const { return mxCreateString(text.c_str()); }
        mxArray* operator()(ShownName name) const { return mxCreateString(displayName(name.bytes).c_str()); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace imagegraft
