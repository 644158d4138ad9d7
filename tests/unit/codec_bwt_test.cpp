// Block-sorting transform: the quicksort with its give-up limits, the sort
// that cannot give up, and the inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_context.h"
#include "codec/bwt.h"
#include "codec/suffix_array.h"
#include "codec/suffix_sort.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;

Bytes FromString(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct SortResult {
    int result = -1;
    uint32_t primary = 0xDEADBEEFu;
    Bytes last;
};

// Runs a forward transform in a heap block of exactly the size the encoder
// allocates, so that a write past it is caught by the sanitizer build.
template <class Fn>
SortResult RunForward(Fn fn, const Bytes& block) {
    uint32_t n = static_cast<uint32_t>(block.size());
    size_t size = 6 * static_cast<size_t>(n) + 3264;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    std::memset(buffer.get(), 0xA5, size);
    if (n) std::memcpy(buffer.get(), block.data(), n);
    SortResult r;
    r.result = fn(n, &r.primary, buffer.get());
    r.last.assign(buffer.get(), buffer.get() + n);
    return r;
}

SortResult Quick(const Bytes& block) {
    return RunForward([](uint32_t n, uint32_t* p, uint8_t* b) { return BwtForward(codec, n, p, b); }, block);
}
SortResult Guaranteed(const Bytes& block) {
    return RunForward(BwtForwardGuaranteed, block);
}

Bytes Inverse(const Bytes& last, uint32_t primary) {
    Bytes data = last;
    std::vector<uint32_t> work(last.size() + 1);
    EXPECT_EQ(BwtInverse(codec, static_cast<uint32_t>(last.size()), primary, data.data(), work.data()), 1);
    return data;
}

// Suffix order of the block followed by endless bytes 255, by direct
// comparison; for small blocks only.
bool SuffixBefore(const Bytes& s, size_t i, size_t j) {
    size_t n = s.size();
    for (size_t k = 0;; ++k) {
        if (i + k >= n && j + k >= n) return false;
        int a = i + k < n ? s[i + k] : 255;
        int b = j + k < n ? s[j + k] : 255;
        if (a != b) return a < b;
    }
}

SortResult Naive(const Bytes& s) {
    std::vector<size_t> rows(s.size());
    std::iota(rows.begin(), rows.end(), 0);
    std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) { return SuffixBefore(s, a, b); });
    SortResult r;
    r.result = 1;
    for (size_t k = 0; k < rows.size(); ++k) {
        if (rows[k] == 0) r.primary = static_cast<uint32_t>(k);
        r.last.push_back(rows[k] == 0 ? s.back() : s[rows[k] - 1]);
    }
    return r;
}

// The encoder's guarantee before the sort: no block ends in two bytes 255.
void FixEnd(Bytes& b) {
    if (b.size() >= 2 && b[b.size() - 1] == 255 && b[b.size() - 2] == 255) b.back() = 0;
}

Bytes Random(size_t n, uint32_t seed, int alphabet, int base = 0) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(base + rng() % alphabet);
    FixEnd(b);
    return b;
}

// Kinds of structured blocks that stress the sort in different ways.
Bytes Structured(int kind, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    switch (kind) {
        case 0: {  // runs of random lengths
            while (b.size() < n) {
                uint8_t v = static_cast<uint8_t>(rng() % 4 * 60);
                size_t len = 1 + rng() % 300;
                b.insert(b.end(), len, v);
            }
            break;
        }
        case 1: {  // periodic with a short period
            size_t period = 1 + rng() % 13;
            Bytes unit = Random(period, seed + 1, 3);
            while (b.size() < n) b.push_back(unit[b.size() % period]);
            break;
        }
        case 2: {  // words from a small vocabulary
            const char* words[] = {"the ", "sort ", "block ", "of ", "a ", "bananas ", "\n"};
            while (b.size() < n) {
                const char* w = words[rng() % 7];
                b.insert(b.end(), w, w + std::strlen(w));
            }
            break;
        }
        case 3: {  // a random piece repeated with rare changes
            Bytes unit = Random(50 + rng() % 500, seed + 2, 256);
            while (b.size() < n) {
                for (uint8_t x : unit) b.push_back(rng() % 97 == 0 ? static_cast<uint8_t>(rng()) : x);
            }
            break;
        }
        case 4: {  // long runs of 255 between other bytes
            while (b.size() < n) {
                b.insert(b.end(), rng() % 40, 255);
                b.push_back(static_cast<uint8_t>(rng() % 3));
            }
            break;
        }
        default: {  // 16-bit ramps, like sampled data
            uint16_t v = 0;
            while (b.size() < n) {
                v = static_cast<uint16_t>(v + rng() % 7);
                b.push_back(static_cast<uint8_t>(v));
                b.push_back(static_cast<uint8_t>(v >> 8));
            }
            break;
        }
    }
    b.resize(n);
    FixEnd(b);
    return b;
}

