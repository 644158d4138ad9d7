/* qvt.h: the archive library's public interface, usable from C and C++.
 *
 * Ten functions with C linkage are exported by name from libqvt and from
 * Dravonel.exe (32-bit cdecl there); QVT_ErrorText, the eleventh, is
 * exported from libqvt only, and is linked into every program that uses the
 * static library.
 *
 * Status values. Every function returns 0 on success, a negative value of
 * the library's own (see QVT_ErrorText for all of them: -14 entry not found,
 * -15 archive damaged, -2 checksum mismatch, -18 null argument, ...) or a
 * positive C runtime errno value passed on unchanged (2 no such file,
 * 28 disk full, ...). QVT_ErrorText gives the English text of any of them.
 *
 * Each call is one whole operation on one archive file: it opens the file,
 * works and closes it again; nothing stays open between calls. Paths and
 * entry names are byte strings (the ANSI code page on Windows, normally UTF-8
 * on Linux); names are compared byte for byte, case-sensitively, and several
 * entries may share a name (every search takes the first live one).
 *
 * Thread safety:
 * Every function may be called from any thread, on the same archive or on
 * different ones. The calls take turns: one process-wide lock is held for
 * the whole of each call, so a call never sees another's state and behaves
 * exactly as it would alone; a second thread simply waits. The status a
 * call returns is its own. Inside one call the blocks of an entry are coded
 * on several threads (QVT_THREADS=N sets how many; by default the number of
 * cores, at most 8); the archive and the files written are the same bytes
 * for every count. Another process writing the same archive is kept out by
 * the archive's own lock, not by this one.
 *
 * Password:
 * An archive's password keeps casual readers out and nothing more. The
 * stored bytes are XORed with the password repeated, and the header's
 * password text (the ET text of the list) is a reversible scrambling of the
 * password the archive was made with: anyone with the file can recover the
 * password and the data. The library does not compare a password with that
 * text (entries keep the password they were added with, whatever the
 * header says later); a wrong password shows up only as a block checksum
 * failure (-2), which some wrong passwords on small or incompressible
 * entries pass. Callers that need a firm answer compare the password with
 * the header text first, as qvt does.
 */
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
/* Exported from libqvt; Dravonel.exe keeps its ten exports. */
#if defined(_WIN32)
#define QVT_LIB_API
#else
#define QVT_LIB_API QVT_API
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

/* Several processes may use one archive at once. Each call locks the archive
 * for its whole run: shared for the calls that only read it (list, extract,
 * exists, deleted size, a check without repair), exclusive for those that
 * change it. A call that cannot have the lock within 10 seconds returns -21
 * ("the archive is in use") and changes nothing.
 * A crash or power loss during a call leaves the archive as it was before the
 * call or as the call leaves it: new records reach the disk before the header
 * that counts them, and the header is synced after. QVT_CompressArchive, and
 * a repair that removes bytes, write the new archive beside the old one (the
 * archive's name + ".compact-tmp" or ".repair-tmp"), sync it and rename it
 * over the old one; they need free space for that copy, and without it they
 * return 28 with the archive unchanged. A scratch file a crash left behind
 * holds nothing the archive needs: the next call that changes the archive
 * removes it, and it carries no archive header until it is complete, so it
 * is never read as an archive. Extraction decodes each file into an
 * owner-only ".qvt-part-XXXXXX" file beside its destination and renames it
 * into place once it checked sound; one that a crash left behind holds part
 * of an entry, is never renamed into place and may be removed (the library
 * cannot tell it from another process's extraction in progress, so it leaves
 * it). */

/* Adds one file or one directory record to the archive, creating the
 * archive when it does not exist. sourcePath is the file or directory to
 * read (at most 516 bytes, like every path argument); entryName is the name
 * it is stored under (at most 2067 bytes; the library gives it no structure
 * and does not descend into directories).
 * password (not null; "" for none) scrambles the stored bytes; on a new
 * archive it is also recorded in scrambled form in the header. result must
 * not be null: on success it receives the stored and uncompressed byte counts
 * and the source's modification time, after a failure zeros.
 * stopFilePath, when not null, names a file that cancels the add: it is
 * looked for before each 1 MiB block, and when it exists the add stops, the
 * file is removed and the call returns -16. The unfinished record is then
 * cut off by compacting the archive, which also drops the bytes of entries
 * deleted earlier; the entries it held before the call stay. After a full
 * disk (28) the unfinished record is cut off the same way.
 * Returns 0, -18 for a null argument, -17 for a path or name too long, -20
 * when the source is the archive itself, -19 when the archive or the file
 * would pass 4 GiB - 1 bytes, 2 (or another errno) when the source cannot be
 * read, -15 / -7 when the existing archive is damaged or of another version. */
QVT_API int32_t QVT_CALL QVT_AddFile(const char* archivePath, const char* sourcePath, const char* entryName,
                                     const char* password, QvtAddResult* result, const char* stopFilePath);

/* QVT_AddFile with the source path in UTF-16 (NUL-terminated, at most 1033
 * units). On Windows it reaches files whose names the ANSI code page cannot
 * spell. On Linux the path is converted to UTF-8 before it is opened, so
 * both variants open the same file for the same name. entryName stays a
 * byte string in both. */
