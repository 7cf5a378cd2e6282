// Writes a sample image and sample models into a directory, for the demo and the tests
// in the host:
//   boot.img     sections boot (4096 bytes), notes (not stored), model.dlm (1024 bytes),
//                rootfs (8192 bytes)
//   sample.dlm   a 600-byte model that fits the model section
//   large.dlm    a 1200-byte model that does not
// With --hole, boot.img holds boot (4072 bytes), model.dlm (16384 bytes, left as a hole
// in a sparse file, so that writing it needs new room on the disk) and rootfs (4096).
// With --twice, a second stored model.dlm (2048 bytes) follows rootfs, as entry 4.
// Prints the model section's offset and length.

#include <cstdio>
#include <cstring>
#include <string>

#include "image_builder.h"

int main(int argc, char** argv) {
    const bool hole = argc == 3 && std::strcmp(argv[1], "--hole") == 0;
    const bool twice = argc == 3 && std::strcmp(argv[1], "--twice") == 0;
    if (argc != 2 && !hole && !twice) {
        std::fprintf(stderr, "usage: %s [--hole | --twice] DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[argc - 1];
    TestImage image;
    if (hole) {
        image.sections = {{"boot", 4072}, {"model.dlm", 16384, 0x20, true}, {"rootfs", 4096}};
    } else {
        image.sections = {{"boot", 4096}, {"notes", 512, 0x00}, {"model.dlm", 1024}, {"rootfs", 8192}};
    }
    if (twice) image.sections.push_back({"model.dlm", 2048});
    try {
        writeImage(dir + "/boot.img", image);
        writeFile(dir + "/sample.dlm", patternBytes(600, 0x5A));
        writeFile(dir + "/large.dlm", patternBytes(1200, 0x33));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_sample: %s\n", error.what());
        return 1;
    }
    const ImageLayout layout = layOut(image);
    const std::size_t model = hole ? 1 : 2;
    std::printf("%llu %u\n", static_cast<unsigned long long>(layout.sectionStarts[model]),
                image.sections[model].length);
    return 0;
}
