// Reversible filters for binary data. Ranges are [first, last).
#pragma once
#include <cstdint>

#include "codec/codec_context.h"

// Returned by the bounded inverse filters when the data asks for more output
// than the caller's area holds: such a block is damaged.
constexpr uint32_t kFilterOverflow = 0xFFFFFFFFu;

uint32_t RunLengthEncode(const uint8_t* source, uint8_t* destination, const uint8_t* sourceEnd);
// Bounded by destinationEnd; returns kFilterOverflow when the runs ask for more.
uint32_t RunLengthDecode(const uint8_t* source, uint8_t* destination, const uint8_t* sourceEnd,
                         const uint8_t* destinationEnd);
// Mode read from ctx.deltaMode; 0 and 6 leave the block unchanged.
void DeltaEncode(const CodecContext& ctx, uint8_t* first, uint8_t* last);
void DeltaDecode(const CodecContext& ctx, uint8_t* first, uint8_t* last);
// How often each byte value would occur in [first, last) after DeltaEncode,
// the range left as it is: counts[256].
void CountDeltaBytes(const CodecContext& ctx, const uint8_t* first, const uint8_t* last, uint32_t* counts);
// Stride-13 record delta behind the 2320-byte header; scratch holds length bytes.
constexpr uint32_t kStride13HeaderSize = 2320;
bool HasStride13Header(const uint8_t* block, uint32_t length);
void Stride13Encode(uint8_t* block, uint32_t length, uint8_t* scratch);
void Stride13Decode(uint8_t* block, uint32_t length, uint8_t* scratch);
void X86CallEncode(uint8_t* first, uint8_t* last);
void X86CallDecode(uint8_t* first, uint8_t* last);
void ReverseBytes(uint8_t* first, uint8_t* last);
// Last-byte substitution; Apply returns 1 when the flag is to be recorded.
int LastByteFixApply(uint8_t* block, uint32_t length);
void LastByteFixUndo(uint8_t* block, uint32_t length);
