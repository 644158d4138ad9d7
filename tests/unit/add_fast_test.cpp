// The fast levels (-1 .. -5): what they write is read back by everything that
// reads archives (extract, check with tests, repair, list, delete and
// compaction), whatever the kind of data; they store blocks that would not
// shrink without coding them, but not blocks that only look random byte by
// byte; they give x86 code the call filter; and the records do not depend on
// the number of threads. Under Wine these run against the Windows build.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/block_pipeline.h"
#include "archive/errors.h"
#include "archive/levels.h"
#include "archive/qvt.h"
#include "raw_archive.h"

using namespace rawarchive;

namespace {

constexpr uint32_t kMiB = 1u << 20;

bool Exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// 16-bit little-endian samples of two slow waves plus a little noise: the
// bytes look nearly random one by one (over 7 bits a byte), the samples do not.
Bytes Samples(size_t count, uint32_t seed) {
    Bytes out;
    out.reserve(2 * count);
    uint32_t r = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        r = r * 1103515245u + 12345u;
        const double wave = 9000.0 * std::sin(i * 0.011) + 5000.0 * std::sin(i * 0.0037 + seed);
        const int v = static_cast<int>(wave) + static_cast<int>((r >> 16) % 48) - 24;
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    return out;
}

// Code-like bytes: short instruction runs with near calls to a few targets,
// so that the call filter makes the displacements of one target equal.
Bytes X86Like(size_t length, uint32_t seed) {
    static const uint8_t kOps[][4] = {{0x55, 0x8B, 0xEC, 0x90}, {0x83, 0xC4, 0x08, 0x90},
                                      {0x5D, 0xC3, 0x90, 0x90}, {0x8B, 0x45, 0x08, 0x90},
                                      {0x89, 0x45, 0xFC, 0x90}, {0x33, 0xC0, 0x90, 0x90}};
    Bytes out;
    uint32_t r = seed;
    while (out.size() + 9 < length) {
        r = r * 1103515245u + 12345u;
        const uint8_t* op = kOps[(r >> 16) % 6];
        out.insert(out.end(), op, op + 4);
        // Targets spread over the code: about half the calls go forward.
        const uint32_t target = static_cast<uint32_t>(length / 16 * ((r >> 8) % 16) + 0x40);
        const uint32_t displacement = target - static_cast<uint32_t>(out.size() + 5);
        out.push_back(0xE8);
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(displacement >> (8 * b)));
    }
    out.resize(length, 0x90);
    return out;
}

Bytes Repeat(const Bytes& piece, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i) Append(out, piece);
    return out;
}

// Each byte one of two values given the byte before it: every value about
// equally often and no string repeated, yet about one bit a byte in context.
Bytes ChainOfChoices(size_t length, uint32_t seed) {
    Bytes out(length);
    uint32_t r = seed;
    uint8_t x = 0;
    for (size_t i = 0; i < length; ++i) {
        r = r * 1103515245u + 12345u;
        x = static_cast<uint8_t>(x * 5 + 3 + ((r >> 16) & 1));
        out[i] = x;
    }
    return out;
}

// All 256 byte values in a scrambled order.
Bytes Cycle() {
    Bytes out(256);
    for (int v = 0; v < 256; ++v) out[v] = static_cast<uint8_t>(v * 167 + 13);
    return out;
}

Bytes MultiBlock() {
    Bytes data = Words(1200000, 21);
    Append(data, Noise(500000, 22));
    Append(data, Bytes(300000, 0));
    Append(data, Samples(300000, 23));
    return data;
}

enum class Expect { kAny, kStored, kCoded };

struct Case {
    std::string name;
    Bytes data;
    Expect expect;
};

std::vector<Case> Cases() {
    return {
        {"empty", {}, Expect::kAny},
        {"tiny", Words(64, 5), Expect::kStored},
        {"text", Words(300000, 6), Expect::kCoded},
        {"random", Noise(300000, 7), Expect::kStored},
        {"zeros", Bytes(700000, 0), Expect::kCoded},
        {"sampled", Samples(300000, 8), Expect::kCoded},
        {"x86", X86Like(400000, 9), Expect::kCoded},
        // Random byte by byte, but the same 150 KB seven times over.
        {"repeated-noise", Repeat(Noise(150000, 10), 7), Expect::kCoded},
        {"cycle", Repeat(Cycle(), 1200), Expect::kCoded},  // every byte value, equally often
        {"chain", ChainOfChoices(1100000, 12), Expect::kCoded},
        {"small-chain", ChainOfChoices(100000, 13), Expect::kCoded},
        {"multi-block", MultiBlock(), Expect::kAny},
        {"two-mib", Words(2 * kMiB, 11), Expect::kCoded},  // ends on a block boundary
    };
}

