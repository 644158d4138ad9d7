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
//
// Renormalisation is done a run at a time rather than a bit at a time. The
// bitwise loop first shifts out the leading bits on which low and high agree
// (the first of them followed by the owed opposite bits), then takes the
// underflow steps while low = 01... and high = 10...; it never interleaves
// the two. So both runs are counted with one leading-zero count each and
// applied with shifts, which gives exactly the bitwise loop's stream.
// Internally the bits run most significant first; each byte is mirrored on
// its way out (or in), which yields the stream's least-significant-first
// packing.
#pragma once
#include <cstddef>
#include <cstdint>

namespace arith {

constexpr uint32_t kTop = 65535;
constexpr uint32_t kFirstQuarter = 16384;
constexpr uint32_t kHalf = 32768;
constexpr uint32_t kThirdQuarter = 49152;

// Bit-mirrored byte values, built at compile time (the library path runs no
// static constructors).
struct MirrorTable {
    uint8_t v[256];
    constexpr MirrorTable() : v()
    {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
            v[i] = static_cast<uint8_t>(r);
        }
    }
};
inline constexpr MirrorTable kMirror{};

// low' = low + floor(range * lo / total), high' = low + floor(range * hi / total) - 1.
// The top interval (hi = total) keeps high and the bottom one (lo = 0) keeps
// low, so the most frequent symbol usually costs one division, not two.
inline void Narrow(uint32_t& low, uint32_t& high, uint32_t lo, uint32_t hi, uint32_t total)
{
    const uint32_t range = high - low + 1;
    if (hi != total) high = low + range * hi / total - 1;
    if (lo != 0) low = low + range * lo / total;
}

// Leading bits (of 16) on which low and high agree: these are settled.
inline uint32_t SettledBits(uint32_t low, uint32_t high)
{
    const uint32_t differ = (low ^ high) & 0xFFFFu;
    return differ == 0 ? 16 : static_cast<uint32_t>(__builtin_clz(differ)) - 16;
}

// Underflow steps due once low < half <= high: the leading run, from bit 14
// down, of positions where low has 1 and high has 0.
inline uint32_t UnderflowSteps(uint32_t low, uint32_t high)
{
    const uint32_t stop = (~low | high) & 0x7FFFu;
    return stop == 0 ? 15 : static_cast<uint32_t>(__builtin_clz(stop)) - 17;
}

class Encoder {
public:
    // Starts a stream at out; the caller guarantees the room.
    explicit Encoder(uint8_t* out) : start_(out), out_(out) {}

    inline void Encode(uint32_t lo, uint32_t hi, uint32_t total)
    {
        Narrow(low_, high_, lo, hi, total);
        // Most symbols of a skewed model settle no bit at all: test cheaply first.
        if (((low_ ^ high_) & kHalf) == 0) {
            const uint32_t n = SettledBits(low_, high_);
            const uint32_t first = low_ >> 15;
            PutBits(first, 1);
            if (pending_ != 0) PutPending(first ^ 1);
            if (n > 1) PutBits((low_ >> (16 - n)) & ((1u << (n - 1)) - 1), n - 1);
            low_ = (low_ << n) & 0xFFFFu;
            high_ = ((high_ << n) & 0xFFFFu) | ((1u << n) - 1);
        }
        if (low_ >= kFirstQuarter && high_ < kThirdQuarter) {
            const uint32_t u = UnderflowSteps(low_, high_);
            pending_ += u;
            low_ = (low_ << u) & 0x7FFFu;
            high_ = 0x8000u | ((high_ << u) & 0x7FFFu) | ((1u << u) - 1);
        }
    }

    // Ends the stream: the two disambiguating bits, then the partly filled
    // byte, which is written even when empty. Returns the stream length.
    uint32_t Finish();

private:
    // Appends count (<= 16) bits, the earliest most significant.
    inline void PutBits(uint32_t bits, uint32_t count)
    {
        acc_ = (acc_ << count) | bits;
        used_ += count;
        if (used_ >= 32) FlushBytes();
    }

    void PutPending(uint32_t bit);
    void FlushBytes();

    uint8_t* start_;
    uint8_t* out_;
    uint64_t acc_ = 0;   // the last used_ bits are not yet stored
    uint32_t used_ = 0;  // below 32 between calls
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

    // The same decision without the division: the target reaches c exactly
    // when Scaled(total) > c * Range(). Both products stay below 2^31.
    inline uint32_t Scaled(uint32_t total) const { return (value_ - low_ + 1) * total; }
    inline uint32_t Range() const { return high_ - low_ + 1; }

    // Narrows to the decoded symbol's [lo, hi) exactly as the encoder did.
    inline void Consume(uint32_t lo, uint32_t hi, uint32_t total)
    {
        Narrow(low_, high_, lo, hi, total);
        if (((low_ ^ high_) & kHalf) == 0) {
            const uint32_t n = SettledBits(low_, high_);
            if (bits_ < 16) Refill();
            low_ = (low_ << n) & 0xFFFFu;
            high_ = ((high_ << n) & 0xFFFFu) | ((1u << n) - 1);
            value_ = ((value_ << n) & 0xFFFFu) | Take(n);
        }
        if (low_ >= kFirstQuarter && high_ < kThirdQuarter) {
            const uint32_t u = UnderflowSteps(low_, high_);
            if (bits_ < 16) Refill();
            low_ = (low_ << u) & 0x7FFFu;
            high_ = 0x8000u | ((high_ << u) & 0x7FFFu) | ((1u << u) - 1);
            value_ = (value_ & 0x8000u) | ((value_ << u) & 0x7FFFu) | Take(u);
        }
    }

private:
    // Tops the bit buffer up to at least 57 bits.
    inline void Refill()
    {
        while (bits_ <= 56) {
            const uint64_t byte = pos_ < length_ ? kMirror.v[data_[pos_++]] : 0;
            buffer_ |= byte << (56 - bits_);
            bits_ += 8;
        }
    }

    // The next count (1..16) stream bits, the earliest most significant.
    inline uint32_t Take(uint32_t count)
    {
        const uint32_t v = static_cast<uint32_t>(buffer_ >> (64 - count));
        buffer_ <<= count;
        bits_ -= count;
        return v;
    }

    const uint8_t* data_;
    size_t length_;
    size_t pos_ = 0;
    uint64_t buffer_ = 0;  // upcoming bits, left-aligned
    uint32_t bits_ = 0;
    uint32_t low_ = 0;
    uint32_t high_ = kTop;
    uint32_t value_ = 0;
};

}  // namespace arith
