// Side-stream coder: the ranks 2..maxSideSymbol taken out by the split.
#pragma once
#include <cstdint>

uint32_t SideEncode(uint32_t count, const uint8_t* symbols);
// Decodes count symbols; false once the stream ran out, as MainDecode.
bool SideDecode(uint32_t count, uint8_t* out);