struct Example {
    const char* name;
    Bytes block;
    Bytes last;
    uint32_t primary;
};

std::vector<Example> Examples() {
    return {
        {"banana", FromString("banana"), FromString("bnnaaa"), 3},
        {"mississippi", FromString("mississippi"), FromString("ssmpipissii"), 4},
        {"abracadabra", FromString("abracadabra"), FromString("adrcraaaabb"), 0},
        {"one byte", Bytes{0x41}, Bytes{0x41}, 0},
        {"00 FF", Bytes{0x00, 0xFF}, Bytes{0xFF, 0x00}, 0},
    };
}

TEST(BwtForward, ExamplesGiveTheirLastColumn) {
    for (const Example& e : Examples()) {
        SCOPED_TRACE(e.name);
        SortResult q = Quick(e.block);
        EXPECT_EQ(q.result, 1);
        EXPECT_EQ(q.last, e.last);
        EXPECT_EQ(q.primary, e.primary);
        SortResult g = Guaranteed(e.block);
        EXPECT_EQ(g.result, 1);
        EXPECT_EQ(g.last, e.last);
        EXPECT_EQ(g.primary, e.primary);
        EXPECT_EQ(Inverse(e.last, e.primary), e.block);
    }
}

TEST(BwtForward, EndOfBlockOrdersAboveAFinal255) {
    // A block ending in 00 FF: the suffix FF then the end sorts after FF 00.
    Bytes block = {0x10, 0xFF, 0x00, 0x30, 0x00, 0xFF};
    SortResult naive = Naive(block);
    SortResult q = Quick(block);
    ASSERT_EQ(q.result, 1);
    EXPECT_EQ(q.last, naive.last);
    EXPECT_EQ(q.primary, naive.primary);
    EXPECT_EQ(Inverse(q.last, q.primary), block);
}

// A block of identical bytes takes 3 * (N / 2) - 29 quicksort iterations in
// its one large bucket: 29,998 for N = 20,019, 30,001 for N = 20,020.
TEST(BwtForward, IdenticalBytesAtTheIterationLimit) {
    for (uint8_t value : {uint8_t('a'), uint8_t(0x00)}) {
        SCOPED_TRACE(int(value));
        if (value == 'a') {
            Bytes sorted(20019, value);
            SortResult q = Quick(sorted);
            EXPECT_EQ(q.result, 1);
            EXPECT_EQ(q.primary, 0u);
            EXPECT_EQ(q.last, sorted);
            EXPECT_EQ(codec.bwtMostIterations, 29998u);
        }

        Bytes tooMany(20020, value);
        SortResult gaveUp = Quick(tooMany);
        EXPECT_EQ(gaveUp.result, 0);
        EXPECT_EQ(gaveUp.primary, 0xDEADBEEFu) << "primary must not be written on give-up";
        EXPECT_EQ(codec.bwtMostIterations, 30001u);

        SortResult g = Guaranteed(tooMany);
        EXPECT_EQ(g.result, 1);
        EXPECT_EQ(g.primary, 0u);
        EXPECT_EQ(g.last, tooMany);
    }
}

