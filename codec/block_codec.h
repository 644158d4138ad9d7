// The block encoder and decoder cores: one block in memory to one record and
// back. They know nothing of files; the archive's stream drivers feed them
// through the small reader interfaces below. Every core works on a
// CodecContext and leaves its result in ctx.error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/block_record.h"
#include "codec/codec_context.h"

// Work buffer the encoder starts with for a read capacity of n bytes.
size_t EncoderBufferSize(uint32_t n);

// Where the encoder gets the block's original bytes again for the stored
// fallback (the filters and the sort destroy them): reload writes the first
// `length` bytes of the block (or what is left of them) at dest and returns
// their count, or -1 (the encoder then fails with kCodecSourceFailed; the
// reloader keeps its own reason).
struct BlockReloader {
    void* context;
    int64_t (*reload)(void* context, uint8_t* dest, uint32_t length);
};

// The forward transform the encoder uses; the same contract as
// BwtForwardGuaranteed (it must not give up). Null: the suffix sort. Tests
// put the quicksort in front of it to show both give the same records.
using ForwardSort = int (*)(CodecContext& ctx, uint32_t n, uint32_t* primaryOut, uint8_t* buffer);

// Encoder core. ctx.codecWorkBuffer holds bufferSize bytes (at least
// EncoderBufferSize(readCapacity)) with the block in its first `length` bytes
// (length <= readCapacity). Reads ctx.dataKind, blockAnalysisOption and
// deltaDetectionOn as set by the caller and leaves every codec variable as the
// record's flags say. May enlarge the work buffer. Returns 0 with *record
// filled (side and payload point into the work buffer, already scrambled), or
// -1 with ctx.error set.
int EncodeBlockInBuffer(CodecContext& ctx, uint32_t readCapacity, size_t bufferSize, uint32_t length,
                        const char* password, const BlockReloader& reloader, BlockRecordView* record,
                        ForwardSort sort = nullptr);

// Whether the encoder leaves ctx.dataKind at 4 (x86 code) after the block
// data[0, length) when it starts with entryKind and the analysis option: the
// one outcome the add carries to the next block of a file. Cheap (at most
// the analysis pass), so a reader can chain the blocks of a file before any
// of them is encoded.
bool EncoderEndsAsX86(int32_t entryKind, int32_t analysisOption, const uint8_t* data, uint32_t length);

// In-memory encoder: the record of data[0, length) appended to *out. The
// codec variables are inputs as for EncodeBlockInBuffer. Returns the record
// size, or -1 with ctx.error set. The work buffer is released on return.
int64_t EncodeBlock(CodecContext& ctx, const uint8_t* data, uint32_t length, const char* password,
                    std::vector<uint8_t>* out, ForwardSort sort = nullptr);

// Where the decoder reads a record from. read stores up to n bytes at dest and
// returns the count; a short count makes the decoder fail with kCodecCutShort
// (the reader keeps whether it was the end of the data or a stream error).
struct RecordReader {
    void* context;
    uint32_t (*read)(void* context, void* dest, uint32_t n);
};

// Decoder core: reads one record and restores its block inside the work
// buffer. Returns the block length with *block pointing at it, or -1 with
// ctx.error set: kCodecCutShort, kCodecOutOfMemory, or kCodecDamaged for a
// checksum mismatch or any other damage (a count that does not fit the
// buffers, a stream whose symbols or filters ask for more than the block can
// hold).
int64_t DecodeRecord(CodecContext& ctx, const RecordReader& reader, const char* password, uint8_t** block);

// DecodeRecord in its two halves, so that one thread can read records in
// order while others restore their blocks. ReadBlockRecord reads one record,
// makes every check that comes before its bytes are all read, and leaves the
// streams, still scrambled, in ctx.codecWorkBuffer and the fields in *record
// (side and payload not set). Returns 0, or -1 with ctx.error set as
// DecodeRecord would. RestoreBlock then does the rest on a context whose
// codecWorkBuffer is that buffer (it may be another context than the
// reader's, the buffer handed over); it returns as DecodeRecord does.
int ReadBlockRecord(CodecContext& ctx, const RecordReader& reader, BlockRecordView* record);
int64_t RestoreBlock(CodecContext& ctx, const BlockRecordView& record, const char* password, uint8_t** block);
// Where ReadBlockRecord left the record's streams in the work buffer: the
// payload at *payloadOffset and the side stream (sideLength bytes, none for a
// stored record) at *sideOffset. Moving them to another buffer of the same
// size at the same offsets moves the record.
void BlockRecordAreas(const BlockRecordView& record, size_t* payloadOffset, size_t* sideOffset);

// In-memory decoder: the record at record[0, size). Returns the block length
// with the block in *out and *consumed set to the record's size, or -1 with
// ctx.error set. The work buffer is released on return.
int64_t DecodeBlock(CodecContext& ctx, const uint8_t* record, size_t size, const char* password,
                    std::vector<uint8_t>* out, size_t* consumed);
