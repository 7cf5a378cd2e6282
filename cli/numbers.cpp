/*
 * Reads a wait in seconds and a count of bytes from text. Both functions compute into locals,
 * check shape and limit, and assign the caller's variable only once nothing is wrong; a refused
 * text is quoted in the message through displayName.
 */
#include "cli/numbers.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <system_error>

#include "image/text.h"

namespace imagegraft::cli {
namespace {

constexpr std::uint64_t aDay = 86400;  // seconds, the longest wait

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string parseSeconds(std::string_view text, std::chrono::milliseconds& wait) {
    // Read as the decimal it is, with no floating point: a reader of doubles would bring
    // the C library's locale machinery into the command's start.
    const std::size_t point = std::min(text.find('.'), text.size());
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point < text.size() ? text.substr(point + 1) : std::string_view{};
    // Digits are needed on both sides of a point, so "2." and ".5" are refused; a second point
    // lands in fraction and fails there.
    const bool shaped = isDigits(whole) && (point == text.size() || isDigits(fraction));
    std::uint64_t seconds = 0;
    // Stopping once aDay is passed keeps the product from overflowing however long the text is:
    // 99999999999 leaves the loop at 99999.
    for (std::size_t i = 0; shaped && i < whole.size() && seconds <= aDay; ++i) {
        seconds = seconds * 10 + static_cast<unsigned>(whole[i] - '0');
    }
    // 86400.000 is still accepted, 86400.001 is not.
    const bool pastADay =
        seconds > aDay || (seconds == aDay && fraction.find_first_not_of('0') != std::string_view::npos);
    if (!shaped || pastADay) {
        return "SECONDS must be a number of seconds from 0 to 86400 (a day), such as 2 or 0.5, not " +
               displayName(text);
    }
    // To the millisecond, a half rounded up.
    std::uint64_t count = seconds;
    // Missing digits count as zeros: 0.5 becomes 500, and 1.2345 becomes 1234, which the fourth
    // digit raises to 1235.
    for (std::size_t i = 0; i < 3; ++i) {
        count = count * 10 + (i < fraction.size() ? static_cast<unsigned>(fraction[i] - '0') : 0);
    }
    if (fraction.size() > 3 && fraction[3] >= '5') ++count;
    wait = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(count));
    return {};
}

std::string parseCount(std::string_view text, std::uint64_t& count) {
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // from_chars reports a value past 64 bits through error instead of wrapping it.
    if (!digits || error != std::errc() || end != text.data() + text.size()) {
        return "N must be a number of bytes in decimal digits, at most 18446744073709551615, not " + displayName(text);
    }
    count = value;
    return {};
}

}  // namespace imagegraft::cli
