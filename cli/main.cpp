// imagegraft on the command line: graft a model into an image, check that it would go,
// list an image's sections, or copy its model section out to a file.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "image/extract.h"
#include "image/fields.h"
#include "image/graft.h"
#include "image/listing.h"
#include "image/text.h"

namespace {

using namespace imagegraft;

constexpr int done = 0;
constexpr int refused = 1;
constexpr int usageError = 2;

[[nodiscard]] int refuse(const std::string& message) {
    std::cerr << "imagegraft: " << message << '\n';
    return refused;
}

// Standard output, written to descriptor 1 with the first error kept: output that could
// not be written makes the command fail, as ls > /dev/full does.
class StandardOutput final : public std::streambuf {
public:
    StandardOutput() { setp(buffer_, buffer_ + sizeof buffer_); }

    // Flushes what is held and closes descriptor 1, where late write errors of some file
    // systems surface; 0, or the errno of the first write that failed.
    int finish() {
        drain();
        if (error_ == 0 && ::close(1) != 0 && errno != EINTR) error_ = errno;
        return error_;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const char* from = pbase();
        auto left = static_cast<std::size_t>(pptr() - pbase());
        while (left > 0 && error_ == 0) {
            const ssize_t put = ::write(1, from, left);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                error_ = put < 0 ? errno : EIO;
                break;
            }
            from += put;
            left -= static_cast<std::size_t>(put);
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return error_ == 0;
    }

    char buffer_[64 << 10];
    int error_ = 0;
};

StandardOutput standardOutput;

// A reader of standard output that went away chose to stop reading: the command ends
// quietly by SIGPIPE, as cat and git do, so that the shell (set -o pipefail) still sees
// it. SIGPIPE is ignored while the work runs (see main), and the core has closed and
// cleaned up what it made before this is called.
int endByBrokenPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    return 128 + SIGPIPE;
}

// The command's status once its output is written whole: a failed write of standard
// output is said on stderr, with what was done all the same, and the command fails.
// When the reader went away (EPIPE), output that is the command's work (a listing, the
// help; no doneAnyway) ends it by SIGPIPE; the line that reports work done (doneAnyway)
// was only a courtesy, and the work's own status stands.
[[nodiscard]] int endOutput(int status, std::string_view doneAnyway = {}) {
    std::cout.flush();
    const int error = standardOutput.finish();
    if (error == 0) return status;
    if (error == EPIPE) return doneAnyway.empty() ? endByBrokenPipe() : status;
    std::cerr << "imagegraft: standard output could not be written: " << std::strerror(error);
    if (status == done && !doneAnyway.empty()) std::cerr << "; " << doneAnyway;
    std::cerr << '\n';
    return refused;
}

// A usage message as the argument parser words it, with what it echoes of the arguments
// shown as the command shows names, line by line.
std::string shownLines(std::string_view text) {
    std::string shown;
    for (;;) {
        const auto end = text.find('\n');
        shown += displayName(text.substr(0, end));
        if (end == std::string_view::npos) return shown;
        shown += '\n';
        text.remove_prefix(end + 1);
    }
}

