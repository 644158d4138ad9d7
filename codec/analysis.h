// Content analysis: which filters a block gets.
#pragma once
#include <cstdint>

#include "codec/codec_context.h"

// Sets ctx.runLengthOn and ctx.trigramOn, may change ctx.dataKind; reads
// ctx.blockAnalysisOption.
void AnalyzeBlock(CodecContext& ctx, const uint8_t* first, const uint8_t* last);
// Returns a multiple of 8192 (at least 8192) or length unchanged.
// How often each byte value occurs in data[0, length): counts[256].
void CountBytes(const uint8_t* data, uint32_t length, uint32_t* counts);
uint32_t ScanContentChange(const uint8_t* block, uint32_t length);
// 0 or the delta mode 1-5.
int DetectSampleLayout(const uint8_t* first, const uint8_t* last);
