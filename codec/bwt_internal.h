// Switches and counters of the block sort, for tests.
#pragma once
#include <cstdint>

// When set, BwtForward does every step itself: it partitions each all-equal
// range instead of counting those steps at once, and its insertion sorts read
// every compared key from the key array. The result is the same, and tests
// compare the two ways.
extern bool bwtPlainSort;

// The most quicksort iterations one bucket took in the last BwtForward call
// (30,001 when the iteration limit made it give up).
extern uint32_t bwtMostIterations;
