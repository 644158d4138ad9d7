// Move-to-front in the variant that lets a byte reach the front only when it
// is seen at position 1 right after a non-zero rank; a byte returning after a
// long absence enters at position 1 and leaves the front byte alone. That
// keeps a single stray byte from costing the dominant byte of a run its rank 0.
#include "codec/mtf.h"

#include <cstring>

#include "codec/mtf_step.h"

void MtfEncode(uint8_t* buf, uint8_t* end) {
    MtfList mtf;
    mtf.Reset();
    for (uint8_t* p = buf; p < end; ++p) *p = mtf.Encode(*p);
}

void MtfDecode(uint8_t* buf, uint8_t* end) {
    MtfList mtf;
    mtf.Reset();
    for (uint8_t* p = buf; p < end; ++p) *p = mtf.Decode(*p);
}

uint32_t SplitSymbols(CodecContext& ctx, uint8_t* buf, uint8_t* end, uint8_t* side) {
    uint8_t largest = 1;
    uint32_t count = 0;
    for (uint8_t* p = buf; p < end; ++p) {
        const uint8_t b = *p;
        if (b <= 1) continue;
        side[count++] = b;
        *p = 2;
        if (b > largest) largest = b;
    }
    ctx.maxSideSymbol = largest;
    return count;
}

#if defined(__SSE2__)
namespace {

// The encoder's list, in aligned 16-byte chunks. A rank of 2 or more is
// found and shifted in one pass over the chunks up to it, each chunk loaded
// and stored once at its own aligned place: the next byte's loads then take
// their bytes straight from these stores, where a shift stored one byte off
// the chunks would have them wait for it to reach the cache.
struct alignas(16) EncoderList {
    uint8_t list[256];
    bool previousNonZero = false;

    EncoderList() {
        for (int i = 0; i < 256; ++i) list[i] = static_cast<uint8_t>(i);
    }

    inline __m128i Chunk(uint32_t j) const {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(list) + j);
    }
    inline void Store(uint32_t j, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(list) + j, v); }

    // Bytes 0 .. i of a chunk (i < 16), as a mask.
    static inline __m128i Through(uint32_t i) {
        const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        return _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(i + 1)));
    }
    static inline __m128i Blend(__m128i take, __m128i a, __m128i b) {
        return _mm_or_si128(_mm_and_si128(take, a), _mm_andnot_si128(take, b));
    }

    // As MtfList::Encode.
    inline uint32_t Encode(uint8_t c) {
        if (list[0] == c) {
            previousNonZero = false;
            return 0;
        }
        if (list[1] == c) {
            if (previousNonZero) {
                list[1] = list[0];
                list[0] = c;
            }
            previousNonZero = true;
            return 1;
        }
        previousNonZero = true;
        const __m128i key = _mm_set1_epi8(static_cast<char>(c));
        // Chunk 0: byte 0 stays, c enters at 1, bytes 1.. move up one.
        __m128i cur = Chunk(0);
        const __m128i head = _mm_setr_epi8(-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        const __m128i front = _mm_unpacklo_epi8(cur, key);  // old byte 0, then c
        __m128i moved = Blend(head, front, _mm_slli_si128(cur, 1));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(cur, key)) & 0xFFFC;
        if (mask != 0) {
            const uint32_t i = static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            Store(0, Blend(Through(i), moved, cur));
            return i;
        }
        Store(0, moved);
        for (uint32_t j = 1; j < 16; ++j) {
            const __m128i previous = cur;
            cur = Chunk(j);
            moved = _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(previous, 15));
            mask = _mm_movemask_epi8(_mm_cmpeq_epi8(cur, key));
            if (mask != 0) {
                const uint32_t i = static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                Store(j, Blend(Through(i), moved, cur));
                return 16 * j + i;
            }
            Store(j, moved);
        }
        return 255;  // unreachable for a permutation
    }
};

}  // namespace
using EncoderMtf = EncoderList;
#else
using EncoderMtf = MtfList;
#endif

uint32_t MtfEncodeSplit(CodecContext& ctx, uint8_t* buf, uint8_t* end, uint8_t* side) {
    EncoderMtf mtf;
#if !defined(__SSE2__)
    mtf.Reset();
#endif
    uint32_t largest = 1;
    uint32_t count = 0;
    for (uint8_t* p = buf; p < end; ++p) {
#if defined(__SSE2__)
        // A run of the front byte is a run of rank 0 that leaves the list
        // as it is: up to 16 of its bytes become 0 in one step.
        if (*p == mtf.list[0] && end - p >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned same = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(mtf.list[0])))));
            const uint32_t run = static_cast<uint32_t>(__builtin_ctz(~same));  // 1..16
            const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i inRun = _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(run)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_andnot_si128(inRun, x));
            mtf.previousNonZero = false;
            p += run - 1;
            continue;
        }
#endif
        const uint32_t r = mtf.Encode(*p);
        // Stored every time and kept by the count only for a side rank: a
        // branch on the rank would follow the data.
        side[count] = static_cast<uint8_t>(r);
        count += r > 1 ? 1 : 0;
        *p = static_cast<uint8_t>(r > 1 ? 2 : r);
        largest = r > largest ? r : largest;
    }
    ctx.maxSideSymbol = static_cast<uint8_t>(largest);
    return count;
}

bool MergeSymbols(uint8_t* buf, uint8_t* end, const uint8_t* side, const uint8_t* sideEnd) {
    const uint8_t* s = side;
    for (uint8_t* p = buf; p < end; ++p) {
        if (*p != 2) continue;
        if (s >= sideEnd) return false;  // a damaged count: more escapes than side bytes
        *p = *s++;
    }
    return true;
}
