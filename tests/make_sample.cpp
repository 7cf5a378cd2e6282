// Writes a sample image and sample models into a directory, for the demo and the tests
// in the host:
//   boot.img     sections boot (4096 bytes), notes (not stored), model.dlm (1024 bytes),
//                rootfs (8192 bytes)
//   sample.dlm   a 600-byte model that fits the model section
//   large.dlm    a 1200-byte model that does not
// and prints where the model section starts.

#include <cstdio>
#include <string>

#include "image_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    TestImage image;
    image.sections = {{"boot", 4096}, {"notes", 512, 0x00}, {"model.dlm", 1024},
                      {"rootfs", 8192}};
    try {
        writeImage(dir + "/boot.img", image);
        writeFile(dir + "/sample.dlm", patternBytes(600, 0x5A));
        writeFile(dir + "/large.dlm", patternBytes(1200, 0x33));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_sample: %s\n", error.what());
        return 1;
    }
    const ImageLayout layout = layOut(image);
    std::printf("%llu %u\n", static_cast<unsigned long long>(layout.sectionStarts[2]),
                image.sections[2].length);
    return 0;
}
