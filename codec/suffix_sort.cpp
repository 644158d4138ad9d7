// The block-sorting transform by a suffix sort that cannot give up.
//
// The quicksort's order (the block followed by endless bytes 255) is the
// ordinary suffix order with an end marker above every byte value, as long as
// the block does not end in two bytes 255: wherever the endless 255s are
// compared with real bytes the real side either holds a smaller byte or runs
// into its own end. Complementing every byte turns that into the usual order
// with the end marker below every value, read backwards, so a standard
// induced sort (SA-IS) does the work in linear time.
//
// Memory is the block buffer of 6n + 3264 bytes and nothing else: the block,
// then the suffix array (4n), then about n bytes of spare room for type bits
// and bucket tables. The reduced problems of the recursion live inside the
// suffix array. When a reduced alphabet is too large for the room left, that
// level is solved by prefix doubling with in-place radix passes instead,
// which needs no room beyond the two arrays and is O(n log n).
#include "codec/suffix_sort.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/analysis.h"
#include "codec/page_hints.h"
#include "codec/suffix_array.h"

namespace {

constexpr uint32_t kEmpty = 0xFFFFFFFFu;
constexpr uint32_t kMark = 0x80000000u;

// ---------------------------------------------------------------------------
// In-place radix sort (most significant digit first, 8-bit digits) of
// positions by a 32-bit key computed on demand.

template <class KeyFn>
void InsertionSortByKey(uint32_t* a, uint32_t count, const KeyFn& key) {
    for (uint32_t i = 1; i < count; ++i) {
        uint32_t v = a[i];
        uint32_t kv = key(v);
        uint32_t j = i;
        while (j > 0 && key(a[j - 1]) > kv) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

template <class KeyFn>
void RadixSortByKey(uint32_t* a, uint32_t count, int shift, const KeyFn& key) {
    if (count < 32) {
        InsertionSortByKey(a, count, key);
        return;
    }
    uint32_t next[256];
    uint32_t end[256];
    std::memset(end, 0, sizeof end);
    for (uint32_t i = 0; i < count; ++i) ++end[(key(a[i]) >> shift) & 0xFF];
    uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
        next[b] = sum;
        sum += end[b];
        end[b] = sum;
    }
    for (int b = 0; b < 256; ++b) {
        while (next[b] < end[b]) {
            uint32_t v = a[next[b]];
            uint32_t digit = (key(v) >> shift) & 0xFF;
            while (digit != static_cast<uint32_t>(b)) {
                uint32_t t = a[next[digit]];
                a[next[digit]++] = v;
                v = t;
                digit = (key(v) >> shift) & 0xFF;
            }
            a[next[b]++] = v;
        }
    }
    if (shift == 0) return;
    uint32_t start = 0;
    for (int b = 0; b < 256; ++b) {
        if (end[b] - start > 1) RadixSortByKey(a + start, end[b] - start, shift - 8, key);
        start = end[b];
    }
}

int TopShift(uint32_t maxKey) {
    int bits = 0;
    while (bits < 32 && (maxKey >> bits) != 0) ++bits;
    return bits <= 8 ? 0 : ((bits - 1) / 8) * 8;
}

// ---------------------------------------------------------------------------
// Prefix doubling in the manner of Larsson and Sadakane. isa[i] is the group
// of suffix i: the last row of the rows whose suffixes share the prefix
// sorted so far. A run of rows whose suffixes are already placed is recorded
// as its negated length in sa, so later rounds skip it.

struct DoublingKey {
    const uint32_t* isa;
    uint32_t n;
    uint32_t h;
    uint32_t operator()(uint32_t i) const { return i + h < n ? isa[i + h] + 1 : 0; }
};

struct StringKey {
    const uint32_t* text;
    uint32_t operator()(uint32_t i) const { return text[i]; }
};

// Sorts rows [s, e] by key and gives each subgroup of equal keys its own
// group number. Group numbers are written only after the keys were read.
template <class KeyFn>
void RefineGroup(uint32_t* sa, uint32_t* isa, uint32_t s, uint32_t e, const KeyFn& key, int shift) {
    RadixSortByKey(sa + s, e - s + 1, shift, key);
    for (uint32_t k = e; k > s; --k) {
        if (key(sa[k]) != key(sa[k - 1])) sa[k] |= kMark;
    }
    uint32_t groupEnd = e;
    for (uint32_t k = e + 1; k-- > s;) {
        uint32_t v = sa[k];
        isa[v & ~kMark] = groupEnd;
        if (v & kMark) {
            sa[k] = v & ~kMark;
            groupEnd = k - 1;
        }
    }
}

}  // namespace

void SortSuffixesByDoubling(uint32_t* isa, uint32_t* sa, uint32_t n, uint32_t* table, uint32_t tableWords) {
    if (n == 0) return;
    if (n == 1) {
        sa[0] = 0;
        isa[0] = 0;
        return;
    }
    uint32_t maxValue = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (isa[i] > maxValue) maxValue = isa[i];
    if (table != nullptr && maxValue < tableWords) {
        // A counting sort by symbol, reading the string in order, instead
        // of radix passes that fetch each suffix's symbol at random.
        const uint32_t symbols = maxValue + 1;
        std::memset(table, 0, symbols * sizeof(uint32_t));
        for (uint32_t i = 0; i < n; ++i) ++table[isa[i]];
        uint32_t sum = 0;
        for (uint32_t c = 0; c < symbols; ++c) {
            sum += table[c];
            table[c] = sum - table[c];
        }
        for (uint32_t i = 0; i < n; ++i) sa[table[isa[i]]++] = i;
        // Each table entry is now its group's end: the group is its last row.
        for (uint32_t i = 0; i < n; ++i) isa[i] = table[isa[i]] - 1;
    } else if (table != nullptr && tableWords >= 2) {
        // The table holds the counts of the symbols' high bits: a counting
        // sort by those, then radix passes within each bucket, whose
        // suffixes are few and close together.
        int low = 0;
        while ((maxValue >> low) >= tableWords) ++low;
        const uint32_t parts = (maxValue >> low) + 1;
        std::memset(table, 0, parts * sizeof(uint32_t));
        for (uint32_t i = 0; i < n; ++i) ++table[isa[i] >> low];
        uint32_t sum = 0;
        for (uint32_t c = 0; c < parts; ++c) {
            sum += table[c];
            table[c] = sum - table[c];
        }
        for (uint32_t i = 0; i < n; ++i) sa[table[isa[i] >> low]++] = i;
        // A bucket's refinement writes the group numbers of its own
        // suffixes only, so the other buckets' symbols stay to be read.
        const int lowShift = TopShift((1u << low) - 1);
        uint32_t start = 0;
        for (uint32_t c = 0; c < parts; ++c) {
            const uint32_t end = table[c];
            if (end - start == 1)
                isa[sa[start]] = start;
            else if (end - start > 1)
                RefineGroup(sa, isa, start, end - 1, StringKey{isa}, lowShift);
            start = end;
        }
    } else {
        for (uint32_t i = 0; i < n; ++i) sa[i] = i;
        RefineGroup(sa, isa, 0, n - 1, StringKey{isa}, TopShift(maxValue));
    }

    int shift = TopShift(n);
    for (uint32_t h = 1;; h *= 2) {
        // Fold the rows already placed into runs before each round.
        uint32_t runStart = kEmpty;
        uint32_t k = 0;
        DoublingKey key{isa, n, h};
        bool unsortedLeft = false;
        while (k < n) {
            int32_t v = static_cast<int32_t>(sa[k]);
            if (v < 0) {
                if (runStart == kEmpty) runStart = k;
                k += static_cast<uint32_t>(-v);
                continue;
            }
            uint32_t groupEnd = isa[static_cast<uint32_t>(v)];
            if (groupEnd == k) {
                if (runStart == kEmpty) runStart = k;
                ++k;
                continue;
            }
            if (runStart != kEmpty) {
                sa[runStart] = static_cast<uint32_t>(-static_cast<int32_t>(k - runStart));
                runStart = kEmpty;
            }
            RefineGroup(sa, isa, k, groupEnd, key, shift);
            unsortedLeft = true;
            k = groupEnd + 1;
        }
        if (runStart != kEmpty) sa[runStart] = static_cast<uint32_t>(-static_cast<int32_t>(n - runStart));
        if (!unsortedLeft) break;
        // Every suffix is distinct, so h never needs to reach n twice over.
        if (h >= n) break;
    }
    for (uint32_t i = 0; i < n; ++i) sa[isa[i]] = i;
}

namespace {

// ---------------------------------------------------------------------------
// Induced sorting (SA-IS of Nong, Zhang and Chan) over a text with a virtual
// end marker at position n, smaller than every symbol.

// The low `bytes` (0..8) bytes of a word: the first ones in memory on a
// little-endian machine, which the short compares below need.
inline uint64_t ShortMask(uint32_t bytes) {
    return bytes == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * bytes);
}
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kShortCompares = true;
#else
constexpr bool kShortCompares = false;
#endif

struct ComplementedBytes {
    static constexpr bool kBranchFree = false;  // see InducedSorter::InduceL
    static constexpr uint32_t kShort = 8;       // see EqualShort
    const uint8_t* bytes;
    uint32_t operator[](uint32_t i) const { return 255u - bytes[i]; }
    const void* At(uint32_t i) const { return bytes + i; }
    // Bits of symbols [base, base + 32) against their successors, which
    // must lie in the text. Complemented, below means above in bytes.
    void CompareWord(uint32_t base, uint32_t* less, uint32_t* equal) const {
        const uint8_t* x = bytes + base;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        uint32_t lt = 0, eq = 0;
        for (int half = 0; half < 2; ++half) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 16 * half));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 16 * half + 1));
            const uint32_t notAbove =
                static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(a, b), zero)));
            lt |= (~notAbove & 0xFFFFu) << (16 * half);
            eq |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) << (16 * half);
        }
        *less = lt;
        *equal = eq;
