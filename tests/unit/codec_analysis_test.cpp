// Content analysis: the filter choices made from a block's statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/analysis.h"
#include "codec/codec_context.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

struct AnalysisResult {
    int32_t runLength;
    int32_t kind;
    int32_t trigram;
};

AnalysisResult Analyze(const std::vector<uint8_t>& block, int32_t option, int32_t kindBefore = 0) {
    codec.dataKind = kindBefore;
    codec.blockAnalysisOption = option;
    codec.runLengthOn = -1;
    codec.trigramOn = -1;
    AnalyzeBlock(codec, block.data(), block.data() + block.size());
    return {codec.runLengthOn, codec.dataKind, codec.trigramOn};
}

// English-like prose from a fixed vocabulary, deterministic.
std::vector<uint8_t> Prose(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"the",    "there",    "when",    "he",      "she",   "then",
                                         "where",  "other",    "about",   "which",   "their", "these",
                                         "here",   "never",    "weather", "archive", "block", "sorted",
                                         "mother", "together", "and",     "of"};
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) {
        text += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
        const uint32_t r = rng() % 16;
        text += r == 0 ? ".\n" : (r == 1 ? ", " : " ");
    }
    text.resize(size);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Filled(size_t size, uint8_t value) {
    return std::vector<uint8_t>(size, value);
}

}  // namespace

TEST(AnalyzeBlock, RunLengthNeedsFiveHundredFourteenEqualBytes) {
    struct Case {
        size_t run;
        int32_t expected;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {513, 0}, {514, 1}, {2000, 1}};
    for (const Case& c : cases) {
        std::vector<uint8_t> block(4000);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 3));
        // Break accidental repeats, then plant the run in the middle.
        for (size_t i = 1; i < block.size(); ++i) {
            if (block[i] == block[i - 1]) block[i] ^= 0x55;
        }
        for (size_t i = 0; i < c.run; ++i) block[1000 + i] = 0x41;
        if (c.run != 0) {
            block[999] = 0x40;
            block[1000 + c.run] = 0x42;
        }
        EXPECT_EQ(Analyze(block, 0).runLength, c.expected) << "run of " << c.run;
    }
}

// The run test against a plain walk over the pairs, for runs just below and
// above the limit at every offset around the 256-byte windows, at the
// block's start and end, and beside other long runs of another value.
TEST(AnalyzeBlock, RunTestMatchesWalkingEveryPair) {
    auto plain = [](const std::vector<uint8_t>& b) {
        uint32_t run = 0, longest = 0;
        for (size_t k = 0; k + 1 < b.size(); ++k) {
            run = b[k] == b[k + 1] ? run + 1 : 0;
            longest = run > longest ? run : longest;
        }
        return longest > 512 ? 1 : 0;
    };
    std::mt19937 rng(5);
    for (size_t length : {size_t{511}, size_t{513}, size_t{514}, size_t{515}, size_t{767}, size_t{1200}}) {
        for (size_t offset :
             {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{700}, size_t{0x7FF}}) {
            for (int tail : {0, 1}) {
                const size_t size = tail ? offset + length : offset + length + 300;
                std::vector<uint8_t> block(size);
                for (auto& x : block) x = static_cast<uint8_t>(rng() % 3);
                for (size_t i = 0; i < length; ++i) block[offset + i] = 9;
                // A run of another value just short of the limit nearby.
                if (offset >= 600)
                    for (size_t i = 0; i < 513; ++i) block[offset - 520 + i] = 7;
                SCOPED_TRACE(testing::Message() << "run " << length << " at " << offset << " tail " << tail);
                EXPECT_EQ(Analyze(block, 0).runLength, plain(block));
            }
        }
    }
}

