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
// Model totals are divided through a table of exact reciprocals. The decoder
// keeps value - low rather than the value, and renormalises both runs below
// in one shift without a branch.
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
    constexpr MirrorTable() : v() {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
            v[i] = static_cast<uint8_t>(r);
        }
    }
};
inline constexpr MirrorTable kMirror{};

// Exact floor(x / d) by a multiplication, for the totals the models use.
// With m = ceil(2^46 / d) = (2^46 + e) / d, 0 <= e < d:
// x * m / 2^46 = x / d + x * e / (d * 2^46), and x * e < 2^31 * 2^15 = 2^46
// keeps the excess below 1 / d, too small to reach the next integer. x is
// range * hi <= 2^16 * d, so x * m < 2^63.
constexpr uint32_t kReciprocalCount = 16400;  // the models' totals stay below 16390
constexpr uint32_t kReciprocalShift = 46;

struct ReciprocalTable {
    uint64_t v[kReciprocalCount];
    constexpr ReciprocalTable() : v() {
        for (uint32_t d = 1; d < kReciprocalCount; ++d) {
            v[d] = ((uint64_t{1} << kReciprocalShift) + d - 1) / d;
        }
    }
};
inline constexpr ReciprocalTable kReciprocal{};

// floor(x / total) for x < 2^31; larger totals fall back to the division.
inline uint32_t DivideByTotal(uint32_t x, uint32_t total) {
    if (total < kReciprocalCount) {
        return static_cast<uint32_t>((static_cast<uint64_t>(x) * kReciprocal.v[total]) >> kReciprocalShift);
    }
    return x / total;
}

// low' = low + floor(range * lo / total), high' = low + floor(range * hi / total) - 1.
// Without branches: hi = total gives high back and lo = 0 gives low back.
inline void Narrow(uint32_t& low, uint32_t& high, uint32_t lo, uint32_t hi, uint32_t total) {
    const uint32_t range = high - low + 1;
    high = low + DivideByTotal(range * hi, total) - 1;
    low = low + DivideByTotal(range * lo, total);
}

// The same for a known top interval (hi = total: high stays) and a known
// bottom one (lo = 0: low stays), each with one product.
inline void NarrowTop(uint32_t& low, uint32_t high, uint32_t lo, uint32_t total) {
    low = low + DivideByTotal((high - low + 1) * lo, total);
}
inline void NarrowBottom(uint32_t low, uint32_t& high, uint32_t hi, uint32_t total) {
    high = low + DivideByTotal((high - low + 1) * hi, total) - 1;
}

// Leading bits (of 16) on which low and high agree: these are settled.
inline uint32_t SettledBits(uint32_t low, uint32_t high) {
    const uint32_t differ = (low ^ high) & 0xFFFFu;
    return differ == 0 ? 16 : static_cast<uint32_t>(__builtin_clz(differ)) - 16;
}

// Underflow steps due once low < half <= high: the leading run, from bit 14
// down, of positions where low has 1 and high has 0.
inline uint32_t UnderflowSteps(uint32_t low, uint32_t high) {
    const uint32_t stop = (~low | high) & 0x7FFFu;
    return stop == 0 ? 15 : static_cast<uint32_t>(__builtin_clz(stop)) - 17;
}

class Encoder {
public:
    // Starts a stream at out; the caller guarantees the room.
    explicit Encoder(uint8_t* out) : start_(out), out_(out) {}

    inline void Encode(uint32_t lo, uint32_t hi, uint32_t total) {
        Narrow(low_, high_, lo, hi, total);
        Settle();
    }
    // Encode(lo, total, total) and Encode(0, hi, total).
    inline void EncodeTop(uint32_t lo, uint32_t total) {
        NarrowTop(low_, high_, lo, total);
        Settle();
    }
    inline void EncodeBottom(uint32_t hi, uint32_t total) {
        NarrowBottom(low_, high_, hi, total);
        Settle();
    }

