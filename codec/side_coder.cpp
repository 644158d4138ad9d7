// Side-stream coder: every side rank 2..maxSideSymbol is coded as a length
// class (roughly its highest bit) with one adaptive model, then for classes
// above 0 as an offset inside the class with one adaptive model per class.
// Small models adapt fast and keep the decoder's linear search short.
#include "codec/side_coder.h"

#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/arith.h"
#include "codec/codec_tables.h"
#include "codec/main_coder.h"
#include "codec/main_model.h"
#include "codec/mtf_step.h"

namespace {

constexpr int kMaxClasses = 8;        // classes 0..7 for maxSideSymbol 255
constexpr uint32_t kModelRoom = 256;  // symbols a model can hold
constexpr uint32_t kClassThreshold = 256;
constexpr uint32_t kOffsetThresholdCap = 16384;
// Models of at most this many symbols (the class model and the offsets of
// classes 1-3) keep no tree: their sums are added up from the frequencies,
// and the decoder scans from the most frequent symbol, which on skewed data
// ends at the first or second one.
constexpr uint32_t kLinearModelLimit = 8;
// Steps of a tree update: log2(kModelRoom) + 1 reach the root of any model.
constexpr uint32_t kTreeSteps = 8;
// The tree's entries from here up are never read: a search stays below
// 2 * topStep <= kModelRoom.
constexpr uint32_t kSpareSlots = kModelRoom;
static_assert(kModelRoom <= 1u << kTreeSteps, "a tree update reaches the root");
// The decoder's lanes: blocks of 16 (two registers) over the model.
constexpr uint32_t kLanes = 16;
constexpr uint32_t kLaneBlocks = kModelRoom / kLanes;
static_assert(kLaneBlocks == kLanes, "one level of 16 blocks covers the model");
static_assert(kMaxClasses <= 8, "a class model fits in eight lanes");
static_assert(kSpareSlots + kTreeSteps <= 2 * kModelRoom, "the spare slots lie inside the tree");
// The largest total a model reaches (the offset cap, plus the one update
// that may run before the rescale), so sums fit in 16-bit lanes.
static_assert(kOffsetThresholdCap + 2 < 32768 && kClassThreshold + 2 < 32768, "sums fit in int16");
static_assert(kOffsetThresholdCap + 2 < arith::kReciprocalCount &&
                  kClassThreshold + 2 < arith::kReciprocalCount,
              "the lanes' totals take ConsumeSmall");

#if defined(__SSE2__)
// Windows that a gain loads its addends from: 16 lanes at single + 16 - l
// hold 1 in lane l alone (at single, none), 16 lanes at prefix + 16 - l hold
// 1 in the lanes below l.
struct LaneSteps {
    int16_t single[2 * kLanes];
    int16_t prefix[2 * kLanes];
    constexpr LaneSteps() : single(), prefix() {
        single[kLanes] = 1;
        for (uint32_t l = 0; l < kLanes; ++l) prefix[l] = 1;
    }
};
inline constexpr LaneSteps kLaneSteps{};
#endif

// Exchanges the symbols at indices a and b of a model, keeping each
// symbol's index in step (every model keeps both maps).
inline void SwapIndices(uint16_t* symbolAt, uint16_t* indexOf, uint32_t a, uint32_t b) {
    const uint16_t sa = symbolAt[a], sb = symbolAt[b];
    symbolAt[a] = sb;
    symbolAt[b] = sa;
    indexOf[sa] = static_cast<uint16_t>(b);
    indexOf[sb] = static_cast<uint16_t>(a);
}

// Frequencies are kept in non-increasing order of index, so the frequent
// symbols sit at the low indices, which own the top of the range: index k
// owns [cum[k], cum[k-1]) with cum[k] = freq[k+1] + ... + freq[m]. The sums
// are held in a binary indexed tree over the indices, so a coding, an update
// and a decoder search each cost a few steps even in the 128-offset models,
// where a flat cumulative table would be walked end to end on busy data.
struct AdaptiveModel {
    uint32_t m;
    uint32_t threshold;
    uint32_t total;
    uint32_t topStep;  // largest power of two <= m, for the tree search
    uint16_t symbolAt[kModelRoom + 1];
    uint16_t indexOf[kModelRoom];
    uint32_t freq[kModelRoom + 1];
    // tree[k]: sum of freq over (k - lowbit(k), k]. Entries past m up to the
    // search's reach hold a value no remainder reaches, so the search needs
    // no bound test and no branch.
    uint32_t tree[2 * kModelRoom];
#if defined(__SSE2__)
    // No alignas, and unaligned loads and stores: the 32-bit Windows heap
    // aligns the models to 8 bytes only, and the compiler would take an
    // alignas at its word in the loops it vectorises.
    // The decoder's copy of the model in 16-bit lanes, lane p for index
    // p + 1, zero from lane m on, in blocks of 16 lanes:
    //   laneFreq[p] = freq[p + 1], lastFreq[c] = laneFreq[16c + 15],
    //   cumHigh[c] = cum[16c + 16], cumLow[p] = cum[p + 1] - cumHigh[p / 16].
    // Both searches (the decoded index, a run's start) find a block among
    // the 16 and then a lane inside it, two compares of two registers each,
    // and a gain adds to two registers per level: no step depends on m.
    int16_t laneFreq[kModelRoom];
    int16_t cumLow[kModelRoom];
    int16_t lastFreq[kLaneBlocks];
    int16_t cumHigh[kLaneBlocks];
    uint32_t usedBlocks;  // blocks that hold lane m - 1; the rest stay zero
#endif

