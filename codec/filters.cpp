// Reversible filters for binary data: run-length, delta, stride-13 record
// delta, x86 call displacements, reversal and the last-byte substitution.
#include "codec/filters.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/byte_order.h"

namespace {

// Lane-wise arithmetic inside a 64-bit word, without carries between lanes.
constexpr uint64_t kHigh8 = 0x8080808080808080ull;
constexpr uint64_t kHigh16 = 0x8000800080008000ull;
inline uint64_t Add8(uint64_t a, uint64_t b) {
    return ((a & ~kHigh8) + (b & ~kHigh8)) ^ ((a ^ b) & kHigh8);
}
inline uint64_t Sub8(uint64_t a, uint64_t b) {
    return ((a | kHigh8) - (b & ~kHigh8)) ^ ((a ^ ~b) & kHigh8);
}
inline uint64_t Add16(uint64_t a, uint64_t b) {
    return ((a & ~kHigh16) + (b & ~kHigh16)) ^ ((a ^ b) & kHigh16);
}
inline uint64_t Sub16(uint64_t a, uint64_t b) {
    return ((a | kHigh16) - (b & ~kHigh16)) ^ ((a ^ ~b) & kHigh16);
}

// How many of the eight bytes of x, from the first, differ from the byte
// before them (prev for the first): such a stretch is copied unchanged by both
// run-length directions. 8 when none repeats its neighbour.
inline unsigned LeadingUnrepeated(uint64_t x, uint8_t prev) {
    const uint64_t v = x ^ ((x << 8) | prev);
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t zeros = ~(((v & low7) + low7) | v | low7);  // high bit of each zero byte
    if (zeros == 0) return 8;
#if defined(__GNUC__) || defined(__clang__)
    return unsigned(__builtin_ctzll(zeros)) >> 3;
#else
    unsigned n = 0;
    while (!((zeros >> (8 * n + 7)) & 1)) ++n;
    return n;
#endif
}

#if defined(__SSE2__)
// Set bits of a 16-bit mask from bit 15 down to the first clear one.
inline unsigned LeadingOnes16(uint32_t mask) {
#if defined(__GNUC__) || defined(__clang__)
    return unsigned(__builtin_clz((~mask << 16) | 0x8000u));
#else
    unsigned n = 0;
    while (n < 16 && (mask >> (15 - n)) & 1) ++n;
    return n;
#endif
}
inline unsigned LowestBit(uint32_t mask) {
#if defined(__GNUC__) || defined(__clang__)
    return unsigned(__builtin_ctz(mask));
#else
    unsigned n = 0;
    while (!((mask >> n) & 1)) ++n;
    return n;
#endif
}
#endif

constexpr size_t kDeltaStart = 4;  // the first four bytes are never changed

// Byte delta over distance d, forward. Runs from the end so that every
// subtraction still sees the unfiltered byte d places back.
void ByteDeltaEncode(uint8_t* b, size_t length, size_t d) {
    size_t i = length;
    if (HostIsLittleEndian()) {
        while (i >= kDeltaStart + 8) {
            i -= 8;
            StoreNative64(b + i, Sub8(LoadNative64(b + i), LoadNative64(b + i - d)));
        }
    }
    while (i > kDeltaStart) {
        --i;
        b[i] = uint8_t(b[i] - b[i - d]);
    }
}

// Byte delta over distance d, inverse: a running sum with stride d. Each group
// of eight bytes is summed inside the word, then the d restored bytes before
// it are added to every lane of their residue class.
void ByteDeltaDecode(uint8_t* b, size_t length, size_t d) {
    size_t i = kDeltaStart;
#if defined(__SSE2__)
    // Sixteen bytes per step; the restored bytes the next step adds stay in
    // a register instead of coming back from memory just stored.
    if (length >= kDeltaStart + 16) {
        __m128i last = _mm_slli_si128(_mm_cvtsi32_si128(int(Load32(b))), 12);
        for (; i + 16 <= length; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            __m128i carry;
            if (d == 1) {
                x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
                x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
                x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
                x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
                carry = _mm_srli_si128(last, 15);
                carry = _mm_unpacklo_epi8(carry, carry);
                carry = _mm_shuffle_epi32(_mm_unpacklo_epi16(carry, carry), 0);
            } else if (d == 2) {
                x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
                x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
                x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
                carry = _mm_srli_si128(last, 14);
                carry = _mm_shuffle_epi32(_mm_unpacklo_epi16(carry, carry), 0);
            } else {
                x = _mm_add_epi8(x, _mm_slli_si128(x, 3));
                x = _mm_add_epi8(x, _mm_slli_si128(x, 6));
                x = _mm_add_epi8(x, _mm_slli_si128(x, 12));
                carry = _mm_srli_si128(last, 13);
                carry = _mm_or_si128(carry, _mm_slli_si128(carry, 3));
                carry = _mm_or_si128(carry, _mm_slli_si128(carry, 6));
                carry = _mm_or_si128(carry, _mm_slli_si128(carry, 12));
            }
            last = _mm_add_epi8(x, carry);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), last);
        }
    }
