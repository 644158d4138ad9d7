// The decoder's work is bounded by what a record's streams can hold: counts
// that no stream of that length can carry are damage before any decoding,
// and a stream that runs out before its count is stopped where it ran out.
// Sound streams, the most skewed ones included, always pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archive/qvt.h"
#include "archive/block_stream.h"
#include "archive/state.h"
#include "archive_fixture.h"
#include "codec/block_codec.h"
#include "codec/codec_context.h"
#include "codec/main_coder.h"
#include "codec/side_coder.h"

using namespace fixture;

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

Bytes Encode(bool side, const Bytes& symbols, uint8_t maxSide = 1) {
    Bytes out(2 * symbols.size() + 64);
    codec.streamPos = out.data();
    codec.maxSideSymbol = maxSide;
    const uint32_t n = side ? SideEncode(codec, static_cast<uint32_t>(symbols.size()), symbols.data())
                            : MainEncode(codec, static_cast<uint32_t>(symbols.size()), symbols.data());
    out.resize(n);
    return out;
}

// Decodes into a block prefilled with a mark, so a test can see how far the
// decoder wrote.
bool Decode(bool side, const Bytes& stream, Bytes* out, uint8_t maxSide = 1) {
    codec.streamPos = const_cast<uint8_t*>(stream.data());
    codec.streamEnd = codec.streamPos + stream.size();
    codec.maxSideSymbol = maxSide;
    return side ? SideDecode(codec, static_cast<uint32_t>(out->size()), out->data())
                : MainDecode(codec, static_cast<uint32_t>(out->size()), out->data());
}

void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A coded record around a main stream: no side stream, no filters.
Bytes CodedRecord(uint32_t symbolCount, const Bytes& payload, uint32_t payloadLengthField) {
    Bytes r;
    Put32(r, symbolCount + 32);
    Put32(r, 0x01234567);
    r.push_back(0);
    r.push_back(0);
    Put32(r, symbolCount);
    Put32(r, 0);  // sideCount
    Put32(r, 0);  // primaryIndex
    r.push_back(1);
    Put32(r, 0);  // sideLength
    Put32(r, payloadLengthField);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

}  // namespace

// The bound's constant holds for the stream that carries the most symbols a
// byte: one symbol repeated, which keeps the main coder in its zero-run mode.
TEST(DecoderBound, MostSkewedStreamsFitTheBound) {
    for (uint32_t n : {1u, 65u, 4096u, 4097u, 1u << 20, 1u << 24}) {
        SCOPED_TRACE(n);
        const Bytes symbols(n, 0);
        const Bytes stream = Encode(false, symbols);
        EXPECT_LE(uint64_t{n}, uint64_t{kMaxSymbolsPerStreamByte} * stream.size());
        Bytes back(n, 0xEE);
        ASSERT_TRUE(Decode(false, stream, &back));
        EXPECT_EQ(back, symbols);
    }
}

// Sound streams of every shape are never taken for exhausted ones, at lengths
// around the test interval too.
TEST(DecoderBound, SoundStreamsAreNeverExhausted) {
    std::mt19937 rng(11);
    int cases = 0;
    for (uint32_t n : {1u, 2u, 100u, 4095u, 4096u, 4097u, 8192u, 30000u, 200000u}) {
        for (int skew : {0, 1, 2, 3, 4}) {
            for (bool side : {false, true}) {
                SCOPED_TRACE(testing::Message() << "n " << n << " skew " << skew << " side " << side);
                const uint8_t maxSide = side ? static_cast<uint8_t>(2 + rng() % 254) : 1;
                Bytes symbols(n);
                for (uint8_t& s : symbols) {
                    // Skew 0: uniform; higher: mostly the first symbol, in runs.
                    const uint32_t r = rng() % 1000;
                    const bool common = skew > 0 && r < 1000u - 1000u / (1u << (2 * skew));
                    if (side) {
                        s = common ? 2 : static_cast<uint8_t>(2 + rng() % (maxSide - 1));
                    } else {
                        s = common ? 0 : static_cast<uint8_t>(rng() % 3);
                    }
                }
                const Bytes stream = Encode(side, symbols, maxSide);
                Bytes back(n, 0xEE);
                ASSERT_TRUE(Decode(side, stream, &back, maxSide));
                EXPECT_EQ(back, symbols);
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 90);
}

// A short stream whose count claims millions of symbols: the decoder stops
// within one test interval after the stream's bytes are used up, instead of
// making the whole count out of the zeros behind it.
TEST(DecoderBound, ExhaustedStreamsStopWhereTheyRanOut) {
    std::mt19937 rng(5);
    for (bool side : {false, true}) {
        for (size_t length : {0u, 1u, 31u, 600u}) {
            SCOPED_TRACE(testing::Message() << "side " << side << " length " << length);
            Bytes stream(length);
            for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
            Bytes out(1u << 24, 0xEE);
            EXPECT_FALSE(Decode(side, stream, &out, 255));
            // At most ~8 bits a byte plus one interval of 4096 symbols written.
            const size_t limit = 8 * length + 16 + 2 * kSymbolsPerExhaustionTest;
            EXPECT_EQ(out[limit], 0xEE);
            EXPECT_EQ(out.back(), 0xEE);
        }
    }
}

// Counts beyond what the main stream's length can carry are damage before
// the stream is read: a record cut short right behind its payload length
// field is reported as damaged, not as cut short.
TEST(DecoderBound, CountsNoStreamCanHoldAreDamageAtOnce) {
    struct Case {
        uint32_t symbols;
        uint32_t payloadLength;
        int64_t expected;
    };
    const uint32_t k = kMaxSymbolsPerStreamByte;
    const Case cases[] = {
        {1u << 24, 0, -1},  // the fixture's block: no stream at all
        {1, 0, -1},           {k + 1, 1, -1},
        {10 * k + 1, 10, -1}, {10 * k, 10, -1},  // within the bound: read, and found cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.symbols << " symbols, " << c.payloadLength << " bytes");
        const Bytes record = CodedRecord(c.symbols, Bytes(), c.payloadLength);
        Bytes block;
        EXPECT_EQ(DecodeBlock(codec, record.data(), record.size(), "", &block, nullptr), c.expected);
        const bool withinBound = uint64_t{c.symbols} <= uint64_t{k} * c.payloadLength;
        EXPECT_EQ(ArchiveErrorOfCodec(codec.error, 0), withinBound ? kUnexpectedEof : kChecksumMismatch);
    }
}

// The regression fixture: a 214-byte archive whose one 31-byte coded block
// claims 16 M symbols. Extraction and the check's test report damage and
// leave no file.
TEST(DecoderBound, BombFixtureIsDamage) {
    const std::string fixture = std::string(QVT_FIXTURE_DIR) + "/decoder_bomb.qv";
    const Bytes bytes = ReadFileBytes(fixture);
    ASSERT_EQ(bytes.size(), 214u);
    TempDir dir;
    const std::string dest = dir.Join("out");
    EXPECT_EQ(QVT_ExtractFile(fixture.c_str(), "bomb16M.qv", dest.c_str(), ""), kChecksumMismatch);
    EXPECT_FALSE(PathExists(dest));
    EXPECT_EQ(ReadFileBytes(fixture), bytes);
}