TEST(BwtForward, IdenticalBytesTakeTheKnownNumberOfIterations) {
    for (uint32_t n : {24u, 25u, 26u, 64u, 65u, 100u, 101u, 1001u, 4000u}) {
        SCOPED_TRACE(n);
        SortResult q = Quick(Bytes(n, 'm'));
        ASSERT_EQ(q.result, 1);
        EXPECT_EQ(codec.bwtMostIterations, 3 * (n / 2) - 29);
    }
}

// Blocks in which whole ranges agree for many bytes, so that the quicksort
// meets long runs of all-equal partitions.
Bytes LongAgreements(int kind, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    switch (kind) {
        case 0: {  // a short period with rare changes
            Bytes unit = Random(8 + rng() % 120, seed, 256);
            size_t n = 6000 + rng() % 8000;
            for (size_t i = 0; i < n; ++i) b.push_back(unit[i % unit.size()]);
            for (size_t i = rng() % 3000; i < n; i += 500 + rng() % 3000) b[i] = static_cast<uint8_t>(rng());
            break;
        }
        case 1: {  // a common piece behind 21 to 40 different starts
            Bytes piece = Random(200 + rng() % 1500, seed, 256);
            int members = 21 + static_cast<int>(rng() % 20);
            for (int j = 0; j < members; ++j) {
                b.push_back(7);
                b.push_back(9);
                b.insert(b.end(), piece.begin(), piece.end());
                b.push_back(static_cast<uint8_t>(rng()));
            }
            break;
        }
        case 3: {  // two copies of a piece whose suffixes agree for about 30,001 keys
            Bytes piece = Random(29985 + rng() % 40, seed, 16, 'a');
            b = piece;
            b.insert(b.end(), piece.begin(), piece.end());
            b.push_back('z');
            break;
        }
        default: {  // runs of one byte with other bytes between them
            while (b.size() < 12000) {
                b.insert(b.end(), 30 + rng() % 600, static_cast<uint8_t>('a' + rng() % 2));
                b.push_back(static_cast<uint8_t>(rng()));
            }
            break;
        }
    }
    FixEnd(b);
    return b;
}

// The shortcuts (all-equal steps counted at once, eight bytes of every row
// read once in the insertion sorts) must give exactly the iterations, the
// give-up decisions and the bytes of the sort that does every step itself.
TEST(BwtForward, ShortcutsMatchDoingEveryStep) {
    int withLongRuns = 0;
    int gaveUp = 0;
    for (uint32_t seed = 0; seed < 28; ++seed) {
        SCOPED_TRACE(seed);
        Bytes block = LongAgreements(seed % 4, seed);
        codec.bwtPlainSort = true;
        SortResult plain = Quick(block);
        uint32_t plainIterations = codec.bwtMostIterations;
        codec.bwtPlainSort = false;
        SortResult counted = Quick(block);
        EXPECT_EQ(codec.bwtMostIterations, plainIterations);
        ASSERT_EQ(counted.result, plain.result);
        if (plain.result == 1) {  // after a give-up the buffer holds nothing
            EXPECT_EQ(counted.last, plain.last);
            EXPECT_EQ(counted.primary, plain.primary);
        }
        if (plainIterations > 1000) ++withLongRuns;
        if (plain.result == 0) ++gaveUp;
    }
    // The fixtures do reach deep ranges, and the pairs near the comparison
    // limit fall on both sides of it.
    EXPECT_GT(withLongRuns, 7);
    EXPECT_GT(gaveUp, 0);
    EXPECT_LT(gaveUp, 7);
}

// The first bucket in key order, (0, 1), holds 21 suffixes that agree for
// 61,000 bytes: its all-equal steps alone pass the iteration limit.
TEST(BwtForward, GivesUpInsideARunOfEqualSteps) {
    std::mt19937 rng(21);
    Bytes piece(61000);
    for (auto& x : piece) x = static_cast<uint8_t>(2 + rng() % 253);
    Bytes block;
    for (int j = 0; j < 21; ++j) {
        block.push_back(0);
        block.push_back(1);
        block.insert(block.end(), piece.begin(), piece.end());
        block.push_back(static_cast<uint8_t>(2 + j));
    }
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain);
        codec.bwtPlainSort = plain;
        EXPECT_EQ(Quick(block).result, 0);
        EXPECT_EQ(codec.bwtMostIterations, 30001u);
    }
    codec.bwtPlainSort = false;
}

