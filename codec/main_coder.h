// Main-stream coder: the rank array of symbols 0, 1 and 2.
#pragma once
#include <cstdint>

#include "codec/codec_context.h"

// How often the decoders test for a stream that ran out.
constexpr uint32_t kSymbolsPerExhaustionTest = 4096;

// Codes symbols[0, n) at ctx.streamPos; returns the bytes written (at least 1).
uint32_t MainEncode(CodecContext& ctx, uint32_t n, const uint8_t* symbols);
// Decodes n symbols from [ctx.streamPos, ctx.streamEnd) into out; bytes past
// streamEnd read as 0. Returns false, with out filled only in part, once the
// decoder has run past the stream's end (tested every
// kSymbolsPerExhaustionTest symbols): the count claimed more symbols than the
// stream holds.
bool MainDecode(CodecContext& ctx, uint32_t n, uint8_t* out);
