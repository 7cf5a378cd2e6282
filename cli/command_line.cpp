#include "cli/command_line.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/numbers.h"
#include "image/text.h"

namespace imagegraft::cli {
namespace {

// Where an option is taken: before the command's name, and in the commands whose bits
// are set (bit n for the Command of value n).
constexpr unsigned in(Command command) { return 1u << static_cast<unsigned>(command); }
constexpr unsigned beforeCommand = 1u << 5;
constexpr unsigned everyCommand = in(Command::graft) | in(Command::check) | in(Command::recover) |
                                  in(Command::list) | in(Command::extract);
constexpr unsigned everywhere = everyCommand | beforeCommand;

// What an option sets on the command line, or asks of it.
enum class Field { sync, atomic, progress, discard, json, hex, section, length, force, quiet, wait, help, helpAll, version };

struct OptionRow {
    Field field;
    char letter;             // the short name, '\0' for none
    std::string_view name;   // the long name, after its two dashes
    std::string_view value;  // the name of its value; empty for a flag
    unsigned taken;          // where the line takes it
    unsigned shown;          // whose help lists it
    std::string_view help;
};

// Every option of the command, in the order the help lists them: each command's own,
// then those of every command. An option that says one thing in one command and another
// in the next has a row for each.
constexpr OptionRow optionTable[] = {
    {Field::sync, '\0', "sync", "", in(Command::graft), in(Command::graft),
     "make the write durable (fdatasync) before reporting success"},
    {Field::atomic, '\0', "atomic", "", in(Command::graft), in(Command::graft),
     "keep the bytes the model overwrites in a journal beside the file IMAGE names, links followed "
     "(.NAME.imagegraft-journal), and mark the file itself until the graft is durable, so that a crash or a power "
     "loss leaves the old image or the new one, found by any of its names; costs a second write of the model's "
     "length and five syncs (implies --sync); refused where the file system has no locks or no extended "
     "attributes, and where IMAGE is a mount point"},
    {Field::atomic, '\0', "atomic", "", in(Command::check), in(Command::check),
     "also check that IMAGE can carry the mark of an atomic graft and its journal be made beside it"},
    {Field::progress, '\0', "progress", "", in(Command::graft), in(Command::graft),
     "show the bytes copied and the rate on stderr even when it is no terminal (on a terminal a copy past a "
     "second shows them anyway), and a wait for the lock"},
    {Field::discard, '\0', "discard", "", in(Command::recover), in(Command::recover),
     "give up the record of an unfinished graft that no journal can finish (an image rebuilt in place, or one "
     "whose journal is lost): remove its mark, and its journal when that is the image's own, leaving the model "
     "section as it is, and say what was thrown away"},
    {Field::json, '\0', "json", "", in(Command::list), in(Command::list), "print one JSON object"},
    {Field::hex, '\0', "hex", "", in(Command::list), in(Command::list),
     "show every offset and length in hex, 0x-prefixed (not with --json)"},
    {Field::section, '\0', "section", "NAME", in(Command::extract), in(Command::extract),
     "copy the first stored section of exactly this name instead of the model section"},
    {Field::length, '\0', "length", "N", in(Command::extract), in(Command::extract),
     "copy only the first N bytes (decimal)"},
    {Field::force, '\0', "force", "", in(Command::extract), in(Command::extract),
     "replace OUT if it exists; with OUT -, write onto a terminal too"},
    {Field::progress, '\0', "progress", "", in(Command::extract), in(Command::extract),
     "show the bytes copied and the rate on stderr even when it is no terminal"},
    {Field::quiet, 'q', "quiet", "", everywhere, everywhere,
     "print nothing when the work is done; refusals and errors are still said"},
    {Field::wait, '\0', "wait", "SECONDS", everywhere, everywhere,
     "wait at most SECONDS for another program's lock on IMAGE (default 5; 0: do not wait)"},
    {Field::help, 'h', "help", "", everywhere, everywhere, "print this help and exit"},
    {Field::helpAll, '\0', "help-all", "", everywhere, everywhere,
     "print the help and the options of every command, and exit"},
    {Field::version, 'V', "version", "", everywhere, beforeCommand, "print the version and exit"},
};

struct Argument {
    std::string_view name, help;
};

struct CommandRow {
    Command command;
    std::string_view name;
    Argument arguments[2];
    std::size_t argumentCount;
    std::string_view summary;
};

constexpr Argument imageArgument{"IMAGE", "the boot image"};
constexpr Argument modelArgument{"MODEL", "the model file"};

// The commands, in the order the help lists them.
constexpr CommandRow commandTable[] = {
    {Command::graft, "graft", {imageArgument, modelArgument}, 2,
     "graft the file MODEL (the path as given) into IMAGE"},
    {Command::check, "check", {imageArgument, modelArgument}, 2, "make every check of a graft, and write nothing"},
    {Command::recover, "recover", {imageArgument, {}}, 1,
     "finish what an atomic graft that was cut off left: keep the graft where every block was written, otherwise "
     "put back the old bytes of the blocks it wrote, and remove its mark and journal; where no journal can finish "
     "it, keep the mark unless the model section holds its old or new bytes whole; the only command that finishes "
     "one where the file system has no locks"},
    {Command::list, "list", {imageArgument, {}}, 1, "list the header and the section table"},
    {Command::extract, "extract", {imageArgument, {"OUT", "the file to write; - writes the bytes to standard output"}},
     2, "copy the model section (or another, by --section), or its first N bytes, to OUT"},
};

constexpr std::string_view about =
    "Graft a model file into the model section of a boot image, in place, or list and extract what an image "
    "holds.";

constexpr std::string_view footer[] = {
    "Exit status: 0 when the command did what it says (for check: the graft would be made), 1 when it was refused "
    "or failed, 2 for a usage error. What was done goes to standard output, refusals and errors to standard "
    "error.",
    "A graft overwrites the start of the image's first stored section named \"model.dlm\" with the model file's "
    "bytes, when they fit. No other byte changes and the image keeps its length; a refused graft changes nothing. "
    "A graft killed or cut off by a power loss leaves the section partly written, unless it was made with "
    "--atomic: then every later command on the image first finishes it, old or new. Run 'imagegraft help "
    "COMMAND' or 'imagegraft COMMAND --help' for the options of a command; options of every command (-q, --wait) "
    "may also come before its name, and -- ends the options.",
};

const CommandRow* findCommand(std::string_view name) {
    for (const CommandRow& row : commandTable) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// The row of the option of this long name, or this letter, that the line takes where.
const OptionRow* findOption(std::string_view name, char letter, unsigned where) {
    for (const OptionRow& row : optionTable) {
        if ((row.taken & where) != 0 && (letter != '\0' ? row.letter == letter : row.name == name)) return &row;
    }
    return nullptr;
}

// The help, in lines of at most 80 columns: a term in the first 24, what it means beside
// it, or below it when the term is wider; as help2man reads a help to make a man page.
class HelpText {
public:
    void paragraph(std::string_view text) { wrapped(text, 0); }
    void heading(std::string_view text) { (text_ += text) += '\n'; }
    void blank() { text_ += '\n'; }
    void term(std::string_view name, std::string_view meaning) {
        text_.append(2, ' ');
        text_ += name;
        if (name.size() + 2 + 2 > column) {
            text_ += '\n';
            text_.append(column, ' ');
        } else {
            text_.append(column - 2 - name.size(), ' ');
        }
        wrapped(meaning, column);
    }
    void option(const OptionRow& row) {
        std::string name = row.letter != '\0' ? std::string{'-', row.letter, ',', ' ', '-', '-'} : "    --";
        name += row.name;
        if (!row.value.empty()) (name += ' ') += row.value;
        term(name, row.help);
    }
    const std::string& text() const { return text_; }

private:
    static constexpr std::size_t column = 24, width = 80;

    // text from the current column (indent on a fresh line) to the end of the line, in
    // words, each later line indented so.
    void wrapped(std::string_view text, std::size_t indent) {
        std::size_t at = indent;
        if (text_.empty() || text_.back() == '\n') {
            text_.append(indent, ' ');
        }
        bool first = true;
        while (!text.empty()) {
            const std::size_t space = text.find(' ');
            const std::string_view word = text.substr(0, space);
            text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
            if (!first && at + 1 + word.size() > width) {
                text_ += '\n';
                text_.append(indent, ' ');
                at = indent;
                first = true;
            }
            if (!first) {
                text_ += ' ';
                ++at;
            }
            text_ += word;
            at += word.size();
            first = false;
        }
        text_ += '\n';
    }

    std::string text_;
};

void commandsPart(HelpText& help) {
    help.heading("Commands:");
    for (const CommandRow& row : commandTable) {
        std::string name(row.name);
        for (std::size_t i = 0; i < row.argumentCount; ++i) (name += ' ') += row.arguments[i].name;
        help.term(name, row.summary);
    }
    help.blank();
}

void optionsPart(HelpText& help, unsigned where, bool ownOnly) {
    for (const OptionRow& row : optionTable) {
        if ((row.shown & where) != 0 && (!ownOnly || row.shown != everywhere)) help.option(row);
    }
}

void footerPart(HelpText& help) {
    for (const std::string_view paragraph : footer) {
        help.blank();
        help.paragraph(paragraph);
    }
}

// imagegraft --help, and with everything, --help-all: the options of each command too.
std::string overallHelp(bool everything) {
    HelpText help;
    help.heading("Usage: imagegraft [OPTIONS] COMMAND [ARGUMENTS]");
    help.blank();
    help.paragraph(about);
    help.blank();
    commandsPart(help);
    help.heading("Options:");
    optionsPart(help, beforeCommand, false);
    if (everything) {
        for (const CommandRow& row : commandTable) {
            std::string heading = "Options of " + std::string(row.name);
            for (std::size_t i = 0; i < row.argumentCount; ++i) (heading += ' ') += row.arguments[i].name;
            help.blank();
            help.heading(heading + ':');
            optionsPart(help, in(row.command), true);
        }
    }
    footerPart(help);
    return help.text();
}

// imagegraft COMMAND --help.
std::string commandHelp(const CommandRow& command) {
    HelpText help;
    std::string usage = "Usage: imagegraft " + std::string(command.name) + " [OPTIONS]";
    for (std::size_t i = 0; i < command.argumentCount; ++i) (usage += ' ') += command.arguments[i].name;
    help.heading(usage);
    help.blank();
    help.paragraph(command.summary);
    help.blank();
    help.heading("Arguments:");
    for (std::size_t i = 0; i < command.argumentCount; ++i) {
        help.term(command.arguments[i].name, command.arguments[i].help);
    }
    help.blank();
    help.heading("Options:");
    optionsPart(help, in(command.command), false);
    footerPart(help);
    return help.text();
}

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
    void shortOptions(std::string_view word);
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
    std::variant<CommandLine, int> help(const std::string& text, StandardOutput& output);
    int usage(const std::string& message, const CommandRow* in) const;
    int usage(const std::string& message) const { return usage(message, command_); }
    int helpCommand(int first, StandardOutput& output);

    int argc_;
    char** argv_;
    CommandLine line_;
    const CommandRow* command_ = nullptr;
    const CommandRow* mistakeIn_ = nullptr;
    std::string unknownCommand_;
    std::size_t arguments_ = 0;
    Asked asked_ = Asked::nothing;
    unsigned givenBefore_ = 0, givenAfter_ = 0;  // bit n: the option of Field n was given
    std::string error_;
    std::vector<std::string_view> unknown_, extra_;
};

// A usage error, pointing to the help of the command it was made in.
int LineReader::usage(const std::string& message, const CommandRow* in) const {
    const std::string help = in != nullptr ? "imagegraft " + std::string(in->name) + " --help"
                                           : std::string("imagegraft --help");
    say("imagegraft: " + message + "\nRun '" + help + "' for usage.\n");
    return usageError;
}

std::variant<CommandLine, int> LineReader::help(const std::string& text, StandardOutput& output) {
    output.write(text);
    return endOutput(output, done);
}

void LineReader::apply(const OptionRow& row, std::string_view value, bool valued) {
    const std::string shown = "--" + std::string(row.name);
    if (row.value.empty() && valued) {
        fail(shown + (value.empty() ? " takes no value" : " takes no value such as '" + displayName(value) + "'"));
        return;
    }
    const unsigned bit = 1u << static_cast<unsigned>(row.field);
    unsigned& given = command_ == nullptr ? givenBefore_ : givenAfter_;
    if (!row.value.empty() && (given & bit) != 0) fail(shown + " is given more than once");
    given |= bit;
    switch (row.field) {
        case Field::sync: line_.sync = true; break;
        case Field::atomic: line_.atomic = true; break;
        case Field::progress: line_.progress = true; break;
        case Field::discard: line_.discard = true; break;
        case Field::json: line_.json = true; break;
        case Field::hex: line_.hex = true; break;
        case Field::force: line_.force = true; break;
        case Field::quiet: line_.quiet = true; break;
        case Field::section: line_.section = std::string(value); break;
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
                asked_ = row.field == Field::help ? Asked::help
                                                  : row.field == Field::helpAll ? Asked::helpAll : Asked::version;
            }
            break;
    }
}

// --NAME, --NAME=VALUE, or --NAME VALUE (the next word, whatever it is).
void LineReader::option(std::string_view word, int& next) {
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    const OptionRow* row = findOption(name, '\0', where());
    if (row == nullptr) {
        if (!unknown_.empty() || first()) unknown_.push_back(word);
        return;
    }
    if (equals != std::string_view::npos) return apply(*row, word.substr(equals + 1), true);
    if (row->value.empty()) return apply(*row, {}, false);
    if (next >= argc_) return fail("--" + std::string(row->name) + " needs a value (" + std::string(row->value) + ")");
    apply(*row, argv_[next++], false);
}

// -q, -h, -V, and any of them together (-qV).
void LineReader::shortOptions(std::string_view word) {
    for (const char letter : word.substr(1)) {
        const OptionRow* row = findOption({}, letter, where());
        if (row == nullptr) {
            if (!unknown_.empty() || first()) unknown_.push_back(word);
            return;
        }
        apply(*row, {}, false);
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
                     "': the commands are graft, check, list, extract and recover");
    }
    output.write(commandHelp(*asked));
    return endOutput(output, done);
}