TEST(BwtForward, IdenticalBytesBelowTheLimitMatchTheOtherSort) {
    for (size_t n : {2u, 3u, 22u, 23u, 24u, 25u, 64u, 65u, 66u, 1000u, 1001u}) {
        SCOPED_TRACE(n);
        Bytes block(n, 'q');
        SortResult q = Quick(block);
        ASSERT_EQ(q.result, 1);
        EXPECT_EQ(q.last, block);
        EXPECT_EQ(q.primary, 0u);
        SortResult g = Guaranteed(block);
        EXPECT_EQ(g.last, block);
        EXPECT_EQ(g.primary, 0u);
    }
}

TEST(BwtForward, TwoIdenticalHalvesGiveUpOnTheComparisonLimit) {
    Bytes half = Random(40000, 77, 4, 'a');
    Bytes block = half;
    block.insert(block.end(), half.begin(), half.end());
    SortResult q = Quick(block);
    EXPECT_EQ(q.result, 0);
    EXPECT_LT(codec.bwtMostIterations, 30001u) << "the iteration limit was not what stopped it";

    SortResult g = Guaranteed(block);
    ASSERT_EQ(g.result, 1);
    EXPECT_EQ(Inverse(g.last, g.primary), block);
}

// Bucket of the key (230, 231): two copies of a 40,000-byte piece start with
// it, and fillers bring the bucket to `members`. Every other bucket is small.
Bytes LongRepeatInOneBucket(int members) {
    std::mt19937 rng(5);
    Bytes piece(40000);
    for (auto& x : piece) x = static_cast<uint8_t>(rng() % 200);
    piece[0] = 230;
    piece[1] = 231;
    Bytes block(2 * piece.size());
    std::copy(piece.begin(), piece.end(), block.begin());
    std::copy(piece.begin(), piece.end(), block.begin() + piece.size());
    for (int i = 2; i < members; ++i) {
        block.push_back(230);
        block.push_back(231);
        for (int k = 0; k < 3; ++k) block.push_back(static_cast<uint8_t>(rng() % 200));
    }
    return block;
}

TEST(BwtForward, BucketOf22IsSortedWithoutLimitsAndOf23WithThem) {
    for (int members : {22, 23}) {
        SCOPED_TRACE(members);
        Bytes block = LongRepeatInOneBucket(members);
        // The fixture must be what it claims: one bucket of `members`, the
        // others small enough to be insertion-sorted.
        std::vector<uint32_t> count(65536);
        for (size_t i = 0; i < block.size(); ++i)
            ++count[block[i] * 256 + (i + 1 < block.size() ? block[i + 1] : 255)];
        ASSERT_EQ(count[230 * 256 + 231], uint32_t(members));
        count[230 * 256 + 231] = 0;
        ASSERT_LE(*std::max_element(count.begin(), count.end()), 22u);

        SortResult q = Quick(block);
        SortResult g = Guaranteed(block);
        ASSERT_EQ(g.result, 1);
        EXPECT_EQ(Inverse(g.last, g.primary), block);
        if (members == 22) {
            ASSERT_EQ(q.result, 1);
            EXPECT_EQ(q.last, g.last);
            EXPECT_EQ(q.primary, g.primary);
        } else {
            EXPECT_EQ(q.result, 0);
        }
    }
}

// A piece in which no byte pair occurs twice, over bytes 0..199.
Bytes PieceWithoutRepeatedPairs(size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<bool> used(65536);
    Bytes piece{static_cast<uint8_t>(rng() % 200)};
    while (piece.size() < length) {
        uint8_t cur = piece.back();
        int next = -1;
        for (int tries = 0; tries < 4000 && next < 0; ++tries) {
            int b = static_cast<int>(rng() % 200);
            if (!used[cur * 256 + b]) next = b;
        }
        if (next < 0) break;
        used[cur * 256 + next] = true;
        piece.push_back(static_cast<uint8_t>(next));
    }
    return piece;
}