// The argument parser's message in the command's own words: lower case after
// "imagegraft: ", as the command's other messages are.
std::string usageText(const CLI::ParseError& error) {
    std::string text = error.what();
    static constexpr std::pair<std::string_view, std::string_view> worded[] = {
        {"A subcommand is required", "a command is required: graft, check, list, extract or recover"},
        {"The following argument was not expected: ", "unexpected argument: "},
        {"The following arguments were not expected: ", "unexpected arguments: "},
    };
    for (const auto& [said, own] : worded) {
        if (text.rfind(said, 0) != 0) continue;
        // The parser names the unexpected arguments last first: they are put back in the
        // order they were given.
        std::vector<std::string_view> words;
        std::string_view rest = std::string_view(text).substr(said.size());
        for (std::size_t space; (space = rest.find(' ')) != std::string_view::npos; rest.remove_prefix(space + 1)) {
            words.push_back(rest.substr(0, space));
        }
        words.push_back(rest);
        std::string ordered(own);
        for (auto word = words.rbegin(); word != words.rend(); ++word) {
            ordered += *word;
            if (word + 1 != words.rend()) ordered += ' ';
        }
        return ordered;
    }
    // Any other sentence the parser begins with a capital: "Could not convert", say. A
    // name in capitals (IMAGE, MODEL) stays as it is.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// SIGINT, SIGTERM and SIGHUP during a graft, a check or an extract: the core stops at
// its next piece, never inside a write, and says what it had done; then the command
// ends by the same signal, as shells expect of a program that was stopped.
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
[[nodiscard]] int endWork(int status, std::string_view doneAnyway) {
    const int checked = endOutput(status, doneAnyway);
    if (stopSignal == 0 || status == done) return checked;
    const int number = stopSignal;
    std::signal(number, SIG_DFL);
    ::raise(number);
    return 128 + number;
}

// Long work shows itself on stderr, as dd status=progress does: on a terminal once it
// has run past a second, overwritten in place and cleared when done; elsewhere only
// when --progress asks, one line at a time, the last at the end.
class ProgressLine {
public:
    explicit ProgressLine(bool asked)
        : terminal_(::isatty(2) == 1), asked_(asked), begun_(Clock::now()) {}

    void update(std::uint64_t done, std::uint64_t total) {
        const auto now = Clock::now();
        if (!terminal_ && !asked_) return;
        if (terminal_ && !asked_ && now - begun_ < std::chrono::seconds(1)) return;
        if (shown_ && now - last_ < std::chrono::milliseconds(250) && done < total) return;
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - begun_).count();
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f MB/s", seconds > 0 ? done / seconds / 1e6 : 0.0);
        std::cerr << (terminal_ ? "\r" : "") << "imagegraft: " << done << " of " << byteCount(total)
                  << " (" << (total ? done * 100 / total : 100) << "%), " << rate
                  << (terminal_ ? "\x1b[K" : "\n") << std::flush;
    }

    // While another program holds the image's lock: said once the wait passes a second,
    // on a terminal in place, elsewhere when asked, a line a second.
    void waiting(std::chrono::milliseconds waited, std::chrono::milliseconds limit, const std::string& image) {
        if (!terminal_ && !asked_) return;
        if (waited < std::chrono::seconds(1)) return;
        const auto now = Clock::now();
        if (shown_ && now - last_ < (terminal_ ? std::chrono::milliseconds(250) : std::chrono::seconds(1))) return;
        last_ = now;
        shown_ = true;
        std::cerr << (terminal_ ? "\r" : "") << "imagegraft: waiting for the lock on " << displayPath(image)
                  << ", held by another program (" << waited.count() / 1000 << " s of "
                  << limit.count() / 1000.0 << " s)" << (terminal_ ? "\x1b[K" : "\n") << std::flush;
    }

    ~ProgressLine() {
        if (shown_ && terminal_) std::cerr << "\r\x1b[K" << std::flush;
    }

    ProgressReport report() {
        return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
    }

    LockWait lockWait(std::chrono::milliseconds limit, const std::string& image) {
        return {limit, [this, limit, image](std::chrono::milliseconds waited) { waiting(waited, limit, image); }};
    }

private:
    using Clock = std::chrono::steady_clock;
    bool terminal_, asked_;
    Clock::time_point begun_, last_;
    bool shown_ = false;
};

// Runs an operation with its progress and its wait for the lock shown as ProgressLine
// shows them; the line is cleared before the operation's own message is printed.
template <typename Options, typename Run>
Outcome withProgress(bool asked, Options& options, const std::string& image, Run operation) {
    ProgressLine line(asked);
    options.progress = line.report();
    options.wait = line.lockWait(options.wait.limit, image);
    return operation();
}

// --wait: a number of seconds, decimal digits with an optional fraction, at most a day.
std::string parseSeconds(const std::string& text, std::chrono::milliseconds& wait) {
    // Digits with at most one point between them: what from_chars then reads is all there is.
    const auto point = text.find('.');
    const bool shaped = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                        text.find('.', point + 1) == std::string::npos && point != 0 && point != text.size() - 1;
    double seconds = -1;
    if (shaped) std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!shaped || seconds < 0 || seconds > 86400) {
        return "SECONDS must be a number of seconds from 0 to 86400 (a day), such as 2 or 0.5, not " +
               displayName(text);
    }
    wait = std::chrono::milliseconds(std::llround(seconds * 1000));
    return {};
}

