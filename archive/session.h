// Archive sessions and the primitives that read and write the format.
#pragma once

#include <cstdint>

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
void ReadArchiveHeader();
void WriteArchiveHeader();
void ReadEntryHeader();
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
