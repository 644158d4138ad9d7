// Block checksum and password scrambling.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/checksum.h"

namespace {

// The rule, one byte at a time, as the record format states it.
uint32_t ChecksumByRule(const uint8_t* p, size_t n, uint32_t h) {
    // Each step rotates h right by one byte and XORs the input byte into the byte that arrives on
    // top. From 0xFFFFFFFF, 'a' (0x61) gives 0x9EFFFFFF, 'b' gives 0x9D9EFFFF and 'c' gives
    // 0x9C9D9EFF. With n of 0 the seed comes back unchanged.
    for (size_t i = 0; i < n; ++i) h = (h >> 8) ^ (((h ^ p[i]) & 0xFFu) << 24);
    return h;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform
// and a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

struct ChecksumCase {
    const char* name;
    // Built from a literal, so the data ends at the first zero byte; a case that needs one must
    // pass an explicit length.
    std::string data;
    uint32_t expected;
};

TEST(UpdateChecksum, KnownValues) {
    const ChecksumCase cases[] = {
        {"nothing", "", 0xFFFFFFFFu},
        {"abc", "abc", 0x9C9D9EFFu},  // the CRC-32 of abc would be 0x352441C2
        {"one byte lands in the top byte", "\x0F", 0xF0FFFFFFu},
        {"four bytes fold into a word", "\x01\x02\x03\x04", 0xFFFFFFFFu ^ 0x04030201u},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d = Bytes(c.data);
        // For the empty case both pointers are equal and may be null, and the result must be the
        // seed itself.
        EXPECT_EQ(UpdateChecksum(d.data(), d.data() + d.size(), 0xFFFFFFFFu), c.expected) << c.name;
    }
}

// Each result byte is 0xFF XOR every fourth input byte, counted from the end.
TEST(UpdateChecksum, ResultBytesAreXorsOfEveryFourthByteFromTheEnd) {
    for (size_t n : {1u, 2u, 3u, 5u, 17u, 1000u, 1027u}) {
        std::vector<uint8_t> d = RandomBytes(n, uint32_t(n));
        uint8_t lanes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        // The last input byte lands in the top lane and the one before it in the next lower. For n
        // = 5, bytes 0 and 4 share lane 3. Lanes can start at 0xFF whatever n is, because rotating
        // an all-ones seed by whole bytes does not change it.
        for (size_t back = 0; back < n; ++back) lanes[3 - back % 4] ^= d[n - 1 - back];
        uint32_t expected = uint32_t(lanes[0]) | uint32_t(lanes[1]) << 8 | uint32_t(lanes[2]) << 16 |
                            uint32_t(lanes[3]) << 24;
        EXPECT_EQ(UpdateChecksum(d.data(), d.data() + n, 0xFFFFFFFFu), expected) << "n=" << n;
    }
}

TEST(UpdateChecksum, MatchesTheByteRuleAtEveryLengthAndAlignment) {
    std::vector<uint8_t> d = RandomBytes(300, 7);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; n + offset <= 140; ++n) {
            const uint8_t* p = d.data() + offset;
            ASSERT_EQ(UpdateChecksum(p, p + n, 0xFFFFFFFFu), ChecksumByRule(p, n, 0xFFFFFFFFu))
                << "offset " << offset << " n " << n;
        }
    }
    // Three bytes beyond a multiple of four, so a long input also ends in a partial word.
    std::vector<uint8_t> big = RandomBytes((1u << 20) + 3, 11);
    EXPECT_EQ(UpdateChecksum(big.data(), big.data() + big.size(), 0xFFFFFFFFu),
              ChecksumByRule(big.data(), big.size(), 0xFFFFFFFFu));
}

TEST(UpdateChecksum, FoldsIntoAnySeedAndSplitsAnywhere) {
    std::vector<uint8_t> d = RandomBytes(61, 3);
    // The four seed bytes differ, so a wrong rotation shows, which an all-ones seed would hide.
    // After 61 bytes (15 * 4 + 1) the seed's share of the result is 0x78123456.
    const uint32_t seed = 0x12345678u;
    const uint32_t whole = UpdateChecksum(d.data(), d.data() + d.size(), seed);
    EXPECT_EQ(whole, ChecksumByRule(d.data(), d.size(), seed));
    // Both end cuts are included, so one of the two calls gets an empty range and must hand its
    // seed through.
    for (size_t cut = 0; cut <= d.size(); ++cut) {
        uint32_t h = UpdateChecksum(d.data(), d.data() + cut, seed);
        EXPECT_EQ(UpdateChecksum(d.data() + cut, d.data() + d.size(), h), whole) << "cut " << cut;
    }
}

