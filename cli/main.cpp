// imagegraft on the command line: graft a model into an image, check that it would go,
// verify that an image holds a model, list an image's sections, or copy its model
// section out to a file. This file reads the
// line (command_line.h), runs the one command it names, and says what came of it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command_line.h"
#include "cli/command_table.h"
#include "cli/listing_printers.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/result_json.h"
#include "image/extract.h"
#include "image/graft.h"
#include "image/graft_copy.h"
#include "image/listing.h"
#include "image/posix_file.h"
#include "image/text.h"
#include "image/verify.h"

namespace imagegraft::cli {
namespace {

// SIGINT, SIGTERM and SIGHUP during a graft, a check or an extract: the core stops at
// its next piece, never inside a write, and says what it had done; then the command
// ends by the same signal, as shells expect of a program that was stopped. The signal's
// number is the one thing kept at namespace scope: a handler can reach nothing else.
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int number) { stopSignal = number; }

StopRequest catchStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
    return [] { return stopSignal != 0; };
}

// The end of a graft, a check or an extract, whose report is printed: its output checked
// as endOutput checks it. A signal that came once the work was done changes nothing: the
// command says it was done and exits 0. One that stopped the work ends the command by
// that signal, as shells expect of a program that was stopped.
[[nodiscard]] int endWork(StandardOutput& output, int status, std::string_view doneAnyway) {
    const int checked = endOutput(output, status, doneAnyway);
    if (stopSignal == 0 || status == done) return checked;
    const int number = stopSignal;
    std::signal(number, SIG_DFL);
    ::raise(number);
    return 128 + number;
}

[[nodiscard]] int refuse(const std::string& message) {
    say("imagegraft: " + message + '\n');
    return refused;
}

// What was done of an unfinished atomic graft found on opening the image, said on stderr
// before the operation's own words; not with -q.
void noteRecovery(const CommandLine& line, const Outcome& outcome, Operation operation) {
    if (outcome.recovery != Recovery::none && operation != Operation::recover && !line.quiet) {
        say("imagegraft: " + recoveryNote(outcome, line.image) + '\n');
    }
}

// What the command offers after a refusal, in its own words.
std::string_view hintText(Hint hint) {
    switch (hint) {
        case Hint::none: break;
        case Hint::replace: return " (--force replaces it)";
        case Hint::recover: return " ('imagegraft recover' finishes it when run by a user who may write the image)";
        case Hint::recoverAlone: return " (run 'imagegraft recover' when nothing else grafts the image)";
        case Hint::retry: return " (--wait SECONDS waits longer)";
        case Hint::giveUp:
            return " ('imagegraft recover IMAGE' removes the record when the model section holds its old or new bytes "
                   "whole; otherwise restore the image, or give the record up with 'imagegraft recover --discard "
                   "IMAGE')";
    }
    return {};
}

// IMAGE that is no image, and MODEL that is one: the two were likely given the other way
// round.
bool looksSwapped(const Outcome& outcome, Operation operation, const std::string& model) {
    const bool takesModel =
        operation == Operation::graft || operation == Operation::check || operation == Operation::verify;
    return takesModel && outcome.meansNotAnImage() && startsAsImage(model.c_str());
}

// A refusal in the core's words, with what the command offers for it.
std::string refusalText(const Outcome& outcome, Operation operation, const std::string& image,
                        const std::string& file) {
    std::string text = describe(outcome, operation, image, file, FrontEnd::command);
    text += hintText(outcome.hint());
    if (looksSwapped(outcome, operation, file)) {
        text += " (the order is IMAGE MODEL, and MODEL '" + displayPath(file) + "' is an image: were the two swapped?)";
    }
    return text;
}

