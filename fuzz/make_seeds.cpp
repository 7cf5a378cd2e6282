// Writes the fuzz target's seed corpus: valid images, one for each kind of refusal, and
// images with large offsets, each joined with a model in the target's input form.

#include <cstdio>
#include <string>
#include <vector>

#include "image_builder.h"

namespace {

TestImage valid() {
    TestImage image;
    image.sections = {{"kernel", 40}, {"notes", 8, 0x00}, {"model.dlm", 32}, {"rootfs", 16}};
    return image;
}

void seed(const std::string& dir, const std::string& name, const TestImage& image,
          std::size_t modelLength) {
    std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(modelLength),
                                       static_cast<std::uint8_t>(modelLength >> 8)};
    const auto model = patternBytes(modelLength, 0x90);
    input.insert(input.end(), model.begin(), model.end());
    const auto bytes = buildImage(image);
    input.insert(input.end(), bytes.begin(), bytes.end());
    writeFile(dir + "/" + name, input);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    seed(dir, "graft", valid(), 20);
    seed(dir, "graft-exact", valid(), 32);
    seed(dir, "too-large", valid(), 33);
    seed(dir, "empty-model", valid(), 0);
    auto change = [](auto edit) {
        TestImage image = valid();
        edit(image);
        return image;
    };
    seed(dir, "bad-signature", change([](TestImage& i) { i.signature[6] = 1; }), 20);
    seed(dir, "header-25", change([](TestImage& i) { i.headerLength = 25; }), 20);
    seed(dir, "format-2", change([](TestImage& i) { i.formatByte = 2; }), 20);
    seed(dir, "table-empty", change([](TestImage& i) { i.tableLength = 0; }), 20);
    seed(dir, "table-2GiB", change([](TestImage& i) { i.tableOffsetField = 0x80000000u; }), 20);
    seed(dir, "count-255", change([](TestImage& i) { i.sectionCount = 255; }), 20);
    seed(dir, "names-unended", change([](TestImage& i) {
             i.sections = {{"kernel", 4}, {"model.dlm", 32}};
             i.endNames = false;
         }), 20);
    seed(dir, "two-models", change([](TestImage& i) {
             i.sections = {{"model.dlm", 8, 0x00}, {"model.dlm", 16}, {"model.dlm", 16}};
         }), 16);
    seed(dir, "truncated", change([](TestImage& i) {
             i.sections[0].length = 200;
             i.tableOffset = 24;
             i.dataCut = 30;
         }), 20);
    seed(dir, "ends-at-file-end", change([](TestImage& i) {
             i.sections = {{"kernel", 200}, {"model.dlm", 32}};
             i.tableOffset = 30;
         }), 32);
    seed(dir, "model-fifth", change([](TestImage& i) {
             i.sections = {{"a", 3}, {"b", 0}, {"c", 5, 0x00}, {"d", 7}, {"e", 2, 0xFF},
                           {"model.dlm", 16}};
         }), 12);
    seed(dir, "wraps-4GiB", change([](TestImage& i) {
             i.sections = {{"a", 0xFFFFFFF0u}, {"b", 0x40}, {"model.dlm", 32}};
             i.tableOffset = 24;
             i.dataCut = ~0ull;
         }), 16);
    seed(dir, "table-claims-4GiB", change([](TestImage& i) { i.tableLength = 0xFFFFFFF0u; }), 20);
    seed(dir, "table-claims-past-end", change([](TestImage& i) { i.tableLength = 200; }), 20);
    // Names past the table's fixed part and entries, read a window at a time.
    seed(dir, "long-names", change([](TestImage& i) {
             i.sections = {{std::string(3000, 'k'), 4}, {std::string(2500, 'n'), 8, 0x00},
                           {"model.dlm", 32}};
         }), 20);
    return 0;
}
