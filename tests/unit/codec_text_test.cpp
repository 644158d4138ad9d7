// Text transform and trigram substitution.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/filters.h"
#include "codec/text_transform.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes TextEncoded(const Bytes& in) {
    // The size is computed apart for an empty block because 2 * 0 - 1 would wrap to a huge size_t.
    // Otherwise the room is exactly the largest growth: each byte may take two codes except the
    // last, which takes one.
    Bytes out(in.empty() ? 0 : 2 * in.size() - 1);
    uint32_t n = TextEncode(in.data(), out.data(), uint32_t(in.size()));
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}
// Takes the codes by value because TextDecode writes the bytes over them. The caller's vector
// stays intact and can be compared or decoded again afterwards.
Bytes TextDecoded(Bytes codes) {
    uint32_t n = TextDecode(codes.data(), uint32_t(codes.size()));
    EXPECT_LE(n, codes.size());
    codes.resize(n);
    return codes;
}

// The text order table, row by row.
std::vector<std::pair<int, int>> OrderTable() {
    // Each pair is {byte value, code}. The first rows are closed cycles, such as 10 to 31 to 32
    // and back to 10, so they permute values among themselves.
    std::vector<std::pair<int, int>> t = {
        {10, 31}, {31, 32}, {32, 10}, {30, 96}, {96, 30}, {35, 44}, {44, 45}, {45, 35},
        {36, 59}, {59, 36}, {37, 58}, {58, 37}, {38, 63}, {63, 38}, {61, 62}, {62, 61},
    };
    // A letter's place in this string sets its code, counted from 65 for capitals and 97 for small
    // letters. H is at index 10, so 'H' gives 75 and 'h' gives 107.
    const std::string order = "AEIOUBCDGFHRLSMNPQJKTWVXYZ";
    for (int i = 0; i < 26; ++i) {
        t.push_back({order[i], 65 + i});
        t.push_back({order[i] + 32, 97 + i});
    }
    // Values 123 to 248 move up by seven and 249 to 255 drop into the gap, so codes 123 to 129
    // stand for 249 to 255. TrigramEncode uses the same seven codes for its groups.
    for (int v = 123; v <= 248; ++v) t.push_back({v, v + 7});
    for (int v = 249; v <= 255; ++v) t.push_back({v, v - 126});
    // These values keep their own code. The list is not complete: 1 and 48, for instance, are in
    // no row, so the permutation check has to cover them.
    for (int v : {0, 9, 11, 29, 33, 34, 39, 43, 46, 57, 60, 64, 91, 95}) t.push_back({v, v});
    return t;
}

// A lone byte is also the final byte of its block, which gets no escape and no inserted space.
// That is why even a capital or byte 30 shows its bare table code here.
TEST(TextEncode, OneByteBlocksGiveTheTableCode) {
    for (const auto& [value, code] : OrderTable()) {
        Bytes in = {uint8_t(value)};
        EXPECT_EQ(TextEncoded(in), Bytes{uint8_t(code)}) << "value " << value;
        EXPECT_EQ(TextDecoded({uint8_t(code)}), in) << "code " << code;
    }
    // The whole table is a permutation.
    std::set<uint8_t> codes;
    for (int v = 0; v < 256; ++v) codes.insert(TextEncoded({uint8_t(v)})[0]);
    EXPECT_EQ(codes.size(), 256u);
}

// Fixed codes catch a mistake made alike in both directions, which a round trip would miss. A
// capital before the end becomes 96 and its small letter's code: 'H' gives 96, 107. After a line
// feed, a small letter or space gets an extra 10 in front. Byte 30 also has code 96, so before the
// end it is followed by 61 to tell it from an escape.
TEST(TextEncode, Examples) {
    const struct {
        const char* name;
        Bytes input;
        Bytes encoded;
    } cases[] = {
        {"Hello", B("Hello"), {96, 107, 98, 109, 109, 100}},
        {"HELLO: the final capital is plain", B("HELLO"), {96, 107, 96, 98, 96, 109, 96, 109, 68}},
        {"line feed, small a", B("\na"), {31, 10, 97}},
        {"line feed, space", B("\n "), {31, 10, 10}},
        {"line feed, capital, small", B("\nAb"), {31, 96, 97, 102}},
        {"line feed, final capital", B("\nA"), {31, 65}},
        {"byte 30, small x", {30, 'x'}, {96, 61, 120}},
        {"byte 96 alone", {96}, {30}},
        {"final byte 30 is plain", {'a', 30}, {97, 96}},
        {"line feed last", B("a\n"), {97, 31}},
        {"line feed before a digit or line feed", B("\n1\n\nz"), {31, '1', 31, 31, 10, 122}},
        {"text line",
         B("The cat.\n  ok"),
         {96, 117, 107, 98, 10, 103, 97, 117, 46, 31, 10, 10, 10, 100, 116}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextEncoded(c.input), c.encoded) << c.name;
        EXPECT_EQ(TextDecoded(c.encoded), c.input) << c.name;
    }
}