#endif
    if (HostIsLittleEndian()) {
        for (; i + 8 <= length; i += 8) {
            uint64_t x = LoadNative64(b + i);
            uint64_t carry;
            if (d == 1) {
                x = Add8(x, x << 8);
                x = Add8(x, x << 16);
                x = Add8(x, x << 32);
                carry = uint64_t(b[i - 1]) * 0x0101010101010101ull;
            } else if (d == 2) {
                x = Add8(x, x << 16);
                x = Add8(x, x << 32);
                carry = (uint64_t(b[i - 2]) | uint64_t(b[i - 1]) << 8) * 0x0001000100010001ull;
            } else {
                x = Add8(x, x << 24);
                x = Add8(x, x << 48);
                uint64_t t = uint64_t(b[i - 3]) | uint64_t(b[i - 2]) << 8 | uint64_t(b[i - 1]) << 16;
                carry = t | t << 24 | t << 48;
            }
            StoreNative64(b + i, Add8(x, carry));
        }
    }
    for (; i < length; ++i) b[i] = uint8_t(b[i] + b[i - d]);
}

// 16-bit word delta over distance D words (step = 2 * D bytes). An odd last
// byte is the low byte of a word cut off by the block end; the low byte of a
// 16-bit difference depends on low bytes only, so it is a byte delta.
void WordDeltaEncode(uint8_t* b, size_t length, size_t step) {
    if (length <= kDeltaStart) return;
    if (length & 1) {
        size_t last = length - 1;
        b[last] = uint8_t(b[last] - b[last - step]);
    }
    size_t i = length & ~size_t(1);
    if (HostIsLittleEndian()) {
        while (i >= kDeltaStart + 8) {
            i -= 8;
            StoreNative64(b + i, Sub16(LoadNative64(b + i), LoadNative64(b + i - step)));
        }
    }
    while (i > kDeltaStart) {
        i -= 2;
        uint16_t w = uint16_t(b[i] | b[i + 1] << 8);
        uint16_t p = uint16_t(b[i - step] | b[i - step + 1] << 8);
        uint16_t r = uint16_t(w - p);
        b[i] = uint8_t(r);
        b[i + 1] = uint8_t(r >> 8);
    }
}

void WordDeltaDecode(uint8_t* b, size_t length, size_t step) {
    if (length <= kDeltaStart) return;
    size_t even = length & ~size_t(1);
    size_t i = kDeltaStart;
#if defined(__SSE2__)
    // As the byte delta: sixteen bytes per step, the carry in a register.
    if (even >= kDeltaStart + 16) {
        __m128i last = _mm_slli_si128(_mm_cvtsi32_si128(int(Load32(b))), 12);
        for (; i + 16 <= even; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            __m128i carry;
            if (step == 2) {
                x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
                x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
                x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
                carry = _mm_srli_si128(last, 14);
                carry = _mm_shuffle_epi32(_mm_unpacklo_epi16(carry, carry), 0);
            } else {
                x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
                x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
                carry = _mm_shuffle_epi32(_mm_srli_si128(last, 12), 0);
            }
            last = _mm_add_epi16(x, carry);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), last);
        }
    }
