// Move-to-front and the symbol split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_context.h"
#include "codec/mtf.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;

Bytes FromText(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes Encoded(Bytes data) {
    MtfEncode(data.data(), data.data() + data.size());
    return data;
}

Bytes Decoded(Bytes ranks) {
    MtfDecode(ranks.data(), ranks.data() + ranks.size());
    return ranks;
}

// A second, deliberately plain rendering of the list update, used as an
// oracle: a vector with erase/insert instead of the codec's byte shifting.
// Moves byte c, found at rank r, as the codec's list does.
void ReferenceUpdate(std::vector<int>& list, bool& flag, int r, int c) {
    if (r >= 2) {
        list.erase(list.begin() + r);
        list.insert(list.begin() + 1, c);
        flag = true;
    } else if (r == 1) {
        if (flag) std::swap(list[0], list[1]);
        flag = true;
    } else {
        flag = false;
    }
}

std::vector<int> ReferenceList() {
    std::vector<int> list(256);
    for (int i = 0; i < 256; ++i) list[i] = i;
    return list;
}

Bytes ReferenceEncode(const Bytes& data) {
    std::vector<int> list = ReferenceList();
    bool flag = false;
    Bytes out;
    for (uint8_t c : data) {
        const int r = static_cast<int>(std::find(list.begin(), list.end(), c) - list.begin());
        out.push_back(static_cast<uint8_t>(r));
        ReferenceUpdate(list, flag, r, c);
    }
    return out;
}

// The same list as ReferenceEncode, decoding: the byte at each rank.
Bytes ReferenceDecode(const Bytes& ranks) {
    std::vector<int> list = ReferenceList();
    bool flag = false;
    Bytes out;
    for (uint8_t r : ranks) {
        const int c = list[r];
        out.push_back(static_cast<uint8_t>(c));
        ReferenceUpdate(list, flag, r, c);
    }
    return out;
}

Bytes RandomBytes(std::mt19937& rng, size_t n, int alphabet) {
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(pick(rng));
    return b;
}

struct MtfCase {
    const char* text;
    Bytes ranks;
};

class MtfExamples : public ::testing::TestWithParam<MtfCase> {};

TEST_P(MtfExamples, EncodeGivesRanksAndDecodeRestores) {
    const MtfCase& c = GetParam();
    const Bytes data = FromText(c.text);
    EXPECT_EQ(Encoded(data), c.ranks);
    EXPECT_EQ(Decoded(c.ranks), data);
}

INSTANTIATE_TEST_SUITE_P(Codec, MtfExamples,
                         ::testing::Values(
                             // The last b sits at position 1 after a rank 0, so it stays there.
                             MtfCase{"bbbaaab", {98, 1, 0, 98, 1, 0, 1}},
                             // Two values that never reach the front trade positions 1 and 2.
                             MtfCase{"abababab", {97, 98, 2, 2, 2, 2, 2, 2}},
                             MtfCase{"aabbaabb", {97, 1, 98, 1, 1, 0, 1, 1}},
                             // A stray byte enters at position 1 and leaves the front byte alone.
                             MtfCase{"aaaaxaaa", {97, 1, 0, 0, 120, 0, 0, 0}}, MtfCase{"", {}},
                             MtfCase{"\x01", {1}}));

TEST(CodecMtf, EveryByteValueOnceFromAFreshList) {
    // Ascending values: each is found at its own value's position after the
    // previous ones were entered at position 1.
    Bytes data(256);
    for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
    const Bytes ranks = Encoded(data);
    EXPECT_EQ(ranks, ReferenceEncode(data));
    EXPECT_EQ(Decoded(ranks), data);
    EXPECT_EQ(ranks[0], 0);
    EXPECT_EQ(ranks[255], 255);
}

TEST(CodecMtf, MatchesPlainListOnRandomAndSkewedData) {
    std::mt19937 rng(7);
    for (int alphabet : {2, 3, 5, 17, 64, 256}) {
        for (size_t n : {size_t(1), size_t(2), size_t(100), size_t(5000)}) {
            const Bytes data = RandomBytes(rng, n, alphabet);
            const Bytes ranks = Encoded(data);
            ASSERT_EQ(ranks, ReferenceEncode(data)) << "alphabet " << alphabet << " n " << n;
            ASSERT_EQ(Decoded(ranks), data);
        }
    }
}

TEST(CodecMtf, ListIsResetOnEveryCall) {
    const Bytes data = FromText("zzyx");
    const Bytes first = Encoded(data);
    EXPECT_EQ(Encoded(data), first);
    EXPECT_EQ(Decoded(first), data);
    EXPECT_EQ(Decoded(first), data);
}

// The list's shift takes a different path by the rank's size (up to 16,
// 32, 64, above): ranks at and around each edge, alone and mixed.
TEST(CodecMtf, DecodeMatchesPlainListAtEveryShiftSize) {
    const int kEdges[] = {0, 1, 2, 3, 15, 16, 17, 18, 31, 32, 33, 34, 48, 63, 64, 65, 66, 128, 254, 255};
    std::mt19937 rng(5);
    for (int edge : kEdges) {
        Bytes ranks(300, static_cast<uint8_t>(edge));
        for (size_t i = 0; i < ranks.size(); i += 3) ranks[i] = static_cast<uint8_t>(rng() % 256);
        ASSERT_EQ(Decoded(ranks), ReferenceDecode(ranks)) << "rank " << edge;
    }
    Bytes mixed(20000);
    for (auto& r : mixed) r = static_cast<uint8_t>(kEdges[rng() % (sizeof(kEdges) / sizeof(kEdges[0]))]);
    EXPECT_EQ(Decoded(mixed), ReferenceDecode(mixed));
    const Bytes random = RandomBytes(rng, 20000, 256);
    EXPECT_EQ(Decoded(random), ReferenceDecode(random));
}

TEST(CodecMtf, DecodeOfAnyRanksIsDefinedAndReencodesToThem) {
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        const Bytes ranks = RandomBytes(rng, 3000, 256);
        const Bytes data = Decoded(ranks);
        ASSERT_EQ(Encoded(data), ranks);
    }
}

