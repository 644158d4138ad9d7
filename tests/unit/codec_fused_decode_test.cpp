// The decoder's fused entropy pass (DecodeRanks) against the four stages it
// replaces: main decoder, side decoder, merge and move-to-front.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_context.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;

struct Coded {
    uint32_t n = 0;
    uint32_t sideCount = 0;
    uint8_t maxSide = 1;
    Bytes main;
    Bytes side;
};

// The encoder's steps from move-to-front on.
Coded Encode(Bytes data) {
    Coded c;
    c.n = static_cast<uint32_t>(data.size());
    MtfEncode(data.data(), data.data() + data.size());
    Bytes sideSymbols(data.size() + 1);
    c.sideCount = SplitSymbols(codec, data.data(), data.data() + data.size(), sideSymbols.data());
    c.maxSide = codec.maxSideSymbol;
    c.main.assign(2 * data.size() + 64, 0);
    codec.streamPos = c.main.data();
    c.main.resize(MainEncode(codec, c.n, data.data()));
    c.side.assign(2 * c.sideCount + 64, 0);
    codec.streamPos = c.side.data();
    c.side.resize(SideEncode(codec, c.sideCount, sideSymbols.data()));
    return c;
}

bool Staged(const Coded& c, uint32_t sideCount, Bytes* out) {
    out->assign(c.n, 0);
    Bytes side(c.n + 1);
    codec.maxSideSymbol = c.maxSide;
    codec.streamPos = const_cast<uint8_t*>(c.main.data());
    codec.streamEnd = codec.streamPos + c.main.size();
    if (!MainDecode(codec, c.n, out->data())) return false;
    codec.streamPos = const_cast<uint8_t*>(c.side.data());
    codec.streamEnd = codec.streamPos + c.side.size();
    if (!SideDecode(codec, sideCount, side.data())) return false;
    if (!MergeSymbols(out->data(), out->data() + c.n, side.data(), side.data() + sideCount)) return false;
    MtfDecode(out->data(), out->data() + c.n);
    return true;
}

// The byte counts come out through counts when given.
bool Fused(const Coded& c, uint32_t sideCount, Bytes* out, std::vector<uint32_t>* counts = nullptr) {
    out->assign(c.n, 0);
    Bytes side(c.n + 1);
    codec.maxSideSymbol = c.maxSide;
    if (counts == nullptr) {
        return DecodeRanks(codec, c.n, c.main.data(), c.main.data() + c.main.size(), sideCount, c.side.data(),
                           c.side.data() + c.side.size(), side.data(), out->data());
    }
    // Filled with a mark, so that an entry left unset shows.
    counts->assign(256, 0xDEADu);
    return DecodeRanks(codec, c.n, c.main.data(), c.main.data() + c.main.size(), sideCount, c.side.data(),
                       c.side.data() + c.side.size(), side.data(), out->data(), counts->data());
}

Bytes Sample(const std::string& kind, size_t size) {
    std::mt19937 rng(static_cast<uint32_t>(size) * 31 + static_cast<uint32_t>(kind.size()));
    Bytes b(size);
    if (kind == "long runs") {
        // Runs of one byte whose lengths step through 1..700 and a few far
        // longer ones: runs of rank 0 that start, end and rescale the
        // zero-run mode at every point.
        static const size_t kLengths[] = {1, 2, 3, 4, 5, 6, 9, 17, 40, 111, 256, 700, 9000, 20000};
        size_t left = 0, step = 0;
        uint8_t v = 0;
        for (size_t i = 0; i < size; ++i, --left) {
            if (left == 0) {
                left = kLengths[step++ % (sizeof(kLengths) / sizeof(kLengths[0]))];
                v = static_cast<uint8_t>(v + 1 + rng() % 5);
            }
            b[i] = v;
        }
        return b;
    }
    for (size_t i = 0; i < size; ++i) {
        if (kind == "zeros") {
            b[i] = 0;
        } else if (kind == "random") {
            b[i] = static_cast<uint8_t>(rng());
        } else if (kind == "text") {
            static const char kWords[] = "the block sorted and coded while their order matters most ";
            b[i] = static_cast<uint8_t>(kWords[(i * 7 + rng() % 3) % (sizeof(kWords) - 1)]);
        } else {  // runs of a few values with stray bytes
            b[i] = static_cast<uint8_t>(rng() % 50 == 0 ? rng() : (i / 37) % 4);
        }
    }
    return b;
}