#else
        uint32_t lt = 0, eq = 0;
        for (uint32_t k = 0; k < 32; ++k) {
            lt |= static_cast<uint32_t>(x[k] > x[k + 1]) << k;
            eq |= static_cast<uint32_t>(x[k] == x[k + 1]) << k;
        }
        *less = lt;
        *equal = eq;
#endif
    }
    // Most LMS substrings are a few bytes long, too short to be worth a
    // library call: eight bytes a word, then the rest one at a time.
    bool Equal(uint32_t a, uint32_t b, uint32_t length) const {
        const uint8_t* x = bytes + a;
        const uint8_t* y = bytes + b;
        for (; length >= 8; length -= 8, x += 8, y += 8) {
            uint64_t u, v;
            std::memcpy(&u, x, 8);
            std::memcpy(&v, y, 8);
            if (u != v) return false;
        }
        for (uint32_t k = 0; k < length; ++k)
            if (x[k] != y[k]) return false;
        return true;
    }
    // The first length (2..8) bytes at a and b, which must both have eight
    // bytes of text behind them; the first byte is the word's lowest.
    bool EqualShort(uint32_t a, uint32_t b, uint32_t length) const {
        uint64_t u, v;
        std::memcpy(&u, bytes + a, 8);
        std::memcpy(&v, bytes + b, 8);
        return ((u ^ v) & ShortMask(length)) == 0;
    }
};

