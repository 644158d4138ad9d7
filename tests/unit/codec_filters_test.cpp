// Reversible filters for binary data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/codec_context.h"
#include "codec/filters.h"

namespace {

// One context for the whole file, as the library keeps one per thread.
CodecContext codec;

using Bytes = std::vector<uint8_t>;

Bytes Repeat(uint8_t value, size_t n) {
    // The parentheses matter: braces would select the initializer-list constructor, which takes
    // the two values as elements instead of making n copies.
    return Bytes(n, value);
}
// A braced part such as {0x43} is one byte of that value, not a length. A value computed as int
// needs a uint8_t cast inside the braces, since narrowing is an error there.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes RandomBytes(size_t n, uint32_t seed) {
    // The generator's sequence is fixed by the standard, so a seed names the same bytes on every
    // platform and a failure can be repeated.
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}
// Runs of random lengths over a small alphabet: exercises every run length,
// runs next to their value + 1 and + 2, and the wrap at 0xFF.
Bytes RunnyBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v;
    const uint8_t alphabet[] = {0x00, 0x01, 0x02, 0x41, 0x42, 0x43, 0xFE, 0xFF};
    while (v.size() < n) {
        uint8_t c = alphabet[rng() % sizeof alphabet];
        // One run in four may reach 1099 bytes, the others at most 19. A length of 0 adds nothing,
        // and the same value drawn twice in a row joins into one longer run.
        size_t len = (rng() % 4 == 0) ? rng() % 1100 : rng() % 20;
        for (size_t i = 0; i < len && v.size() < n; ++i) v.push_back(c);
    }
    return v;
}

Bytes Encode(const Bytes& in) {
    // The buffer is exactly the bound the encoder has to keep. The + 1 is needed: seven leading
    // zeros become eight bytes with the terminator, and 7 + 7 / 8 + 1 is just 8.
    Bytes out(in.size() + in.size() / 8 + 1);
    uint32_t n = RunLengthEncode(in.data(), out.data(), in.data() + in.size());
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}
// Decodes into an area of exactly `capacity` bytes, so that the sanitizer
// catches any write beyond it.
uint32_t DecodeInto(const Bytes& in, size_t capacity, Bytes* out) {
    std::vector<uint8_t> area(capacity);
    uint8_t* begin = area.data();
    uint32_t n = RunLengthDecode(in.data(), begin, in.data() + in.size(), begin + capacity);
    // On overflow *out keeps what it held before, so callers must look at the result before they
    // use the bytes.
    if (n != kFilterOverflow) out->assign(area.begin(), area.begin() + n);
    return n;
}

struct RunLengthCase {
    const char* name;
    Bytes input;
    Bytes encoded;
};

