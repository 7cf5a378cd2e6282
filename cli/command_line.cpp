#include "cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/numbers.h"
#include "image/text.h"

namespace imagegraft::cli {
namespace {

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
        // Words that begin with a dash are options the command does not know.
        const bool options = std::all_of(words.begin(), words.end(), [](std::string_view w) {
            return w.size() > 1 && w[0] == '-';
        });
        std::string ordered(options ? (words.size() == 1 ? "unknown option: " : "unknown options: ") : own);
        for (auto word = words.rbegin(); word != words.rend(); ++word) {
            ordered += *word;
            if (word + 1 != words.rend()) ordered += ' ';
        }
        return ordered;
    }
    // An option given twice, or without its value, or a flag given a value it cannot take.
    if (const auto twice = text.find(": At Most 1 required but received "); twice != std::string::npos) {
        return text.substr(0, twice) + " is given more than once";
    }
    if (const auto missing = text.find(": 1 required "); missing != std::string::npos &&
                                                         text.compare(text.size() - 8, 8, " missing") == 0) {
        const std::string value = text.substr(missing + 13, text.size() - 8 - (missing + 13));
        return text.substr(0, missing) + " needs a value (" + value + ")";
    }
    if (const std::string_view unconverted = "ould not convert: "; text.rfind(unconverted, 1) == 1) {
        const std::string rest = text.substr(1 + unconverted.size());
        const auto equals = rest.find(" = ");
        if (equals != std::string::npos) {
            return rest.substr(0, equals) + " takes no value such as '" + rest.substr(equals + 3) + "'";
        }
    }
    // Any other sentence the parser begins with a capital: "Could not convert", say. A
    // name in capitals (IMAGE, MODEL) stays as it is.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The command line as the argument parser knows it, every option bound to the value it
// fills; made once, in place.
class Parser {
public:
    Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The lines answered before the parser sees them: help [COMMAND], -v, a first word
    // that names no command, and the plain asks for help and the version. The exit
    // status when the line was answered so.
    std::optional<int> answerFirst(int argc, char** argv, StandardOutput& output);

    // The command the arguments (as parserArguments makes them) ask for, or the exit
    // status of a usage error or of an ask for help met on the way.
    std::variant<CommandLine, int> parse(std::vector<std::string> arguments, StandardOutput& output);

private:
    bool isCommand(std::string_view word) {
        return !app_.get_subcommands([&](const CLI::App* c) { return c->get_name() == word; }).empty();
    }

