// Content analysis: cheap statistics of the block as read, from which the
// encoder picks its filters. Every decision here changes the bytes written,
// so the arithmetic (unsigned 32-bit products, signed distance test) is kept
// exactly as the format's writers do it.
#include "codec/analysis.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/byte_order.h"

namespace {

constexpr uint32_t kRunLengthMinimumRun = 512;  // maxRun above this: 514 equal bytes in a row
constexpr uint32_t kTrigramMinimumLength = 131072;

constexpr uint32_t kChunk = 8192;
constexpr uint32_t kScanMinimum = 16384;
constexpr int32_t kChangeThreshold = 5400;  // about a third of the largest possible distance

inline uint32_t AbsDiff(uint32_t a, uint32_t b) {
    return a > b ? a - b : b - a;
}

// Whether [first, first + len) holds more than kRunLengthMinimumRun equal
// pairs in a row. Such a run (kRunLengthMinimumRun + 2 = 514 bytes or more)
// covers a whole aligned window of 256 bytes, so only windows of one value
// are measured byte by byte; the test of a window is a loop the compiler
// vectorises, where following every run would be a step per byte.
constexpr uint32_t kRunWindow = 256;
static_assert(kRunLengthMinimumRun + 2 >= 2 * kRunWindow - 1, "a long run must cover a whole window");

bool HoldsLongRun(const uint8_t* first, uint32_t len) {
    for (uint32_t start = 0; start + kRunWindow <= len; start += kRunWindow) {
        const uint8_t* w = first + start;
        const uint8_t v = w[0];
        uint8_t differ = 0;
        for (uint32_t k = 0; k < kRunWindow; ++k) differ |= static_cast<uint8_t>(w[k] ^ v);
        if (differ != 0) continue;
        uint32_t lo = start;
        uint32_t hi = start + kRunWindow;
        while (lo > 0 && first[lo - 1] == v) --lo;
        while (hi < len && first[hi] == v) ++hi;
        if (hi - lo - 1 > kRunLengthMinimumRun) return true;
    }
    return false;
}

}  // namespace

void AnalyzeBlock(CodecContext& ctx, const uint8_t* first, const uint8_t* last, uint32_t* counts) {
    // 256 counters and one that stays 0 behind them.
    uint32_t count[257];
    memset(count, 0, sizeof(count));
    const uint32_t len = (first != nullptr && last > first) ? static_cast<uint32_t>(last - first) : 0;

    bool longRun = false;
    uint32_t heCount = 0;
    uint32_t e8Near = 0;

    // Bytes past the end of the block match nothing: the pair test at the
    // last position and the call test at the last four positions never count.
    if (len > 0) {
        // Histogram in four interleaved tables, so that runs of one value do
        // not queue up on a single counter.
        uint32_t part[3][256];
        memset(part, 0, sizeof(part));
        uint32_t i = 0;
        for (; i + 4 <= len; i += 4) {
            ++count[first[i]];
            ++part[0][first[i + 1]];
            ++part[1][first[i + 2]];
            ++part[2][first[i + 3]];
        }
        for (; i < len; ++i) ++count[first[i]];
        for (int v = 0; v < 256; ++v) count[v] += part[0][v] + part[1][v] + part[2][v];

        // Equal pairs and h-e pairs; the last byte's successor matches nothing,
        // which ends any run there. Only whether the longest run passes the
        // limit matters, and HoldsLongRun tells that.
        const uint32_t pairs = len - 1;
        for (uint32_t k = 0; k < pairs; ++k) heCount += (first[k] == 0x68) & (first[k + 1] == 0x65);
        longRun = HoldsLongRun(first, len);
        if (len > 4) {
            const uint8_t* callEnd = first + len - 4;
            for (const uint8_t* q = first; q < callEnd; ++q) e8Near += (q[0] == 0xE8) & (q[4] == 0);
        }
    }
    ctx.runLengthOn = longRun ? 1 : 0;
    if (counts != nullptr) memcpy(counts, count, 256 * sizeof(uint32_t));

    bool everyValue = true;
    int maxByte = 0;
    for (int v = 0; v < 256; ++v) {
        if (count[v] == 0) {
            everyValue = false;
        } else {
            maxByte = v;
        }
    }

    if (everyValue && ctx.dataKind == 0 && ctx.blockAnalysisOption != 0) ctx.dataKind = 3;

    uint32_t low = 0;
    for (int v = 0; v <= 9; ++v) low += count[v];
    uint32_t high = 0;
    for (int v = 128; v < 256; ++v) high += count[v];

    if ((ctx.blockAnalysisOption & 1) != 0 && ctx.dataKind == 0 && maxByte > 32 && low + high < (len >> 4))
        ctx.dataKind = 1;

    ctx.trigramOn =
        (heCount * 1000u > len * 4u && len > kTrigramMinimumLength && ctx.dataKind == 1 && maxByte < 249) ? 1
                                                                                                          : 0;

    if (ctx.blockAnalysisOption != 0 && (ctx.dataKind == 0 || ctx.dataKind == 3) &&
        count[0xE8] * 128u > len && e8Near * 6u > count[0xE8]) {
        ctx.dataKind = 4;
    }
}