    void Init(uint32_t symbols, uint32_t rescaleAt) {
        m = symbols;
        threshold = rescaleAt;
        // The encoder's fixed-round sums read past m: those entries stay 0.
        for (uint32_t j = 0; j <= kModelRoom; ++j) freq[j] = 0;
        tree[0] = 0;
        for (uint32_t j = 0; j < m; ++j) {
            symbolAt[j + 1] = static_cast<uint16_t>(j);
            indexOf[j] = static_cast<uint16_t>(j + 1);
            freq[j + 1] = 1;
        }
        topStep = 1;
        while (topStep * 2 <= m) topStep *= 2;
        Rebuild();
#if defined(__SSE2__)
        for (uint32_t p = 0; p < kModelRoom; ++p) laneFreq[p] = static_cast<int16_t>(freq[p + 1]);
        usedBlocks = (m + kLanes - 1) / kLanes;
        for (uint32_t c = 0; c < kLaneBlocks; ++c) lastFreq[c] = cumHigh[c] = 0;
        for (uint32_t p = 0; p < kModelRoom; ++p) cumLow[p] = 0;
        LaneRebuild();
#endif
    }

    void Rebuild() {
        total = 0;
        for (uint32_t k = 1; k <= m; ++k) {
            tree[k] = freq[k];
            total += freq[k];
        }
        for (uint32_t k = 1; k <= m; ++k) {
            const uint32_t parent = k + (k & (0u - k));
            if (parent <= m) tree[parent] += tree[k];
        }
        for (uint32_t k = m + 1; k < 2 * topStep; ++k) tree[k] = 0xFFFFFFFFu;
    }

    // The encoder's sums run a fixed number of rounds, one per bit of an
    // index below kModelRoom, and take or skip each by a mask: a loop whose
    // length follows the data mispredicts its exit about once per call,
    // which costs more than the rounds it saves.

    // freq[1] + ... + freq[k] for k < kModelRoom: the tree walked from the
    // top, adding the node of each bit of k.
    inline uint32_t Prefix(uint32_t k) const {
        uint32_t sum = 0;
        uint32_t pos = 0;
        for (uint32_t step = kModelRoom / 2; step != 0; step >>= 1) {
            const uint32_t take = 0u - ((k / step) & 1u);
            pos += step & take;
            sum += tree[pos] & take;
        }
        return sum;
    }

    inline void Add(uint32_t k, uint32_t gain) {
        freq[k] += gain;
        if (m <= kLinearModelLimit) return;
        // Always eight steps, enough for any model: a loop that stops at m
        // ends at a point no predictor can learn. A step past m adds to a
        // slot of its own above the tree's reach, not to one shared slot,
        // which would chain the steps through memory.
        for (uint32_t step = 0; step < kTreeSteps; ++step) {
            const uint32_t slot = k <= m ? k : kSpareSlots + step;
            tree[slot] += gain;
            k += k & (0u - k);
        }
    }

    // freq[1] + ... + freq[k] of a model without a tree (k < m <= 8).
    inline uint32_t LinearPrefix(uint32_t k) const {
        uint32_t sum = 0;
        for (uint32_t j = 1; j <= kLinearModelLimit; ++j)
            sum += freq[j] & (0u - static_cast<uint32_t>(j <= k));
        return sum;
    }

    // Halving rounds up, so every symbol keeps a non-empty interval and the
    // order of the frequencies is kept.
    void RescaleIfFull() {
        if (total < threshold) return;
        for (uint32_t k = 1; k <= m; ++k) freq[k] = (freq[k] + 1) / 2;
        Rebuild();
    }

    inline void Swap(uint32_t a, uint32_t b) {
        SwapIndices(symbolAt, indexOf, a, b);
    }

    // First index of the run of frequency f that ends at i. Frequencies do
    // not increase with the index, so a long run is found by halving.
    // The halving picks each half with a conditional move, not a branch:
    // which half holds the start cannot be predicted.
    inline uint32_t RunStart(uint32_t i, uint32_t f) const {
        if (i <= 1 || freq[i - 1] != f) return i;
        // The first index of [1, i - 1] whose frequency is at most f; there
        // is one, i - 1.
        uint32_t base = 1, count = i - 1;
        while (count > 1) {
            const uint32_t half = count / 2;
            base = freq[base + half - 1] > f ? base + half : base;
            count -= half;
        }
        return base + (freq[base] > f ? 1 : 0);
    }

    // Frequencies stay attached to indices; the coded symbol moves to the
    // front of its run and that index gains.
    void UpdateByOne(uint32_t i) {
        const uint32_t k = RunStart(i, freq[i]);
        if (k < i) Swap(k, i);
        Add(k, 1);
        total += 1;
    }

    // A gain of 2 may carry the symbol past a run of f + 1 as well; then the
    // symbol it passes keeps f + 1 at the coded symbol's old run start.
    void UpdateByTwo(uint32_t i) {
        const uint32_t f = freq[i];
        const uint32_t k = RunStart(i, f);
        if (k < i) Swap(k, i);
        const uint32_t j = RunStart(k, f + 1);
        if (j < k) Swap(j, k);
        Add(j, 1);
        Add(k, 1);
        total += 2;
    }

    inline void Encode(arith::Encoder& coder, uint32_t symbol) const {
        const uint32_t i = indexOf[symbol];
        const uint32_t above =
            total - (m <= kLinearModelLimit ? LinearPrefix(i - 1) : Prefix(i - 1));  // cum[i - 1]
        coder.Encode(above - freq[i], above, total);
    }