struct Symbols {
    static constexpr bool kBranchFree = true;
    static constexpr uint32_t kShort = 4;  // see EqualShort
    const uint32_t* values;
    uint32_t operator[](uint32_t i) const { return values[i]; }
    const void* At(uint32_t i) const { return values + i; }
    void CompareWord(uint32_t base, uint32_t* less, uint32_t* equal) const {
        const uint32_t* x = values + base;
        uint32_t lt = 0, eq = 0;
        for (uint32_t k = 0; k < 32; ++k) {
            lt |= static_cast<uint32_t>(x[k] < x[k + 1]) << k;
            eq |= static_cast<uint32_t>(x[k] == x[k + 1]) << k;
        }
        *less = lt;
        *equal = eq;
    }
    bool Equal(uint32_t a, uint32_t b, uint32_t length) const {
        for (uint32_t k = 0; k < length; ++k)
            if (values[a + k] != values[b + k]) return false;
        return true;
    }
    // The first length (2..4) symbols at a and b, which must both have four
    // symbols of text behind them: two words of two symbols each, the
    // second masked to the symbols that count.
    bool EqualShort(uint32_t a, uint32_t b, uint32_t length) const {
        uint64_t u[2], v[2];
        std::memcpy(u, values + a, 16);
        std::memcpy(v, values + b, 16);
        return ((u[0] ^ v[0]) | ((u[1] ^ v[1]) & ShortMask(4 * (length - 2)))) == 0;
    }
};

// The inducing passes read the text at the positions the suffix array names,
// which miss the cache on large blocks: the symbols of the entry this many
// slots ahead are fetched early.
constexpr uint32_t kPrefetchDistance = 24;
// A reduced problem with more than kDistinctFrom names, and at least
// kDistinctIn names in kDistinctOf symbols, is sorted by prefix doubling
// (photographs, compressed images).
constexpr uint64_t kDistinctIn = 36;
constexpr uint64_t kDistinctOf = 50;
// Or with at least kUniqueIn in kUniqueOf symbols names that occur once: those
// suffixes are placed by the first pass, and what they leave tends to resolve
// in few rounds (a photograph's second level; a compressed stream's, with as
// many names but fewer of them unique, takes many).
constexpr uint64_t kUniqueIn = 45;
constexpr uint64_t kUniqueOf = 100;
constexpr uint32_t kDistinctFrom = 1u << 16;
// Bucket tables up to this many entries are kept on the stack.
constexpr uint32_t kSmallAlphabet = 256;

struct Region {
    uint32_t* start;
    uint32_t words;
};

// Room for one level's type bits and bucket table: the middle of the parent's
// suffix array (free while the child runs) and the spare area behind the
// whole suffix array. A parent rebuilds its own tables after its child
// returns, so every level may reuse the spare area.
struct Workspace {
    Region middle;
    Region spare;
};

// Places type bits and a bucket table in the workspace; false when they do
// not fit.
bool Carve(const Workspace& ws, uint32_t n, uint32_t alphabet, uint32_t** types, uint32_t** buckets) {
    uint64_t typeWords = n / 32 + 1;
    uint64_t both = typeWords + alphabet;
    const Region& r0 = ws.middle;
    const Region& r1 = ws.spare;
    if (r0.words >= both) {
        *types = r0.start;
        *buckets = r0.start + typeWords;
    } else if (r1.words >= both) {
        *types = r1.start;
        *buckets = r1.start + typeWords;
    } else if (r0.words >= typeWords && r1.words >= alphabet) {
        *types = r0.start;
        *buckets = r1.start;
    } else if (r1.words >= typeWords && r0.words >= alphabet) {
        *types = r1.start;
        *buckets = r0.start;
    } else {
        return false;
    }
    return true;
}

// A second table for the symbol counts, if it fits beside what Carve placed.
uint32_t* CarveCounts(const Workspace& ws, uint32_t n, uint32_t alphabet, uint32_t* types,
                      uint32_t* buckets) {
    uint32_t typeWords = n / 32 + 1;
    const Region* regions[2] = {&ws.middle, &ws.spare};
    for (const Region* r : regions) {
        if (r->start == nullptr) continue;
        uint32_t* end = r->start + r->words;
        uint32_t* used = r->start;
        if (types >= r->start && types < end) used = types + typeWords > used ? types + typeWords : used;
        if (buckets >= r->start && buckets < end)
            used = buckets + alphabet > used ? buckets + alphabet : used;
        if (static_cast<uint64_t>(end - used) >= alphabet) return used;
    }
    return nullptr;
}

// Words of workspace a level's bucket table takes: none for the small tables
// on the stack.
uint32_t CarvedTableWords(uint32_t alphabet) {
    return alphabet <= kSmallAlphabet ? 0 : alphabet;
}

// Types of 32 positions at once. Bit k of less / equal: symbol k is below /
// equal to symbol k + 1. A position is S-type when it is below its successor,
// or equal to it and the successor is S-type: a carry running from the top
// bit down, solved in five doubling steps. carry: the type of the position
// above the word.
inline uint32_t SolveTypeWord(uint32_t less, uint32_t equal, uint32_t carry) {
    uint32_t g = less;
    uint32_t p = equal;
    g |= p & (g >> 1);
    p &= (p >> 1) | 0x80000000u;
    g |= p & (g >> 2);
    p &= (p >> 2) | 0xC0000000u;
    g |= p & (g >> 4);
    p &= (p >> 4) | 0xF0000000u;
    g |= p & (g >> 8);
    p &= (p >> 8) | 0xFF000000u;
    g |= p & (g >> 16);
    p &= (p >> 16) | 0xFFFF0000u;
    return g | (p & (0u - carry));
}

template <class Text>
struct InducedSorter {
    Text text;
    uint32_t n;
    uint32_t alphabet;
    uint32_t* sa;
    uint32_t* types;  // bit set: S-type
    uint32_t* buckets;

    bool IsS(uint32_t i) const { return (types[i >> 5] >> (i & 31)) & 1u; }
    bool IsLms(uint32_t i) const { return i > 0 && IsS(i) && !IsS(i - 1); }

    uint32_t* counts;  // symbol counts when there was room, else counted anew
    bool countsKept;   // counts lie where no child level writes: count once
    bool typesKept;    // the type bits outlive the child level too

    // Bits from n on stay 0.
    void ComputeTypes() {
        if (counts != nullptr)
            ComputeTypesWith<true>();
        else
            ComputeTypesWith<false>();
    }