// After eight equal bytes c the rest of the run, k, is written in binary, lowest bit first, as c
// for 0 and c + 1 for 1. For 513 bytes k = 505 = 111111001b, which gives 52 51 51 and six times
// 52. The terminator c + 2 follows only at the end of the input or where the next byte could be
// read as a bit or as a terminator.
TEST(RunLength, Examples) {
    const RunLengthCase cases[] = {
        {"eight equal bytes at the end get the terminator", Repeat(0x41, 8), Cat({Repeat(0x41, 8), {0x43}})},
        {"eight bytes before c + 2", Cat({Repeat(0x41, 8), {0x43}}), Cat({Repeat(0x41, 8), {0x43, 0x43}})},
        {"eight bytes before c + 1", Cat({Repeat(0x41, 8), {0x42}}), Cat({Repeat(0x41, 8), {0x43, 0x42}})},
        {"eight bytes before another byte", Cat({Repeat(0x41, 8), {0x50}}), Cat({Repeat(0x41, 8), {0x50}})},
        {"nine bytes: one bit byte, no terminator", Cat({Repeat(0x41, 9), {0x50}}),
         Cat({Repeat(0x41, 8), {0x42, 0x50}})},
        {"run of 0xFF uses 0x00 for 1 bits, 0x01 to end", Repeat(0xFF, 10),
         Cat({Repeat(0xFF, 8), {0xFF, 0x00, 0x01}})},
        {"run of 0xFE wraps to 0xFF and 0x00", Cat({Repeat(0xFE, 11), {0x00}}),
         Cat({Repeat(0xFE, 8), {0xFF, 0xFF, 0x00, 0x00}})},
        {"seven leading zeros are already a run", Repeat(0x00, 7), Cat({Repeat(0x00, 7), {0x02}})},
        {"seven leading zeros before another byte", Cat({Repeat(0x00, 7), {0x05}}),
         Cat({Repeat(0x00, 7), {0x05}})},
        {"eight leading zeros", Cat({Repeat(0x00, 8), {0x05}}), Cat({Repeat(0x00, 7), {0x01, 0x05}})},
        {"520 bytes: k = 512 in ten bits", Repeat(0x51, 520),
         Cat({Repeat(0x51, 8), Repeat(0x51, 9), {0x52, 0x53}})},
        {"513 bytes: k = 505", Cat({Repeat(0x51, 513), {0x00}}),
         Cat({Repeat(0x51, 8), {0x52, 0x51, 0x51, 0x52, 0x52, 0x52, 0x52, 0x52, 0x52, 0x00}})},
        {"a run restarts after the bits", Cat({Repeat(0x41, 9), {0x50}, Repeat(0x41, 8)}),
         Cat({Repeat(0x41, 8), {0x42, 0x50}, Repeat(0x41, 8), {0x43}})},
        {"seven equal bytes are left alone", Cat({{0x01}, Repeat(0x41, 7), {0x42}}),
         Cat({{0x01}, Repeat(0x41, 7), {0x42}})},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.input), c.encoded) << c.name;
        Bytes back;
        // The area has exactly the size of the original, so success also shows that the decoder
        // needs no spare room behind its output.
        ASSERT_EQ(DecodeInto(c.encoded, c.input.size(), &back), c.input.size()) << c.name;
        EXPECT_EQ(back, c.input) << c.name;
    }
}

TEST(RunLength, RoundTripsAndStaysWithinTheBound) {
    std::vector<Bytes> inputs;
    // Lengths 0 to 8 straddle the start of a run, which is seven bytes for leading zeros and eight
    // for 0x7F.
    for (size_t n = 0; n <= 8; ++n) {
        inputs.push_back(Repeat(0x00, n));
        inputs.push_back(Repeat(0x7F, n));
        inputs.push_back(RandomBytes(n, uint32_t(n)));
    }
    // The byte before the run, v + 3, keeps it from starting early, and the v + 1 behind it would
    // read as another 1 bit without a terminator. The lengths give counts k of 505, 506, 512, 992
    // and 65535, the last being sixteen 1 bits.
    for (size_t len : {513u, 514u, 520u, 1000u, 65536u + 7}) {
        for (int v = 0; v < 256; ++v)
            inputs.push_back(Cat({{uint8_t(v + 3)}, Repeat(uint8_t(v), len), {uint8_t(v + 1)}}));
    }
    // With no byte in front, v = 0 starts its run after seven zeros and has k = 1, while the other
    // values have k = 0 and need the terminator alone.
    for (int v = 0; v < 256; ++v) inputs.push_back(Cat({Repeat(uint8_t(v), 8), {uint8_t(v + 1)}}));
    for (uint32_t seed = 0; seed < 20; ++seed) inputs.push_back(RunnyBytes(5000 + seed * 131, seed));
    inputs.push_back(RandomBytes((1u << 20) + 1, 99));
    // Eight-byte runs each followed by the next value: the worst growth.
    Bytes worst;
    // Each nine bytes become ten, because the terminator has to part the run from v + 1. The next
    // part starts at v + 3, so neighbouring parts do not join.
    for (int i = 0; i < 1000; ++i) {
        Bytes part = Cat({Repeat(uint8_t(i * 3), 8), {uint8_t(i * 3 + 1)}});
        worst.insert(worst.end(), part.begin(), part.end());
    }
    inputs.push_back(worst);

    for (const auto& in : inputs) {
        Bytes enc = Encode(in);
        ASSERT_LE(enc.size(), in.size() + in.size() / 8 + 1);
        Bytes back;
        ASSERT_EQ(DecodeInto(enc, in.size(), &back), in.size());
        ASSERT_EQ(back, in);
    }
}

