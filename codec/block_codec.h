// The block encoder and decoder: in-memory cores and the stream drivers that
// the archive operations call once per block.
//
// The cores do the whole work on bytes in memory; the drivers only move bytes
// between CurrentArchive's streams and the cores. Both read and write the
// codec variables of codec_state.h exactly as the drivers do, so a test or a
// fuzzer can call a core in place of a driver.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Stream drivers over CurrentArchive's input and output (see the archive code).
int CompressBlock();
int DecompressBlock(int testOnly);

// Record layout. Stored form: sizeHint, checksum, flags, payloadLength, payload.
// Coded form: sizeHint, checksum, flags, symbolCount, sideCount, primaryIndex,
// maxSymbol, sideLength, side stream, payloadLength, payload.
constexpr uint32_t kStoredRecordOverhead = 14;
constexpr uint32_t kCodedRecordOverhead = 31;
constexpr uint32_t kSizeHintExtra = 32;
// Blocks of this many bytes or fewer are always stored.
constexpr uint32_t kStoredBlockLimit = 64;
// The largest block the format allows, and the largest sizeHint a sound record
// can carry: the run-length filter grows a block by at most 1/8 plus a few
// bytes, and the text transform then at most doubles it.
constexpr uint32_t kMaxBlockSize = 0xF00000;
constexpr uint32_t kMaxSizeHint = 2 * (kMaxBlockSize + kMaxBlockSize / 8 + 64) + kSizeHintExtra;
// The most main-stream symbols one coded byte can carry. The most skewed
// context (the zero-run mode, total at most 8194, the two rare symbols at 1
// each) still narrows a range of at least 16385 by 3, that is 2.64e-4 bits a
// symbol: 30281 symbols a byte at most, whatever the symbols are.
constexpr uint32_t kMaxSymbolsPerStreamByte = 32768;
// The inverse transform numbers occurrences in 24 bits.
constexpr uint32_t kMaxTransformLength = 1u << 24;

// Work buffer the encoder starts with for a read capacity of n bytes.
size_t EncoderBufferSize(uint32_t n);

// One encoded block; side and payload point into codecWorkBuffer and are
// already scrambled.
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

bool IsStoredRecord(const BlockRecordView& record);
// Bytes the record occupies in the archive.
uint32_t BlockRecordSize(const BlockRecordView& record);
// Writes the record's bytes to out (BlockRecordSize bytes).
void SerializeBlockRecord(const BlockRecordView& record, uint8_t* out);

// Where the encoder gets the block's original bytes again: after BwtForward
// gave up (it destroys the block) and for the stored fallback. The function
// writes the bytes at dest and returns their count, or -1 with ArchiveError
// set. For the sort's give-up it must deliver what the first read delivered
// (the stream driver reads and cuts exactly as before); for the stored
// fallback it delivers exactly `length` bytes or what is left of them.
struct BlockReloader {
    void* context;
    int64_t (*reload)(void* context, uint8_t* dest, uint32_t length, bool forStoredFallback);
};

// Whether the encoder sorts with BwtForward first and falls back to
// BwtForwardGuaranteed only when the quicksort gives up (true), or uses
// BwtForwardGuaranteed at once (false, the default). The records are the same
// either way; the switch lets tests show it.
extern bool encoderQuicksortFirst;

// Encoder core. codecWorkBuffer holds bufferSize bytes (at least
// EncoderBufferSize(readCapacity)) with the block in its first `length` bytes
// (length <= readCapacity). Reads dataKind, blockAnalysisOption and
// deltaDetectionOn as set by the caller and leaves every codec variable as the
// record's flags say. May enlarge codecWorkBuffer. Returns 0 with *record
// filled, or -1 with ArchiveError set.
int EncodeBlockInBuffer(uint32_t readCapacity, size_t bufferSize, uint32_t length, const char* password,
                        const BlockReloader& reloader, BlockRecordView* record);

// In-memory encoder: the record of data[0, length) appended to *out. The
// codec variables are inputs as for CompressBlock (dataKind,
// blockAnalysisOption, deltaDetectionOn). Returns the record size, or -1 with
// ArchiveError set. codecWorkBuffer is released on return.
int64_t EncodeBlock(const uint8_t* data, uint32_t length, const char* password, std::vector<uint8_t>* out);

// Where the decoder reads a record from. read stores up to n bytes at dest and
// returns the count; a short count is a record cut short (-5) or a stream
// error (errno), which read itself puts into ArchiveError.
struct RecordReader {
    void* context;
    uint32_t (*read)(void* context, void* dest, uint32_t n);
};

// Decoder core: reads one record and restores its block inside
// codecWorkBuffer. Returns the block length with *block pointing at it, or -1
// with ArchiveError set: -5 record cut short, -1 out of memory, -2 checksum
// mismatch or any other damage (a count that does not fit the buffers, a
// stream whose symbols or filters ask for more than the block can hold).
int64_t DecodeRecord(const RecordReader& reader, const char* password, uint8_t** block);

// In-memory decoder: the record at record[0, size). Returns the block length
// with the block in *out and *consumed set to the record's size, or -1 with
// ArchiveError set. codecWorkBuffer is released on return.
int64_t DecodeBlock(const uint8_t* record, size_t size, const char* password, std::vector<uint8_t>* out,
                    size_t* consumed);