std::variant<CommandLine, int> LineReader::read(StandardOutput& output) {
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
            shortOptions(word);
        } else if (command_ == nullptr && word == "help") {
            return helpCommand(next, output);
        } else {
            argument(word);
        }
    }
    if (!unknownCommand_.empty()) {
        return usage("unknown command '" + displayName(unknownCommand_) +
                     "': the commands are graft, check, list, extract and recover");
    }
    switch (asked_) {
        case Asked::nothing: break;
        case Asked::help: return help(command_ != nullptr ? commandHelp(*command_) : overallHelp(false), output);
        case Asked::helpAll: return help(overallHelp(true), output);
        case Asked::version: return help(std::string("imagegraft ") + IMAGEGRAFT_VERSION + "\n", output);
    }
    // Several words, said as they were given.
    const auto listed = [](std::string_view one, std::string_view many, const std::vector<std::string_view>& words) {
        std::string said(words.size() == 1 ? one : many);
        for (std::size_t i = 0; i < words.size(); ++i) (said += i == 0 ? "" : " ") += displayName(words[i]);
        return said;
    };
    if (!unknown_.empty()) return usage(listed("unknown option: ", "unknown options: ", unknown_), mistakeIn_);
    if (!extra_.empty()) return usage(listed("unexpected argument: ", "unexpected arguments: ", extra_), mistakeIn_);
    if (!error_.empty()) return usage(error_, mistakeIn_);
    if (command_ == nullptr) return usage("a command is required: graft, check, list, extract or recover");
    if (arguments_ < command_->argumentCount) {
        return usage(std::string(command_->arguments[arguments_].name) + " is required");
    }
    if (line_.json && line_.hex) return usage("--json and --hex cannot be given together");
    line_.command = command_->command;
    return line_;
}

}  // namespace

std::variant<CommandLine, int> readCommandLine(int argc, char** argv, StandardOutput& output) {
    return LineReader(argc, argv).read(output);
}

}  // namespace imagegraft::cli
