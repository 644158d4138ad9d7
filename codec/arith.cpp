#include "codec/arith.h"

namespace arith {

void Encoder::FlushWord()
{
    // Little-endian bytes of the accumulator are the bits in stream order.
    const uint32_t word = static_cast<uint32_t>(acc_);
    out_[0] = static_cast<uint8_t>(word);
    out_[1] = static_cast<uint8_t>(word >> 8);
    out_[2] = static_cast<uint8_t>(word >> 16);
    out_[3] = static_cast<uint8_t>(word >> 24);
    out_ += 4;
    acc_ >>= 32;
    used_ -= 32;
}

void Encoder::EmitPending(uint32_t bit)
{
    // Underflow steps owe a run of opposite bits; a long run goes out in
    // word-sized pieces instead of one bit at a time.
    while (pending_ != 0) {
        uint32_t room = 32 - used_;
        uint32_t take = pending_ < room ? pending_ : room;
        uint32_t bits = bit ? (take == 32 ? 0xFFFFFFFFu : (1u << take) - 1) : 0;
        PutBits(bits, take);
        pending_ -= take;
    }
}

uint32_t Encoder::Finish()
{
    ++pending_;
    EmitWithPending(low_ < kFirstQuarter ? 0 : 1);
    // Whole bytes still held, then the partly filled one (possibly empty).
    while (used_ >= 8) {
        *out_++ = static_cast<uint8_t>(acc_);
        acc_ >>= 8;
        used_ -= 8;
    }
    *out_++ = static_cast<uint8_t>(acc_);
    acc_ = 0;
    used_ = 0;
    return static_cast<uint32_t>(out_ - start_);
}

Decoder::Decoder(const uint8_t* begin, const uint8_t* end)
    : data_(begin), length_(begin != nullptr && end > begin ? static_cast<size_t>(end - begin) : 0)
{
    // The first 16 bits, the earliest most significant.
    for (int i = 0; i < 16; ++i) value_ = 2 * value_ + NextBit();
}

}  // namespace arith