TEST(FusedDecode, GivesTheBytesOfTheFourStages) {
    for (const char* kind : {"zeros", "random", "text", "runs", "long runs"}) {
        // 4096 and 8193: the side symbols end at or just past a chunk of
        // the fused pass.
        for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{300}, size_t{4096}, size_t{5000},
                            size_t{8193}, size_t{70000}, size_t{200000}, size_t{1} << 20}) {
            const Bytes data = Sample(kind, size);
            const Coded c = Encode(data);
            Bytes staged, fused;
            std::vector<uint32_t> counts;
            ASSERT_TRUE(Staged(c, c.sideCount, &staged)) << kind << " " << size;
            ASSERT_TRUE(Fused(c, c.sideCount, &fused, &counts)) << kind << " " << size;
            EXPECT_EQ(staged, data) << kind << " " << size;
            EXPECT_EQ(fused, data) << kind << " " << size;
            // The counts the inverse transform takes instead of its own.
            std::vector<uint32_t> expected(256, 0);
            for (uint8_t b : data) ++expected[b];
            EXPECT_EQ(counts, expected) << kind << " " << size;
        }
    }
}

TEST(FusedDecode, RejectsWhatTheStagesReject) {
    const Bytes data = Sample("random", 20000);
    const Coded c = Encode(data);
    ASSERT_GT(c.sideCount, 100u);
    Bytes out;
    // Fewer side symbols than escapes.
    EXPECT_FALSE(Staged(c, c.sideCount - 1, &out));
    EXPECT_FALSE(Fused(c, c.sideCount - 1, &out));
    // More side symbols than the block has ranks.
    Coded over = c;
    over.n = 50;
    EXPECT_FALSE(Fused(over, 51, &out));
    // A main stream that runs out long before its count.
    Coded shortMain = c;
    shortMain.main.resize(8);
    shortMain.n = 200000;
    EXPECT_FALSE(Staged(shortMain, c.sideCount, &out));
    EXPECT_FALSE(Fused(shortMain, c.sideCount, &out));
    // A main stream of long zero runs cut short: the runs decoded from the
    // zeros behind it still end at the exhaustion test.
    const Coded runs = Encode(Sample("long runs", 200000));
    for (size_t keep : {size_t{1}, size_t{3}, runs.main.size() / 2}) {
        Coded cut = runs;
        cut.main.resize(keep);
        EXPECT_FALSE(Staged(cut, cut.sideCount, &out)) << keep;
        EXPECT_FALSE(Fused(cut, cut.sideCount, &out)) << keep;
    }
    // A side stream that runs out.
    Coded shortSide = c;
    shortSide.side.resize(4);
    EXPECT_FALSE(Staged(shortSide, c.sideCount, &out));
    EXPECT_FALSE(Fused(shortSide, c.sideCount, &out));
}

// Streams of noise, as a wrong password leaves them, with counts that
// claim anything: the fused pass fails exactly where the stages fail, and
// where both succeed it gives their bytes.
TEST(FusedDecode, NoiseEndsAsInTheStages) {
    std::mt19937 rng(7);
    struct Case {
        uint32_t n, sideCount;
        size_t mainLength, sideLength;
        uint8_t maxSide;
    };
    const Case cases[] = {
        {1, 0, 1, 0, 1},
        {1, 1, 1, 1, 255},
        {100, 0, 40, 0, 1},
        {100, 100, 40, 40, 255},
        {5000, 700, 900, 300, 37},
        {5000, 4999, 3000, 4000, 255},
        {8192, 4096, 3000, 4000, 255},  // the side symbols end with a chunk
        {8192, 8192, 3000, 8000, 255},
        {70000, 9000, 200, 50, 255},
        {70000, 30000, 40000, 30000, 100},
        {300000, 1000, 100000, 900, 9},
    };
    Bytes staged, fused;
    int decoded = 0, rejected = 0;
    for (const Case& k : cases) {
        for (int round = 0; round < 4; ++round) {
            Coded c;
            c.n = k.n;
            c.maxSide = k.maxSide;
            c.main.resize(k.mainLength);
            c.side.resize(k.sideLength);
            for (uint8_t& b : c.main) b = static_cast<uint8_t>(rng());
            for (uint8_t& b : c.side) b = static_cast<uint8_t>(rng());
            const bool stagedOk = Staged(c, k.sideCount, &staged);
            const bool fusedOk = Fused(c, k.sideCount, &fused);
            EXPECT_EQ(fusedOk, stagedOk) << k.n << " " << k.sideCount << " " << round;
            if (fusedOk && stagedOk) {
                EXPECT_EQ(fused, staged) << k.n << " " << k.sideCount << " " << round;
            }
            (stagedOk ? decoded : rejected) += 1;
        }
    }
    // The table holds both outcomes.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(rejected, 0);
}

}  // namespace