TEST(AnalyzeBlock, RunAtTheEndIsNotExtendedByTheBytesBehindIt) {
    // The buffer holds one more equal byte behind the block: it must not
    // count, so 513 equal bytes at the end stay below the limit.
    std::vector<uint8_t> buffer(1000, 0x10);
    for (size_t i = 0; i < 400; ++i) buffer[i] = static_cast<uint8_t>(i & 1 ? 0x20 : 0x30);
    const size_t blockLength = 400 + 513;
    codec.dataKind = 0;
    codec.blockAnalysisOption = 0;
    AnalyzeBlock(codec, buffer.data(), buffer.data() + blockLength);
    EXPECT_EQ(codec.runLengthOn, 0);
    AnalyzeBlock(codec, buffer.data(), buffer.data() + blockLength + 1);
    EXPECT_EQ(codec.runLengthOn, 1);
}

TEST(AnalyzeBlock, EmptyRangeChoosesNothing) {
    codec.dataKind = 0;
    codec.blockAnalysisOption = 3;
    codec.runLengthOn = 1;
    codec.trigramOn = 1;
    uint8_t byte = 0;
    AnalyzeBlock(codec, &byte, &byte);
    EXPECT_EQ(codec.runLengthOn, 0);
    EXPECT_EQ(codec.trigramOn, 0);
    EXPECT_EQ(codec.dataKind, 0);
}

TEST(AnalyzeBlock, EveryByteValueGivesReversedOnlyWithOptions) {
    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37);
    EXPECT_EQ(Analyze(block, 0).kind, 0);
    EXPECT_EQ(Analyze(block, 2).kind, 3);
    // One value missing: no reversal.
    for (uint8_t& b : block) {
        if (b == 200) b = 201;
    }
    EXPECT_EQ(Analyze(block, 2).kind, 0);
}

TEST(AnalyzeBlock, TextAndTrigram) {
    std::vector<uint8_t> prose = Prose(140000, 1);
    AnalysisResult r = Analyze(prose, 1);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.trigram, 1);

    // Without bit 0 the text kind is never chosen.
    EXPECT_EQ(Analyze(prose, 2).kind, 0);
    EXPECT_EQ(Analyze(prose, 0).kind, 0);

    // One byte of 249 or more keeps the text kind but not the trigram step.
    std::vector<uint8_t> marked = prose;
    marked[5000] = 249;
    r = Analyze(marked, 1);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.trigram, 0);
    marked[5000] = 248;
    EXPECT_EQ(Analyze(marked, 1).trigram, 1);

    // Not longer than 131072 bytes: text, but no trigram step.
    std::vector<uint8_t> shorter(prose.begin(), prose.begin() + 131072);
    r = Analyze(shorter, 1);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.trigram, 0);
}

TEST(AnalyzeBlock, TextNeedsFewControlAndHighBytes) {
    std::vector<uint8_t> prose = Prose(16000, 2);
    // low + high must stay below len / 16 = 1000.
    for (size_t i = 0; i < 999; ++i) prose[i * 16] = 0x05;
    EXPECT_EQ(Analyze(prose, 1).kind, 1);
    prose[15999] = 0x90;
    EXPECT_EQ(Analyze(prose, 1).kind, 0);
}

TEST(AnalyzeBlock, PresetKindFourStaysAndLosesTrigram) {
    std::vector<uint8_t> prose = Prose(140000, 3);
    AnalysisResult r = Analyze(prose, 1, 4);
    EXPECT_EQ(r.kind, 4);
    EXPECT_EQ(r.trigram, 0);
    EXPECT_EQ(r.runLength, 0);
}

TEST(AnalyzeBlock, NearCallsGiveX86Kind) {
    // 1280 bytes, twelve bytes 0xE8, three of them followed four places on by 0.
    std::vector<uint8_t> block(1280, 0x41);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x41 + (i % 23));
    const size_t calls[] = {10, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100};
    for (size_t p : calls) block[p] = 0xE8;
    block[14] = 0;
    block[104] = 0;
    EXPECT_EQ(Analyze(block, 2).kind, 0);  // two near calls: 2 x 6 is not above 12
    block[204] = 0;
    EXPECT_EQ(Analyze(block, 2).kind, 4);
    EXPECT_EQ(Analyze(block, 0).kind, 0);
    // A reversed choice is upgraded to x86 code.
    EXPECT_EQ(Analyze(block, 2, 3).kind, 4);
    // Text stays text.
    EXPECT_EQ(Analyze(block, 2, 1).kind, 1);
}

