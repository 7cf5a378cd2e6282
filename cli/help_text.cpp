#include "cli/help_text.h"

#include <cstddef>
#include <string_view>

namespace imagegraft::cli {
namespace {

constexpr std::string_view about =
    "Graft a model file into the model section of a boot image, in place or into a new copy, or list, verify "
    "and extract what an image holds.";

constexpr std::string_view footer[] = {
    "Exit status: 0 when the command did what it says (for check: the graft would be made; for verify: the image "
    "holds the model), 1 when it was refused or failed, 2 for a usage error. What was done goes to standard output, "
    "refusals and errors to standard "
    "error.",
    "A graft overwrites the start of the image's first stored section named \"model.dlm\" with the model file's "
    "bytes, when they fit. No other byte changes and the image keeps its length; a refused graft changes nothing. "
    "A graft killed or cut off by a power loss leaves the section partly written, unless it was made with "
    "--atomic: then every later command on the image first finishes it, old or new. Run 'imagegraft help "
    "COMMAND' or 'imagegraft COMMAND --help' for the options of a command; options of every command (-q, --json, "
    "--wait) may also come before its name, and -- ends the options.",
};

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
    for (const CommandRow& row : commandRows()) {
        std::string name(row.name);
        for (std::size_t i = 0; i < row.argumentCount; ++i) (name += ' ') += row.arguments[i].name;
        help.term(name, row.summary);
    }
    help.blank();
}

void optionsPart(HelpText& help, unsigned where, bool ownOnly) {
    for (const OptionRow& row : optionRows()) {
        if ((row.shown & where) != 0 && (!ownOnly || row.shown != everywhere)) help.option(row);
    }
}

void footerPart(HelpText& help) {
    for (const std::string_view paragraph : footer) {
        help.blank();
        help.paragraph(paragraph);
    }
}

}  // namespace

std::string overallHelp(bool everything) {
    HelpText help;
    help.heading("Usage: imagegraft [OPTIONS] COMMAND [ARGUMENTS]");
    help.blank();
    help.paragraph(about);
    // --help-all, which the man page is made from, says how a command ends and what a
    // graft does before the options: help2man puts all that follows "Options:" under
    // OPTIONS, where those paragraphs would read as part of the last command's options.
    if (everything) footerPart(help);
    help.blank();
    commandsPart(help);
    help.heading("Options:");
    optionsPart(help, beforeCommand, false);
    if (everything) {
        for (const CommandRow& row : commandRows()) {
            std::string heading = "Options of " + std::string(row.name);
            for (std::size_t i = 0; i < row.argumentCount; ++i) (heading += ' ') += row.arguments[i].name;
            help.blank();
            help.heading(heading + ':');
            optionsPart(help, in(row.command), true);
        }
        return help.text();
    }
    footerPart(help);
    return help.text();
}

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

}  // namespace imagegraft::cli
