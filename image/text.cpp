// Names and paths shown to a person: UTF-8 as it is, every control, every character that
// reorders or hides the text around it, and every byte that is not valid UTF-8 escaped,
// and the columns that takes; counts of bytes in words.

#include "image/text.h"

#include <algorithm>
#include <utility>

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

// A valid sequence that is escaped all the same: a C1 control (C2 80 to C2 9F), or a
// character that reorders or hides what is shown around it, so that a name could pass for
// another: the Arabic letter mark (U+061C), the zero-width spaces and direction marks
// (U+200B to U+200F), the line and paragraph separators and the direction embeddings and
// overrides (U+2028 to U+202E), the word joiner, invisible operators and direction
// isolates (U+2060 to U+2069), and the zero-width no-break space (U+FEFF).
bool isEscapedSequence(std::string_view sequence) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 2) return (byte(0) == 0xC2 && byte(1) < 0xA0) || (byte(0) == 0xD8 && byte(1) == 0x9C);
    if (sequence.size() != 3) return false;
    if (byte(0) == 0xE2 && byte(1) == 0x80)
        return (byte(2) >= 0x8B && byte(2) <= 0x8F) || (byte(2) >= 0xA8 && byte(2) <= 0xAE);
    if (byte(0) == 0xE2 && byte(1) == 0x81) return byte(2) >= 0xA0 && byte(2) <= 0xA9;
    return byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF;
}

bool isPlainAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; }

// Whether a block of bytes is all plain ASCII: no high bit, no byte below 0x20, no DEL
// (0x7F), no backslash. Adding 0x60 moves the plain range 0x20 to 0x7E to the bottom of
// the signed bytes, -128 to -34, so one comparison finds every other byte. The loop
// has a fixed count and no early exit, so that compilers test the block a vector at a
// time.
constexpr std::size_t blockSize = 256;

bool isPlainBlock(const char* block) {
    unsigned char found = 0;
    for (std::size_t i = 0; i < blockSize; ++i) {
        const auto moved = static_cast<signed char>(static_cast<unsigned char>(block[i]) + 0x60);
        found |= static_cast<unsigned char>(moved > -34) | static_cast<unsigned char>(block[i] == '\\');
    }
    return found == 0;
}

}  // namespace

std::size_t plainPrefix(std::string_view bytes) {
    std::size_t run = 0;
    while (run + blockSize <= bytes.size() && isPlainBlock(bytes.data() + run)) run += blockSize;
    while (run < bytes.size() && isPlainAscii(static_cast<unsigned char>(bytes[run]))) ++run;
    return run;
}

namespace {

// How many bytes at the start of bytes are shown as they are (0 when the first byte is
// escaped), and how many columns they take.
struct ShownRun {
    std::size_t length = 0;
    std::size_t width = 0;
};

ShownRun shownRun(std::string_view bytes) {
    ShownRun run;
    while (run.length < bytes.size()) {
        const std::string_view rest = bytes.substr(run.length);
        if (const std::size_t plain = plainPrefix(rest); plain > 0) {
            run.length += plain;
            run.width += plain;
            continue;
        }
        const std::size_t length = utf8Sequence(rest);
        if (length <= 1 || isEscapedSequence(rest.substr(0, length))) break;
        run.length += length;
        run.width += 1;
    }
    return run;
}

// The bytes escaped where a shown run ends: one that is no valid UTF-8, or the bytes of
// a sequence escaped all the same (isEscapedSequence).
std::size_t escapedRun(std::string_view bytes) {
    const std::size_t length = utf8Sequence(bytes);
    return length == 0 ? 1 : length;
}

}  // namespace

EscapedByte::EscapedByte(unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    text[2] = digits[byte >> 4];
    text[3] = digits[byte & 0xF];
}

std::size_t showName(std::string_view bytes, NameSink& sink) {
    std::size_t width = 0;
    while (!bytes.empty()) {
        const ShownRun run = shownRun(bytes);
        if (run.length > 0) {
            sink.shown(bytes.substr(0, run.length));
            width += run.width;
            bytes.remove_prefix(run.length);
            continue;
        }
        const std::size_t escaped = escapedRun(bytes);
        for (std::size_t i = 0; i < escaped; ++i) sink.escaped(static_cast<unsigned char>(bytes[i]));
        width += escaped * sizeof EscapedByte::text;
        bytes.remove_prefix(escaped);
    }
    return width;
}

NameMeasure measureName(std::string_view bytes) {
    struct Measure final : NameSink {
        bool asIs = true;
        void shown(std::string_view) override {}
        void escaped(unsigned char) override { asIs = false; }
    } measure;
    const std::size_t width = showName(bytes, measure);
    return {width, measure.asIs};
}

std::string displayName(std::string_view bytes) {
    struct Text final : NameSink {
        std::string out;
        void shown(std::string_view run) override { out.append(run); }
        void escaped(unsigned char byte) override {
            const EscapedByte escaped(byte);
            out.append(escaped.text, sizeof escaped.text);
        }
    } text;
    text.out.reserve(bytes.size());
    showName(bytes, text);
    return std::move(text.out);
}

std::string byteCount(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

}  // namespace imagegraft
