// The block decoder's fuzz seeds: valid records of every form, made by the
// encoder from fixed inputs. The committed files must be exactly what the
// encoder writes today (so they also pin its bytes) and must decode.
//
// To write them again after a deliberate change of the encoder:
//   QVT_WRITE_FUZZ_CORPUS=fuzz/corpus/block_decoder ./unit_tests --gtest_filter='BlockDecoderSeeds.*'
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/state.h"
#include "codec/block_codec.h"
#include "codec/checksum.h"
#include "codec/codec_context.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, as the record fields are read back: 0x3040 becomes 40 30 00 00.
void Append32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Adds whole words until the text is long enough, then cuts it to exactly size bytes, so the last
// word may be broken. The output of std::mt19937 is fixed by the C++ standard and is used here
// with plain remainders, not with a library distribution whose results may differ, so a seed gives
// the same text everywhere.
Bytes Words(size_t size, uint32_t seed, bool capitals) {
    static const char* const kWords[] = {"the",    "there",    "when", "he",      "she",     "then",
                                         "where",  "other",    "here", "weather", "archive", "block",
                                         "mother", "together", "and",  "of"};
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) {
        std::string w = kWords[rng() % 16];
        // With capitals off, the second test is skipped and draws no number, so one seed gives
        // different word sequences for the two settings.
        if (capitals && rng() % 8 == 0) w[0] = char(w[0] - 32);
        text += w;
        text += rng() % 12 == 0 ? ".\n" : " ";
    }
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

// Mixes near calls with two-byte filler. The masked subtraction keeps the top displacement byte 0
// even when the target lies behind the call.
Bytes Code(size_t size) {
    std::mt19937 rng(3);
    Bytes b;
    while (b.size() < size) {
        if (rng() % 3 == 0) {
            b.push_back(0xE8);
            // The size is taken after E8 was added, so the displacement counts from its own first
            // byte. A call at offset 0 with target 0x3000 stores 0x2FFF, as FF 2F 00 00. Only 16
            // targets occur, 0x3000 to 0x31E0.
            Append32(b, (0x3000 + (rng() % 16) * 0x20 - uint32_t(b.size())) & 0xFFFFFF);
        } else {
            b.push_back(uint8_t(0x50 + rng() % 8));
            b.push_back(0x8B);
        }
    }
    b.resize(size);
    return b;
}

