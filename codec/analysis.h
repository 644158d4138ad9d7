// Content analysis: which filters a block gets.
#pragma once
#include <cstdint>

#include "codec/codec_context.h"

// Sets ctx.runLengthOn and ctx.trigramOn, may change ctx.dataKind; reads
// ctx.blockAnalysisOption. With counts, also stores what CountBytes would
// give for the block (counts[256]).
void AnalyzeBlock(CodecContext& ctx, const uint8_t* first, const uint8_t* last, uint32_t* counts = nullptr);
// Returns a multiple of 8192 (at least 8192) or length unchanged.
// How often each byte value occurs in data[0, length): counts[256].
void CountBytes(const uint8_t* data, uint32_t length, uint32_t* counts);
uint32_t ScanContentChange(const uint8_t* block, uint32_t length);
// 0 or the delta mode 1-5.
int DetectSampleLayout(const uint8_t* first, const uint8_t* last);
// The five sums DetectSampleLayout weighs: over the byte pairs at even
// offsets 4, 6, ... whose second byte lies in the range, the differences of
// each byte from the ones 1, 2 and 3 before it, and the high bytes of the
// differences of each pair's 16-bit word from the words 2 and 4 bytes before.
void SampleLayoutSums(const uint8_t* first, const uint8_t* last, uint32_t sums[5]);
