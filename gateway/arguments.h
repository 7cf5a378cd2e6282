#pragma once

// What the host modules share: reading an argument that must be a text.

#include <optional>
#include <string>

#include "mex.h"

// The characters of an argument that must be a row of characters, as bytes. On anything
// else an error is raised in the host ("imagegraft:notText", "imagegraft:zeroInText"),
// which ends the call; should a host return from it all the same, nothing is returned.
std::optional<std::string> argumentText(const mxArray* argument, const char* what);
