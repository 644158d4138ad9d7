// The block encoder and decoder pipelines: in-memory cores and stream drivers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/block_stream.h"
#include "archive_fixture.h"
#include "archive/state.h"
#include "codec/analysis.h"
#include "codec/block_codec.h"
#include "codec/bwt.h"
#include "codec/checksum.h"
#include "codec/codec_context.h"
#include "codec/filters.h"
#include "codec/main_coder.h"
#include "codec/mtf.h"
#include "codec/side_coder.h"
#include "codec/suffix_sort.h"
#include "codec/text_transform.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more does not land in
// the sign bit of an int. The index is not checked; the caller must have four bytes from at
// onwards.
uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
           (uint32_t(b[at + 3]) << 24);
}

// Overwrites four bytes in place, low byte first, and leaves the length alone. The tests use it to
// damage a single header field without moving the ones behind it: 0x09A00000 becomes 00 00 A0 09.
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

void Append32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The header of one record, taken apart. For a stored record the counts, the primary index and the
// side length stay 0, because that form does not hold them.
struct Fields {
    uint32_t sizeHint, checksum;
    uint16_t flags;
    uint32_t symbolCount, sideCount;
    int32_t primaryIndex;
    uint8_t maxSymbol;
    uint32_t sideLength, payloadLength;
    // Position of the payload's length field. It is fixed at 10 in a stored record but moves with
    // the side stream in a coded one, so tests that damage the field take its place from here.
    size_t payloadLengthAt;
    // The flag word: bit 0 run-length, bits 1-3 kind, bits 4-6 delta mode, bit 7 trigram, bit 8
    // last byte, bit 15 stored. For example 0x0083 means run-length, kind 1 and trigram.
    bool stored() const { return (flags & 0x8000) != 0; }
    int kind() const { return (flags >> 1) & 7; }
    int mode() const { return (flags >> 4) & 7; }
};

// Checks no lengths, so it may only be given whole records, such as the encoder's own. The flags
// are read before the rest because bit 15 decides which layout follows.
Fields Parse(const Bytes& r) {
    Fields f{};
    f.sizeHint = Get32(r, 0);
    f.checksum = Get32(r, 4);
    f.flags = uint16_t(r[8] | (r[9] << 8));
    if (f.stored()) {
        f.payloadLengthAt = 10;
    } else {
        f.symbolCount = Get32(r, 10);
        f.sideCount = Get32(r, 14);
        f.primaryIndex = int32_t(Get32(r, 18));
        f.maxSymbol = r[22];
        f.sideLength = Get32(r, 23);
        // The fixed fields end at 23 + 4 = 27 and the side stream comes next. With a sideLength of
        // 100 the payload's length stands at 127 and the payload starts at 131.
        f.payloadLengthAt = 27 + f.sideLength;
    }
    f.payloadLength = Get32(r, f.payloadLengthAt);
    return f;
}

// The forward sort Encode gives the encoder (null: the product's suffix sort).
ForwardSort encodeSort = nullptr;

// Encoder settings for one call. Analysis value 1 allows the text choice, 2 the x86 choice and 3
// both. A kind other than 0 is a preset. The order of the fields matters, since one test fills
// them by position.
struct Options {
    int32_t analysis = 0;
    int32_t deltaDetection = 1;
    int32_t kind = 0;
};

// Sets every option before encoding, because the shared context still holds what the previous call
// or its analysis left there. It also checks on each use that the reported size is the record's
// length and that codecWorkBuffer is null again afterwards.
Bytes Encode(const Bytes& data, Options o = Options(), const char* password = "key") {
    codec.dataKind = o.kind;
    codec.blockAnalysisOption = o.analysis;
    codec.deltaDetectionOn = o.deltaDetection;
    Bytes record;
    const int64_t size =
        EncodeBlock(codec, data.data(), uint32_t(data.size()), password, &record, encodeSort);
    EXPECT_EQ(codec.error, kCodecOk);
    EXPECT_EQ(size, int64_t(record.size()));
    EXPECT_EQ(codec.codecWorkBuffer, nullptr);
    return record;
}

// What one decoding gave: the block's length or -1, the archive error number, the bytes, and how
// far into the input the record reached.
struct Decoded {
    int64_t result;
    int32_t error;
    Bytes block;
    size_t consumed;
};

Decoded Decode(const Bytes& record, const char* password = "key") {
    Decoded d{};
    d.result = DecodeBlock(codec, record.data(), record.size(), password, &d.block, &d.consumed);
    // The codec's own error is turned into the archive's number, so the tests compare with the
    // values archive users get: 0 for success, -2 for damaged data, -5 for a record cut short.
    d.error = ArchiveErrorOfCodec(codec.error, 0);
    EXPECT_EQ(codec.codecWorkBuffer, nullptr);
    return d;
}

// ---------------------------------------------------------------------------
// Test data.