TEST(RunLength, DecodeRefusesOutputBeyondTheArea) {
    Bytes in = Cat({RandomBytes(100, 1), Repeat(0x33, 600), RandomBytes(50, 2)});
    Bytes enc = Encode(in);
    Bytes back;
    EXPECT_EQ(DecodeInto(enc, in.size(), &back), in.size());
    EXPECT_EQ(DecodeInto(enc, in.size() - 1, &back),
              kFilterOverflow);  // the last literal
    // The run ends at output byte 700, so an area of 699 is one byte short. The count has to be
    // refused as a whole, before the run is filled.
    EXPECT_EQ(DecodeInto(enc, 100 + 599, &back),
              kFilterOverflow);  // inside the run
    // With no room at all the first literal must already be refused.
    EXPECT_EQ(DecodeInto(enc, 0, &back), kFilterOverflow);
}

// The counts are built to break narrow arithmetic: 32 one bits give 2^32 - 1, 40 give more than 32
// bits hold, and a bit at position 200 cannot be shifted into any integer. Seven zeros, twelve 0
// bits and a 1 bit give k = 4096, too much for the 4089 bytes left of 4096.
TEST(RunLength, DecodeRefusesHostileCounts) {
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"40 one bits", Cat({Repeat(0x41, 8), Repeat(0x42, 40)})},
        {"a bit far beyond 64", Cat({Repeat(0x41, 8), Repeat(0x41, 200), {0x42}})},
        {"32 one bits", Cat({Repeat(0x41, 8), Repeat(0x42, 32)})},
        {"count 4096 in a small area", Cat({Repeat(0x00, 7), Repeat(0x00, 12), {0x01}})},
        {"runs that keep restarting",
         [] {
             Bytes b;
             // Each part is short but unfolds to 8 + 1023 = 1031 bytes, from ten 1 bits and a
             // terminator. Three parts fit in 4096 bytes, and the fourth would reach 4124, so the
             // room must be counted over all runs and not for one alone.
             for (int i = 0; i < 50; ++i) {
                 Bytes part = Cat({Repeat(0x10, 8), Repeat(0x11, 10), {0x12}});
                 b.insert(b.end(), part.begin(), part.end());
             }
             return b;
         }()},
    };
    for (const auto& c : cases) {
        Bytes back;
        EXPECT_EQ(DecodeInto(c.input, 4096, &back), kFilterOverflow) << c.name;
    }
}

// Arbitrary bytes into a small area behind which a guard must stay intact.
TEST(RunLength, DecodeOfRandomInputNeverWritesPastTheArea) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        Bytes in = (round % 2) ? RunnyBytes(1 + rng() % 300, rng()) : RandomBytes(1 + rng() % 300, rng());
        // Damage the encoded form of good data too.
        if (round % 3 == 0) {
            in = Encode(RunnyBytes(1 + rng() % 2000, rng()));
            // The mask is 1 to 255, so each hit changes the byte it lands on. Damaged good data
            // gets deeper into the decoder than noise, which seldom holds eight equal bytes.
            for (int f = 0; f < 3 && !in.empty(); ++f) in[rng() % in.size()] ^= uint8_t(1 + rng() % 255);
        }
        const size_t capacity = rng() % 600;
        // The 64 bytes behind the area stand in the same allocation, so a small overrun is seen
        // here even in a build without a sanitizer.
        Bytes area(capacity + 64, 0xA5);
        uint32_t n = RunLengthDecode(in.data(), area.data(), in.data() + in.size(), area.data() + capacity);
        // Either outcome is allowed for such input. What counts is that a reported length fits the
        // area.
        ASSERT_TRUE(n == kFilterOverflow || n <= capacity);
        for (size_t i = capacity; i < area.size(); ++i) ASSERT_EQ(area[i], 0xA5) << "round " << round;
    }
}

