// The inverse block sort on blocks large enough that it walks with several
// walkers at once: restored bytes, start rows at the edges, and damaged
// blocks, which must come out exactly as a one-walker walk gives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/bwt.h"
#include "codec/suffix_sort.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;

struct Transformed {
    Bytes last;
    uint32_t primary = 0;
};

Transformed Forward(const Bytes& block) {
    const uint32_t n = static_cast<uint32_t>(block.size());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[6 * static_cast<size_t>(n) + 3264]);
    std::memcpy(buffer.get(), block.data(), n);
    Transformed t;
    if (BwtForward(codec, n, &t.primary, buffer.get()) == 0) {
        std::memcpy(buffer.get(), block.data(), n);
        EXPECT_EQ(BwtForwardGuaranteed(n, &t.primary, buffer.get()), 1);
    }
    t.last.assign(buffer.get(), buffer.get() + n);
    return t;
}

// The walk written the plain way: occurrence numbers in order, the primary
// row's taken last, one step at a time from the primary row.
Bytes PlainInverse(const Bytes& last, uint32_t primary) {
    const uint32_t n = static_cast<uint32_t>(last.size());
    std::vector<uint32_t> occurrence(n), count(256, 0), first(256, 0);
    for (uint32_t i = 0; i < n; ++i)
        if (i != primary) occurrence[i] = count[last[i]]++;
    occurrence[primary] = count[last[primary]]++;
    for (int c = 1; c < 256; ++c) first[c] = first[c - 1] + count[c - 1];
    Bytes out(n);
    uint32_t row = primary;
    for (uint32_t k = n; k-- > 0;) {
        out[k] = last[row];
        row = first[last[row]] + occurrence[row];
    }
    return out;
}

// Exactly n work entries, so that a step outside them is caught by the
// sanitizer build.
Bytes Inverse(const Bytes& last, uint32_t primary) {
    Bytes data = last;
    std::unique_ptr<uint32_t[]> work(new uint32_t[last.size()]);
    EXPECT_EQ(BwtInverse(codec, static_cast<uint32_t>(last.size()), primary, data.data(), work.get()), 1);
    return data;
}