    // Returns the index of the decoded symbol: the first k with
    // cum[k] <= target, that is with freq[1] + ... + freq[k] >= total - target.
    // The search never computes the target, a division on the chain from one
    // symbol to the next: with target = (Scaled - 1) / Range, target < x
    // holds exactly when Scaled <= x * Range, one product per level instead.
    // above is total - prefix(pos), so a step to the right is taken while
    // the target lies below above - tree[...]; a guard entry makes that
    // negative, which no Scaled (>= 1) reaches.
    inline uint32_t Decode(arith::Decoder& coder) const {
        const int64_t scaled = coder.Scaled(total);
        const int64_t range = coder.Range();
        uint32_t above = total;
        if (m <= kLinearModelLimit) {
            // The first k whose cum[k] = above - freq[k] the target reaches;
            // cum[m] is 0, so the scan stops at m at the latest.
            uint32_t k = 1;
            while (k < m && scaled <= (static_cast<int64_t>(above) - freq[k]) * range) above -= freq[k++];
            coder.Consume(above - freq[k], above, total);
            return k;
        }
        uint32_t pos = 0;
        uint32_t step = topStep;
        // Two levels a round: both candidates of the lower level are loaded
        // with the upper one, so only one load per two levels waits on pos.
        // All indices stay below 2 * topStep.
        for (; step >= 2; step >>= 2) {
            const uint32_t half = step >> 1;
            const uint32_t sum = tree[pos + step];
            const uint32_t left = tree[pos + half], right = tree[pos + step + half];
            const uint32_t go = scaled <= (static_cast<int64_t>(above) - sum) * range ? 0xFFFFFFFFu : 0u;
            pos += step & go;
            above -= sum & go;
            const uint32_t next = (right & go) | (left & ~go);
            const uint32_t go2 = scaled <= (static_cast<int64_t>(above) - next) * range ? 0xFFFFFFFFu : 0u;
            pos += half & go2;
            above -= next & go2;
        }
        if (step == 1) {
            const uint32_t sum = tree[pos + 1];
            const uint32_t go = scaled <= (static_cast<int64_t>(above) - sum) * range ? 0xFFFFFFFFu : 0u;
            pos += 1 & go;
            above -= sum & go;
        }
        // pos is the last index whose prefix falls short; above is
        // total - prefix(pos) = cum[pos].
        uint32_t k = pos + 1;
        if (k > m) k = m;  // unreachable while the sums are sound
        coder.Consume(above - freq[k], above, total);
        return k;
    }

#if defined(__SSE2__)
    // The lanes from laneFreq: the sums of each used block from its top
    // lane down, the blocks from the last used one down.
    void LaneRebuild() {
        uint32_t above = 0;
        for (uint32_t c = usedBlocks; c-- > 0;) {
            cumHigh[c] = static_cast<int16_t>(above);
            uint32_t inside = 0;
            for (uint32_t l = kLanes; l-- > 0;) {
                cumLow[kLanes * c + l] = static_cast<int16_t>(inside);
                inside += static_cast<uint32_t>(laneFreq[kLanes * c + l]);
            }
            above += inside;
            lastFreq[c] = laneFreq[kLanes * c + kLanes - 1];
        }
        total = above;
    }

    // RescaleIfFull on the lanes. Marked as rare: otherwise the compiler
    // lays the usual path out behind a taken branch and spills about twice
    // as many of the symbol's values to the stack.
    inline void LaneRescaleIfFull() {
        if (__builtin_expect(total < threshold, 1)) return;
        for (uint32_t p = 0; p < m; ++p) laneFreq[p] = static_cast<int16_t>((laneFreq[p] + 1) / 2);
        LaneRebuild();
    }

