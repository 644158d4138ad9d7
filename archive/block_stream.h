// The stream drivers: one block between CurrentArchive's streams and the
// codec cores, once per block record.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/state.h"
#include "codec/codec_context.h"

// The codec context the drivers use, created on first use (null when out of
// memory, with ArchiveError set). The add sets its dataKind,
// blockAnalysisOption and deltaDetectionOn before each CompressBlock.
CodecContext* StreamCodec();
// Frees what the drivers' context holds (the frame's clean-up).
void ReleaseStreamCodec();

// Reads one block from CurrentArchive->input (cut where its content changes
// when the analysis option asks for it), writes its record to
// CurrentArchive->output and returns the record's size, or -1 with
// ArchiveError set.
int CompressBlock();
// Reads one record from CurrentArchive->input and writes its block to
// CurrentArchive->output (nothing with testOnly). Returns the block length,
// or -1 with ArchiveError set.
int DecompressBlock(int testOnly);

// Writes size bytes to output; false with ArchiveError set (the stream's
// errno, else EIO) when the stream takes fewer or reports an error.
bool WriteAll(FILE* output, const void* data, size_t size);

// The read capacity of the add's blocks: the block size (clamped to the
// format's range), or the file's size + 1 when that is smaller, so that the
// read of a file shorter than a block sees its end.
uint32_t SourceBlockCapacity(const ArchiveContext* archive);
// The same for a block size and a file size of our choosing.
uint32_t SourceBlockCapacity(uint32_t blockSize, uint64_t fileSize);
// Reads one block of at most capacity bytes from archive->input and, when
// the analysis option asks for it, cuts it where its content changes, moving
// the source back to the cut. Returns the length, or -1 with ArchiveError set.
int64_t ReadSourceBlock(ArchiveContext* archive, uint32_t capacity, uint8_t* dest);

// A RecordReader over a stream: error keeps why a read came up short (-5 at
// the end of the stream, else the stream's errno).
struct StreamRecord {
    FILE* input;
    int32_t error;
};
uint32_t ReadRecordFromStream(void* context, void* dest, uint32_t n);

// The ArchiveError of a codec failure; streamError is what the driver's own
// reader or reloader recorded (0 for none).
int32_t ArchiveErrorOfCodec(CodecError error, int32_t streamError);
