#include "image/text.h"

#include <cstring>

namespace imagegraft {
namespace {

// The length of the valid UTF-8 sequence at the start of bytes, or 0.
std::size_t utf8Sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// C1 controls arrive as the two bytes C2 80 to C2 9F.
bool isC1Control(std::string_view sequence) {
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
           static_cast<unsigned char>(sequence[1]) < 0xA0;
}

bool isPlainAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; }

// Whether all eight bytes of a word are plain ASCII, tested together: no high bit, no
// byte below 0x20, no DEL (0x7F), no backslash.
bool isPlainWord(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    if ((word & highs) != 0) return false;
    if (((word - 0x20 * ones) & ~word & highs) != 0) return false;  // a byte below 0x20
    if (((word + ones) & highs) != 0) return false;                   // a DEL
    const std::uint64_t backslashes = word ^ (0x5C * ones);
    return ((backslashes - ones) & ~backslashes & highs) == 0;
}

// How many bytes at the start of bytes are plain ASCII.
std::size_t plainRun(std::string_view bytes) {
    std::size_t run = 0;
    for (std::uint64_t word; run + 8 <= bytes.size(); run += 8) {
        std::memcpy(&word, bytes.data() + run, 8);
        if (!isPlainWord(word)) break;
    }
    while (run < bytes.size() && isPlainAscii(static_cast<unsigned char>(bytes[run]))) ++run;
    return run;
}

void appendEscaped(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

}  // namespace

std::string displayName(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // Runs of plain ASCII, the common case, go in one append.
        const std::size_t plain = plainRun(bytes);
        if (plain > 0) {
            out.append(bytes.substr(0, plain));
            bytes.remove_prefix(plain);
            continue;
        }
        const std::size_t length = utf8Sequence(bytes);
        if (length <= 1 || isC1Control(bytes.substr(0, length))) {
            const std::size_t escaped = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < escaped; ++i) {
                appendEscaped(out, static_cast<unsigned char>(bytes[i]));
            }
            bytes.remove_prefix(escaped);
            continue;
        }
        out.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return out;
}

std::size_t displayWidth(std::string_view bytes) {
    std::size_t width = 0;
    while (!bytes.empty()) {
        const std::size_t plain = plainRun(bytes);
        if (plain > 0) {
            width += plain;
            bytes.remove_prefix(plain);
            continue;
        }
        const std::size_t length = utf8Sequence(bytes);
        if (length <= 1 || isC1Control(bytes.substr(0, length))) {
            const std::size_t escaped = length == 0 ? 1 : length;
            width += 4 * escaped;  // \xHH for each byte
            bytes.remove_prefix(escaped);
            continue;
        }
        width += 1;
        bytes.remove_prefix(length);
    }
    return width;
}

std::string byteCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace imagegraft