// The decoding rule a byte at a time: a byte that makes eight equal ones in a
// row (a zero byte counts as before the first) is followed by its count
// bits, c for 0 and c + 1 for 1, lowest first, and perhaps the terminator
// c + 2.
uint32_t DecodeByRule(const Bytes& in, size_t capacity, Bytes* out) {
    out->clear();
    // Starting from prev = 0 makes a leading zero count as equal to a byte before it, so seven
    // leading zeros reach the limit where other values need eight.
    uint8_t prev = 0;
    int equal = 0;
    size_t i = 0;
    while (i < in.size()) {
        const uint8_t c = in[i++];
        if (out->size() == capacity) return kFilterOverflow;
        out->push_back(c);
        // equal counts the bytes that match their predecessor, not the length of the run, so 7
        // means eight in a row.
        equal = c == prev ? equal + 1 : 0;
        prev = c;
        if (equal < 7) continue;
        uint64_t k = 0;
        for (unsigned bit = 0; i < in.size() && (in[i] == c || in[i] == uint8_t(c + 1)); ++bit, ++i) {
            // A 0 bit only moves the position on, so a long row of them is accepted as long as no
            // 1 bit follows far out.
            if (in[i] == c) continue;
            // A bit this high is beyond any capacity used here, and returning now keeps the shift
            // below well under 64.
            if (bit >= 40) return kFilterOverflow;
            k |= uint64_t(1) << bit;
        }
        // The sum is cut to a byte so that it wraps as in the encoder: for c = 0xFE the bits are
        // 0xFE and 0xFF and the terminator is 0x00.
        if (i < in.size() && in[i] == uint8_t(c + 2)) ++i;
        // k is compared with the room left rather than added to the size. The subtraction cannot
        // wrap, because the size is checked against the capacity before each literal.
        if (k > capacity - out->size()) return kFilterOverflow;
        out->insert(out->end(), size_t(k), c);
        // prev still holds c, so if more of c follows the terminator, seven of them are enough to
        // make the next run.
        equal = 0;
    }
    return uint32_t(out->size());
}

// The decoder takes up to sixteen bytes at a time; runs that start and end
// at every place of such a window, counts carried over its edge, damaged
// streams and areas cut anywhere give what the rule gives.
TEST(RunLength, DecodeGivesWhatTheByteRuleGives) {
    std::mt19937 rng(321);
    std::vector<Bytes> inputs;
    const uint8_t values[] = {0x00, 0x41, 0xFE, 0xFF};
    // Eighteen leads move the start of the run through every place of a sixteen-byte window and
    // into the next one. The lead bytes differ from each other, so they form no run themselves.
    for (size_t lead = 0; lead < 18; ++lead) {
        for (size_t len = 1; len <= 20; ++len) {
            for (uint8_t v : values) {
                Bytes b;
                for (size_t i = 0; i < lead; ++i) b.push_back(uint8_t(0x60 + i));
                b.insert(b.end(), len, v);
                // Behind the run stand the bytes that look like a 1 bit and like terminators, so
                // the encoder has to separate them from the count.
                b.push_back(uint8_t(v + 1));
                b.insert(b.end(), len % 9, uint8_t(v + 2));
                inputs.push_back(Encode(b));
                // Read as a stream, eight 0x41, one 0x42 and eight 0x43 give nine 0x41, with the
                // first 0x43 taken as the terminator and the other seven as literals.
                inputs.push_back(b);  // read as a stream, whatever it encodes
            }
        }
    }
    for (int r = 0; r < 400; ++r) {
        Bytes enc = Encode(RunnyBytes(1 + rng() % 3000, rng()));
        if (r % 2) {
            for (int f = 0; f < 4 && !enc.empty(); ++f) enc[rng() % enc.size()] ^= uint8_t(1 + rng() % 255);
        }
        inputs.push_back(enc);
        inputs.push_back(RandomBytes(rng() % 200, rng()));
    }
    for (const Bytes& in : inputs) {
        Bytes whole;
        const uint32_t full = DecodeByRule(in, 1u << 20, &whole);
        // The fixed capacities lie around the window size. Those added below lie just under and
        // over the true length, where a decoder working in wide steps must change to careful ones.
        std::vector<size_t> capacities = {0, 1, 15, 16, 17, 1u << 20};
        if (full != kFilterOverflow) {
            for (size_t d : {0u, 1u, 2u, 9u, 16u, 17u}) {
                // The sizes are unsigned, so a difference below zero would wrap to a huge
                // capacity.
                if (whole.size() >= d) capacities.push_back(whole.size() - d);
            }
            capacities.push_back(whole.size() + 1);
        }
        for (size_t capacity : capacities) {
            Bytes expected, got;
            const uint32_t want = DecodeByRule(in, capacity, &expected);
            ASSERT_EQ(DecodeInto(in, capacity, &got), want) << in.size() << " bytes into " << capacity;
            // After an overflow there is nothing to compare: the rule leaves its partial output in
            // expected, while DecodeInto leaves got empty.
            if (want != kFilterOverflow) {
                ASSERT_EQ(got, expected);
            }
        }
    }
}

