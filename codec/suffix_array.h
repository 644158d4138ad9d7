// Suffix arrays behind BwtForwardGuaranteed, open to tests and benchmarks.
#pragma once
#include <cstdint>

// Sorts the suffixes of text[0, n), the end of the text ordering above every
// byte value (the order of the text followed by endless bytes 255, for text
// that does not end in two bytes 255). sa receives n entries; spare is
// scratch of spareWords 32-bit words, which must be at least n / 4 + 256.
// With forceDoubling, reduced problems are solved by prefix doubling even when
// there is room for induced sorting.
void BuildSuffixArray(const uint8_t* text, uint32_t n, uint32_t* sa, uint32_t* spare, uint32_t spareWords,
                      bool forceDoubling);

// Prefix doubling over an integer string: on entry isa[0, n) holds the string,
// on return sa[0, n) its suffix array (the end ordering below every value)
// and isa the inverse. Needs no other memory; a table of tableWords words,
// when given, makes the first pass a counting sort: by the symbols when it
// is above every value, else by their high bits.
void SortSuffixesByDoubling(uint32_t* isa, uint32_t* sa, uint32_t n, uint32_t* table = nullptr,
                            uint32_t tableWords = 0);

// The transform of a block of near-random bytes by counting sorts of its
// suffixes' first three bytes and short sorts of what ties, in the buffer of
// BwtForwardGuaranteed. False, with the block unchanged, for blocks it
// declines (too small, not near random, long repeats) or does not finish
// within comparisonWords word compares.
bool BwtByShortPrefixes(uint32_t n, uint32_t* primaryOut, uint8_t* buffer, int64_t comparisonWords);
// The budget BwtForwardGuaranteed gives it.
inline int64_t ShortPrefixBudget(uint32_t n) {
    return n / 2 + 1024;
}