Bytes Prose(size_t size, uint32_t seed, bool capitals = false) {
    // Builds text from this list until it is long enough and then cuts it to the exact size, so
    // the last word may be incomplete. Length and seed fix the result; a longer text from the same
    // seed begins with the shorter one.
    static const char* const kWords[] = {
        "the",   "there", "when",     "he",    "she",     "then",    "where", "other",  "about",  "which",
        "their", "these", "here",     "never", "weather", "archive", "block", "sorted", "mother", "together",
        "and",   "of",    "compress", "ratio", "window",  "letters", "a",     "in",     "is"};
    std::mt19937 rng(seed);
    std::string text;
    bool sentenceStart = true;
    while (text.size() < size) {
        std::string w = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
        if (capitals && sentenceStart) w[0] = char(w[0] - 32);
        text += w;
        const uint32_t r = rng() % 16;
        // One draw decides two things: 0 ends the sentence with a full stop and line break and
        // makes the next word a first word, 1 puts a comma, and the other 14 values put a space.
        // The very first word counts as a sentence start too.
        sentenceStart = r == 0;
        text += r == 0 ? ".\n" : (r == 1 ? ", " : " ");
    }
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

// Takes the low byte of each draw. The generator's sequence is set by the C++ standard, so a seed
// stands for the same block on each platform, and thresholds in the tests do not shift.
Bytes Random(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (uint8_t& x : b) x = uint8_t(rng());
    return b;
}

// Records of a small table: little-endian counters and flags, as binary files hold.
Bytes Binary(size_t size, uint32_t seed) {
    // Each record is eight bytes: a 32-bit counter that grows by 0 to 4, a value from 0 to 3, a
    // zero, a flag of 0 or FF, and a constant 7F. The final cut may leave the last record
    // incomplete.
    std::mt19937 rng(seed);
    Bytes b;
    uint32_t counter = 1000;
    while (b.size() < size) {
        counter += rng() % 5;
        Append32(b, counter);
        b.push_back(uint8_t(rng() % 4));
        b.push_back(0);
        b.push_back(uint8_t(rng() % 3 == 0 ? 0xFF : 0));
        b.push_back(0x7F);
    }
    b.resize(size);
    return b;
}

// Code-like bytes with frequent near calls (E8 and a displacement whose top byte is 0).
Bytes X86Code(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    static const uint8_t kOps[][3] = {{0x55, 0x8B, 0xEC}, {0x83, 0xEC, 0x10}, {0x8B, 0x45, 0x08},
                                      {0x50, 0x51, 0x52}, {0x5D, 0xC3, 0x90}, {0x89, 0x45, 0xFC}};
    Bytes b;
    while (b.size() < size) {
        if (rng() % 3 == 0) {
            b.push_back(0xE8);
            const uint32_t target = 0x4000 + (rng() % 32) * 0x40;
            // A near call counts from the end of its four displacement bytes, hence the + 4 on a
            // size that already includes E8. A call at offset 0 to 0x4000 stores 0x4000 - 5 =
            // 0x3FFB, as FB 3F 00 00. The mask below keeps the top byte 0 for targets behind the
            // call as well.
            const uint32_t rel = target - uint32_t(b.size() + 4);
            Append32(b, rel & 0x00FFFFFF);
        } else {
            const uint8_t* op = kOps[rng() % 6];
            b.insert(b.end(), op, op + 3);
        }
    }
    b.resize(size);
    return b;
}

// Two-channel 16-bit samples of two slow tones.
Bytes Samples16(size_t size) {
    Bytes b;
    for (size_t j = 0; b.size() < size; ++j) {
        // The two amplitudes add up to 11000 at most, which fits a signed 16-bit sample. Each step
        // writes left then right, low byte first, so a frame takes four bytes and 300000 bytes
        // hold 75000 frames.
        const int16_t l = int16_t(9000 * std::sin(double(j) * 0.013) + 2000 * std::sin(double(j) * 0.101));
        const int16_t r = int16_t(7000 * std::sin(double(j) * 0.021 + 1.0));
        b.push_back(uint8_t(uint16_t(l)));
        b.push_back(uint8_t(uint16_t(l) >> 8));
        b.push_back(uint8_t(uint16_t(r)));
        b.push_back(uint8_t(uint16_t(r) >> 8));
    }
    b.resize(size);
    return b;
}

// A 2320-byte header with the two marker words, then 13-byte records.
Bytes Stride13(size_t records) {
    Bytes b(2320, 0x11);
    // These two words at 40 and 80 are what marks the block for the record delta; the filler
    // around them is free.
    Put32(b, 40, 0x09A00000);
    Put32(b, 80, 0x03A00505);
    for (size_t r = 0; r < records; ++r) {
        // Column c starts at c * 17 and grows by c + 1 per record, modulo 256. In record 1, column
        // 2 holds 3 + 34 = 37. The step within a column is constant, which is what a delta at
        // distance 13 uses.
        for (int c = 0; c < 13; ++c) b.push_back(uint8_t(r * (c + 1) + c * 17));
    }
    return b;
}

// A block on which the quicksort gives up: two identical halves of 40,000
// random bytes over four letters.
Bytes TwoHalves() {
    std::mt19937 rng(77);
    Bytes b(80000);
    // A suffix at i in the first half and its twin at i + 40000 agree for the remaining 40000 - i
    // bytes, so telling the two apart takes very long comparisons.
    for (size_t i = 0; i < 40000; ++i) b[i] = b[i + 40000] = uint8_t("acgt"[rng() % 4]);
    return b;
}

// No word of the prose contains an x, so the inserted run has exactly the asked length. The tests
// on the edge between 513 and 514 rely on that.
Bytes WithRun(size_t run) {
    Bytes b = Prose(6000, 11);
    b.insert(b.begin() + 3000, run, uint8_t('x'));
    return b;
}

// Makes the encoder try the quicksort first, as the format's original writer did.
struct QuicksortFirst {
    // Lives for one scope. The destructor puts the null sort back even when a failed ASSERT leaves
    // the test early, so later tests are not affected. It does not restore an earlier value, so
    // nested guards would switch the setting off too soon.
    QuicksortFirst() { encodeSort = BwtForwardQuicksortFirst; }
    ~QuicksortFirst() { encodeSort = nullptr; }
};

// Tells whether the quicksort alone finishes on this block; false means it gave up. The block goes
// at the front of a buffer of 6 * size + 3264 bytes, the same room the other calls of the sorts
// here provide.
bool Sorts(const Bytes& block) {
    Bytes buffer(6 * block.size() + 3264);
    std::copy(block.begin(), block.end(), buffer.begin());
    uint32_t primary = 0;
    return BwtForward(codec, uint32_t(block.size()), &primary, buffer.data()) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record forms.

TEST(BlockEncoder, EmptyBlockIsTheFourteenByteStoredRecord) {
    const Bytes record = Encode(Bytes());
    // The size hint is the length plus 32, here 0x20. The checksum is its start value, as no byte
    // was folded in. Then come flags 0x8000, low byte first, and a payload length of 0: 4 + 4 + 2
    // + 4 = 14 bytes.
    const Bytes expected = {0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0, 0, 0, 0};
    EXPECT_EQ(record, expected);
    const Decoded d = Decode(record);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.error, 0);
    EXPECT_TRUE(d.block.empty());
    EXPECT_EQ(d.consumed, 14u);
}

// Pins both sides of the limit: 64 equal bytes would shrink well but are stored, while 65 are
// coded.
TEST(BlockEncoder, BlocksUpToSixtyFourBytesAreStored) {
    const Bytes block64(64, 'a');
    const Bytes record = Encode(block64, Options(), "");
    const Fields f = Parse(record);
    EXPECT_EQ(f.flags, 0x8000);
    EXPECT_EQ(f.sizeHint, 96u);
    EXPECT_EQ(f.payloadLength, 64u);
    EXPECT_EQ(f.checksum, UpdateChecksum(block64.data(), block64.data() + 64, 0xFFFFFFFF));
    // 14 bytes of header and 64 of payload.
    EXPECT_EQ(record.size(), 78u);
    // With an empty password the payload is the block itself.
    EXPECT_TRUE(std::equal(block64.begin(), block64.end(), record.begin() + 14));

    // One byte more, with the same content, so only the length can explain the different form.
    const Bytes block65(65, 'a');
    const Fields g = Parse(Encode(block65));
    EXPECT_FALSE(g.stored());
    EXPECT_EQ(g.symbolCount, 65u);
}

// Noise goes through the coder first and falls back when that gains nothing. The stored record
// must show no trace of the attempt: flags exactly 0x8000, hint 100000 + 32, and only 14 bytes
// more than the data.
TEST(BlockEncoder, IncompressibleDataFallsBackToAStoredRecord) {
    const Bytes data = Random(100000, 3);
    const Bytes record = Encode(data, Options(), "pw");
    const Fields f = Parse(record);
    EXPECT_EQ(f.flags, 0x8000);  // bits 0-14 clear
    EXPECT_EQ(f.sizeHint, 100032u);
    EXPECT_EQ(f.payloadLength, 100000u);
    EXPECT_EQ(record.size(), 100014u);
    EXPECT_EQ(f.checksum, UpdateChecksum(data.data(), data.data() + data.size(), 0xFFFFFFFF));
    // The payload is scrambled with the password from its first byte.
    EXPECT_EQ(record[14], uint8_t(data[0] ^ 'p'));
    EXPECT_EQ(record[15], uint8_t(data[1] ^ 'w'));
    // The third byte meets 'p' again: the two-character password repeats over the payload.
    EXPECT_EQ(record[16], uint8_t(data[2] ^ 'p'));
    const Decoded d = Decode(record, "pw");
    EXPECT_EQ(d.result, 100000);
    EXPECT_EQ(d.block, data);
}

TEST(BlockDecoder, StoredRecordIgnoresFlagBitsZeroToFourteen) {
    const Bytes data = Random(300, 4);
    Bytes record = Encode(data);
    ASSERT_TRUE(Parse(record).stored());
    // All 16 bits set: still stored, but with kind 7, mode 7 and each filter bit on. If the
    // decoder looked at those bits for a stored record, it would run inverse filters over plain
    // data.
    record[8] = 0xFF;
    record[9] = 0xFF;
    const Decoded d = Decode(record);
    EXPECT_EQ(d.result, 300);
    EXPECT_EQ(d.block, data);
}

// ---------------------------------------------------------------------------
// Round trips of every kind of data through the in-memory core.

TEST(BlockPipeline, RoundTripsEveryKindOfData) {
    struct Case {
        const char* name;
        Bytes data;
        Options options;
    };
    Options text;
    text.analysis = 1;
    Options all;
    all.analysis = 3;
    Options x86;
    x86.analysis = 2;
    // The endings in FF matter because the sort is not given a block ending in FF FF. The
    // last-byte step stores the final byte as its difference from the one before: FF FF becomes FF
    // 00, while 00 FF stays as it is, which is allowed.
    const Bytes cases_end_ff = [] {
        Bytes b = Prose(5000, 21);
        b.push_back(0xFF);
        return b;
    }();
    const Bytes cases_end_00ff = [] {
        Bytes b = Prose(5000, 22);
        b.push_back(0x00);
        b.push_back(0xFF);
        return b;
    }();
    const Bytes cases_end_ffff = [] {
        Bytes b = Prose(5000, 23);
        b.push_back(0xFF);
        b.push_back(0xFF);
        return b;
    }();
    // The sizes sit near the encoder's limits where there is one: runs of 513 and 514 around the
    // run-length switch, and 3071 bytes just below the length at which text, reversal and x86 are
    // considered.
    const Case cases[] = {
        {"prose", Prose(300000, 1), Options()},
        {"prose as text", Prose(200000, 2, true), text},
        {"prose with every option", Prose(200000, 3, true), all},
        {"binary", Binary(200000, 4), Options()},
        {"binary with options", Binary(200000, 5), all},
        {"x86 code", X86Code(150000, 6), x86},
        {"16-bit samples", Samples16(300000), Options()},
        {"stride-13 records", Stride13(3000), Options()},
        {"run of 513", WithRun(513), Options()},
        {"run of 514", WithRun(514), Options()},
        {"ends in FF", cases_end_ff, Options()},
        {"ends in 00 FF", cases_end_00ff, Options()},
        {"ends in FF FF", cases_end_ffff, Options()},
        {"sort gives up", TwoHalves(), Options()},
        {"random", Random(70000, 7), Options()},
        {"all zero", Bytes(200000, 0), Options()},
        {"all 255", Bytes(5000, 0xFF), Options()},
        {"one value per 4 KiB", Bytes(4096, 0x41), Options()},
        {"short text", Prose(3071, 8, true), all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty password leaves the streams unscrambled, so both the plain and the scrambled
        // path are run for each case.
        for (const char* password : {"", "secret password"}) {
            const Bytes record = Encode(c.data, c.options, password);
            const Decoded d = Decode(record, password);
            ASSERT_EQ(d.error, 0);
            ASSERT_EQ(d.result, int64_t(c.data.size()));
            ASSERT_EQ(d.block, c.data);
            EXPECT_EQ(d.consumed, record.size());
            const Fields f = Parse(record);
            // Not an equality: a filter that lengthens the block raises the hint above its length
            // plus 32.
            EXPECT_GE(f.sizeHint, c.data.size() + 32);
        }
    }
}

TEST(BlockPipeline, FilterChoicesShowInTheFlags) {
    Options text;
    text.analysis = 1;
    Options x86;
    x86.analysis = 2;

    // The run-length filter turns on at a run of 514, not at 513. The surrounding prose is the
    // same in both blocks.
    Fields f = Parse(Encode(WithRun(513)));
    EXPECT_EQ(f.flags & 1, 0);
    f = Parse(Encode(WithRun(514)));
    EXPECT_EQ(f.flags & 1, 1);

    f = Parse(Encode(Prose(200000, 2, true), text));
    EXPECT_EQ(f.kind(), 1);
    EXPECT_NE(f.flags & 0x80, 0);  // trigram

    f = Parse(Encode(X86Code(150000, 6), x86));
    EXPECT_EQ(f.kind(), 4);

    // Here the analysis option is 0, so the delta comes from the sample detector alone. An
    // accepted delta is recorded as kind 2 together with its mode.
    f = Parse(Encode(Samples16(300000)));
    EXPECT_EQ(f.kind(), 2);
    EXPECT_GE(f.mode(), 4);

    f = Parse(Encode(Stride13(3000)));
    EXPECT_EQ(f.mode(), 6);
    EXPECT_EQ(f.kind(), 0);
    // The header's filler from offset 84 to 2319 is a run of 2236 equal bytes, long enough to
    // switch the run-length filter on beside the record delta.
    EXPECT_EQ(f.flags & 1, 1);

    // The same header in a block shorter than 2320 bytes is not the record delta.
    Bytes shortHeader = Stride13(0);
    // One byte less than the header's length, with both marker words still in place, so only the
    // length can rule the mode out.
    shortHeader.resize(2319);
    f = Parse(Encode(shortHeader));
    EXPECT_NE(f.mode(), 6);

    // A stride-13 block longer than 131072 bytes never gets a delta mode 1-5.
    f = Parse(Encode(Stride13(12000)));
    EXPECT_EQ(f.mode(), 6);

    Bytes endsFF = Prose(5000, 21);
    endsFF.push_back(0xFF);
    f = Parse(Encode(endsFF));
    EXPECT_NE(f.flags & 0x100, 0);
    // The same prose without the added FF, to show that the ending alone sets the bit.
    f = Parse(Encode(Prose(5000, 21)));
    EXPECT_EQ(f.flags & 0x100, 0);

    // Blocks under 3072 bytes get no text, reversal or x86 choice, whatever the options.
    Options all;
    all.analysis = 3;
    // Cycling through all values suits the reversal, which is chosen as kind 3 as soon as the
    // length allows it. At 3071 bytes the choice is still closed.
    Bytes everyValue(3071);
    for (size_t i = 0; i < everyValue.size(); ++i) everyValue[i] = uint8_t(i % 256);
    f = Parse(Encode(everyValue, all));
    EXPECT_EQ(f.kind(), 0);
    everyValue.resize(3072);
    // The cycle would put 255 here, as 3071 % 256 = 255. A zero keeps the special case of a block
    // ending in FF out of this check.
    everyValue[3071] = 0;
    f = Parse(Encode(everyValue, all));
    EXPECT_EQ(f.kind(), 3);
}

TEST(BlockPipeline, LengthenedBlockGivesTheLongerSizeHint) {
    Options text;
    text.analysis = 1;
    Bytes block;
    // Each word starts with a capital, which the text filter writes with an extra byte, so the
    // filtered text is longer than the block.
    const std::string words = "Hello World And Every Capital Letter Escaped ";
    while (block.size() < 9000) block.insert(block.end(), words.begin(), words.end());
    Bytes encoded(2 * block.size());
    const uint32_t textLength = TextEncode(block.data(), encoded.data(), uint32_t(block.size()));
    // Guards the test itself: if the filter did not lengthen the block, the hint below would prove
    // nothing.
    ASSERT_GT(textLength, block.size());
    const Bytes record = Encode(block, text);
    const Fields f = Parse(record);
    EXPECT_FALSE(f.stored());
    EXPECT_EQ(f.kind(), 1);
    // The hint follows the longest form the data takes on its way, not the original length, so
    // that the decoder's block area has room for the text before it is shortened again.
    EXPECT_EQ(f.sizeHint, textLength + 32);
    EXPECT_EQ(f.symbolCount, textLength);
    EXPECT_EQ(Decode(record).block, block);

    // Runs of exactly eight followed by the next value gain a terminator each;
    // one long run elsewhere switches the run-length filter on.
    Bytes runs;
    // A thousand groups of nine bytes. 'B' is 'A' + 1, the next value, which is why a terminator
    // is needed after each run of eight.
    for (int i = 0; i < 1000; ++i) {
        runs.insert(runs.end(), 8, uint8_t('A'));
        runs.push_back('B');
    }
    // 4500 is a multiple of 9, so the long run falls between two groups and breaks none of them.
    // Its 600 bytes are above the 514 that turn the filter on, and they shrink by less than the
    // groups grow.
    runs.insert(runs.begin() + 4500, 600, uint8_t('z'));
    Bytes rle(2 * runs.size());
    const uint32_t rleLength = RunLengthEncode(runs.data(), rle.data(), runs.data() + runs.size());
    ASSERT_GT(rleLength, runs.size());
    const Bytes runRecord = Encode(runs);
    const Fields g = Parse(runRecord);
    EXPECT_FALSE(g.stored());
    EXPECT_EQ(g.flags & 1, 1);
    EXPECT_EQ(g.sizeHint, rleLength + 32);
    EXPECT_EQ(Decode(runRecord).block, runs);
}

TEST(BlockPipeline, ProseKeepsNoDeltaFilterButSamplesDo) {
    // The detector takes prose for 16-bit samples; the entropy test undoes that.
    const Bytes prose = Prose(300000, 31);
    // The detector starts at offset 512, as the encoder's decision does. Its non-zero answer here
    // shows that the mode 0 in the record comes from the later entropy test and not from a
    // detector that saw nothing.
    ASSERT_NE(DetectSampleLayout(prose.data() + 512, prose.data() + prose.size()), 0);
    const Bytes record = Encode(prose);
    Fields f = Parse(record);
    EXPECT_EQ(f.mode(), 0);
    EXPECT_EQ(f.kind(), 0);
    EXPECT_EQ(Decode(record).block, prose);

    // Without the detector the record is the same.
    Options off;
    off.deltaDetection = 0;
    // A delta that was tried and dropped must leave nothing behind, so the whole record is
    // compared and not only its flags.
    EXPECT_EQ(Encode(prose, off), record);

    const Bytes samples = Samples16(300000);
    const Bytes withDelta = Encode(samples);
    const Bytes without = Encode(samples, off);
    f = Parse(withDelta);
    EXPECT_EQ(f.kind(), 2);
    EXPECT_NE(f.mode(), 0);
    // The other half of the rule: where the delta is kept, it has to pay off in the record's size.
    EXPECT_LT(withDelta.size(), without.size());
}

TEST(BlockPipeline, EntropyTestKeepsDeltaOnlyWhenItStrictlyLowersEntropy) {
    // Reproduce the decision for several blocks and compare with the record.
    const Bytes blocks[] = {Samples16(200000), Prose(200000, 41), Binary(200000, 42), Bytes(200000, 9)};
    for (const Bytes& block : blocks) {
        const uint32_t L = uint32_t(block.size());
        const int u = DetectSampleLayout(block.data() + 512, block.data() + L);
        int expectedMode = 0;
        if (u != 0) {
            Bytes filtered = block;
            // DeltaEncode takes its mode from the context and not as an argument, so it must be
            // set right before the call.
            codec.deltaMode = u;
            DeltaEncode(codec, filtered.data(), filtered.data() + L);
            double before = 0, after = 0;
            uint32_t c[256] = {}, d[256] = {};
            for (uint8_t b : block) ++c[b];
            for (uint8_t b : filtered) ++d[b];
            for (int v = 0; v < 256; ++v) {
                // Sums n * log2(n) over the byte counts. The entropy in bits is L * log2(L) minus
                // this sum, so with equal length the larger sum means the lower entropy. Four
                // equal bytes give 8, two pairs give 4. Zero counts are skipped, as log2(0) is not
                // finite.
                if (c[v]) before += double(c[v]) * std::log2(double(c[v]));
                if (d[v]) after += double(d[v]) * std::log2(double(d[v]));
            }
            // Strictly greater: on a tie the block stays unfiltered.
            if (after > before) expectedMode = u;
        }
        // Runs the analysis only to learn whether the run-length filter would be on. It needs the
        // kind and option set first; Encode sets them again afterwards, so the result does not
        // leak into the record.
        codec.dataKind = 0;
        codec.blockAnalysisOption = 0;
        AnalyzeBlock(codec, block.data(), block.data() + L);
        if (codec.runLengthOn) continue;  // the detector then sees the run-length output
        const Fields f = Parse(Encode(block));
        EXPECT_EQ(f.mode(), expectedMode);
        EXPECT_EQ(f.kind(), expectedMode != 0 ? 2 : 0);
    }
}

TEST(BlockPipeline, GiveUpIsCodedWithTheTransformAfterAll) {
    const Bytes data = TwoHalves();
    // Checks first that the quicksort really gives up on this block; otherwise the rest would pass
    // without touching the path it is about.
    ASSERT_FALSE(Sorts(data));
    QuicksortFirst quicksortFirst;
    const Bytes record = Encode(data);
    const Fields f = Parse(record);
    ASSERT_FALSE(f.stored());
    // An index of -1 would mean the block was coded without the transform. The size is a second
    // sign: 40000 random letters out of four need about 10000 bytes, and two halves coded on their
    // own would need about 20000.
    EXPECT_NE(f.primaryIndex, -1);
    // The second half costs almost nothing once sorted.
    EXPECT_LT(record.size(), 14000u);

    // The record carries the same transform the guaranteed sort gives.
    Bytes buffer(6 * data.size() + 3264);
    std::copy(data.begin(), data.end(), buffer.begin());
    uint32_t primary = 0;
    // Sorts the same bytes directly. An equal primary index ties the record to this result, and
    // the round trip then confirms the rest.
    ASSERT_EQ(BwtForwardGuaranteed(uint32_t(data.size()), &primary, buffer.data()), 1);
    EXPECT_EQ(uint32_t(f.primaryIndex), primary);
    EXPECT_EQ(Decode(record).block, data);
}

TEST(BlockPipeline, RecordDoesNotDependOnWhichSortRuns) {
    // Straight to the sort that cannot give up, or the quicksort first with
    // the re-read after a give-up: the same records, for blocks the quicksort
    // sorts and for blocks on which it gives up.
    Options text;
    text.analysis = 1;
    Options all;
    all.analysis = 3;
    struct Case {
        const char* name;
        Bytes data;
        Options options;
        bool givesUp;
    };
    Bytes halvesOfText = Prose(60000, 161);
    // The copy is needed: inserting a vector's own range into itself is undefined, since growing
    // it invalidates the iterators being read.
    const Bytes copy = halvesOfText;
    halvesOfText.insert(halvesOfText.end(), copy.begin(), copy.end());
    Bytes samplesTwice = Samples16(140000);
    const Bytes samplesCopy = samplesTwice;
    samplesTwice.insert(samplesTwice.end(), samplesCopy.begin(), samplesCopy.end());
    const Case cases[] = {
        {"prose", Prose(200000, 162), Options(), false},
        {"prose as text", Prose(200000, 163, true), all, false},
        {"binary", Binary(150000, 164), all, false},
        {"x86", X86Code(100000, 165), all, false},
        {"samples", Samples16(300000), Options(), false},
        {"two halves", TwoHalves(), Options(), true},
        {"prose twice", halvesOfText, Options(), true},
        {"prose twice as text", halvesOfText, text, true},
        {"samples twice", samplesTwice, Options(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoded with the null sort, before the guard below exists. The inner scope ends the
        // guard again, so the next case also starts with the product's own sort.
        const Bytes direct = Encode(c.data, c.options);
        Bytes quicksortFirst;
        {
            QuicksortFirst guard;
            quicksortFirst = Encode(c.data, c.options);
        }
        // Compares whole records, so a difference in the flags, the index or the streams would
        // show up as well as one in the transform.
        EXPECT_EQ(direct, quicksortFirst);
        EXPECT_EQ(Decode(direct).block, c.data);
    }
    // The cases meant to reach the give-up path do reach it.
    EXPECT_FALSE(Sorts(TwoHalves()));
    EXPECT_FALSE(Sorts(halvesOfText));
}

TEST(BlockPipeline, IdenticalBytesAtTheSortLimit) {
    // Without the run-length filter (runs are broken every 500 bytes) the
    // buckets of equal bytes are long; both sides of the limit decode.
    for (size_t n : {20019u, 20020u, 100000u}) {
        Bytes b(n, 'q');
        // An 'r' at each 500th place leaves runs of 499 'q', below the 514 that would switch the
        // run-length filter on. The sort thus gets the long runs unshortened. The first two sizes
        // differ by a single byte, one on each side of the limit.
        for (size_t i = 499; i < n; i += 500) b[i] = 'r';
        const Bytes record = Encode(b);
        const Fields f = Parse(record);
        EXPECT_FALSE(f.stored());
        EXPECT_NE(f.primaryIndex, -1);
        EXPECT_EQ(Decode(record).block, b);
    }
}

TEST(BlockPipeline, TrigramSkippedWhenRunLengthMadeItsCodes) {
    // A run of 247 followed by 248: the run-length filter writes the
    // terminator 249, whose text code 123 is a trigram code.
    Bytes block = Prose(200000, 51);
    const size_t at = 100000;
    // 600 bytes are enough to turn the run-length filter on, and 248 right behind them is the next
    // value, so the run needs its terminator.
    for (size_t i = 0; i < 600; ++i) block[at + i] = 247;
    block[at + 600] = 248;
    Options text;
    text.analysis = 1;

    codec.dataKind = 0;
    codec.blockAnalysisOption = 1;
    // The analysis of the raw block still asks for the trigram step. Its absence from the record
    // must therefore come from a check made later, on the filtered bytes.
    AnalyzeBlock(codec, block.data(), block.data() + block.size());
    ASSERT_EQ(codec.dataKind, 1);
    ASSERT_EQ(codec.trigramOn, 1);
    ASSERT_EQ(codec.runLengthOn, 1);
    Bytes rle(block.size() * 2);
    // Repeats the encoder's two filters in their order, run-length and then text, to prove that a
    // code from 123 to 129 really turns up. Those values stand for trigrams, so one already
    // present could not be told apart when decoding.
    const uint32_t rleLength = RunLengthEncode(block.data(), rle.data(), block.data() + block.size());
    Bytes coded(2 * rleLength);
    const uint32_t textLength = TextEncode(rle.data(), coded.data(), rleLength);
    bool holdsCode = false;
    for (uint32_t i = 0; i < textLength; ++i) holdsCode |= coded[i] >= 123 && coded[i] <= 129;
    ASSERT_TRUE(holdsCode);

    const Bytes record = Encode(block, text);
    const Fields f = Parse(record);
    EXPECT_EQ(f.kind(), 1);
    EXPECT_EQ(f.flags & 0x80, 0);
    EXPECT_EQ(f.flags & 1, 1);
    EXPECT_EQ(Decode(record).block, block);

    // The same prose without the run keeps its trigram step.
    const Fields g = Parse(Encode(Prose(200000, 51), text));
    EXPECT_NE(g.flags & 0x80, 0);
}

TEST(BlockPipeline, PresetX86KindStays) {
    const Bytes prose = Prose(50000, 61);
    Options preset;
    // Sets the kind from outside while the analysis option is 0. Plain prose would give kind 0 by
    // itself, so a 4 in the record shows the preset was kept.
    preset.kind = 4;
    const Bytes record = Encode(prose, preset);
    EXPECT_EQ(Parse(record).kind(), 4);
    EXPECT_EQ(Decode(record).block, prose);
}

TEST(BlockPipeline, EncoderIsDeterministic) {
    const Bytes data = Prose(100000, 71, true);
    Options all;
    all.analysis = 3;
    // Both calls use the same context, so the second runs on whatever the first left in it. Equal
    // records show that none of this reaches the output.
    EXPECT_EQ(Encode(data, all), Encode(data, all));
}

// ---------------------------------------------------------------------------
// Every flag combination the decoder must honour, from records built here
// stage by stage.

namespace {

// Result of building one record. ok is false when the combination of flags cannot be applied to
// this block; the record is then empty.
struct Built {
    bool ok;
    Bytes record;
};

// Applies the filters the flags ask for in the order the decoder undoes backwards: record delta,
// run-length, sample delta, x86, reversal, text, trigram, last byte, then the transform and the
// two coders. Swapping two steps would give a record that decodes to something else.
Built BuildRecord(const Bytes& original, uint16_t flags, bool transform, const char* password) {
    Bytes b = original;
    // Follows the longest form so far; it becomes the size hint. Without it the decoder would
    // refuse a block that a filter had made longer than the original.
    size_t sizeBase = b.size();
    const int kind = (flags >> 1) & 7;
    const int mode = (flags >> 4) & 7;
    if (mode == 6) {
        Bytes scratch(b.size());
        Stride13Encode(b.data(), uint32_t(b.size()), scratch.data());
    }
    if (flags & 1) {
        Bytes out(b.size() * 2 + 16);
        const uint32_t L = RunLengthEncode(b.data(), out.data(), b.data() + b.size());
        out.resize(L);
        b = out;
        sizeBase = std::max(sizeBase, b.size());
    }
    // The mode must be in the context before DeltaEncode, which is called for each mode; only mode
    // 6 has its own filter, applied above before the run-length step.
    codec.deltaMode = mode;
    DeltaEncode(codec, b.data(), b.data() + b.size());
    if (kind == 4) X86CallEncode(b.data(), b.data() + b.size());
    // Kind 4 is the x86 filter followed by the reversal, kind 3 the reversal alone. The x86 step
    // has to come first, as it looks for calls in forward order.
    if (kind == 3 || kind == 4) ReverseBytes(b.data(), b.data() + b.size());
    if (kind == 1) {
        Bytes out(2 * b.size());
        out.resize(TextEncode(b.data(), out.data(), uint32_t(b.size())));
        b = out;
        sizeBase = std::max(sizeBase, b.size());
    }
    if (flags & 0x80) {
        // Bytes 123 to 129 are the trigram codes. A block that already holds one would be expanded
        // wrongly, so the combination is given up as not buildable.
        for (uint8_t x : b) {
            if (x >= 123 && x <= 129) return {false, {}};
        }
        // Works in place and returns the shorter length.
        b.resize(TrigramEncode(b.data(), b.data() + b.size()));
    }
    // Stores the last byte as the difference from the one before, modulo 256: after 0x61, a final
    // 0xFF becomes 0x9E. It needs a block of at least two bytes.
    if (flags & 0x100) b.back() = uint8_t(b.back() - b[b.size() - 2]);
    const uint32_t L = uint32_t(b.size());
    // Stays -1 when the transform is left out, which is how the record tells the decoder to skip
    // the inverse.
    int32_t primary = -1;
    if (transform) {
        // The sort is not used on a block that ends in two FF bytes, so such a combination is
        // skipped. Without the transform the same bytes are fine.
        if (b[L - 1] == 0xFF && b[L - 2] == 0xFF) return {false, {}};
        Bytes buffer(6 * size_t(L) + 3264);
        std::copy(b.begin(), b.end(), buffer.begin());
        uint32_t p = 0;
        BwtForwardGuaranteed(L, &p, buffer.data());
        // The sort leaves its result in the first L bytes of the buffer; the rest is working
        // space.
        std::copy(buffer.begin(), buffer.begin() + L, b.begin());
        primary = int32_t(p);
    }
    MtfEncode(b.data(), b.data() + L);
    Bytes side(L + 1);
    // Also sets codec.maxSideSymbol for the header below, so no other split may come between.
    const uint32_t sideCount = SplitSymbols(codec, b.data(), b.data() + L, side.data());
    Bytes mainStream(2 * size_t(L) + 64);
    codec.streamPos = mainStream.data();
    const uint32_t payloadLength = MainEncode(codec, L, b.data());
    Bytes sideStream(3 * size_t(L) + 64);
    codec.streamPos = sideStream.data();
    const uint32_t sideLength = SideEncode(codec, sideCount, side.data());
    XorWithPassword(password, mainStream.data(), payloadLength);
    XorWithPassword(password, sideStream.data(), sideLength);

    Bytes r;
    Append32(r, uint32_t(sizeBase + 32));
    // Taken over the original bytes and not over the filtered ones, so it checks the decoder's
    // whole way back.
    Append32(r, UpdateChecksum(original.data(), original.data() + original.size(), 0xFFFFFFFF));
    r.push_back(uint8_t(flags));
    r.push_back(uint8_t(flags >> 8));
    Append32(r, L);
    Append32(r, sideCount);
    Append32(r, uint32_t(primary));
    r.push_back(codec.maxSideSymbol);
    Append32(r, sideLength);
    r.insert(r.end(), sideStream.begin(), sideStream.begin() + sideLength);
    Append32(r, payloadLength);
    r.insert(r.end(), mainStream.begin(), mainStream.begin() + payloadLength);
    return {true, r};
}

Bytes ComboBlock() {
    Bytes b = Prose(2600, 81, true);
    // 600 equal bytes after offset 700 give the run-length filter something to do and bring the
    // block to 3200 bytes. The calls go in later but end at 590, so they do not touch the run.
    b.insert(b.begin() + 700, 600, uint8_t('z'));
    const uint8_t call[] = {0xE8, 0x10, 0x00, 0x00, 0x00};
    // Writes over the prose at 100, 197 and so on up to 585: six calls, each with the displacement
    // 0x10.
    for (size_t at = 100; at < 600; at += 97) std::copy(call, call + 5, b.begin() + at);
    return b;
}

}  // namespace

TEST(BlockDecoder, HonoursEveryFlagCombination) {
    const Bytes block = ComboBlock();
    int built = 0;
    int withTrigram = 0;
    // The six loops give 2 * 8 * 8 * 2 * 2 * 2 = 1024 combinations, including kinds and modes the
    // encoder does not choose itself.
    for (int runLength = 0; runLength < 2; ++runLength) {
        for (int kind = 0; kind < 8; ++kind) {
            for (int mode = 0; mode < 8; ++mode) {
                for (int trigram = 0; trigram < 2; ++trigram) {
                    for (int lastByte = 0; lastByte < 2; ++lastByte) {
                        for (int transform = 0; transform < 2; ++transform) {
                            const uint16_t flags = uint16_t(runLength | (kind << 1) | (mode << 4) |
                                                            (trigram << 7) | (lastByte << 8));
                            const Built r = BuildRecord(block, flags, transform != 0, "pw");
                            // Not a failure: these flags cannot be applied to this block. The
                            // counts after the loops make sure that not too many are skipped.
                            if (!r.ok) continue;
                            ++built;
                            withTrigram += trigram;
                            const Decoded d = Decode(r.record, "pw");
                            ASSERT_EQ(d.error, 0) << "flags " << flags << " transform " << transform;
                            ASSERT_EQ(d.block, block) << "flags " << flags << " transform " << transform;
                        }
                    }
                }
            }
        }
    }
    // Most combinations can be built; the trigram ones only where no code 123-129 is in the way.
    EXPECT_GT(built, 600);
    EXPECT_GT(withTrigram, 100);
}

TEST(BlockDecoder, TwoRecordsInARow) {
    const Bytes a = Prose(20000, 91);
    const Bytes b = Binary(30000, 92);
    // The second record differs in data and options, so settings carried over from the first would
    // spoil it.
    Bytes both = Encode(a);
    const size_t first = both.size();
    Options text;
    text.analysis = 1;
    const Bytes second = Encode(b, text);
    both.insert(both.end(), second.begin(), second.end());
    Decoded d = Decode(both);
    ASSERT_EQ(d.result, int64_t(a.size()));
    // The consumed count is the only way to find the next record here. It must stop at the first
    // one's end although more bytes follow.
    EXPECT_EQ(d.consumed, first);
    EXPECT_EQ(d.block, a);
    const Bytes rest(both.begin() + first, both.end());
    d = Decode(rest);
    EXPECT_EQ(d.block, b);
}

// ---------------------------------------------------------------------------
// Damaged records: always a clear error, never a crash.

TEST(BlockDecoder, WrongPasswordIsAChecksumFailure) {
    // The checksum folds every fourth byte together, so a stored block can only
    // tell two passwords apart when their difference does not cancel out over
    // its length (it does for 40 bytes and five-letter passwords): odd lengths here.
    const Bytes inputs[] = {Prose(50000, 101), Random(3001, 102), Bytes(41, 'a'), Samples16(150000)};
    // The inputs take in both forms: the 41 equal bytes and the noise are stored, the others
    // coded. For coded blocks the wrong password turns both streams into noise before the decoders
    // see them.
    for (const Bytes& data : inputs) {
        const Bytes record = Encode(data, Options(), "right");
        const Decoded d = Decode(record, "wrong");
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.error, -2);
        // A failed block must come back empty, so that a caller who overlooks the error does not
        // get scrambled bytes.
        EXPECT_TRUE(d.block.empty());
        const Decoded none = Decode(record, "");
        EXPECT_EQ(none.error, -2);
    }
}

TEST(BlockDecoder, CountsThatDoNotFitAreRejected) {
    const Bytes data = Prose(20000, 111);
    const Bytes record = Encode(data);
    const Fields f = Parse(record);
    // The cases use the offsets of the coded layout and put their own values over the primary
    // index, so the record must be coded and must use the transform.
    ASSERT_FALSE(f.stored());
    ASSERT_NE(f.primaryIndex, -1);
    struct Case {
        const char* name;
        size_t at;
        int width;
        uint32_t value;
        int32_t expected;  // 0: either -2 or -5
    };
    // The offsets are those Parse reads. -2 stands for counts that contradict each other, -5 for
    // lengths that reach past the record. 0xFFFFFFFE is -2 as a signed index; of the negative
    // values only -1 has a meaning.
    const Case cases[] = {
        {"sizeHint above the cap", 0, 4, kMaxSizeHint + 1, -2},
        {"sizeHint all ones", 0, 4, 0xFFFFFFFF, -2},
        {"sizeHint below symbolCount", 0, 4, f.symbolCount - 1, -2},
        {"sizeHint zero", 0, 4, 0, -2},
        {"symbolCount above sizeHint", 10, 4, f.sizeHint + 1, -2},
        {"symbolCount all ones", 10, 4, 0xFFFFFFFF, -2},
        {"symbolCount one short", 10, 4, f.symbolCount - 1, -2},
        {"sideCount above symbolCount", 14, 4, f.symbolCount + 1, -2},
        {"sideCount all ones", 14, 4, 0xFFFFFFFF, -2},
        {"sideCount too small", 14, 4, f.sideCount / 2, -2},
        {"primaryIndex at symbolCount", 18, 4, f.symbolCount, -2},
        {"primaryIndex negative", 18, 4, 0xFFFFFFFE, -2},
        {"primaryIndex huge", 18, 4, 0x7FFFFFFF, -2},
        {"maxSymbol zero", 22, 1, 0, -2},
        {"sideLength all ones", 23, 4, 0xFFFFFFFF, -2},
        {"sideLength past the record", 23, 4, uint32_t(record.size()), -5},
        {"sideLength one more", 23, 4, f.sideLength + 1, 0},
        {"payloadLength all ones", f.payloadLengthAt, 4, 0xFFFFFFFF, -2},
        {"payloadLength one more", f.payloadLengthAt, 4, f.payloadLength + 1, -5},
        {"payloadLength zero", f.payloadLengthAt, 4, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts from the sound record each time, so exactly one field is wrong per case.
        Bytes damaged = record;
        if (c.width == 4) {
            Put32(damaged, c.at, c.value);
        } else {
            damaged[c.at] = uint8_t(c.value);
        }
        const Decoded d = Decode(damaged);
        EXPECT_EQ(d.result, -1) << c.name;
        if (c.expected != 0) {
            EXPECT_EQ(d.error, c.expected) << c.name;
        } else {
            // With a side length one too large, the payload's length is read one byte late and
            // comes out as some other number. Whether that looks like a contradiction or like a
            // cut depends on the data, so both errors count.
            EXPECT_TRUE(d.error == -2 || d.error == -5) << c.name << ": " << d.error;
        }
    }
}

TEST(BlockDecoder, LargeButSoundSizeHintStillDecodes) {
    // The cap leaves room for every sound record: a block of the largest size
    // lengthened by both filters.
    const Bytes data = Prose(20000, 112);
    Bytes record = Encode(data);
    // Far above the 20032 the encoder wrote. The hint only sets the room for the block and is not
    // its length, so a larger one within the cap must be accepted.
    Put32(record, 0, 30000000);
    const Decoded d = Decode(record);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.block, data);
    // 15728640 * 9 / 8 + 1 is 17694721; doubled, plus 32, it is 35389474. The cap must not be
    // below that.
    EXPECT_GE(kMaxSizeHint, 2u * (15728640u * 9 / 8 + 1) + 32);
}

TEST(BlockDecoder, StoredCountsThatDoNotFitAreRejected) {
    const Bytes data = Random(500, 113);
    // The encoder writes a size hint of 532 for these 500 bytes. A payload length of 533 exceeds
    // it and is a contradiction, while 501 stays below it and merely runs one byte past the
    // record's end. The two must give different errors.
    const Bytes record = Encode(data);
    ASSERT_TRUE(Parse(record).stored());
    Bytes damaged = record;
    Put32(damaged, 10, 533);  // payloadLength above sizeHint
    EXPECT_EQ(Decode(damaged).error, -2);
    damaged = record;
    Put32(damaged, 0, kMaxSizeHint + 1);
    EXPECT_EQ(Decode(damaged).error, -2);
    damaged = record;
    Put32(damaged, 10, 501);
    EXPECT_EQ(Decode(damaged).error, -5);
    damaged = record;
    // A single bit in the middle of the payload. No count is wrong, so only the checksum can
    // notice it.
    damaged[14 + 250] ^= 1;
    EXPECT_EQ(Decode(damaged).error, -2);
}

TEST(BlockDecoder, RecordsCutShortGiveMinusFive) {
    const Bytes inputs[] = {Prose(3000, 121), Random(200, 122)};
    for (const Bytes& data : inputs) {
        const Bytes record = Encode(data);
        // Tries each shorter length from 0 on, so a cut falls inside each header field and each
        // stream at least once. The prose gives the coded form, the noise the stored one.
        for (size_t cut = 0; cut < record.size(); ++cut) {
            const Bytes shortened(record.begin(), record.begin() + cut);
            const Decoded d = Decode(shortened);
            ASSERT_EQ(d.result, -1) << cut;
            ASSERT_EQ(d.error, -5) << cut;
        }
    }
}

TEST(BlockDecoder, HostileStreamsAreBoundedByTheBlockArea) {
    // Valid records whose flags are changed afterwards, so that the inverse
    // filters see data that asks for far more output than the block holds.
    Bytes runs(400, 'A');
    runs.insert(runs.end(), 40, 'B');  // after eight A's: bit bytes asking for 2^40 copies
    Bytes trigramCodes(3000, 0x7D);    // every byte would become three
    struct Case {
        const Bytes* data;
        uint16_t extraFlags;
    };
    // 0x0061 is run-length with mode 6, and 0x0083 is run-length, text and trigram together, so
    // the growing filters are tested alone and in combination.
    const Case cases[] = {{&runs, 0x0001}, {&trigramCodes, 0x0080}, {&runs, 0x0061}, {&trigramCodes, 0x0083}};
    for (const Case& c : cases) {
        // Built without any filter, so all coding stages succeed and only the added flags lead the
        // decoder astray.
        const Built r = BuildRecord(*c.data, 0, true, "");
        ASSERT_TRUE(r.ok);
        Bytes record = r.record;
        const uint16_t flags = uint16_t(record[8] | (record[9] << 8) | c.extraFlags);
        record[8] = uint8_t(flags);
        record[9] = uint8_t(flags >> 8);
        const Decoded d = Decode(record, "");
        EXPECT_EQ(d.result, -1);
        // The error is the same as for other damaged data: the output that does not fit is
        // refused, not written or cut to size.
        EXPECT_EQ(d.error, -2);
    }
}

TEST(BlockDecoder, RandomDamageNeverCrashes) {
    Options text;
    text.analysis = 3;
    const Bytes records[] = {Encode(Prose(6000, 131, true), text), Encode(ComboBlock()),
                             Encode(Random(300, 132)), Encode(Stride13(300))};
    // A fixed seed makes the same damage in each run, so a failure can be repeated.
    std::mt19937 rng(133);
    int failures = 0;
    for (const Bytes& record : records) {
        for (int round = 0; round < 400; ++round) {
            Bytes damaged = record;
            const int flips = 1 + int(rng() % 4);
            // Up to four single-bit flips. Two may hit the same bit and cancel out, and some
            // changes do no harm, so a successful decoding is allowed below.
            for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] ^= uint8_t(1u << (rng() % 8));
            const Decoded d = Decode(damaged);
            if (d.result < 0) {
                ++failures;
                ASSERT_TRUE(d.error == -2 || d.error == -5 || d.error == -1) << d.error;
                ASSERT_TRUE(d.block.empty());
            } else {
                ASSERT_EQ(d.error, 0);
                ASSERT_EQ(size_t(d.result), d.block.size());
                // The hint is read from the damaged record: whatever it says now is the limit the
                // output must keep to.
                ASSERT_LE(d.block.size(), size_t(Get32(damaged, 0)));
            }
        }
    }
    // There are 4 * 400 = 1600 rounds, so more than half must be noticed as damaged.
    EXPECT_GT(failures, 800);
}

TEST(BlockDecoder, RandomBytesAfterAPlausibleHeaderNeverCrash) {
    std::mt19937 rng(141);
    for (int round = 0; round < 300; ++round) {
        // From 64 to 663 random bytes, always enough for the fixed header fields that are set
        // below.
        Bytes r = Random(64 + rng() % 600, uint32_t(rng()));
        Put32(r, 0, 32 + rng() % 2000);
        // Clears bit 15 only; kind, mode and filter bits stay random.
        r[9] &= 0x7F;                // coded form
        Put32(r, 10, rng() % 1000);  // symbolCount
        Put32(r, 14, rng() % 300);   // sideCount
        // About one round in three takes the path without the transform, the others an index that
        // may or may not fit the symbol count.
        Put32(r, 18, rng() % 3 == 0 ? 0xFFFFFFFF : rng() % 1000);
        Put32(r, 23, rng() % 40);  // sideLength
        const Decoded d = Decode(r);
        if (d.result < 0) {
            EXPECT_TRUE(d.error == -2 || d.error == -5) << d.error;
        }
    }
}

// ---------------------------------------------------------------------------
// Stream drivers over real files.

namespace {

// A directory of this process's own: the test binary runs as several
// shards at once, and fixed names in the shared temporary directory would
// let one shard's drivers read another's files.
std::string TempPath(const char* name) {
    // Made on the first call and shared by all later ones in this process, so a name gives the
    // same path each time. Sessions therefore reuse the same three files.
    static const fixture::TempDir dir;
    return dir.Join(std::string("codec_pipeline_") + name);
}

// A failed ASSERT leaves only this function; the test is marked as failed but its caller goes on.
// An empty vector may have a null data pointer, so the write is skipped for it.
void WriteFile(const std::string& path, const Bytes& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

Bytes ReadFile(const std::string& path) {
    Bytes data;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that cannot be opened looks like an empty one, so tests that expect no output do not
    // prove that the file exists.
    if (f == nullptr) return data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    return data;
}

// A session over a source file and an archive file, as the add and extract operations set it up.
class DriverSession {
public:
    DriverSession(const Bytes& source, uint32_t blockSize, int32_t analysisOption = 0)
        : sourcePath_(TempPath("source")),
          archivePath_(TempPath("archive")),
          outputPath_(TempPath("output")) {
        // The source must be complete on disk before it is opened for reading two lines below.
        WriteFile(sourcePath_, source);
        context_ = ArchiveContext{};
        context_.input = RuntimeOpen(sourcePath_.c_str(), "rb");
        context_.output = RuntimeOpen(archivePath_.c_str(), "w+b");
        context_.fileSize = uint32_t(source.size());
        context_.blockSize = blockSize;
        context_.analysisOption = analysisOption;
        analysisOption_ = analysisOption;
        // The stream drivers take their files and password from these globals and not from
        // arguments. Because the global points into this object, only one session may exist at a
        // time.
        CurrentArchive = &context_;
        Operation.password = "driver";
        // The drivers use the stream codec, which is not this file's own codec object; setting one
        // does not change the other.
        StreamCodec()->dataKind = 0;
        StreamCodec()->deltaDetectionOn = 1;
    }
    ~DriverSession() {
        // Disarmed first, so that a fault still waiting does not strike the closing calls. The
        // files are closed before they are removed, and the global is cleared before the context
        // it points to goes away.
        RuntimeDisarmFaults();
        if (context_.input) RuntimeClose(context_.input);
        if (context_.output) RuntimeClose(context_.output);
        CurrentArchive = nullptr;
        ReleaseStreamCodec();
        remove(sourcePath_.c_str());
        remove(archivePath_.c_str());
        remove(outputPath_.c_str());
    }

    int Compress() {
        CodecContext& stream = *StreamCodec();
        stream.blockAnalysisOption = analysisOption_;
        // The analysis leaves its choice in dataKind, and the next block would take that for a
        // preset. Only the x86 kind is kept from block to block.
        if (stream.dataKind != 4) stream.dataKind = 0;
        return CompressBlock();
    }
    bool SourceAtEnd() const { return RuntimeAtEnd(context_.input); }

    // Compresses until the source reports its end; returns the record sizes.
    std::vector<int> CompressAll() {
        std::vector<int> sizes;
        // Runs at least once, so an empty source still gives a record. The limit of 1000 keeps a
        // driver that does not reach the end from hanging the test.
        do {
            const int n = Compress();
            EXPECT_GE(n, 0) << ArchiveError;
            if (n < 0) break;
            sizes.push_back(n);
        } while (!SourceAtEnd() && sizes.size() < 1000);
        return sizes;
    }

    // Switches to extraction: the archive becomes the input, a new file the output.
    void StartExtract() {
        // Closing the archive also writes out what is still buffered, so this must come before it
        // is opened again for reading.
        RuntimeClose(context_.input);
        RuntimeClose(context_.output);
        context_.input = RuntimeOpen(archivePath_.c_str(), "rb");
        context_.output = RuntimeOpen(outputPath_.c_str(), "wb");
    }
    Bytes Output() {
        // The file is read through a second handle, which does not see bytes still held in the
        // first one's buffer.
        RuntimeFlush(context_.output);
        return ReadFile(outputPath_);
    }
    Bytes Archive() {
        RuntimeFlush(context_.output);
        return ReadFile(archivePath_);
    }
    ArchiveContext& context() { return context_; }

private:
    std::string sourcePath_, archivePath_, outputPath_;
    ArchiveContext context_;
    int32_t analysisOption_;
};

}  // namespace

TEST(BlockDrivers, FileOfExactlyOneBlockTakesTwoRecords) {
    // 65536 bytes are exactly the block size 0x10000. The first read is satisfied without meeting
    // the end, so a second one has to find it and leaves an empty record of 14 bytes.
    const Bytes data = Prose(65536, 151);
    DriverSession s(data, 0x10000);
    const std::vector<int> sizes = s.CompressAll();
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[1], 14);
    const Bytes archive = s.Archive();
    ASSERT_EQ(archive.size(), size_t(sizes[0] + sizes[1]));
    // The driver writes exactly what the in-memory core makes.
    Operation.password = "driver";
    // Gives the in-memory context the same settings as the session, since the two encoders work
    // with separate contexts.
    codec.dataKind = 0;
    codec.blockAnalysisOption = 0;
    codec.deltaDetectionOn = 1;
    Bytes expected;
    ASSERT_GT(EncodeBlock(codec, data.data(), uint32_t(data.size()), "driver", &expected), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), archive.begin()));

    s.StartExtract();
    EXPECT_EQ(DecompressBlock(0), 65536);
    // The empty record decodes to length 0, which is a success and not an error.
    EXPECT_EQ(DecompressBlock(0), 0);
    EXPECT_EQ(s.Output(), data);
    // Nothing behind the last record: the next read is cut short.
    EXPECT_EQ(DecompressBlock(0), -1);
    EXPECT_EQ(ArchiveError, -5);
}

