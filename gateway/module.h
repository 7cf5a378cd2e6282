#pragma once

// What the host modules share: the checks every call starts with, reading an argument
// that must be a text, and the values they return.

#include <optional>
#include <string>

#include "image/fields.h"
#include "mex.h"

namespace imagegraft {

// The start of every call: exactly argumentsNeeded arguments (else countText, the
// host's error without an id) and at most resultsAllowed outputs (else
// "imagegraft:outputs" naming them). False when an error was raised.
bool checkCall(int argumentCount, int argumentsNeeded, const char* countText, int resultCount,
               int resultsAllowed, const char* resultNames);

// The characters of an argument that must be a row of characters, as bytes. On anything
// else an error is raised in the host ("imagegraft:notText", "imagegraft:zeroInText"),
// which ends the call; should a host return from it all the same, nothing is returned.
std::optional<std::string> argumentText(const mxArray* argument, const char* what);

// A listing's field as a host value: a double, a logical, a text, or [] for nothing.
mxArray* hostValue(const FieldValue& value);

}  // namespace imagegraft
