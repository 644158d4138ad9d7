// The operations that DoFile dispatches to, one unit each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/extract_target.h"
#include "archive/state.h"

void DoFile();

// Operation 1 and 5: add (archive/add.cpp).
void RunAddOperation(EntryInfo* info);
int32_t AddFile(const char* source, int32_t analysisOption, int32_t deltaDetection, uint32_t blockSize,
                EntryInfo* info);
void CompressFile();
// Told of each entry of RunAddList as its record is complete (status 0; a
// source left out reports zero sizes), and of the one that failed.
using AddEntryReport = void (*)(void* context, size_t index, int32_t status, const EntryInfo& entry);
// Adds sources[i] under names[i] in order, in one session of the archive
// (created when missing), the blocks of consecutive entries coded together
// on the pool. A failure stops the add at that entry: the archive then holds
// the entries before it, byte for byte as their adds one call each would
// have left it, and *added their count. When the commit itself fails the
// call is taken back whole (*added 0). ArchiveError is the first failure.
void RunAddList(const char* archivePath, char* const* sources, const char* const* names, size_t count,
                AddEntryReport report, void* context, size_t* added);
// Operation 2: extract (archive/extract.cpp).
void RunExtractOperation(EntryInfo* info);
void ExtractFile(EntryInfo* info);
void ExtractEntry(int testOnly);
// ExtractEntry in the steps a walk that restores several entries at once
// runs apart: the header read (reading side; CurrentArchive->input is then
// at the first block record), and in order the destination opened (nothing
// with testOnly; the blocks go to CurrentArchive->output), the blocks, and
// the checks and commit. Each returns false with ArchiveError set; a failed
// Open or Finish leaves nothing behind, after a failure in between the
// caller abandons the entry.
struct EntryRestore {
    int64_t recordEnd = 0;
    uint16_t mode = 0;
    uint32_t fileSize = 0;
    uint16_t blockCount = 0;
    int32_t time = 0;
    ExtractTarget target;
};
bool ReadEntryForRestore(EntryRestore* entry);
// Whether the entry's block records are restored: a directory's are only tested.
bool EntryRestoreReadsBlocks(const EntryRestore& entry, int testOnly);
bool OpenEntryRestore(EntryRestore* entry, int testOnly);
// sum: the restored bytes; after: the archive position behind the blocks.
bool FinishEntryRestore(EntryRestore* entry, int testOnly, uint64_t sum, int64_t after);
void AbandonEntryRestore(EntryRestore* entry);
void TestFile(EntryInfo* info);
// Operation 4: list (archive/list.cpp).
void RunListOperation(EntryInfo* info);
// Operation 6: delete, operation 8: compact (archive/delete.cpp, archive/compact.cpp).
void RunDeleteOperation(EntryInfo* info);
void DeleteEntry();
void RunCompactOperation(EntryInfo* info);
void PackArchive(EntryInfo* info);
// Operation 9: header texts (archive/password_update.cpp).
void RunPasswordUpdateOperation(EntryInfo* info);
void UpdateHeaderTexts();
// Operation 10: deleted size (archive/queries.cpp).
void RunDeletedSizeOperation(EntryInfo* info);
// Operation 11: check and repair (archive/check.cpp).
void RunCheckOperation(EntryInfo* info);
void CheckArchive();
int CheckEntry();
int64_t FindNextMarker(int keepPosition);
