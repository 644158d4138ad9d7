// When a file record is sound: one rule for the walk, check, repair and
// extraction. A file record's block records must decode to exactly its
// fileSize; a record that says otherwise is damage, never an entry.
#pragma once

#include <cstdint>

// What the record's header alone can tell: a live file record has at least
// one block record (an empty file has one empty block) and no more bytes
// than its blocks can hold; a directory has none. A record whose header was
// rewritten before its blocks were (an add cut short) fails this.
bool RecordHeaderSizesAgree(uint16_t entryMode, uint32_t deletedFlag, uint32_t fileSize, uint16_t blockCount);

// After the block records were stepped over (storedKnown: the bytes the
// stored blocks among them hold, allStored: every block was stored), or
// decoded (decoded: the bytes they gave, allStored true): whether they give
// exactly fileSize bytes, as far as their headers can tell.
bool RecordBlocksGiveFileSize(uint32_t fileSize, uint64_t storedKnown, bool allStored);