TEST(AnalyzeBlock, CallTestIgnoresBytesBehindTheBlock) {
    // Twelve calls, two near ones inside; the last call sits two bytes before
    // the end and has a zero four places on, but behind the block.
    std::vector<uint8_t> buffer(1290, 0);
    for (size_t i = 0; i < 1280; ++i) buffer[i] = static_cast<uint8_t>(0x41 + (i % 23));
    const size_t calls[] = {10, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1278};
    for (size_t p : calls) buffer[p] = 0xE8;
    buffer[14] = 0;
    buffer[104] = 0;
    codec.dataKind = 0;
    codec.blockAnalysisOption = 2;
    AnalyzeBlock(codec, buffer.data(), buffer.data() + 1280);
    EXPECT_EQ(codec.dataKind, 0);
    // Inside a longer range the same call does count.
    codec.dataKind = 0;
    AnalyzeBlock(codec, buffer.data(), buffer.data() + 1283);
    EXPECT_EQ(codec.dataKind, 4);
}

TEST(AnalyzeBlock, PairTestIgnoresTheByteBehindTheBlock) {
    // heCount x 1000 > len x 4 decides; the block ends in 'h' with an 'e'
    // behind it that must not count.
    const size_t len = 140000;
    std::vector<uint8_t> buffer(len + 1, 'a');
    const size_t pairsInside = len * 4 / 1000;  // exactly at the limit: not above
    for (size_t i = 0; i < pairsInside; ++i) {
        buffer[i * 200] = 'h';
        buffer[i * 200 + 1] = 'e';
    }
    for (size_t i = 0; i < len; ++i) {
        if (buffer[i] == 'a') buffer[i] = static_cast<uint8_t>('a' + 1 + (i % 3));  // no runs
    }
    buffer[len - 1] = 'h';
    buffer[len] = 'e';
    codec.dataKind = 0;
    codec.blockAnalysisOption = 1;
    AnalyzeBlock(codec, buffer.data(), buffer.data() + len);
    EXPECT_EQ(codec.dataKind, 1);
    EXPECT_EQ(codec.trigramOn, 0);
    // One more pair inside tips it.
    buffer[len - 3] = 'h';
    buffer[len - 2] = 'e';
    codec.dataKind = 0;
    AnalyzeBlock(codec, buffer.data(), buffer.data() + len);
    EXPECT_EQ(codec.trigramOn, 1);
}

TEST(ScanContentChange, ShortBlocksAndTheUnexaminedTail) {
    // Up to 16384 bytes: unchanged.
    std::vector<uint8_t> block = Filled(16384, 0x41);
    EXPECT_EQ(ScanContentChange(block.data(), 16384), 16384u);

    // 24576 bytes: only chunk 0 is examined, so a change at 8192 is not seen.
    block = Filled(24576, 0x41);
    std::fill(block.begin() + 8192, block.end(), 0x00);
    EXPECT_EQ(ScanContentChange(block.data(), 24576), 24576u);

    // 24577 bytes: chunk 1 is examined and the block is cut at 8192.
    block = Filled(24577, 0x41);
    std::fill(block.begin() + 8192, block.end(), 0x00);
    EXPECT_EQ(ScanContentChange(block.data(), 24577), 8192u);
}

TEST(ScanContentChange, ThresholdIsAboveFiveThousandFourHundred) {
    // Moving m bytes of a chunk to another top-six-bit value gives d = 2m.
    struct Case {
        size_t moved;
        uint32_t expected;
    };
    const Case cases[] = {{2700, 100000}, {2701, 16384}};
    for (const Case& c : cases) {
        std::vector<uint8_t> block = Filled(100000, 0x41);
        std::fill(block.begin() + 16384, block.begin() + 16384 + c.moved, 0x81);
        EXPECT_EQ(ScanContentChange(block.data(), 100000), c.expected) << c.moved;
    }
}