// Delta filters: the byte and word rules, literally, as the reference.
Bytes DeltaByRule(const Bytes& b, int mode, bool inverse) {
    // Starting from a copy keeps the first four bytes, and leaves the block whole for modes
    // outside 1 to 5.
    Bytes out = b;
    const size_t L = b.size();
    if (mode >= 1 && mode <= 3) {
        const size_t d = size_t(mode);
        // The inverse adds bytes of out that are already restored, so it must run upwards. The
        // forward rule subtracts original bytes from b. With d at most 3 and i from 4, the index
        // stays in range.
        for (size_t i = 4; i < L; ++i)
            out[i] = inverse ? uint8_t(out[i] + out[i - d]) : uint8_t(b[i] - b[i - d]);
    } else if (mode == 4 || mode == 5) {
        const size_t D = mode == 4 ? 1 : 2;
        // Words are little-endian, and an odd last byte counts as a word whose high byte is 0.
        auto word = [](const Bytes& v, size_t j) -> uint16_t {
            return uint16_t(v[2 * j] | (2 * j + 1 < v.size() ? v[2 * j + 1] << 8 : 0));
        };
        for (size_t j = 2; 2 * j < L; ++j) {
            uint16_t r =
                inverse ? uint16_t(word(out, j) + word(out, j - D)) : uint16_t(word(b, j) - word(b, j - D));
            out[2 * j] = uint8_t(r);
            // At an odd end the high byte is dropped. Nothing is lost, as the low byte of a sum or
            // difference does not depend on the high bytes: 0x0007 - 0x0205 keeps 0x02, and 0x02 +
            // 0x05 gives 0x07 back.
            if (2 * j + 1 < L) out[2 * j + 1] = uint8_t(r >> 8);
        }
    }
    return out;
}

Bytes Delta(Bytes b, int mode, bool inverse) {
    // The mode travels in the shared context, so it is set before the call and put back to 0
    // afterwards, lest a later user of codec inherit a filter.
    codec.deltaMode = mode;
    uint8_t* p = b.data();
    if (inverse)
        DeltaDecode(codec, p, p + b.size());
    else
        DeltaEncode(codec, p, p + b.size());
    codec.deltaMode = 0;
    return b;
}

// Differences wrap within their unit: in mode 1, 0 - 10 gives 246, and in mode 4 the words 0x0100
// - 0x00FF give 0x0001, stored as 01 00. Mode 5 subtracts the word two places back, so 0x1011 -
// 0x1010 gives 0x0001.
TEST(Delta, Examples) {
    const struct {
        const char* name;
        int mode;
        Bytes input;
        Bytes encoded;
    } cases[] = {
        {"mode 1", 1, {1, 2, 3, 4, 5, 7, 10, 0}, {1, 2, 3, 4, 1, 2, 3, 246}},
        {"mode 2", 2, {9, 9, 10, 20, 13, 25, 13, 25, 1}, {9, 9, 10, 20, 3, 5, 0, 0, 244}},
        {"mode 3", 3, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 3, 3, 3, 3}},
        {"mode 4 with an odd last byte",
         4,
         {0, 0, 0, 0, 0x10, 0x01, 0x05, 0x02, 0x07},
         {0, 0, 0, 0, 0x10, 0x01, 0xF5, 0x00, 0x02}},
        {"mode 4 borrows across the byte", 4, {0, 0, 0xFF, 0x00, 0x00, 0x01}, {0, 0, 0xFF, 0x00, 0x01, 0x00}},
        {"mode 5 over two words",
         5,
         {0x00, 0x01, 0x10, 0x10, 0x01, 0x01, 0x11, 0x10, 0x20},
         {0x00, 0x01, 0x10, 0x10, 0x01, 0x00, 0x01, 0x00, 0x1F}},
        {"constant bytes in mode 1", 1, Repeat(0x77, 12), Cat({Repeat(0x77, 4), Repeat(0, 8)})},
        {"constant bytes in mode 2", 2, Repeat(0x77, 13), Cat({Repeat(0x77, 4), Repeat(0, 9)})},
        {"constant bytes in mode 3", 3, Repeat(0x77, 21), Cat({Repeat(0x77, 4), Repeat(0, 17)})},
        {"four bytes never change", 1, {5, 6, 7, 8}, {5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Delta(c.input, c.mode, false), c.encoded) << c.name;
        // The reference is held to the handwritten results too, so the larger tests below do not
        // rest on an unchecked rule.
        EXPECT_EQ(DeltaByRule(c.input, c.mode, false), c.encoded) << c.name << " (rule)";
        EXPECT_EQ(Delta(c.encoded, c.mode, true), c.input) << c.name;
    }
}