    // Ends the stream: the two disambiguating bits, then the partly filled
    // byte, which is written even when empty. Returns the stream length.
    uint32_t Finish();

private:
    // Most symbols of a skewed model move neither bound out of its half and
    // quarter, which one test finds. Past it, whether bits settle and how
    // many follows the data, so the usual case runs without a branch on it:
    // the n settled bits, the bits owed for earlier underflow steps behind
    // the first of them, in one append; a count of 0 appends nothing. The
    // underflow steps are taken the same way (0 steps leave low and high as
    // they are, since low < half <= high there). A long run of owed bits
    // takes the bitwise path.
    inline void Settle() {
        if ((((low_ ^ high_) >> 1) & (~low_ | high_) & 0x4000u) != 0) return;
        if (pending_ > 16) {
            SettleLongPending();
            return;
        }
        const uint32_t n = SettledBits(low_, high_);
        const uint32_t settled = (low_ << n) >> 16;  // low's first n bits
        const uint32_t any = n != 0 ? 0xFFFFFFFFu : 0u;
        const uint32_t owed = pending_ & any;
        const uint32_t rest = n - (any & 1u);
        const uint32_t first = settled >> rest;
        const uint32_t owedBits = ((1u << owed) - 1) & (0u - ((first ^ 1u) & any & 1u));
        const uint64_t bits = (static_cast<uint64_t>(first) << (rest + owed)) |
                              (static_cast<uint64_t>(owedBits) << rest) | (settled & ((1u << rest) - 1));
        pending_ -= owed;
        acc_ = (acc_ << (n + owed)) | bits;
        used_ += n + owed;
        if (used_ >= 32) FlushWord();
        low_ = (low_ << n) & 0xFFFFu;
        high_ = ((high_ << n) & 0xFFFFu) | ((1u << n) - 1);
        const uint32_t u = UnderflowSteps(low_, high_);
        pending_ += u;
        low_ = (low_ << u) & 0x7FFFu;
        high_ = 0x8000u | ((high_ << u) & 0x7FFFu) | ((1u << u) - 1);
    }

    // Stores the oldest 32 of the 32..63 bits held.
    inline void FlushWord() {
        used_ -= 32;
        const uint32_t word = static_cast<uint32_t>(acc_ >> used_);
        out_[0] = kMirror.v[word >> 24];
        out_[1] = kMirror.v[(word >> 16) & 0xFFu];
        out_[2] = kMirror.v[(word >> 8) & 0xFFu];
        out_[3] = kMirror.v[word & 0xFFu];
        out_ += 4;
    }

