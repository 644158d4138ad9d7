// Burrows-Wheeler transform of a block followed by endless bytes 255.
//
// The encoder sorts with the suffix sort of suffix_sort.cpp, which cannot
// give up and gives the transform defined here wherever this quicksort
// succeeds. The quicksort below is the transform's definition as the format's
// writers run it; it stays for the tests, which hold the two sorts to the
// same last column and primary index (and the records built on them to the
// same bytes), and for the iteration counts those tests check.
//
// Forward: a radix pass on the first two bytes of every suffix fills 65,536
// buckets; small buckets are insertion-sorted, large ones go through a
// multikey quicksort that works on 16-bit keys (two bytes per level). The
// quicksort gives up on highly repetitive buckets (too many iterations, or
// too many equal keys in one comparison) instead of going quadratic. Where it
// gives up is what the tests' iteration counts pin down, so the pivot rules,
// the partition's swaps and the push order below are fixed.
#include "codec/bwt.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <new>

#include "codec/analysis.h"
#include "codec/codec_tables.h"
#include "codec/suffix_sort.h"

namespace {

constexpr uint32_t kGuardWords = 544;        // keys of 65535 behind the block's keys
constexpr uint32_t kKeyArrayOffset = 2080;   // key array starts this far past the pointers
constexpr uint32_t kIterationLimit = 30000;  // per bucket
constexpr uint32_t kEqualPairLimit = 30001;  // per comparison in the small-range sort
constexpr int kStackEntries = 1024;          // entry 0 is never used
constexpr int32_t kMaxCachedRows = 22;       // the insertion sorts never see more
constexpr uint32_t kMaxForwardLength = 0x3FFFFFFFu;
// Key pairs the whole-bucket insertion sorts may read before the order is
// taken from the suffix sort; ordinary blocks stay far below it.
constexpr uint64_t kOpenBudgetPerByte = 64;
constexpr uint64_t kOpenBudgetBase = 1u << 22;

struct SortRange {
    int32_t first;
    int32_t last;
    uint32_t depth;
};

// The inverse's walkers (see WalkSplit).
constexpr uint32_t kMaxStarts = 1024;

struct Stretch {
    uint32_t row;     // where the walker starts
    uint32_t length;  // rows it reads before the next start row
    uint32_t ends;    // the start it runs into
    uint32_t last;    // position of its first byte; it writes downwards
    uint32_t chunk;   // the walker's chunk holding its first byte
    uint32_t offset;  // that byte's pass within the chunk
};

enum CompareResult { kBefore, kNotBefore, kGiveUp };

}  // namespace

// The sort's work tables, about 300 KB, one set per context.
struct BwtTables {
    uint32_t bucketTable[65536];
    SortRange sortStack[kStackEntries];
    Stretch stretches[kMaxStarts + 1];
};

namespace {

struct BlockSorter {
    CodecContext& ctx;
    SortRange* sortStack;
    uint32_t* rows;        // pointer array: row -> suffix start
    const uint16_t* keys;  // key(0..n-1) and the guard words
    uint32_t n;
    uint32_t keyLimit;  // keys[] may be read below this index
    uint64_t openWork;  // key pairs read by the whole-bucket sorts
    uint64_t openBudget;

    // Every key at position n or beyond is 65535; past the guard words the
    // array ends, so those are supplied here.
    uint16_t KeyAt(uint32_t position) const { return position < keyLimit ? keys[position] : 0xFFFF; }

    // Does suffix a sort before suffix b, comparing keys from depth d on?
    // limited: give up once kEqualPairLimit leading pairs are equal.
    CompareResult Compare(uint32_t a, uint32_t b, uint32_t d, bool limited) {
        CompareResult r = CompareKeys(a, b, d, limited);
        if (!limited) openWork += lastEqual + 1;
        return r;
    }

    uint32_t lastEqual = 0;

