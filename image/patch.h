#pragma once

// Grafting a model file into an image: the model's bytes overwrite the start of the
// image's first stored section named "model.dlm", in place. Nothing else in the image
// changes and it keeps its length; a refusal writes nothing at all.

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
    imageUnmeasurable,    // its length cannot be had by seeking (a pipe, say)
    imageTooShort,        // imageLength: shorter than the header
    notAnImage,           // the signature is wrong
    wrongHeaderLength,    // found: the header length read
    emptyTable,
    tableOutsideImage,    // tableOffset, tableLength, imageLength
    tableUnobtainable,    // tableLength: no memory for it
    tableUnreadable,      // tableOffset, tableLength, found: bytes read
    wrongFormatByte,      // found: the format byte read
    tableMalformed,       // entryIndex: a field or a name lies outside the table
    noModelSection,       // sectionCount
    modelUnopenable,      // systemError
    modelUnmeasurable,
    modelTooLarge,        // modelLength, sectionLength
    modelEmpty,
    sectionOutsideImage,  // sectionStart, modelLength, imageLength: the image is truncated
    modelUnobtainable,    // modelLength: no memory for it
    modelShortRead,       // modelLength, found: bytes read, systemError
    writeFailed,          // sectionStart, modelLength, systemError: may be partly written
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

// Grafts the model file at modelPath into the image at imagePath. Both are zero-ended
// byte strings handed to the file system as they are. On every refusal the image is
// left byte for byte as it was; only reason writeFailed may leave the section partly
// written. Both files and all buffers are released before it returns.
PatchReport graftModel(const char* imagePath, const char* modelPath);

// graftModel, reduced to its status.
PatchStatus patchModelSection(const char* imagePath, const char* modelPath);

// A short fixed text for the reason ("model larger than the model section").
std::string_view reasonText(PatchReason reason);

// The outcome in plain words, naming the file, the check and the values involved.
std::string describePatch(const PatchReport& report, std::string_view imagePath,
                          std::string_view modelPath);
