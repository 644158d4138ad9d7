// Compression levels of the add: the default level is the export's add byte
// for byte; every level's records are read by the exports (extract, check
// with tests, delete and compaction); the search levels never write more than
// the default and find the larger blocks where they pay; the fast levels store
// random-looking blocks without coding them; the choices the best level gives
// the encoder in place of the analysis's are recorded and undone. Under Wine
// these run against the Windows build of the exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/levels.h"
#include "archive/qvt.h"
#include "codec/block_codec.h"
#include "codec/block_record.h"
#include "codec/codec_context.h"
#include "raw_archive.h"

using namespace rawarchive;

namespace {

bool Exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

class AddLevelsTest : public ::testing::Test {
protected:
    std::string MakeFile(const std::string& name, const Bytes& data) {
        std::string path = dir.Path(name);
        WriteBytes(path, data);
        return path;
    }
    int32_t AddAt(int32_t level, const std::string& archive, const std::string& source,
                  const std::string& name, const char* password = "", const char* stop = nullptr) {
        QvtAddResult result{};
        return AddFileAtLevel(archive.c_str(), source.c_str(), name.c_str(), password, &result, stop, level);
    }
    Bytes Extract(const std::string& archive, const std::string& name, const char* password = "") {
        std::string out = dir.Path("out_" + std::to_string(++extractCounter));
        EXPECT_EQ(0, QVT_ExtractFile(archive.c_str(), name.c_str(), out.c_str(), password)) << name;
        return ReadBytes(out);
    }

    ScratchDir dir;
    int extractCounter = 0;
};

// A file of 1.1 MiB whose kind changes: text, then x86-like code, then noise.
Bytes MixedFile() {
    Bytes data = Words(520000, 3);
    Bytes code;
    for (uint32_t i = 0; code.size() < 300000; ++i) {
        const uint8_t call[] = {
            0x55, 0x8B, 0xEC, 0xE8, static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i >> 5), 0, 0, 0x83,
            0xC4, 0x08, 0x5D, 0xC3};
        code.insert(code.end(), call, call + sizeof call);
    }
    Append(data, code);
    Append(data, Noise(333000, 4));
    return data;
}

struct Source {
    std::string name;
    Bytes data;
};

std::vector<Source> Sources() {
    return {{"empty", {}},
            {"tiny", Words(64, 5)},
            {"small", Words(65, 6)},
            {"mib", Words(0x100000, 7)},
            {"mixed", MixedFile()}};
}

uint32_t StoredSizeOf(const Archive& a, const std::string& name) {
    for (const Record& r : a.records)
        if (r.name == name) return r.storedSize;
    return 0;
}

TEST_F(AddLevelsTest, DefaultLevelWritesTheExportsArchive) {
    const std::string viaExport = dir.Path("export.qv");
    const std::string viaLevel = dir.Path("level.qv");
    for (const Source& s : Sources()) {
        const std::string path = MakeFile(s.name, s.data);
        QvtAddResult result{};
        ASSERT_EQ(0, QVT_AddFile(viaExport.c_str(), path.c_str(), s.name.c_str(), "pw", &result, nullptr));
        ASSERT_EQ(0, AddAt(kDefaultLevel, viaLevel, path, s.name, "pw"));
    }
    EXPECT_EQ(ReadBytes(viaExport), ReadBytes(viaLevel));
}

class EveryLevelTest : public AddLevelsTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(EveryLevelTest, ExportsReadTheRecordsAndCompactionKeepsThem) {
    const int32_t level = GetParam();
    const std::vector<Source> sources = Sources();
    const std::string archive = dir.Path("a.qv");
    const std::string reference = dir.Path("default.qv");
    for (const Source& s : sources) {
        const std::string path = MakeFile(s.name, s.data);
        ASSERT_EQ(0, AddAt(level, archive, path, s.name, "secret")) << s.name;
        if (level > kDefaultLevel) {
            ASSERT_EQ(0, AddAt(kDefaultLevel, reference, path, s.name, "secret"));
        }
    }
    const Archive parsed = Parse(ReadBytes(archive));
    ASSERT_TRUE(parsed.ok);  // every record's blocks fill its payload exactly
    ASSERT_EQ(sources.size(), parsed.records.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(sources[i].data.size(), parsed.records[i].fileSize) << sources[i].name;
        EXPECT_EQ(sources[i].data, Extract(archive, sources[i].name, "secret")) << sources[i].name;
    }
    if (level > kDefaultLevel) {
        const Archive base = Parse(ReadBytes(reference));
        for (const Source& s : sources) {
            EXPECT_LE(StoredSizeOf(parsed, s.name), StoredSizeOf(base, s.name)) << s.name;
        }
    }

