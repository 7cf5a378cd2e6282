#pragma once

// The one table of the command line: every command and every option, a row each. The
// parser (command_line.cpp) reads the line over it, and the help (help_text.cpp) prints
// from it the help, each command's help and the text the man page is made from.

#include <cstddef>
#include <span>
#include <string_view>

#include "cli/command_line.h"

namespace imagegraft::cli {

// Where an option is taken: before the command's name, and in the commands whose bits
// are set (bit n for the Command of value n).
constexpr unsigned in(Command command) { return 1u << static_cast<unsigned>(command); }
constexpr unsigned beforeCommand = in(Command::verify) << 1;
constexpr unsigned everyCommand = in(Command::graft) | in(Command::check) | in(Command::recover) | in(Command::list) |
                                  in(Command::extract) | in(Command::verify);
constexpr unsigned everywhere = everyCommand | beforeCommand;

// What an option sets on the command line, or asks of it.
enum class Field {
    sync,
    atomic,
    progress,
    output,
    discard,
    json,
    hex,
    section,
    length,
    force,
    fill,
    quiet,
    wait,
    help,
    helpAll,
    version
};

struct OptionRow {
    Field field;
    char letter;             // the short name, '\0' for none
    std::string_view name;   // the long name, after its two dashes
    std::string_view value;  // the name of its value; empty for a flag
    unsigned taken;          // where the line takes it
    unsigned shown;          // whose help lists it
    std::string_view help;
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

// Every option, in the order the help lists them; every command, likewise.
[[nodiscard]] std::span<const OptionRow> optionRows();
[[nodiscard]] std::span<const CommandRow> commandRows();

// The name of the command, as the line gives it.
[[nodiscard]] std::string_view commandName(Command command);

// The row of the command of this name; nullptr when there is none.
[[nodiscard]] const CommandRow* findCommand(std::string_view name);

// The row of the option of this long name, or this letter, that the line takes where;
// nullptr when there is none.
[[nodiscard]] const OptionRow* findOption(std::string_view name, char letter, unsigned where);

}  // namespace imagegraft::cli