uint32_t ScanContentChange(const uint8_t* block, uint32_t length) {
    if (block == nullptr || length <= kScanMinimum) return length;
    uint32_t tables[2][64];
    uint32_t* current = tables[0];
    uint32_t* previous = tables[1];
    bool havePrevious = false;
    for (uint32_t k = 0; length - kChunk * k > kScanMinimum; ++k) {
        memset(current, 0, sizeof(tables[0]));
        const uint8_t* chunk = block + static_cast<size_t>(kChunk) * k;
        for (uint32_t i = 0; i < kChunk; ++i) ++current[chunk[i] >> 2];
        if (havePrevious) {
            int32_t d = 0;
            for (int v = 0; v < 64; ++v) d += static_cast<int32_t>(AbsDiff(current[v], previous[v]));
            if (d > kChangeThreshold) return kChunk * k;
        }
        havePrevious = true;
        uint32_t* swap = current;
        current = previous;
        previous = swap;
    }
    return length;
}

#if defined(__SSE2__)
namespace {

// |a - b| of unsigned bytes and of unsigned 16-bit lanes.
inline __m128i AbsDiff8(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
inline __m128i AbsDiff16(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}
inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// The two 64-bit lanes of a sum, added.
inline uint32_t Total(__m128i v) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v)));
}

}  // namespace
#endif

void SampleLayoutSums(const uint8_t* first, const uint8_t* last, uint32_t sums[5]) {
    const size_t len = first != nullptr && last > first ? static_cast<size_t>(last - first) : 0;
    uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0;
    size_t i = 4;
#if defined(__SSE2__)
    // Eight steps at a time: the byte sums cover every byte of the sixteen
    // from i, the word sums the words at the even ones; psadbw adds them up
    // (a word's difference shifted down to its low byte is a byte).
    {
        const __m128i zero = _mm_setzero_si128();
        __m128i a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero;
        // As the pairwise steps at i, i + 2, ..., i + 14: i + 15 < len.
        for (; i + 16 <= len; i += 16) {
            const uint8_t* p = first + i;
            const __m128i x = Load(p);
            a1 = _mm_add_epi64(a1, _mm_sad_epu8(AbsDiff8(x, Load(p - 1)), zero));
            a2 = _mm_add_epi64(a2, _mm_sad_epu8(AbsDiff8(x, Load(p - 2)), zero));
            a3 = _mm_add_epi64(a3, _mm_sad_epu8(AbsDiff8(x, Load(p - 3)), zero));
            a4 = _mm_add_epi64(a4, _mm_sad_epu8(_mm_srli_epi16(AbsDiff16(x, Load(p - 2)), 8), zero));
            a5 = _mm_add_epi64(a5, _mm_sad_epu8(_mm_srli_epi16(AbsDiff16(x, Load(p - 4)), 8), zero));
        }
        s1 = Total(a1);
        s2 = Total(a2);
        s3 = Total(a3);
        s4 = Total(a4);
        s5 = Total(a5);
    }
#endif
    // Each step covers the byte pair at p, p + 1 and needs p + 1 < len.
    for (; i + 1 < len; i += 2) {
        const uint8_t* p = first + i;
        const uint32_t b0 = p[0], b1 = p[1], m1 = p[-1], m2 = p[-2], m3 = p[-3];
        s1 += AbsDiff(b0, m1) + AbsDiff(b1, b0);
        s2 += AbsDiff(b0, m2) + AbsDiff(b1, m1);
        s3 += AbsDiff(b0, m3) + AbsDiff(b1, m2);
        const uint32_t w0 = Load16(p);
        s4 += AbsDiff(w0, Load16(p - 2)) >> 8;
        s5 += AbsDiff(w0, Load16(p - 4)) >> 8;
    }
    sums[0] = s1;
    sums[1] = s2;
    sums[2] = s3;
    sums[3] = s4;
    sums[4] = s5;
}

int DetectSampleLayout(const uint8_t* first, const uint8_t* last) {
    if (first == nullptr || last <= first) return 0;
    uint32_t s[5];
    SampleLayoutSums(first, last, s);
    const uint32_t l = static_cast<uint32_t>(last - first);
    if (s[0] < 13u * l) return 1;
    if (s[1] < 13u * l) return 2;
    if (s[2] < 14u * l) return 3;
    if (s[3] < 13u * l) return 4;
    if (s[4] < 17u * l) return 5;
    return 0;
}

void CountBytes(const uint8_t* data, uint32_t length, uint32_t* counts) {
    // Four interleaved tables keep repeated bytes from stalling on one counter.
    uint32_t part[4][256];
    memset(part, 0, sizeof(part));
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        ++part[0][data[i]];
        ++part[1][data[i + 1]];
        ++part[2][data[i + 2]];
        ++part[3][data[i + 3]];
    }
    for (; i < length; ++i) ++part[0][data[i]];
    for (int v = 0; v < 256; ++v) counts[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
}