TEST(CodecMtf, StructuredRoundTrips) {
    std::vector<Bytes> inputs;
    inputs.push_back(Bytes(10000, 0));
    inputs.push_back(Bytes(10000, 255));
    Bytes runs;
    for (int v = 0; v < 256; ++v) runs.insert(runs.end(), 1 + v % 37, static_cast<uint8_t>(255 - v));
    inputs.push_back(runs);
    Bytes sawtooth;
    for (int i = 0; i < 20000; ++i) sawtooth.push_back(static_cast<uint8_t>(i % 251));
    inputs.push_back(sawtooth);
    for (const Bytes& data : inputs) {
        const Bytes ranks = Encoded(data);
        EXPECT_EQ(ranks, ReferenceEncode(data));
        EXPECT_EQ(Decoded(ranks), data);
    }
}

// --- split and merge -------------------------------------------------------

struct SplitCase {
    Bytes ranks;
    Bytes main;
    Bytes side;
    uint8_t maxSide;
};

class SplitExamples : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitExamples, SplitsAndMergesBack) {
    const SplitCase& c = GetParam();
    Bytes buf = c.ranks;
    Bytes side(buf.size() + 1, 0xEE);
    codec.maxSideSymbol = 77;
    const uint32_t count = SplitSymbols(codec, buf.data(), buf.data() + buf.size(), side.data());
    EXPECT_EQ(buf, c.main);
    ASSERT_EQ(count, c.side.size());
    EXPECT_EQ(Bytes(side.begin(), side.begin() + count), c.side);
    EXPECT_EQ(side[count], 0xEE) << "wrote past the side count";
    EXPECT_EQ(codec.maxSideSymbol, c.maxSide);