Bytes Mixed(uint32_t n, uint32_t seed) {
    // Words from a small vocabulary with random bytes in between: long
    // repeated contexts as in text, and some noise.
    static const char* const kWords[] = {"block ", "sorted ", "archive ", "the ", "of ", "row\n", "entry "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        if (rng() % 8 == 0) {
            b.push_back(static_cast<uint8_t>(rng()));
        } else {
            const char* w = kWords[rng() % 7];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    b.resize(n);
    if (b.back() == 0xFF) b.back() = 0x20;
    return b;
}

TEST(BwtInverseLarge, RestoresBlocksAroundTheWalkerThresholds) {
    // 16,383 walks plainly, 16,384 and up with several walkers; odd lengths
    // leave a short last gap between start rows.
    for (uint32_t n : {16383u, 16384u, 16385u, 65535u, 65536u, 100003u, 262144u + 777u, 1u << 20}) {
        SCOPED_TRACE(n);
        const Bytes block = Mixed(n, n);
        const Transformed t = Forward(block);
        ASSERT_EQ(Inverse(t.last, t.primary), block);
    }
}

TEST(BwtInverseLarge, BlocksAroundChunkEdgesGiveThePlainWalksBytes) {
    // The walkers write 2,112-byte chunks and the last ones spill past the
    // block's own bytes: lengths on, just off and far off a whole number of
    // chunks, sound and with several cycles.
    for (uint32_t n : {16389u, 2112u * 19, 2112u * 32, 2112u * 32 + 1, 2112u * 40 - 1, 2112u * 57 + 1056,
                       2112u * 64, 2112u * 64 + 1, 2112u * 65 - 1, 131071u, 2112u * 496 + 2111}) {
        SCOPED_TRACE(n);
        const Bytes block = Mixed(n, n + 1);
        const Transformed t = Forward(block);
        ASSERT_EQ(Inverse(t.last, t.primary), block);
        std::mt19937 rng(n);
        Bytes damaged = t.last;
        for (int k = 0; k < 3; ++k) damaged[rng() % n] ^= 0x40;
        ASSERT_EQ(Inverse(damaged, t.primary), PlainInverse(damaged, t.primary));
        ASSERT_EQ(Inverse(t.last, n - 1), PlainInverse(t.last, n - 1));
    }
}

TEST(BwtInverseLarge, RestoresBlocksWithThePrimaryRowOnAStartRow) {
    // A unique byte at position 0 puts suffix 0 (the primary row) right
    // after the rows of all smaller bytes: with 0 of them it is row 0, with
    // 1,024 of them it is row 1,024 (a start row of a 65,536-byte block),
    // with n - 1 of them the last row.
    const uint32_t n = 65536;
    struct Case {
        uint32_t smaller;
    } cases[] = {{0}, {1024}, {4096}, {n - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smaller);
        std::mt19937 rng(c.smaller);
        Bytes block(n);
        block[0] = 100;
        for (uint32_t i = 1; i < n; ++i)
            block[i] = static_cast<uint8_t>(i <= c.smaller ? rng() % 100 : 101 + rng() % 100);
        for (uint32_t i = 1; i < n; ++i) std::swap(block[i], block[1 + rng() % i]);
        const Transformed t = Forward(block);
        ASSERT_EQ(t.primary, c.smaller);
        ASSERT_EQ(Inverse(t.last, t.primary), block);
    }
}

TEST(BwtInverseLarge, RestoresTheLargestBlockWalkedWithSeveralWalkers) {
    for (uint32_t n : {1u << 23}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(n);
        Bytes block(n);
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        if (block.back() == 0xFF) block.back() = 0;
        const Transformed t = Forward(block);
        ASSERT_EQ(Inverse(t.last, t.primary), block);
    }
}

TEST(BwtInverseLarge, DamagedBlocksGiveThePlainWalksBytes) {
    // A damaged last column or primary index splits the rows into several
    // cycles; the result must not depend on how the walk is organised.
    for (uint32_t seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const uint32_t n = 65536 + rng() % 300000;
        Bytes last;
        uint32_t primary;
        if (seed < 3) {
            // Random bytes over a small or a full alphabet.
            last.resize(n);
            for (auto& b : last) b = static_cast<uint8_t>(rng() % (seed == 0 ? 3 : 256));
            primary = rng() % n;
        } else {
            // A real block with a few bytes changed, or with a wrong primary.
            const Transformed t = Forward(Mixed(n, seed));
            last = t.last;
            primary = t.primary;
            if (seed == 3) {
                for (int k = 0; k < 4; ++k) last[rng() % n] ^= 0x11;
            } else {
                primary = (primary + 1 + rng() % (n - 1)) % n;
            }
        }
        ASSERT_EQ(Inverse(last, primary), PlainInverse(last, primary));
    }
}

TEST(BwtInverseLarge, RunsOfEveryShapeGiveThePlainWalksBytes) {
    // The table is built eight bytes at a time where they are equal: runs
    // shorter, as long as and longer than that, starting anywhere, with the
    // primary row inside a run, at its edges, or at the block's ends. Any
    // column is walked, sound or not.
    struct Shape {
        const char* name;
        uint32_t run;  // bytes per run; 0: one run
        uint32_t alphabet;
    } shapes[] = {{"all equal", 0, 1}, {"runs of 1", 1, 256}, {"runs of 7", 7, 3},     {"runs of 8", 8, 2},
                  {"runs of 9", 9, 5}, {"runs of 16", 16, 4}, {"runs of 23", 23, 256}, {"periodic", 3, 3}};
    for (const Shape& shape : shapes) {
        for (uint32_t n : {1u, 2u, 7u, 8u, 9u, 17u, 1000u, 16384u, 70001u}) {
            std::mt19937 rng(n * 31 + shape.run);
            Bytes last(n);
            uint8_t value = 0;
            for (uint32_t i = 0; i < n; ++i) {
                if (shape.run != 0 && i % shape.run == 0)
                    value = static_cast<uint8_t>(
                        shape.alphabet == 3 && shape.run == 3 ? (i / 3) % 3 : rng() % shape.alphabet);
                last[i] = static_cast<uint8_t>(shape.run == 0 ? 'a' : value);
            }
            for (uint32_t primary : {0u, n - 1, n / 2, n > 9 ? 7u : 0u, n > 9 ? 8u : 0u, n > 17 ? 16u : 0u}) {
                SCOPED_TRACE(testing::Message() << shape.name << " n=" << n << " primary=" << primary);
                ASSERT_EQ(Inverse(last, primary), PlainInverse(last, primary));
            }
        }
    }
    // A sound text block of the largest size walked with several walkers.
    const Bytes block = Mixed(1u << 23, 5);
    const Transformed t = Forward(block);
    ASSERT_EQ(Inverse(t.last, t.primary), block);
    ASSERT_EQ(PlainInverse(t.last, t.primary), block);
}

}  // namespace

TEST(BwtInverseLarge, GivenCountsAreUsedOnlyWhenTheyAreTheColumns) {
    // The decoder may hand over the byte counts it made while writing the
    // column. Counts that are not the column's (a bug, however unlikely)
    // must give the same bytes as no counts at all, not a walk outside work.
    struct Variant {
        const char* name;
        void (*change)(std::vector<uint32_t>& counts, uint8_t primaryByte);
    } variants[] = {
        {"the column's", [](std::vector<uint32_t>&, uint8_t) {}},
        {"one moved to another byte",
         [](std::vector<uint32_t>& c, uint8_t b) {
             --c[b];
             ++c[uint8_t(b + 1)];
         }},
        {"the primary byte's one short", [](std::vector<uint32_t>& c, uint8_t b) { --c[b]; }},
        {"one too many of the last byte", [](std::vector<uint32_t>& c, uint8_t) { ++c[255]; }},
        {"all zero", [](std::vector<uint32_t>& c, uint8_t) { std::fill(c.begin(), c.end(), 0u); }},
        {"all huge", [](std::vector<uint32_t>& c, uint8_t) { std::fill(c.begin(), c.end(), 0xFFFFFF00u); }},
    };
    for (uint32_t n : {1u, 2u, 9u, 16384u, 70001u}) {
        for (int sound = 0; sound < 2; ++sound) {
            Bytes last;
            uint32_t primary;
            if (sound) {
                const Transformed t = Forward(Mixed(n, n));
                last = t.last;
                primary = t.primary;
            } else {
                std::mt19937 rng(n);
                last.resize(n);
                for (auto& b : last) b = static_cast<uint8_t>(rng() % 5 + 254);
                primary = rng() % n;
            }
            const Bytes expected = PlainInverse(last, primary);
            for (const Variant& v : variants) {
                std::vector<uint32_t> counts(256, 0);
                for (uint8_t b : last) ++counts[b];
                v.change(counts, last[primary]);
                Bytes data = last;
                std::unique_ptr<uint32_t[]> work(new uint32_t[n]);
                ASSERT_EQ(BwtInverse(codec, n, primary, data.data(), work.get(), counts.data()), 1);
                EXPECT_EQ(data, expected) << v.name << ", n " << n << (sound ? ", sound" : ", random");
            }
        }
    }
}