// Prints what an operation did on stdout (not with -q), or why it was refused on stderr;
// with --json, the object on stdout in place of the line, and a refusal said as well.
[[nodiscard]] int report(const CommandLine& line, const Outcome& outcome, Operation operation, const std::string& file,
                         StandardOutput& output) {
    noteRecovery(line, outcome, operation);
    const bool takesSection =
        operation == Operation::graft || operation == Operation::check || operation == Operation::verify;
    const std::string warning = takesSection ? secondSectionNote(outcome, operation, line.image) : std::string();
    if (!warning.empty() && !line.quiet) say("imagegraft: warning: " + warning + '\n');
    const std::string words = outcome.ok() ? describe(outcome, operation, line.image, file, FrontEnd::command)
                                           : refusalText(outcome, operation, line.image, file);
    if (line.json) output.write(resultObject(line, outcome, words, warning));
    if (!outcome.ok()) return refuse(words);
    if (!line.quiet && !line.json) output.write(words + '\n');
    return done;
}

// Standard output or error that is the image itself (graft IMAGE MODEL >> IMAGE) would
// take the command's lines, or the section's bytes, into the image and change its
// length: refused before anything is done, as cat refuses an input that is its output.
// Said on whichever of the two is not the image; on neither when both are.
[[nodiscard]] std::optional<int> refuseStreamsIntoImage(const std::string& image, bool json, std::string_view command) {
    struct stat imageInfo {};
    bool imageKnown = false, into[3] = {};
    for (const int fd : {1, 2}) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (!imageKnown && statPath(image.c_str(), imageInfo, true) != 0) return std::nullopt;  // the opening tells
        imageKnown = true;
        into[fd] = sameFile(info, imageInfo);
    }
    if (!into[1] && !into[2]) return std::nullopt;
    const std::string words = "standard " + std::string(into[1] ? "output" : "error") + " is the image '" +
                              displayPath(image) + "' itself: nothing was done";
    const std::string message = "imagegraft: " + words + '\n';
    if (!into[2]) say(message);
    if (!into[1]) {
        // Not through the command's output, whose end is checked and reported as written
        // work: a failure to write it would be said on stderr, which is the image.
        const std::string said = json ? failureObject(command, "imagegraft:outputIsImage", words) : message;
        [[maybe_unused]] const auto put = ::write(1, said.data(), said.size());
    }
    return refused;
}

[[nodiscard]] int list(const CommandLine& line, StandardOutput& output) {
    const std::string& image = line.image;
    ImageLister lister;
    Outcome opened;
    {
        ProgressLine progress(false);
        opened = lister.open(image.c_str(), {}, progress.lockWait(line.wait, image));
    }
    noteRecovery(line, opened, Operation::list);
    if (!opened.ok()) {
        const std::string words = refusalText(opened, Operation::list, image, {});
        if (line.json) output.write(resultObject(line, opened, words));
        return refuse(words);
    }
    const Outcome listed = line.json ? printJson(output, image, lister)
                                     : printTable(output, image, lister, line.hex ? Numbers::hex : Numbers::decimal);
    output.flush();
    if (!listed.ok()) return refuse(describe(listed, Operation::list, image));
    if (const auto& problem = lister.listing().problem) {
        return refuse("image '" + displayPath(image) +
                      "' has a malformed section table, listed as far as it goes: " + *problem);
    }
    return done;
}

[[nodiscard]] int recover(const CommandLine& line, const StopRequest& stop, StandardOutput& output) {
    Outcome outcome;
    {
        ProgressLine progress(false);
        outcome = recoverUnfinished(line.image.c_str(), stop, progress.lockWait(line.wait, line.image), line.discard);
    }
    return endWork(output, report(line, outcome, Operation::recover, {}, output), "the recovery was made");
}

// MODEL - is standard input, read as a stream: the graft and the check read it alike.
constexpr std::string_view fromStandardInput = "-";

// What a graft or a check is asked for beyond its two paths.
GraftRequest requestOf(const CommandLine& line) {
    GraftRequest request;
    request.section = line.section;
    request.fill = line.fill;
    if (line.model == fromStandardInput) request.modelInput = 0;
    return request;
}

