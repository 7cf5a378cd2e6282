#pragma once

// What the command line asks for: the one value the parser makes, handed to what runs
// the command and to what prints for it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/output.h"
#include "image/limits.h"

namespace imagegraft::cli {

enum class Command { graft, check, recover, list, extract, verify };

struct CommandLine {
    Command command = Command::list;
    std::string image;
    std::string model;      // graft, check, verify: the path as given; graft, check: "-" for standard input
    std::string out;        // extract: the file to write, "-" for standard output
    bool quiet = false;     // -q: no line for what was done
    bool sync = false;      // graft --sync
    bool atomic = false;    // graft --atomic, check --atomic
    bool fill = false;      // graft --fill, check --fill, verify --fill
    bool json = false;      // --json: one object on standard output
    bool hex = false;       // list --hex
    bool force = false;     // extract --force, graft --force
    bool progress = false;  // graft --progress, extract --progress
    bool discard = false;   // recover --discard
    std::chrono::milliseconds wait = lockWait;  // --wait
    std::optional<std::uint64_t> length;        // extract --length
    std::optional<std::string> section;         // graft, check, extract, verify --section
    std::optional<std::string> output;          // graft --output: the new file, the path as given
};

// Whether --json stands on the line before any --, given a value or not: the line asks
// for its answer as an object, a usage error or a failure of the command's own included.
[[nodiscard]] bool asksForJson(int argc, char** argv);

// Reads the command line. The command to run; or the exit status when the line was
// answered already (help and the version, written to standard output and checked as
// endOutput checks it) or was a usage error (said on standard error, status usageError).
[[nodiscard]] std::variant<CommandLine, int> readCommandLine(int argc, char** argv, StandardOutput& output);

}  // namespace imagegraft::cli