// Mixes capitals, line feeds and the bytes whose codes clash with the escape. The final resize may
// cut a piece short, so blocks also end right after a line feed or inside a run of capitals.
Bytes TextLike(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const std::string pieces[] = {"the ", "The ", "\n", "\n ", "\nA",  "\na",  "HELLO", "x", " ", "\x1e",
                                  "`",    "\n\n", "Z",  "e",   "\r\n", "\xff", "\x1f",  "{", "|"};
    Bytes v;
    while (v.size() < n) {
        const std::string& p = pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        v.insert(v.end(), p.begin(), p.end());
    }
    v.resize(n);
    return v;
}

TEST(TextEncode, RoundTrips) {
    std::vector<Bytes> inputs;
    // With v on both sides of w, each block tests v before w, w before v, and v as the final byte,
    // where the escape rules differ.
    for (int v = 0; v < 256; ++v)
        for (int w : {0, 10, 30, 32, 65, 96, 97, 255}) inputs.push_back({uint8_t(v), uint8_t(w), uint8_t(v)});
    // Multiplying the seed by 8 and adding n from 1 to 8 gives each pair of length and seed its
    // own random sequence.
    for (size_t n = 1; n <= 8; ++n)
        for (uint32_t seed = 0; seed < 50; ++seed) inputs.push_back(TextLike(n, seed * 8 + uint32_t(n)));
    for (uint32_t seed = 0; seed < 5; ++seed) inputs.push_back(TextLike(100000 + seed, seed));
    std::mt19937 rng(3);
    Bytes random(70001);
    for (auto& b : random) b = uint8_t(rng());
    inputs.push_back(random);
    Bytes capitals(5000, 'Q');
    inputs.push_back(capitals);  // the worst growth: 2 * length - 1
    for (const auto& in : inputs) {
        Bytes enc = TextEncoded(in);
        ASSERT_LE(enc.size(), 2 * in.size() - 1);
        ASSERT_EQ(TextDecoded(enc), in);
    }
    // The first 4999 capitals take two codes and the last takes one, 9999 in all, so the bound is
    // reached exactly.
    EXPECT_EQ(TextEncoded(capitals).size(), 2 * capitals.size() - 1);
}

// Arbitrary codes decode in place without reading or writing beyond them.
TEST(TextDecode, ArbitraryCodesStayInsideTheBlock) {
    const struct {
        const char* name;
        Bytes codes;
        Bytes decoded;
    } cases[] = {
        {"ends after an escape and its letter", {97, 96, 97}, {'a', 'A'}},
        {"ends after an inserted space", {31, 10}, {'\n'}},
        {"ends on an escape", {97, 96}, {'a', 30}},
    };
    // The first two rows are codes TextEncode would not give: "aA" encodes as 97, 65 and a lone
    // line feed as 31. The decoder must still stop cleanly when the block ends right after the
    // pair.
    for (const auto& c : cases) EXPECT_EQ(TextDecoded(c.codes), c.decoded) << c.name;
    std::mt19937 rng(8);
    const uint8_t nasty[] = {96, 10, 31, 97, 65};
    for (int round = 0; round < 2000; ++round) {
        Bytes codes(1 + rng() % 40);
        // Half the codes come from the escape, the space, the line feed and two letters, so
        // escapes and dropped spaces often fall at the very end of the block.
        for (auto& b : codes) b = (rng() % 2) ? nasty[rng() % 5] : uint8_t(rng());
        Bytes copy = codes;  // exactly sized: the sanitizer sees any stray access
        uint32_t n = TextDecode(copy.data(), uint32_t(copy.size()));
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, codes.size());
    }
}

struct TrigramCase {
    const char* name;
    Bytes input;
    Bytes encoded;
};