// The model as the words name it.
std::string modelName(const CommandLine& line) {
    return line.model == fromStandardInput ? "standard input" : line.model;
}

// A model is not typed in: standard input that is a terminal is refused, as gzip refuses
// to read compressed data from one.
[[nodiscard]] std::optional<int> refuseModelFromTerminal(const CommandLine& line) {
    if (line.model != fromStandardInput || ::isatty(0) != 1) return std::nullopt;
    return refuse("standard input is a terminal: give the model through a pipe or a redirection (< MODEL), or "
                  "name a file called - as ./-");
}

// A graft into a copy of the image, written as the new file: atomic by construction, so
// --atomic adds nothing, and always synced.
[[nodiscard]] int graftIntoNew(const CommandLine& line, const StopRequest& stop, StandardOutput& output) {
    CopyGraftOptions options;
    options.force = line.force;
    options.graft.stop = stop;
    options.graft.wait.limit = line.wait;
    options.graft.request = requestOf(line);
    const Outcome outcome = withProgress(line.progress, options.graft, line.image, [&] {
        return graftIntoCopy(line.image.c_str(), line.model.c_str(), line.output->c_str(), options);
    });
    return endWork(output, report(line, outcome, Operation::graft, modelName(line), output), "the new image was made");
}

[[nodiscard]] int graft(const CommandLine& line, const StopRequest& stop, StandardOutput& output) {
    if (const std::optional<int> refusal = refuseModelFromTerminal(line)) return *refusal;
    if (line.output) return graftIntoNew(line, stop, output);
    GraftOptions options;
    options.sync = line.sync;
    options.atomic = line.atomic;
    options.stop = stop;
    options.wait.limit = line.wait;
    options.request = requestOf(line);
    const Outcome outcome = withProgress(line.progress, options, line.image,
                                         [&] { return graftModel(line.image.c_str(), line.model.c_str(), options); });
    return endWork(output, report(line, outcome, Operation::graft, modelName(line), output), "the graft was made");
}

[[nodiscard]] int check(const CommandLine& line, const StopRequest& stop, StandardOutput& output) {
    if (const std::optional<int> refusal = refuseModelFromTerminal(line)) return *refusal;
    Outcome outcome;
    {
        ProgressLine progress(false);
        outcome = checkGraft(line.image.c_str(), line.model.c_str(), stop, progress.lockWait(line.wait, line.image),
                             line.atomic, requestOf(line));
    }
    return endWork(output, report(line, outcome, Operation::check, modelName(line), output), "the graft would be made");
}

[[nodiscard]] int verify(const CommandLine& line, const StopRequest& stop, StandardOutput& output) {
    VerifyOptions options;
    options.section = line.section;
    options.fill = line.fill;
    options.stop = stop;
    Outcome outcome;
    {
        ProgressLine progress(false);
        options.wait = progress.lockWait(line.wait, line.image);
        outcome = verifyModel(line.image.c_str(), line.model.c_str(), options);
    }
    return endWork(output, report(line, outcome, Operation::verify, line.model, output), "the image holds the model");
}

