// The engine divides by a model total through a table of reciprocals; the
// quotients must be the division's on every value the engine can meet.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "codec/arith.h"

namespace {

TEST(CodecDivide, ReciprocalsGiveExactQuotientsForEveryTableTotal) {
    // The excess of a reciprocal grows with x and shows first just below a
    // multiple, so every total is checked at the top of its range (range *
    // total with range up to 2^16), at each end of many quotients, and at
    // random points.
    std::mt19937 rng(7);
    uint64_t wrong = 0;
    for (uint32_t d = 1; d < arith::kReciprocalCount; ++d) {
        const uint32_t top = 65536u * d;
        for (uint32_t q : {0u, 1u, 2u, 255u, 16383u, 32767u, 65534u, 65535u, 65536u}) {
            for (uint32_t r : {0u, d - 1, d / 2}) {
                const uint64_t x = static_cast<uint64_t>(q) * d + r;
                if (x > top) continue;
                const uint32_t x32 = static_cast<uint32_t>(x);
                if (arith::DivideByTotal(x32, d) != x32 / d) ++wrong;
            }
        }
        for (int i = 0; i < 24; ++i) {
            const uint32_t x = static_cast<uint32_t>(rng() % (static_cast<uint64_t>(top) + 1));
            if (arith::DivideByTotal(x, d) != x / d) ++wrong;
        }
        ASSERT_EQ(wrong, 0u) << "total " << d;
    }
}

TEST(CodecDivide, TotalsPastTheTableDivide) {
    for (uint32_t d : {arith::kReciprocalCount, arith::kReciprocalCount + 1, 40000u, 65535u, 65536u}) {
        for (uint32_t x : {0u, 1u, d - 1, d, d + 1, 65535u * d, 65536u * d - 1, 0x7FFFFFFFu}) {
            EXPECT_EQ(arith::DivideByTotal(x, d), x / d) << x << " / " << d;
        }
    }
}

TEST(CodecDivide, NarrowMatchesTheDivisionsOnEveryState) {
    // Every interval of a few totals from every low / high pair on a grid,
    // against the formula written with plain divisions.
    for (uint32_t total : {2u, 3u, 257u, 8194u, 16385u, 65536u}) {
        for (uint32_t low = 0; low < 65536; low += 4099) {
            for (uint32_t high = low + 16383; high < 65536; high += 3001) {
                for (uint32_t cut : {1u, total / 3 + 1, total - 1}) {
                    uint32_t l = low, h = high;
                    arith::Narrow(l, h, cut, total, total);
                    const uint32_t range = high - low + 1;
                    ASSERT_EQ(l, low + range * cut / total);
                    ASSERT_EQ(h, high);
                    l = low;
                    h = high;
                    arith::Narrow(l, h, 0, cut, total);
                    ASSERT_EQ(l, low);
                    ASSERT_EQ(h, low + range * cut / total - 1);
                }
            }
        }
    }
}

}  // namespace
