// The induced suffix sort behind the encoder's transform against the plain
// sorts: the quicksort where it finishes, and prefix doubling for the reduced
// problems. Every case must give byte for byte the same last column and
// primary index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/bwt.h"
#include "codec/codec_context.h"
#include "codec/suffix_array.h"
#include "codec/suffix_sort.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Transform {
    int result = -1;
    uint32_t primary = 0xDEADBEEFu;
    Bytes last;
};

// In a heap block of exactly the encoder's size, so that the sanitizer build
// catches a write past it.
template <class Fn>
Transform Run(Fn fn, const Bytes& block) {
    const uint32_t n = static_cast<uint32_t>(block.size());
    const size_t size = 6 * static_cast<size_t>(n) + 3264;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    std::memset(buffer.get(), 0x5A, size);
    if (n > 0) std::memcpy(buffer.get(), block.data(), n);
    Transform t;
    t.result = fn(n, &t.primary, buffer.get());
    t.last.assign(buffer.get(), buffer.get() + n);
    return t;
}

Transform Induced(const Bytes& block) {
    return Run(BwtForwardGuaranteed, block);
}

Transform Quicksort(const Bytes& block) {
    static CodecContext codec;
    return Run([](uint32_t n, uint32_t* p, uint8_t* b) { return BwtForward(codec, n, p, b); }, block);
}

// The last column from the suffix array in increasing order, with the
// reduced problems sorted by doubling.
Transform ByDoubling(const Bytes& block) {
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t spareWords = n / 4 + 256;
    std::vector<uint32_t> sa(n), spare(spareWords);
    BuildSuffixArray(block.data(), n, sa.data(), spare.data(), spareWords, true);
    Transform t;
    t.result = 1;
    for (uint32_t k = 0; k < n; ++k) {
        if (sa[k] == 0) t.primary = k;
        t.last.push_back(block[sa[k] == 0 ? n - 1 : sa[k] - 1]);
    }
    return t;
}

// The encoder never sorts a block that ends in two bytes 255.
void FixEnd(Bytes& b) {
    if (b.size() >= 2 && b[b.size() - 1] == 255 && b[b.size() - 2] == 255) b.back() = 7;
}

Bytes RandomBytes(size_t n, int alphabet, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
    return b;
}

Bytes Runs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) b.insert(b.end(), 1 + rng() % 200, static_cast<uint8_t>(rng() % 5 * 50));
    b.resize(n);
    return b;
}

Bytes Periodic(size_t n, size_t period, uint32_t seed) {
    const Bytes unit = RandomBytes(period, 256, seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
    return b;
}

// Words of a vocabulary drawn with a skew, lines of a few words: the
// repetition of real prose without its long repeats.
Bytes Text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> words(3000);
    for (auto& w : words) {
        const size_t length = 1 + rng() % 9;
        for (size_t k = 0; k < length; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    }
    Bytes b;
    while (b.size() < n) {
        const size_t pick = (rng() % words.size()) * (rng() % words.size()) / words.size();
        b.insert(b.end(), words[pick].begin(), words[pick].end());
        b.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
    b.resize(n);
    return b;
}

// Little-endian 16-bit stereo samples: two slow tones and a little noise,
// so the low bytes are near random and the high bytes drift. Such blocks
// have many LMS positions with mostly distinct names: the first reduced
// problem is too large to be induced in the encoder's buffer.
Bytes Samples16(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    for (size_t i = 0; b.size() < n; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            const double t = static_cast<double>(i) / (channel == 0 ? 37.0 : 53.0);
            const int noise = static_cast<int>(rng() % 129) - 64;
            const int v = static_cast<int>(9000.0 * std::sin(t) + 3000.0 * std::sin(t / 7.3)) + noise;
            const uint16_t u = static_cast<uint16_t>(v);
            b.push_back(static_cast<uint8_t>(u & 0xFF));
            b.push_back(static_cast<uint8_t>(u >> 8));
        }
    }
    b.resize(n);
    return b;
}

// 24-bit pixels in rows: smooth gradients with a few levels of noise.
Bytes Pixels24(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t width = 613;
    Bytes b;
    for (size_t i = 0; b.size() < n; ++i) {
        const size_t x = i % width, y = i / width;
        const int base[3] = {static_cast<int>(x * 255 / width), static_cast<int>(y % 256),
                             static_cast<int>((x + y) / 3 % 256)};
        for (int c = 0; c < 3; ++c) {
            const int v = base[c] + static_cast<int>(rng() % 9) - 4;
            b.push_back(static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v));
        }
    }
    b.resize(n);
    return b;
}

// Random bytes, then a piece repeated: half the first reduced problem's
// symbols carry names of their own, half share a few. Its names are too
// few in all for prefix doubling by their count alone, enough by the
// unique ones.
Bytes HalfUnique(uint32_t seed) {
    Bytes b = RandomBytes(240000, 256, seed);
    const Bytes piece = RandomBytes(2000, 256, seed + 1);
    for (int k = 0; k < 100; ++k) b.insert(b.end(), piece.begin(), piece.end());
    return b;
}