    // The symbol counts are taken first when there is a table for them; the
    // types go a word at a time (see SolveTypeWord).
    template <bool kCount>
    void ComputeTypesWith() {
        const uint32_t size = n;
        if (kCount) {
            std::memset(counts, 0, alphabet * sizeof(uint32_t));
            if (alphabet <= kSmallAlphabet) {
                // Runs of one byte would chain every increment on the last:
                // four tables take turns.
                uint32_t part[3][kSmallAlphabet] = {};
                uint32_t i = 0;
                for (; i + 4 <= size; i += 4) {
                    ++counts[text[i]];
                    ++part[0][text[i + 1]];
                    ++part[1][text[i + 2]];
                    ++part[2][text[i + 3]];
                }
                for (; i < size; ++i) ++counts[text[i]];
                for (uint32_t c = 0; c < alphabet; ++c) counts[c] += part[0][c] + part[1][c] + part[2][c];
            } else {
                for (uint32_t i = 0; i < size; ++i) ++counts[text[i]];
            }
        }
        // Words below `full` have every symbol they compare inside the text;
        // the word holding n - 1 goes one position at a time. n - 1 is
        // L-type: its successor is the end marker.
        const uint32_t full = (size - 1) >> 5;
        for (uint32_t k = full + 1; k < size / 32 + 1; ++k) types[k] = 0;
        uint32_t word = 0;
        uint32_t nextS = 0;
        uint32_t d = text[size - 1];
        for (uint32_t i = size - 1; i-- > full * 32;) {
            const uint32_t c = text[i];
            const uint32_t s = static_cast<uint32_t>(c < d) | (static_cast<uint32_t>(c == d) & nextS);
            word |= s << (i & 31);
            nextS = s;
            d = c;
        }
        types[full] = word;
        uint32_t carry = word & 1u;
        for (uint32_t w = full; w-- > 0;) {
            uint32_t less, equal;
            text.CompareWord(w * 32, &less, &equal);
            word = SolveTypeWord(less, equal, carry);
            types[w] = word;
            carry = word & 1u;
        }
    }

    // Calls f(i) for every LMS position i, in increasing order: a word of
    // type bits at a time, the S bits whose left neighbour is L, so the scan
    // has no branch per position. Position 0 is never LMS.
    template <class F>
    void ForEachLms(F f) const {
        uint32_t carry = 1;
        const uint32_t words = n / 32 + 1;
        for (uint32_t w = 0; w < words; ++w) {
            const uint32_t bits = types[w];
            uint32_t lms = bits & ~((bits << 1) | carry);
            carry = bits >> 31;
            while (lms != 0) {
                f(w * 32 + static_cast<uint32_t>(__builtin_ctz(lms)));
                lms &= lms - 1;
            }
        }
    }

    void CountSymbols(uint32_t* into) const {
        std::memset(into, 0, alphabet * sizeof(uint32_t));
        for (uint32_t i = 0; i < n; ++i) ++into[text[i]];
    }

    void BucketBounds(bool ends) {
        if (counts != nullptr)
            std::memcpy(buckets, counts, alphabet * sizeof(uint32_t));
        else
            CountSymbols(buckets);
        uint32_t sum = 0;
        for (uint32_t c = 0; c < alphabet; ++c) {
            sum += buckets[c];
            buckets[c] = ends ? sum : sum - buckets[c];
        }
    }

    // The inducing passes need the type of each predecessor. For an entry p
    // of known type it follows from the two symbols alone, so it is worked
    // out when p is placed and kept in the entry's top bit: set means that
    // p - 1 is S-type. Seeds are LMS suffixes, whose predecessor is L-type.
    void PlaceL(uint32_t j) {
        uint32_t c = text[j];
        uint32_t entry = j;
        if (j > 0 && text[j - 1] < c) entry |= kMark;
        sa[buckets[c]++] = entry;
    }

    void InduceLBranching() {
        BucketBounds(false);
        // The end marker sorts first and induces the last suffix.
        PlaceL(n - 1);
        for (uint32_t i = 0; i < n; ++i) {
            if (i + kPrefetchDistance < n) {
                const uint32_t q = sa[i + kPrefetchDistance] - 2;
                if (q < n) __builtin_prefetch(text.At(q));
            }
            uint32_t p = sa[i];
            // Empty, marked (the predecessor is S-type) or the first suffix.
            if (p == kEmpty || (p & kMark) || p == 0) continue;
            PlaceL(p - 1);
        }
    }

    void InduceSBranching() {
        BucketBounds(true);
        for (uint32_t i = n; i-- > 0;) {
            if (i >= kPrefetchDistance) {
                const uint32_t q = (sa[i - kPrefetchDistance] & ~kMark) - 2;
                if (q < n) __builtin_prefetch(text.At(q));
            }
            uint32_t p = sa[i];
            if (p == kEmpty || !(p & kMark)) continue;
            p &= ~kMark;
            sa[i] = p;
            uint32_t j = p - 1;
            uint32_t c = text[j];
            uint32_t entry = j;
            if (j > 0 && text[j - 1] <= c) entry |= kMark;
            sa[--buckets[c]] = entry;
        }
    }
    // On the reduced problems whether an entry induces anything cannot be
    // predicted, so these passes do not branch on it: an entry that does not
    // induce writes to a sink and adds 0 to a bucket head instead. On bytes
    // the branches predict well enough to be the cheaper form.
    void InduceLBranchFree() {
        BucketBounds(false);
        // The end marker sorts first and induces the last suffix.
        PlaceL(n - 1);
        uint32_t sink = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (i + kPrefetchDistance < n) {
                const uint32_t q = sa[i + kPrefetchDistance] - 2;
                if (q < n) __builtin_prefetch(text.At(q));
            }
            const uint32_t p = sa[i];
            // Not empty, not marked (the predecessor is S-type), not the first
            // suffix.
            const bool induces = static_cast<int32_t>(p) > 0;
            const uint32_t j = induces ? p - 1 : 0;
            const uint32_t c = text[j];
            const uint32_t before = text[j > 0 ? j - 1 : 0];
            const uint32_t entry = j | (j > 0 && before < c ? kMark : 0u);
            uint32_t* slot = induces ? sa + buckets[c] : &sink;
            *slot = entry;
            buckets[c] += static_cast<uint32_t>(induces);
        }
    }

    void InduceSBranchFree() {
        BucketBounds(true);
        uint32_t sink = 0;
        for (uint32_t i = n; i-- > 0;) {
            if (i >= kPrefetchDistance) {
                const uint32_t q = (sa[i - kPrefetchDistance] & ~kMark) - 2;
                if (q < n) __builtin_prefetch(text.At(q));
            }
            const uint32_t v = sa[i];
            // Marked and not empty: the predecessor is S-type.
            const bool induces = v != kEmpty && (v & kMark) != 0;
            const uint32_t p = v & ~kMark;
            sa[i] = induces ? p : v;
            const uint32_t j = induces ? p - 1 : 0;
            const uint32_t c = text[j];
            const uint32_t before = text[j > 0 ? j - 1 : 0];
            const uint32_t entry = j | (j > 0 && before <= c ? kMark : 0u);
            buckets[c] -= static_cast<uint32_t>(induces);
            uint32_t* slot = induces ? sa + buckets[c] : &sink;
            *slot = entry;
        }
    }

    void InduceL() {
        if (Text::kBranchFree)
            InduceLBranchFree();
        else
            InduceLBranching();
    }
    void InduceS() {
        if (Text::kBranchFree)
            InduceSBranchFree();
        else
            InduceSBranching();
    }
};

