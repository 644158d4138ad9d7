// The stream drivers: one block between CurrentArchive's streams and the
// codec cores, once per block record.
#pragma once

#include <cstdint>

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

// The ArchiveError of a codec failure; streamError is what the driver's own
// reader or reloader recorded (0 for none).
int32_t ArchiveErrorOfCodec(CodecError error, int32_t streamError);