// Copies of such a piece make every bucket small and every comparison in it
// long: the whole-bucket insertion sorts would take quadratic time. The order
// must still be the suffix order, and a large bucket further up that gives up
// must still make the sort give up.
TEST(BwtForward, ManyCopiesOfAPieceWithoutRepeatedPairs) {
    Bytes piece = PieceWithoutRepeatedPairs(20000, 4);
    ASSERT_GE(piece.size(), 15000u);
    Bytes block;
    for (int i = 0; i < 8; ++i) block.insert(block.end(), piece.begin(), piece.end());
    block.push_back(201);

    SortResult q = Quick(block);
    SortResult g = Guaranteed(block);
    ASSERT_EQ(q.result, 1);
    EXPECT_EQ(q.last, g.last);
    EXPECT_EQ(q.primary, g.primary);
    EXPECT_EQ(Inverse(q.last, q.primary), block);

    // Two identical halves over bytes 250..253 after the copies: their large
    // buckets come later in key order and give up on the comparison limit.
    Bytes half = Random(31000, 8, 4, 250);
    block.insert(block.end(), half.begin(), half.end());
    block.insert(block.end(), half.begin(), half.end());
    EXPECT_EQ(Quick(block).result, 0);
}

// Runs of 255 longer than the 544 guard words, where two suffixes agree up to
// the end of the later one: keys past the guard words must read as 65535.
TEST(BwtForward, RunsOf255BeyondTheGuardWords) {
    Bytes small = {'x'};
    small.insert(small.end(), 1000, 255);
    small.push_back('y');
    small.push_back('x');
    SortResult naive = Naive(small);
    SortResult q = Quick(small);
    ASSERT_EQ(q.result, 1);
    EXPECT_EQ(q.last, naive.last);
    EXPECT_EQ(q.primary, naive.primary);
    SortResult g = Guaranteed(small);
    EXPECT_EQ(g.last, naive.last);
    EXPECT_EQ(g.primary, naive.primary);

    // Enough such segments that the bucket (x, 255) goes through the quicksort.
    Bytes many;
    for (int i = 0; i < 40; ++i) {
        many.push_back('x');
        many.insert(many.end(), 560 + 37 * i, 255);
        many.push_back(static_cast<uint8_t>('a' + i % 3));
    }
    many.push_back('x');
    SortResult mq = Quick(many);
    SortResult mg = Guaranteed(many);
    ASSERT_EQ(mg.result, 1);
    EXPECT_EQ(Inverse(mg.last, mg.primary), many);
    ASSERT_EQ(mq.result, 1);
    EXPECT_EQ(mq.last, mg.last);
    EXPECT_EQ(mq.primary, mg.primary);
}

// A block ending in two bytes 255 breaks the sort's precondition (its last
// suffixes compare equal for ever). The encoder never passes one, but neither
// sort may hang or leave the buffer; the bytes must stay those of the block.
TEST(BwtForward, BlockEndingInTwo255sStillEnds) {
    for (size_t tail : {2u, 3u, 600u}) {
        SCOPED_TRACE(tail);
        Bytes block = Random(500, 9, 256);
        block.insert(block.end(), tail, 255);
        Bytes sortedBlock = block;
        std::sort(sortedBlock.begin(), sortedBlock.end());
        for (SortResult r : {Quick(block), Guaranteed(block)}) {
            if (r.result == 0) continue;
            ASSERT_EQ(r.result, 1);
            EXPECT_LT(r.primary, block.size());
            std::sort(r.last.begin(), r.last.end());
            EXPECT_EQ(r.last, sortedBlock);
        }
        EXPECT_EQ(Guaranteed(block).result, 1);
    }
}

