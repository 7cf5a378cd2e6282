#pragma once

// The numbers the command takes on its line: a time in seconds (--wait) and a count of
// bytes (--length). Each returns the message of a usage error, empty when the text is
// such a number; on an error the value is left as it was.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace imagegraft::cli {

// A number of seconds from 0 to 86400 (a day): decimal digits with at most one point
// between them ("2", "0.5"), rounded to the millisecond.
[[nodiscard]] std::string parseSeconds(std::string_view text, std::chrono::milliseconds& wait);

// A count of bytes: decimal digits only, leading zeros allowed, at most 2^64 - 1.
[[nodiscard]] std::string parseCount(std::string_view text, std::uint64_t& count);

}  // namespace imagegraft::cli