    QvtCheckResult check{};
    ASSERT_EQ(0, QVT_CheckArchiveFile(archive.c_str(), 0, 1, "secret", &check));
    EXPECT_EQ(0, check.damagedRecords);
    EXPECT_EQ(0, check.testFailures);
    EXPECT_EQ(static_cast<int32_t>(sources.size()), check.fileRecords);

    // A wrong password fails the test of the coded entries.
    QvtCheckResult wrong{};
    QVT_CheckArchiveFile(archive.c_str(), 0, 1, "wrong", &wrong);
    EXPECT_GT(wrong.testFailures, 0);

    ASSERT_EQ(0, QVT_DeleteFile(archive.c_str(), "mib"));
    ASSERT_EQ(0, QVT_CompressArchive(archive.c_str()));
    const Archive compacted = Parse(ReadBytes(archive));
    ASSERT_TRUE(compacted.ok);
    EXPECT_EQ(sources.size() - 1, compacted.records.size());
    EXPECT_EQ(sources[4].data, Extract(archive, "mixed", "secret"));
}

#if defined(__SANITIZE_ADDRESS__)
// The instrumented build codes about ten times slower: the fastest, the
// default and the best level stand for the others there.
INSTANTIATE_TEST_SUITE_P(Levels, EveryLevelTest, ::testing::Values(1, 6, 9));
#else
INSTANTIATE_TEST_SUITE_P(Levels, EveryLevelTest, ::testing::Values(1, 3, 5, 6, 7, 8, 9));
#endif

// Repeated text gains most from one large block: the search levels take a
// single block for a file of 1.5 MiB that the default cuts in two.
TEST_F(AddLevelsTest, SearchLevelsTakeLargerBlocksWhereTheyPay) {
    Bytes page = Words(20000, 9);
    Bytes data;
    while (data.size() < 1500000) Append(data, page);
    const std::string path = MakeFile("repeated", data);
    ASSERT_EQ(0, AddAt(kDefaultLevel, dir.Path("d.qv"), path, "r"));
    ASSERT_EQ(0, AddAt(7, dir.Path("s.qv"), path, "r"));
    const Archive base = Parse(ReadBytes(dir.Path("d.qv")));
    const Archive searched = Parse(ReadBytes(dir.Path("s.qv")));
    ASSERT_TRUE(base.ok);
    ASSERT_TRUE(searched.ok);
    EXPECT_EQ(2u, base.records[0].blockCount);
    EXPECT_EQ(1u, searched.records[0].blockCount);
    EXPECT_LT(searched.records[0].storedSize, base.records[0].storedSize);
    EXPECT_EQ(data, Extract(dir.Path("s.qv"), "r"));
}

// Noise is stored by the fast level without sorting. Bytes that hold every
// value equally often only look random one by one: these repeat every 256
// bytes, and the fast level codes them as the default does.
TEST_F(AddLevelsTest, FastLevelStoresNoiseUncodedButCodesBytesThatOnlyLookRandom) {
    Bytes cycle = Noise(256, 12);
    for (int v = 0; v < 256; ++v) cycle[v] = static_cast<uint8_t>(v * 167 + 13);  // a permutation
    Bytes data;
    while (data.size() < 300000) Append(data, cycle);
    const Bytes noise = Noise(300000, 13);
    const std::string path = MakeFile("cycle", data);
    ASSERT_EQ(0, AddAt(kFastestLevel, dir.Path("f.qv"), path, "c"));
    ASSERT_EQ(0, AddAt(kFastestLevel, dir.Path("f.qv"), MakeFile("noise", noise), "n"));
    ASSERT_EQ(0, AddAt(kDefaultLevel, dir.Path("d.qv"), path, "c"));
    const Archive fast = Parse(ReadBytes(dir.Path("f.qv")));
    const Archive base = Parse(ReadBytes(dir.Path("d.qv")));
    ASSERT_TRUE(fast.ok);
    ASSERT_TRUE(base.ok);
    EXPECT_EQ(noise.size() + 14, fast.records[1].storedSize);  // one stored block
    EXPECT_LT(base.records[0].storedSize, data.size() / 20);
    EXPECT_LT(fast.records[0].storedSize, data.size() / 20);
    EXPECT_EQ(data, Extract(dir.Path("f.qv"), "c"));
    EXPECT_EQ(noise, Extract(dir.Path("f.qv"), "n"));
}

