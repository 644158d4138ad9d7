// What makes a file record sound beyond its blocks' own checksums: its blocks
// decode to exactly the fileSize its header states. A record that falls short
// (a header rewritten before its data was complete) or runs over is damage,
// never a success with a short or long file. Directory records decode nothing
// and their fileSize is the status query's, so the rule is for files only.
#pragma once

#include <cstdint>

#include "platform/runtime.h"

inline bool DecodedSizeMatchesRecord(uint16_t entryMode, uint32_t fileSize, uint64_t decodedBytes) {
    if ((entryMode & kModeDirectory) != 0) return true;
    return decodedBytes == fileSize;
}