    // The low 16 bits of x in every lane, moved over from a 32-bit register:
    // _mm_set1_epi16 of a 16-bit value just loaded may go through a 16-bit
    // store and a 32-bit load, which cannot be forwarded and waits until
    // the store retires.
    static inline __m128i Broadcast(uint32_t x) {
        return _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_cvtsi32_si128(static_cast<int>(x)), 0), 0);
    }

    // How many of the 16 lanes at v lie above x. The lanes never rise, so
    // those are the first ones, and the first lane at or below x is found by
    // one bit scan.
    static inline uint32_t LanesAbove(const int16_t* v, __m128i x) {
        const __m128i a = _mm_cmpgt_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), x);
        const __m128i b = _mm_cmpgt_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8)), x);
        const uint32_t below = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
        return static_cast<uint32_t>(__builtin_ctz(below));
    }

    // Adds the 16 lanes at w (a window into the step tables) to those at v.
    static inline void AddLanes(int16_t* v, const int16_t* w) {
        __m128i* x = reinterpret_cast<__m128i*>(v);
        const __m128i* y = reinterpret_cast<const __m128i*>(w);
        _mm_storeu_si128(x, _mm_add_epi16(_mm_loadu_si128(x), _mm_loadu_si128(y)));
        _mm_storeu_si128(x + 1, _mm_add_epi16(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1)));
    }

    // The lane of the first index whose frequency is at most f: the first
    // lane of the run of f when some index holds f.
    inline uint32_t LaneRunStart(uint32_t f) const {
        const __m128i x = Broadcast(f);
        const uint32_t c = LanesAbove(lastFreq, x) & (kLaneBlocks - 1);
        return kLanes * c + LanesAbove(&laneFreq[kLanes * c], x);
    }

    // Lane p gains one: its frequency, the last frequency of its block, and
    // the sums that cover it, cum[j] for j <= p: the blocks before p's, and
    // the lanes before p in its block. The sums go in as whole registers,
    // which the next search of the model reads. The frequencies change in
    // one lane each; a later whole-register load of them (the next run
    // search of this model, a symbol or more later) finds the stores done.
    inline void LaneGain(uint32_t p) {
        const uint32_t c = p / kLanes, l = p % kLanes;
        laneFreq[p] = static_cast<int16_t>(laneFreq[p] + 1);
        lastFreq[c] = laneFreq[p | (kLanes - 1)];
        AddLanes(cumHigh, &kLaneSteps.prefix[kLanes - c]);
        AddLanes(&cumLow[kLanes * c], &kLaneSteps.prefix[kLanes - l]);
    }

    // The lane of the decoded index: the block of the first index whose
    // cum lies at or below the target, then the lane inside it. cum[m] = 0,
    // and a target past total - 1 (which no sound stream reaches) finds
    // index 1, as the plain search does.
    inline uint32_t LaneDecode(arith::Decoder& coder) const {
        uint32_t target = coder.Target(total);
        target = target < total ? target : total - 1;
        const uint32_t c = LanesAbove(cumHigh, Broadcast(target)) & (kLaneBlocks - 1);
        const uint32_t high = static_cast<uint32_t>(cumHigh[c]);
        const uint32_t p = kLanes * c + LanesAbove(&cumLow[kLanes * c], Broadcast(target - high));
        const uint32_t lo = high + static_cast<uint32_t>(cumLow[p]);
        coder.ConsumeSmall(lo, lo + static_cast<uint32_t>(laneFreq[p]), total);
        return p;
    }

    // Decodes an offset: a gain of 1 at the front of the symbol's run.
    // The decoder's swaps leave indexOf alone: only the encoder reads it.
    inline uint32_t DecodeByOne(arith::Decoder& coder) {
        const uint32_t p = LaneDecode(coder);
        const uint32_t symbol = symbolAt[p + 1];
        LaneRescaleIfFull();
        const uint32_t r = LaneRunStart(static_cast<uint32_t>(laneFreq[p]));
        symbolAt[p + 1] = symbolAt[r + 1];
        symbolAt[r + 1] = static_cast<uint16_t>(symbol);
        LaneGain(r);
        total += 1;
        return symbol;
    }

    // How many of the eight lanes of v lie above x, the first ones.
    static inline uint32_t EightLanesAbove(__m128i v, uint32_t x) {
        const __m128i above = _mm_cmpgt_epi16(v, Broadcast(x));
        return static_cast<uint32_t>(__builtin_ctz(~static_cast<uint32_t>(_mm_movemask_epi8(above)))) / 2;
    }

    // The first of the eight lanes of sums at or below the target, found
    // without the division: the target lies below a sum x exactly when
    // scaled <= x * range (see Decode). The products, below 2^31, come from
    // 16-bit halves, x * (range - 1) + x, since range may be 65536.
    static inline uint32_t EightLanesReached(__m128i sums, uint32_t scaled, uint32_t range) {
        const __m128i r = Broadcast(range - 1);
        const __m128i low = _mm_mullo_epi16(sums, r), high = _mm_mulhi_epu16(sums, r);
        const __m128i zero = _mm_setzero_si128();
        const __m128i a = _mm_add_epi32(_mm_unpacklo_epi16(low, high), _mm_unpacklo_epi16(sums, zero));
        const __m128i b = _mm_add_epi32(_mm_unpackhi_epi16(low, high), _mm_unpackhi_epi16(sums, zero));
        const __m128i s = _mm_set1_epi32(static_cast<int>(scaled));
        const __m128i past = _mm_packs_epi32(_mm_cmpgt_epi32(s, a), _mm_cmpgt_epi32(s, b));
        return static_cast<uint32_t>(
                   __builtin_ctz(static_cast<uint32_t>(_mm_movemask_epi8(past)) | 0x10000u)) /
               2;
    }

    // Eight lanes from a window of the step tables.
    static inline __m128i SingleLane(uint32_t l) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kLaneSteps.single[kLanes - l]));
    }
    static inline __m128i LanesBelow(uint32_t l) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kLaneSteps.prefix[kLanes - l]));
    }

    // The lane of the decoded index in a model of at most eight symbols, all
    // in the first register of sums, found without the division.
    QVT_STEP uint32_t EightLaneDecode(arith::Decoder& coder) const {
        const __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cumLow));
        const uint32_t p = EightLanesReached(sums, coder.Scaled(total), coder.Range());
        const uint32_t lo = static_cast<uint32_t>(cumLow[p]);
        coder.ConsumeSmall(lo, lo + static_cast<uint32_t>(laneFreq[p]), total);
        return p;
    }

    // Decodes a class: UpdateByTwo on the lanes. A class model has at most
    // eight symbols, all in the first eight lanes, so cumHigh and lastFreq
    // stay 0 and one register of sums and one of frequencies are all it
    // reads and writes. Both run starts come from the frequencies before the
    // gain, which the swaps do not change; both gains go in with one store.
    inline uint32_t DecodeByTwo(arith::Decoder& coder) {
        __m128i* const freqs = reinterpret_cast<__m128i*>(laneFreq);
        __m128i* const sums = reinterpret_cast<__m128i*>(cumLow);
        const uint32_t p = EightLaneDecode(coder);
        const uint32_t symbol = symbolAt[p + 1];
        LaneRescaleIfFull();
        const __m128i freq = _mm_loadu_si128(freqs);
        const uint32_t f = static_cast<uint32_t>(laneFreq[p]);
        const uint32_t k = EightLanesAbove(freq, f), j = EightLanesAbove(freq, f + 1);
        symbolAt[p + 1] = symbolAt[k + 1];
        symbolAt[k + 1] = symbolAt[j + 1];
        symbolAt[j + 1] = static_cast<uint16_t>(symbol);
        _mm_storeu_si128(freqs, _mm_add_epi16(freq, _mm_add_epi16(SingleLane(j), SingleLane(k))));
        _mm_storeu_si128(sums,
                         _mm_add_epi16(_mm_loadu_si128(sums), _mm_add_epi16(LanesBelow(j), LanesBelow(k))));
        total += 2;
        return symbol;
    }

    // DecodeByOne for a model of at most eight symbols (the offsets of the
    // small classes): the class model's one register of sums and one of
    // frequencies, found without the division, the gain in one store each.
    inline uint32_t DecodeByOneInEight(arith::Decoder& coder) {
        __m128i* const freqs = reinterpret_cast<__m128i*>(laneFreq);
        __m128i* const sums = reinterpret_cast<__m128i*>(cumLow);
        const uint32_t p = EightLaneDecode(coder);
        const uint32_t symbol = symbolAt[p + 1];
        LaneRescaleIfFull();
        const __m128i freq = _mm_loadu_si128(freqs);
        const uint32_t k = EightLanesAbove(freq, static_cast<uint32_t>(laneFreq[p]));
        symbolAt[p + 1] = symbolAt[k + 1];
        symbolAt[k + 1] = static_cast<uint16_t>(symbol);
        _mm_storeu_si128(freqs, _mm_add_epi16(freq, SingleLane(k)));
        _mm_storeu_si128(sums, _mm_add_epi16(_mm_loadu_si128(sums), LanesBelow(k)));
        total += 1;
        return symbol;
    }