    CompareResult CompareKeys(uint32_t a, uint32_t b, uint32_t d, bool limited) {
        uint32_t ia = a + d;
        uint32_t ib = b + d;
        uint32_t equal = 0;
        uint32_t high = ia > ib ? ia : ib;
        if (high < keyLimit) {
            uint32_t safe = keyLimit - high;
            if (limited && safe > kEqualPairLimit) safe = kEqualPairLimit;
                // Several keys at a time; the first differing key is then found by
                // the loop below, since the equal-pair count must be exact.
#if defined(__SSE2__)
            while (equal + 8 <= safe) {
                __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + ia + equal));
                __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + ib + equal));
                int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(va, vb));
                if (mask != 0xFFFF) {
                    equal += static_cast<uint32_t>(__builtin_ctz(~mask & 0xFFFF)) / 2;
                    lastEqual = equal;
                    uint16_t ka = keys[ia + equal];
                    uint16_t kb = keys[ib + equal];
                    return ka < kb ? kBefore : kNotBefore;
                }
                equal += 8;
            }
#endif
            while (equal + 4 <= safe) {
                uint64_t wa, wb;
                std::memcpy(&wa, keys + ia + equal, 8);
                std::memcpy(&wb, keys + ib + equal, 8);
                if (wa != wb) break;
                equal += 4;
            }
            while (equal < safe) {
                uint16_t ka = keys[ia + equal];
                uint16_t kb = keys[ib + equal];
                if (ka != kb) {
                    lastEqual = equal;
                    return ka < kb ? kBefore : kNotBefore;
                }
                ++equal;
            }
        }
        // Slow tail: beyond the guard words, or the limit is near.
        for (;;) {
            lastEqual = equal;
            if (limited && equal >= kEqualPairLimit) return kGiveUp;
            uint32_t pa = ia + equal;
            uint32_t pb = ib + equal;
            // Both past the end: equal for ever. Only a block that breaks the
            // caller's precondition (ending in two bytes 255) gets here.
            if (pa >= n && pb >= n) return kNotBefore;
            uint16_t ka = KeyAt(pa);
            uint16_t kb = KeyAt(pb);
            if (ka != kb) return ka < kb ? kBefore : kNotBefore;
            ++equal;
        }
    }

    // Insertion sort of rows first..last from depth d: a gap-4 pass first for
    // 12 or more rows, then gap 1. Returns false when a limited comparison
    // gives up, or when an unlimited sort has used up openBudget.
    bool InsertionSort(int32_t first, int32_t last, uint32_t d, bool limited) {
        int32_t m = last - first + 1;
        if (!ctx.bwtPlainSort && m <= kMaxCachedRows) return InsertionSortCached(first, last, d, limited);
        for (int32_t gap = (m >= 12 ? 4 : 1); gap >= 1; gap -= 3) {
            for (int32_t i = first + gap; i <= last; ++i) {
                uint32_t v = rows[i];
                int32_t j = i;
                while (j - gap >= first) {
                    CompareResult r = Compare(v, rows[j - gap], d, limited);
                    if (r == kGiveUp) return false;
                    if (!limited && openWork > openBudget) return false;
                    if (r != kBefore) break;
                    rows[j] = rows[j - gap];
                    j -= gap;
                }
                rows[j] = v;
            }
        }
        return true;
    }

    // The next eight bytes of a suffix from depth d, as one number that
    // orders like them.
    uint64_t Prefix(uint32_t position) const {
        if (position + 6 < keyLimit) {
            return static_cast<uint64_t>(keys[position]) << 48 |
                   static_cast<uint64_t>(keys[position + 2]) << 32 |
                   static_cast<uint64_t>(keys[position + 4]) << 16 | keys[position + 6];
        }
        return static_cast<uint64_t>(KeyAt(position)) << 48 |
               static_cast<uint64_t>(KeyAt(position + 2)) << 32 |
               static_cast<uint64_t>(KeyAt(position + 4)) << 16 | KeyAt(position + 6);
    }

    // The same insertion sort, making the same comparisons with the same
    // outcomes, but each row's next eight bytes are read once: where they
    // differ they decide (fewer than 30,001 equal pairs, so no give-up), and
    // only ties are compared in the key array.
    bool InsertionSortCached(int32_t first, int32_t last, uint32_t d, bool limited) {
        int32_t m = last - first + 1;
        uint64_t prefix[kMaxCachedRows];
        uint32_t row[kMaxCachedRows];
        for (int32_t k = 0; k < m; ++k) {
            row[k] = rows[first + k];
            prefix[k] = Prefix(row[k] + d);
        }
        for (int32_t gap = (m >= 12 ? 4 : 1); gap >= 1; gap -= 3) {
            for (int32_t i = gap; i < m; ++i) {
                uint32_t v = row[i];
                uint64_t pv = prefix[i];
                int32_t j = i;
                while (j - gap >= 0) {
                    bool before;
                    if (pv != prefix[j - gap]) {
                        before = pv < prefix[j - gap];
                    } else {
                        CompareResult r = Compare(v, row[j - gap], d, limited);
                        if (r == kGiveUp) return false;
                        if (!limited && openWork > openBudget) return false;
                        before = r == kBefore;
                    }
                    if (!before) break;
                    row[j] = row[j - gap];
                    prefix[j] = prefix[j - gap];
                    j -= gap;
                }
                row[j] = v;
                prefix[j] = pv;
            }
        }
        for (int32_t k = 0; k < m; ++k) rows[first + k] = row[k];
        return true;
    }

    static uint16_t Median(uint16_t x, uint16_t y, uint16_t z) {
        if (x > y) {
            uint16_t t = x;
            x = y;
            y = t;
        }
        if (y > z) y = z;
        return x > y ? x : y;
    }

    uint16_t RowKey(int32_t row, uint32_t d) const {
        return KeyAt(rows[row] + d);
    }

    // Leading equal key pairs of positions a + d.. and b + d.., at most cap.
    uint32_t EqualKeys(uint32_t a, uint32_t b, uint32_t d, uint32_t cap) const {
        uint32_t ia = a + d;
        uint32_t ib = b + d;
        uint32_t equal = 0;
        uint32_t high = ia > ib ? ia : ib;
        if (high < keyLimit) {
            uint32_t safe = keyLimit - high;
            if (safe > cap) safe = cap;
#if defined(__SSE2__)
            while (equal + 8 <= safe) {
                __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + ia + equal));
                __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + ib + equal));
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(va, vb)) != 0xFFFF) break;
                equal += 8;
            }
