#include "codec/arith.h"

namespace arith {

void Encoder::FlushBytes() {
    while (used_ >= 8) {
        *out_++ = kMirror.v[(acc_ >> (used_ - 8)) & 0xFFu];
        used_ -= 8;
    }
}

void Encoder::PutPending(uint32_t bit) {
    // Underflow steps owe a run of opposite bits, which may be long.
    while (pending_ != 0) {
        const uint32_t take = pending_ < 16 ? pending_ : 16;
        PutBits(bit ? (1u << take) - 1 : 0, take);
        pending_ -= take;
    }
}

uint32_t Encoder::Finish() {
    ++pending_;
    const uint32_t bit = low_ < kFirstQuarter ? 0 : 1;
    PutBits(bit, 1);
    PutPending(bit ^ 1);
    FlushBytes();
    // The partly filled byte, written even when it holds no bits.
    const uint32_t last = used_ != 0 ? static_cast<uint32_t>(acc_ << (8 - used_)) & 0xFFu : 0;
    *out_++ = kMirror.v[last];
    used_ = 0;
    acc_ = 0;
    return static_cast<uint32_t>(out_ - start_);
}

}  // namespace arith