TEST(BlockDrivers, StoredFallbackOfTheLastBlockLeavesOneEmptyRecord) {
    const Bytes data = Random(70000, 152);
    DriverSession s(data, 0x100000);
    EXPECT_EQ(s.Compress(), int(14 + data.size()));
    // The read had reached the end, but the fallback moved the source back and read just the block
    // again, so the end is not reported any more. The next call finds nothing and writes the empty
    // record.
    EXPECT_FALSE(s.SourceAtEnd());
    EXPECT_EQ(s.Compress(), 14);
    EXPECT_TRUE(s.SourceAtEnd());
    s.StartExtract();
    EXPECT_EQ(DecompressBlock(0), 70000);
    EXPECT_EQ(DecompressBlock(0), 0);
    EXPECT_EQ(s.Output(), data);
}

TEST(BlockDrivers, BlockTheQuicksortGivesUpOnIsTheInMemoryRecord) {
    const Bytes data = TwoHalves();
    DriverSession s(data, 0x100000);
    const int size = s.Compress();
    ASSERT_GT(size, 0);
    // The file is shorter than a block: the one read reached its end.
    EXPECT_TRUE(s.SourceAtEnd());
    // Same options as the session's. The archive must be this one record byte for byte, with no
    // second record behind it.
    codec.dataKind = 0;
    codec.blockAnalysisOption = 0;
    codec.deltaDetectionOn = 1;
    Bytes expected;
    EncodeBlock(codec, data.data(), uint32_t(data.size()), "driver", &expected);
    EXPECT_EQ(s.Archive(), expected);
    s.StartExtract();
    EXPECT_EQ(DecompressBlock(0), int(data.size()));
    EXPECT_EQ(s.Output(), data);
}