    EXPECT_TRUE(MergeSymbols(buf.data(), buf.data() + buf.size(), side.data(), side.data() + count));
    EXPECT_EQ(buf, c.ranks);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, SplitExamples,
    ::testing::Values(SplitCase{{97, 98, 2, 2, 2}, {2, 2, 2, 2, 2}, {97, 98, 2, 2, 2}, 98},
                      SplitCase{{0, 1, 1, 0, 0, 1}, {0, 1, 1, 0, 0, 1}, {}, 1}, SplitCase{{}, {}, {}, 1},
                      SplitCase{{2}, {2}, {2}, 2},
                      SplitCase{{0, 255, 1, 3, 255}, {0, 2, 1, 2, 2}, {255, 3, 255}, 255},
                      SplitCase{{1, 2, 0, 4, 3}, {1, 2, 0, 2, 2}, {2, 4, 3}, 4}));

TEST(CodecSplit, MaxSideSymbolIsTheLargestForEveryValue) {
    for (int top = 2; top <= 255; ++top) {
        Bytes buf = {0, static_cast<uint8_t>(top), 1, 2, static_cast<uint8_t>(top / 2 + 1)};
        Bytes side(buf.size());
        SplitSymbols(codec, buf.data(), buf.data() + buf.size(), side.data());
        ASSERT_EQ(codec.maxSideSymbol, std::max(top, 2)) << top;
    }
}

TEST(CodecSplit, RandomRanksRoundTrip) {
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        const Bytes ranks = RandomBytes(rng, 4000, round % 2 ? 256 : 4);
        Bytes buf = ranks;
        Bytes side(buf.size());
        const uint32_t count = SplitSymbols(codec, buf.data(), buf.data() + buf.size(), side.data());
        const size_t expected = std::count_if(ranks.begin(), ranks.end(), [](uint8_t b) { return b >= 2; });
        ASSERT_EQ(count, expected);
        for (uint8_t b : buf) ASSERT_LE(b, 2);
        ASSERT_EQ(codec.maxSideSymbol, count ? *std::max_element(ranks.begin(), ranks.end()) : 1);
        ASSERT_TRUE(MergeSymbols(buf.data(), buf.data() + buf.size(), side.data(), side.data() + count));
        ASSERT_EQ(buf, ranks);
    }
}

TEST(CodecSplit, MergeRefusesMoreEscapesThanSideBytes) {
    // Exactly sized side array: a merge that read on would be caught by the
    // address sanitizer build.
    Bytes buf = {2, 0, 2, 1, 2};
    std::vector<uint8_t> side = {9, 8};
    EXPECT_FALSE(MergeSymbols(buf.data(), buf.data() + buf.size(), side.data(), side.data() + side.size()));

    Bytes none = {0, 2};
    EXPECT_FALSE(MergeSymbols(none.data(), none.data() + none.size(), nullptr, nullptr));

    // Unused side bytes are no reason to refuse.
    Bytes few = {2, 0};
    std::vector<uint8_t> many = {5, 6, 7};
    EXPECT_TRUE(MergeSymbols(few.data(), few.data() + few.size(), many.data(), many.data() + many.size()));
    EXPECT_EQ(few, (Bytes{5, 0}));
}

