#pragma once

// The help, printed from the table of commands and options (command_table.h) in lines of
// at most 80 columns, as help2man reads a help to make the man page.

#include <string>

#include "cli/command_table.h"

namespace imagegraft::cli {

// imagegraft --help, and with everything, --help-all: the options of each command too.
[[nodiscard]] std::string overallHelp(bool everything);

// imagegraft COMMAND --help, and imagegraft help COMMAND.
[[nodiscard]] std::string commandHelp(const CommandRow& command);

}  // namespace imagegraft::cli