TEST(UpdateChecksum, EveryChangedByteChangesTheResult) {
    std::vector<uint8_t> d = RandomBytes(64, 5);
    const uint32_t base = UpdateChecksum(d.data(), d.data() + d.size(), 0xFFFFFFFFu);
    for (size_t i = 0; i < d.size(); ++i) {
        // Every input byte enters exactly one result byte by XOR, so one flipped input bit flips
        // exactly one result bit. Two equal changes four bytes apart would cancel out.
        d[i] ^= 0x01;
        EXPECT_NE(UpdateChecksum(d.data(), d.data() + d.size(), 0xFFFFFFFFu), base) << i;
        // Restores the byte so that each round differs from base in a single place.
        d[i] ^= 0x01;
    }
}

// Reference scrambling: byte j with password byte j mod k.
std::vector<uint8_t> ScrambledByRule(std::vector<uint8_t> d, const std::string& password) {
    // Without this test an empty password would make the modulo below divide by zero.
    if (!password.empty())
        for (size_t j = 0; j < d.size(); ++j) d[j] ^= uint8_t(password[j % password.size()]);
    return d;
}

TEST(XorWithPassword, Examples) {
    struct Case {
        const char* name;
        std::string password;
        std::vector<uint8_t> data;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"three-byte password wraps at byte 3", "abc", std::vector<uint8_t>(7, 0), Bytes("abcabca")},
        {"xor, not replace", "\x01\x02", {0x10, 0x10, 0x10, 0xFF}, {0x11, 0x12, 0x11, 0xFD}},
        {"high bytes in the password", "\xFF\x80", {0x00, 0x00, 0x0F}, {0xFF, 0x80, 0xF0}},
        {"empty password leaves bytes", "", {1, 2, 3}, {1, 2, 3}},
        {"password longer than data", "abcdef", {0, 0}, Bytes("ab")},
    };
    for (const auto& c : cases) {
        // Scrambling works in place, so each case gets its own copy.
        std::vector<uint8_t> d = c.data;
        // The return value is the number of bytes handled, and it is the full size even when an
        // empty password changes nothing.
        EXPECT_EQ(XorWithPassword(c.password.c_str(), d.data(), uint32_t(d.size())), d.size()) << c.name;
        EXPECT_EQ(d, c.expected) << c.name;
    }
}

TEST(XorWithPassword, NothingToProcess) {
    uint8_t byte = 0x5A;
    EXPECT_EQ(XorWithPassword("key", nullptr, 10), 0u);
    EXPECT_EQ(XorWithPassword("key", &byte, 0), 0u);
    EXPECT_EQ(byte, 0x5A);
    // A null password acts like an empty one: the byte is counted but keeps its value.
    EXPECT_EQ(XorWithPassword(nullptr, &byte, 1), 1u);
    EXPECT_EQ(byte, 0x5A);
}

// Long streams, short and long passwords (the stripe and the plain loop),
// and lengths that end inside a stripe.
TEST(XorWithPassword, MatchesTheRuleAndUndoesItself) {
    std::vector<std::string> passwords = {"k", "pw7char", std::string(255, 'x'), std::string(256, 'y'),
                                          std::string(257, 'z')};
    std::string mixed;
    // The values stay in 1..255 because the password is passed as a C string and a zero would end
    // it early, while the reference uses the full size. Neighbouring characters differ, so a
    // password index that is off by one shows up.
    for (int i = 0; i < 1000; ++i) mixed.push_back(char(1 + (i * 37) % 255));
    passwords.push_back(mixed);
    for (const auto& pw : passwords) {
        for (size_t n : {1u, 3u, 1023u, 1024u, 1025u, 5000u, 70001u}) {
            std::vector<uint8_t> original = RandomBytes(n, uint32_t(n + pw.size()));
            std::vector<uint8_t> d = original;
            ASSERT_EQ(XorWithPassword(pw.c_str(), d.data(), uint32_t(n)), n);
            ASSERT_EQ(d, ScrambledByRule(original, pw)) << "password length " << pw.size() << " n " << n;
            // XOR with the same bytes cancels, provided the second call starts again at password
            // byte 0.
            XorWithPassword(pw.c_str(), d.data(), uint32_t(n));
            ASSERT_EQ(d, original);
        }
    }
}

// Two streams of one record each start at the password's first byte.
TEST(XorWithPassword, EachStreamRestartsAtTheFirstPasswordByte) {
    // Zero bytes turn into the password bytes themselves, so the output shows which positions were
    // used.
    std::vector<uint8_t> side(5, 0), payload(4, 0);
    XorWithPassword("abc", side.data(), uint32_t(side.size()));
    // The first call stopped after 'b'; if its position carried over, this one would give "cabc"
    // instead of "abca".
    XorWithPassword("abc", payload.data(), uint32_t(payload.size()));
    EXPECT_EQ(side, Bytes("abcab"));
    EXPECT_EQ(payload, Bytes("abca"));
}

}  // namespace
