#pragma once

// Builds images for the tests, the fuzz seeds and the demo: header, data area, section
// table with its name list. Each field can be set to a wrong value, so a case says in one
// line what it changes from a valid image.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TestSection {
    std::string name;
    std::uint32_t length = 0;
    std::uint8_t flags = 0x20;
    bool sparse = false;  // written as a hole; otherwise filled with a pattern of its own
};

struct TestImage {
    std::vector<TestSection> sections;
    std::uint32_t headerLength = 24;
    std::string signature{"RTTa02\0\0", 8};
    std::uint8_t formatByte = 3;
    std::optional<std::uint8_t> sectionCount;       // default: the number of sections
    std::optional<std::uint32_t> tableOffset;       // default: right after the data area
    std::optional<std::uint32_t> tableOffsetField;  // default: where the table is written
    std::optional<std::uint32_t> tableLength;       // default: the table's real length
    std::optional<std::uint32_t> nameListOffset;    // default: right after the entries
    bool endNames = true;                           // false: the last name lacks its zero byte
    std::uint64_t dataCut = 0;                      // bytes cut off the end of the data area
};

struct ImageLayout {
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> table;
    std::uint64_t tableOffset = 0;
    std::vector<std::uint64_t> sectionStarts;  // for every section; unstored ones get 0
    std::uint64_t dataEnd = 0;                 // end of the data area as written
    std::uint64_t length = 0;                  // length of the whole file
};

ImageLayout layOut(const TestImage& image);

// The byte that the builder puts at position i of section s.
std::uint8_t sectionFill(std::size_t s, std::uint64_t i);

// The whole file in memory; only for small images.
std::vector<std::uint8_t> buildImage(const TestImage& image);

// Writes the image to path, leaving sparse sections as holes.
void writeImage(const std::string& path, const TestImage& image);

std::vector<std::uint8_t> readFile(const std::string& path);
// count bytes at offset, fewer where the file ends; for ranges of large sparse files.
std::vector<std::uint8_t> readFileRange(const std::string& path, std::uint64_t offset, std::size_t count);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint8_t seed);
// A file of length bytes of a pattern, written a piece at a time, so that making it
// takes no memory of its length. Throws when it cannot be written.
void writePatternFile(const std::string& path, std::uint64_t length);