TEST(BlockDrivers, ContentChangeCutMovesTheSourceBack) {
    // Prose for 40000 bytes and then noise, so the content changes within the fifth chunk of 8192
    // bytes, which runs from 32768 to 40959.
    Bytes data = Prose(40000, 153);
    const Bytes tail = Random(60000, 154);
    data.insert(data.end(), tail.begin(), tail.end());
    DriverSession s(data, 0x100000, 2);
    const std::vector<int> sizes = s.CompressAll();
    // One read could take the whole file; at least two records show that it was cut at the change.
    // The bytes behind the cut have to be read again, or the total below would fall short.
    ASSERT_GE(sizes.size(), 2u);
    s.StartExtract();
    int64_t total = 0;
    std::vector<int> lengths;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const int n = DecompressBlock(0);
        ASSERT_GE(n, 0) << ArchiveError;
        lengths.push_back(n);
        total += n;
    }
    EXPECT_EQ(total, int64_t(data.size()));
    // The first block ends where the random part's chunk begins.
    EXPECT_EQ(lengths[0] % 8192, 0);
    // 40960 is 5 * 8192, the first chunk edge after the change, so the cut lies there or at an
    // earlier edge.
    EXPECT_LE(lengths[0], 40960);
    EXPECT_EQ(s.Output(), data);
}