TEST(Delta, EveryModeMatchesTheRuleAndRoundTrips) {
    std::vector<Bytes> inputs;
    for (size_t n = 0; n <= 72; ++n) inputs.push_back(RandomBytes(n, uint32_t(n + 1)));
    inputs.push_back(RandomBytes((1u << 20), 5));
    inputs.push_back(RandomBytes((1u << 20) + 3, 6));
    inputs.push_back(RandomBytes(1001, 7));
    Bytes ramp(70000);
    // The ramp climbs by 7 a byte and by 8 at each multiple of 512, so its mode 1 differences are
    // nearly constant, quite unlike those of the random blocks.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i * 7 + (i >> 9));
    inputs.push_back(ramp);
    for (const auto& in : inputs) {
        for (int mode = 1; mode <= 5; ++mode) {
            Bytes enc = Delta(in, mode, false);
            ASSERT_EQ(enc, DeltaByRule(in, mode, false)) << "mode " << mode << " n " << in.size();
            ASSERT_EQ(Delta(enc, mode, true), in) << "mode " << mode << " n " << in.size();
            ASSERT_EQ(DeltaByRule(enc, mode, true), in) << "mode " << mode << " n " << in.size();
        }
    }
}

TEST(Delta, ModesZeroAndSixLeaveTheBlock) {
    Bytes in = RandomBytes(100, 3);
    for (int mode : {0, 6, 7}) {
        EXPECT_EQ(Delta(in, mode, false), in) << mode;
        EXPECT_EQ(Delta(in, mode, true), in) << mode;
    }
}

// The encoder weighs a delta filter by the counts of the bytes it would give,
// taken without filtering: they are the counts of the filtered block.
TEST(Delta, CountsOfTheFilteredBytesWithoutFiltering) {
    std::vector<Bytes> inputs;
    for (size_t n = 0; n <= 20; ++n) inputs.push_back(RandomBytes(n, uint32_t(n + 11)));
    inputs.push_back(RandomBytes(1001, 8));
    inputs.push_back(RandomBytes((1u << 20) + 1, 9));
    Bytes ramp(70001);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i * 7 + (i >> 9));
    inputs.push_back(ramp);
    for (const auto& in : inputs) {
        // Modes 0 and 6 filter nothing, so the counts wanted there are those of the plain block.
        for (int mode = 0; mode <= 6; ++mode) {
            const Bytes enc = Delta(in, mode, false);
            uint32_t want[256] = {};
            for (uint8_t b : enc) ++want[b];
            CodecContext ctx;
            ctx.deltaMode = mode;
            // Left unset on purpose: CountDeltaBytes has to write all 256 entries itself, also for
            // an empty block, and not add to what it finds.
            uint32_t got[256];
            CountDeltaBytes(ctx, in.data(), in.data() + in.size(), got);
            for (int v = 0; v < 256; ++v)
                ASSERT_EQ(got[v], want[v]) << "mode " << mode << " n " << in.size() << " value " << v;
        }
    }
}

// A block with the stride-13 markers in its header.
Bytes Stride13Block(size_t n, uint32_t seed) {
    Bytes b = RandomBytes(n, seed);
    // The second marker ends at byte 84, so shorter blocks stay purely random.
    if (n >= 84) {
        const uint8_t a[4] = {0x00, 0x00, 0xA0, 0x09};
        const uint8_t c[4] = {0x05, 0x05, 0xA0, 0x03};
        memcpy(&b[40], a, 4);
        memcpy(&b[80], c, 4);
    }
    return b;
}

// After the header the differences come out column by column, not in input order. With 26 bytes
// behind it, the offsets are 0, 13, 1, 14 and so on to 12, 25. The first difference of a column
// reaches back into the header.
Bytes Stride13ByRule(const Bytes& b) {
    Bytes out(b.begin(), b.begin() + std::min<size_t>(b.size(), kStride13HeaderSize));
    for (size_t j = 0; j < 13; ++j)
        for (size_t p = kStride13HeaderSize + j; p < b.size(); p += 13)
            out.push_back(uint8_t(b[p] - b[p - 13]));
    return out;
}