#endif
    if (HostIsLittleEndian()) {
        for (; i + 8 <= even; i += 8) {
            uint64_t x = LoadNative64(b + i);
            uint64_t carry;
            if (step == 2) {
                x = Add16(x, x << 16);
                x = Add16(x, x << 32);
                carry = (uint64_t(b[i - 2]) | uint64_t(b[i - 1]) << 8) * 0x0001000100010001ull;
            } else {
                x = Add16(x, x << 32);
                uint64_t t = uint64_t(Load32(b + i - 4));
                carry = t | t << 32;
            }
            StoreNative64(b + i, Add16(x, carry));
        }
    }
    for (; i < even; i += 2) {
        uint16_t w = uint16_t(b[i] | b[i + 1] << 8);
        uint16_t p = uint16_t(b[i - step] | b[i - step + 1] << 8);
        uint16_t r = uint16_t(w + p);
        b[i] = uint8_t(r);
        b[i + 1] = uint8_t(r >> 8);
    }
    if (length & 1) {
        size_t last = length - 1;
        b[last] = uint8_t(b[last] + b[last - step]);
    }
}

}  // namespace

// Run-length filter: a run keeps its first eight bytes, and the count of the
// further repeats follows in binary, one byte per bit (c for 0, c + 1 for 1).
// A terminator c + 2 ends the bits where the next byte could be taken for one.
//
// Bytes that differ from their predecessor are copied up to eight at a time;
// only a byte that repeats its neighbour takes the byte-by-byte path.
uint32_t RunLengthEncode(const uint8_t* source, uint8_t* destination, const uint8_t* sourceEnd) {
    const bool wordAtATime = HostIsLittleEndian();
    const uint8_t* s = source;
    uint8_t* d = destination;
    uint8_t prev = 0;  // as if a zero byte preceded the block
    unsigned count = 0;
    while (s < sourceEnd) {
        const uint8_t* stop = sourceEnd;
        if (wordAtATime && sourceEnd - s >= 8) {
            const uint64_t x = LoadNative64(s);
            const unsigned plain = LeadingUnrepeated(x, prev);
            if (plain != 0) {
                StoreNative64(d, x);
                s += plain;
                d += plain;
                prev = s[-1];
                count = 0;
                if (plain == 8) continue;
            }
            // Repeats cluster in runs: after a stretch, take one byte slowly;
            // at a repeat, the next eight.
            stop = s + (plain != 0 ? 1 : 8);
        }
        while (s < stop) {
            const uint8_t c = *s++;
            *d++ = c;
            if (c != prev) {
                prev = c;
                count = 0;
                continue;
            }
            if (++count < 7) continue;
            const uint8_t* runStart = s;
            if (wordAtATime) {
                const uint64_t pattern = uint64_t(c) * 0x0101010101010101ull;
                while (sourceEnd - s >= 8 && LoadNative64(s) == pattern) s += 8;
            }
            while (s < sourceEnd && *s == c) ++s;
            uint32_t k = uint32_t(s - runStart);
            const uint8_t one = uint8_t(c + 1);
            for (; k != 0; k >>= 1) *d++ = (k & 1) ? one : c;
            const uint8_t terminator = uint8_t(c + 2);
            if (s == sourceEnd || *s == one || *s == terminator) *d++ = terminator;
            count = 0;
        }
    }
    return uint32_t(d - destination);
}