#else
    inline uint32_t DecodeByOne(arith::Decoder& coder) {
        const uint32_t i = Decode(coder);
        const uint32_t symbol = symbolAt[i];
        RescaleIfFull();
        UpdateByOne(i);
        return symbol;
    }
    inline uint32_t DecodeByOneInEight(arith::Decoder& coder) {
        return DecodeByOne(coder);
    }
    inline uint32_t DecodeByTwo(arith::Decoder& coder) {
        const uint32_t i = Decode(coder);
        const uint32_t symbol = symbolAt[i];
        RescaleIfFull();
        UpdateByTwo(i);
        return symbol;
    }
#endif
};

}  // namespace

// About 37 KB of models: kept with the context rather than on the stack.
struct SideModels {
    AdaptiveModel classModel;
    AdaptiveModel offsetModels[kMaxClasses];  // entry 0 unused: class 0 has no offset
    // &offsetModels[c], read from memory: the compiler then addresses the
    // model's lanes from one register instead of rebuilding the address from
    // the class (a product by the model's size) at every access.
    AdaptiveModel* offsetAt[kMaxClasses];
};

namespace {

struct Layout {
    uint32_t lastClass;             // D
    uint32_t offsets[kMaxClasses];  // offsets of each class 1..D
    uint32_t maxSymbol;             // M
};

// Sizes and resets every model for M = maxSideSymbol. Any byte value is
// accepted: a damaged M only gives different (still bounded) models.
Layout BuildModels(SideModels& models, uint8_t maxSideSymbol) {
    AdaptiveModel& classModel = models.classModel;
    Layout layout{};
    layout.maxSymbol = maxSideSymbol;
    int remaining = static_cast<int>(layout.maxSymbol) - 1;
    uint32_t d = 1;
    while (remaining > 0) {
        const int full = 1 << d;
        if (remaining >= full) {
            layout.offsets[d] = static_cast<uint32_t>(full);
            layout.lastClass = d;
            remaining -= full;
            ++d;
        } else {
            // Too few left for a class of their own: fold them into the last one.
            if (d > 1) layout.offsets[d - 1] += static_cast<uint32_t>(remaining);
            remaining = 0;
        }
    }
    classModel.Init(layout.lastClass + 1, kClassThreshold);
    for (uint32_t c = 0; c < kMaxClasses; ++c) models.offsetAt[c] = &models.offsetModels[c];
    for (uint32_t c = 1; c <= layout.lastClass; ++c) {
        const uint32_t cap = 128 * layout.offsets[c];
        AdaptiveModel& om = models.offsetModels[c];
        om.Init(layout.offsets[c], cap < kOffsetThresholdCap ? cap : kOffsetThresholdCap);
        // The decoders read the side symbol itself: offset j of class c is
        // 2^c + 1 + j, kept at M (the reserved offset past M only comes from
        // a damaged stream). The encoder reads the layout alone.
        for (uint32_t j = 0; j < om.m; ++j) {
            const uint32_t b = (1u << c) + 1 + j;
            om.symbolAt[j + 1] = static_cast<uint16_t>(b <= layout.maxSymbol ? b : layout.maxSymbol);
        }
    }
    return layout;
}

inline uint32_t HighBit(uint32_t v)  // v >= 1
{
    return 31u - static_cast<uint32_t>(__builtin_clz(v));
}

}  // namespace

bool EnsureSideModels(CodecContext& ctx) {
    if (ctx.sideModels == nullptr) ctx.sideModels = new (std::nothrow) SideModels;
    return ctx.sideModels != nullptr;
}

void ReleaseSideModels(CodecContext& ctx) {
    delete ctx.sideModels;
    ctx.sideModels = nullptr;
}

namespace {

// The encoder's form of an adaptive model: the same frequencies, order and
// rescaling, but its sums are laid out for its own two questions, the sum up
// to an index and the gain of one index. They sit in 16-bit lanes in two
// levels, groups of eight indices: the sums inside each group and the sums
// of the groups before it. A coding reads one entry of each; a gain adds to
// one group's lanes and to the group sums after it, a fixed few vector-wide
// steps with no chain from step to step. It holds at most 191 symbols (the
// offsets of class 6 for maxSideSymbol 254).
struct EncoderModel {
    static constexpr uint32_t kGroups = kModelRoom / 8;
    static constexpr uint32_t kMostSymbols = 191;  // the layout's largest offset model
    static constexpr uint32_t kOuterVectors = ((kMostSymbols + 7) / 8 + 7) / 8;
    alignas(16) uint16_t inner[kGroups][8];  // freq over the group's indices up to this one
    alignas(16) uint16_t outer[kGroups];     // freq over the groups before
    // freq[1..m], 0 from m + 1 on: the run search reads up to 2 * searchTop - 1.
    uint16_t freq[2 * kModelRoom];
    // freq[8g + 8], the smallest frequency of group g (0 past m): the first
    // group whose smallest is at most f holds the first index that is.
    int16_t groupLast[kGroups];
    uint16_t symbolAt[kModelRoom + 1];
    uint16_t indexOf[kModelRoom];
    uint32_t m;
    uint32_t threshold;
    uint32_t total;
    uint32_t searchTop;  // largest power of two <= m
    uint32_t groups;     // groups that hold indices 1..m