std::vector<uint16_t> BlockFlags(const Bytes& archive, const Record& record) {
    std::vector<uint16_t> flags;
    size_t at = record.offset + record.HeaderLength();
    for (uint32_t length : record.blockLengths) {
        flags.push_back(U16(archive, at + 8));
        at += length;
    }
    return flags;
}

class FastLevelTest : public ::testing::TestWithParam<int32_t> {
protected:
    std::string MakeFile(const std::string& name, const Bytes& data) {
        const std::string path = dir.Path(name);
        WriteBytes(path, data);
        return path;
    }
    int32_t AddAt(int32_t level, const std::string& archive, const std::string& source,
                  const std::string& name, const char* password = "", const char* stop = nullptr) {
        QvtAddResult result{};
        return AddFileAtLevel(archive.c_str(), source.c_str(), name.c_str(), password, &result, stop, level);
    }
    Bytes Extract(const std::string& archive, const std::string& name, const char* password) {
        const std::string out = dir.Path("out_" + std::to_string(++extracted));
        EXPECT_EQ(0, QVT_ExtractFile(archive.c_str(), name.c_str(), out.c_str(), password)) << name;
        return ReadBytes(out);
    }

    ScratchDir dir;
    int extracted = 0;
};

TEST_P(FastLevelTest, EveryKindOfDataComesBackThroughEveryReader) {
    const int32_t level = GetParam();
    const std::vector<Case> cases = Cases();
    const std::string archive = dir.Path("a.qv");
    for (const Case& c : cases)
        ASSERT_EQ(0, AddAt(level, archive, MakeFile(c.name, c.data), c.name, "pw")) << c.name;

    const Bytes bytes = ReadBytes(archive);
    const Archive parsed = Parse(bytes);
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(cases.size(), parsed.records.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Record& r = parsed.records[i];
        EXPECT_EQ(c.data.size(), r.fileSize) << c.name;
        // 1 MiB blocks, as the default cuts them; an empty file has one empty block.
        EXPECT_EQ(c.data.empty() ? 1u : (c.data.size() + kMiB - 1) / kMiB, r.blockCount) << c.name;
        if (c.expect == Expect::kStored) {
            EXPECT_EQ(c.data.size() + 14, r.storedSize) << c.name;
        } else if (c.expect == Expect::kCoded) {
            EXPECT_LT(r.storedSize, c.data.size() * 4 / 5) << c.name;
        }
        EXPECT_EQ(c.data, Extract(archive, c.name, "pw")) << c.name;
    }

    QvtCheckResult check{};
    ASSERT_EQ(0, QVT_CheckArchiveFile(archive.c_str(), 0, 1, "pw", &check));
    EXPECT_EQ(0, check.damagedRecords);
    EXPECT_EQ(0, check.testFailures);
    EXPECT_EQ(static_cast<int32_t>(cases.size()), check.fileRecords);
    // Repair finds nothing to mend.
    QvtCheckResult repair{};
    ASSERT_EQ(0, QVT_CheckArchiveFile(archive.c_str(), 1, 1, "pw", &repair));
    EXPECT_EQ(bytes, ReadBytes(archive));

    char* list = nullptr;
    ASSERT_EQ(0, QVT_ListFile(archive.c_str(), &list));
    ASSERT_NE(nullptr, list);
    const std::string listed = list;
    std::free(list);
    for (const Case& c : cases) EXPECT_NE(std::string::npos, listed.find(c.name)) << c.name;

    ASSERT_EQ(0, QVT_DeleteFile(archive.c_str(), "text"));
    ASSERT_EQ(0, QVT_CompressArchive(archive.c_str()));
    const Archive compacted = Parse(ReadBytes(archive));
    ASSERT_TRUE(compacted.ok);
    EXPECT_EQ(cases.size() - 1, compacted.records.size());
    for (const Case& c : cases) {
        if (c.name != "text") {
            EXPECT_EQ(c.data, Extract(archive, c.name, "pw")) << c.name;
        }
    }
}

