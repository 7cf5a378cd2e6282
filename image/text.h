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

// The columns displayName(bytes) takes on a terminal, each UTF-8 sequence one, without
// making it.
std::size_t displayWidth(std::string_view bytes);

// A path shown the same way as a name.
inline std::string displayPath(std::string_view path) { return displayName(path); }

// A count in words, as the messages give it: "1 byte", "600 bytes".
std::string byteCount(std::uint64_t count);

}  // namespace imagegraft