TEST(BlockDrivers, TestModeWritesNothing) {
    const Bytes data = Prose(30000, 155);
    DriverSession s(data, 0x10000);
    s.CompressAll();
    s.StartExtract();
    // The argument 1 asks for a test: the block is decoded in full and its length returned, but
    // the output file stays empty.
    EXPECT_EQ(DecompressBlock(1), 30000);
    EXPECT_TRUE(s.Output().empty());
}

TEST(BlockDrivers, StreamFailures) {
    const Bytes data = Prose(30000, 156);
    {
        DriverSession s(data, 0x10000);
        // The armed error number has to come out unchanged as ArchiveError. Each part has its own
        // session in its own scope, whose destructor disarms the fault before the next part.
        RuntimeArmFault(kFaultWrite, 1, 28);
        EXPECT_EQ(s.Compress(), -1);
        EXPECT_EQ(ArchiveError, 28);
    }
    {
        DriverSession s(data, 0x10000);
        RuntimeArmFault(kFaultRead, 1, EIO);
        EXPECT_EQ(s.Compress(), -1);
        EXPECT_EQ(ArchiveError, EIO);
    }
    {
        DriverSession s(data, 0x10000);
        RuntimeArmFault(kFaultTell, 1, EBADF);
        EXPECT_EQ(s.Compress(), -1);
        EXPECT_EQ(ArchiveError, EBADF);
    }
    {
        // The stored fallback seeks back to the block's start.
        DriverSession s(Random(20000, 157), 0x10000);
        RuntimeArmFault(kFaultSeek, 1, EIO);
        EXPECT_EQ(s.Compress(), -1);
        // A failed seek is reported with the archive's own number, not with the system error as
        // for the other faults.
        EXPECT_EQ(ArchiveError, -12);
    }
    {
        DriverSession s(data, 0x10000);
        s.CompressAll();
        s.StartExtract();
        // Armed only after compressing and reopening, since those steps use the same file
        // functions and would otherwise trip over the fault themselves.
        RuntimeArmFault(kFaultWrite, 1, 28);
        EXPECT_EQ(DecompressBlock(0), -1);
        EXPECT_EQ(ArchiveError, 28);
    }
    {
        DriverSession s(data, 0x10000);
        s.CompressAll();
        s.StartExtract();
        RuntimeArmFault(kFaultRead, 2, EIO);
        EXPECT_EQ(DecompressBlock(0), -1);
        EXPECT_EQ(ArchiveError, EIO);
    }
}