TEST_P(FastLevelTest, X86CodeGetsTheCallFilterAndShrinksMoreThanAtTheDefault) {
    const int32_t level = GetParam();
    const std::string path = MakeFile("code", X86Like(600000, 3));
    ASSERT_EQ(0, AddAt(level, dir.Path("f.qv"), path, "code"));
    ASSERT_EQ(0, AddAt(kDefaultLevel, dir.Path("d.qv"), path, "code"));
    const Bytes fastBytes = ReadBytes(dir.Path("f.qv"));
    const Archive fast = Parse(fastBytes);
    const Archive base = Parse(ReadBytes(dir.Path("d.qv")));
    ASSERT_TRUE(fast.ok);
    ASSERT_TRUE(base.ok);
    const std::vector<uint16_t> flags = BlockFlags(fastBytes, fast.records[0]);
    ASSERT_EQ(1u, flags.size());
    EXPECT_EQ(0, flags[0] & 0x8000);    // coded
    EXPECT_EQ(4, (flags[0] >> 1) & 7);  // x86 code
    EXPECT_LT(fast.records[0].storedSize, base.records[0].storedSize);
}

// Text and sampled data are neither stored nor x86 code: the fast levels'
// records of them are the default's, byte for byte (the sampled-data filter
// is found as the default finds it, whatever the block's length).
TEST_P(FastLevelTest, TextAndSampledDataGetTheDefaultsRecords) {
    const int32_t level = GetParam();
    const std::vector<Case> cases = {{"text", Words(1300000, 31), Expect::kCoded},
                                     {"sampled", Samples(300002, 32), Expect::kCoded},
                                     {"sampled-long", Samples(700001, 33), Expect::kCoded}};
    for (const Case& c : cases) {
        const std::string path = MakeFile(c.name, c.data);
        ASSERT_EQ(0, AddAt(level, dir.Path("f.qv"), path, c.name, "pw"));
        ASSERT_EQ(0, AddAt(kDefaultLevel, dir.Path("d.qv"), path, c.name, "pw"));
    }
    EXPECT_EQ(ReadBytes(dir.Path("d.qv")), ReadBytes(dir.Path("f.qv")));
}

#if defined(__SANITIZE_ADDRESS__)
// The instrumented build codes about ten times slower.
INSTANTIATE_TEST_SUITE_P(Levels, FastLevelTest, ::testing::Values(1, 5));
#else
INSTANTIATE_TEST_SUITE_P(Levels, FastLevelTest, ::testing::Values(1, 2, 3, 4, 5));
#endif

class FastLevelOnceTest : public FastLevelTest {};

// The blocks are coded on the block threads; the reader and the writer keep
// the file's order, so the records are the same for any count.
TEST_F(FastLevelOnceTest, RecordsDoNotDependOnTheThreadCount) {
    const std::string path = MakeFile("multi", MultiBlock());
    for (int threads : {1, 3}) {
        SetBlockThreads(threads);
        EXPECT_EQ(0,
                  AddAt(kFastestLevel, dir.Path("t" + std::to_string(threads) + ".qv"), path, "multi", "k"));
    }
    SetBlockThreads(0);
    const Bytes one = ReadBytes(dir.Path("t1.qv"));
    EXPECT_EQ(one, ReadBytes(dir.Path("t3.qv")));
    EXPECT_TRUE(Parse(one).ok);
}

TEST_F(FastLevelOnceTest, StopFileCancelsTheAddAndKeepsTheEntries) {
    const std::string archive = dir.Path("a.qv");
    ASSERT_EQ(0, AddAt(kFastestLevel, archive, MakeFile("first", Words(5000, 2)), "first"));
    const Bytes before = ReadBytes(archive);
    const std::string stop = MakeFile("stop", {});
    EXPECT_EQ(kAddCancelled,
              AddAt(kFastestLevel, archive, MakeFile("second", MultiBlock()), "second", "", stop.c_str()));
    EXPECT_FALSE(Exists(stop));
    EXPECT_EQ(before, ReadBytes(archive));
}

}  // namespace