QVT_API int32_t QVT_CALL QVT_AddFileW(const char* archivePath, const uint16_t* sourcePath,
                                      const char* entryName, const char* password, QvtAddResult* result,
                                      const char* stopFilePath);

/* Marks the first live entry named entryName as deleted. Its bytes stay in
 * the file (counted by QVT_GetCumulatedDeletedSize) until QVT_CompressArchive.
 * A name that no live entry has is success: 0, nothing changed. */
QVT_API int32_t QVT_CALL QVT_DeleteFile(const char* archivePath, const char* entryName);

/* Removes the deleted entries' bytes from the archive and cuts off anything
 * behind its last entry (left by an interrupted add). An archive with
 * nothing to remove is left as it is; returns 0 in both cases. The compacted
 * archive is written as a copy and renamed over the original (see above):
 * after any failure the archive is exactly as it was. */
QVT_API int32_t QVT_CALL QVT_CompressArchive(const char* archivePath);

/* Lists the archive. listText must not be null; *listText is set to NULL
 * first and, on success, to a NUL-terminated text the caller owns:
 *
 *   <ET>stored password</ET><PT>stored PT text</PT><ARList><Line><FN>name</FN>
 *   <TS>mtime</TS><OS>size</OS><CS>record length</CS><FT>0|1</FT></Line>\n
 *   ...</ARList>
 *
 * (one <Line>...</Line> per live entry in file order, each ending in a line
 * feed, with no other white space; the line is broken here only to fit).
 * ET and PT are the header texts in their stored, scrambled form. FN is the
 * name with <, > and & escaped as &lt; &gt; &amp;; TS the modification time
 * (seconds since 1970 UTC), OS the file's size, CS the bytes its record takes
 * in the archive, FT 1 for a directory record and 0 for a file, all decimal.
 * A damaged or cut-short archive lists the entries read before the damage,
 * with status 0 (QVT_CheckArchiveFile tells damage apart). After a failure
 * *listText is NULL or a partial text: free it in either case.
 *
 * Freeing: the text comes from the C runtime's malloc of the module that
 * holds the library. With libqvt, release it with free(). With Dravonel.exe
 * that is msvcrt.dll's malloc: a program linked against the same msvcrt.dll
 * (MinGW's default) calls free(); a program built with another C runtime
 * (MSVC's, UCRT) must not, and releases it with msvcrt.dll's own free, e.g.
 * ((void (__cdecl*)(void*))GetProcAddress(GetModuleHandleA("msvcrt.dll"),
 * "free"))(text). */
QVT_API int32_t QVT_CALL QVT_ListFile(const char* archivePath, char** listText);

/* *exists (must not be null) becomes 1 when a live entry named entryName
 * exists, else 0. An archive that cannot be opened (missing, not an archive)
 * holds no such entry: 0 with *exists 0; one another process holds locked
 * gives -21. Damage met while searching is returned as -15 / -5. */
QVT_API int32_t QVT_CALL QVT_CheckFileExisted(const char* archivePath, const char* entryName,
                                              int32_t* exists);

/* Rewrites the header's two texts: the stored password becomes the
 * scrambled form of password (at most 36 bytes are kept) and the PT text
 * that of ptText (at most 20). The entries' bytes are not touched: they stay
 * readable with the password they were added with only. Both must not be
 * null ("" for empty). */
QVT_API int32_t QVT_CALL QVT_UpdatePassword(const char* archivePath, const char* ptText,
                                            const char* password);

/* *deletedSize (must not be null) receives the number of stored bytes held
 * by deleted entries, which QVT_CompressArchive would free; 0 after a
 * failure. */
QVT_API int32_t QVT_CALL QVT_GetCumulatedDeletedSize(const char* archivePath, uint32_t* deletedSize);

/* Checks the archive's structure by walking every record, and with
 * testEntries != 0 also decodes every live file with password and compares
 * checksums (nothing is written). With repair != 0 a damaged stretch is
 * turned into a deleted placeholder record named "-XX-" and the header's
 * count corrected, so the entries before and after it are readable again.
 * result (must not be null) is filled on success only: damage found is
 * reported there (damagedRecords, testFailures), not as the status. */
QVT_API int32_t QVT_CALL QVT_CheckArchiveFile(const char* archivePath, int32_t repair, int32_t testEntries,
                                              const char* password, QvtCheckResult* result);

/* Extracts the first live entry named entryName to destinationPath (the full
 * path of the file to write, not a directory), creating missing parent
 * directories. A directory entry creates that directory. A name that no live
 * entry has is success: 0 and no file is written. A wrong password or damaged
 * data gives -2 (checksum mismatch) or -15; an existing file at the
 * destination is replaced. password must not be null ("" for none). */
QVT_API int32_t QVT_CALL QVT_ExtractFile(const char* archivePath, const char* entryName,
                                         const char* destinationPath, const char* password);

/* The English text of a status value returned by the functions above: a
 * static string that the caller must not free or change, never NULL, for
 * every value (errno values get the C runtime's text, unknown values
 * "unknown error"). */
QVT_LIB_API const char* QVT_CALL QVT_ErrorText(int32_t status);

#ifdef __cplusplus
}
#endif

#endif
