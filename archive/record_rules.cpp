/*
 * Judges a file record by arithmetic on numbers the caller has already read; neither function
 * touches the stream or sets ArchiveError.
 */
#include "archive/record_rules.h"

#include "codec/block_codec.h"
#include "platform/runtime.h"

bool RecordHeaderSizesAgree(uint16_t entryMode, uint32_t deletedFlag, uint32_t fileSize, uint16_t blockCount) {
    if (deletedFlag != 0) return true;  // never extracted; placeholders have no blocks
    if ((entryMode & kModeDirectory) != 0) return blockCount == 0;
    if (blockCount == 0) return false;
    // Widened to 64 bits so the product cannot wrap for a large blockCount.
    return static_cast<uint64_t>(fileSize) <= static_cast<uint64_t>(blockCount) * kMaxBlockSize;
}

bool RecordBlocksGiveFileSize(uint32_t fileSize, uint64_t storedKnown, bool allStored) {
    // Without allStored the sum is only a lower bound: for fileSize 100, storedKnown 60 passes and
    // 120 fails.
    return allStored ? storedKnown == fileSize : storedKnown <= fileSize;
}
