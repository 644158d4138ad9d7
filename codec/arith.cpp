#include "codec/arith.h"

namespace arith {

void Encoder::PropagateCarry(uint8_t* start, uint8_t* end) {
    // Stored bytes are mirrored; 0x00 and 0xFF are their own mirrors. The
    // low end never reaches 1, so a byte below 0xFF is always found.
    uint8_t* p = end;
    while (p != start) {
        --p;
        if (*p != 0xFFu) {
            *p = kMirror.v[kMirror.v[*p] + 1];
            return;
        }
        *p = 0;
    }
}

uint32_t Encoder::FinishStream(uint8_t* start, uint8_t* out, uint64_t acc, uint32_t used, uint32_t low) {
    // The point the stream stands for: the quarter if low is below it, else
    // the half (both in [low, high]), as the bitwise loop's final bit and
    // its owed opposites give. Its digits down to the current second one.
    acc += (low < kFirstQuarter ? kFirstQuarter : kHalf) - low;
    if ((acc >> (used + 16)) != 0) {
        acc &= (uint64_t{1} << (used + 16)) - 1;
        PropagateCarry(start, out);
    }
    uint32_t count = used + 2;
    const uint64_t bits = acc >> 14;
    while (count >= 8) {
        count -= 8;
        *out++ = kMirror.v[(bits >> count) & 0xFFu];
    }
    // The partly filled byte, written even when it holds no bits.
    *out++ = kMirror.v[(bits << (8 - count)) & 0xFFu];
    return static_cast<uint32_t>(out - start);
}

}  // namespace arith
