// The destination side of an extraction. An entry is decoded into a new
// temporary file beside the destination and renamed over it only once it
// decoded and checked sound, so a failure leaves the old file as it was and
// nothing behind. Mode and time go onto the open file before the rename: a
// link swapped in for the destination meanwhile is replaced, never followed,
// and a hard link there is not written through.
#pragma once

#include <cstdint>
#include <cstdio>

struct ExtractTarget {
    const char* destination = nullptr;
    char* tempPath = nullptr;  // heap
    FILE* stream = nullptr;
    bool replacesFile = false;  // a file of that name existed when the entry began
};

// Opens the temporary file for destination. Refuses as opening the
// destination for writing would (a directory, a file without its owner-write
// bit, a directory that cannot take a new file): false with ArchiveError set
// to kOpenWriteFailed.
bool OpenExtractTarget(ExtractTarget* target, const char* destination);

// Sets the entry's permission bits (masked as for a new file) and time on the
// open file, closes it and renames it over the destination. On failure the
// temporary file is removed, the destination left alone, and ArchiveError set
// (kCloseWriteFailed for the close, errno otherwise).
bool CommitExtractTarget(ExtractTarget* target, uint16_t entryMode, int64_t entryTime);

// Closes and removes the temporary file; the destination stays as it was.
// Does nothing for a target that is not open.
void AbandonExtractTarget(ExtractTarget* target);