TEST(BlockDrivers, ArchiveCutInsideARecord) {
    const Bytes data = Prose(30000, 158);
    DriverSession s(data, 0x10000);
    const std::vector<int> sizes = s.CompressAll();
    ASSERT_EQ(sizes.size(), 1u);
    Bytes archive = s.Archive();
    // Ten bytes less cuts into the payload, while the header and the side stream before it stay
    // whole.
    archive.resize(archive.size() - 10);
    s.StartExtract();
    // StartExtract opened the uncut archive. It is closed here so that the shortened copy can take
    // its place as the input; the session closes that one in the end.
    RuntimeClose(s.context().input);
    const std::string cutPath = TempPath("cut");
    WriteFile(cutPath, archive);
    s.context().input = RuntimeOpen(cutPath.c_str(), "rb");
    EXPECT_EQ(DecompressBlock(0), -1);
    EXPECT_EQ(ArchiveError, -5);
    // Nothing of a block may reach the output before the whole record has been read and checked.
    EXPECT_TRUE(s.Output().empty());
    remove(cutPath.c_str());
}

TEST(BlockDecoder, OneContextDecodesRecordAfterRecordAsFreshContextsDo) {
    // The decoder keeps its work buffer from record to record. Whatever an
    // earlier record left in it (a larger block, a damaged one, other filters),
    // each record gives the bytes and the error a context of its own gives.
    struct Case {
        Bytes record;
        const char* password;
    };
    // The order matters. The largest block comes first and leaves a big buffer, smaller and
    // damaged records follow, and the first record returns at the end, after all the others have
    // used the context.
    std::vector<Case> cases;
    const Bytes big = Prose(300000, 5);
    cases.push_back({Encode(big), "key"});
    cases.push_back({Encode(Random(2000, 6)), "key"});  // stored
    Bytes damaged = Encode(Prose(120000, 7));
    damaged[damaged.size() / 2] ^= 0x40;
    cases.push_back({damaged, "key"});
    cases.push_back({Encode(Binary(90000, 8)), "key"});
    cases.push_back({Encode(big), "wrong"});  // every stage runs on noise
    cases.push_back({Encode(Prose(5000, 9)), "key"});
    cases.push_back({Encode(Samples16(200000), Options{1, 1, 0}), "key"});
    Bytes cut = Encode(Prose(60000, 10));
    // Seven bytes missing: the decoder stops early with -5, and the next record must not notice.
    cut.resize(cut.size() - 7);
    cases.push_back({cut, "key"});
    cases.push_back({Encode(big), "key"});

    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        Bytes shared;
        size_t sharedConsumed = 0;
        const int64_t sharedResult =
            DecodeBlock(codec, c.record.data(), c.record.size(), c.password, &shared, &sharedConsumed);
        // Kept as the codec's own value, so it can be compared directly with the new context's
        // error without the mapping to archive numbers.
        const CodecError sharedError = codec.error;
        CodecContext fresh;
        Bytes alone;
        size_t aloneConsumed = 0;
        const int64_t aloneResult =
            DecodeBlock(fresh, c.record.data(), c.record.size(), c.password, &alone, &aloneConsumed);
        EXPECT_EQ(sharedResult, aloneResult) << "record " << k;
        EXPECT_EQ(sharedError, fresh.error) << "record " << k;
        // For a failed record the result and error are compared, but not the bytes or the consumed
        // count.
        if (aloneResult >= 0) {
            EXPECT_EQ(shared, alone) << "record " << k;
            EXPECT_EQ(sharedConsumed, aloneConsumed) << "record " << k;
        }
    }
    // The sound ones really decoded, so the comparison above compared bytes.
    EXPECT_EQ(Decode(cases[0].record).block, big);
    EXPECT_EQ(Decode(cases.back().record).block, big);
}