TEST(BwtForward, SmallBlocksMatchDirectSuffixComparison) {
    int checked = 0;
    for (uint32_t seed = 0; seed < 400; ++seed) {
        size_t n = 1 + seed % 97 * 3;
        int alphabet = seed % 5 == 0 ? 2 : seed % 5 == 1 ? 3 : seed % 5 == 2 ? 256 : 4;
        Bytes block = seed % 7 == 6 ? Structured(seed % 6, n, seed) : Random(n, seed, alphabet);
        if (seed % 11 == 0 && n >= 2) {
            block[n - 2] = 0;
            block[n - 1] = 255;
        }
        SCOPED_TRACE(seed);
        SortResult naive = Naive(block);
        SortResult q = Quick(block);
        ASSERT_EQ(q.result, 1);
        ASSERT_EQ(q.last, naive.last);
        ASSERT_EQ(q.primary, naive.primary);
        SortResult g = Guaranteed(block);
        ASSERT_EQ(g.last, naive.last);
        ASSERT_EQ(g.primary, naive.primary);
        ++checked;
    }
    EXPECT_EQ(checked, 400);
}

// Wherever the quicksort finishes, the sort that cannot give up must produce
// the same bytes and primary index.
TEST(BwtForwardGuaranteed, MatchesTheQuicksortWhereverItFinishes) {
    int compared = 0;
    int gaveUp = 0;
    for (uint32_t seed = 0; seed < 300; ++seed) {
        size_t n = 100 + (seed * 7919u) % 20000;
        Bytes block;
        switch (seed % 4) {
            case 0:
                block = Random(n, seed, seed % 8 == 0 ? 2 : 256);
                break;
            case 1:
                block = Random(n, seed, 3 + seed % 5, 'a');
                break;
            default:
                // Short periods make the quicksort spend its whole budget on
                // large buckets; keep those blocks small.
                block = Structured(seed % 6, seed % 6 == 1 ? n % 4000 + 100 : n, seed);
                break;
        }
        n = block.size();
        if (seed % 9 == 0) {
            block[n - 2] = 0;
            block[n - 1] = 255;
        }
        SCOPED_TRACE(seed);
        SortResult q = Quick(block);
        SortResult g = Guaranteed(block);
        ASSERT_EQ(g.result, 1);
        ASSERT_EQ(Inverse(g.last, g.primary), block);
        if (q.result == 0) {
            ++gaveUp;
            continue;
        }
        ASSERT_EQ(q.result, 1);
        ASSERT_EQ(q.last, g.last);
        ASSERT_EQ(q.primary, g.primary);
        ++compared;
    }
    // Most of these blocks sort; the periodic ones may give up.
    EXPECT_GT(compared, 240);
    RecordProperty("gave_up", gaveUp);
}

TEST(BwtForwardGuaranteed, LargeRepetitiveBlocksRoundTrip) {
    // Far beyond what the quicksort would finish: 600 KB of a 1,000-byte unit.
    Bytes unit = Random(1000, 3, 256);
    Bytes block;
    while (block.size() < 600000) block.insert(block.end(), unit.begin(), unit.end());
    block.push_back(1);
    SortResult g = Guaranteed(block);
    ASSERT_EQ(g.result, 1);
    EXPECT_EQ(Inverse(g.last, g.primary), block);
    EXPECT_EQ(Quick(block).result, 0);
}

TEST(BuildSuffixArray, DoublingForReducedProblemsGivesTheSameOrder) {
    for (uint32_t seed = 0; seed < 60; ++seed) {
        size_t n = 1 + (seed * 104729u) % 20000;
        Bytes block = seed % 2 ? Structured(seed % 6, n, seed) : Random(n, seed, 2 + seed % 200);
        SCOPED_TRACE(seed);
        uint32_t spareWords = static_cast<uint32_t>(n / 4 + 320);
        std::vector<uint32_t> a(n), b(n), spare(spareWords);
        BuildSuffixArray(block.data(), static_cast<uint32_t>(n), a.data(), spare.data(), spareWords, false);
        BuildSuffixArray(block.data(), static_cast<uint32_t>(n), b.data(), spare.data(), spareWords, true);
        ASSERT_EQ(a, b);
        for (size_t k = 1; k < n && n < 3000; ++k) ASSERT_TRUE(SuffixBefore(block, a[k - 1], a[k]));
    }
}

