/* The checked floor: the least a graft that checks what it writes into can do, in C, with
 * the graft's system calls in the graft's order. The image opened, locked, measured and
 * named again (the same file); its mark looked for without asking for its bytes (an
 * unfinished atomic graft would have left one); its header read and checked (signature,
 * length, a table inside the image) and its table's fixed part and entries read; the
 * entries walked to the first stored section named "model.dlm", their names found in the
 * name list; the model opened and measured and checked to fit (the section, the image's
 * end, the table); up to 16 MiB read through first; a model that fits the buffer written
 * from it, a longer one copied through it. Thirteen system calls for a model of up to
 * 64 KiB. Shared by the library benchmark (bench/graft_bench.cpp) and the host's floor
 * module (checked_copy.c), so that both compare the graft with one floor. */
#ifndef IMAGEGRAFT_CHECKED_FLOOR_H
#define IMAGEGRAFT_CHECKED_FLOOR_H

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

enum { checkedPiece = 64 * 1024, checkedTableHead = 60 + 255 * 16 };

static unsigned checkedU32(const unsigned char* at) {
    return (unsigned)at[0] | (unsigned)at[1] << 8 | (unsigned)at[2] << 16 | (unsigned)at[3] << 24;
}

/* Where the model section starts, and how long it is: 0 when the table has none or
 * breaks its layout. */
static int checkedFind(const unsigned char* table, size_t length, unsigned long long* start, unsigned long long* room) {
    static const char name[] = "model.dlm";
    unsigned long long offset = 24;
    size_t names, i;
    if (length < 60 || table[2] != 3) return 0;
    names = checkedU32(table + 48);
    for (i = 0; i < table[3]; ++i) {
        const size_t entry = 60 + 16 * i;
        const unsigned char* end;
        unsigned sectionLength;
        int stored;
        if (entry + 16 > length || names >= length) return 0;
        end = (const unsigned char*)memchr(table + names, 0, length - names);
        if (end == NULL) return 0;
        sectionLength = checkedU32(table + entry + 4);
        stored = (table[entry] & 0x20) != 0 && sectionLength > 0;
        if (stored && (size_t)(end - table) - names == sizeof name - 1 &&
            memcmp(table + names, name, sizeof name - 1) == 0) {
            *start = offset;
            *room = sectionLength;
            return 1;
        }
        if (stored) offset += sectionLength;
        names = (size_t)(end - table) + 1;
    }
    return 0;
}

/* 1 when the model at modelPath was grafted into the image at imagePath through buffer,
 * of checkedPiece bytes; table is checkedTableHead bytes. */
static int checkedGraft(const char* imagePath, const char* modelPath, unsigned char* buffer, unsigned char* table) {
    unsigned char header[24];
    struct stat info, named;
    unsigned long long start = 0, room = 0, imageLength = 0;
    unsigned tableOffset = 0, tableLength = 0;
    off_t length = 0, at;
    size_t headLength = 0;
    int done, model = -1;
    const int image = open(imagePath, O_RDWR | O_CLOEXEC);
    if (image < 0) return 0;
    done = flock(image, LOCK_EX) == 0 && fstat(image, &info) == 0 && lstat(imagePath, &named) == 0 &&
           info.st_dev == named.st_dev && info.st_ino == named.st_ino &&
           fgetxattr(image, "user.imagegraft.journal", NULL, 0) < 0 && errno == ENODATA &&
           pread(image, header, sizeof header, 0) == (ssize_t)sizeof header;
    if (done) {
        imageLength = (unsigned long long)info.st_size;
        tableOffset = checkedU32(header + 12);
        tableLength = checkedU32(header + 16);
        headLength = tableLength < (unsigned)checkedTableHead ? tableLength : (unsigned)checkedTableHead;
        done = checkedU32(header) == 24 && memcmp(header + 4, "RTTa02", 7) == 0 && tableLength > 0 &&
               (unsigned long long)tableOffset + tableLength <= imageLength &&
               pread(image, table, headLength, tableOffset) == (ssize_t)headLength &&
               checkedFind(table, headLength, &start, &room);
    }
    if (done) model = open(modelPath, O_RDONLY | O_CLOEXEC);
    done = model >= 0 && fstat(model, &info) == 0 && S_ISREG(info.st_mode);
    if (done) {
        length = info.st_size;
        done = length > 0 && (unsigned long long)length <= room && start + (unsigned long long)length <= imageLength &&
               (tableOffset < start || tableOffset - start >= (unsigned long long)length) &&
               (tableOffset >= start || tableOffset + (unsigned long long)tableLength <= start);
    }
    if (done && length <= checkedPiece) {
        done = pread(model, buffer, (size_t)length, 0) == length && close(model) == 0;
        model = -1;
        done = done && pwrite(image, buffer, (size_t)length, (off_t)start) == length;
    } else {
        for (at = 0; done && length <= 16 * 1024 * 1024 && at < length; at += checkedPiece) {
            const size_t count = (size_t)(length - at < (off_t)checkedPiece ? length - at : (off_t)checkedPiece);
            done = pread(model, buffer, count, at) == (ssize_t)count;
        }
        for (at = 0; done && at < length; at += checkedPiece) {
            const size_t count = (size_t)(length - at < (off_t)checkedPiece ? length - at : (off_t)checkedPiece);
            done = pread(model, buffer, count, at) == (ssize_t)count &&
                   pwrite(image, buffer, count, (off_t)start + at) == (ssize_t)count;
        }
    }
    if (model >= 0) close(model);
    return close(image) == 0 && done;
}

#endif
