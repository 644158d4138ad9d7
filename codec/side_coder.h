// Side-stream coder: the ranks 2..maxSideSymbol taken out by the split.
#pragma once
#include <cstdint>

uint32_t SideEncode(uint32_t count, const uint8_t* symbols);
// Decodes count symbols; false once the stream ran out, as MainDecode.
bool SideDecode(uint32_t count, uint8_t* out);

// The whole entropy stage of a block in one pass: decodes the main stream
// [mainBegin, mainEnd) (n symbols) and the side stream [sideBegin, sideEnd)
// (sideCount symbols, into side) side by side, fills the escapes from the
// side symbols and undoes the move-to-front, so out receives the n bytes
// that MainDecode, SideDecode, MergeSymbols and MtfDecode give. Returns
// false where those report damage: a stream that ran out, or more escapes
// than side symbols.
bool DecodeRanks(uint32_t n, const uint8_t* mainBegin, const uint8_t* mainEnd, uint32_t sideCount,
                 const uint8_t* sideBegin, const uint8_t* sideEnd, uint8_t* side, uint8_t* out);
