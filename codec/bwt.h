// Burrows-Wheeler transform over the block followed by endless bytes 255.
#pragma once
#include <cstdint>

#include "codec/codec_context.h"

// The quicksort transform (see bwt.cpp). buffer holds the block and room for
// 6n + 3264 bytes. Returns 1 with the last column in buffer[0, n) and
// *primaryOut set, or 0 when the sort gave up (the block is then lost and
// must be read again) or its tables could not be had (ctx.error set). Sets
// ctx.bwtMostIterations; ctx.bwtPlainSort makes it do every step itself.
int BwtForward(CodecContext& ctx, uint32_t n, uint32_t* primaryOut, uint8_t* buffer);
// Restores data[0, n) from its last column; work holds n 32-bit entries.
// Returns 0 and leaves data untouched when primary >= n or n > 2^24.
// counts, when given, are the column's 256 byte counts, which spares a pass
// over it; counts that turn out not to be the column's are counted again.
int BwtInverse(CodecContext& ctx, uint32_t n, uint32_t primary, uint8_t* data, uint32_t* work,
               const uint32_t* counts = nullptr);

// The quicksort, and the suffix sort where it gives up: the order in which
// the format's writers ran the two. Keeps a copy of the block while the
// quicksort runs. For tests, which show that the records do not depend on
// which sort ran; never gives up (0 only with ctx.error set).
int BwtForwardQuicksortFirst(CodecContext& ctx, uint32_t n, uint32_t* primaryOut, uint8_t* buffer);