TEST(ScanContentChange, UniformDataIsNotCut) {
    std::mt19937 rng(5);
    std::vector<uint8_t> block(1 << 20);
    for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(ScanContentChange(block.data(), 1u << 20), 1u << 20);
    // Values that differ only in their low two bits count as the same.
    for (size_t i = 300000; i < block.size(); ++i) block[i] = static_cast<uint8_t>((block[i] & 0xFC) | 3);
    EXPECT_EQ(ScanContentChange(block.data(), 1u << 20), 1u << 20);
    // A change of kind later in the block cuts at the chunk where it begins.
    for (size_t i = 8192 * 40; i < block.size(); ++i) block[i] = 0;
    EXPECT_EQ(ScanContentChange(block.data(), 1u << 20), 8192u * 40);
}

TEST(DetectSampleLayout, ChoosesTheLayoutWhoseNeighboursDifferLeast) {
    const size_t len = 200000;
    // Constant bytes: mode 1.
    std::vector<uint8_t> constant = Filled(len, 0x77);
    EXPECT_EQ(DetectSampleLayout(constant.data(), constant.data() + len), 1);

    // 16-bit samples whose low bytes vary widely while the words change slowly.
    std::vector<uint8_t> words(len);
    for (size_t j = 0; j < len / 2; ++j) {
        const uint16_t w = static_cast<uint16_t>(0x4000 + 37 * j);
        words[2 * j] = static_cast<uint8_t>(w);
        words[2 * j + 1] = static_cast<uint8_t>(w >> 8);
    }
    EXPECT_EQ(DetectSampleLayout(words.data(), words.data() + len), 4);

    // Two interleaved 16-bit channels far apart: mode 5.
    std::vector<uint8_t> stereo(len);
    for (size_t j = 0; j < len / 4; ++j) {
        const uint16_t a = static_cast<uint16_t>(0x1000 + 37 * j);
        const uint16_t b = static_cast<uint16_t>(0xC000 + 53 * j);
        stereo[4 * j] = static_cast<uint8_t>(a);
        stereo[4 * j + 1] = static_cast<uint8_t>(a >> 8);
        stereo[4 * j + 2] = static_cast<uint8_t>(b);
        stereo[4 * j + 3] = static_cast<uint8_t>(b >> 8);
    }
    EXPECT_EQ(DetectSampleLayout(stereo.data(), stereo.data() + len), 5);

    // Two and three interleaved byte channels.
    std::vector<uint8_t> two(len), three(len);
    for (size_t i = 0; i < len; ++i) {
        two[i] = static_cast<uint8_t>(i % 2 == 0 ? 10 + (i / 2000) : 200 - (i / 3000));
        const size_t c = i % 3;
        three[i] = static_cast<uint8_t>(c == 0 ? 20 : (c == 1 ? 120 : 220));
    }
    EXPECT_EQ(DetectSampleLayout(two.data(), two.data() + len), 2);
    EXPECT_EQ(DetectSampleLayout(three.data(), three.data() + len), 3);

    // Random bytes: none.
    std::mt19937 rng(9);
    std::vector<uint8_t> noise(len);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(DetectSampleLayout(noise.data(), noise.data() + len), 0);
}

TEST(DetectSampleLayout, TakesProseForSamples) {
    // The weakness the encoder's entropy test guards against: the word sums
    // add only about len / 2 terms, so ordinary text passes as 16-bit samples.
    std::vector<uint8_t> prose = Prose(300000, 4);
    EXPECT_NE(DetectSampleLayout(prose.data() + 512, prose.data() + prose.size()), 0);
}

