#pragma once

// How the core's texts show bytes to a person: names and paths with every control
// character and every byte that is not valid UTF-8 escaped, and counts of bytes in words.

#include <cstdint>
#include <string>
#include <string_view>

namespace imagegraft {

// Valid UTF-8 as it is, except that control characters (C0, DEL and C1), a backslash
// and every byte that is not part of valid UTF-8 are written as \xHH, so that no byte
// reaches a terminal as a control and a JSON document always holds valid UTF-8. Other
// characters pass as they are, zero-width and bidirectional marks among them.
std::string displayName(std::string_view bytes);

// How many bytes at the start of bytes are plain ASCII: printable, and no backslash.
// displayName() shows them as they are, a column each.
std::size_t plainPrefix(std::string_view bytes);

// displayName(bytes) in the pieces it is made of, for writing it out without making it:
// shown() for each longest run of bytes that pass as they are, escaped() for each byte
// written as \xHH. Returns the columns it takes, as displayWidth() counts them.
class NameSink {
public:
    virtual void shown(std::string_view run) = 0;
    virtual void escaped(unsigned char byte) = 0;

protected:
    ~NameSink() = default;
};
std::size_t showName(std::string_view bytes, NameSink& sink);

// The four characters \xHH that stand for an escaped byte.
struct EscapedByte {
    explicit EscapedByte(unsigned char byte);
    char text[4] = {'\\', 'x', 0, 0};
};

// The columns displayName(bytes) takes on a terminal, each UTF-8 sequence one, and
// whether it is bytes as they are; found without making it.
struct NameMeasure {
    std::size_t width = 0;
    bool asIs = true;
};
NameMeasure measureName(std::string_view bytes);
inline std::size_t displayWidth(std::string_view bytes) { return measureName(bytes).width; }

// A path shown the same way as a name.
inline std::string displayPath(std::string_view path) { return displayName(path); }

// A count in words, as the messages give it: "1 byte", "600 bytes".
std::string byteCount(std::uint64_t count);

}  // namespace imagegraft