    void Init(uint32_t symbols, uint32_t rescaleAt) {
        m = symbols;
        threshold = rescaleAt;
        for (uint32_t j = 0; j < 2 * kModelRoom; ++j) freq[j] = 0;
        for (uint32_t j = 0; j < m; ++j) {
            symbolAt[j + 1] = static_cast<uint16_t>(j);
            indexOf[j] = static_cast<uint16_t>(j + 1);
            freq[j + 1] = 1;
        }
        searchTop = 1;
        while (searchTop * 2 <= m) searchTop *= 2;
        groups = (m + 7) / 8;
        Rebuild();
    }

    void Rebuild() {
        uint32_t before = 0;
        for (uint32_t g = 0; g < groups; ++g) {
            outer[g] = static_cast<uint16_t>(before);
            for (uint32_t l = 0; l < 8; ++l) {
                before += freq[8 * g + l + 1];
                inner[g][l] = static_cast<uint16_t>(before - outer[g]);
            }
        }
        total = before;
        for (uint32_t g = 0; g < kGroups; ++g) groupLast[g] = static_cast<int16_t>(freq[8 * g + 8]);
    }

    // freq[1] + ... + freq[i] for 1 <= i <= m.
    inline uint32_t Prefix(uint32_t i) const {
        const uint32_t at = i - 1;
        return static_cast<uint32_t>(outer[at / 8]) + inner[at / 8][at % 8];
    }

    inline void Encode(arith::Encoder& coder, uint32_t symbol) const {
        const uint32_t i = indexOf[symbol];
        const uint32_t lo = total - Prefix(i);
        coder.Encode(lo, lo + freq[i], total);
    }

    // Halving rounds up, as the decoder's models do.
    inline void RescaleIfFull() {
        if (total < threshold) return;
        for (uint32_t k = 1; k <= m; ++k) freq[k] = static_cast<uint16_t>((freq[k] + 1) / 2);
        Rebuild();
    }

    // The first index of the run of frequency f that ends at i (i itself
    // when the index before holds another frequency: freq[0] is 0). Past
    // that test, the first index whose frequency is f at most: frequencies
    // do not increase with the index and are 0 past m. With SSE2, the group
    // that holds it is found among the 24 smallest of the groups in three
    // compares and the index inside it in one, without a chain of loads;
    // otherwise by a search of fixed depth.
    inline uint32_t RunStart(uint32_t i, uint32_t f) const {
        if (freq[i - 1] != f) return i;
#if defined(__SSE2__)
        static_assert(kMostSymbols <= 24 * 8, "three registers hold the groups' smallest");
        const __m128i x = _mm_set1_epi16(static_cast<int16_t>(f));
        const __m128i* const last = reinterpret_cast<const __m128i*>(groupLast);
        const __m128i above = _mm_packs_epi16(_mm_cmpgt_epi16(_mm_loadu_si128(last), x),
                                              _mm_cmpgt_epi16(_mm_loadu_si128(last + 1), x));
        const __m128i aboveHigh = _mm_cmpgt_epi16(_mm_loadu_si128(last + 2), x);
        const uint32_t groupsAbove =
            static_cast<uint32_t>(_mm_movemask_epi8(above)) |
            (static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(aboveHigh, aboveHigh))) & 0xFFu) << 16;
        const uint32_t g = static_cast<uint32_t>(__builtin_ctz(~groupsAbove));
        const __m128i inGroup = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&freq[8 * g + 1]));
        const uint32_t lanesAbove = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi16(inGroup, x)));
        return 8 * g + 1 + static_cast<uint32_t>(__builtin_ctz(~lanesAbove)) / 2;
#else
        uint32_t pos = 0;
        for (uint32_t step = searchTop; step != 0; step >>= 1) pos += freq[pos + step] > f ? step : 0;
        return pos + 1;
#endif
    }

    inline void Swap(uint32_t a, uint32_t b) {
        SwapIndices(symbolAt, indexOf, a, b);
    }

    inline void Gain(uint32_t k) {
        freq[k] += 1;
        total += 1;
        const uint32_t at = k - 1;
        const uint32_t g = at / 8, l = at % 8;
        groupLast[g] = static_cast<int16_t>(freq[8 * g + 8]);
#if defined(__SSE2__)
        // A lane that gains subtracts its all-ones mask.
        const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
        __m128i* in = reinterpret_cast<__m128i*>(inner[g]);
        _mm_store_si128(in,
                        _mm_sub_epi16(_mm_load_si128(in),
                                      _mm_cmpgt_epi16(lane, _mm_set1_epi16(static_cast<int16_t>(l) - 1))));
        const __m128i group = _mm_set1_epi16(static_cast<int16_t>(g));
        // The groups past the model's own are never read, so the vectors
        // that only hold them are left alone.
        for (uint32_t v = 0; v < kOuterVectors; ++v) {
            __m128i* out = reinterpret_cast<__m128i*>(outer + 8 * v);
            const __m128i index = _mm_add_epi16(lane, _mm_set1_epi16(static_cast<int16_t>(8 * v)));
            _mm_store_si128(out, _mm_sub_epi16(_mm_load_si128(out), _mm_cmpgt_epi16(index, group)));
        }
#else
        for (uint32_t j = l; j < 8; ++j) inner[g][j] = static_cast<uint16_t>(inner[g][j] + 1);
        for (uint32_t j = g + 1; j < kGroups; ++j) outer[j] = static_cast<uint16_t>(outer[j] + 1);
#endif
    }

    // As the decoder's UpdateByOne and UpdateByTwo: the coded index moves to
    // the front of its run, which gains; a gain of 2 may carry it past a run
    // of f + 1 as well. A swap of an index with itself changes nothing, so
    // the swaps need no test.
    inline void UpdateByOne(uint32_t i) {
        const uint32_t k = RunStart(i, freq[i]);
        Swap(k, i);
        Gain(k);
    }
    inline void UpdateByTwo(uint32_t i) {
        const uint32_t f = freq[i];
        const uint32_t k = RunStart(i, f);
        const uint32_t j = RunStart(k, f + 1);
        Swap(k, i);
        Swap(j, k);
        Gain(j);
        Gain(k);
    }
};