#endif
            while (equal + 4 <= safe) {
                uint64_t wa, wb;
                std::memcpy(&wa, keys + ia + equal, 8);
                std::memcpy(&wb, keys + ib + equal, 8);
                if (wa != wb) break;
                equal += 4;
            }
            while (equal < safe && keys[ia + equal] == keys[ib + equal]) ++equal;
            if (equal < safe) return equal;
        }
        while (equal < cap) {
            uint32_t pa = ia + equal;
            uint32_t pb = ib + equal;
            if (pa >= n && pb >= n) return cap;
            if (KeyAt(pa) != KeyAt(pb)) break;
            ++equal;
        }
        return equal;
    }

    // A range whose keys were all equal stays in its order while the depth
    // grows by 2 per iteration, for as long as every member agrees with the
    // first on the keys at depth d, d + 2, ... Those iterations are counted
    // here at once instead of partitioning the range for each; the count is
    // only needed up to the point where it passes the limit.
    void SkipEqualSteps(int32_t first, int32_t last, uint32_t& iterations, uint32_t& d) const {
        // At most `room` steps are counted here, so that the next iteration
        // is the one that passes the limit, as when partitioning each step.
        uint32_t room = kIterationLimit >= iterations ? kIterationLimit - iterations : 0;
        uint32_t least = room > 0 ? 2 * room - 1 : 0;
        uint32_t lead = rows[first];
        for (int32_t x = first + 1; x <= last && least > 0; ++x) least = EqualKeys(lead, rows[x], d, least);
        // Equal keys at d .. d + E - 1 make the steps at d, d + 2, ... up to
        // d + 2(k - 1) all-equal, with k = (E + 1) / 2.
        uint32_t steps = (least + 1) / 2;
        iterations += steps;
        d += 2 * steps;
    }

    void Swap(int32_t x, int32_t y) {
        uint32_t t = rows[x];
        rows[x] = rows[y];
        rows[y] = t;
    }

    // Multikey quicksort of one bucket (rows first..last share two bytes).
    bool QuickSort(int32_t first, int32_t last) {
        uint32_t iterations = 0;
        struct Record {
            const uint32_t& count;
            uint32_t& mostIterations;
            ~Record() {
                if (count > mostIterations) mostIterations = count;
            }
        } record{iterations, ctx.bwtMostIterations};
        int top = 0;
        uint32_t d = 2;
        for (;;) {
            if (++iterations > kIterationLimit) return false;
            int32_t m = last - first + 1;
            if (m <= 20) {
                if (m >= 2 && !InsertionSort(first, last, d, true)) return false;
                if (top == 0) return true;
                first = sortStack[top].first;
                last = sortStack[top].last;
                d = sortStack[top].depth;
                --top;
                continue;
            }

            uint16_t v;
            if (m <= 64) {
                v = Median(RowKey(first, d), RowKey(first + m / 2, d), RowKey(last, d));
            } else {
                int32_t s = m / 8;
                v = Median(
                    Median(RowKey(first, d), RowKey(first + s, d), RowKey(first + 2 * s, d)),
                    Median(RowKey(first + 3 * s, d), RowKey(first + 4 * s, d), RowKey(first + 5 * s, d)),
                    Median(RowKey(first + 6 * s, d), RowKey(first + 7 * s, d), RowKey(last, d)));
            }

            // Three-way partition; entries equal to v are parked at both ends.
            int32_t a = first, b = first, c = last, e = last;
            for (;;) {
                while (b <= c) {
                    uint16_t k = RowKey(b, d);
                    if (k > v) break;
                    if (k == v) {
                        Swap(a, b);
                        ++a;
                    }
                    ++b;
                }
                while (b <= c) {
                    uint16_t k = RowKey(c, d);
                    if (k < v) break;
                    if (k == v) {
                        Swap(c, e);
                        --e;
                    }
                    --c;
                }
                if (b > c) break;
                Swap(b, c);
                ++b;
                --c;
            }
            if (e < a) {
                // All keys equal v: look two bytes further.
                d += 2;
                if (!ctx.bwtPlainSort) SkipEqualSteps(first, last, iterations, d);
                continue;
            }
            // Move the parked entries to the middle. The pairing (first with
            // b-1, first+1 with b-2, ...) fixes the order inside the parts and
            // with it the later pivots.
            int32_t t = a - first < b - a ? a - first : b - a;
            for (int32_t k = 0; k < t; ++k) Swap(first + k, b - 1 - k);
            t = e - c < last - e ? e - c : last - e;
            for (int32_t k = 0; k < t; ++k) Swap(b + k, last - k);

            int32_t lessCount = b - a;
            int32_t greaterCount = e - c;
            int32_t equalCount = m - lessCount - greaterCount;
            SortRange less = {first, first + lessCount - 1, d};
            SortRange equalPart = {first + lessCount, last - greaterCount, d + 2};
            SortRange greater = {last - greaterCount + 1, last, d};

            // Continue with the smallest part; the largest waits lowest.
            const SortRange* pushFirst;
            const SortRange* pushSecond;
            const SortRange* next;
            if (lessCount < greaterCount) {
                if (equalCount <= lessCount) {
                    pushFirst = &greater;
                    pushSecond = &less;
                    next = &equalPart;
                } else if (equalCount <= greaterCount) {
                    pushFirst = &greater;
                    pushSecond = &equalPart;
                    next = &less;
                } else {
                    pushFirst = &equalPart;
                    pushSecond = &greater;
                    next = &less;
                }
            } else {
                if (equalCount >= lessCount) {
                    pushFirst = &equalPart;
                    pushSecond = &less;
                    next = &greater;
                } else if (equalCount >= greaterCount) {
                    pushFirst = &less;
                    pushSecond = &equalPart;
                    next = &greater;
                } else {
                    pushFirst = &less;
                    pushSecond = &greater;
                    next = &equalPart;
                }
            }
            // The size order keeps the stack logarithmic; an overflow cannot
            // happen, but if it did, giving up is the safe answer.
            if (top + 2 >= kStackEntries) return false;
            sortStack[++top] = *pushFirst;
            sortStack[++top] = *pushSecond;
            first = next->first;
            last = next->last;
            d = next->depth;
        }
    }
};

}  // namespace

