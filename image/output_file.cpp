#include "image/output_file.h"

#include <cerrno>
#include <string>
#include <string_view>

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

// What the output will be made with: the permission bits, and whether it replaces a file
// there, whose bits it then keeps exactly.
struct OutputMode {
    mode_t bits = 0;
    bool replacing = false;
};

// What outPath names now: nothing, the image itself, or another file to keep or replace.
Outcome checkOutput(const char* outPath, const struct stat& image, bool replace, Outcome outcome, OutputMode& mode) {
    struct stat target {};
    const bool leads = statPath(outPath, target, true) == 0;
    if (leads && sameFile(target, image)) return refused(outcome, Reason::outputIsImage);
    mode.bits = image.st_mode & 0777;
    struct stat name {};
    if (statPath(outPath, name, false) != 0) return outcome;
    // What replaces OUT is a regular file: a device, a pipe, a socket or a folder at the
    // name would be replaced by one (/dev/null among them), and is refused instead, with
    // --force or without. A link is replaced itself, never what it leads to; one that leads
    // to such a file (/dev/stdout to a pipe or a terminal) is refused as that file is, since
    // whoever named it meant what it leads to. A folder is told from the others (EISDIR): a
    // name of a file in it was likely meant.
    if (!S_ISREG(name.st_mode) && !S_ISLNK(name.st_mode)) {
        return refused(outcome, Reason::outputNotAFile, S_ISDIR(name.st_mode) ? EISDIR : 0);
    }
    if (S_ISLNK(name.st_mode) && leads && !S_ISREG(target.st_mode)) {
        return refused(outcome, Reason::outputNotAFile, S_ISDIR(target.st_mode) ? EISDIR : 0);
    }
    if (!replace) return refused(outcome, Reason::outputExists);
    if (S_ISREG(name.st_mode)) mode = {static_cast<mode_t>(name.st_mode & 07777), true};
    return outcome;
}

}  // namespace

OutputFile::~OutputFile() {
    // A removal that fails leaves a file that was never put in place; the refusal
    // already said what failed first.
    if (!name_.empty()) (void)removeFileIn(folder_, name_.c_str());
}

Outcome OutputFile::make(const char* outPath, const struct stat& image, bool replace, Outcome outcome) {
    outPath_ = outPath;
    outName_ = std::string(namePart(outPath));
    image_ = image;
    replace_ = replace;
    OutputMode mode;
    outcome = checkOutput(outPath, image, replace, outcome, mode);
    if (!outcome.ok()) return outcome;
    if (const int error = create(mode.bits)) return refused(outcome, Reason::outputFolderUnwritable, error);
    // A new file has its bits less the umask; one that replaces another keeps that
    // file's bits exactly.
    if (mode.replacing) {
        if (const int error = changeMode(file_, mode.bits)) return refused(outcome, Reason::outputUnwritable, error);
    }
    return outcome;
}

Outcome OutputFile::keep(Outcome outcome) {
    // On disk before it takes the name: a crash must not leave an empty file there.
    if (const int error = syncFile(file_)) return refused(outcome, Reason::outputWriteFailed, error);
    // Replacing OUT: never the image, however its name came to be there.
    if (replace_ && namesImage()) return refused(outcome, Reason::outputIsImage);
    if (const int error = place()) {
        return refused(outcome, error == EEXIST ? Reason::outputExists : Reason::outputUnwritable,
                       error == EEXIST ? 0 : error);
    }
    // The data is synced; what could still fail is making the new name itself durable.
    if (const int error = file_.close()) return refused(outcome, Reason::outputUnsynced, error);
    if (const int error = syncFolder(folder_)) return refused(outcome, Reason::outputUnsynced, error);
    return outcome;
}

int OutputFile::create(mode_t mode) {
    if (const int error = openFolderOf(outPath_.c_str(), folder_)) return error;
    // An unnamed file is given its name through /proc: without it (a chroot, a small
    // container) a named one is made from the start.
    if (!canNameUnnamedFiles()) return createNamed(mode);
    const int error = createUnnamedFileIn(folder_, mode, file_);
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return error;
    return createNamed(mode);  // no unnamed files on this file system
}

int OutputFile::createNamed(mode_t mode) {
    int error = EEXIST;
    for (unsigned attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
        const std::string candidate = temporaryName(attempt);
        error = createFileIn(folder_, candidate.c_str(), mode, file_);
        if (error == 0) name_ = candidate;
    }
    return error;
}

int OutputFile::nameUnnamed() {
    int error = EEXIST;
    for (unsigned attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
        const std::string candidate = temporaryName(attempt);
        error = linkOpenFileIn(file_, folder_, candidate.c_str());
        if (error == 0) name_ = candidate;
    }
    return error;
}

// Gives the whole file its name: never over an existing file unless replace_.
int OutputFile::place() {
    if (name_.empty()) {
        if (!replace_) return linkOpenFileIn(file_, folder_, outName_.c_str());
        // A name of its own first, then over the old file in one rename.
        if (const int error = nameUnnamed()) return error;
    }
    if (const int error = renameFileIn(folder_, name_.c_str(), outName_.c_str(), replace_)) return error;
    name_.clear();
    return 0;
}

// Whether the name the output has in the folder held is the image's: a name made there
// since it was first looked at, or a folder swapped before it was opened, would have the
// image replaced.
bool OutputFile::namesImage() const {
    struct stat named {};
    return statIn(folder_, outName_.c_str(), named) == 0 && sameFile(named, image_);
}

}  // namespace imagegraft
