// The few C runtime calls the library relies on beyond the standard library.
// On Windows they are the real runtime's (_stat, _chsize, _wfopen, ...); on
// POSIX a thin layer gives the same results: mode bits 0x4000 directory,
// 0x8000 regular file, 0x0100 owner read, errno values unchanged.
//
// Every stream operation of the library and the codec goes through here, so
// that positions are 64-bit on both builds (archives up to 4 GiB - 1) and so
// that tests can inject failures (see runtime_faults.h).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint16_t kModeDirectory = 0x4000;
constexpr uint16_t kModeRegular = 0x8000;
constexpr uint16_t kModeOwnerRead = 0x0100;
constexpr uint16_t kModeOwnerWrite = 0x0080;

struct FileStatus {
    uint16_t mode;  // status encoding as above, permission bits in the low 9
    uint64_t size;
    int64_t modified;  // seconds since 1970-01-01 UTC
};

// Status query; 0 on success, else -1 with errno set.
int RuntimeStat(const char* path, FileStatus* status);
int RuntimeStatWide(const uint16_t* path, FileStatus* status);
// Opens a stream; mode as for fopen ("rb", "wb", "r+b").
FILE* RuntimeOpen(const char* path, const char* mode);
FILE* RuntimeOpenWide(const uint16_t* path, const char* mode);
// Converts a UTF-16 path to the file system's narrow form (UTF-8 on POSIX);
// returns false when it does not fit.
bool RuntimeWideToNarrow(const uint16_t* wide, char* out, size_t outSize);

size_t RuntimeRead(void* buffer, size_t size, FILE* stream);
size_t RuntimeWrite(const void* buffer, size_t size, FILE* stream);
// 0 on success, else -1 (errno set).
int RuntimeSeek(FILE* stream, int64_t offset, int origin);
// Position, or -1 with errno set.
int64_t RuntimeTell(FILE* stream);
int RuntimeFlush(FILE* stream);
int RuntimeClose(FILE* stream);
bool RuntimeAtEnd(FILE* stream);
bool RuntimeHasError(FILE* stream);
// Clears the stream's error and end-of-file indicators, so that a step that
// recovers from a failed call can tell its own success from the old failure.
void RuntimeClearError(FILE* stream);
// Truncates the file of an open stream to length bytes; 0 or -1 with errno.
int RuntimeTruncate(FILE* stream, uint64_t length);
int RuntimeMkdir(const char* path);
int RuntimeChmod(const char* path, uint16_t mode);
int RuntimeSetTimes(const char* path, int64_t accessed, int64_t modified);
int RuntimeAccess(const char* path);  // 0 when the path exists
int RuntimeRemove(const char* path);
char* RuntimeStrdup(const char* text);