// The sums as the pairwise loop adds them, to hold the vector path to.
void PlainSampleSums(const std::vector<uint8_t>& b, size_t n, uint32_t s[5]) {
    for (int k = 0; k < 5; ++k) s[k] = 0;
    auto diff = [](uint32_t x, uint32_t y) { return x > y ? x - y : y - x; };
    auto word = [&](size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
    for (size_t i = 4; i + 1 < n; i += 2) {
        s[0] += diff(b[i], b[i - 1]) + diff(b[i + 1], b[i]);
        s[1] += diff(b[i], b[i - 2]) + diff(b[i + 1], b[i - 1]);
        s[2] += diff(b[i], b[i - 3]) + diff(b[i + 1], b[i - 2]);
        s[3] += diff(word(i), word(i - 2)) >> 8;
        s[4] += diff(word(i), word(i - 4)) >> 8;
    }
}

TEST(DetectSampleLayout, SumsMatchThePairwiseLoop) {
    // Lengths around the sixteen-byte steps, odd and even, and a whole
    // block; contents with no, small and the largest differences.
    std::mt19937 rng(11);
    const size_t lengths[] = {0, 1, 4, 5, 6, 7, 19, 20, 21, 22, 35, 36, 37, 38, 52, 1001, 1u << 20};
    for (int content = 0; content < 5; ++content) {
        std::vector<uint8_t> b(1u << 20);
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = content == 0   ? static_cast<uint8_t>(rng())
                   : content == 1 ? static_cast<uint8_t>(i * 7)
                   : content == 2
                       ? static_cast<uint8_t>(i % 2 == 0 ? (0x4000 + 37 * i) >> 1 : (0x4000 + 37 * i) >> 9)
                   : content == 3 ? 0xFF
                                  : static_cast<uint8_t>(i % 2 == 0 ? 0 : 255);
        }
        for (size_t n : lengths) {
            uint32_t got[5], want[5];
            SampleLayoutSums(b.data(), b.data() + n, got);
            PlainSampleSums(b, n, want);
            for (int k = 0; k < 5; ++k)
                ASSERT_EQ(got[k], want[k]) << "content " << content << " length " << n << " sum " << k;
        }
    }
    uint32_t none[5] = {1, 1, 1, 1, 1};
    SampleLayoutSums(nullptr, nullptr, none);
    for (uint32_t v : none) EXPECT_EQ(v, 0u);
}

TEST(DetectSampleLayout, TinyRangesReturnNone) {
    std::vector<uint8_t> block = Filled(8, 0x33);
    for (size_t n = 0; n <= 5; ++n) {
        // No step runs below five bytes, and all sums stay 0 < limit only when len
        // > 0.
        const int mode = DetectSampleLayout(block.data(), block.data() + n);
        if (n == 0) {
            EXPECT_EQ(mode, 0);
        } else {
            EXPECT_EQ(mode, 1) << n;
        }
    }
}

// The delta choice takes the analysis's byte counts for the block's own:
// they must be CountBytes's, whatever the length (a multiple of four or
// not, empty, one byte) and the content.
TEST(AnalyzeBlock, ByteCountsAreCountBytesOfTheBlock) {
    std::mt19937 rng(31);
    std::vector<std::vector<uint8_t>> inputs = {{}, {7}, {1, 2, 3}, Filled(5003, 0xE8), Prose(70001, 4)};
    std::vector<uint8_t> noise(1 << 20);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    inputs.push_back(noise);
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::vector<uint8_t>& block = inputs[k];
        uint32_t counted[256];
        uint32_t analysed[256];
        std::memset(analysed, 0xA5, sizeof analysed);
        CountBytes(block.data(), static_cast<uint32_t>(block.size()), counted);
        codec.dataKind = 0;
        codec.blockAnalysisOption = 1;
        AnalyzeBlock(codec, block.data(), block.data() + block.size(), analysed);
        EXPECT_EQ(std::memcmp(analysed, counted, sizeof counted), 0) << "input " << k;
    }
}