// The candidates are coded on several threads; the records must not depend on
// how many.
TEST_F(AddLevelsTest, BestLevelWritesTheSameRecordsOnAnyNumberOfThreads) {
    const std::string path = MakeFile("mixed", MixedFile());
    for (unsigned threads : {1u, 4u}) {
        levelThreads = threads;
        const std::string archive = dir.Path("t" + std::to_string(threads) + ".qv");
        EXPECT_EQ(0, AddAt(kBestLevel, archive, path, "mixed"));
    }
    levelThreads = 0;
    EXPECT_EQ(ReadBytes(dir.Path("t1.qv")), ReadBytes(dir.Path("t4.qv")));
}

TEST_F(AddLevelsTest, LevelOutsideTheRangeIsRejectedBeforeTheArchiveIsTouched) {
    const std::string path = MakeFile("x", Words(1000, 1));
    for (int32_t level : {0, 10, -1}) {
        EXPECT_EQ(kInvalidArgument, AddAt(level, dir.Path("none.qv"), path, "x")) << level;
        EXPECT_FALSE(Exists(dir.Path("none.qv")));
    }
    // The next export add is at the default level again.
    ASSERT_EQ(0, AddAt(9, dir.Path("nine.qv"), path, "x"));
    QvtAddResult result{};
    ASSERT_EQ(0, QVT_AddFile(dir.Path("export.qv").c_str(), path.c_str(), "x", "", &result, nullptr));
    ASSERT_EQ(0, AddAt(kDefaultLevel, dir.Path("level.qv"), path, "x"));
    EXPECT_EQ(ReadBytes(dir.Path("export.qv")), ReadBytes(dir.Path("level.qv")));
}

TEST_F(AddLevelsTest, StopFileCancelsASearchLevelAddAndKeepsTheEntries) {
    const std::string archive = dir.Path("a.qv");
    const std::string first = MakeFile("first", Words(5000, 2));
    ASSERT_EQ(0, AddAt(9, archive, first, "first"));
    const Bytes before = ReadBytes(archive);
    const std::string stop = MakeFile("stop", {});
    EXPECT_EQ(kAddCancelled,
              AddAt(9, archive, MakeFile("second", Words(200000, 3)), "second", "", stop.c_str()));
    EXPECT_FALSE(Exists(stop));
    EXPECT_EQ(before, ReadBytes(archive));
}