// The encoder's one pass gives what the two passes give: the ranks split
// into the main array, the side ranks, their count and the largest of them.
TEST(CodecSplit, FusedPassMatchesMoveToFrontThenSplit) {
    std::mt19937 rng(5);
    std::vector<Bytes> inputs = {{}, {0}, {200}, Bytes(5000, 7), FromText("abracadabra, abracadabra")};
    Bytes everyValue;
    for (int round = 0; round < 3; ++round) {
        for (int v = 0; v < 256; ++v) everyValue.push_back(static_cast<uint8_t>(round == 1 ? 255 - v : v));
    }
    inputs.push_back(everyValue);
    // Ranks on both sides of each 16-byte chunk edge of the encoder's list,
    // each followed by the same byte again (rank 1 after a non-zero rank:
    // the swap) and once more (rank 0).
    Bytes edges;
    for (int r : {2, 3, 14, 15, 16, 17, 30, 31, 32, 33, 47, 48, 127, 128, 240, 254, 255}) {
        for (const int b : {r, r, r, (r * 7) % 256}) edges.push_back(static_cast<uint8_t>(b));
    }
    inputs.push_back(edges);
    inputs.push_back(RandomBytes(rng, 4000, 3));
    inputs.push_back(RandomBytes(rng, 4000, 256));
    Bytes runs;
    while (runs.size() < 20000) runs.insert(runs.end(), 1 + rng() % 9, static_cast<uint8_t>(rng() % 40));
    inputs.push_back(runs);
    inputs.push_back(RandomBytes(rng, 1 << 20, 256));
    // Runs of the front byte of every length up to past two 16-byte steps,
    // broken by one other byte or by a byte that returns; runs that end at
    // the input's end with fewer and with more than 16 bytes left.
    Bytes frontRuns;
    for (int len = 1; len <= 40; ++len) {
        frontRuns.insert(frontRuns.end(), static_cast<size_t>(len), static_cast<uint8_t>(len % 3));
        if (len % 4 == 0) frontRuns.push_back(200);
    }
    inputs.push_back(frontRuns);
    for (size_t tail : {1, 15, 16, 17, 33}) {
        Bytes endRun = FromText("abcabc");
        endRun.insert(endRun.end(), tail, 'c');
        inputs.push_back(endRun);
    }
    inputs.push_back(Bytes(1 << 20, 0));
    for (size_t k = 0; k < inputs.size(); ++k) {
        Bytes twoPass = inputs[k];
        MtfEncode(twoPass.data(), twoPass.data() + twoPass.size());
        const Bytes ranks = twoPass;
        Bytes sideTwo(twoPass.size() + 1);
        const uint32_t countTwo =
            SplitSymbols(codec, twoPass.data(), twoPass.data() + twoPass.size(), sideTwo.data());
        const uint8_t maxTwo = codec.maxSideSymbol;

        Bytes onePass = inputs[k];
        // Exactly the room the pass is promised, so the sanitizer build sees a
        // write past it.
        std::unique_ptr<uint8_t[]> side(new uint8_t[onePass.size() + (onePass.empty() ? 1 : 0)]);
        codec.maxSideSymbol = 77;
        const uint32_t count =
            MtfEncodeSplit(codec, onePass.data(), onePass.data() + onePass.size(), side.get());
        EXPECT_EQ(onePass, twoPass) << "input " << k;
        ASSERT_EQ(count, countTwo) << "input " << k;
        EXPECT_EQ(Bytes(side.get(), side.get() + count), Bytes(sideTwo.begin(), sideTwo.begin() + count))
            << "input " << k;
        EXPECT_EQ(codec.maxSideSymbol, maxTwo) << "input " << k;
        EXPECT_EQ(count, static_cast<uint32_t>(
                             std::count_if(ranks.begin(), ranks.end(), [](uint8_t b) { return b >= 2; })));
    }
}

TEST(CodecSplit, FullChainOfRanksOnText) {
    const std::string text = "the quick brown fox jumps over the lazy dog; the quick brown fox jumps again";
    const Bytes data = FromText(text);
    Bytes buf = data;
    MtfEncode(buf.data(), buf.data() + buf.size());
    Bytes side(buf.size());
    const uint32_t count = SplitSymbols(codec, buf.data(), buf.data() + buf.size(), side.data());
    ASSERT_TRUE(MergeSymbols(buf.data(), buf.data() + buf.size(), side.data(), side.data() + count));
    MtfDecode(buf.data(), buf.data() + buf.size());
    EXPECT_EQ(buf, data);
}

}  // namespace