#if defined(__SSE2__)
// The encoder's class model: at most eight symbols, so the frequencies and
// the sums above each index fit in one register each, laid out as the
// decoder's lanes (lane p for index p + 1, zero from lane m on). A run start
// is a count of the lanes above a frequency, and the two gains of an update
// go in with one add to each register: no search and no branch.
struct EncoderClassModel {
    int16_t laneFreq[8];
    int16_t cumLow[8];  // cum[p + 1]: the frequencies of the lanes above p
    uint16_t symbolAt[9];
    uint16_t indexOf[8];
    uint32_t m;
    uint32_t threshold;
    uint32_t total;

    void Init(uint32_t symbols, uint32_t rescaleAt) {
        m = symbols;
        threshold = rescaleAt;
        for (uint32_t p = 0; p < 8; ++p) {
            laneFreq[p] = static_cast<int16_t>(p < m ? 1 : 0);
            indexOf[p] = static_cast<uint16_t>(p + 1);
            symbolAt[p + 1] = static_cast<uint16_t>(p);
        }
        Rebuild();
    }

    void Rebuild() {
        uint32_t above = 0;
        for (uint32_t p = 8; p-- > 0;) {
            cumLow[p] = static_cast<int16_t>(above);
            above += static_cast<uint32_t>(laneFreq[p]);
        }
        total = above;
    }

    inline void Encode(arith::Encoder& coder, uint32_t symbol) const {
        const uint32_t p = indexOf[symbol] - 1u;
        const uint32_t lo = static_cast<uint32_t>(cumLow[p]);
        coder.Encode(lo, lo + static_cast<uint32_t>(laneFreq[p]), total);
    }

    // Halving rounds up (the empty lanes stay empty), as the decoder's models do.
    inline void RescaleIfFull() {
        if (total < threshold) return;
        __m128i* const freqs = reinterpret_cast<__m128i*>(laneFreq);
        _mm_storeu_si128(freqs, _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(freqs), _mm_set1_epi16(1)), 1));
        Rebuild();
    }

    inline void Swap(uint32_t a, uint32_t b) { SwapIndices(symbolAt, indexOf, a, b); }

    // EncoderModel::UpdateByTwo: the coded index i moves to the front of its
    // run of f, then past a run of f + 1 if there is one; both run starts
    // come from the frequencies before the gains.
    inline void UpdateByTwo(uint32_t i) {
        __m128i* const freqs = reinterpret_cast<__m128i*>(laneFreq);
        __m128i* const sums = reinterpret_cast<__m128i*>(cumLow);
        const __m128i freq = _mm_loadu_si128(freqs);
        const uint32_t f = static_cast<uint32_t>(laneFreq[i - 1]);
        const uint32_t k = AdaptiveModel::EightLanesAbove(freq, f),
                       j = AdaptiveModel::EightLanesAbove(freq, f + 1);
        Swap(k + 1, i);
        Swap(j + 1, k + 1);
        _mm_storeu_si128(freqs, _mm_add_epi16(freq, _mm_add_epi16(AdaptiveModel::SingleLane(j),
                                                                  AdaptiveModel::SingleLane(k))));
        _mm_storeu_si128(
            sums, _mm_add_epi16(_mm_loadu_si128(sums),
                                _mm_add_epi16(AdaptiveModel::LanesBelow(j), AdaptiveModel::LanesBelow(k))));
        total += 2;
    }
};
#else
using EncoderClassModel = EncoderModel;
#endif

// Largest total a model reaches: the sums fit in their 16-bit lanes.
static_assert(kOffsetThresholdCap + 2 < 65536 && kClassThreshold + 2 < 65536, "sums fit in uint16");

}  // namespace

uint32_t SideEncode(CodecContext& ctx, uint32_t count, const uint8_t* symbols) {
    if (!EnsureSideModels(ctx)) {
        ctx.error = kCodecOutOfMemory;
        return 0;
    }
    const Layout layout = BuildModels(*ctx.sideModels, ctx.maxSideSymbol);
    // About 12 KB; the models start afresh for every block.
    EncoderModel models[kMaxClasses];  // c: the offsets of class c (0 unused)
    EncoderClassModel classModel;
    classModel.Init(layout.lastClass + 1, kClassThreshold);
    for (uint32_t c = 1; c <= layout.lastClass; ++c) {
        const uint32_t cap = 128 * layout.offsets[c];
        models[c].Init(layout.offsets[c], cap < kOffsetThresholdCap ? cap : kOffsetThresholdCap);
    }
    // The class and offset of every byte value, offset << 3 | class.
    uint16_t split[256];
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t d = 0;
        uint32_t offset = 0;
        if (b > 2 && layout.lastClass > 0) {
            d = HighBit(b - 1);
            if (d > layout.lastClass) d = layout.lastClass;
            offset = b - 1 - (1u << d);
            // Only a symbol above maxSideSymbol could miss its class; the
            // split never produces one, but it must not index past the model.
            if (offset >= layout.offsets[d]) offset = layout.offsets[d] - 1;
        }
        split[b] = static_cast<uint16_t>(offset << 3 | d);
    }
    static_assert(kMaxClasses <= 8, "a class fits in three bits");
    arith::Encoder coder(ctx.streamPos);
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t d = split[symbols[n]] & 7u;
        const uint32_t offset = split[symbols[n]] >> 3;
        const uint32_t ci = classModel.indexOf[d];
        classModel.Encode(coder, d);
        classModel.RescaleIfFull();
        classModel.UpdateByTwo(ci);
        if (d == 0) continue;
        EncoderModel& om = models[d];
        const uint32_t oi = om.indexOf[offset];
        om.Encode(coder, offset);
        om.RescaleIfFull();
        om.UpdateByOne(oi);
    }
    return coder.Finish();
}

