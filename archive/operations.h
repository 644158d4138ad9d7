// The operations that DoFile dispatches to, one unit each.
#pragma once

#include "archive/state.h"

void DoFile();

// Operation 1 and 5: add (archive/add.cpp).
void RunAddOperation(EntryInfo* info);
int32_t AddFile(const char* source, int32_t analysisOption, int32_t deltaDetection, uint32_t blockSize,
                EntryInfo* info);
void CompressFile();
// Operation 2: extract (archive/extract.cpp).
void RunExtractOperation(EntryInfo* info);
void ExtractFile(EntryInfo* info);
void ExtractEntry(int testOnly);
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