template <class Text>
void InducedSort(Text text, uint32_t n, uint32_t alphabet, uint32_t* sa, const Workspace& ws,
                 bool forceDoubling);

bool Inside(const uint32_t* p, const Region& r) {
    return r.start != nullptr && p >= r.start && p < r.start + r.words;
}

// The child level writes only in its workspace, which holds the parent's
// spare area, not the parent's middle: what a level keeps in the middle
// outlives the child. Its type bits and counts in the spare area outlive it
// too when the child's spare area can start behind them and still give the
// child its type bits and bucket table; then stage 3 need not take them
// again.
template <class Text>
void KeepFromChild(InducedSorter<Text>& s, const Workspace& ws, uint32_t childN, uint32_t childTable,
                   Workspace* child) {
    const bool countsOnStack = s.alphabet <= kSmallAlphabet;
    const bool typesInSpare = Inside(s.types, ws.spare);
    const bool countsInSpare = !countsOnStack && s.counts != nullptr && Inside(s.counts, ws.spare);
    s.typesKept = !typesInSpare;
    if (!countsOnStack) s.countsKept = s.counts != nullptr && !countsInSpare;
    if (!typesInSpare && !countsInSpare) return;
    const uint32_t* end = ws.spare.start;
    if (typesInSpare && s.types + (s.n / 32 + 1) > end) end = s.types + (s.n / 32 + 1);
    if (countsInSpare && s.counts + s.alphabet > end) end = s.counts + s.alphabet;
    const uint32_t skipped = static_cast<uint32_t>(end - ws.spare.start);
    const Workspace narrower{child->middle, {ws.spare.start + skipped, ws.spare.words - skipped}};
    uint32_t* t;
    uint32_t* b;
    if (!Carve(narrower, childN, childTable, &t, &b)) return;
    *child = narrower;
    s.typesKept = true;
    if (countsInSpare) s.countsKept = true;
}

