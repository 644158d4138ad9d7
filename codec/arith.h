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
// Model totals are divided through a table of exact reciprocals. Both
// sides renormalise both runs of the bitwise loop (the settled leading bits,
// then the underflow steps while low = 01... and high = 10...; it never
// interleaves the two) in one shift without a branch, which gives exactly
// the bitwise loop's stream. The decoder keeps value - low rather than the
// value; the encoder keeps the range rather than high and writes the low end
// with carries instead of owed bits (see Encoder).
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

class Encoder {
public:
    // Starts a stream at out; the caller guarantees the room.
    explicit Encoder(uint8_t* out) : start_(out), out_(out) {}

    inline void Encode(uint32_t lo, uint32_t hi, uint32_t total) {
        uint32_t up, top;
        if (total < kReciprocalCount) {
            // range * lo * m as range * (lo * m): the same product, but the
            // factor that waits on the previous symbol comes last.
            const uint64_t m = kReciprocal.v[total];
            uint64_t loM = lo * m;
            uint64_t hiM = hi * m;
#if defined(__GNUC__)
            // Kept as they are: the compiler would otherwise multiply the
            // range by m first, two products after the previous symbol.
            __asm__("" : "+r"(loM), "+r"(hiM));
#endif
            up = static_cast<uint32_t>((range_ * loM) >> kReciprocalShift);
            top = static_cast<uint32_t>((range_ * hiM) >> kReciprocalShift);
        } else {
            up = range_ * lo / total;
            top = range_ * hi / total;
        }
        Renormalise(up, top);
    }
    // Encode(lo, total, total) and Encode(0, hi, total). The top interval
    // keeps its upper end: range * total / total is the range itself (with
    // the reciprocal too: range * total * m / 2^46 exceeds it by less than
    // range * total / 2^46 < 1), so it takes one product.
    inline void EncodeTop(uint32_t lo, uint32_t total) {
        uint32_t up;
        if (total < kReciprocalCount) {
            uint64_t loM = lo * kReciprocal.v[total];
#if defined(__GNUC__)
            __asm__("" : "+r"(loM));
#endif
            up = static_cast<uint32_t>((range_ * loM) >> kReciprocalShift);
        } else {
            up = range_ * lo / total;
        }
        Renormalise(up, range_);
    }
    inline void EncodeBottom(uint32_t hi, uint32_t total) {
        Encode(0, hi, total);
    }

    // Ends the stream: the two disambiguating bits, then the partly filled
    // byte, which is written even when empty. Returns the stream length.
    // Every step is inline and the out-of-line helpers take the state by
    // value, so that the coder's state can stay in registers.
    inline uint32_t Finish() {
        return FinishStream(start_, out_, acc_, used_, low_);
    }

private:
    // The interval is now [low + up, low + top - 1]. low_ steps exactly as
    // the decoder's low (both runs in one shift), and the range doubles
    // with every step of either run, so it is kept instead of high.
    // The count of steps: with p the first bit (from the top) where the
    // new bounds differ, bits p and above are settled, and the underflow
    // run below p goes on while low has 1 and high 0, that is, up to the
    // first 1 of ~low | high below bit p. No 1 there: fifteen steps, the
    // most; equal bounds (an interval of one): sixteen.
    // The stream itself is the low end of the interval written out in
    // binary: the owed opposite bits of the bitwise loop are the digits of
    // that low end too, settled by a carry into them or by its absence. So
    // acc_ adds what low_ adds and shifts as it shifts, and the rare carry
    // into bytes already stored is propagated there.
    inline void Renormalise(uint32_t up, uint32_t top) {
        const uint32_t low = low_ + up;
        const uint32_t high = low_ + top - 1;
        const uint32_t differ = low ^ high;
        const uint32_t p = 31 - static_cast<uint32_t>(__builtin_clz(differ | 1u));
        const uint32_t stop = (~low | high) & ((1u << p) - 1);
        const uint32_t k = static_cast<uint32_t>(__builtin_clz((stop << 1) | 1u)) - (differ != 0 ? 16 : 15);
        low_ = (low << k) & 0x7FFFu;
        range_ = (top - up) << k;
        acc_ = (acc_ + up) << k;
        used_ += k;
        if (used_ >= 32) FlushWord();
    }

    // Stores the oldest 32 of the 32..47 digits above the current 16.
    inline void FlushWord() {
        TakeCarry();
        used_ -= 32;
        const uint32_t word = static_cast<uint32_t>(acc_ >> (used_ + 16));
        out_[0] = kMirror.v[word >> 24];
        out_[1] = kMirror.v[(word >> 16) & 0xFFu];
        out_[2] = kMirror.v[(word >> 8) & 0xFFu];
        out_[3] = kMirror.v[word & 0xFFu];
        out_ += 4;
        acc_ &= (uint64_t{1} << (used_ + 16)) - 1;
    }