// A group is replaced where more than three bytes remain from its start. In the first row 0x79
// begins the last three bytes and stays; one byte more and it becomes 128. In the greedy row 123
// consumes 0x61, so the group 0x61 0x70 0x68 can no longer form.
TEST(Trigram, Examples) {
    const TrigramCase cases[] = {
        {"a group within the last three bytes stays",
         {0x75, 0x6B, 0x62, 0x79, 0x64, 0x65},
         {129, 0x79, 0x64, 0x65}},
        {"one more byte lets both groups go", {0x75, 0x6B, 0x62, 0x79, 0x64, 0x65, 0x71}, {129, 128, 0x71}},
        {"a two-byte group", {0x76, 0x61, 0x77, 0x78}, {123, 0x77, 0x78}},
        {"greedy from the left", {0x76, 0x61, 0x70, 0x68, 0x71}, {123, 0x70, 0x68, 0x71}},
        {"every group",
         {0x76, 0x61, 0x63, 0x6E, 0x6B, 0x61, 0x77, 0x61, 0x70, 0x68, 0x6A,
          0x64, 0x6C, 0x79, 0x64, 0x65, 0x75, 0x6B, 0x62, 0x00, 0x00, 0x00},
         {123, 124, 125, 126, 127, 128, 129, 0x00, 0x00, 0x00}},
        {"near misses are copied",
         {0x76, 0x62, 0x6B, 0x61, 0x78, 0x63, 0x6F, 0x00, 0x00, 0x00},
         {0x76, 0x62, 0x6B, 0x61, 0x78, 0x63, 0x6F, 0x00, 0x00, 0x00}},
        {"three bytes are never replaced", {0x76, 0x61, 0x77}, {0x76, 0x61, 0x77}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        Bytes b = c.input;
        // Encoding runs in place, as a group of two or three bytes shrinks to one code. Decoding
        // grows the data and therefore needs a separate output area.
        uint32_t n = TrigramEncode(b.data(), b.data() + b.size());
        b.resize(n);
        EXPECT_EQ(b, c.encoded) << c.name;
        Bytes out(c.input.size());
        // The output area is exactly the original length, so filling it to the last byte must not
        // count as overflow.
        uint32_t m = TrigramDecode(c.encoded.data(), out.data(), c.encoded.data() + c.encoded.size(),
                                   out.data() + out.size());
        ASSERT_EQ(m, c.input.size()) << c.name;
        EXPECT_EQ(out, c.input) << c.name;
    }
}

TEST(Trigram, RoundTripsTextEncodedData) {
    for (uint32_t seed = 0; seed < 30; ++seed) {
        // The piece "the " encodes to 117, 107, 98 and a space code, and those first three are the
        // group for code 129, so substitution does take place here.
        Bytes text = TextLike(1 + seed * 997, seed);
        for (auto& b : text)
            if (b >= 249) b = 'k';  // their codes are the trigram codes
        const std::string words = "java dlanc kaw aph jdl yde ukb";
        text.insert(text.end(), words.begin(), words.end());
        Bytes enc = TextEncoded(text);
        Bytes sub = enc;
        uint32_t n = TrigramEncode(sub.data(), sub.data() + sub.size());
        ASSERT_LE(n, enc.size());
        sub.resize(n);
        Bytes out(enc.size());
        // The steps are undone in reverse order: trigrams first, giving back the text codes, then
        // the text transform.
        ASSERT_EQ(TrigramDecode(sub.data(), out.data(), sub.data() + n, out.data() + out.size()), enc.size());
        ASSERT_EQ(out, enc);
        ASSERT_EQ(TextDecoded(out), text);
    }
}

// Short blocks drawn from the group bytes: every length, groups at the edge.
TEST(Trigram, ShortBlocksRoundTrip) {
    // Exactly the bytes that occur in the seven groups, so random draws often form whole or
    // overlapping groups. All lie below 123, so none can be mistaken for a group code.
    const uint8_t alphabet[] = {0x61, 0x62, 0x63, 0x64, 0x65, 0x68, 0x6A, 0x6B,
                                0x6C, 0x6E, 0x70, 0x75, 0x76, 0x77, 0x79};
    std::mt19937 rng(5);
    for (size_t n = 0; n <= 8; ++n) {
        for (int round = 0; round < 300; ++round) {
            Bytes in(n);
            for (auto& b : in) b = alphabet[rng() % sizeof alphabet];
            Bytes sub = in;
            uint32_t m = TrigramEncode(sub.data(), sub.data() + sub.size());
            ASSERT_LE(m, n);
            ASSERT_GE(m, std::min<size_t>(n, 3));  // the last three bytes always stay
            Bytes out(n);
            ASSERT_EQ(TrigramDecode(sub.data(), out.data(), sub.data() + m, out.data() + n), n);
            ASSERT_EQ(out, in);
        }
    }
}

TEST(Trigram, DecodeRefusesOutputBeyondTheArea) {
    // The lengths are 1 + 3 + 1 + 2. Capacity 7 must succeed, while 6 must be refused outright and
    // not give a shortened result.
    const Bytes codes = {0x41, 125, 0x42, 123};  // expands to 7 bytes
    for (size_t capacity = 0; capacity <= 8; ++capacity) {
        Bytes out(capacity);
        uint32_t n =
            TrigramDecode(codes.data(), out.data(), codes.data() + codes.size(), out.data() + capacity);
        if (capacity >= 7)
            EXPECT_EQ(n, 7u) << capacity;
        else
            EXPECT_EQ(n, kFilterOverflow) << capacity;
    }
    std::mt19937 rng(21);
    for (int round = 0; round < 2000; ++round) {
        Bytes in(1 + rng() % 100);
        // Half the bytes are at least group codes 123 to 129, so up to 100 codes can expand to 300
        // bytes. With capacities from 0 to 299, both fitting and overflowing blocks occur.
        for (auto& b : in) b = (rng() % 2) ? uint8_t(123 + rng() % 7) : uint8_t(rng());
        const size_t capacity = rng() % 300;
        // The decoder is told the area ends at capacity, and the 16 bytes beyond are guards. A
        // write past the end changes a guard and fails the test even without a sanitizer, also
        // when overflow is reported.
        Bytes area(capacity + 16, 0x5A);
        uint32_t n = TrigramDecode(in.data(), area.data(), in.data() + in.size(), area.data() + capacity);
        ASSERT_TRUE(n == kFilterOverflow || n <= capacity);
        for (size_t i = capacity; i < area.size(); ++i) ASSERT_EQ(area[i], 0x5A);
    }
}

}  // namespace