template <class Text>
void InducedSortWith(InducedSorter<Text>& s, const Workspace& ws, bool forceDoubling) {
    const uint32_t n = s.n;
    uint32_t* sa = s.sa;

    // Stage 1: sort the LMS substrings.
    s.ComputeTypes();
    for (uint32_t i = 0; i < n; ++i) sa[i] = kEmpty;
    s.BucketBounds(true);
    s.ForEachLms([&](uint32_t i) { sa[--s.buckets[s.text[i]]] = i; });
    s.InduceL();
    s.InduceS();

    // Gather the sorted LMS positions in front; kept without a branch, as
    // whether an entry is one cannot be predicted.
    uint32_t n1 = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = sa[i];
        sa[n1] = v;
        n1 += static_cast<uint32_t>(v != kEmpty && s.IsLms(v));
    }

    // Name them; LMS positions are at least two apart, so pos / 2 is a slot.
    // The slot first holds the length of the position's LMS substring (up to
    // and with the next LMS position): two substrings are equal when their
    // lengths and symbols are, the types following from the symbols. The
    // last one takes in the end marker, which is unique.
    for (uint32_t i = n1; i < n; ++i) sa[i] = kEmpty;
    {
        uint32_t last = kEmpty;
        s.ForEachLms([&](uint32_t i) {
            if (last != kEmpty) sa[n1 + last / 2] = i - last + 1;
            last = i;
        });
        if (last != kEmpty) sa[n1 + last / 2] = n - last + 1;
    }
    uint32_t names = 0;
    // No substring has length 0, so the first one starts a name.
    uint32_t previous = 0;
    uint32_t previousLength = 0;
    // Names given to one substring only, counted as their runs end.
    uint32_t unique = 0;
    uint32_t run = 0;
    for (uint32_t i = 0; i < n1; ++i) {
        // Sorted order scatters the positions: fetch a later one's length
        // slot and symbols early.
        if (i + kPrefetchDistance < n1) {
            const uint32_t ahead = sa[i + kPrefetchDistance];
            __builtin_prefetch(sa + n1 + ahead / 2);
            __builtin_prefetch(s.text.At(ahead));
        }
        const uint32_t pos = sa[i];
        const uint32_t length = sa[n1 + pos / 2];
        const bool inside = pos + length <= n && previous + previousLength <= n;
        bool same;
        if (kShortCompares && length <= Text::kShort && pos + Text::kShort <= n &&
            previous + Text::kShort <= n) {
            // Most substrings are a few symbols long: one masked word
            // compare, no loop and no branch on its outcome.
            same = length == previousLength && inside && s.text.EqualShort(pos, previous, length);
        } else {
            same = length == previousLength && inside && s.text.Equal(pos, previous, length);
        }
        names += static_cast<uint32_t>(!same);
        unique += static_cast<uint32_t>(!same && run == 1);
        run = same ? run + 1 : 1;
        previous = same ? previous : pos;
        previousLength = same ? previousLength : length;
        sa[n1 + pos / 2] = names - 1;
    }
    unique += static_cast<uint32_t>(run == 1);
    // Move the names to the end, in text order. Only the slots up to
    // n1 + n / 2 were used; the store is unconditional (to a slot already
    // read) so the loop has no unpredictable branch.
    uint32_t j = n;
    const uint32_t used = n1 + n / 2 + 1 < n ? n1 + n / 2 + 1 : n;
    for (uint32_t i = used; i-- > n1;) {
        const uint32_t v = sa[i];
        sa[j - 1] = v;
        j -= static_cast<uint32_t>(v != kEmpty);
    }
    uint32_t* reduced = sa + n - n1;

    // Stage 2: order of the LMS suffixes.
    if (names < n1) {
        Workspace child{{sa + n1, n - 2 * n1}, ws.spare};
        uint32_t* t;
        uint32_t* b;
        KeepFromChild(s, ws, n1, CarvedTableWords(names), &child);
        // With most names distinct, the first radix pass of prefix doubling
        // places most suffixes and few rounds follow, while inducing would
        // pay for a bucket table as large as the problem, out of the cache.
        const bool mostlyDistinct =
            names > kDistinctFrom &&
            (static_cast<uint64_t>(names) * kDistinctOf >= static_cast<uint64_t>(n1) * kDistinctIn ||
             static_cast<uint64_t>(unique) * kUniqueOf >= static_cast<uint64_t>(n1) * kUniqueIn);
        const bool room = Carve(child, n1, CarvedTableWords(names), &t, &b);
        if (!forceDoubling && !mostlyDistinct && room) {
            InducedSort(Symbols{reduced}, n1, names, sa, child, forceDoubling);
        } else if (room && names > kSmallAlphabet) {
            SortSuffixesByDoubling(reduced, sa, n1, b, names);
        } else {
            // No room for a table of every name: the larger free region
            // still counts their high bits.
            const Region& r = child.middle.words >= child.spare.words ? child.middle : child.spare;
            SortSuffixesByDoubling(reduced, sa, n1, r.start, r.words);
        }
    } else {
        // No child level: the type bits and counts are as stage 1 left them.
        for (uint32_t i = 0; i < n1; ++i) sa[reduced[i]] = i;
        s.typesKept = true;
        if (s.counts != nullptr) s.countsKept = true;
    }

    // Stage 3: induce the whole order from the sorted LMS suffixes. The
    // child level may have used the room of the type bits and the tables.
    if (!s.typesKept) {
        if (s.countsKept)
            s.template ComputeTypesWith<false>();
        else
            s.ComputeTypes();
    } else if (s.counts != nullptr && !s.countsKept) {
        s.CountSymbols(s.counts);
    }
    j = 0;
    s.ForEachLms([&](uint32_t i) { reduced[j++] = i; });
    // Both loops read at the positions the sorted order names: fetched
    // early, as in the inducing passes.
    for (uint32_t i = 0; i < n1; ++i) {
        if (i + kPrefetchDistance < n1) __builtin_prefetch(reduced + sa[i + kPrefetchDistance]);
        sa[i] = reduced[sa[i]];
    }
    for (uint32_t i = n1; i < n; ++i) sa[i] = kEmpty;
    s.BucketBounds(true);
    for (uint32_t i = n1; i-- > 0;) {
        if (i >= kPrefetchDistance) __builtin_prefetch(s.text.At(sa[i - kPrefetchDistance]));
        uint32_t pos = sa[i];
        sa[i] = kEmpty;
        sa[--s.buckets[s.text[pos]]] = pos;
    }
    s.InduceL();
    s.InduceS();
}

template <class Text>
void InducedSort(Text text, uint32_t n, uint32_t alphabet, uint32_t* sa, const Workspace& ws,
                 bool forceDoubling) {
    if (n == 0) return;
    if (n == 1) {
        sa[0] = 0;
        return;
    }
    InducedSorter<Text> s{text, n, alphabet, sa, nullptr, nullptr, nullptr, false, false};
    if (!Carve(ws, n, CarvedTableWords(alphabet), &s.types, &s.buckets)) return;  // callers check first
    // Small tables live on the stack, where the child levels leave them alone.
    uint32_t smallBuckets[kSmallAlphabet];
    uint32_t smallCounts[kSmallAlphabet];
    if (alphabet <= kSmallAlphabet) {
        s.buckets = smallBuckets;
        s.counts = smallCounts;
        s.countsKept = true;
    } else {
        s.counts = CarveCounts(ws, n, alphabet, s.types, s.buckets);
    }
    InducedSortWith(s, ws, forceDoubling);
}

}  // namespace

namespace {

// The suffix array backwards: complemented bytes with the end below
// everything, read backwards, is the order with the end above everything.
void BuildReversedSuffixArray(const uint8_t* text, uint32_t n, uint32_t* sa, uint32_t* spare,
                              uint32_t spareWords, bool forceDoubling) {
    Workspace ws{{nullptr, 0}, {spare, spareWords}};
    InducedSort(ComplementedBytes{text}, n, 256, sa, ws, forceDoubling);
}

}  // namespace

void BuildSuffixArray(const uint8_t* text, uint32_t n, uint32_t* sa, uint32_t* spare, uint32_t spareWords,
                      bool forceDoubling) {
    if (n == 0) return;
    BuildReversedSuffixArray(text, n, sa, spare, spareWords, forceDoubling);
    for (uint32_t i = 0, k = n - 1; i < k; ++i, --k) {
        uint32_t t = sa[i];
        sa[i] = sa[k];
        sa[k] = t;
    }
}

