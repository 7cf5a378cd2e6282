// Fuzzes the graft on whole files. An input is split into a model and an image:
//   bytes 0-1   model length L (little-endian, cut to what follows)
//   next L      the model file
//   the rest    the image file
// Every input is checked against an oracle that works the expected outcome out from the
// header and table on its own: either the graft lands at the start it computes and
// changes exactly [start, start + L), or the image is byte for byte as it was. The
// listing of the image after it must give the names that the oracle reads.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/graft.h"
#include "image/listing.h"
#include "work_folder.h"

namespace {

using namespace imagegraft;
using fuzzing::Buffer;

std::uint32_t u32At(const Buffer& b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The image's table as the oracle reads it: nothing when the image must be refused
// before its entries are read.
struct OracleTable {
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
    Buffer table;
    std::vector<std::string> names;  // the names of the list, in order, as far as they are ended
};

std::optional<OracleTable> readTable(const Buffer& image) {
    if (image.size() < 24) return std::nullopt;
    if (u32At(image, 0) != 24 || std::memcmp(&image[4], "RTTa02\0", 7) != 0) return std::nullopt;
    OracleTable t;
    t.tableOffset = u32At(image, 12);
    t.tableLength = u32At(image, 16);
    if (t.tableLength == 0 || t.tableOffset + t.tableLength > image.size()) return std::nullopt;
    t.table.assign(image.begin() + static_cast<std::ptrdiff_t>(t.tableOffset),
                   image.begin() + static_cast<std::ptrdiff_t>(t.tableOffset + t.tableLength));
    const Buffer& table = t.table;
    if (table.size() < 4 || table[2] != 3) return std::nullopt;
    if (table.size() >= 52) {
        for (std::uint64_t at = u32At(table, 48); t.names.size() < table[3];) {
            const auto* from = table.data() + std::min<std::uint64_t>(at, table.size());
            const auto* end = std::find(from, table.data() + table.size(), std::uint8_t{0});
            if (at >= table.size() || end == table.data() + table.size()) break;
            t.names.emplace_back(reinterpret_cast<const char*>(from), static_cast<std::size_t>(end - from));
            at += t.names.back().size() + 1;
        }
    }
    return t;
}

// How many entries a walk reads before it stops: at the count, at an entry past the
// table, or at an entry whose name, or one before it, is unended.
std::size_t entriesRead(const OracleTable& t) {
    std::size_t i = 0;
    while (i < t.table[3] && 60 + 16 * i + 16 <= t.table.size() && i < t.names.size()) ++i;
    return i;
}

// Where the model must land, or nothing when the graft must be refused.
std::optional<std::uint64_t> expectedStart(const Buffer& image, std::uint64_t modelLength) {
    const std::optional<OracleTable> t = readTable(image);
    if (!t) return std::nullopt;
    const Buffer& table = t->table;
    std::uint64_t start = 24;
    for (std::uint64_t i = 0; i < table[3]; ++i) {
        const std::uint64_t entry = 60 + 16 * i;
        if (entry + 16 > table.size()) return std::nullopt;
        const std::uint32_t length = u32At(table, entry + 4);
        if ((table[entry] & 0x20) == 0 || length == 0) continue;
        if (i >= t->names.size()) return std::nullopt;  // its name, or one before it, is unended
        const std::string& name = t->names[i];
        if (name == "model.dlm") {
            if (modelLength == 0 || modelLength > length) return std::nullopt;
            if (start + modelLength > image.size()) return std::nullopt;
            // The model must not land on the table.
            if (start < t->tableOffset + t->tableLength && t->tableOffset < start + modelLength) {
                return std::nullopt;
            }
            return start;
        }
        start += length;
    }
    return std::nullopt;
}

void fail(const char* what, const Outcome& report) {
    std::fprintf(stderr, "oracle: %s (reason: %s, start %llu)\n", what, std::string(reasonName(report.reason)).c_str(),
                 static_cast<unsigned long long>(report.sectionStart));
    std::abort();
}

// The listing reads every name the oracle reads, byte for byte, and stops where it does.
void checkListing(const std::string& imagePath, const Buffer& image) {
    SectionListing listing;
    const Outcome report = listSections(imagePath.c_str(), listing);
    const std::optional<OracleTable> t = readTable(image);
    if (report.ok() != t.has_value()) fail("listed an image the oracle refuses, or refused one it lists", report);
    if (!t) return;
    const std::size_t read = entriesRead(*t);
    if (listing.sections.size() != read) fail("listed a different number of entries", report);
    for (std::size_t i = 0; i < read; ++i) {
        if (listing.sections[i].name != t->names[i]) fail("listed a name other than the table's", report);
    }
    if (listing.problem.has_value() != (read < t->table[3])) fail("said the table is malformed, or did not", report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t modelLength = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
    const std::uint8_t* model = data + 2;
    const Buffer before(model + modelLength, data + size);

    const std::string imagePath = fuzzing::workFolder() + "/image";
    const std::string modelPath = fuzzing::workFolder() + "/model";
    fuzzing::putFile(imagePath, before.data(), before.size());
    fuzzing::putFile(modelPath, model, modelLength);

    const Outcome report = graftModel(imagePath.c_str(), modelPath.c_str());
    const Buffer after = fuzzing::getFile(imagePath);
    checkListing(imagePath, after);
    const std::optional<std::uint64_t> start = expectedStart(before, modelLength);

    if (after.size() != before.size()) fail("image changed length", report);
    if (!start) {
        if (report.ok()) fail("grafted an image that must be refused", report);
        if (after != before) fail("refusal changed the image", report);
        return 0;
    }
    if (!report.ok()) fail("refused an image that must be grafted", report);
    if (report.sectionStart != *start) fail("grafted at the wrong start", report);
    Buffer expected = before;
    std::copy(model, model + modelLength, expected.begin() + static_cast<std::ptrdiff_t>(*start));
    if (after != expected) fail("graft changed bytes outside the model's place", report);
    return 0;
}
