#include "cli/command_line.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command_table.h"
#include "cli/help_text.h"
#include "cli/numbers.h"
#include "cli/result_json.h"
#include "image/text.h"

namespace imagegraft::cli {
namespace {

// A literal: --version makes no string and allocates nothing.
constexpr std::string_view versionLine = "imagegraft " IMAGEGRAFT_VERSION "\n";

// What the line asks to be printed instead of work, the first asked.
enum class Asked { nothing, help, helpAll, version };

// The line read word by word. The first usage error met is the one said; options no
// command takes, and arguments past the last, are said together when one of them is it.
class LineReader {
public:
    explicit LineReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

    std::variant<CommandLine, int> read(StandardOutput& output);

private:
    void option(std::string_view word, int& next);
    void misplaced(const OptionRow& row, bool valued, int& next);
    void shortOptions(std::string_view word, int& next);
    void apply(const OptionRow& row, std::string_view value, bool valued);
    void argument(std::string_view word);
    // The first mistake, and the command it was made in.
    bool first() {
        if (!error_.empty() || !unknown_.empty() || !extra_.empty()) return false;
        mistakeIn_ = command_;
        return true;
    }
    void fail(std::string message) {
        if (first()) error_ = std::move(message);
    }
    unsigned where() const { return command_ == nullptr ? beforeCommand : in(command_->command); }
    std::variant<CommandLine, int> help(std::string_view text, StandardOutput& output);
    int usage(const std::string& message, const CommandRow* in) const;
    int usage(const std::string& message) const { return usage(message, command_); }
    int helpCommand(int first, StandardOutput& output);

