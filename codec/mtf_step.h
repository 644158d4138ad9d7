// One step of the move-to-front list (see mtf.cpp for the variant), inline so
// that the block passes and the decoder's fused loop share it.
#pragma once
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct MtfList {
    uint8_t list[256];
    bool previousNonZero;

    void Reset() {
        for (int i = 0; i < 256; ++i) list[i] = static_cast<uint8_t>(i);
        previousNonZero = false;
    }

    // list[2, r] = old list[1, r - 1], for 2 <= r <= 255. Most ranks are
    // small: up to 16 one pair of 16-byte loads and a masked store replace
    // the library call; the bytes from r + 1 on are stored back unchanged.
    inline void ShiftUp(uint32_t r) {
#if defined(__SSE2__)
        if (r <= 16) {
            const __m128i from = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + 1));
            const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + 2));
            const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i take = _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(r - 1)));
            const __m128i v = _mm_or_si128(_mm_and_si128(take, from), _mm_andnot_si128(take, kept));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + 2), v);
            return;
        }
        // Up to 64: the first 16 (or 32) and the last 16 (or 32) bytes,
        // all loaded before any store, so the overlap reads old bytes only.
        const __m128i* from = reinterpret_cast<const __m128i*>(list + 1);
        const __m128i* tail = reinterpret_cast<const __m128i*>(list + r - 16);
        if (r <= 32) {
            const __m128i a = _mm_loadu_si128(from), d = _mm_loadu_si128(tail);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + r - 15), d);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + 2), a);
            return;
        }
        if (r <= 64) {
            const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + r - 32));
            const __m128i d = _mm_loadu_si128(tail);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + r - 15), d);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + r - 31), c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + 18), b);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + 2), a);
            return;
        }
#endif
        std::memmove(list + 2, list + 1, r - 1);
    }

    // The byte of rank r, with the list updated.
    inline uint8_t Decode(uint32_t r) {
        const uint8_t c = list[r];
        if (r == 0) {
            previousNonZero = false;
            return c;
        }
        if (r == 1) {
            if (previousNonZero) {
                list[1] = list[0];
                list[0] = c;
            }
        } else {
            ShiftUp(r);
            list[1] = c;
        }
        previousNonZero = true;
        return c;
    }

    // Position of c at 2 or above (the list is a permutation, so it is there).
    inline uint32_t Find(uint8_t c) const {
#if defined(__SSE2__)
        const __m128i key = _mm_set1_epi8(static_cast<char>(c));
        for (uint32_t at = 0; at < 256; at += 16) {
            const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + at)), key)) &
                             (at == 0 ? 0xFFFC : 0xFFFF);
            if (mask != 0) return at + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        return 255;  // unreachable for a permutation
#else
        return static_cast<uint32_t>(static_cast<const uint8_t*>(std::memchr(list + 2, c, 254)) - list);
#endif
    }

    // The rank of c, with the list updated.
    inline uint8_t Encode(uint8_t c) {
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
        const uint32_t r = Find(c);
        ShiftUp(r);
        list[1] = c;
        previousNonZero = true;
        return static_cast<uint8_t>(r);
    }
};
