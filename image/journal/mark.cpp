/*
 * Turns a GraftMark into the checksummed bytes kept on the image and back, and builds the names
 * under which a journal is looked for. markBytes and parseMark use the same fixed offsets, so a
 * change to one must be made in the other. parseMark returns a mark only when its size, magic,
 * checksum and path all hold. The name functions work on strings alone and build on
 * usualJournalName.
 */
#include "image/journal/mark.h"

#include <array>
#include <cstring>
#include <span>

#include "image/checksum.h"
#include "image/format.h"
#include "image/journal/format.h"

namespace imagegraft {
namespace {

// 8 bytes of magic, five 8-byte integers and two 4-byte ones: 8 + 40 + 8 = 56.
constexpr std::size_t markFixedSize = 56;

std::span<std::uint8_t> bytesOf(std::string& text) {
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string markBytes(const GraftMark& mark) {
    std::string text(markFixedSize + mark.journal.size() + 8, '\0');
    const auto bytes = bytesOf(text);
    std::memcpy(text.data(), markMagic.data(), markMagic.size());
    putU64le(bytes, 8, mark.start);
    putU64le(bytes, 16, mark.length);
    putU64le(bytes, 24, mark.journalChecksum);
    putU64le(bytes, 32, mark.oldChecksum);
    putU64le(bytes, 40, mark.newChecksum);
    putU32le(bytes, 48, mark.writer);
    putU32le(bytes, 52, static_cast<std::uint32_t>(mark.journal.size()));
    std::memcpy(text.data() + markFixedSize, mark.journal.data(), mark.journal.size());
    const std::size_t end = markFixedSize + mark.journal.size();
    // Written last, since it covers every byte before it. With a path of 30 bytes it lies at 86
    // and the mark is 94 bytes long.
    putU64le(bytes, end, checksumOf(bytes.data(), end));
    return text;
}

std::optional<GraftMark> parseMark(std::string_view text) {
    const auto bytes = bytesOf(text);
    // At least 64 bytes are required first, which keeps the fixed reads within the text and the
    // subtraction below from wrapping.
    if (text.size() < markFixedSize + 8 || text.substr(0, markMagic.size()) != markMagic) return std::nullopt;
    const std::uint32_t pathLength = *readU32le(bytes, 52);  // the length was checked above
    if (pathLength != text.size() - markFixedSize - 8) return std::nullopt;
    const std::size_t end = markFixedSize + pathLength;
    if (getU64le(bytes, end) != checksumOf(bytes.data(), end)) return std::nullopt;
    GraftMark mark;
    mark.start = getU64le(bytes, 8);
    mark.length = getU64le(bytes, 16);
    mark.journalChecksum = getU64le(bytes, 24);
    mark.oldChecksum = getU64le(bytes, 32);
    mark.newChecksum = getU64le(bytes, 40);
    mark.writer = *readU32le(bytes, 48);
    mark.journal.assign(text.substr(markFixedSize, pathLength));
    // An absolute path to a name that is a journal's.
    const auto slash = mark.journal.rfind('/');
    // The tests for an empty path and a leading slash come first, so slash is a real position when
    // it is subtracted. The name must be longer than the 19 bytes of the suffix.
    if (mark.journal.empty() || mark.journal.front() != '/' || mark.journal.find('\0') != std::string::npos ||
        mark.length == 0 || mark.journal.size() - slash - 1 <= journalSuffix.size()) {
        return std::nullopt;
    }
    return mark;
}

bool isLegacyMark(std::string_view bytes) {
    // The leading slash tells this form from a current mark, whose magic begins with "I".
    return !bytes.empty() && bytes.front() == '/' && bytes.find('\0') == std::string_view::npos &&
           bytes.size() > journalSuffix.size() && bytes.substr(bytes.size() - journalSuffix.size()) == journalSuffix;
}

std::string usualJournalName(std::string_view imagePath) {
    const auto slash = imagePath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? imagePath : imagePath.substr(slash + 1);
    std::string journal;
    journal.reserve(1 + name.size() + journalSuffix.size());
    journal.append(1, '.').append(name).append(journalSuffix);
    return journal;
}

std::string usualJournalPath(std::string_view imagePath) {
    const auto slash = imagePath.rfind('/');
    // The slash stays with the folder, so "/boot.img" keeps "/" and a bare name gives a relative
    // path.
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : imagePath.substr(0, slash + 1);
    return std::string(folder) + usualJournalName(imagePath);
}

std::string journalName(std::string_view imagePath, std::size_t index) {
    std::string name = usualJournalName(imagePath);
    // For "boot.img", index 2 gives ".boot.img.imagegraft-journal.2".
    if (index != 0) name.append(1, '.').append(std::to_string(index));
    return name;
}

}  // namespace imagegraft
