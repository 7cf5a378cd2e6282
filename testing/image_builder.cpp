#include "image_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Stores value least significant byte first: 0x12345678 becomes 78 56 34 12. The four bytes at at
// must already exist, since nothing here grows the vector.
void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint8_t sectionFill(std::size_t s, std::uint64_t i) { return static_cast<std::uint8_t>(0x41 + s * 17 + i * 7); }

ImageLayout layOut(const TestImage& image) {
    ImageLayout layout;
    std::uint64_t position = 24;
    for (const auto& section : image.sections) {
        const bool stored = (section.flags & 0x20) != 0 && section.length > 0;
        layout.sectionStarts.push_back(stored ? position : 0);
        if (stored) position += section.length;
    }
    layout.dataEnd = position - std::min(image.dataCut, position - 24);

    const std::size_t count = image.sections.size();
    auto& table = layout.table;
    table.assign(60 + 16 * count, 0);
    table[2] = image.formatByte;
    table[3] = image.sectionCount.value_or(static_cast<std::uint8_t>(count));
    putU32(table, 48, image.nameListOffset.value_or(static_cast<std::uint32_t>(table.size())));
    for (std::size_t i = 0; i < count; ++i) {
        table[60 + 16 * i] = image.sections[i].flags;
        putU32(table, 60 + 16 * i + 4, image.sections[i].length);
    }
    for (const auto& section : image.sections) {
        table.insert(table.end(), section.name.begin(), section.name.end());
        table.push_back(0);
    }
    if (!image.endNames && !image.sections.empty()) table.pop_back();

    layout.tableOffset = image.tableOffset.value_or(static_cast<std::uint32_t>(layout.dataEnd));
    layout.length = std::max(layout.dataEnd, layout.tableOffset + table.size());

    auto& header = layout.header;
    header.assign(24, 0);
    putU32(header, 0, image.headerLength);
    std::copy_n(image.signature.begin(), std::min<std::size_t>(8, image.signature.size()), header.begin() + 4);
    putU32(header, 12, image.tableOffsetField.value_or(static_cast<std::uint32_t>(layout.tableOffset)));
    putU32(header, 16, image.tableLength.value_or(static_cast<std::uint32_t>(table.size())));
    return layout;
}

std::vector<std::uint8_t> buildImage(const TestImage& image) {
    const ImageLayout layout = layOut(image);
    std::vector<std::uint8_t> bytes(layout.length, 0);
    for (std::size_t s = 0; s < image.sections.size(); ++s) {
        if (layout.sectionStarts[s] == 0 || image.sections[s].sparse) continue;
        for (std::uint64_t i = 0; i < image.sections[s].length; ++i) {
            const std::uint64_t at = layout.sectionStarts[s] + i;
            if (at >= layout.dataEnd) break;
            bytes[at] = sectionFill(s, i);
        }
    }
    std::copy(layout.header.begin(), layout.header.end(), bytes.begin());
    // Copied last, so a table placed over the header or the data overwrites them.
    std::copy(layout.table.begin(), layout.table.end(), bytes.begin() + layout.tableOffset);
    return bytes;
}

void writeImage(const std::string& path, const TestImage& image) {
    const ImageLayout layout = layOut(image);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    auto put = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("cannot write " + path);
        }
    };
    for (std::size_t s = 0; s < image.sections.size(); ++s) {
        if (layout.sectionStarts[s] == 0 || image.sections[s].sparse) continue;
        const std::uint64_t start = layout.sectionStarts[s];
        const std::uint64_t end = std::min<std::uint64_t>(start + image.sections[s].length, layout.dataEnd);
        std::vector<std::uint8_t> fill;
        for (std::uint64_t i = 0; start + i < end; ++i) fill.push_back(sectionFill(s, i));
        put(fill, start);
    }
    put(layout.header, 0);
    put(layout.table, layout.tableOffset);
    if (::ftruncate(fd, static_cast<off_t>(layout.length)) != 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot finish " + path);
    }
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    // Opening at the end makes tellg() the file's size.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    return bytes;
}

std::vector<std::uint8_t> readFileRange(const std::string& path, std::uint64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    ::close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

void writePatternFile(const std::string& path, std::uint64_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The pattern repeats every 256 bytes and restarts with each piece. The 7 extra bytes shift
    // it, so from the second piece on, bytes 1 MiB apart differ: offset 7 holds 98, offset 1048583
    // holds 7.
    const auto piece = patternBytes((std::size_t{1} << 20) + 7, 7);
    for (std::uint64_t done = 0; done < length;) {
        const auto n = std::min<std::uint64_t>(piece.size(), length - done);
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}