    // The bitwise loop's steps, run by runs.
    inline void SettleLongPending() {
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

    // Appends count (<= 16) bits, the earliest most significant.
    inline void PutBits(uint32_t bits, uint32_t count) {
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
    // Inline, like every other step: a call that takes the decoder's address
    // would keep its state in memory rather than in registers.
    Decoder(const uint8_t* begin, const uint8_t* end)
        : data_(begin), length_(begin != nullptr && end > begin ? static_cast<size_t>(end - begin) : 0) {
        // The first 16 bits, the earliest most significant.
        Refill();
        code_ = Take(16);
    }

    // Whether the decoder has taken more bits than the stream holds: the
    // encoder's own renormalisation bits, the two final ones and the last
    // byte's padding always cover the 16 bits read ahead, so a sound stream
    // never gets here, and every symbol decoded past this point comes from
    // the zeros behind the stream. It bounds the work a short stream whose
    // count claims many symbols can cause.
    inline bool Exhausted() const { return pos_ * 8 - bits_ > length_ * 8 + 16; }

    // The point inside [0, total) that the current value stands for.
    inline uint32_t Target(uint32_t total) const {
        const uint32_t range = high_ - low_ + 1;
        return ((code_ + 1) * total - 1) / range;
    }

    // The same decision without the division: the target reaches c exactly
    // when Scaled(total) > c * Range(). Both products stay below 2^31.
    inline uint32_t Scaled(uint32_t total) const { return (code_ + 1) * total; }
    inline uint32_t Range() const { return high_ - low_ + 1; }

    // Narrows to the decoded symbol's [lo, hi) exactly as the encoder did.
    inline void Consume(uint32_t lo, uint32_t hi, uint32_t total) {
        const uint32_t range = high_ - low_ + 1;
        const uint32_t up = DivideByTotal(range * lo, total);
        high_ = low_ + DivideByTotal(range * hi, total) - 1;
        low_ += up;
        code_ -= up;
        RenormaliseIfDue();
    }
    // Consume(lo, total, total) and Consume(0, hi, total).
    inline void ConsumeTop(uint32_t lo, uint32_t total) {
        const uint32_t up = DivideByTotal((high_ - low_ + 1) * lo, total);
        low_ += up;
        code_ -= up;
        RenormaliseIfDue();
    }
    inline void ConsumeBottom(uint32_t hi, uint32_t total) {
        NarrowBottom(low_, high_, hi, total);
        RenormaliseIfDue();
    }

private:
    inline void RenormaliseIfDue() {
        // Most symbols of a skewed model move neither bound out of its half
        // and quarter: one test for both.
        if ((((low_ ^ high_) >> 1) & (~low_ | high_) & 0x4000u) == 0) Renormalise();
    }

    // Both runs without a branch: n settled bits (0..16), then u underflow
    // steps (0..15 - n, zero unless low = 01... and high = 10... after the
    // settling), applied as one shift by n + u <= 16. The value lies in
    // [low, high] (the models pick the interval that holds the target), so
    // each step doubles value - low and adds the next stream bit.
    inline void Renormalise() {
        const uint32_t n = static_cast<uint32_t>(__builtin_clz(((low_ ^ high_) << 16) | 0x8000u));
        const uint32_t settledLow = (low_ << n) & 0xFFFFu;
        const uint32_t settledHigh = ((high_ << n) & 0xFFFFu) | ((1u << n) - 1);
        const uint32_t stop = (~settledLow | settledHigh) & 0x7FFFu;
        const uint32_t u = static_cast<uint32_t>(__builtin_clz((stop << 1) | 1u)) - 16;
        const uint32_t k = n + u;
        if (bits_ < 16) Refill();
        code_ = (code_ << k) | Take(k);
        low_ = (low_ << k) & 0x7FFFu;
        high_ = 0x8000u | (((high_ << k) | ((1u << k) - 1)) & 0x7FFFu);
    }

    // Tops the bit buffer up to at least 56 bits.
    inline void Refill() {
        if (pos_ + 8 <= length_) {
            // Eight bytes in one load, as many of them counted as fit: a
            // loop of one byte a round ends at a point no predictor learns.
            // The bits below the counted ones are the stream's next ones, so
            // the next refill ORs the same bits over them.
            buffer_ |= MirroredBigEndian(data_ + pos_) >> bits_;
            pos_ += (63 - bits_) >> 3;
            bits_ |= 56;  // bits_ < 16 here: bits_ + 8 * the bytes counted
            return;
        }
        while (bits_ <= 56) {
            const uint64_t byte = pos_ < length_ ? kMirror.v[data_[pos_]] : 0;
            ++pos_;  // counts the zero bytes past the end as well
            buffer_ |= byte << (56 - bits_);
            bits_ += 8;
        }
    }

    // p[0..7], p[0] in the top byte, each byte's bits mirrored.
    static inline uint64_t MirroredBigEndian(const uint8_t* p) {
        uint64_t x = 0;
        for (int i = 0; i < 8; ++i) x = (x << 8) | p[i];
        x = ((x >> 1) & 0x5555555555555555u) | ((x & 0x5555555555555555u) << 1);
        x = ((x >> 2) & 0x3333333333333333u) | ((x & 0x3333333333333333u) << 2);
        return ((x >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((x & 0x0F0F0F0F0F0F0F0Fu) << 4);
    }

    // The next count (0..16) stream bits, the earliest most significant.
    inline uint32_t Take(uint32_t count) {
        const uint32_t v = static_cast<uint32_t>((buffer_ >> 32) >> (32 - count));
        buffer_ <<= count;
        bits_ -= count;
        return v;
    }

    const uint8_t* data_;
    size_t length_;
    size_t pos_ = 0;       // bytes taken, those past length_ included
    uint64_t buffer_ = 0;  // upcoming bits, left-aligned
    uint32_t bits_ = 0;
    uint32_t low_ = 0;
    uint32_t high_ = kTop;
    uint32_t code_ = 0;  // value - low
};

}  // namespace arith