bool EnsureBwtTables(CodecContext& ctx) {
    if (ctx.bwtTables == nullptr) ctx.bwtTables = new (std::nothrow) BwtTables;
    return ctx.bwtTables != nullptr;
}

void ReleaseBwtTables(CodecContext& ctx) {
    delete ctx.bwtTables;
    ctx.bwtTables = nullptr;
}

int BwtForward(CodecContext& ctx, uint32_t n, uint32_t* primaryOut, uint8_t* buffer) {
    if (n == 0) {
        buffer[0] = 255;
        *primaryOut = 0;
        return 1;
    }
    if (n > kMaxForwardLength) return 0;
    if (!EnsureBwtTables(ctx)) {
        ctx.error = kCodecOutOfMemory;
        return 0;
    }
    uint32_t* bucketTable = ctx.bwtTables->bucketTable;

    std::memset(bucketTable, 0, sizeof ctx.bwtTables->bucketTable);
    ctx.bwtMostIterations = 0;
    buffer[n] = 255;

    uintptr_t keyAddress = reinterpret_cast<uintptr_t>(buffer) + 4 * static_cast<size_t>(n) + kKeyArrayOffset;
    keyAddress = (keyAddress + 31) & ~static_cast<uintptr_t>(31);
    uint16_t* keys = reinterpret_cast<uint16_t*>(keyAddress);
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t k = static_cast<uint16_t>((buffer[i] << 8) | buffer[i + 1]);
        keys[i] = k;
        ++bucketTable[k];
    }
    for (uint32_t i = 0; i < kGuardWords; ++i) keys[n + i] = 0xFFFF;

    uint32_t sum = 0;
    for (uint32_t k = 0; k < 65536; ++k) {
        uint32_t count = bucketTable[k];
        bucketTable[k] = sum;
        sum += count;
    }
    // The block is gone from here on; keys[i] >> 8 is its only copy.
    uint32_t* rows = reinterpret_cast<uint32_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) rows[bucketTable[keys[i]]++] = i;

    // The small buckets' insertion sort has no limit and can take quadratic
    // time (a dozen copies of a piece whose byte pairs do not repeat: minutes
    // per block). Their order is the unique suffix order whatever sorts them,
    // and whether the sort gives up depends on the large buckets alone; so
    // past a budget the large buckets still run as always and the order comes
    // from the suffix sort instead. The bytes are the same either way.
    BlockSorter sorter{ctx, ctx.bwtTables->sortStack, rows, keys,
                       n,   n + kGuardWords,          0,    kOpenBudgetPerByte * n + kOpenBudgetBase};
    bool orderBySuffixSort = false;
    uint32_t bucketStart = 0;
    for (uint32_t k = 0; k < 65536; ++k) {
        uint32_t bucketEnd = bucketTable[k];
        uint32_t size = bucketEnd - bucketStart;
        if (size >= 23) {
            if (!sorter.QuickSort(static_cast<int32_t>(bucketStart), static_cast<int32_t>(bucketEnd - 1)))
                return 0;
        } else if (size >= 2 && !orderBySuffixSort) {
            if (!sorter.InsertionSort(static_cast<int32_t>(bucketStart), static_cast<int32_t>(bucketEnd - 1),
                                      2, false))
                orderBySuffixSort = true;
        }
        bucketStart = bucketEnd;
    }
    if (orderBySuffixSort) {
        for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(keys[i] >> 8);
        return BwtForwardGuaranteed(n, primaryOut, buffer);
    }

    uint32_t primary = 0;
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t i = rows[k];
        uint8_t byte;
        if (i == 0) {
            byte = static_cast<uint8_t>(keys[n - 1] >> 8);
            primary = k;
        } else {
            byte = static_cast<uint8_t>(keys[i - 1] >> 8);
        }
        // Row k has been read; its byte lies in rows[k / 4], so in place is safe.
        buffer[k] = byte;
    }
    *primaryOut = primary;
    return 1;
}