namespace {

// ---------------------------------------------------------------------------
// Blocks of near-random bytes (compressed data, some images): their suffixes
// part after a few bytes, where inducing pays cache misses for nothing. A
// counting sort by the first byte, then each bucket's suffixes as words
// holding their next four bytes, the byte before them and the position: a
// counting sort by the second byte and short sorts of its groups. The rare
// rows whose four bytes tie go by comparison. Anything repetitive runs out
// of the comparison budget and is left to the induced sort; the order is
// unique, so both give the same rows.

// Too small to pay for the bucket passes.
constexpr uint32_t kPrefixMinBlock = 1u << 16;
// A word holds the position in its low bits, the byte before it above them,
// then the four bytes that follow the first.
constexpr uint32_t kPositionBits = 24;
constexpr uint64_t kPositionMask = (uint64_t{1} << kPositionBits) - 1;
// A sample of the block whose most frequent byte is above this share (of
// kSampleBytes) is not near random: text, code, tables.
constexpr uint32_t kSampleRuns = 64;
constexpr uint32_t kSampleRunBytes = 64;
constexpr uint32_t kSampleBytes = kSampleRuns * kSampleRunBytes;
constexpr uint32_t kSampleMostCommon = 3 * kSampleBytes / 256;
// Groups of one second byte up to this size are sorted by insertion.
constexpr uint32_t kInsertionGroup = 24;

inline uint64_t LoadBigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Bytes past the end read as 255: two suffixes that differ there differ in
// the same way in their true order, where the end is above every byte.
inline uint64_t SuffixWord(const uint8_t* text, uint32_t n, uint32_t p) {
    uint64_t four;
    uint64_t before;
    if (p > 0 && p + 7 <= n) {
        // Bytes p - 1 .. p + 6: the one before, the first, then four.
        const uint64_t w = LoadBigEndian64(text + p - 1);
        four = (w >> 16) & 0xFFFFFFFFu;
        before = w >> 56;
    } else {
        four = 0;
        for (uint32_t k = 1; k < 5; ++k) four = (four << 8) | (p + k < n ? text[p + k] : 255u);
        before = text[p > 0 ? p - 1 : n - 1];
    }
    return (four << 32) | (before << kPositionBits) | p;
}

// Suffix x against suffix y past their first `depth` equal bytes (bytes past
// the end compared as 255): the end orders above every byte. Each word
// compared takes one from the budget; below zero the answer is meaningless.
bool SuffixBefore(const uint8_t* text, uint32_t n, uint32_t x, uint32_t y, uint32_t depth, int64_t* budget) {
    --*budget;
    x += depth;
    y += depth;
    while (x < n && y < n) {
        if (x + 8 <= n && y + 8 <= n) {
            const uint64_t u = LoadBigEndian64(text + x);
            const uint64_t v = LoadBigEndian64(text + y);
            if (u != v) return u < v;
            if (--*budget < 0) return false;
            x += 8;
            y += 8;
            continue;
        }
        if (text[x] != text[y]) return text[x] < text[y];
        ++x;
        ++y;
    }
    // Exactly one has ended (they started at different places and moved
    // together): the shorter suffix, which is above.
    return y >= n;
}

bool NearRandomSample(const uint8_t* text, uint32_t n) {
    uint32_t seen[256] = {};
    const uint32_t stride = (n - kSampleRunBytes) / kSampleRuns;
    for (uint32_t r = 0; r < kSampleRuns; ++r) {
        const uint8_t* run = text + r * stride;
        for (uint32_t k = 0; k < kSampleRunBytes; ++k) ++seen[run[k]];
    }
    uint32_t most = 0;
    for (uint32_t c = 0; c < 256; ++c) most = seen[c] > most ? seen[c] : most;
    return most <= kSampleMostCommon;
}

// Long repeats, which would cost the comparisons their budget late, found
// early: eight-byte windows at content-chosen anchors (about one position in
// 2^kAnchorBits) go into a table of their hashes, four times as many slots
// as anchors expected; the copies of a repeated stretch share their anchors.
// True when more than kRepeatedAnchors windows were seen before.
constexpr uint32_t kAnchorBits = 6;
constexpr uint32_t kRepeatedAnchors = 64;

uint32_t AnchorSlotBits(uint32_t n) {
    uint32_t bits = 10;
    while ((1u << bits) < (n >> (kAnchorBits - 2))) ++bits;
    return bits;
}

bool HasLongRepeats(const uint8_t* text, uint32_t n, uint64_t* table) {
    const uint32_t slotBits = AnchorSlotBits(n);
    const uint32_t slots = 1u << slotBits;
    std::memset(table, 0, slots * sizeof(uint64_t));
    uint32_t repeats = 0;
    uint32_t anchors = 0;
    for (uint32_t i = 0; i + 8 <= n; ++i) {
        uint32_t head;
        std::memcpy(&head, text + i, 4);
        if (((head * 0x9E3779B1u) >> (32 - kAnchorBits)) != 0) continue;
        uint64_t window;
        std::memcpy(&window, text + i, 8);
        // Never 0, which marks a free slot.
        const uint64_t h = (window * 0x9E3779B97F4A7C15ull) | 1u;
        uint32_t slot = static_cast<uint32_t>(h >> (64 - slotBits));
        while (table[slot] != 0 && table[slot] != h) slot = (slot + 1) & (slots - 1);
        if (table[slot] == h) {
            if (++repeats > kRepeatedAnchors) return true;
        } else {
            table[slot] = h;
            // A table more than half full: not near random either.
            if (++anchors > slots / 2) return true;
        }
    }
    return false;
}

// Sorts one group of words of equal second and third bytes; runs of equal four bytes
// then by comparison. False when the budget ran out.
bool SortGroup(const uint8_t* text, uint32_t n, uint64_t* w, uint32_t m, int64_t* budget) {
    if (m <= kInsertionGroup) {
        for (uint32_t k = 1; k < m; ++k) {
            const uint64_t v = w[k];
            uint32_t j = k;
            for (; j > 0 && w[j - 1] > v; --j) w[j] = w[j - 1];
            w[j] = v;
        }
    } else {
        std::sort(w, w + m);
    }
    for (uint32_t k = 1; k < m; ++k) {
        if ((w[k] >> 32) != (w[k - 1] >> 32)) continue;
        uint32_t tieEnd = k + 1;
        while (tieEnd < m && (w[tieEnd] >> 32) == (w[k] >> 32)) ++tieEnd;
        for (uint32_t a = k; a < tieEnd; ++a) {
            const uint64_t v = w[a];
            const uint32_t pos = static_cast<uint32_t>(v & kPositionMask);
            uint32_t j = a;
            for (; j >= k &&
                   SuffixBefore(text, n, pos, static_cast<uint32_t>(w[j - 1] & kPositionMask), 1, budget);
                 --j)
                w[j] = w[j - 1];
            w[j] = v;
            if (*budget < 0) return false;
        }
        k = tieEnd - 1;
    }
    return true;
}

}  // namespace

