// What makes a file record sound beyond its blocks' own checksums: its blocks
// decode to exactly the fileSize its header states. A record that falls short
// (a header rewritten before its data was complete) or runs over is damage,
// never a success with a short or long file. Directory records decode nothing
// and their fileSize is the status query's, so the rule is for files only.
#pragma once

#include <cstdint>

#include "codec/block_codec.h"
#include "platform/runtime.h"

inline bool DecodedSizeMatchesRecord(uint16_t entryMode, uint32_t fileSize, uint64_t decodedBytes) {
    if ((entryMode & kModeDirectory) != 0) return true;
    return decodedBytes == fileSize;
}

// What a record's header alone can tell (the walk of check and repair): a
// live file record has at least one block record (an empty file has one empty
// block) and no more bytes than its blocks can hold; a directory has none. A
// record whose first header was written before its blocks (an add cut short)
// fails this. Deleted records are never extracted, so any header passes.
inline bool RecordHeaderSizesAgree(uint16_t entryMode, uint32_t deletedFlag, uint32_t fileSize,
                                   uint16_t blockCount) {
    if (deletedFlag != 0) return true;
    if ((entryMode & kModeDirectory) != 0) return blockCount == 0;
    if (blockCount == 0) return false;
    return static_cast<uint64_t>(fileSize) <= static_cast<uint64_t>(blockCount) * kMaxBlockSize;
}

// After stepping over a record's block records without decoding them: the
// stored ones hold storedBytes; when every block is stored that is exactly
// what they decode to, otherwise a lower bound.
inline bool StoredBlocksFitRecord(uint32_t fileSize, uint64_t storedBytes, bool allStored) {
    return allStored ? storedBytes == fileSize : storedBytes <= fileSize;
}
