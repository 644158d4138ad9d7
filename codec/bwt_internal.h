// Switches and counters of the block sort, for tests.
#pragma once
#include <cstdint>

// When set, BwtForward partitions every range itself instead of counting
// the steps whose outcome is known in advance; the result is the same, and
// tests compare the two ways.
extern bool bwtPlainSort;

// The most quicksort iterations one bucket took in the last BwtForward call
// (30,001 when the iteration limit made it give up).
extern uint32_t bwtMostIterations;