namespace {

// The walk of the inverse is a chain of dependent loads that miss the cache
// on large blocks. Several walkers started at spread-out rows keep many loads
// in flight: each asks for its next row's entry as soon as it knows the row
// and reads it a pass later, so the waiting loads do not fill the processor's
// window of instructions. Each writes its bytes as it reads them, into chunks of its own,
// since where a stretch lands in the block is known only once every stretch
// has been measured; the stretches are then copied to their places.
constexpr uint32_t kStartMark = 0x80000000u;    // entry of a start row
constexpr uint32_t kRowMask = 0x7FFFFFu;        // rows of a block of at most 2^23
constexpr uint32_t kSplitMinLength = 1u << 14;  // shorter walks gain nothing from walkers
constexpr int kWalkers = 64;
// Not a power of two: the walkers write at the same place of their chunks,
// which would otherwise share a few sets of the first-level cache.
constexpr uint32_t kChunkBytes = 2112;

// Chunks the walkers may need beyond the block's own bytes: each walker's
// last chunk is partly empty. They and the chunks' links live in the
// forward's bucket table, which is free while a block is restored.
constexpr uint32_t kSpareChunks = kWalkers + 1;
constexpr uint32_t kMostChunks = (1u << 23) / kChunkBytes + kSpareChunks;
static_assert(kMostChunks * 4 + kSpareChunks * kChunkBytes <= sizeof(BwtTables::bucketTable),
              "the walkers' chunks must fit the bucket table");

// A hint only: the entry's line is fetched while the other walkers step.
inline void Prefetch(const uint32_t* entry) {
#if defined(__GNUC__)
    __builtin_prefetch(entry, 0, 2);
#else
    (void)entry;
#endif
}

void WalkPlain(uint32_t n, uint32_t primary, uint8_t* data, const uint32_t* work) {
    uint32_t row = primary;
    for (uint32_t k = n; k-- > 0;) {
        const uint32_t entry = work[row];
        data[k] = static_cast<uint8_t>(entry);
        row = (entry >> 8) & 0xFFFFFFu;
    }
}

// Start j sits at row j * step, except the primary row's start, which is
// appended when the primary row is not one of those.
uint32_t StartOfRow(uint32_t row, uint32_t step, uint32_t primary, uint32_t primaryStart) {
    return row == primary ? primaryStart : row / step;
}

// Returns false when the walk from the primary row does not pass every row
// (a damaged block): the caller then walks the plain way, which gives such a
// block the same bytes as always. work is intact then; data is not.
bool WalkSplit(BwtTables& tables, uint32_t n, uint32_t primary, uint8_t* data, uint32_t* work) {
    Stretch* const stretches = tables.stretches;
    uint32_t count = n / (kSplitMinLength / 64);
    if (count > kMaxStarts) count = kMaxStarts;
    const uint32_t step = n / count;
    for (uint32_t j = 0; j < count; ++j) stretches[j].row = j * step;
    uint32_t primaryStart;
    if (primary % step == 0 && primary / step < count) {
        primaryStart = primary / step;
    } else {
        primaryStart = count;
        stretches[count++].row = primary;
    }
    for (uint32_t j = 0; j < count; ++j) work[stretches[j].row] |= kStartMark;

    // Chunk c is data's c-th, or past those a spare one. A walker fills its
    // chunk from the top down, as it meets the block's bytes last to first.
    const uint32_t blockChunks = n / kChunkBytes;
    const uint32_t allChunks = blockChunks + kSpareChunks;
    uint32_t* const links = tables.bucketTable;  // chunk -> the walker's next one
    uint8_t* const spare = reinterpret_cast<uint8_t*>(tables.bucketTable + kMostChunks);
    auto chunkTop = [&](uint32_t c) {
        return (c < blockChunks ? data + static_cast<size_t>(c) * kChunkBytes
                                : spare + static_cast<size_t>(c - blockChunks) * kChunkBytes) +
               (kChunkBytes - 1);
    };

    // Every active walker writes one byte per pass, so all are at the same
    // place in their chunks, a stretch's length is the passes since it set
    // out, and the walkers move to fresh chunks together.
    uint32_t row[kWalkers], origin[kWalkers], id[kWalkers], chunk[kWalkers];
    uint8_t* top[kWalkers];
    uint32_t nextStart = 0;
    uint32_t nextChunk = 0;
    uint32_t pass = 0;
    uint32_t place = 0;  // the pass within the chunks
    // Walker w sets out from start j in this pass with the start row's byte.
    auto setOut = [&](int w, uint32_t j) {
        Stretch& s = stretches[j];
        const uint32_t entry = work[s.row];
        top[w][-static_cast<ptrdiff_t>(place)] = static_cast<uint8_t>(entry);
        row[w] = (entry >> 8) & kRowMask;
        Prefetch(work + row[w]);
        origin[w] = pass;
        id[w] = j;
        s.chunk = chunk[w];
        s.offset = place;
    };
    int active = 0;
    while (active < kWalkers && nextStart < count) {
        chunk[active] = nextChunk;
        top[active] = chunkTop(nextChunk++);
        setOut(active, nextStart++);
        ++active;
    }
    while (active > 0) {
        if (++place == kChunkBytes) {
            place = 0;
            // No walker reads more rows than the block has, so the chunks
            // cannot run out; should they, the block is treated as damaged.
            if (nextChunk + static_cast<uint32_t>(active) > allChunks) {
                for (uint32_t k = 0; k < count; ++k) work[stretches[k].row] &= ~kStartMark;
                return false;
            }
            for (int w = 0; w < active; ++w) {
                links[chunk[w]] = nextChunk;
                chunk[w] = nextChunk;
                top[w] = chunkTop(nextChunk++);
            }
        }
        ++pass;
        const ptrdiff_t at = -static_cast<ptrdiff_t>(place);
        for (int w = 0; w < active; ++w) {
            const uint32_t entry = work[row[w]];
            if (entry & kStartMark) {
                Stretch& s = stretches[id[w]];
                s.length = pass - origin[w];
                s.ends = StartOfRow(row[w], step, primary, primaryStart);
                if (nextStart < count) {
                    setOut(w, nextStart++);
                } else {
                    // The last walker takes this place and its step of this pass.
                    --active;
                    row[w] = row[active];
                    origin[w] = origin[active];
                    id[w] = id[active];
                    chunk[w] = chunk[active];
                    top[w] = top[active];
                    --w;
                }
                continue;
            }
            top[w][at] = static_cast<uint8_t>(entry);
            row[w] = (entry >> 8) & kRowMask;
            Prefetch(work + row[w]);
        }
    }

    // Chain the stretches from the primary row's, which ends the block.
    uint32_t done = 0;
    uint32_t j = primaryStart;
    uint32_t visited = 0;
    do {
        stretches[j].last = n - 1 - done;
        done += stretches[j].length;
        j = stretches[j].ends;
        ++visited;
    } while (j != primaryStart && done < n && visited <= count);
    if (j != primaryStart || done != n || visited != count) {
        for (uint32_t k = 0; k < count; ++k) work[stretches[k].row] &= ~kStartMark;
        return false;
    }

    // The walk is done with work: the block is put together there, then
    // moved to data, which holds most of the chunks.
    uint8_t* const block = reinterpret_cast<uint8_t*>(work);
    for (uint32_t k = 0; k < count; ++k) {
        const Stretch& s = stretches[k];
        uint32_t left = s.length;
        uint32_t end = s.last + 1;  // the piece's bytes lie below this position
        uint32_t c = s.chunk;
        uint32_t offset = s.offset;
        for (;;) {
            const uint32_t take = left < kChunkBytes - offset ? left : kChunkBytes - offset;
            end -= take;
            std::memcpy(block + end, chunkTop(c) + 1 - offset - take, take);
            left -= take;
            if (left == 0) break;
            c = links[c];
            offset = 0;
        }
    }
    std::memcpy(data, block, n);
    return true;
}

}  // namespace

