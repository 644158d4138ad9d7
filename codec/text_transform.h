// Text transform and trigram substitution for text blocks.
#pragma once
#include <cstdint>

// Output at most 2 * length - 1 bytes; source and destination do not overlap.
uint32_t TextEncode(const uint8_t* source, uint8_t* destination, uint32_t length);
// In place; the output never overtakes the input.
uint32_t TextDecode(uint8_t* block, uint32_t length);
// In place; returns the new length.
uint32_t TrigramEncode(uint8_t* first, uint8_t* last);
// Bounded by destinationEnd; returns kFilterOverflow when the output would not fit.
uint32_t TrigramDecode(const uint8_t* source, uint8_t* destination, const uint8_t* sourceEnd,
                       const uint8_t* destinationEnd);