TEST(Stride13, HeaderTest) {
    const struct {
        const char* name;
        Bytes block;
        bool expected;
    } cases[] = {
        {"both markers, 2320 bytes", Stride13Block(2320, 1), true},
        {"both markers, one byte short", Stride13Block(2319, 1), false},
        {"marker at 40 only",
         [] {
             Bytes b = Stride13Block(3000, 2);
             // One changed bit in the second marker is enough to refuse the block, though the
             // first still matches.
             b[81] ^= 1;
             return b;
         }(),
         false},
        {"marker at 80 only",
         [] {
             Bytes b = Stride13Block(3000, 2);
             b[43] ^= 1;
             return b;
         }(),
         false},
        {"no markers", RandomBytes(3000, 3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasStride13Header(c.block.data(), uint32_t(c.block.size())), c.expected) << c.name;
}

// Only thirteen bytes follow the first 2320, one for each column, so column order equals input
// order and the differences can be compared in place.
TEST(Stride13, LastRecordOfA2333ByteBlock) {
    Bytes in = Stride13Block(2333, 4);
    Bytes b = in;
    Bytes scratch(b.size());
    Stride13Encode(b.data(), uint32_t(b.size()), scratch.data());
    for (size_t i = 0; i < 2320; ++i) ASSERT_EQ(b[i], in[i]) << i;
    for (size_t i = 2320; i < 2333; ++i) EXPECT_EQ(b[i], uint8_t(in[i] - in[i - 13])) << i;
}

TEST(Stride13, MatchesTheColumnOrderAndRoundTrips) {
    // The sizes leave 0, 1, 12, 13, 14, 26 and 39 bytes after the first 2320: empty columns,
    // columns of unequal length, and whole records.
    for (size_t n : {2320u, 2321u, 2332u, 2333u, 2334u, 2346u, 2359u, 5000u, 65537u, (1u << 20) + 5}) {
        Bytes in = Stride13Block(n, uint32_t(n));
        Bytes b = in;
        Bytes scratch(n, 0xCC);
        Stride13Encode(b.data(), uint32_t(n), scratch.data());
        ASSERT_EQ(b, Stride13ByRule(in)) << n;
        // A new fill wipes what the encoder left in scratch, so the decoder must work from the
        // block alone.
        std::fill(scratch.begin(), scratch.end(), 0x3C);
        Stride13Decode(b.data(), uint32_t(n), scratch.data());
        ASSERT_EQ(b, in) << n;
    }
}

TEST(Stride13, ShortBlocksAreLeftAlone) {
    for (size_t n : {0u, 1u, 100u, 2319u}) {
        Bytes in = RandomBytes(n, 9);
        Bytes b = in;
        // The extra byte gives scratch real storage even when n is 0.
        Bytes scratch(n + 1);
        Stride13Encode(b.data(), uint32_t(n), scratch.data());
        EXPECT_EQ(b, in);
        Stride13Decode(b.data(), uint32_t(n), scratch.data());
        EXPECT_EQ(b, in);
    }
}

Bytes X86(Bytes b, bool inverse) {
    if (inverse)
        X86CallDecode(b.data(), b.data() + b.size());
    else
        X86CallEncode(b.data(), b.data() + b.size());
    return b;
}

// The encoder adds the position of the E8 plus 1 to the 32-bit little-endian word behind it, with
// wrap: at position 2, 0xFFFFFFFE + 3 gives 1. It then goes on behind those four bytes. The E8
// itself stays unchanged and the altered bytes are jumped over, so the decoder finds the same
// calls and can subtract.
TEST(X86Call, Examples) {
    const struct {
        const char* name;
        Bytes input;
        Bytes encoded;
    } cases[] = {
        {"call at 0 gets + 1",
         {0xE8, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90},
         {0xE8, 0x11, 0x00, 0x00, 0x00, 0x90, 0x90}},
        {"carry through the word",
         {0x90, 0x90, 0xE8, 0xFE, 0xFF, 0xFF, 0xFF, 0x90, 0x90},
         {0x90, 0x90, 0xE8, 0x01, 0x00, 0x00, 0x00, 0x90, 0x90}},
        {"an E8 inside a displacement is skipped",
         {0xE8, 0xE8, 0x00, 0x00, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0xE8, 0xE9, 0x00, 0x00, 0x00, 0xE8, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"L - 7 is examined, L - 6 is not",
         {0, 0, 0, 0, 0, 0xE8, 0xE8, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0xE8, 0xEE, 0, 0, 0, 0, 0}},
        {"ending in E8 and four bytes",
         {0x90, 0x90, 0x90, 0xE8, 0x01, 0x02, 0x03, 0x04},
         {0x90, 0x90, 0x90, 0xE8, 0x01, 0x02, 0x03, 0x04}},
        {"six bytes are never examined", {0xE8, 0, 0, 0, 0, 0}, {0xE8, 0, 0, 0, 0, 0}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(X86(c.input, false), c.encoded) << c.name;
        EXPECT_EQ(X86(c.encoded, true), c.input) << c.name;
    }
}

TEST(X86Call, RoundTripsCodeLikeData) {
    std::mt19937 rng(77);
    // Seven is the shortest length with a position to examine, since the last one is L - 7.
    for (size_t n : {7u, 8u, 11u, 100u, 4099u, (1u << 20) + 1}) {
        Bytes in(n);
        for (auto& b : in) b = (rng() % 8 == 0) ? 0xE8 : uint8_t(rng());
        Bytes enc = X86(in, false);
        // A short block may hold no E8 at an examined place and then stays as it is, so a change
        // is demanded only of the longer ones.
        if (n > 100) {
            EXPECT_NE(enc, in);
        }
        EXPECT_EQ(X86(enc, true), in) << n;
    }
}

TEST(ReverseBytes, ReversesAndUndoesItself) {
    // The lengths lie on and around 8, 16 and 32, where a reversal in wide steps would meet in the
    // middle or leave a remainder.
    for (size_t n : {0u, 1u, 2u, 3u, 8u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 1001u}) {
        Bytes in = RandomBytes(n, uint32_t(n));
        Bytes b = in;
        ReverseBytes(b.data(), b.data() + n);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), in.rbegin())) << n;
        ReverseBytes(b.data(), b.data() + n);
        EXPECT_EQ(b, in);
    }
}

// A last byte of 0xFF is replaced by the complement of the byte before it, so 10 FF becomes 10 EF.
// After 00 the complement is 0xFF again, and the block is flagged though it did not change. A
// single byte has no neighbour to take it from.
TEST(LastByteFix, Examples) {
    const struct {
        const char* name;
        Bytes input;
        int flagged;
        Bytes fixed;
    } cases[] = {
        {"ends in 0xFF: complement of the byte before", {1, 0x10, 0xFF}, 1, {1, 0x10, 0xEF}},
        {"00 FF keeps 0xFF but is flagged", {7, 0x00, 0xFF}, 1, {7, 0x00, 0xFF}},
        {"FF FF", {0xFF, 0xFF}, 1, {0xFF, 0x00}},
        {"only the last byte counts", {0xFF, 0xFF, 0xFE}, 0, {0xFF, 0xFF, 0xFE}},
        {"one byte is left alone", {0xFF}, 0, {0xFF}},
    };
    for (const auto& c : cases) {
        Bytes b = c.input;
        EXPECT_EQ(LastByteFixApply(b.data(), uint32_t(b.size())), c.flagged) << c.name;
        EXPECT_EQ(b, c.fixed) << c.name;
        // The flag is the only record of the change: a block may end in 10 EF by itself, so
        // undoing must depend on the flag and not on the bytes.
        if (c.flagged) {
            LastByteFixUndo(b.data(), uint32_t(b.size()));
            EXPECT_EQ(b, c.input) << c.name;
        }
    }
}

TEST(LastByteFix, UndoesEveryPair) {
    for (int before = 0; before < 256; ++before) {
        Bytes in = {0x42, uint8_t(before), 0xFF};
        Bytes b = in;
        // The flag is wanted for all 256 neighbours, including 0x00, where the bytes alone would
        // show no change.
        ASSERT_EQ(LastByteFixApply(b.data(), 3), 1);
        LastByteFixUndo(b.data(), 3);
        ASSERT_EQ(b, in) << before;
    }
}

}  // namespace