    CommandLine line_;
    std::string lengthText_, sectionName_;
    const std::string version_ = std::string("imagegraft ") + IMAGEGRAFT_VERSION;
    CLI::App app_{"Graft a model file into the model section of a boot image, in place, or list "
                  "and extract what an image holds.",
                  "imagegraft"};
    CLI::App* graft_ = nullptr;
    CLI::App* check_ = nullptr;
    CLI::App* recovery_ = nullptr;
    CLI::App* listing_ = nullptr;
    CLI::App* extraction_ = nullptr;
    CLI::Option* lengthOption_ = nullptr;
    CLI::Option* sectionOption_ = nullptr;
};

Parser::Parser() {
    app_.set_version_flag("-V,--version", version_);
    app_.set_help_all_flag("--help-all", "Print this help message and the options of every command, and exit");
    app_.require_subcommand(1);
    app_.fallthrough();  // --quiet after the command's name too
    app_.add_flag("-q,--quiet", line_.quiet, "print nothing when the work is done; refusals and errors are still said");
    app_.footer(
        "Exit status: 0 when the command did what it says (for check: the graft would be "
        "made), 1 when it was refused or failed, 2 for a usage error. What was done goes "
        "to standard output, refusals and errors to standard error.\n\n"
        "A graft overwrites the start of the image's first stored section named "
        "\"model.dlm\" with the model file's bytes, when they fit. No other byte changes and "
        "the image keeps its length; a refused graft changes nothing. A graft killed or cut "
        "off by a power loss leaves the section partly written, unless it was made with "
        "--atomic: then every later command on the image first finishes it, old or new. Run "
        "'imagegraft help COMMAND' or 'imagegraft COMMAND --help' for the options of a command; options "
        "of every command (-q, --wait) may also come before its name, and -- ends the options.");

    // --wait SECONDS, the same on every command; the text is checked before it is read.
    const auto addWait = [this](CLI::App* command) {
        command->add_option_function<std::string>(
                   "--wait",
                   [this](const std::string& text) {
                       std::chrono::milliseconds parsed{};
                       if (parseSeconds(text, parsed).empty()) line_.wait = parsed;
                   },
                   "wait at most SECONDS for another program's lock on IMAGE (default 5; 0: do not wait)")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                [](std::string& text) {
                    std::chrono::milliseconds parsed{};
                    return parseSeconds(text, parsed);
                },
                ""));
    };

    addWait(&app_);

    graft_ = app_.add_subcommand("graft", "graft the file MODEL (the path as given) into IMAGE");
    graft_->add_option("IMAGE", line_.image, "the boot image")->required();
    graft_->add_option("MODEL", line_.model, "the model file")->required();
    graft_->add_flag("--sync", line_.sync, "make the write durable (fdatasync) before reporting success");
    graft_->add_flag("--atomic", line_.atomic,
                    "keep the bytes the model overwrites in a journal beside the file IMAGE names, links followed "
                    "(.NAME.imagegraft-journal), and mark the file itself until the graft is durable, so that a "
                    "crash or a power loss leaves the old image or the new one, found by any of its names; costs a "
                    "second write of the model's length and five syncs (implies --sync); refused where the file "
                    "system has no locks or no extended attributes, and where IMAGE is a mount point");
    graft_->add_flag("--progress", line_.progress,
                    "show the bytes copied and the rate on stderr even when it is no terminal "
                    "(on a terminal a copy past a second shows them anyway), and a wait for the lock");
    addWait(graft_);

    check_ = app_.add_subcommand("check", "make every check of a graft, and write nothing");
    check_->add_option("IMAGE", line_.image, "the boot image")->required();
    check_->add_option("MODEL", line_.model, "the model file")->required();
    check_->add_flag("--atomic", line_.atomic,
                     "also check that IMAGE can carry the mark of an atomic graft and its journal be made beside it");
    addWait(check_);

    recovery_ = app_.add_subcommand(
        "recover", "finish what an atomic graft that was cut off left: keep the graft where every block was written, "
                   "otherwise put back the old bytes of the blocks it wrote, and remove its mark and journal; "
                   "where no journal can finish it, keep the mark unless the model section holds its old or new "
                   "bytes whole; the only command that finishes one where the file system has no locks");
    recovery_->add_option("IMAGE", line_.image, "the boot image")->required();
    recovery_->add_flag("--discard", line_.discard,
                        "give up the record of an unfinished graft that no journal can finish (an image rebuilt "
                        "in place, or one whose journal is lost): remove its mark, and its journal when that is "
                        "the image's own, leaving the model section as it is, and say what was thrown away");
    addWait(recovery_);

    listing_ = app_.add_subcommand("list", "list the header and the section table");
    listing_->add_option("IMAGE", line_.image, "the boot image")->required();
    CLI::Option* jsonFlag = listing_->add_flag("--json", line_.json, "print one JSON object");
    listing_->add_flag("--hex", line_.hex, "show every offset and length in hex, 0x-prefixed")->excludes(jsonFlag);
    addWait(listing_);

    extraction_ =
        app_.add_subcommand("extract", "copy the model section (or another, by --section), or its first N bytes, to OUT");
    extraction_->add_option("IMAGE", line_.image, "the boot image")->required();
    extraction_->add_option("OUT", line_.out, "the file to write; - writes the bytes to standard output")->required();
    lengthOption_ =
        extraction_->add_option("--length", lengthText_, "copy only the first N bytes (decimal)")
            ->type_name("N")
            ->check(CLI::Validator(
                [](std::string& text) {
                    std::uint64_t count = 0;
                    return parseCount(text, count);
                },
                ""));
    extraction_->add_flag("--force", line_.force, "replace OUT if it exists; with OUT -, write onto a terminal too");
    sectionOption_ = extraction_->add_option(
        "--section", sectionName_, "copy the first stored section of exactly this name instead of the model section");
    sectionOption_->type_name("NAME");
    extraction_->add_flag("--progress", line_.progress,
                         "show the bytes copied and the rate on stderr even when it is no terminal");
    addWait(extraction_);
}