namespace {

// Decodes one side symbol: its class, then for classes above 0 its offset.
QVT_STEP uint8_t DecodeSideSymbol(SideModels& models, const Layout& /*layout*/, arith::Decoder& coder) {
    const uint32_t d = models.classModel.DecodeByTwo(coder);
    if (d == 0) return 2;
    AdaptiveModel& om = *models.offsetAt[d];
    return static_cast<uint8_t>(om.m <= kLinearModelLimit ? om.DecodeByOneInEight(coder)
                                                          : om.DecodeByOne(coder));
}

}  // namespace

bool SideDecode(CodecContext& ctx, uint32_t count, uint8_t* out) {
    if (!EnsureSideModels(ctx)) {
        ctx.error = kCodecOutOfMemory;
        return false;
    }
    SideModels& models = *ctx.sideModels;
    const Layout layout = BuildModels(models, ctx.maxSideSymbol);
    // A copy whose address never leaves this function: the models' vector
    // stores may alias anything else, which would keep the coder in memory.
    const arith::Decoder start(ctx.streamPos, ctx.streamEnd);
    arith::Decoder coder = start;
    for (uint32_t n = 0; n < count;) {
        const uint32_t stop = count - n > kSymbolsPerExhaustionTest ? n + kSymbolsPerExhaustionTest : count;
        for (; n < stop; ++n) out[n] = DecodeSideSymbol(models, layout, coder);
        if (coder.Exhausted()) return false;
    }
    return true;
}

namespace {

// count side symbols into out, on a copy of the coder that stays in
// registers: out of line, so that the main stream's loop around it keeps
// its own coder in registers as well.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void DecodeSideChunk(SideModels& models, const Layout& layout, arith::Decoder& coder, uint8_t* out,
                     uint32_t count) {
    arith::Decoder local = coder;
    for (uint32_t k = 0; k < count; ++k) out[k] = DecodeSideSymbol(models, layout, local);
    coder = local;
}

}  // namespace

// The two streams in chunks: the side symbols of a chunk first, then the
// chunk's main symbols, whose escapes take them in order, so that one coder
// at a time is live. Decoded in one loop, the two coders' states did not fit
// in the registers and each side symbol waited on the stack. A chunk of
// side symbols stays in L1 until the main loop reads it. The ranks are
// turned into bytes in the same loop, which saves two passes over the block.
bool DecodeRanks(CodecContext& ctx, uint32_t n, const uint8_t* mainBegin, const uint8_t* mainEnd,
                 uint32_t sideCount, const uint8_t* sideBegin, const uint8_t* sideEnd, uint8_t* side,
                 uint8_t* out, uint32_t* byteCounts) {
    // Counted on this frame, not through the pointer, which would take one
    // more of the loops' registers; copied out at the end.
    uint32_t counts[256] = {};
    if (sideCount > n) return false;
    if (!EnsureSideModels(ctx)) {
        ctx.error = kCodecOutOfMemory;
        return false;
    }
    SideModels& models = *ctx.sideModels;
    // The model's scalars apart from its table, so that they stay in registers.
    MainModel model;
    uint32_t state = model.state;
    uint32_t context = model.context;
    arith::Decoder mainCoder(mainBegin, mainEnd);
    const Layout layout = BuildModels(models, ctx.maxSideSymbol);
    arith::Decoder sideCoder(sideBegin, sideEnd);
    MtfList mtf;
    mtf.Reset();
    uint32_t i = 0;
    uint32_t used = 0;
    while (i < n) {
        const uint32_t stop = n - i > kSymbolsPerExhaustionTest ? i + kSymbolsPerExhaustionTest : n;
        // Side symbols up to the chunk's end: an escape at i takes at most
        // side symbol i, so the chunk's escapes find theirs decoded.
        if (i < sideCount) {
            const uint32_t sideStop = stop < sideCount ? stop : sideCount;
            DecodeSideChunk(models, layout, sideCoder, side + i, sideStop - i);
            if (sideCoder.Exhausted()) return false;
        }
        for (; i < stop; ++i) {
            const uint32_t zeros = DecodeZeroRun(model.counts, state, mainCoder, stop - i);
            if (zeros != 0) {
                // Rank 0 again and again: the front byte, the list unchanged.
                const uint8_t front = mtf.list[0];
                mtf.previousNonZero = false;
                for (uint32_t k = 0; k < zeros; ++k) out[i + k] = front;
                counts[front] += zeros;
                i += zeros;
                if (i == stop) break;
            }
            uint32_t r = DecodeMainSymbol(model.counts, state, context, mainCoder);
            if (r == 2) {
                if (used >= sideCount) return false;  // more escapes than side symbols
                r = side[used++];
            }
            const uint8_t c = mtf.Decode(r);
            out[i] = c;
            ++counts[c];
        }
        if (mainCoder.Exhausted()) return false;
    }
    std::memcpy(byteCounts, counts, sizeof(counts));
    return true;
}

bool DecodeRanks(CodecContext& ctx, uint32_t n, const uint8_t* mainBegin, const uint8_t* mainEnd,
                 uint32_t sideCount, const uint8_t* sideBegin, const uint8_t* sideEnd, uint8_t* side,
                 uint8_t* out) {
    uint32_t byteCounts[256];
    return DecodeRanks(ctx, n, mainBegin, mainEnd, sideCount, sideBegin, sideEnd, side, out, byteCounts);
}