uint32_t RunLengthDecode(const uint8_t* source, uint8_t* destination, const uint8_t* sourceEnd,
                         const uint8_t* destinationEnd) {
    const bool wordAtATime = HostIsLittleEndian();
    const uint8_t* s = source;
    uint8_t* d = destination;
    uint8_t prev = 0;
    unsigned count = 0;
    // The count bits after the eighth equal byte c; false when they ask for
    // more than the area holds.
    auto run = [&](uint8_t c) {
        const uint8_t one = uint8_t(c + 1);
        const size_t room = size_t(destinationEnd - d);
        uint64_t k = 0;
        unsigned bit = 0;
        while (s < sourceEnd && (*s == c || *s == one)) {
            if (*s == one) {
                // A count with a bit this high cannot fit any output area.
                if (bit >= 40) return false;
                k |= uint64_t(1) << bit;
            }
            ++bit;
            ++s;
        }
        if (s < sourceEnd && *s == uint8_t(c + 2)) ++s;
        if (k > room) return false;
        memset(d, c, size_t(k));
        d += k;
        count = 0;
        return true;
    };
    while (s < sourceEnd) {
#if defined(__SSE2__)
        // Sixteen bytes at once up to the one that makes a run of eight.
        // Bit 6 + j of window: byte j repeats the byte before it; the count
        // carried in sits in the bits below, so seven set bits in a row end
        // at the byte that starts the count bits.
        if (sourceEnd - s >= 16 && destinationEnd - d >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i before = _mm_or_si128(_mm_slli_si128(x, 1), _mm_cvtsi32_si128(prev));
            const uint32_t same = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, before)));
            const uint32_t window = (same << 6) | (((1u << count) - 1) << (6 - count));
            uint32_t seven = window & (window >> 1);
            seven &= seven >> 2;
            seven &= seven >> 3;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
            if (seven == 0) {
                s += 16;
                d += 16;
                prev = s[-1];
                count = LeadingOnes16(same);
                continue;
            }
            const unsigned last = LowestBit(seven);
            s += last + 1;
            d += last + 1;
            prev = s[-1];
            if (!run(prev)) return kFilterOverflow;
            continue;
        }
#endif
        const uint8_t* stop = sourceEnd;
        if (wordAtATime && sourceEnd - s >= 8 && destinationEnd - d >= 8) {
            const uint64_t x = LoadNative64(s);
            const unsigned plain = LeadingUnrepeated(x, prev);
            if (plain != 0) {
                StoreNative64(d, x);
                s += plain;
                d += plain;
                prev = s[-1];
                count = 0;
                if (plain == 8) continue;
            }
            stop = s + (plain != 0 ? 1 : 8);
        }
        while (s < stop) {
            if (d >= destinationEnd) return kFilterOverflow;
            const uint8_t c = *s++;
            *d++ = c;
            if (c != prev) {
                prev = c;
                count = 0;
                continue;
            }
            if (++count < 7) continue;
            if (!run(c)) return kFilterOverflow;
        }
    }
    return uint32_t(d - destination);
}

void DeltaEncode(const CodecContext& ctx, uint8_t* first, uint8_t* last) {
    if (first == nullptr || last <= first) return;
    size_t length = size_t(last - first);
    switch (ctx.deltaMode) {
        case 1:
        case 2:
        case 3:
            ByteDeltaEncode(first, length, size_t(ctx.deltaMode));
            break;
        case 4:
            WordDeltaEncode(first, length, 2);
            break;
        case 5:
            WordDeltaEncode(first, length, 4);
            break;
        default:
            break;
    }
}