std::optional<int> Parser::answerFirst(int argc, char** argv, StandardOutput& output) {
    // A first word that names no command is named back, not met with "a command is required".
    const auto unknownCommand = [](std::string_view word) {
        std::cerr << "imagegraft: unknown command '" << displayName(word)
                  << "': the commands are graft, check, list, extract and recover\n"
                     "Run 'imagegraft --help' for usage.\n";
        return usageError;
    };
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
    // help [COMMAND], as git and cargo take it, after the options of every command too;
    // "help help" and "help --help" are the command's help.
    if (first < argc && std::string_view(argv[first]) == "help") {
        const int asked = first + 1;
        if (asked + 1 < argc) {
            std::cerr << "imagegraft: help takes one command at most\nRun 'imagegraft --help' for usage.\n";
            return usageError;
        }
        const std::string_view topic = asked < argc ? argv[asked] : "";
        if (topic.empty() || topic == "help" || topic == "--help" || topic == "-h") {
            std::cout << app_.help();
            return endOutput(output, done);
        }
        if (!isCommand(topic)) return unknownCommand(topic);
        std::cout << app_.get_subcommand(std::string(topic))->help(app_.get_name());
        return endOutput(output, done);
    }
    if (first < argc && !isCommand(argv[first])) return unknownCommand(argv[first]);
    // The plain asks for help and the version are answered without the parser, which
    // reports them by throwing: in the static command the first exception thrown costs
    // more than a whole small graft.
    if (argc == 2 || argc == 3) {
        const std::string_view last = argv[argc - 1];
        const bool help = last == "--help" || last == "-h";
        if (argc == 2 && (last == "--version" || last == "-V")) {
            std::cout << version_ << '\n';
            return endOutput(output, done);
        }
        if (argc == 2 && (help || last == "--help-all")) {
            std::cout << app_.help("", help ? CLI::AppFormatMode::Normal : CLI::AppFormatMode::All);
            return endOutput(output, done);
        }
        if (argc == 3 && help && isCommand(argv[1])) {
            std::cout << app_.get_subcommand(argv[1])->help(app_.get_name());
            return endOutput(output, done);
        }
    }
    return std::nullopt;
}

std::variant<CommandLine, int> Parser::parse(std::vector<std::string> arguments, StandardOutput& output) {
    try {
        app_.parse(arguments);
    } catch (const CLI::Success& success) {  // --help, --help-all, --version elsewhere on the line
        return endOutput(output, app_.exit(success));
    } catch (const CLI::ParseError& error) {
        // A mistake inside a command points to that command's help.
        std::string help = "imagegraft --help";
        for (const CLI::App* command : app_.get_subcommands()) help = "imagegraft " + command->get_name() + " --help";
        std::cerr << "imagegraft: " << shownLines(usageText(error)) << "\nRun '" << help << "' for usage.\n";
        return usageError;
    }

    for (const auto& [command, named] : {std::pair{graft_, Command::graft}, std::pair{check_, Command::check},
                                         std::pair{recovery_, Command::recover}, std::pair{listing_, Command::list},
                                         std::pair{extraction_, Command::extract}}) {
        if (command->parsed()) line_.command = named;
    }
    std::uint64_t length = 0;
    if (lengthOption_->count() > 0 && parseCount(lengthText_, length).empty()) line_.length = length;
    if (sectionOption_->count() > 0) line_.section = sectionName_;
    return line_;
}

// The arguments as the parser takes them, last first. "--NAME=" names an empty value, as
// "--NAME ''" does; the parser would take the next argument for it.
std::vector<std::string> parserArguments(int argc, char** argv) {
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
    return arguments;
}

}  // namespace

std::variant<CommandLine, int> readCommandLine(int argc, char** argv, StandardOutput& output) {
    Parser parser;
    if (const std::optional<int> answered = parser.answerFirst(argc, argv, output)) return *answered;
    return parser.parse(parserArguments(argc, argv), output);
}

}  // namespace imagegraft::cli
