#pragma once

// What a command did, or why it was refused, as the one JSON object --json prints on
// standard output in place of its lines: the same keys, in the same order, for every
// command, each with one meaning whatever the command (the man page's JSON OUTPUT lists
// them). list prints its listing instead whenever the image's table could be read.

#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "image/outcome.h"

namespace imagegraft::cli {

// The object of the operation that line ran, from its outcome, with message the words
// the command says of it (the line of work done, or the refusal after "imagegraft: ")
// and warning what it warned of on standard error, if anything. Ends with a newline, in
// the layout of nlohmann's dump(2).
[[nodiscard]] std::string resultObject(const CommandLine& line, const Outcome& outcome, const std::string& message,
                                       const std::string& warning = {});

// The object of a command that ended before its operation could say anything: a usage
// error, memory that ran out, a standard stream that is the image. command is empty when
// the line named none; id and message say why, and every other key holds what it holds
// when nothing is known.
[[nodiscard]] std::string failureObject(std::string_view command, std::string_view id, const std::string& message);

}  // namespace imagegraft::cli