TEST(SortSuffixesByDoubling, MatchesDirectComparisonOnIntegerStrings) {
    for (uint32_t seed = 0; seed < 200; ++seed) {
        std::mt19937 rng(seed);
        uint32_t n = 1 + rng() % 400;
        uint32_t alphabet = seed % 3 == 0 ? 2 : seed % 3 == 1 ? n : 0x7FFFFFFFu;
        std::vector<uint32_t> text(n);
        for (auto& v : text) v = rng() % alphabet;
        if (seed % 5 == 0) {  // periodic strings need many rounds
            for (uint32_t i = 0; i < n; ++i) text[i] = text[i % (1 + seed % 7)];
        }
        std::vector<uint32_t> expected(n);
        std::iota(expected.begin(), expected.end(), 0);
        std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
            return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
        });
        // No table (radix passes), a table above every value (counting
        // sort), and tables too small for the values: a word short, a
        // fraction, two words (high bits counted, the rest by radix).
        const uint32_t largest = *std::max_element(text.begin(), text.end());
        const uint32_t tableWords[5] = {0, largest + 1, largest, largest / 37 + 2, 2};
        for (uint32_t words : tableWords) {
            if (words > 4 * n) continue;
            SCOPED_TRACE(testing::Message() << "seed " << seed << " table " << words);
            std::vector<uint32_t> isa = text, sa(n), table(words + 1, 0xA5A5A5A5u);
            SortSuffixesByDoubling(isa.data(), sa.data(), n, words ? table.data() : nullptr, words);
            ASSERT_EQ(sa, expected);
            for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(isa[sa[k]], k);
            EXPECT_EQ(table[words], 0xA5A5A5A5u);  // nothing written past the table
        }
    }
}

TEST(BwtInverse, RoundTripsIncludingPrimaryAtBothEnds) {
    // abracadabra has p = 0; a block whose last row holds suffix 0 has p = n-1.
    Bytes zFirst = FromString("zyxwvutsr");
    SortResult q = Quick(zFirst);
    ASSERT_EQ(q.result, 1);
    EXPECT_EQ(q.primary, zFirst.size() - 1);
    EXPECT_EQ(Inverse(q.last, q.primary), zFirst);

    for (uint32_t seed = 0; seed < 30; ++seed) {
        Bytes block =
            seed % 2 ? Random(1 + seed * 3001, seed, 256) : Structured(seed % 6, 1 + seed * 2003, seed);
        SortResult r = Quick(block);
        if (r.result == 0) r = Guaranteed(block);
        SCOPED_TRACE(seed);
        ASSERT_EQ(Inverse(r.last, r.primary), block);
    }
}

TEST(BwtInverse, RejectsDamagedPrimaryAndLength) {
    Bytes data = FromString("bnnaaa");
    const Bytes original = data;
    uint32_t work[8] = {};
    struct Case {
        uint32_t n;
        uint32_t primary;
    } cases[] = {{6, 6}, {6, 7}, {6, 0xFFFFFFFFu}, {0, 0}, {(1u << 24) + 1, 0}, {0xFFFFFFFFu, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        // The buffers are far smaller than n claims: nothing may be touched.
        EXPECT_EQ(BwtInverse(codec, c.n, c.primary, data.data(), work), 0);
        EXPECT_EQ(data, original);
    }
}

TEST(BwtInverse, AcceptsTheLargestLength) {
    const uint32_t n = 1u << 24;
    Bytes data(n, 'k');
    std::vector<uint32_t> work(n);
    ASSERT_EQ(BwtInverse(codec, n, 0, data.data(), work.data()), 1);
    EXPECT_EQ(std::count(data.begin(), data.end(), 'k'), static_cast<long>(n));
}

TEST(BwtInverse, GarbageStaysInsideItsBuffers) {
    for (uint32_t seed = 0; seed < 50; ++seed) {
        std::mt19937 rng(seed);
        uint32_t n = 1 + rng() % 5000;
        Bytes last = Random(n, seed, 1 + seed % 256);
        uint32_t primary = rng() % n;
        Bytes data = last;
        std::vector<uint32_t> work(n);
        ASSERT_EQ(BwtInverse(codec, n, primary, data.data(), work.data()), 1);
        // Every output byte is taken from the last column.
        std::vector<bool> present(256);
        for (uint8_t b : last) present[b] = true;
        for (uint8_t b : data) ASSERT_TRUE(present[b]);
    }
}

}  // namespace