    // A carry out of the digits held (at most one between two stores: the
    // low end grows by less than the current range from here on) goes into
    // the bytes stored, through their trailing 0xFF bytes.
    inline void TakeCarry() {
        if ((acc_ >> (used_ + 16)) == 0) return;
        acc_ &= (uint64_t{1} << (used_ + 16)) - 1;
        PropagateCarry(start_, out_);
    }

    static void PropagateCarry(uint8_t* start, uint8_t* end);
    static uint32_t FinishStream(uint8_t* start, uint8_t* out, uint64_t acc, uint32_t used, uint32_t low);

    uint8_t* start_;
    uint8_t* out_;
    uint64_t acc_ = 0;   // the low end's last used_ + 16 digits (+ a carry above them)
    uint32_t used_ = 0;  // digits above the current 16 not yet stored, below 32 between calls
    uint32_t low_ = 0;
    uint32_t range_ = kTop + 1;  // high - low + 1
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
    inline uint32_t Target(uint32_t total) const { return ((code_ + 1) * total - 1) / range_; }

    // The same decision without the division: the target reaches c exactly
    // when Scaled(total) > c * Range(). Both products stay below 2^31.
    inline uint32_t Scaled(uint32_t total) const { return (code_ + 1) * total; }
    inline uint32_t Range() const { return range_; }

    // Narrows to the decoded symbol's [lo, hi) exactly as the encoder did.
    // The range is kept rather than high (high = low + range - 1), as in
    // the encoder: the new range is top - up, no bound to rebuild it from.
    inline void Consume(uint32_t lo, uint32_t hi, uint32_t total) {
        const uint32_t up = DivideByTotal(range_ * lo, total);
        range_ = DivideByTotal(range_ * hi, total) - up;
        low_ += up;
        code_ -= up;
        RenormaliseIfDue();
    }
    // Consume for a total below kReciprocalCount (the side models'), with
    // the range multiplied by the reciprocal first: lo * (range * m) is the
    // product (range * lo) * m that DivideByTotal forms, but the range is
    // known before the model's search ends, so one product leaves the chain
    // from the search to the next symbol.
    inline void ConsumeSmall(uint32_t lo, uint32_t hi, uint32_t total) {
        const uint64_t rangeM = static_cast<uint64_t>(range_) * kReciprocal.v[total];
        const uint32_t up = static_cast<uint32_t>((lo * rangeM) >> kReciprocalShift);
        range_ = static_cast<uint32_t>((hi * rangeM) >> kReciprocalShift) - up;
        low_ += up;
        code_ -= up;
        RenormaliseIfDue();
    }
    // Consume(lo, total, total) and Consume(0, hi, total).
    inline void ConsumeTop(uint32_t lo, uint32_t total) {
        const uint32_t up = DivideByTotal(range_ * lo, total);
        range_ -= up;
        low_ += up;
        code_ -= up;
        RenormaliseIfDue();
    }
    inline void ConsumeBottom(uint32_t hi, uint32_t total) {
        range_ = DivideByTotal(range_ * hi, total);
        RenormaliseIfDue();
    }

private:
    // Nothing to do while low < half <= high and (low < quarter or
    // high >= three quarters): exactly when the bounds' top two bits
    // differ by 2 or more (10 - 00, 11 - 00, 11 - 01), that is when
    // high - (low & 0xC000) >= half, here with high + 1 = low + range.
    inline void RenormaliseIfDue() {
        if ((low_ & 0x3FFFu) + range_ <= kHalf) Renormalise();
    }

    // Both runs without a branch: the settled bits (0..16), then the
    // underflow steps (zero unless low = 01... and high = 10... after the
    // settling), applied as one shift by k <= 16. The value lies in
    // [low, high] (the models pick the interval that holds the target), so
    // each step doubles value - low and adds the next stream bit. Every
    // step of either run doubles the range.
    inline void Renormalise() {
        // The count as the encoder finds it: with p the top bit where the
        // bounds differ, the run below p goes on up to the first 1 of
        // ~low | high (an interval of one: sixteen steps).
        const uint32_t high = low_ + range_ - 1;
        const uint32_t differ = low_ ^ high;
        const uint32_t p = 31 - static_cast<uint32_t>(__builtin_clz(differ | 1u));
        const uint32_t stop = (~low_ | high) & ((1u << p) - 1);
        const uint32_t k = static_cast<uint32_t>(__builtin_clz((stop << 1) | 1u)) - (differ != 0 ? 16 : 15);
        if (bits_ < 16) Refill();
        code_ = (code_ << k) | Take(k);
        low_ = (low_ << k) & 0x7FFFu;
        range_ <<= k;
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
    uint32_t range_ = kTop + 1;  // high - low + 1
    uint32_t code_ = 0;          // value - low
};

}  // namespace arith
