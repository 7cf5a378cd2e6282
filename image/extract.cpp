#include "image/extract.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "image/image.h"
#include "image/limits.h"

namespace imagegraft {
namespace {

// The last part of a path: the name within its folder.
std::string_view namePart(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A short name, so that any output name the file system takes works:
// ".imagegraft-PID-N".
std::string temporaryName(unsigned attempt) {
    return ".imagegraft-" + std::to_string(processId()) + "-" + std::to_string(attempt);
}

// The output while it is made: an unnamed file, or a named one that is removed unless
// it was put in place. OUT's folder is opened once, and every name is made, given,
// removed and synced within it: a folder renamed or swapped for a link meanwhile is
// never written to, nor left a file.
class Output {
public:
    ~Output() {
        // A removal that fails leaves a file that was never put in place; the refusal
        // already said what failed first.
        if (!name_.empty()) (void)removeFileIn(folder_, name_.c_str());
    }

    int create(const char* outPath, mode_t mode) {
        if (const int error = openFolderOf(outPath, folder_)) return error;
        // An unnamed file is given its name through /proc: without it (a chroot, a small
        // container) a named one is made from the start.
        if (!canNameUnnamedFiles()) return createNamed(mode);
        const int error = createUnnamedFileIn(folder_, mode, file);
        if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return error;
        return createNamed(mode);  // no unnamed files on this file system
    }

    // Gives the whole file the name outPath: never over an existing file unless replace.
    int place(const char* outPath, bool replace) {
        const std::string out(namePart(outPath));
        if (name_.empty()) {
            if (!replace) return linkOpenFileIn(file, folder_, out.c_str());
            // A name of its own first, then over the old file in one rename.
            if (const int error = nameUnnamed()) return error;
        }
        if (const int error = renameFileIn(folder_, name_.c_str(), out.c_str(), replace)) return error;
        name_.clear();
        return 0;
    }

    // Makes the name given durable.
    int syncName() { return syncFolder(folder_); }

    // Whether the name outPath has in the folder held is the image's: a name made there
    // since OUT was first looked at, or a folder swapped before it was opened, would have
    // the image replaced.
    bool namesImage(const char* outPath, const struct stat& image) const {
        struct stat named {};
        return statIn(folder_, std::string(namePart(outPath)).c_str(), named) == 0 && sameFile(named, image);
    }

    FileHandle file;

private:
    int createNamed(mode_t mode) {
        int error = EEXIST;
        for (unsigned attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
            const std::string candidate = temporaryName(attempt);
            error = createFileIn(folder_, candidate.c_str(), mode, file);
            if (error == 0) name_ = candidate;
        }
        return error;
    }

    int nameUnnamed() {
        int error = EEXIST;
        for (unsigned attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
            const std::string candidate = temporaryName(attempt);
            error = linkOpenFileIn(file, folder_, candidate.c_str());
            if (error == 0) name_ = candidate;
        }
        return error;
    }

    FileHandle folder_;
    std::string name_;  // within folder_
};

// What OUT will be made with: the permission bits, and whether it replaces a file there,
// whose bits it then keeps exactly.
struct OutputMode {
    mode_t bits = 0;
    bool replacing = false;
};

// What OUT names now: nothing, the image itself, or another file to keep or replace.

Outcome checkOutput(const OpenedImage& image, const char* outPath, const ExtractOptions& options,
                    Outcome outcome, OutputMode& mode) {
    struct stat target {};
    struct stat imageInfo {};
    if (statPath(outPath, target, true) == 0 && statFile(image.file, imageInfo) == 0 &&
        sameFile(target, imageInfo)) {
        return refused(outcome, Reason::outputIsImage);
    }
    mode.bits = image.mode & 0777;
    struct stat name {};
    if (statPath(outPath, name, false) != 0) return outcome;
    // What replaces OUT is a regular file: a device, a pipe, a socket or a folder at the
    // name would be replaced by one (/dev/null among them), and is refused instead, with
    // --force or without. A link is replaced itself, never what it leads to.
    // A folder is told from the others (EISDIR): a name of a file in it was likely meant.
    if (!S_ISREG(name.st_mode) && !S_ISLNK(name.st_mode)) {
        return refused(outcome, Reason::outputNotAFile, S_ISDIR(name.st_mode) ? EISDIR : 0);
    }
    if (!options.force) return refused(outcome, Reason::outputExists);
    if (S_ISREG(name.st_mode)) mode = {static_cast<mode_t>(name.st_mode & 07777), true};
    return outcome;
}

Outcome writeOut(const OpenedImage& image, const char* outPath, Outcome outcome,
                 const ExtractOptions& options, const OutputMode& mode) {
    Output out;
    if (const int error = out.create(outPath, mode.bits)) {
        return refused(outcome, Reason::outputUnwritable, error);
    }
    // A new file has its bits less the umask; one that replaces another keeps that
    // file's bits exactly.
    if (mode.replacing) {
        if (const int error = changeMode(out.file, mode.bits)) {
            return refused(outcome, Reason::outputUnwritable, error);
        }
    }
    const CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, outcome.sectionStart, 0);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    const CopyResult copy = copyFileBytes(image.file, outcome.sectionStart, &out.file, 0,
                                          outcome.copyLength, buffer.data, copyBufferSize,
                                          options.stop, options.progress);
    outcome = afterCopy(outcome, copy, {Reason::sectionUnreadable, Reason::outputWriteFailed, Reason::stopped});
    if (!outcome.ok()) return outcome;
    // On disk before it takes the name: a crash must not leave an empty file there.
    if (const int error = syncFile(out.file)) {
        return refused(outcome, Reason::outputWriteFailed, error);
    }
    // Replacing OUT: never the image, however its name came to be there.
    if (options.force) {
        struct stat imageInfo {};
        if (const int error = statFile(image.file, imageInfo)) return refused(outcome, Reason::outputUnwritable, error);
        if (out.namesImage(outPath, imageInfo)) return refused(outcome, Reason::outputIsImage);
    }
    if (const int error = out.place(outPath, options.force)) {
        return refused(outcome, error == EEXIST ? Reason::outputExists : Reason::outputUnwritable,
                       error == EEXIST ? 0 : error);
    }
    // The data is synced; what could still fail is making the new name itself durable.
    if (const int error = out.file.close()) {
        return refused(outcome, Reason::outputUnsynced, error);
    }
    if (const int error = out.syncName()) {
        return refused(outcome, Reason::outputUnsynced, error);
    }
    return outcome;
}

// Opens the image and finds what is to be copied out of it: ok with sectionStart and
// copyLength set.
Outcome findCopy(const char* imagePath, const ExtractOptions& options, OpenedImage& image) {
    Outcome outcome = openImage(imagePath, ImageAccess::read, image, options.stop, options.wait);
    if (!outcome.ok()) return outcome;
    outcome = options.section ? findSection(image, *options.section, outcome) : findModelSection(image, outcome);
    if (!outcome.ok()) return outcome;
    outcome.copyLength = options.length.value_or(outcome.sectionLength);
    if (outcome.copyLength > outcome.sectionLength) {
        return refused(outcome, Reason::lengthPastSection);
    }
    if (outcome.sectionStart + outcome.copyLength > outcome.imageLength) {
        return refused(outcome, Reason::sectionOutsideImage);
    }
    return outcome;
}

}  // namespace

Outcome extractModel(const char* imagePath, const char* outPath, const ExtractOptions& options) {
    OpenedImage image;
    Outcome outcome = findCopy(imagePath, options, image);
    if (!outcome.ok()) return outcome;
    OutputMode mode;
    outcome = checkOutput(image, outPath, options, outcome, mode);
    if (!outcome.ok()) return outcome;
    return writeOut(image, outPath, outcome, options, mode);
}

Outcome extractModelTo(const char* imagePath, int out, const ExtractOptions& options) {
    OpenedImage image;
    Outcome outcome = findCopy(imagePath, options, image);
    if (!outcome.ok()) return outcome;
    const CopyBuffer buffer = obtainCopyBuffer(copyBufferSize, outcome.sectionStart, 0);
    if (!buffer) return refused(outcome, Reason::bufferUnobtainable);
    const CopyResult copy = copyToStream(image.file, outcome.sectionStart, out, outcome.copyLength,
                                         buffer.data, copyBufferSize, options.stop, options.progress);
    return afterCopy(outcome, copy, {Reason::sectionUnreadable, Reason::streamWriteFailed, Reason::stopped});
}

}  // namespace imagegraft
