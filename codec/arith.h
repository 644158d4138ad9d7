// The arithmetic coding engine (Witten, Neal and Cleary, 16-bit code values,
// bits packed least significant first, always ending with one final byte),
// writing at and reading from streamPos / streamEnd. The coders leave
// streamPos where it was: the pipelines set it before every call.
//
// A model hands the engine an interval [lo, hi) out of total, with
// total <= 16384 + a few so that every interval stays non-empty at the
// narrowest range the renormalisation allows (just above a quarter).
// The per-symbol paths are inline: both coders call them once or twice for
// every symbol of a 1 MiB block.
#pragma once
#include <cstddef>
#include <cstdint>

namespace arith {

constexpr uint32_t kTop = 65535;
constexpr uint32_t kFirstQuarter = 16384;
constexpr uint32_t kHalf = 32768;
constexpr uint32_t kThirdQuarter = 49152;

// low' = low + floor(range * lo / total), high' = low + floor(range * hi / total) - 1.
// The top interval (hi = total) keeps high and the bottom one (lo = 0) keeps
// low, so the most frequent symbol usually costs one division, not two.
inline void Narrow(uint32_t& low, uint32_t& high, uint32_t lo, uint32_t hi, uint32_t total)
{
    const uint32_t range = high - low + 1;
    if (hi != total) high = low + range * hi / total - 1;
    if (lo != 0) low = low + range * lo / total;
}

class Encoder {
public:
    // Starts a stream at out; the caller guarantees the room.
    explicit Encoder(uint8_t* out) : start_(out), out_(out) {}

    inline void Encode(uint32_t lo, uint32_t hi, uint32_t total)
    {
        Narrow(low_, high_, lo, hi, total);
        for (;;) {
            if (high_ < kHalf) {
                EmitWithPending(0);
            } else if (low_ >= kHalf) {
                EmitWithPending(1);
                low_ -= kHalf;
                high_ -= kHalf;
            } else if (low_ >= kFirstQuarter && high_ < kThirdQuarter) {
                ++pending_;
                low_ -= kFirstQuarter;
                high_ -= kFirstQuarter;
            } else {
                break;
            }
            low_ = 2 * low_;
            high_ = 2 * high_ + 1;
        }
    }

    // Ends the stream: the two disambiguating bits, then the partly filled
    // byte, which is written even when empty. Returns the stream length.
    uint32_t Finish();

private:
    inline void PutBits(uint32_t bits, uint32_t count)  // count <= 32 - used_
    {
        acc_ |= static_cast<uint64_t>(bits) << used_;
        used_ += count;
        if (used_ >= 32) FlushWord();
    }

    inline void EmitWithPending(uint32_t bit)
    {
        PutBits(bit, 1);
        if (pending_ != 0) EmitPending(bit ^ 1);
    }

    void EmitPending(uint32_t bit);
    void FlushWord();

    uint8_t* start_;
    uint8_t* out_;
    uint64_t acc_ = 0;  // bits not yet stored, the earliest at bit 0
    uint32_t used_ = 0;
    uint32_t low_ = 0;
    uint32_t high_ = kTop;
    uint32_t pending_ = 0;
};

class Decoder {
public:
    // Reads [begin, end); bytes at or beyond end read as 0, so a damaged or
    // short stream can never make the decoder leave its input.
    Decoder(const uint8_t* begin, const uint8_t* end);

    // The point inside [0, total) that the current value stands for.
    inline uint32_t Target(uint32_t total) const
    {
        const uint32_t range = high_ - low_ + 1;
        return ((value_ - low_ + 1) * total - 1) / range;
    }

    // Narrows to the decoded symbol's [lo, hi) exactly as the encoder did.
    inline void Consume(uint32_t lo, uint32_t hi, uint32_t total)
    {
        Narrow(low_, high_, lo, hi, total);
        for (;;) {
            if (high_ < kHalf) {
                // nothing to subtract
            } else if (low_ >= kHalf) {
                value_ -= kHalf;
                low_ -= kHalf;
                high_ -= kHalf;
            } else if (low_ >= kFirstQuarter && high_ < kThirdQuarter) {
                value_ -= kFirstQuarter;
                low_ -= kFirstQuarter;
                high_ -= kFirstQuarter;
            } else {
                break;
            }
            low_ = 2 * low_;
            high_ = 2 * high_ + 1;
            value_ = 2 * value_ + NextBit();
        }
    }

private:
    inline uint32_t NextBit()
    {
        if (bitsLeft_ == 0) {
            if (pos_ < length_) {
                current_ = data_[pos_++];
            } else {
                current_ = 0;
            }
            bitsLeft_ = 8;
        }
        const uint32_t bit = current_ & 1u;
        current_ >>= 1;
        --bitsLeft_;
        return bit;
    }

    const uint8_t* data_;
    size_t length_;
    size_t pos_ = 0;
    uint32_t current_ = 0;
    uint32_t bitsLeft_ = 0;
    uint32_t low_ = 0;
    uint32_t high_ = kTop;
    uint32_t value_ = 0;
};

}  // namespace arith