bool BwtByShortPrefixes(uint32_t n, uint32_t* primaryOut, uint8_t* buffer, int64_t comparisonWords) {
    if (n < kPrefixMinBlock || n >= (1u << kPositionBits)) return false;
    const uint8_t* text = buffer;
    if (!NearRandomSample(text, n)) return false;

    const size_t total = 6 * static_cast<size_t>(n) + 3264;
    const uintptr_t saAddress = (reinterpret_cast<uintptr_t>(buffer) + n + 3) & ~static_cast<uintptr_t>(3);
    uint32_t* sa = reinterpret_cast<uint32_t*>(saAddress);
    const uintptr_t wordsAddress = (reinterpret_cast<uintptr_t>(sa + n) + 7) & ~uintptr_t{7};
    uint64_t* words = reinterpret_cast<uint64_t*>(wordsAddress);
    // Two arrays of words of one bucket each.
    const size_t room = (reinterpret_cast<uintptr_t>(buffer) + total - wordsAddress) / 16;
    if (2 * room < (size_t{1} << AnchorSlotBits(n)) || HasLongRepeats(text, n, words)) return false;

    uint32_t next[256];
    CountBytes(text, n, next);
    uint32_t sum = 0;
    for (uint32_t c = 0; c < 256; ++c) {
        const uint32_t count = next[c];
        if (count > room) return false;
        next[c] = sum;
        sum += count;
    }
    for (uint32_t i = 0; i < n; ++i) sa[next[text[i]]++] = i;

    // Buckets in order; each one's last column goes into the bytes of the
    // array already read (byte k lies in entry k / 4, at or before k).
    uint8_t* last = reinterpret_cast<uint8_t*>(sa);
    uint64_t* sorted = words + room;
    int64_t budget = comparisonWords;
    uint32_t primary = 0;
    uint32_t start = 0;
    for (uint32_t c = 0; c < 256; ++c) {
        const uint32_t stop = next[c];
        const uint32_t m = stop - start;
        // Two stable counting passes, by the third byte and then the second,
        // leave groups of equal three bytes that are mostly single rows.
        uint32_t third[256] = {};
        uint32_t second[256] = {};
        for (uint32_t k = 0; k < m; ++k) {
            const uint64_t w = SuffixWord(text, n, sa[start + k]);
            words[k] = w;
            ++third[(w >> 48) & 0xFF];
            ++second[w >> 56];
        }
        uint32_t sumThird = 0, sumSecond = 0;
        for (uint32_t d = 0; d < 256; ++d) {
            const uint32_t t = third[d], u = second[d];
            third[d] = sumThird;
            second[d] = sumSecond;
            sumThird += t;
            sumSecond += u;
        }
        for (uint32_t k = 0; k < m; ++k) sorted[third[(words[k] >> 48) & 0xFF]++] = words[k];
        for (uint32_t k = 0; k < m; ++k) words[second[sorted[k] >> 56]++] = sorted[k];
        for (uint32_t k = 1; k < m; ++k) {
            if ((words[k] >> 48) != (words[k - 1] >> 48)) continue;
            uint32_t groupEnd = k + 1;
            while (groupEnd < m && (words[groupEnd] >> 48) == (words[k] >> 48)) ++groupEnd;
            if (!SortGroup(text, n, words + k - 1, groupEnd - k + 1, &budget)) return false;
            k = groupEnd - 1;
        }
        for (uint32_t k = 0; k < m; ++k) {
            const uint64_t w = words[k];
            const uint32_t p = static_cast<uint32_t>(w & kPositionMask);
            primary = p == 0 ? start + k : primary;
            last[start + k] = static_cast<uint8_t>(w >> kPositionBits);
        }
        start = stop;
    }
    std::memcpy(buffer, last, n);
    *primaryOut = primary;
    return true;
}

int BwtForwardGuaranteed(uint32_t n, uint32_t* primaryOut, uint8_t* buffer) {
    if (n == 0) {
        buffer[0] = 255;
        *primaryOut = 0;
        return 1;
    }
    const size_t total = 6 * static_cast<size_t>(n) + 3264;
    // The inducing passes read and write the array at random; with every core
    // sorting, 4 KiB pages' walks would compete for the shared cache as well.
    AskForLargePages(buffer, total);
    if (BwtByShortPrefixes(n, primaryOut, buffer, ShortPrefixBudget(n))) return 1;
    uintptr_t saAddress = (reinterpret_cast<uintptr_t>(buffer) + n + 3) & ~static_cast<uintptr_t>(3);
    uint32_t* sa = reinterpret_cast<uint32_t*>(saAddress);
    uint32_t* spare = sa + n;
    size_t spareBytes = total - (reinterpret_cast<uint8_t*>(spare) - buffer);
    BuildReversedSuffixArray(buffer, n, sa, spare, static_cast<uint32_t>(spareBytes / 4), false);

    // The last column overwrites the block, so read the bytes from a copy;
    // row k is entry n - 1 - k of the reversed array. Position 0 reads the
    // byte before it from a copy of the last byte placed in front, so the
    // loop has no test for it.
    uint8_t* block = reinterpret_cast<uint8_t*>(spare);
    block[0] = buffer[n - 1];
    std::memcpy(block + 1, buffer, n);
    uint32_t primary = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = sa[n - 1 - k];
        if (i == 0) primary = k;
        buffer[k] = block[i];
    }
    *primaryOut = primary;
    return 1;
}