// A count of bytes: decimal digits only, leading zeros allowed, at most 2^64 - 1.
std::string parseCount(const std::string& text, std::uint64_t& count) {
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count, 10);
    if (!digits || error != std::errc() || end != text.data() + text.size()) {
        return "N must be a number of bytes in decimal digits, at most 18446744073709551615, not " +
               displayName(text);
    }
    return {};
}

// --quiet: no line for what was done; refusals and errors are still said.
bool quiet = false;

// Prints what an operation did on stdout, or why it was refused on stderr.
// What was done of an unfinished atomic graft found on opening the image, said on stderr
// before the operation's own words.
void noteRecovery(const Outcome& outcome, Operation operation, const std::string& image) {
    if (outcome.recovery != Recovery::none && operation != Operation::recover && !quiet) {
        std::cerr << "imagegraft: " << recoveryNote(outcome, image) << '\n';
    }
}

// What the command offers after a refusal, in its own words.
std::string_view hintText(Hint hint) {
    switch (hint) {
        case Hint::none: break;
        case Hint::replace: return " (--force replaces it)";
        case Hint::recover: return " ('imagegraft recover' rolls it back when run by a user who may write the image)";
        case Hint::retry: return " (--wait SECONDS waits longer)";
    }
    return {};
}

// A refusal in the core's words, with what the command offers for it.
std::string refusalText(const Outcome& outcome, Operation operation, const std::string& image,
                        const std::string& file) {
    return describe(outcome, operation, image, file) + std::string(hintText(outcome.hint()));
}

[[nodiscard]] int report(const Outcome& outcome, Operation operation, const std::string& image,
           const std::string& file) {
    noteRecovery(outcome, operation, image);
    if (!outcome.ok()) return refuse(refusalText(outcome, operation, image, file));
    if (!quiet) std::cout << describe(outcome, operation, image, file) << '\n';
    return done;
}

void write(std::string_view text) { std::cout.write(text.data(), static_cast<std::streamsize>(text.size())); }

// A name shown as displayName() shows it, written as it is made, never made whole.
struct ShownText final : NameSink {
    void shown(std::string_view run) override { write(run); }
    void escaped(unsigned char byte) override {
        const EscapedByte escaped(byte);
        write({escaped.text, sizeof escaped.text});
    }
};

void writeJson(const FieldValue& value) {
    std::visit(
        [](const auto& v) {
            using Value = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<Value, ShownName>) {
                // Printable ASCII with no quotation mark or backslash is its own JSON
                // string; every other name is written by nlohmann-json, which takes
                // some nanoseconds a byte to look at each.
                if (plainPrefix(v.bytes) == v.bytes.size() && v.bytes.find('"') == std::string_view::npos) {
                    std::cout.put('"');
                    write(v.bytes);
                    std::cout.put('"');
                } else {
                    write(nlohmann::ordered_json(displayName(v.bytes)).dump());
                }
            } else if constexpr (std::is_same_v<Value, std::monostate>) {
                write("null");
            } else {
                write(nlohmann::ordered_json(v).dump());
            }
        },
        value);
}

// The listing as one JSON object, in the layout of nlohmann's dump(2). The image's
// fields come first, so the entries are walked once for them and once more to print
// them, one at a time: no name is held, whatever the table's length.
Outcome printJson(const std::string& image, ImageLister& lister) {
    const Outcome first = lister.walk([](const ListedSection&) {}, modelNameKeep);
    if (!first.ok()) return first;
    std::cout << "{\n";
    for (const ListingField& field : listingFields) {
        // A path is printed escaped: JSON holds only valid UTF-8.
        std::cout << "  " << nlohmann::ordered_json(field.name).dump() << ": ";
        writeJson(field.value(field.isPath ? displayPath(image) : image, lister.listing()));
        std::cout << ",\n";
    }
    std::cout << "  \"sections\": [";
    // Each entry's keys, as nlohmann-json writes them, made once.
    std::array<std::string, sectionFields.size()> keys;
    for (std::size_t f = 0; f < keys.size(); ++f) {
        keys[f] = (f == 0 ? "\n      " : ",\n      ") + nlohmann::ordered_json(sectionFields[f].name).dump() + ": ";
    }
    bool any = false;
    const Outcome walked = lister.walk([&](const ListedSection& section) {
        write(any ? ",\n    {" : "\n    {");
        any = true;
        for (std::size_t f = 0; f < sectionFields.size(); ++f) {
            write(keys[f]);
            writeJson(sectionFields[f].value(section));
        }
        write("\n    }");
    });
    std::cout << (any ? "\n  ]\n}\n" : "]\n}\n");
    return walked;
}

