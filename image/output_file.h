#pragma once

// The file an operation makes beside the image and names: an extract's output, the new
// image of a graft into a copy. It is made whole out of sight, as an unnamed file in the
// folder of its name (or, where the file system has none, or no /proc to name one
// through, under a short temporary name there), synced, given its name, and then its
// folder is synced. The folder is opened once, and every name is made, given, removed
// and synced within it: a folder renamed or swapped for a link meanwhile is never written
// to, nor left a file. It never takes the image's name, by any of its names, nor that of
// what is no regular file, nor that of a file that exists unless asked to; one that is
// dropped before it is kept leaves nothing behind.

#include <sys/stat.h>

#include <string>

#include "image/outcome.h"
#include "image/posix_file.h"

namespace imagegraft {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Looks at what outPath names now, against image (the image's stat, taken once its
    // lock was granted), and makes the file. ok; outputIsImage when outPath names the
    // image by any name; outputNotAFile for what is no regular file nor link there;
    // outputExists for a file there unless replace; outputFolderUnwritable with the errno
    // when the file cannot be made in its folder (or the folder opened), outputUnwritable
    // when its permission bits cannot be set. A new file takes the image's permission bits less the
    // umask, as cp gives them; one that replaces another keeps that file's bits exactly.
    Outcome make(const char* outPath, const struct stat& image, bool replace, Outcome outcome);

    // The file made, open for writing.
    const FileHandle& file() const { return file_; }

    // Makes the file durable, gives it its name and makes the name durable. ok;
    // outputWriteFailed when its sync fails; outputIsImage when its name has come to be
    // the image's meanwhile; outputExists when a file took the name meanwhile (unless
    // replace); outputUnwritable when the name cannot be given; outputUnsynced when the
    // file is whole and in place, but its close or its folder's sync failed. On any other
    // reason than outputUnsynced no new file is left.
    Outcome keep(Outcome outcome);

private:
    int create(mode_t mode);
    int createNamed(mode_t mode);
    int nameUnnamed();
    int place();
    bool namesImage() const;

    std::string outPath_;
    std::string outName_;  // the last part of outPath_, its name within folder_
    struct stat image_ {};
    bool replace_ = false;
    FileHandle folder_;
    FileHandle file_;
    std::string name_;  // within folder_, while the file has a temporary name
};

}  // namespace imagegraft
