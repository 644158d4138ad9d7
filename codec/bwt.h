// Burrows-Wheeler transform over the block followed by endless bytes 255.
#pragma once
#include <cstdint>

// buffer holds the block and room for 6n + 3264 bytes. Returns 1 with the last
// column in buffer[0, n) and *primaryOut set, or 0 when the sort gave up (the
// block is then lost and must be read again).
int BwtForward(uint32_t n, uint32_t* primaryOut, uint8_t* buffer);
// Restores data[0, n) from its last column; work holds n 32-bit entries.
// Returns 0 and leaves data untouched when primary >= n or n > 2^24.
int BwtInverse(uint32_t n, uint32_t primary, uint8_t* data, uint32_t* work);
