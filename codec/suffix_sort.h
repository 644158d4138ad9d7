// The sort that cannot give up: the same transform as BwtForward by a suffix
// sort that is O(n log n) in the worst case, for blocks on which the quicksort
// reached its limits.
#pragma once
#include <cstdint>

// Same buffer contract as BwtForward; always succeeds and returns 1.
int BwtForwardGuaranteed(uint32_t n, uint32_t* primaryOut, uint8_t* buffer);