namespace {

// Each entry holds the row it leads to above its byte (n <= 2^24, so it
// fits), which makes every step of the walk one dependent load. Returns
// false when counts were not the block's: some byte's rows then did not end
// where the next byte's begin, and work is to be filled again.
bool FillEntries(uint32_t n, uint32_t primary, const uint8_t* data, const uint32_t* counts, uint32_t* work) {
    // next[c]: the row the following occurrence of c in the last column
    // leads to. Row p is the one-byte suffix at the block's end, which sorts
    // after all others starting with its byte, so it takes the last row of
    // that byte and the others skip it.
    uint32_t next[256], end[256];
    uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        next[c] = sum;
        sum += counts[c];
        end[c] = sum;
    }
    const uint32_t pc = data[primary];
    // In a run every step waits for the one before to store next[c]; eight
    // equal bytes in a row take their rows with one update instead.
    auto fill = [&](uint32_t from, uint32_t to) {
        uint32_t k = from;
        for (; k + 8 <= to; k += 8) {
            uint64_t eight;
            std::memcpy(&eight, data + k, 8);
            const uint32_t c = data[k];
            if (eight == c * 0x0101010101010101ull) {
                const uint32_t row = next[c];
                next[c] = row + 8;
                for (uint32_t i = 0; i < 8; ++i) work[k + i] = ((row + i) << 8) | c;
                continue;
            }
            for (uint32_t i = 0; i < 8; ++i) {
                const uint32_t b = data[k + i];
                work[k + i] = (next[b]++ << 8) | b;
            }
        }
        for (; k < to; ++k) {
            const uint32_t c = data[k];
            work[k] = (next[c]++ << 8) | c;
        }
    };
    fill(0, primary);
    fill(primary + 1, n);
    work[primary] = (next[pc]++ << 8) | pc;
    bool exact = sum == n;
    for (int c = 0; c < 256; ++c) exact &= next[c] == end[c];
    return exact;
}

}  // namespace

