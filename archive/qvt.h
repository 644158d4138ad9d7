/* Public interface of the archive library: ten functions with C linkage,
 * exported by name from libqvt and from Dravonel.exe. Usable from C and C++.
 * Every function returns 0 on success or the library's error value (see the
 * table in archive/errors.h: negative codes are the library's own, positive
 * ones are C runtime errno values). */
#ifndef QVT_H
#define QVT_H

#include <stdint.h>

/* The library's version; the build reads it from here. */
#define QVT_VERSION_MAJOR 1
#define QVT_VERSION_MINOR 0
#define QVT_VERSION_PATCH 0
#define QVT_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QVT_API __declspec(dllexport)
#define QVT_CALL __cdecl
#else
#define QVT_API __attribute__((visibility("default")))
#define QVT_CALL
#endif

/* Result of an add: three 32-bit values, in this order. */
typedef struct QvtAddResult {
    uint32_t totalStored; /* stored bytes written by the call */
    uint32_t totalSize;   /* uncompressed bytes of the added files */
    int32_t lastTime;     /* modification time of the last added file */
} QvtAddResult;

/* Result of a check: seven 32-bit values, in this order. */
typedef struct QvtCheckResult {
    int32_t headerCount;      /* entry count the header claimed */
    int32_t walkedRecords;    /* records found by the walk */
    int32_t fileRecords;      /* live file records */
    int32_t directoryRecords; /* live directory records */
    int32_t reservedCount;    /* always 0 */
    int32_t damagedRecords;   /* damaged stretches found */
    int32_t testFailures;     /* entries that failed their test */
} QvtCheckResult;

QVT_API int32_t QVT_CALL QVT_AddFile(const char* archivePath, const char* sourcePath, const char* entryName,
                                     const char* password, QvtAddResult* result, const char* stopFilePath);
QVT_API int32_t QVT_CALL QVT_AddFileW(const char* archivePath, const uint16_t* sourcePath,
                                      const char* entryName, const char* password, QvtAddResult* result,
                                      const char* stopFilePath);
QVT_API int32_t QVT_CALL QVT_DeleteFile(const char* archivePath, const char* entryName);
QVT_API int32_t QVT_CALL QVT_CompressArchive(const char* archivePath);
/* *listText receives a heap copy of the list text (release it with free), or NULL. */
QVT_API int32_t QVT_CALL QVT_ListFile(const char* archivePath, char** listText);
QVT_API int32_t QVT_CALL QVT_CheckFileExisted(const char* archivePath, const char* entryName,
                                              int32_t* exists);
QVT_API int32_t QVT_CALL QVT_UpdatePassword(const char* archivePath, const char* ptText,
                                            const char* password);
QVT_API int32_t QVT_CALL QVT_GetCumulatedDeletedSize(const char* archivePath, uint32_t* deletedSize);
QVT_API int32_t QVT_CALL QVT_CheckArchiveFile(const char* archivePath, int32_t repair, int32_t testEntries,
                                              const char* password, QvtCheckResult* result);
QVT_API int32_t QVT_CALL QVT_ExtractFile(const char* archivePath, const char* entryName,
                                         const char* destinationPath, const char* password);

#ifdef __cplusplus
}
#endif

#endif
