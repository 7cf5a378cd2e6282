#include "cli/result_json.h"

#include <nlohmann/json.hpp>

#include "cli/command_table.h"
#include "image/format.h"
#include "image/text.h"

namespace imagegraft::cli {
namespace {

using Json = nlohmann::ordered_json;

// Every key, in its order, holding what it holds when nothing is known of it.
Json emptyResult(std::string_view command) {
    Json result;
    result["command"] = command.empty() ? Json() : Json(std::string(command));
    result["ok"] = false;
    result["id"] = nullptr;
    result["message"] = "";
    result["warnings"] = Json::array();
    result["image"] = nullptr;
    result["model"] = nullptr;
    result["output"] = nullptr;
    result["section"] = nullptr;
    result["modelLength"] = nullptr;
    result["bytesWritten"] = 0;
    result["fill"] = false;
    result["recovery"] = nullptr;
    result["partlyWritten"] = false;
    return result;
}

// Paths and names are written as the messages show them, escaped: JSON holds only valid
// UTF-8, and nothing in it can drive the terminal it is shown on. Should a text still hold
// a byte that is no UTF-8, it is replaced rather than thrown on.
std::string written(const Json& result) { return result.dump(2, ' ', false, Json::error_handler_t::replace) + '\n'; }

bool takesModel(Command command) {
    return command == Command::graft || command == Command::check || command == Command::verify;
}

// The section the command acts on: the one asked for by name, or the model section; where
// it lies once it was found (a stored section never starts at 0, inside the header).
Json sectionOf(const CommandLine& line, const Outcome& outcome) {
    Json section;
    section["name"] = displayName(line.section.value_or(std::string(modelSectionName)));
    const bool found = outcome.sectionStart != 0;
    section["index"] = found ? Json(outcome.entryIndex) : Json();
    section["offset"] = found ? Json(outcome.sectionStart) : Json();
    section["length"] = found ? Json(outcome.sectionLength) : Json();
    return section;
}

Json recoveryOf(const CommandLine& line, const Outcome& outcome) {
    if (outcome.recovery == Recovery::none) return nullptr;
    Json recovery;
    recovery["done"] = std::string(recoveryName(outcome.recovery));
    recovery["journal"] = outcome.journalPath.empty() ? Json() : Json(displayPath(outcome.journalPath));
    recovery["message"] = recoveryNote(outcome, line.image);
    return recovery;
}

}  // namespace

std::string resultObject(const CommandLine& line, const Outcome& outcome, const std::string& message,
                         const std::string& warning) {
    Json result = emptyResult(commandName(line.command));
    result["ok"] = outcome.ok();
    if (!outcome.ok()) result["id"] = "imagegraft:" + std::string(reasonName(outcome.reason));
    result["message"] = message;
    if (!warning.empty()) result["warnings"].push_back(warning);
    result["image"] = displayPath(line.image);
    if (takesModel(line.command)) result["model"] = displayPath(line.model);
    if (line.command == Command::extract) result["output"] = displayPath(line.out);
    if (line.output) result["output"] = displayPath(*line.output);
    if (takesModel(line.command) || line.command == Command::extract) result["section"] = sectionOf(line, outcome);
    // The model's length once it was measured: an empty model measures 0.
    if (takesModel(line.command) && (outcome.copyLength != 0 || outcome.reason == Reason::modelEmpty)) {
        result["modelLength"] = outcome.copyLength;
    }
    // Into a copy, the model's bytes once the new file is in place: a refused one leaves
    // nothing at NEW.
    if (line.command == Command::extract || (line.command == Command::graft && (!line.output || outcome.ok()))) {
        result["bytesWritten"] = outcome.bytesWritten;
    }
    result["fill"] = line.fill;
    result["recovery"] = recoveryOf(line, outcome);
    // A record given up leaves the region its mark named as it was found, which may be torn.
    result["partlyWritten"] =
        outcome.mayBePartlyWritten() || (outcome.recovery == Recovery::givenUp && outcome.markLength != 0);
    return written(result);
}

std::string failureObject(std::string_view command, std::string_view id, const std::string& message) {
    Json result = emptyResult(command);
    result["id"] = std::string(id);
    result["message"] = message;
    return written(result);
}

}  // namespace imagegraft::cli