// 16-bit mono samples of plucked strings (decaying harmonics) over a little
// noise of up to +-noise/2: sampled data whose layout the detector does not
// see.
Bytes Samples(size_t count, uint32_t seed, int noise = 256) {
    const Bytes random = Noise(count, seed);
    const double pitches[] = {196.0, 233.1, 261.6, 311.1, 349.2, 392.0, 466.2, 523.3};
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        const double t = i / 22050.0;
        const int note = static_cast<int>(t * 3);
        const double f = pitches[(note * 5 + 1) % 8];
        const double envelope = std::exp(-5.0 * (t * 3 - note));
        double v = 0;
        for (int k : {1, 2, 3, 5}) v += std::sin(2 * 3.14159265358979 * f * k * 1.001 * t) / k;
        const auto s = static_cast<int16_t>(9000 * envelope * v + (random[i] % noise - noise / 2));
        out.push_back(static_cast<uint8_t>(s & 0xFF));
        out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

// Text whose runs make the run-length filter emit the bytes 249 and 250,
// which the text transform turns into the trigram codes.
Bytes TextWithHighRuns() {
    Bytes data = Words(150000, 21);
    for (size_t at = 1000; at + 40 < data.size(); at += 9000) {
        for (size_t k = 0; k < 20; ++k) data[at + k] = 247;
        data[at + 20] = 248;
        for (size_t k = 21; k < 40; ++k) data[at + k] = 'q';
    }
    return data;
}

struct ChoiceCase {
    const char* name;
    Bytes data;
    int32_t option;
    int32_t runLength;
    int32_t trigram;
    int32_t delta;
    // Flags the record must carry: -1 where the case does not say.
    int expectRunLength;
    int expectKind;
    int expectTrigram;
    int expectDelta;
};

// The search levels give the encoder the run-length, trigram and delta
// choices instead of the analysis: the record says what was done and decodes
// to the block, also where the choice cannot be honoured as asked.
TEST(EncoderChoicesTest, GivenChoicesAreRecordedAndUndone) {
    Bytes runs = Words(200000, 22);
    for (size_t at = 500; at + 700 < runs.size(); at += 50000)
        std::fill(runs.begin() + at, runs.begin() + at + 700, 'z');
    const Bytes text = Words(200000, 23);
    const Bytes samples = Samples(100000, 24, 8);
    const std::vector<ChoiceCase> cases = {
        {"runs kept whole", runs, 0, 0, -1, -1, 0, 0, 0, 0},
        {"runs shortened", runs, 0, 1, -1, -1, 1, 0, 0, 0},
        {"text without trigrams", text, 1, -1, 0, -1, -1, 1, 0, 0},
        {"text with trigrams", text, 1, -1, 1, -1, -1, 1, 1, 0},
        {"trigrams only on text", runs, 0, -1, 1, -1, -1, 0, 0, 0},
        // The run counts become trigram codes: the substitution must stand down.
        {"trigram codes already there", TextWithHighRuns(), 1, 1, 1, -1, 1, 1, 0, 0},
        {"samples, no delta", samples, 0, -1, -1, 0, -1, 0, 0, 0},
        {"samples, delta 1", samples, 0, -1, -1, 1, -1, 2, 0, 1},
        {"samples, delta 2", samples, 0, -1, -1, 2, -1, 2, 0, 2},
        {"samples, delta 3", samples, 0, -1, -1, 3, -1, 2, 0, 3},
        {"samples, delta 4", samples, 0, -1, -1, 4, -1, 2, 0, 4},
        {"samples, delta 5", samples, 1, 0, -1, 5, 0, 2, 0, 5},
        {"delta not on text", text, 1, -1, -1, 2, -1, 1, -1, 0},
    };
    for (const ChoiceCase& c : cases) {
        CodecContext codec;
        codec.blockAnalysisOption = c.option;
        codec.deltaDetectionOn = 1;
        codec.runLengthChoice = c.runLength;
        codec.trigramChoice = c.trigram;
        codec.deltaChoice = c.delta;
        Bytes record;
        ASSERT_GT(EncodeBlock(codec, c.data.data(), uint32_t(c.data.size()), "pw", &record), 0) << c.name;
        BlockRecordView view{};
        ParseRecordHead(record.data(), &view);
        ASSERT_EQ(0, view.flags & kFlagStored) << c.name;  // flags of a stored record would say nothing
        if (c.expectRunLength >= 0) {
            EXPECT_EQ(c.expectRunLength, view.flags & kFlagRunLength) << c.name;
        }
        if (c.expectKind >= 0) {
            EXPECT_EQ(c.expectKind, (view.flags >> kFlagDataKindShift) & 7) << c.name;
        }
        if (c.expectTrigram >= 0) {
            EXPECT_EQ(c.expectTrigram != 0, (view.flags & kFlagTrigram) != 0) << c.name;
        }
        if (c.expectDelta >= 0) {
            EXPECT_EQ(c.expectDelta, (view.flags >> kFlagDeltaModeShift) & 7) << c.name;
        }

        CodecContext decoder;
        Bytes block;
        size_t consumed = 0;
        ASSERT_EQ(int64_t(c.data.size()),
                  DecodeBlock(decoder, record.data(), record.size(), "pw", &block, &consumed))
            << c.name;
        EXPECT_EQ(record.size(), consumed) << c.name;
        EXPECT_EQ(c.data, block) << c.name;
    }
}

std::string ListText(const std::string& archive) {
    char* text = nullptr;
    EXPECT_EQ(0, QVT_ListFile(archive.c_str(), &text));
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

// The original length of the block in the first record of an entry.
int64_t FirstBlockLength(const Bytes& archive, const Record& record, const char* password) {
    const size_t at = record.offset + record.HeaderLength();
    CodecContext codec;
    Bytes block;
    size_t consumed = 0;
    return DecodeBlock(codec, archive.data() + at, record.blockLengths[0], password, &block, &consumed);
}

// What the best level writes is read everywhere: extraction, the entries'
// test and the check, listing, deletion and compaction, for inputs that take
// its different records (delta-filtered samples, stored noise rebuilt when
// written, several blocks of changing content, a first segment of 15 MiB in
// one block), each never larger than the default's.
TEST_F(AddLevelsTest, BestLevelRecordsReadBackEverywhere) {
    std::vector<Source> sources = {
        {"samples", Samples(400000, 31)}, {"noise", Noise(1300000, 32)}, {"mixed", MixedFile()}};
    Bytes noisyText = Words(700000, 33);
    Append(noisyText, Noise(600000, 34));
    Append(noisyText, Words(900000, 35));
    sources.push_back({"text and noise", noisyText});
#if !defined(__SANITIZE_ADDRESS__)
    // Two segments: the repeated words code best as one block of 15 MiB.
    Bytes large;
    const Bytes page = Words(150000, 36);
    while (large.size() < 0xF00000 + 700000) Append(large, page);
    sources.push_back({"large", large});
#endif
    const std::string archive = dir.Path("best.qv");
    const std::string reference = dir.Path("default.qv");
    for (const Source& s : sources) {
        const std::string path = MakeFile(s.name, s.data);
        ASSERT_EQ(0, AddAt(kBestLevel, archive, path, s.name, "key")) << s.name;
        ASSERT_EQ(0, AddAt(kDefaultLevel, reference, path, s.name, "key")) << s.name;
    }
    const Bytes bytes = ReadBytes(archive);
    const Archive best = Parse(bytes);
    const Archive base = Parse(ReadBytes(reference));
    ASSERT_TRUE(best.ok);
    ASSERT_TRUE(base.ok);
    ASSERT_EQ(sources.size(), best.records.size());
    const std::string list = ListText(archive);
    for (size_t i = 0; i < sources.size(); ++i) {
        const Source& s = sources[i];
        EXPECT_LE(best.records[i].storedSize, base.records[i].storedSize) << s.name;
        EXPECT_EQ(s.data, Extract(archive, s.name, "key")) << s.name;
        const std::string line = "<FN>" + s.name + "</FN>";
        const size_t at = list.find(line);
        ASSERT_NE(std::string::npos, at) << s.name;
        const std::string sizes = "<OS>" + std::to_string(s.data.size()) + "</OS><CS>" +
                                  std::to_string(best.records[i].Length()) + "</CS>";
        EXPECT_EQ(at + line.size() + list.substr(at + line.size()).find("<OS>"), list.find(sizes, at))
            << s.name;
    }
    EXPECT_LT(best.records[0].storedSize, base.records[0].storedSize);  // the delta filter pays on samples
#if !defined(__SANITIZE_ADDRESS__)
    const Record& big = best.records.back();
    EXPECT_EQ(2u, big.blockCount);
    EXPECT_EQ(int64_t(0xF00000), FirstBlockLength(bytes, big, "key"));
#endif

    QvtCheckResult check{};
    ASSERT_EQ(0, QVT_CheckArchiveFile(archive.c_str(), 0, 1, "key", &check));
    EXPECT_EQ(0, check.damagedRecords);
    EXPECT_EQ(0, check.testFailures);
    EXPECT_EQ(static_cast<int32_t>(sources.size()), check.fileRecords);

    ASSERT_EQ(0, QVT_DeleteFile(archive.c_str(), "samples"));
    ASSERT_EQ(0, QVT_CompressArchive(archive.c_str()));
    ASSERT_TRUE(Parse(ReadBytes(archive)).ok);
    for (size_t i = 1; i < sources.size(); ++i)
        EXPECT_EQ(sources[i].data, Extract(archive, sources[i].name, "key")) << sources[i].name;
}

// A file of code and then of text: the best level ends a block where the one
// kind gives way to the other, although no block size of the search starts
// there, and the text takes one block to the end.
TEST_F(AddLevelsTest, BestLevelCutsWhereTheKindOfContentChanges) {
    Bytes data;
    for (uint32_t i = 0; data.size() < 0x100000; ++i) {
        const uint8_t call[] = {
            0x55, 0x8B, 0xEC, 0xE8, static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i >> 5), 0, 0, 0x83,
            0xC4, 0x08, 0x5D, 0xC3};
        data.insert(data.end(), call, call + sizeof call);
    }
    data.resize(0x100000);
    const Bytes page = Words(30000, 41);
    while (data.size() < 0x100000 + 0x280000) Append(data, page);
    data.resize(0x100000 + 0x280000);
    const std::string path = MakeFile("code then text", data);
    ASSERT_EQ(0, AddAt(kBestLevel, dir.Path("b.qv"), path, "c"));
    ASSERT_EQ(0, AddAt(kDefaultLevel, dir.Path("d.qv"), path, "c"));
    const Bytes bytes = ReadBytes(dir.Path("b.qv"));
    const Archive best = Parse(bytes);
    const Archive base = Parse(ReadBytes(dir.Path("d.qv")));
    ASSERT_TRUE(best.ok);
    ASSERT_TRUE(base.ok);
    EXPECT_LT(best.records[0].storedSize, base.records[0].storedSize);
    std::vector<int64_t> lengths;
    size_t at = best.records[0].offset + best.records[0].HeaderLength();
    for (uint32_t length : best.records[0].blockLengths) {
        CodecContext codec;
        Bytes block;
        size_t consumed = 0;
        lengths.push_back(DecodeBlock(codec, bytes.data() + at, length, "", &block, &consumed));
        at += length;
    }
    EXPECT_EQ((std::vector<int64_t>{0x100000, 0x280000}), lengths);
    EXPECT_EQ(data, Extract(dir.Path("b.qv"), "c"));
}

}  // namespace