struct Case {
    const char* name;
    Bytes block;
    bool quicksortFinishes;
};

std::vector<Case> Cases() {
    std::vector<Case> cases = {
        {"random bytes", RandomBytes(70000, 256, 1), true},
        {"random over two values", RandomBytes(50000, 2, 2), true},
        {"random over four letters", RandomBytes(60000, 4, 3), true},
        {"runs", Runs(80000, 4), true},
        {"period 7", Periodic(3000, 7, 5), true},
        {"period 1000", Periodic(200000, 1000, 6), false},
        {"all equal, quicksort's reach", Bytes(20000, 'q'), true},
        {"all equal, beyond it", Bytes(300000, 0), false},
        {"one byte", Bytes{0x41}, true},
        {"two bytes", Bytes{0x00, 0xFF}, true},
        {"three bytes", Bytes{3, 3, 3}, true},
        {"64 bytes", RandomBytes(64, 3, 7), true},
        {"1 MiB of text", Text(1 << 20, 8), true},
        {"16-bit samples", Samples16(262144, 9), true},
        {"16-bit samples, odd length", Samples16(300001, 10), true},
        {"24-bit pixels", Pixels24(400000, 11), true},
        {"random bytes, then a repeated piece", HalfUnique(12), false},
    };
    for (Case& c : cases) FixEnd(c.block);
    return cases;
}

const std::vector<Case>& AllCases() {
    static const std::vector<Case> cases = Cases();
    return cases;
}

// One test per case, so that the sanitizer build's shards share the slow ones.
class InducedSuffixSortCase : public testing::TestWithParam<size_t> {};

TEST_P(InducedSuffixSortCase, GivesThePlainSortsTransform) {
    const Case& c = AllCases()[GetParam()];
    SCOPED_TRACE(c.name);
    const Transform fast = Induced(c.block);
    ASSERT_EQ(fast.result, 1);
    const Transform doubling = ByDoubling(c.block);
    EXPECT_EQ(fast.primary, doubling.primary);
    EXPECT_TRUE(fast.last == doubling.last);
    const Transform quick = Quicksort(c.block);
    if (!c.quicksortFinishes) {
        EXPECT_EQ(quick.result, 0);
        return;
    }
    ASSERT_EQ(quick.result, 1);
    EXPECT_EQ(fast.primary, quick.primary);
    EXPECT_TRUE(fast.last == quick.last);
}

INSTANTIATE_TEST_SUITE_P(Table, InducedSuffixSortCase, testing::Range<size_t>(0, AllCases().size()));

// Every length up to a few words of type bits, on blocks whose runs of equal
// bytes cross the word edges in both directions (a run's type comes from the
// byte after it, up to 32 positions on), against the quicksort.
TEST(InducedSuffixSort, RunsAcrossTypeWordsGiveTheQuicksortsTransform) {
    std::mt19937 rng(12);
    for (size_t n = 1; n <= 200; ++n) {
        std::vector<Bytes> blocks(4);
        for (size_t i = 0; i < n; ++i) blocks[0].push_back(static_cast<uint8_t>(rng() % 2));
        while (blocks[1].size() < n)
            blocks[1].insert(blocks[1].end(), 1 + rng() % 70, static_cast<uint8_t>(rng() % 3 * 100));
        for (size_t i = 0; i < n; ++i) blocks[2].push_back(static_cast<uint8_t>(255 - i / 37));
        for (size_t i = 0; i < n; ++i) blocks[3].push_back(static_cast<uint8_t>(i / 33 % 2 == 0 ? 9 : 200));
        for (Bytes& b : blocks) {
            b.resize(n);
            FixEnd(b);
            SCOPED_TRACE(testing::Message() << "n " << n << " block " << (&b - blocks.data()));
            const Transform fast = Induced(b);
            const Transform quick = Quicksort(b);
            ASSERT_EQ(quick.result, 1);
            EXPECT_EQ(fast.primary, quick.primary);
            EXPECT_TRUE(fast.last == quick.last);
        }
    }
}

// Identical bytes sort with the longest suffix first: the block comes back
// unchanged with the primary row 0, however long the block is.
TEST(InducedSuffixSort, IdenticalBytesKeepTheirOrder) {
    for (size_t n : {size_t{2}, size_t{31}, size_t{33}, size_t{4097}, size_t{1 << 20}}) {
        SCOPED_TRACE(n);
        const Bytes block(n, 'z');
        const Transform t = Induced(block);
        EXPECT_EQ(t.primary, 0u);
        EXPECT_TRUE(t.last == block);
    }
}

