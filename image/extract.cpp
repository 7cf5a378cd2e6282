#include "image/extract.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "image/image.h"
#include "image/limits.h"
#include "image/posix_file.h"

namespace imagegraft {
namespace {

// A name beside outPath, in the same folder so that the rename stays on one file
// system: ".NAME.imagegraft-PID-N".
std::string temporaryName(std::string_view outPath, unsigned attempt) {
    const auto slash = outPath.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    std::string name(outPath.substr(0, base));
    name += '.';
    name += outPath.substr(base);
    name += ".imagegraft-" + std::to_string(processId()) + "-" + std::to_string(attempt);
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
    return statPath(path, info) == 0;
}

Outcome writeOut(const OpenedImage& image, const char* outPath, Outcome report,
                     const ExtractOptions& options) {
    TemporaryFile out;
    if (const int error = out.create(outPath)) {
        return refused(report, Reason::outputUnwritable, error);
    }
    const auto buffer = obtainBuffer(copyBufferSize);
    if (!buffer) return refused(report, Reason::bufferUnobtainable);
    const CopyResult copy = copyFileBytes(image.file, report.sectionStart, &out.file, 0,
                                          report.copyLength, buffer.get(), copyBufferSize);
    switch (copy.stop) {
        case CopyStop::none: break;
        case CopyStop::source:
            report.bytesRead = copy.read;
            return refused(report, Reason::sectionUnreadable, copy.error);
        case CopyStop::destination:
            report.bytesWritten = copy.written;
            return refused(report, Reason::outputWriteFailed, copy.error);
    }
    // On disk before it takes the name: a crash must not leave an empty file there.
    if (const int error = syncFile(out.file)) {
        report.bytesWritten = copy.written;
        return refused(report, Reason::outputWriteFailed, error);
    }
    if (const int error = out.file.close()) {
        report.bytesWritten = copy.written;
        return refused(report, Reason::outputWriteFailed, error);
    }
    if (const int error = renameFile(out.name.c_str(), outPath, options.force)) {
        return refused(report, error == EEXIST ? Reason::outputExists
                                               : Reason::outputUnwritable,
                       error == EEXIST ? 0 : error);
    }
    out.renamed();
    return report;
}

}  // namespace

Outcome extractModel(const char* imagePath, const char* outPath,
                         const ExtractOptions& options) {
    OpenedImage image;
    Outcome report = openImage(imagePath, ImageAccess::readOnly, image);
    if (!report.ok()) return report;
    report = findModelSection(image, report);
    if (!report.ok()) return report;

    report.copyLength = options.length.value_or(report.sectionLength);
    if (report.copyLength > report.sectionLength) {
        return refused(report, Reason::lengthPastSection);
    }
    if (report.sectionStart + report.copyLength > report.imageLength) {
        return refused(report, Reason::sectionOutsideImage);
    }
    if (!options.force && exists(outPath)) return refused(report, Reason::outputExists);
    return writeOut(image, outPath, report, options);
}

}  // namespace imagegraft