void writeSpaces(std::size_t count) {
    static constexpr std::string_view spaces = "                                ";
    for (; count > spaces.size(); count -= spaces.size()) write(spaces);
    write(spaces.substr(0, count));
}

std::string rightAligned(const std::string& text, std::size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// An offset or a length as the table shows it: decimal, or with --hex as readelf -S
// shows them, 0x-prefixed.
bool hexNumbers = false;

std::string number(std::uint64_t value) {
    if (!hexNumbers) return std::to_string(value);
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A length as the listing shows it: "N bytes", with --hex the number in hex.
std::string lengthShown(std::uint64_t value) {
    if (!hexNumbers) return byteCount(value);
    return number(value) + (value == 1 ? " byte" : " bytes");
}

// The listing as a table. The name column is as wide as the widest name shown, so the
// entries are walked once to measure them and once more to print them, one at a time:
// no name is held, whatever the table's length.
Outcome printTable(const std::string& image, ImageLister& lister) {
    std::size_t nameWidth = 4, offsetWidth = 6, lengthWidth = 6;
    const Outcome measured = lister.walk([&](const ListedSection& s) {
        nameWidth = std::max(nameWidth, measureName(s.name).width);
        if (s.offset) offsetWidth = std::max(offsetWidth, number(*s.offset).size());
        lengthWidth = std::max(lengthWidth, number(s.length).size());
    });
    if (!measured.ok()) return measured;
    const SectionListing& listing = lister.listing();
    std::cout << displayPath(image) << ": " << lengthShown(listing.imageLength) << ", header "
              << lengthShown(listing.headerLength) << ", section table at offset "
              << number(listing.tableOffset) << " (" << lengthShown(listing.tableLength) << ", format "
              << listing.formatByte << "), " << listing.sectionCount << " entries\n";
    std::cout << "index  name";
    writeSpaces(nameWidth - 4);
    std::cout << "  stored  flags  "
              << rightAligned("offset", offsetWidth) << "  " << rightAligned("length", lengthWidth)
              << '\n';
    const Outcome walked = lister.walk([&](const ListedSection& s) {
        std::cout << rightAligned(std::to_string(s.index), 5) << "  ";
        ShownText text;
        writeSpaces(nameWidth - std::min(nameWidth, showName(s.name, text)));
        std::cout << "  " << (s.stored ? "yes   " : "no    ") << "  " << hexByte(s.flags) << "   "
                  << rightAligned(s.offset ? number(*s.offset) : "-", offsetWidth) << "  "
                  << rightAligned(number(s.length), lengthWidth);
        if (s.truncated) std::cout << "  truncated";
        if (s.isModelSection) {
            std::cout << "  <- model section, room for " << lengthShown(listing.modelRoom);
        }
        std::cout << '\n';
    });
    if (walked.ok() && !listing.modelSection && !listing.problem) {
        std::cout << "no stored section named \"model.dlm\": nothing can be grafted\n";
    }
    return walked;
}

[[nodiscard]] int list(const std::string& image, bool json, std::chrono::milliseconds wait) {
    ImageLister lister;
    Outcome opened;
    {
        ProgressLine line(false);
        opened = lister.open(image.c_str(), {}, line.lockWait(wait, image));
    }
    noteRecovery(opened, Operation::list, image);
    if (!opened.ok()) return refuse(refusalText(opened, Operation::list, image, {}));
    const Outcome listed = json ? printJson(image, lister) : printTable(image, lister);
    std::cout.flush();
    if (!listed.ok()) return refuse(describe(listed, Operation::list, image));
    if (const auto& problem = lister.listing().problem) {
        return refuse("image '" + displayPath(image) + "' has a malformed section table, listed as far as it goes: " +
                      *problem);
    }
    return done;
}

[[nodiscard]] int run(int argc, char** argv) {
    CLI::App app{"Graft a model file into the model section of a boot image, in place, or list "
                 "and extract what an image holds.",
                 "imagegraft"};
    const std::string version = std::string("imagegraft ") + IMAGEGRAFT_VERSION;
    app.set_version_flag("-V,--version", version);
    app.set_help_all_flag("--help-all", "Print this help message and the options of every command, and exit");
    app.require_subcommand(1);
    app.fallthrough();  // --quiet after the command's name too
    app.add_flag("-q,--quiet", quiet, "print nothing when the work is done; refusals and errors are still said");
    app.footer(
        "Exit status: 0 when the command did what it says (for check: the graft would be "
        "made), 1 when it was refused or failed, 2 for a usage error. What was done goes "
        "to standard output, refusals and errors to standard error.\n\n"
        "A graft overwrites the start of the image's first stored section named "
        "\"model.dlm\" with the model file's bytes, when they fit. No other byte changes and "
        "the image keeps its length; a refused graft changes nothing. A graft killed or cut "
        "off by a power loss leaves the section partly written, unless it was made with "
        "--atomic: then every later command on the image first puts the old bytes back. Run "
        "'imagegraft help COMMAND' or 'imagegraft COMMAND --help' for the options of a command; options "
        "of every command (-q, --wait) may also come before its name, and -- ends the options.");

    std::string image, model, out;
    bool sync = false, atomic = false, json = false, force = false, progress = false;
    std::string lengthText;
    std::chrono::milliseconds wait = lockWait;
    // --wait SECONDS, the same on every command.
    const auto addWait = [&wait](CLI::App* command) {
        command->add_option_function<std::string>(
                   "--wait",
                   [&wait](const std::string& text) { parseSeconds(text, wait); },
                   "wait at most SECONDS for another program's lock on IMAGE (default 5; 0: do not wait)")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                [](std::string& text) {
                    std::chrono::milliseconds parsed{};
                    return parseSeconds(text, parsed);
                },
                ""));
    };

    addWait(&app);

    CLI::App* graft = app.add_subcommand("graft", "graft the file MODEL (the path as given) into IMAGE");
    graft->add_option("IMAGE", image, "the boot image")->required();
    graft->add_option("MODEL", model, "the model file")->required();
    graft->add_flag("--sync", sync, "make the write durable (fdatasync) before reporting success");
    graft->add_flag("--atomic", atomic,
                    "keep the bytes the model overwrites in a journal beside IMAGE (.IMAGE.imagegraft-journal) "
                    "until the graft is durable, so that a crash or a power loss leaves the old image or the new "
                    "one; costs a second write of the model's length and four syncs (implies --sync)");
    graft->add_flag("--progress", progress,
                    "show the bytes copied and the rate on stderr even when it is no terminal "
                    "(on a terminal a copy past a second shows them anyway), and a wait for the lock");
    addWait(graft);

    CLI::App* check = app.add_subcommand("check", "make every check of a graft, and write nothing");
    check->add_option("IMAGE", image, "the boot image")->required();
    check->add_option("MODEL", model, "the model file")->required();
    check->add_flag("--atomic", atomic, "also check that the journal of an atomic graft can be made beside IMAGE");
    addWait(check);

    CLI::App* recovery = app.add_subcommand(
        "recover", "finish what an atomic graft that was cut off left: put the old bytes back and remove its journal");
    recovery->add_option("IMAGE", image, "the boot image")->required();
    addWait(recovery);

    CLI::App* listing = app.add_subcommand("list", "list the header and the section table");
    listing->add_option("IMAGE", image, "the boot image")->required();
    CLI::Option* jsonFlag = listing->add_flag("--json", json, "print one JSON object");
    listing->add_flag("--hex", hexNumbers, "show every offset and length in hex, 0x-prefixed")->excludes(jsonFlag);
    addWait(listing);

    CLI::App* extraction =
        app.add_subcommand("extract", "copy the model section (or another, by --section), or its first N bytes, to OUT");
    extraction->add_option("IMAGE", image, "the boot image")->required();
    extraction->add_option("OUT", out, "the file to write; - writes the bytes to standard output")->required();
    CLI::Option* lengthOption =
        extraction->add_option("--length", lengthText, "copy only the first N bytes (decimal)")
            ->type_name("N")
            ->check(CLI::Validator(
                [](std::string& text) {
                    std::uint64_t count = 0;
                    return parseCount(text, count);
                },
                ""));
    extraction->add_flag("--force", force, "replace OUT if it exists; with OUT -, write onto a terminal too");
    std::string sectionName;
    CLI::Option* sectionOption = extraction->add_option(
        "--section", sectionName, "copy the first stored section of exactly this name instead of the model section");
    sectionOption->type_name("NAME");
    extraction->add_flag("--progress", progress,
                         "show the bytes copied and the rate on stderr even when it is no terminal");
    addWait(extraction);

    // A first word that names no command is named back, not met with "a command is required".
    const auto isCommand = [&](const std::string& word) {
        const auto commands = app.get_subcommands([&](const CLI::App* c) { return c->get_name() == word; });
        return !commands.empty();
    };
    const auto unknownCommand = [](std::string_view word) {
        std::cerr << "imagegraft: unknown command '" << displayName(word)
                  << "': the commands are graft, check, list, extract and recover\n"
                     "Run 'imagegraft --help' for usage.\n";
        return usageError;
    };
    // help [COMMAND], as git and cargo take it.
    if (argc > 1 && std::string_view(argv[1]) == "help") {
        if (argc == 2) {
            std::cout << app.help();
            return endOutput(done);
        }
        if (argc > 3) {
            std::cerr << "imagegraft: help takes one command at most\nRun 'imagegraft --help' for usage.\n";
            return usageError;
        }
        if (!isCommand(argv[2])) return unknownCommand(argv[2]);
        std::cout << app.get_subcommand(argv[2])->help(app.get_name());
        return endOutput(done);
    }
    // -v, which other tools take for --version or --verbose, is pointed to -V.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        if (std::string_view(argv[i]) == "-v") {
            std::cerr << "imagegraft: unknown option '-v': -V (--version) prints the version\n"
                         "Run 'imagegraft --help' for usage.\n";
            return usageError;
        }
    }
    // The command's name comes after the options of every command (-q, --wait SECONDS).
    int first = 1;
    while (first < argc && argv[first][0] == '-' && std::string_view(argv[first]) != "--") {
        first += std::string_view(argv[first]) == "--wait" ? 2 : 1;
    }
    if (first < argc && std::string_view(argv[first]) == "--") ++first;
    if (first < argc && !isCommand(argv[first])) return unknownCommand(argv[first]);
    // The plain asks for help and the version are answered without the parser, which
    // reports them by throwing: in the static command the first exception thrown costs
    // more than a whole small graft.
    if (argc == 2 || argc == 3) {
        const std::string_view last = argv[argc - 1];
        const bool help = last == "--help" || last == "-h";
        if (argc == 2 && (last == "--version" || last == "-V")) {
            std::cout << version << '\n';
            return endOutput(done);
        }
        if (argc == 2 && (help || last == "--help-all")) {
            std::cout << app.help("", help ? CLI::AppFormatMode::Normal : CLI::AppFormatMode::All);
            return endOutput(done);
        }
        if (argc == 3 && help && isCommand(argv[1])) {
            std::cout << app.get_subcommand(argv[1])->help(app.get_name());
            return endOutput(done);
        }
    }
    // The arguments as the parser takes them, last first. "--NAME=" names an empty value, as
    // "--NAME ''" does; the parser would take the next argument for it.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") {
            arguments.insert(arguments.end(), argv + i, argv + argc);
            break;
        }
        if (word.size() > 3 && word.rfind("--", 0) == 0 && word.find('=') == word.size() - 1) {
            arguments.emplace_back(word.substr(0, word.size() - 1));
            arguments.emplace_back();
        } else {
            arguments.emplace_back(word);
        }
    }
    std::reverse(arguments.begin(), arguments.end());
    try {
        app.parse(arguments);
    } catch (const CLI::Success& success) {  // --help, --help-all, --version elsewhere on the line
        return endOutput(app.exit(success));
    } catch (const CLI::ParseError& error) {
        // A mistake inside a command points to that command's help.
        std::string help = "imagegraft --help";
        for (const CLI::App* command : app.get_subcommands()) help = "imagegraft " + command->get_name() + " --help";
        std::cerr << "imagegraft: " << shownLines(usageText(error)) << "\nRun '" << help << "' for usage.\n";
        return usageError;
    }

    if (listing->parsed()) return endOutput(list(image, json, wait));
    const StopRequest stop = catchStopSignals();
    if (recovery->parsed()) {
        Outcome outcome;
        {
            ProgressLine line(false);
            outcome = recoverUnfinished(image.c_str(), stop, line.lockWait(wait, image));
        }
        return endWork(report(outcome, Operation::recover, image, {}), "the recovery was made");
    }
    if (graft->parsed()) {
        GraftOptions options;
        options.sync = sync;
        options.atomic = atomic;
        options.stop = stop;
        options.wait.limit = wait;
        const Outcome outcome = withProgress(progress, options, image, [&] {
            return graftModel(image.c_str(), model.c_str(), options);
        });
        return endWork(report(outcome, Operation::graft, image, model), "the graft was made");
    }
    if (check->parsed()) {
        Outcome outcome;
        {
            ProgressLine line(false);
            outcome = checkGraft(image.c_str(), model.c_str(), stop, line.lockWait(wait, image), atomic);
        }
        return endWork(report(outcome, Operation::check, image, model), "the graft would be made");
    }
    ExtractOptions options;
    if (lengthOption->count() > 0) {
        std::uint64_t length = 0;
        parseCount(lengthText, length);
        options.length = length;
    }
    options.force = force;
    options.stop = stop;
    options.wait.limit = wait;
    if (sectionOption->count() > 0) options.section = sectionName;
    if (out == "-") {
        // The bytes go straight out, as cat writes them: no file, no line but refusals.
        // Binary bytes are not for a terminal, as gzip holds, unless --force says so.
        if (!force && ::isatty(1) == 1) {
            return refuse("the section's bytes are not written to a terminal: redirect standard output, or give "
                          "--force");
        }
        const Outcome outcome = withProgress(progress, options, image, [&] {
            return extractModelTo(image.c_str(), 1, options);
        });
        noteRecovery(outcome, Operation::extract, image);
        if (outcome.reason == Reason::streamWriteFailed && outcome.systemError == EPIPE) return endByBrokenPipe();
        const int status =
            outcome.ok() ? done : refuse(refusalText(outcome, Operation::extract, image, "standard output"));
        return endWork(status, "the model section was written whole");
    }
    const Outcome outcome = withProgress(progress, options, image, [&] {
        return extractModel(image.c_str(), out.c_str(), options);
    });
    return endWork(report(outcome, Operation::extract, image, out),
                   "the model section was extracted whole");
}
}  // namespace

int main(int argc, char** argv) {
    // Descriptors 0, 1 and 2 that the command was started without are opened on /dev/null
    // before anything else, so that no file the command opens takes their place and gets
    // its messages written into it.
    if (!fillStandardDescriptors()) return 1;  // nothing can be said: no stderr, no /dev/null
    // A reader of stderr or stdout that goes away never stops the work midway: a write to
    // it fails with EPIPE instead, std::cerr then stays silent, and a reader gone from
    // the data on stdout ends the command by SIGPIPE once the work is cleaned up.
    std::signal(SIGPIPE, SIG_IGN);
    std::streambuf* const ownBuffer = std::cout.rdbuf(&standardOutput);
    // The core answers every allocation sized by a file with a refusal; should the
    // command itself run out of memory, it says so rather than abort.
    int status = 1;  // refused
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "imagegraft: out of memory\n";
    } catch (const std::exception& failure) {
        std::cerr << "imagegraft: " << failure.what() << '\n';
    }
    // std::cout is flushed at exit, after standardOutput is gone.
    std::cout.rdbuf(ownBuffer);
    return status;
}
