// The block record: the one description of its bytes, used by the encoder,
// the decoder and the archive code that steps over records without decoding.
//
// Stored form:  sizeHint u32, checksum u32, flags u16 (bit 15 set),
//               payloadLength u32, payload.
// Coded form:   sizeHint u32, checksum u32, flags u16, symbolCount u32,
//               sideCount u32, primaryIndex i32, maxSymbol u8, sideLength u32,
//               side stream, payloadLength u32, payload.
// All numbers little-endian. sizeHint is the block area the decoder needs
// (the longest form the block took while filtered) plus kSizeHintExtra.
#pragma once

#include <cstdint>

// Flags word.
constexpr uint16_t kFlagRunLength = 0x0001;
constexpr int kFlagDataKindShift = 1;   // bits 1-3
constexpr int kFlagDeltaModeShift = 4;  // bits 4-6
constexpr uint16_t kFlagTrigram = 0x0080;
constexpr uint16_t kFlagLastByteFix = 0x0100;
constexpr uint16_t kFlagStored = 0x8000;

// Field offsets and sizes.
constexpr uint32_t kRecordHeadSize = 10;      // sizeHint, checksum, flags
constexpr uint32_t kCodedCountsSize = 13;     // symbolCount, sideCount, primaryIndex, maxSymbol
constexpr uint32_t kLengthFieldSize = 4;      // sideLength, payloadLength
constexpr uint32_t kCodedHeadSize = 27;       // everything before the side stream
constexpr uint32_t kSideLengthOffset = 23;    // in the coded form
constexpr uint32_t kStoredLengthOffset = 10;  // payloadLength in the stored form
constexpr uint32_t kStoredRecordOverhead = 14;
constexpr uint32_t kCodedRecordOverhead = 31;

constexpr uint32_t kSizeHintExtra = 32;
// Blocks of this many bytes or fewer are always stored.
constexpr uint32_t kStoredBlockLimit = 64;
// Block sizes an add may ask for.
constexpr uint32_t kMinBlockSize = 0x10000;
constexpr uint32_t kMaxBlockSize = 0xF00000;
// The largest sizeHint a sound record can carry: the run-length filter grows
// a block by at most 1/8 plus a few bytes, and the text transform then at
// most doubles it.
constexpr uint32_t kMaxSizeHint = 2 * (kMaxBlockSize + kMaxBlockSize / 8 + 64) + kSizeHintExtra;
// The most main-stream symbols one coded byte can carry. The most skewed
// context (the zero-run mode, total at most 8194, the two rare symbols at 1
// each) still narrows a range of at least 16385 by 3, that is 2.64e-4 bits a
// symbol: 30281 symbols a byte at most, whatever the symbols are.
constexpr uint32_t kMaxSymbolsPerStreamByte = 32768;
// The inverse transform numbers occurrences in 24 bits.
constexpr uint32_t kMaxTransformLength = 1u << 24;

// One record; side and payload point at bytes owned elsewhere.
struct BlockRecordView {
    uint32_t sizeHint;
    uint32_t checksum;
    uint16_t flags;
    uint32_t symbolCount;
    uint32_t sideCount;
    int32_t primaryIndex;
    uint8_t maxSymbol;
    const uint8_t* side;
    uint32_t sideLength;
    const uint8_t* payload;
    uint32_t payloadLength;
};

inline bool IsStoredFlags(uint16_t flags) {
    return (flags & kFlagStored) != 0;
}
inline bool IsStoredRecord(const BlockRecordView& record) {
    return IsStoredFlags(record.flags);
}

// Bytes the record occupies in the archive.
uint32_t BlockRecordSize(const BlockRecordView& record);
// Writes the fields before the side stream (10 bytes stored, 27 coded) and
// returns their count; a writer then adds the side stream, the payload
// length field and the payload.
uint32_t WriteRecordHead(const BlockRecordView& record, uint8_t* out);
// Writes the whole record (BlockRecordSize bytes).
void SerializeBlockRecord(const BlockRecordView& record, uint8_t* out);

// Parsing, in the pieces a reader gets them: the head (kRecordHeadSize
// bytes) fills sizeHint, checksum and flags; the counts (kCodedCountsSize
// bytes) symbolCount, sideCount, primaryIndex and maxSymbol.
void ParseRecordHead(const uint8_t* head, BlockRecordView* record);
void ParseCodedCounts(const uint8_t* counts, BlockRecordView* record);
