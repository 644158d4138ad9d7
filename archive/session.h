// Archive sessions and the primitives that read and write the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/state.h"

// Open modes.
enum OpenModeValue {
    kModeCreate = 1,
    kModeRead = 2,
    kModeList3 = 3,
    kModeList = 4,
    kModeUpdate = 5,
    kModeDelete = 6,
    kModeCompact = 8,
    kModeDeletedSize = 10,
    kModeCheck = 11,
};

extern const uint8_t EntryMarker[kEntryMarkerSize];

int32_t OpenArchive(int32_t mode, const char* path, EntryInfo* info);
void CloseArchive(EntryInfo* info);
// The close of this session writes nothing: after a failure that left the
// file as it was before the call, or after the file was replaced whole.
void SkipCloseWrites();
// Puts the complete archive at tempPath (open as temp, written and synced)
// in place of the session's file by one durable rename; the lock is held
// throughout (on Windows, where open files cannot be renamed over, the
// files are closed for the rename and the new one opened and locked again).
// keepOpen: the session goes on with the new file; else its streams are
// closed and its close writes nothing. On failure the archive is as it was,
// temp is closed and removed and ArchiveError is set.
bool ReplaceArchiveFile(FILE* temp, const char* tempPath, bool keepOpen);
// Appends the bytes [from, from + length) of in to out through buffer.
bool CopyArchiveRange(FILE* in, int64_t from, int64_t length, FILE* out, uint8_t* buffer, size_t bufferSize);
// Scratch files of a whole-file rewrite: the archive's name plus a suffix.
// Only a holder of the archive's exclusive lock writes one, and every writer
// removes one that a crash left behind as it opens the archive.
constexpr char kCompactScratchSuffix[] = ".compact-tmp";
constexpr char kRepairScratchSuffix[] = ".repair-tmp";
// Name of the scratch file beside the archive for a whole-file rewrite.
bool ScratchPathFor(const char* path, const char* suffix, char* out, size_t outSize);
// Creates the scratch file (its name in scratch, of scratchSize bytes) as a
// new file and writes a header of zeros: until the finished header is written
// over them, no reader takes the file for an archive. Null with ArchiveError
// set on failure.
FILE* CreateScratchFile(const char* suffix, char* scratch, size_t scratchSize);
void ReadArchiveHeader();
void WriteArchiveHeader();
void ReadEntryHeader();
// ReadEntryHeader at the input's position, which *start receives: false with
// ArchiveError set when either fails.
bool ReadEntryHeaderAt(int64_t* start);
void WriteEntryHeader(int useEntryName);
void SkipEntry(EntryInfo* info);
void ListAllFile(EntryInfo** infos);
void FindFile(const char* name, EntryInfo* info);
int FindFirstDeleted(EntryInfo* info);

// Stored form of the ET and PT texts; returns a new heap string.
char* ScrambleText(const char* text, uint32_t key);
extern const uint32_t kScrambleKeyEt;
extern const uint32_t kScrambleKeyPt;

// Allocation helpers: every failure sets ArchiveError to -1 and returns null.
void* ArchiveAlloc(size_t size);
void ArchiveFree(void* block);
