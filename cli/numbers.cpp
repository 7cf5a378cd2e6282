/*
 * Converts option text with std::from_chars and stores the result in the caller's variable only
 * once the checks have passed, so a refusal leaves it untouched and returns a message naming the
 * text.
 */
#include "cli/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "image/text.h"

namespace imagegraft::cli {

std::string parseSeconds(std::string_view text, std::chrono::milliseconds& wait) {
    // Digits with at most one point between them: what from_chars then reads is all there is.
    const auto point = text.find('.');
    // Without a point, point is npos and point + 1 wraps to 0, so the second search finds nothing
    // either.
    const bool shaped = !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos &&
                        text.find('.', point + 1) == std::string_view::npos && point != 0 && point != text.size() - 1;
    // from_chars leaves the -1 in place when the value is out of double's range, and the check
    // below then refuses it.
    double seconds = -1;
    if (shaped) std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!shaped || seconds < 0 || seconds > 86400) {
        return "SECONDS must be a number of seconds from 0 to 86400 (a day), such as 2 or 0.5, not " +
               displayName(text);
    }
    wait = std::chrono::milliseconds(std::llround(seconds * 1000));
    return {};
}

std::string parseCount(std::string_view text, std::uint64_t& count) {
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // 18446744073709551616 is all digits but overflows, which only error tells.
    if (!digits || error != std::errc() || end != text.data() + text.size()) {
        return "N must be a number of bytes in decimal digits, at most 18446744073709551615, not " +
               displayName(text);
    }
    count = value;
    return {};
}

}  // namespace imagegraft::cli