TEST(BlockDecoder, RecordThatOutgrowsTheKeptBufferLeavesOneForItsSizeHint) {
    // Records of one sizeHint with counts of every size: once one outgrows
    // the kept buffer, the buffer kept is the format's whole one, which
    // serves the others without a fresh allocation; every record still gives
    // what a context of its own gives.
    const Bytes prose = Prose(200000, 12);
    Bytes runs = prose;
    // Turns each second stretch of 20000 bytes into a run of 'a'. The block keeps its length and
    // thus its size hint, but the run-length filter leaves far fewer symbols to decode.
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = (i / 20000) % 2 ? uint8_t('a') : prose[i];
    Bytes damaged = Encode(prose);
    damaged[damaged.size() / 3] ^= 0x10;
    const Bytes records[] = {Encode(runs), Encode(prose), damaged, Encode(runs), Encode(prose)};
    const Fields first = Parse(records[0]);
    const Fields second = Parse(records[1]);
    // The test needs exactly this pair: equal hints, so the room for the block is the same, and a
    // second record with more symbols, so that it outgrows what the first one made the decoder
    // keep.
    ASSERT_EQ(first.sizeHint, second.sizeHint);
    ASSERT_LT(first.symbolCount, second.symbolCount);

    CodecContext shared;
    const uint8_t* grown = nullptr;
    for (size_t k = 0; k < sizeof records / sizeof records[0]; ++k) {
        const Bytes& record = records[k];
        Bytes out;
        const int64_t result = DecodeBlock(shared, record.data(), record.size(), "key", &out, nullptr);
        CodecContext fresh;
        Bytes alone;
        EXPECT_EQ(result, DecodeBlock(fresh, record.data(), record.size(), "key", &alone, nullptr)) << k;
        EXPECT_EQ(shared.error, fresh.error) << k;
        EXPECT_EQ(out, alone) << k;
        if (k == 1) {
            // The second record outgrew the first one's buffer. From then on at least five times
            // the hint plus 64 bytes are kept, sized by the hint and not by this record's symbol
            // count.
            EXPECT_GE(shared.keptSize, 5 * size_t{second.sizeHint} + 64);
            grown = shared.keptBuffer;
        }
        if (k >= 1) {
            // The same address shows that the later records, the damaged one among them, were
            // served without replacing the buffer.
            EXPECT_EQ(shared.keptBuffer, grown) << k;
        }
    }
    EXPECT_EQ(Decode(records[1]).block, prose);
    EXPECT_EQ(Decode(records[0]).block, runs);
    // Makes sure the flipped bit really broke the record, so the loop compared a failing decoding
    // as well as sound ones.
    EXPECT_LT(Decode(records[2]).result, 0);
}
