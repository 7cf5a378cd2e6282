#include "cli/command_table.h"

namespace imagegraft::cli {
namespace {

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
    {Field::fill, '\0', "fill", "", in(Command::graft), in(Command::graft),
     "make the bytes from the model's end to the section's end zero, in the same graft, so that nothing of a "
     "longer model grafted before stays behind it (with --atomic the journal covers them too); refused where the "
     "section runs past the image's end or onto its table"},
    {Field::section, '\0', "section", "NAME", in(Command::graft), in(Command::graft),
     "graft into the first stored section of exactly this name instead of the model section"},
    {Field::atomic, '\0', "atomic", "", in(Command::check), in(Command::check),
     "also check that IMAGE can carry the mark of an atomic graft and its journal be made beside it"},
    {Field::fill, '\0', "fill", "", in(Command::check), in(Command::check),
     "also check that the whole section lies inside the image, as graft --fill writes all of it"},
    {Field::section, '\0', "section", "NAME", in(Command::check), in(Command::check),
     "check the first stored section of exactly this name instead of the model section"},
    {Field::progress, '\0', "progress", "", in(Command::graft), in(Command::graft),
     "show the bytes copied and the rate on stderr even when it is no terminal (on a terminal a copy past a "
     "second shows them anyway), and a wait for the lock"},
    {Field::output, 'o', "output", "NEW", in(Command::graft), in(Command::graft),
     "graft into a copy of IMAGE written as the new file NEW, and leave IMAGE as it was (it is only read, under a "
     "shared lock): the copy shares IMAGE's blocks where the file system can (XFS, Btrfs), takes IMAGE's permission "
     "bits less the umask, and is synced and named NEW whole, or nothing is left at NEW, so it is atomic by "
     "construction (--atomic adds nothing, --sync is implied); NEW is never IMAGE, by any name"},
    {Field::force, '\0', "force", "", in(Command::graft), in(Command::graft),
     "with --output, replace NEW if it exists (a file replaced keeps its permission bits)"},
    {Field::discard, '\0', "discard", "", in(Command::recover), in(Command::recover),
     "give up the record of an unfinished graft that no journal can finish (an image rebuilt in place, or one "
     "whose journal is lost): remove its mark, and its journal when that is the image's own, leaving the model "
     "section as it is, and say what was thrown away"},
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
    {Field::section, '\0', "section", "NAME", in(Command::verify), in(Command::verify),
     "compare MODEL with the first stored section of exactly this name instead of the model section"},
    {Field::fill, '\0', "fill", "", in(Command::verify), in(Command::verify),
     "also check that the rest of the section, from the model's end to the section's end, is zero"},
    {Field::json, '\0', "json", "", everywhere, everywhere,
     "print one JSON object on standard output in place of lines: list's listing, or what was done or why not "
     "(for a refusal and a usage error too); other messages stay on standard error"},
    {Field::quiet, 'q', "quiet", "", everywhere, everywhere,
     "print nothing when the work is done; refusals and errors are still said"},
    {Field::wait, '\0', "wait", "SECONDS", everywhere, everywhere,
     "wait at most SECONDS for another program's lock on IMAGE (default 5; 0: do not wait)"},
    {Field::help, 'h', "help", "", everywhere, everywhere, "print this help and exit"},
    {Field::helpAll, '\0', "help-all", "", everywhere, everywhere,
     "print the help and the options of every command, and exit"},
    {Field::version, 'V', "version", "", everywhere, beforeCommand, "print the version and exit"},
};

constexpr Argument imageArgument{"IMAGE", "the boot image"};
constexpr Argument modelArgument{"MODEL", "the model file; - reads the model from standard input"};

// The commands, in the order the help lists them.
constexpr CommandRow commandTable[] = {
    {Command::graft,
     "graft",
     {imageArgument, modelArgument},
     2,
     "graft the file MODEL (the path as given, or - for standard input) into IMAGE, or into a copy of it written "
     "as NEW (--output NEW)"},
    {Command::check, "check", {imageArgument, modelArgument}, 2, "make every check of a graft, and write nothing"},
    {Command::verify,
     "verify",
     {imageArgument, modelArgument},
     2,
     "say whether the model section (or another, by --section) starts with the bytes of the file MODEL, and "
     "where they differ first if not; reads only MODEL's length of the section, and writes nothing"},
    {Command::recover,
     "recover",
     {imageArgument, {}},
     1,
     "finish what an atomic graft that was cut off left: keep the graft where every block was written, otherwise "
     "put back the old bytes of the blocks it wrote, and remove its mark and journal; where no journal can finish "
     "it, keep the mark unless the model section holds its old or new bytes whole; the only command that finishes "
     "one where the file system has no locks"},
    {Command::list, "list", {imageArgument, {}}, 1, "list the header and the section table"},
    {Command::extract,
     "extract",
     {imageArgument, {"OUT", "the file to write; - writes the bytes to standard output"}},
     2,
     "copy the model section (or another, by --section), or its first N bytes, to OUT"},
};

}  // namespace

std::span<const OptionRow> optionRows() { return optionTable; }
std::span<const CommandRow> commandRows() { return commandTable; }

std::string_view commandName(Command command) {
    for (const CommandRow& row : commandTable) {
        if (row.command == command) return row.name;
    }
    return {};
}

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

}  // namespace imagegraft::cli