void CountDeltaBytes(const CodecContext& ctx, const uint8_t* first, const uint8_t* last, uint32_t* counts) {
    // Four interleaved tables keep repeated bytes from stalling on one counter.
    uint32_t part[4][256];
    std::memset(part, 0, sizeof(part));
    const size_t length = first != nullptr && last > first ? size_t(last - first) : 0;
    const uint8_t* b = first;
    const int mode = ctx.deltaMode;
    size_t i = 0;
    for (; i < length && i < kDeltaStart; ++i) ++part[0][b[i]];
    if (mode >= 1 && mode <= 3) {
        const size_t d = size_t(mode);
        for (; i + 4 <= length; i += 4) {
            ++part[0][uint8_t(b[i] - b[i - d])];
            ++part[1][uint8_t(b[i + 1] - b[i + 1 - d])];
            ++part[2][uint8_t(b[i + 2] - b[i + 2 - d])];
            ++part[3][uint8_t(b[i + 3] - b[i + 3 - d])];
        }
        for (; i < length; ++i) ++part[0][uint8_t(b[i] - b[i - d])];
    } else if (mode == 4 || mode == 5) {
        // Words at the even offsets; an odd last byte takes a byte delta.
        const size_t step = mode == 4 ? 2 : 4;
        const size_t even = length & ~size_t(1);
        for (; i + 4 <= even; i += 4) {
            const uint32_t r0 = uint32_t(Load16(b + i)) - Load16(b + i - step);
            const uint32_t r1 = uint32_t(Load16(b + i + 2)) - Load16(b + i + 2 - step);
            ++part[0][uint8_t(r0)];
            ++part[1][uint8_t(r0 >> 8)];
            ++part[2][uint8_t(r1)];
            ++part[3][uint8_t(r1 >> 8)];
        }
        for (; i + 2 <= even; i += 2) {
            const uint32_t r = uint32_t(Load16(b + i)) - Load16(b + i - step);
            ++part[0][uint8_t(r)];
            ++part[1][uint8_t(r >> 8)];
        }
        if (i < length) ++part[0][uint8_t(b[i] - b[i - step])];
    } else {
        for (; i < length; ++i) ++part[0][b[i]];
    }
    for (int v = 0; v < 256; ++v) counts[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
}

void DeltaDecode(const CodecContext& ctx, uint8_t* first, uint8_t* last) {
    if (first == nullptr || last <= first) return;
    size_t length = size_t(last - first);
    switch (ctx.deltaMode) {
        case 1:
        case 2:
        case 3:
            ByteDeltaDecode(first, length, size_t(ctx.deltaMode));
            break;
        case 4:
            WordDeltaDecode(first, length, 2);
            break;
        case 5:
            WordDeltaDecode(first, length, 4);
            break;
        default:
            break;
    }
}

// Stride-13 record delta: a fixed header of 2320 bytes, then records of 13
// bytes. Each of the 13 columns is differenced against the byte one record
// back and the columns are stored one after another.
namespace {
constexpr uint32_t kStride = 13;
constexpr uint32_t kMarkerOffsetA = 40;
constexpr uint32_t kMarkerOffsetB = 80;
constexpr uint32_t kMarkerA = 0x09A00000u;
constexpr uint32_t kMarkerB = 0x03A00505u;
}  // namespace

bool HasStride13Header(const uint8_t* block, uint32_t length) {
    if (block == nullptr || length < kStride13HeaderSize) return false;
    return Load32(block + kMarkerOffsetA) == kMarkerA && Load32(block + kMarkerOffsetB) == kMarkerB;
}

namespace {
// Column j holds the positions 2320 + j + 13 r below the block end; the
// first `longer` columns have one entry more than the others. Fills the
// start of each column in the column-ordered stream.
uint32_t Stride13Columns(uint32_t length, uint32_t start[kStride]) {
    const uint32_t body = length - kStride13HeaderSize;
    const uint32_t rows = body / kStride;
    const uint32_t longer = body % kStride;
    uint32_t at = 0;
    for (uint32_t j = 0; j < kStride; ++j) {
        start[j] = at;
        at += rows + (j < longer ? 1 : 0);
    }
    return rows;
}
}  // namespace

// Both directions walk the records row by row, so that the thirteen columns
// are independent chains rather than one long dependency through memory.
void Stride13Encode(uint8_t* block, uint32_t length, uint8_t* scratch) {
    if (block == nullptr || scratch == nullptr || length <= kStride13HeaderSize) return;
    uint32_t start[kStride];
    const uint32_t rows = Stride13Columns(length, start);
    uint8_t* column[kStride];
    for (uint32_t j = 0; j < kStride; ++j) column[j] = scratch + start[j];
    const uint8_t* p = block + kStride13HeaderSize;
    for (uint32_t r = 0; r < rows; ++r, p += kStride)
        for (uint32_t j = 0; j < kStride; ++j) column[j][r] = uint8_t(p[j] - p[int(j) - int(kStride)]);
    for (uint32_t j = 0; p + j < block + length; ++j)
        column[j][rows] = uint8_t(p[j] - p[int(j) - int(kStride)]);
    memcpy(block + kStride13HeaderSize, scratch, length - kStride13HeaderSize);
}

void Stride13Decode(uint8_t* block, uint32_t length, uint8_t* scratch) {
    if (block == nullptr || scratch == nullptr || length <= kStride13HeaderSize) return;
    uint32_t start[kStride];
    const uint32_t rows = Stride13Columns(length, start);
    const uint8_t* column[kStride];
    for (uint32_t j = 0; j < kStride; ++j) column[j] = block + kStride13HeaderSize + start[j];
    memcpy(scratch, block, kStride13HeaderSize);
    uint8_t* p = scratch + kStride13HeaderSize;
    for (uint32_t r = 0; r < rows; ++r, p += kStride)
        for (uint32_t j = 0; j < kStride; ++j) p[j] = uint8_t(column[j][r] + p[int(j) - int(kStride)]);
    for (uint32_t j = 0; p + j < scratch + length; ++j)
        p[j] = uint8_t(column[j][rows] + p[int(j) - int(kStride)]);
    memcpy(block + kStride13HeaderSize, scratch + kStride13HeaderSize, length - kStride13HeaderSize);
}

// x86 near calls: the displacement after each 0xE8 is made absolute (forward)
// or relative again (inverse). Both scans skip the same displacement bytes, so
// they visit the same positions. The last six bytes are never examined.
void X86CallEncode(uint8_t* first, uint8_t* last) {
    if (first == nullptr || last - first <= 6) return;
    const uint32_t end = uint32_t(last - first) - 6;
    for (uint32_t p = 0; p < end;) {
        if (first[p] != 0xE8) {
            ++p;
            continue;
        }
        Store32(first + p + 1, Load32(first + p + 1) + (p + 1));
        p += 5;
    }
}

void X86CallDecode(uint8_t* first, uint8_t* last) {
    if (first == nullptr || last - first <= 6) return;
    const uint32_t end = uint32_t(last - first) - 6;
    for (uint32_t p = 0; p < end;) {
        if (first[p] != 0xE8) {
            ++p;
            continue;
        }
        Store32(first + p + 1, Load32(first + p + 1) - (p + 1));
        p += 5;
    }
}

namespace {
inline uint64_t ByteSwap64(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap64(v);
#else
    v = (v >> 32) | (v << 32);
    v = ((v & 0xFFFF0000FFFF0000ull) >> 16) | ((v & 0x0000FFFF0000FFFFull) << 16);
    return ((v & 0xFF00FF00FF00FF00ull) >> 8) | ((v & 0x00FF00FF00FF00FFull) << 8);
#endif
}
}  // namespace

// Eight bytes from each end per step; the middle, under sixteen bytes, byte
// by byte.
void ReverseBytes(uint8_t* first, uint8_t* last) {
    if (first == nullptr || last <= first) return;
    while (last - first >= 16) {
        last -= 8;
        const uint64_t front = LoadNative64(first);
        const uint64_t back = LoadNative64(last);
        StoreNative64(first, ByteSwap64(back));
        StoreNative64(last, ByteSwap64(front));
        first += 8;
    }
    std::reverse(first, last);
}

// The sort appends 0xFF behind the block; a block that does not itself end in
// 0xFF sorts better. The replacement is the complement of the byte before, so
// the undo is an addition. A block whose byte before is 0 keeps 0xFF but is
// still flagged, and undoes correctly.
int LastByteFixApply(uint8_t* block, uint32_t length) {
    if (block == nullptr || length < 2 || block[length - 1] != 0xFF) return 0;
    block[length - 1] = uint8_t(0xFF - block[length - 2]);
    return 1;
}

// Call only for a block whose record carries the flag.
void LastByteFixUndo(uint8_t* block, uint32_t length) {
    if (block == nullptr || length < 2) return;
    block[length - 1] = uint8_t(block[length - 1] + block[length - 2]);
}
