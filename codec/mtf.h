// Move-to-front (the variant that enters new bytes at position 1) and the split
// of the rank array into the three-symbol main array and the side array.
#pragma once
#include <cstdint>

#include "codec/codec_context.h"

void MtfEncode(uint8_t* buf, uint8_t* end);
void MtfDecode(uint8_t* buf, uint8_t* end);
// Sets ctx.maxSideSymbol; returns the number of bytes written to side.
uint32_t SplitSymbols(CodecContext& ctx, uint8_t* buf, uint8_t* end, uint8_t* side);
// MtfEncode and SplitSymbols in one pass, with their results. side needs
// room for end - buf bytes: the bytes past the returned count are scratch.
uint32_t MtfEncodeSplit(CodecContext& ctx, uint8_t* buf, uint8_t* end, uint8_t* side);
// Bounded: stops taking side bytes at sideEnd. Returns false when buf holds more 2s than side bytes.
bool MergeSymbols(uint8_t* buf, uint8_t* end, const uint8_t* side, const uint8_t* sideEnd);
