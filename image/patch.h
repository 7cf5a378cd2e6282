#pragma once

// Grafting a model file into an image: the model's bytes overwrite the start of the
// image's first stored section named "model.dlm", in place. Nothing else in the image
// changes and it keeps its length; a refusal writes nothing at all.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "image/layout.h"

// 0 when the model's bytes were written into the image, 1 in every other case.
using PatchStatus = int;

enum class PatchReason {
    grafted,
    imageUnopenable,      // systemError
    imageUnopenableToRead,  // systemError: opening it read-only (check, list, extract) failed
    imageUnmeasurable,    // systemError: its length cannot be had (a pipe, say)
    imageLocked,          // another graft or tool held its lock for longer than lockWait
    lockFailed,           // systemError
    imageTooShort,        // imageLength: shorter than the header
    imageUnreadable,      // systemError: reading the header failed
    notAnImage,           // the signature is wrong
    wrongHeaderLength,    // found: the header length read
    emptyTable,
    tableOutsideImage,    // tableOffset, tableLength, imageLength
    tableUnobtainable,    // tableLength: no memory for it
    tableUnreadable,      // tableOffset, tableLength, found: bytes read, systemError
    wrongFormatByte,      // found: the format byte read
    tableMalformed,       // entryIndex: a field or a name lies outside the table
    noModelSection,       // sectionCount
    modelUnopenable,      // systemError
    modelNotAFile,        // a pipe or a socket, which would block the caller
    modelUnmeasurable,    // systemError when a call failed
    modelTooLarge,        // modelLength, sectionLength
    modelEmpty,
    modelUnreadable,      // systemError: the read that tells empty from unmeasurable failed
    sectionOutsideImage,  // sectionStart, modelLength, imageLength: the image is truncated
    modelOverlapsTable,   // sectionStart, modelLength, tableOffset, tableLength
    modelTooLongToHold,   // modelLength: no regular file, and longer than wholeModelLimit
    modelUnobtainable,    // modelLength: no memory for it
    modelShortRead,       // modelLength, found: bytes read, systemError; nothing written
    // The reasons below come after writing began: the section may be partly written.
    modelFailedMidway,    // modelLength, found: bytes written, systemError
    writeFailed,          // sectionStart, modelLength, found: bytes written, systemError
    syncFailed,           // systemError
    closeFailed,          // systemError
    // The reasons of an extract of the model section into an output file; the image is
    // only read, and no output file is left behind.
    outputExists,         // the output file exists and may not be replaced
    outputUnwritable,     // systemError: the output file cannot be made or named
    outputWriteFailed,    // systemError, found: bytes written
    lengthPastSection,    // modelLength: the length asked for, sectionLength
    sectionUnreadable,    // sectionStart, found: bytes read, systemError
};

// Why a graft was done or refused, with the values that decided it. Fields that the
// reason does not use are zero.
struct PatchReport {
    PatchReason reason = PatchReason::grafted;
    int systemError = 0;  // errno of the failed file operation, 0 when there was none
    std::uint64_t imageLength = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t tableLength = 0;
    std::uint64_t sectionCount = 0;
    std::uint64_t entryIndex = 0;
    std::uint64_t sectionStart = 0;
    std::uint64_t sectionLength = 0;
    std::uint64_t modelLength = 0;
    std::uint64_t found = 0;

    bool grafted() const { return reason == PatchReason::grafted; }
};

// Length in bytes of an open stream, found by seeking to its end; the stream is left
// where it was. -1 when the length cannot be had or the stream cannot be put back.
std::int64_t streamLength(std::FILE* stream);

// A model up to this length is read whole before anything is written, so that a model
// which cannot be read whole leaves the image as it was. A longer one, only ever a
// regular file, is copied through one buffer of copyBufferSize bytes; should it yield
// less than it measured, the copy stops and the section may be partly written.
inline constexpr std::uint64_t wholeModelLimit = std::uint64_t{16} << 20;
inline constexpr std::size_t copyBufferSize = std::size_t{64} << 10;

// The graft holds an exclusive flock on the image from before it reads the header
// until the image is closed; it waits this long for another holder, then refuses.
inline constexpr std::chrono::milliseconds lockWait{5000};

struct GraftOptions {
    bool sync = false;       // make the write durable (fdatasync) before reporting a graft
    bool checkOnly = false;  // every check of a graft, the image opened read-only and
                             // under a shared lock, and nothing written
};

// Grafts the model file at modelPath into the image at imagePath. Both are zero-ended
// byte strings handed to the file system as they are. On every refusal the image is
// left byte for byte as it was; only the reasons from modelFailedMidway on may leave
// the section partly written, and never anything outside it. Both files and all buffers
// are released before it returns.
PatchReport graftModel(const char* imagePath, const char* modelPath);
PatchReport graftModel(const char* imagePath, const char* modelPath, const GraftOptions& options);

// True for the reasons that come after writing began.
bool mayBePartlyWritten(PatchReason reason);

// graftModel, reduced to its status.
PatchStatus patchModelSection(const char* imagePath, const char* modelPath);

// A short fixed text for the reason ("model larger than the model section").
std::string_view reasonText(PatchReason reason);

// A count in words, as the messages give it: "1 byte", "600 bytes".
std::string byteCount(std::uint64_t count);

// The outcome in plain words, naming the file, the check and the values involved.
std::string describePatch(const PatchReport& report, std::string_view imagePath,
                          std::string_view modelPath);
