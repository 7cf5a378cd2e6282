#pragma once

// What the host modules share: the checks every call starts with, reading an argument
// that must be a text or a path, answering as the host's own file functions answer, and
// the values a listing returns.

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "image/fields.h"
#include "image/outcome.h"
#include "image/posix_file.h"
#include "mex.h"

namespace imagegraft {

// The start of every call: exactly argumentsNeeded arguments (else countText, the
// host's error without an id) and at most resultsAllowed outputs (else
// "imagegraft:outputs" naming them). False when an error was raised. argumentsAllowed,
// when more, also admits that many.
[[nodiscard]] bool checkCall(int argumentCount, int argumentsNeeded, const char* countText, int resultCount,
                             int resultsAllowed, const char* resultNames, int argumentsAllowed = 0);

// The characters of an argument that must be a row of characters, as bytes. On anything
// else an error is raised in the host ("imagegraft:notText", "imagegraft:zeroInText"),
// which ends the call; should a host return from it all the same, nothing is returned.
std::optional<std::string> argumentText(const mxArray* argument, const char* what);

// The two texts of imagegraft and imagegraft_check, as the paths they name: the image
// path, and the model's file, the model name with ".dlm" appended; both with the home
// folder expanded. Nothing when an argument is no text (an error was raised).
struct GraftPaths {
    std::string image;
    std::string model;
};
std::optional<GraftPaths> graftPaths(const mxArray* const arguments[]);

// A path as the host's file functions take it: "~" or "~/" at its start stands for the
// home folder, "~user" or "~user/" for that user's; anything else, and a user the
// system does not know, is used as given.
std::string expandHome(std::string path);

// A refusal in the core's words, with what the host offers for it: the option that
// replaces an output, and how an unfinished graft is rolled back.
std::string hostRefusal(const Outcome& outcome, Operation operation, const std::string& image,
                        const std::string& file = {});

// What a module says beside the core's answer. imagegraft answers exactly as it always
// has (none). imagegraft_check and imagegraft_atomic (added) also warn of a second
// stored section of the model section's name, and add to the refusal of a model file
// that is not there, when the file tried ends in ".dlm.dlm", that the model's name is
// given without ".dlm".
enum class Notes { none, added };

// The hint, with the space before it, for a refusal of the model file at model; empty
// unless the model is missing and its name ends in ".dlm.dlm".
std::string appendedDlmHint(const Outcome& outcome, const std::string& model);

// Warns "imagegraft:recovered" with note, what was done of an unfinished atomic graft
// found on opening the image, or "imagegraft:givenUp" for a record given up on request;
// nothing when note is empty.
void warnOfRecovery(const std::string& note, Recovery recovery);

// Warns "imagegraft:secondSection" with note, that the image holds a second stored
// section of the name the call took the first of; nothing when note is empty.
void warnOfSecondSection(const std::string& note);

// The id of a refusal, "imagegraft:" and the reason's name ("imagegraft:modelTooLarge"),
// so that a script can tell a lock worth retrying from a model too large.
std::string refusalId(Reason reason);

// Answers as copyfile does: with no outputs, a refusal is the warning
// "imagegraft:refused" and success says nothing; otherwise [ok, msg, id], msg and id
// empty on success. A call stopped by the host's interrupt warns with outputs too, once,
// then hands the interrupt to the host, whose interrupt exception ends the call with no
// output made; a host that cannot take it gets the outputs, and handles its interrupt
// once the call returns.
void answer(const Outcome& outcome, const std::string& message, int resultCount, mxArray* results[]);

// The host's interrupt (Ctrl-C) as a stop request: GNU Octave counts a pending
// interrupt in octave_interrupt_state, which a module can read while the host waits
// for it. Where the host has no such count, nothing stops an operation. After a stop,
// the host handles its interrupt as usual once the call returns.
StopRequest hostInterrupt();

// Raises the host's error for an exception that came out of the core: "imagegraft:noMemory"
// when memory ran out, "imagegraft:internal" otherwise.
void raiseCoreFailure(bool noMemory, const char* what);

// Runs the core's part of a call, which makes no call to the host: true when it ran to
// its end. Should it throw, the host gets its own error once the work has let go of
// everything it held (raiseCoreFailure), never the exception.
template <typename Work>
[[nodiscard]] bool runCore(Work&& work) {
    bool noMemory = false;
    // What the exception said, copied out before it is gone, into memory that needs no
    // allocation.
    char what[160] = "unknown exception";
    try {
        work();
        return true;
    } catch (const std::bad_alloc& failure) {
        noMemory = true;
        std::snprintf(what, sizeof what, "%s", failure.what());
    } catch (const std::exception& failure) {
        std::snprintf(what, sizeof what, "%s", failure.what());
    } catch (...) {
    }
    raiseCoreFailure(noMemory, what);
    return false;
}

// The rest of graftCall (below) once the call is checked, for a module that takes more
// arguments after the two and has read them itself: makes the paths, runs
// work(paths, stop) in the core with the host's interrupt as its stop request, and
// answers, with the notes asked for. The message is made only for a refusal: on success
// nobody reads one.
template <typename Work>
void answerGraftCall(Operation operation, Notes notes, int resultCount, mxArray* results[], const mxArray* arguments[],
                     Work&& work) {
    const auto paths = graftPaths(arguments);
    if (!paths) return;
    const StopRequest stop = hostInterrupt();
    Outcome outcome;
    std::string message, note, second;
    if (!runCore([&] {
            outcome = work(*paths, stop);
            note = recoveryNote(outcome, paths->image);
            if (notes == Notes::added) second = secondSectionNote(outcome, operation, paths->image);
            if (outcome.ok()) return;
            message = hostRefusal(outcome, operation, paths->image, paths->model);
            if (notes == Notes::added) message += appendedDlmHint(outcome, paths->model);
        })) {
        return;
    }
    warnOfRecovery(note, outcome.recovery);
    warnOfSecondSection(second);
    answer(outcome, message, resultCount, results);
}

// The whole of a module that takes an image and a model name, as imagegraft and
// imagegraft_atomic do: checks the call, then answers it as answerGraftCall does.
template <typename Work>
void graftCall(const char* argumentCountText, Operation operation, Notes notes, int resultCount, mxArray* results[],
               int argumentCount, const mxArray* arguments[], Work&& work) {
    if (!checkCall(argumentCount, 2, argumentCountText, resultCount, 3, "[ok, msg, id]")) return;
    answerGraftCall(operation, notes, resultCount, results, arguments, std::forward<Work>(work));
}

// A listing's field as a host value: a double, a logical, a text, or [] for nothing.
mxArray* hostValue(const FieldValue& value);

}  // namespace imagegraft
