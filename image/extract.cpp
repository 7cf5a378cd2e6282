#include "image/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "image/file.h"
#include "image/image_file.h"

namespace {

// A name beside outPath, in the same folder so that the rename stays on one file
// system: ".NAME.imagegraft-PID-N".
std::string temporaryName(std::string_view outPath, unsigned attempt) {
    const auto slash = outPath.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    std::string name(outPath.substr(0, base));
    name += '.';
    name += outPath.substr(base);
    name += ".imagegraft-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    return name;
}

// The temporary file, removed unless it was renamed into place.
class TemporaryFile {
public:
    ~TemporaryFile() {
        if (!name.empty()) removeFile(name.c_str());
    }

    int create(std::string_view outPath) {
        int error = EEXIST;
        for (unsigned attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
            const std::string candidate = temporaryName(outPath, attempt);
            error = createFile(candidate.c_str(), file);
            if (error == 0) name = candidate;
        }
        return error;
    }

    void renamed() { name.clear(); }

    FileHandle file;
    std::string name;
};

bool exists(const char* path) {
    struct stat info {};
    return ::lstat(path, &info) == 0;
}

PatchReport writeOut(const ImageFile& image, const char* outPath, PatchReport report,
                     const ExtractOptions& options) {
    TemporaryFile out;
    if (const int error = out.create(outPath)) {
        return refusal(report, PatchReason::outputUnwritable, error);
    }
    const auto buffer = obtainBuffer(copyBufferSize);
    if (!buffer) return refusal(report, PatchReason::modelUnobtainable);
    const CopyResult copy = copyFileBytes(image.file, report.sectionStart, &out.file, 0,
                                          report.modelLength, buffer.get(), copyBufferSize);
    switch (copy.stop) {
        case CopyStop::none: break;
        case CopyStop::source:
            report.found = copy.read;
            return refusal(report, PatchReason::sectionUnreadable, copy.error);
        case CopyStop::destination:
            report.found = copy.written;
            return refusal(report, PatchReason::outputWriteFailed, copy.error);
    }
    // On disk before it takes the name: a crash must not leave an empty file there.
    if (const int error = syncFile(out.file)) {
        report.found = copy.written;
        return refusal(report, PatchReason::outputWriteFailed, error);
    }
    if (const int error = out.file.close()) {
        report.found = copy.written;
        return refusal(report, PatchReason::outputWriteFailed, error);
    }
    if (const int error = renameFile(out.name.c_str(), outPath, options.force)) {
        return refusal(report, error == EEXIST ? PatchReason::outputExists
                                               : PatchReason::outputUnwritable,
                       error == EEXIST ? 0 : error);
    }
    out.renamed();
    return report;
}

}  // namespace

PatchReport extractModel(const char* imagePath, const char* outPath,
                         const ExtractOptions& options) {
    ImageFile image;
    PatchReport report = openImage(imagePath, ImageAccess::readOnly, image);
    if (!report.grafted()) return report;
    report = findModelSection(image, report);
    if (!report.grafted()) return report;

    report.modelLength = options.length.value_or(report.sectionLength);
    if (report.modelLength > report.sectionLength) {
        return refusal(report, PatchReason::lengthPastSection);
    }
    if (report.sectionStart + report.modelLength > report.imageLength) {
        return refusal(report, PatchReason::sectionOutsideImage);
    }
    if (!options.force && exists(outPath)) return refusal(report, PatchReason::outputExists);
    return writeOut(image, outPath, report, options);
}