int BwtInverse(CodecContext& ctx, uint32_t n, uint32_t primary, uint8_t* data, uint32_t* work,
               const uint32_t* counts) {
    // Both come from a block record that may be damaged.
    if (primary >= n || n > (1u << 24)) return 0;
    uint32_t countTable[256];
    if (counts == nullptr || !FillEntries(n, primary, data, counts, work)) {
        CountBytes(data, n, countTable);
        FillEntries(n, primary, data, countTable, work);
    }

    // The entries form a permutation of [0, n) whatever the bytes, so the
    // walk stays inside work even on a damaged block.
    if (n >= kSplitMinLength && n <= (1u << 23) && EnsureBwtTables(ctx) &&
        WalkSplit(*ctx.bwtTables, n, primary, data, work))
        return 1;
    WalkPlain(n, primary, data, work);
    return 1;
}

int BwtForwardQuicksortFirst(CodecContext& ctx, uint32_t n, uint32_t* primaryOut, uint8_t* buffer) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(n != 0 ? n : 1));
    if (copy == nullptr) {
        ctx.error = kCodecOutOfMemory;
        return 0;
    }
    if (n != 0) std::memcpy(copy, buffer, n);
    int sorted = BwtForward(ctx, n, primaryOut, buffer);
    if (sorted == 0 && ctx.error == kCodecOk) {
        std::memcpy(buffer, copy, n);
        sorted = BwtForwardGuaranteed(n, primaryOut, buffer);
    }
    free(copy);
    return sorted;
}