// The last column from the induced suffix array alone (no fast path).
Transform Plain(const Bytes& block) {
    const uint32_t n = static_cast<uint32_t>(block.size());
    const uint32_t spareWords = n / 4 + 256;
    std::vector<uint32_t> sa(n), spare(spareWords);
    if (n > 0) BuildSuffixArray(block.data(), n, sa.data(), spare.data(), spareWords, false);
    Transform t;
    t.result = 1;
    for (uint32_t k = 0; k < n; ++k) {
        if (sa[k] == 0) t.primary = k;
        t.last.push_back(block[sa[k] == 0 ? n - 1 : sa[k] - 1]);
    }
    return t;
}

Transform ShortPrefixes(const Bytes& block, int64_t budget) {
    return Run(
        [budget](uint32_t n, uint32_t* p, uint8_t* b) { return BwtByShortPrefixes(n, p, b, budget) ? 1 : 0; },
        block);
}

// Random bytes with `piece` written at each of `at`.
Bytes WithCopies(Bytes b, const Bytes& piece, std::initializer_list<size_t> at) {
    for (size_t a : at) std::copy(piece.begin(), piece.end(), b.begin() + static_cast<std::ptrdiff_t>(a));
    return b;
}

// Random bytes whose suffixes near the end tie with 255s elsewhere: the
// bytes past the end must order above a real 255.
Bytes EndsInto255s(size_t n, uint32_t seed) {
    Bytes b = RandomBytes(n, 256, seed);
    const Bytes tail = {9, 255, 255, 255};
    const Bytes inside = {9, 255, 255, 255, 255, 255, 255, 255, 255, 3};
    for (size_t at : {size_t{1000}, size_t{50000}, n / 2})
        std::copy(inside.begin(), inside.end(), b.begin() + at);
    std::copy(tail.begin(), tail.end(), b.end() - 4);
    return b;
}

struct ShortCase {
    const char* name;
    Bytes block;
    bool finishes;
};

const std::vector<ShortCase>& ShortCases() {
    static const std::vector<ShortCase> cases = [] {
        const Bytes piece = RandomBytes(600, 256, 40);
        return std::vector<ShortCase>{
            {"empty", Bytes{}, false},
            {"one byte", Bytes{0x41}, false},
            {"random, one below the smallest size", RandomBytes(65535, 256, 31), false},
            {"random, the smallest size", RandomBytes(65536, 256, 32), true},
            {"random, odd length", RandomBytes(300001, 256, 33), true},
            {"1 MiB random", RandomBytes(1 << 20, 256, 34), true},
            {"random, ending in 255s that tie", EndsInto255s(200000, 35), true},
            {"random with a piece twice", WithCopies(RandomBytes(262144, 256, 36), piece, {1000, 200000}),
             true},
            {"all equal", Bytes(1 << 20, 'z'), false},
            {"period 1000", Periodic(300000, 1000, 37), false},
            {"1 MiB of text", Text(1 << 20, 38), false},
            {"16-bit samples", Samples16(262144, 39), false},
            {"random bytes, then a repeated piece", HalfUnique(41), false},
        };
    }();
    return cases;
}

class ShortPrefixSortCase : public testing::TestWithParam<size_t> {};

TEST_P(ShortPrefixSortCase, FinishesOnNearRandomBlocksAndGivesThePlainTransform) {
    const ShortCase& c = ShortCases()[GetParam()];
    SCOPED_TRACE(c.name);
    const Transform plain = Plain(c.block);
    const Transform fast = ShortPrefixes(c.block, ShortPrefixBudget(static_cast<uint32_t>(c.block.size())));
    EXPECT_EQ(fast.result, c.finishes ? 1 : 0);
    if (fast.result == 1) {
        EXPECT_EQ(fast.primary, plain.primary);
        EXPECT_TRUE(fast.last == plain.last);
    } else {
        EXPECT_TRUE(fast.last == c.block);  // declined: the block is as it was
    }
    // Whichever way it goes, the encoder's sort gives the same rows.
    if (c.block.empty()) return;
    const Transform whole = Induced(c.block);
    EXPECT_EQ(whole.primary, plain.primary);
    EXPECT_TRUE(whole.last == plain.last);
}

INSTANTIATE_TEST_SUITE_P(Table, ShortPrefixSortCase, testing::Range<size_t>(0, ShortCases().size()));

// The copies of a repeated piece tie for its length: with too small a budget
// the comparisons give up and leave the block, with the usual one they finish.
TEST(ShortPrefixSort, TiesBeyondTheBudgetLeaveTheBlockUnchanged) {
    const Bytes block =
        WithCopies(RandomBytes(262144, 256, 42), RandomBytes(600, 256, 43), {5000, 90000, 250000});
    const Transform plain = Plain(block);
    const Transform starved = ShortPrefixes(block, 200);
    EXPECT_EQ(starved.result, 0);
    EXPECT_TRUE(starved.last == block);
    const Transform fed = ShortPrefixes(block, ShortPrefixBudget(static_cast<uint32_t>(block.size())));
    ASSERT_EQ(fed.result, 1);
    EXPECT_EQ(fed.primary, plain.primary);
    EXPECT_TRUE(fed.last == plain.last);
}

}  // namespace