// One slow sine as signed 16-bit samples, low byte first; 150000 bytes hold 75000 samples.
Bytes Samples(size_t size) {
    Bytes b;
    for (size_t j = 0; b.size() < size; ++j) {
        const uint16_t v = uint16_t(int16_t(8000 * std::sin(double(j) * 0.01)));
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    b.resize(size);
    return b;
}

Bytes Stride13() {
    Bytes b(2320, 0x22);
    // Read as little-endian words, the bytes at 40 and 80 are 0x09A00000 and 0x03A00505, the two
    // markers of the record delta's header.
    b[40] = 0x00, b[41] = 0x00, b[42] = 0xA0, b[43] = 0x09;
    b[80] = 0x05, b[81] = 0x05, b[82] = 0xA0, b[83] = 0x03;
    for (size_t r = 0; r < 400; ++r) {
        // Column c grows by c + 1 from one record to the next, modulo 256, so its difference at
        // distance 13 is constant.
        for (int c = 0; c < 13; ++c) b.push_back(uint8_t(r * (c + 1)));
    }
    return b;
}

Bytes TwoHalves() {
    std::mt19937 rng(5);
    Bytes b(80000);
    // Both halves get the same letter from one draw. The suffixes at 0 and 40000 therefore agree
    // for 40000 bytes, which makes them costly to compare.
    for (size_t i = 0; i < 40000; ++i) b[i] = b[i + 40000] = uint8_t("acgt"[rng() % 4]);
    return b;
}

Bytes EveryValue() {
    Bytes b;
    for (int r = 0; r < 40; ++r) {
        for (int v = 0; v < 256; ++v) b.push_back(uint8_t(v));
    }
    return b;
}

// A coded record without the transform (primary index -1), which other
// writers of the format produce and ours no longer does.
Bytes NoTransformRecord(const Bytes& block, const char* password) {
    // Works on a copy because the steps below overwrite it in place, while the checksum needs the
    // untouched block.
    Bytes b = block;
    const uint32_t L = uint32_t(b.size());
    MtfEncode(b.data(), b.data() + L);
    Bytes side(L + 1);
    // Besides filling side, this sets codec.maxSideSymbol, which goes into the header further
    // down. No other split may run in between.
    const uint32_t sideCount = SplitSymbols(codec, b.data(), b.data() + L, side.data());
    Bytes mainStream(2 * L + 64), sideStream(3 * L + 64);
    // The coder writes where streamPos points, so it must be set anew before each of the two
    // encoders.
    codec.streamPos = mainStream.data();
    const uint32_t payloadLength = MainEncode(codec, L, b.data());
    codec.streamPos = sideStream.data();
    const uint32_t sideLength = SideEncode(codec, sideCount, side.data());
    XorWithPassword(password, mainStream.data(), payloadLength);
    XorWithPassword(password, sideStream.data(), sideLength);
    Bytes r;
    // Fixed part of a coded record: size hint at 0, checksum at 4, flags at 8, symbol count at 10,
    // side count at 14, primary index at 18, largest side symbol at 22, side length at 23. The
    // side stream starts at 27, followed by the payload's length and the payload.
    Append32(r, L + 32);
    Append32(r, UpdateChecksum(block.data(), block.data() + L, 0xFFFFFFFF));
    r.push_back(0);
    r.push_back(0);
    Append32(r, L);
    Append32(r, sideCount);
    Append32(r, 0xFFFFFFFF);
    r.push_back(codec.maxSideSymbol);
    Append32(r, sideLength);
    r.insert(r.end(), sideStream.begin(), sideStream.begin() + sideLength);
    Append32(r, payloadLength);
    r.insert(r.end(), mainStream.begin(), mainStream.begin() + payloadLength);
    return r;
}

struct Seed {
    std::string name;
    std::string password;
    Bytes record;
    Bytes block;
};

// Sets all three options on each call, because the context is shared and analysis leaves its
// choice in dataKind; a kind left by one seed would otherwise act as a preset for the next.
Seed Make(const char* name, const char* password, const Bytes& block, int32_t option, int32_t kind = 0) {
    codec.dataKind = kind;
    codec.blockAnalysisOption = option;
    codec.deltaDetectionOn = 1;
    Seed s{name, password, {}, block};
    EncodeBlock(codec, block.data(), uint32_t(block.size()), password, &s.record);
    return s;
}

std::vector<Seed> Seeds() {
    std::vector<Seed> seeds;
    seeds.push_back(Make("stored_empty", "", Bytes(), 0));
    // Up to 64 bytes are stored without trying to code them, which covers the empty and the
    // 60-byte block. The 300 noise bytes are above that limit and reach the stored form by the
    // fallback.
    seeds.push_back(Make("stored_small", "key", Words(60, 1, true), 0));
    std::mt19937 rng(9);
    Bytes noise(300);
    for (uint8_t& x : noise) x = uint8_t(rng());
    seeds.push_back(Make("stored_fallback", "pw", noise, 0));
    seeds.push_back(Make("coded_prose", "", Words(4000, 2, false), 0));
    seeds.push_back(Make("coded_text_kind", "secret", Words(6000, 3, true), 1));
    seeds.push_back(Make("coded_text_trigram", "", Words(140000, 4, true), 1));
    seeds.push_back(Make("coded_x86", "k", Code(20000), 2));
    seeds.push_back(Make("coded_reversed", "", EveryValue(), 2));
    seeds.push_back(Make("coded_samples_delta", "", Samples(150000), 0));
    seeds.push_back(Make("coded_stride13", "ab", Stride13(), 0));
    Bytes runs = Words(3000, 5, false);
    // 900 equal bytes are well above the run length at which the encoder turns the run-length
    // filter on.
    runs.insert(runs.begin() + 1000, 900, uint8_t('r'));
    seeds.push_back(Make("coded_runs", "", runs, 0));
    Bytes endsFF = Words(2000, 6, false);
    endsFF.push_back(0xFF);
    seeds.push_back(Make("coded_last_byte", "", endsFF, 0));
    seeds.push_back(Make("coded_give_up", "", TwoHalves(), 0));
    const Bytes plain = Words(3000, 7, false);
    // The password appears twice: once to scramble the streams and once for the decoder. The two
    // must match.
    seeds.push_back(Seed{"coded_no_transform", "pw", NoTransformRecord(plain, "pw"), plain});
    return seeds;
}

// Layout of a corpus file: one byte for the password's length, the password, then the record.
// "key" gives 03 6B 65 79 in front. The single length byte limits passwords to 255 characters.
Bytes SeedFile(const Seed& s) {
    Bytes file;
    file.push_back(uint8_t(s.password.size()));
    file.insert(file.end(), s.password.begin(), s.password.end());
    file.insert(file.end(), s.record.begin(), s.record.end());
    return file;
}

std::string CorpusDir() {
    return std::string(QVT_FIXTURE_DIR) + "/../../fuzz/corpus/block_decoder/";
}

// Appends to out without clearing it, so callers pass an empty vector. False means the file could
// not be opened.
bool ReadWhole(const std::string& path, Bytes* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) out->insert(out->end(), chunk, chunk + n);
    fclose(f);
    return true;
}

}  // namespace

