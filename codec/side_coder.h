// Side-stream coder: the ranks 2..maxSideSymbol taken out by the split.
#pragma once
#include <cstdint>

#include "codec/codec_context.h"

// Codes symbols[0, count) at ctx.streamPos for ranks up to ctx.maxSideSymbol;
// returns the bytes written, or 0 with ctx.error set when the models cannot
// be allocated.
uint32_t SideEncode(CodecContext& ctx, uint32_t count, const uint8_t* symbols);
// Decodes count symbols from [ctx.streamPos, ctx.streamEnd) into out; false
// once the stream ran out, as MainDecode (or with ctx.error set when the
// models cannot be allocated).
bool SideDecode(CodecContext& ctx, uint32_t count, uint8_t* out);

// The whole entropy stage of a block in one pass: decodes the main stream
// [mainBegin, mainEnd) (n symbols) and the side stream [sideBegin, sideEnd)
// (sideCount symbols, into side) side by side, fills the escapes from the
// side symbols and undoes the move-to-front, so out receives the n bytes
// that MainDecode, SideDecode, MergeSymbols and MtfDecode give. Returns
// false where those report damage: a stream that ran out, or more escapes
// than side symbols (or with ctx.error set when the models cannot be
// allocated). The side models are ctx's, for ranks up to ctx.maxSideSymbol.
bool DecodeRanks(CodecContext& ctx, uint32_t n, const uint8_t* mainBegin, const uint8_t* mainEnd,
                 uint32_t sideCount, const uint8_t* sideBegin, const uint8_t* sideEnd, uint8_t* side,
                 uint8_t* out);
// The same, also counting the bytes of out into byteCounts[256] (all 256
// set) for the inverse transform, which would otherwise count them again.
// The counts hold only when it returns true.
bool DecodeRanks(CodecContext& ctx, uint32_t n, const uint8_t* mainBegin, const uint8_t* mainEnd,
                 uint32_t sideCount, const uint8_t* sideBegin, const uint8_t* sideEnd, uint8_t* side,
                 uint8_t* out, uint32_t* byteCounts);
