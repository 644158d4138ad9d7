// Small helpers shared by the operations of this library's own units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/state.h"

// Copies an archive path argument into a kPathBufferSize buffer. Sets
// ArchiveError (kInvalidArgument for null, kPathTooLong when it does not fit)
// and returns false on failure.
bool CopyArchivePath(const char* path, char* buffer);

// For each entry name in args[1..]: FindFile, then action on the record found.
// A name that no live record has is skipped with ArchiveError cleared; any
// other error stops the loop and stays set.
void ForEachNamedEntry(EntryInfo* info, void (*action)(EntryInfo* info));

// errno after a failed stream call, never 0: a stream that reports an error
// must not end as success.
int32_t StreamErrno();

// ListAllFile for an infos array of `capacity` records: a walk that would need
// more records than the array holds ends with kUnexpectedEof, as if the file
// had ended there (callers size the array by what the file can hold).
void ListAllFileLimited(EntryInfo** infos, uint32_t capacity);

// Index (0-based, in file order) of the record FindFile or FindFirstDeleted
// last positioned at.
uint32_t LastFoundIndex();

// Length of the file behind a stream, or -1 with ArchiveError set; the
// position is kept.
int64_t StreamLength(FILE* stream);

// Test hook: allocations of the library larger than limit fail as if the heap
// were exhausted (0, the default, sets no limit).
void ArchiveFailAllocationsAbove(size_t limit);