TEST(BlockDecoderSeeds, CoverEveryRecordForm) {
    const std::vector<Seed> seeds = Seeds();
    int stored = 0, transformed = 0, untransformed = 0;
    uint16_t flagsSeen = 0;
    std::set<int> kinds, modes;
    for (const Seed& s : seeds) {
        SCOPED_TRACE(s.name);
        ASSERT_FALSE(s.record.empty());
        // Bit 15 marks the stored form. Such a record has no primary index, so the bytes from 18
        // on are read only for coded ones.
        const uint16_t flags = uint16_t(s.record[8] | (s.record[9] << 8));
        if (flags & 0x8000) {
            ++stored;
        } else {
            flagsSeen |= flags;
            kinds.insert((flags >> 1) & 7);
            modes.insert((flags >> 4) & 7);
            const int32_t primary = int32_t(uint32_t(s.record[18]) | (uint32_t(s.record[19]) << 8) |
                                            (uint32_t(s.record[20]) << 16) | (uint32_t(s.record[21]) << 24));
            (primary == -1 ? untransformed : transformed) += 1;
        }
        Bytes block;
        ASSERT_EQ(DecodeBlock(codec, s.record.data(), s.record.size(), s.password.c_str(), &block, nullptr),
                  int64_t(s.block.size()));
        EXPECT_EQ(block, s.block);
    }
    EXPECT_GE(stored, 3);
    EXPECT_GE(transformed, 8);
    EXPECT_EQ(untransformed, 1);
    // Run-length, trigram and last-byte bits, every kind and both sorts of delta.
    EXPECT_EQ(flagsSeen & 0x0181, 0x0181);
    // Kinds in order: none, text, delta, reversed, x86.
    EXPECT_EQ(kinds, (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(modes.count(6) == 1 && (modes.count(4) == 1 || modes.count(1) == 1));
}

// With the variable set, the test only writes the files and compares nothing; the target directory
// must already exist, since fopen does not create it.
TEST(BlockDecoderSeeds, CommittedCorpusIsWhatTheEncoderWrites) {
    const char* writeTo = getenv("QVT_WRITE_FUZZ_CORPUS");
    for (const Seed& s : Seeds()) {
        const Bytes file = SeedFile(s);
        if (writeTo != nullptr) {
            const std::string path = std::string(writeTo) + "/" + s.name;
            FILE* f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr) << path;
            ASSERT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
            fclose(f);
            continue;
        }
        Bytes committed;
        // A missing file ends the test, while differing bytes only record a failure, so one run
        // lists all the seeds that changed.
        ASSERT_TRUE(ReadWhole(CorpusDir() + s.name, &committed)) << s.name;
        EXPECT_EQ(committed, file) << s.name << ": the encoder's bytes changed";
    }
}