[[nodiscard]] int extract(const CommandLine& line, const StopRequest& stop, StandardOutput& output,
                          bool outputWasClosed) {
    const std::string& image = line.image;
    ExtractOptions options;
    options.length = line.length;
    options.force = line.force;
    options.stop = stop;
    options.wait.limit = line.wait;
    options.section = line.section;
    if (line.out == "-") {
        // The bytes go straight out, as cat writes them: no file, no line but refusals.
        // Binary bytes are not for a terminal, as gzip holds, unless --force says so.
        if (!line.force && ::isatty(1) == 1) {
            return refuse("the section's bytes are not written to a terminal: redirect standard output, or give "
                          "--force");
        }
        // The command was started with standard output closed: the bytes would go
        // nowhere, as cat's would.
        if (outputWasClosed) return refuse("standard output is closed: the section's bytes would go nowhere");
        const Outcome outcome =
            withProgress(line.progress, options, image, [&] { return extractModelTo(image.c_str(), 1, options); });
        noteRecovery(line, outcome, Operation::extract);
        if (outcome.reason == Reason::streamWriteFailed && outcome.systemError == EPIPE) return endByBrokenPipe();
        const int status =
            outcome.ok() ? done : refuse(refusalText(outcome, Operation::extract, image, "standard output"));
        return endWork(output, status, "the model section was written whole");
    }
    const Outcome outcome = withProgress(line.progress, options, image,
                                         [&] { return extractModel(image.c_str(), line.out.c_str(), options); });
    return endWork(output, report(line, outcome, Operation::extract, line.out, output),
                   "the model section was extracted whole");
}

[[nodiscard]] int run(int argc, char** argv, StandardOutput& output, bool outputWasClosed) {
    const auto read = readCommandLine(argc, argv, output);
    if (const int* answered = std::get_if<int>(&read)) return *answered;
    const CommandLine& line = std::get<CommandLine>(read);
    if (const std::optional<int> refusal = refuseStreamsIntoImage(line.image, line.json, commandName(line.command))) {
        return *refusal;
    }
    // A listing only reads: a signal ends it as it ends any program.
    if (line.command == Command::list) return endOutput(output, list(line, output));
    const StopRequest stop = catchStopSignals();
    switch (line.command) {
        case Command::recover: return recover(line, stop, output);
        case Command::graft: return graft(line, stop, output);
        case Command::check: return check(line, stop, output);
        case Command::verify: return verify(line, stop, output);
        case Command::list:
        case Command::extract: break;
    }
    return extract(line, stop, output, outputWasClosed);
}

}  // namespace
}  // namespace imagegraft::cli

int main(int argc, char** argv) {
    using namespace imagegraft::cli;
    const bool outputWasClosed = ::fcntl(1, F_GETFD) == -1;
    // Descriptors 0, 1 and 2 that the command was started without are opened on /dev/null
    // before anything else, so that no file the command opens takes their place and gets
    // its messages written into it. A system whose /dev/null cannot be opened is refused
    // before the line is read: said on stderr when it is open, never on stdout.
    if (!imagegraft::fillStandardDescriptors()) {
        const int error = errno;  // the failed open's
        say("imagegraft: /dev/null cannot be opened: " + std::string(std::strerror(error)) + "; nothing was done\n");
        return refused;
    }
    // A reader of stderr or stdout that goes away never stops the work midway: a write to
    // it fails with EPIPE instead, a message to it is let go, and a reader gone from
    // the data on stdout ends the command by SIGPIPE once the work is cleaned up.
    std::signal(SIGPIPE, SIG_IGN);
    // Its buffer lies outside main's frame: a frame of 64 KiB would put every call below
    // it on stack pages not touched yet, each a page fault.
    constinit static StandardOutput output;
    // The core answers every allocation sized by a file with a refusal; should the
    // command itself run out of memory, it says so rather than abort.
    int status = refused;
    std::string_view id, message;
    std::string what;
    try {
        status = run(argc, argv, output, outputWasClosed);
    } catch (const std::bad_alloc&) {
        id = "imagegraft:noMemory", message = "out of memory";
    } catch (const std::exception& failure) {
        what = failure.what();
        id = "imagegraft:internal", message = what;
    }
    if (id.empty()) return status;
    say("imagegraft: " + std::string(message) + '\n');
    // With --json, the object says it too, as far as memory lets it be made.
    if (!asksForJson(argc, argv)) return status;
    try {
        output.write(failureObject({}, id, std::string(message)));
    } catch (const std::exception&) {
        // No memory for it either: the line on stderr has said it, and the status tells.
    }
    return endOutput(output, status, "nothing more was done");
}