    int argc_;
    char** argv_;
    StandardOutput* output_ = nullptr;
    bool jsonAsked_ = false;  // --json stands on the line: a usage error is an object too
    CommandLine line_;
    const CommandRow* command_ = nullptr;
    const CommandRow* mistakeIn_ = nullptr;
    std::string unknownCommand_;
    std::size_t arguments_ = 0;
    Asked asked_ = Asked::nothing;
    unsigned given_ = 0;                    // bit n: the option of Field n was given, before the command or in it
    const OptionRow* misplaced_ = nullptr;  // the option of a command given before its name
    std::string error_;
    std::vector<std::string_view> unknown_, extra_;
};

// A usage error, pointing to the help of the command it was made in; with --json on the
// line, also an object on standard output, for a pipeline that reads it.
int LineReader::usage(const std::string& message, const CommandRow* in) const {
    const std::string help =
        in != nullptr ? "imagegraft " + std::string(in->name) + " --help" : std::string("imagegraft --help");
    say("imagegraft: " + message + "\nRun '" + help + "' for usage.\n");
    if (!jsonAsked_) return usageError;
    output_->write(failureObject(in != nullptr ? in->name : std::string_view(), "imagegraft:usage", message));
    return endOutput(*output_, usageError, "nothing was done");
}

std::variant<CommandLine, int> LineReader::help(std::string_view text, StandardOutput& output) {
    output.write(text);
    return endOutput(output, done);
}

void LineReader::apply(const OptionRow& row, std::string_view value, bool valued) {
    const std::string shown = "--" + std::string(row.name);
    if (row.value.empty() && valued) {
        fail(shown + (value.empty() ? " takes no value" : " takes no value such as '" + displayName(value) + "'"));
        return;
    }
    // A value given twice, even once before the command's name and once in it, is a
    // mistake: neither would say which one the user meant.
    const unsigned bit = 1u << static_cast<unsigned>(row.field);
    if (!row.value.empty() && (given_ & bit) != 0) fail(shown + " is given more than once");
    given_ |= bit;
    switch (row.field) {
        case Field::sync: line_.sync = true; break;
        case Field::atomic: line_.atomic = true; break;
        case Field::progress: line_.progress = true; break;
        case Field::discard: line_.discard = true; break;
        case Field::json: line_.json = true; break;
        case Field::hex: line_.hex = true; break;
        case Field::force: line_.force = true; break;
        case Field::fill: line_.fill = true; break;
        case Field::quiet: line_.quiet = true; break;
        case Field::section: line_.section = std::string(value); break;
        case Field::output: line_.output = std::string(value); break;
        case Field::length: {
            std::uint64_t count = 0;
            if (const std::string wrong = parseCount(value, count); !wrong.empty()) {
                fail(shown + ": " + wrong);
            } else {
                line_.length = count;
            }
            break;
        }
        case Field::wait: {
            std::chrono::milliseconds wait{};
            if (const std::string wrong = parseSeconds(value, wait); !wrong.empty()) {
                fail(shown + ": " + wrong);
            } else {
                line_.wait = wait;
            }
            break;
        }
        case Field::help:
        case Field::helpAll:
        case Field::version:
            if (asked_ == Asked::nothing) {
                asked_ = row.field == Field::help      ? Asked::help
                         : row.field == Field::helpAll ? Asked::helpAll
                                                       : Asked::version;
            }
            break;
    }
}

// --NAME, --NAME=VALUE, or --NAME VALUE (the next word, whatever it is).
void LineReader::option(std::string_view word, int& next) {
    const std::size_t equals = word.find('=');
    const std::string_view name =
        word.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    const OptionRow* row = findOption(name, '\0', where());
    if (row == nullptr && command_ == nullptr) {
        if (const OptionRow* own = findOption(name, '\0', everyCommand)) {
            return misplaced(*own, equals != std::string_view::npos, next);
        }
    }
    if (row == nullptr) {
        if (!unknown_.empty() || first()) unknown_.push_back(word);
        return;
    }
    if (equals != std::string_view::npos) return apply(*row, word.substr(equals + 1), true);
    if (row->value.empty()) return apply(*row, {}, false);
    if (next >= argc_) return fail("--" + std::string(row->name) + " needs a value (" + std::string(row->value) + ")");
    apply(*row, argv_[next++], false);
}

// An option of a command given before the command's name: said as that, naming the
// commands that take it; its value, when it takes one, is read with it, so that the
// value is not taken for the command.
void LineReader::misplaced(const OptionRow& row, bool valued, int& next) {
    if (!row.value.empty() && !valued && next < argc_) ++next;
    std::vector<std::string_view> commands;
    for (const OptionRow& other : optionRows()) {
        if (other.name != row.name) continue;
        for (const CommandRow& command : commandRows()) {
            if ((other.taken & in(command.command)) != 0) commands.push_back(command.name);
        }
    }
    std::string said = "--" + std::string(row.name) + " is an option of ";
    for (std::size_t i = 0; i < commands.size(); ++i) {
        (said += i == 0 ? "" : i + 1 == commands.size() ? " and " : ", ") += commands[i];
    }
    if (first()) {
        error_ = said + ": give it after the command's name";
        misplaced_ = &row;
    }
}

// -q, -h, -V, and any of them together (-qV); one that takes a value, last: its value is
// the rest of the word (-oNEW) or the next word, whatever it is (-o NEW, -qo NEW).
void LineReader::shortOptions(std::string_view word, int& next) {
    for (std::size_t at = 1; at < word.size(); ++at) {
        const OptionRow* row = findOption({}, word[at], where());
        if (row == nullptr) {
            if (!unknown_.empty() || first()) unknown_.push_back(word);
            return;
        }
        if (row->value.empty()) {
            apply(*row, {}, false);
            continue;
        }
        if (at + 1 < word.size()) return apply(*row, word.substr(at + 1), false);
        if (next >= argc_)
            return fail("-" + std::string(1, word[at]) + " needs a value (" + std::string(row->value) + ")");
        return apply(*row, argv_[next++], false);
    }
}

void LineReader::argument(std::string_view word) {
    if (command_ == nullptr) {
        command_ = findCommand(word);
        if (command_ == nullptr) unknownCommand_ = word;
        return;
    }
    if (arguments_ == command_->argumentCount) {
        if (!extra_.empty() || first()) extra_.push_back(word);
        return;
    }
    if (arguments_++ == 0) {
        line_.image = word;
    } else if (command_->command == Command::extract) {
        line_.out = word;
    } else {
        line_.model = word;
    }
}

// help [COMMAND], as git and cargo take it; "help help" and "help --help" are the
// command's help. The words after it are taken as they are.
int LineReader::helpCommand(int first, StandardOutput& output) {
    if (first + 1 < argc_) {
        return usage("help takes one command at most");
    }
    const std::string_view topic = first < argc_ ? argv_[first] : "";
    if (topic.empty() || topic == "help" || topic == "--help" || topic == "-h") {
        output.write(overallHelp(false));
        return endOutput(output, done);
    }
    const CommandRow* asked = findCommand(topic);
    if (asked == nullptr) {
        return usage("unknown command '" + displayName(topic) +
                     "': the commands are graft, check, verify, list, extract and recover");
    }
    output.write(commandHelp(*asked));
    return endOutput(output, done);
}

std::variant<CommandLine, int> LineReader::read(StandardOutput& output) {
    output_ = &output;
    jsonAsked_ = asksForJson(argc_, argv_);
    // -v, which other tools take for --version or --verbose, is pointed to -V wherever it
    // stands before --.
    for (int i = 1; i < argc_ && std::string_view(argv_[i]) != "--"; ++i) {
        if (std::string_view(argv_[i]) == "-v") {
            return usage("unknown option '-v': -V (--version) prints the version");
        }
    }
    bool options = true;
    for (int next = 1; next < argc_ && unknownCommand_.empty();) {
        const std::string_view word = argv_[next++];
        if (options && word == "--") {
            options = false;
        } else if (options && word.size() > 2 && word[0] == '-' && word[1] == '-') {
            option(word, next);
        } else if (options && word.size() > 1 && word[0] == '-') {
            shortOptions(word, next);
        } else if (command_ == nullptr && word == "help") {
            return helpCommand(next, output);
        } else {
            argument(word);
        }
    }
    if (!unknownCommand_.empty()) {
        return usage("unknown command '" + displayName(unknownCommand_) +
                     "': the commands are graft, check, verify, list, extract and recover");
    }
    switch (asked_) {
        case Asked::nothing: break;
        case Asked::help: return help(command_ != nullptr ? commandHelp(*command_) : overallHelp(false), output);
        case Asked::helpAll: return help(overallHelp(true), output);
        case Asked::version: return help(versionLine, output);
    }
    // Several words, said as they were given.
    const auto listed = [](std::string_view one, std::string_view many, const std::vector<std::string_view>& words) {
        std::string said(words.size() == 1 ? one : many);
        for (std::size_t i = 0; i < words.size(); ++i) (said += i == 0 ? "" : " ") += displayName(words[i]);
        return said;
    };
    if (!unknown_.empty()) return usage(listed("unknown option: ", "unknown options: ", unknown_), mistakeIn_);
    if (!extra_.empty()) return usage(listed("unexpected argument: ", "unexpected arguments: ", extra_), mistakeIn_);
    if (!error_.empty()) {
        // An option given before the name of a command that takes it: that command's help.
        const bool itsCommand = misplaced_ != nullptr && command_ != nullptr &&
                                findOption(misplaced_->name, '\0', in(command_->command)) != nullptr;
        return usage(error_, itsCommand ? command_ : mistakeIn_);
    }
    if (command_ == nullptr) return usage("a command is required: graft, check, verify, list, extract or recover");
    if (arguments_ < command_->argumentCount) {
        return usage(std::string(command_->arguments[arguments_].name) + " is required");
    }
    if (line_.json && line_.hex) return usage("--json and --hex cannot be given together");
    if (line_.json && command_->command == Command::extract && line_.out == "-") {
        return usage("--json and OUT - cannot be given together: the object and the section's bytes would share "
                     "standard output; name a file as OUT");
    }
    if (line_.output && line_.output->empty()) return usage("--output needs the name of the new file (NEW)");
    if (command_->command == Command::graft && line_.force && !line_.output) {
        return usage("--force replaces NEW, and is given only with --output NEW");
    }
    line_.command = command_->command;
    return line_;
}

}  // namespace

bool asksForJson(int argc, char** argv) {
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view word = argv[i];
        if (word == "--json" || word.starts_with("--json=")) return true;
    }
    return false;
}

std::variant<CommandLine, int> readCommandLine(int argc, char** argv, StandardOutput& output) {
    return LineReader(argc, argv).read(output);
}

}  // namespace imagegraft::cli
