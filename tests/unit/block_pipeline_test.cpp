// Blocks on several threads: the archive and the files written are the same
// bytes for every thread count, errors are those of one thread, and the
// exports may be called from several threads at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/batch.h"
#include "archive/block_pipeline.h"
#include "archive/block_stream.h"
#include "archive/levels.h"
#include "archive/operations.h"
#include "archive/qvt.h"
#include "archive/session.h"
#include "archive/state.h"
#include "archive_fixture.h"
#include "codec/block_codec.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

using namespace fixture;

namespace {

constexpr uint32_t kSmallBlock = 0x10000;
// The sanitizer builds code ten times slower: they leave out the largest
// inputs, whose paths the smaller ones cover.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// The thread count for one test; the default comes back at its end.
struct Threads {
    explicit Threads(int n) { SetBlockThreads(n); }
    ~Threads() { SetBlockThreads(0); }
};

// The level of the adds in one test; the default comes back at its end.
struct AtLevel {
    explicit AtLevel(int32_t level) { addLevel = level; }
    ~AtLevel() { addLevel = kDefaultLevel; }
};

// Stretches of prose, x86-like code, noise and runs, so that blocks take
// different filters and some fall back to stored records.
Bytes Mixed(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"the ",  "block ", "sorted ", "archive ",
                                         "when ", "there ", "coded\n"};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < size) {
        const uint32_t kind = rng() % 4;
        const size_t stretch = 4000 + rng() % 30000;
        for (size_t i = 0; i < stretch && b.size() < size; ++i) {
            switch (kind) {
                case 0: {
                    const char* w = kWords[rng() % 7];
                    while (*w != 0 && b.size() < size) b.push_back(static_cast<uint8_t>(*w++));
                    break;
                }
                case 1:
                    if (rng() % 3 == 0) {
                        b.push_back(0xE8);
                        b.push_back(static_cast<uint8_t>(rng() % 64));
                        b.push_back(static_cast<uint8_t>(rng() % 2));
                        b.push_back(0);
                        b.push_back(0);
                    } else {
                        b.push_back(static_cast<uint8_t>(0x50 + rng() % 8));
                    }
                    break;
                case 2:
                    b.push_back(static_cast<uint8_t>(rng()));
                    break;
                default:
                    b.push_back(static_cast<uint8_t>(i / 700));
                    break;
            }
        }
    }
    b.resize(size);
    return b;
}

// The add export's frame with a block size and analysis option of our
// choosing, so that files of many blocks stay small.
int32_t AddInBlocks(const std::string& archive, const std::string& source, uint32_t blockSize,
                    int32_t analysis, const char* stopFile = nullptr) {
    Operation.args = static_cast<char**>(ArchiveAlloc(2 * sizeof(char*)));
    if (Operation.args == nullptr) return -1;
    Operation.args[0] = const_cast<char*>(archive.c_str());
    Operation.args[1] = const_cast<char*>(source.c_str());
    Operation.argCount = 2;
    Operation.createDirectories = 0;
    Operation.analysisOption = analysis;
    Operation.blockSize = blockSize;
    Operation.opCode = 1;
    Operation.password = "pw";
    Operation.ptText = nullptr;
    Operation.newEntryName = "entry";
    Operation.stopFilePath = stopFile;
    Operation.deltaDetection = 1;
    Operation.wideNames = 0;
    ArchiveError = 0;
    DoFile();
    const int32_t status = ArchiveError;
    if (status != 0) {
        CloseArchive(nullptr);
        ReleaseStreamCodec();
    }
    ArchiveFree(Operation.args);
    Operation.args = nullptr;
    Operation.argCount = 0;
    if (status == 28 || status == kAddCancelled) QVT_CompressArchive(archive.c_str());
    return status;
}

Bytes Extracted(const TempDir& dir, const std::string& archive, const char* password = "pw") {
    const std::string out = dir.Join("extracted");
    std::remove(out.c_str());
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "entry", out.c_str(), password), 0);
    return ReadFileBytes(out);
}

}  // namespace

TEST(ThreadedBlocks, EveryThreadCountWritesTheSameArchive) {
    TempDir dir;
    struct Case {
        uint32_t blocks;
        int32_t analysis;
    };
    // Analysis option 3 adds the content-change cuts and the x86 choice,
    // which carries from block to block.
    const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {5, 0}, {5, 3}, {40, 0}, {40, 3}};
    for (const Case& c : cases) {
        if (kSanitizerBuild && c.blocks > 5) continue;
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks, analysis " << c.analysis);
        const Bytes data = Mixed(c.blocks == 0 ? 0 : c.blocks * kSmallBlock - 100, c.blocks + 7);
        const std::string source = dir.Join("source");
        WriteFileBytes(source, data);
        Bytes reference;
        for (int threads : {1, 2, 3, 16}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            Threads use(threads);
            const std::string archive = dir.Join("t" + std::to_string(threads) + ".qv");
            std::remove(archive.c_str());
            ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, c.analysis), 0);
            const Bytes bytes = ReadFileBytes(archive);
            if (threads == 1) {
                reference = bytes;
                const ParsedArchive parsed = ParseArchive(bytes);
                ASSERT_EQ(parsed.records.size(), 1u);
                // The cuts make more blocks; without them the count is exact.
                if (c.analysis == 0) {
                    EXPECT_EQ(parsed.records[0].blockCount, c.blocks == 0 ? 1u : c.blocks);
                }
            } else {
                EXPECT_EQ(bytes, reference);
            }
            EXPECT_EQ(Extracted(dir, archive), data);
        }
    }
}

TEST(ThreadedBlocks, TheReaderChainsTheX86KindAsTheEncoderDoes) {
    Bytes code;
    std::mt19937 rng(5);
    while (code.size() < 20000) {
        code.push_back(0xE8);
        code.push_back(static_cast<uint8_t>(rng() % 64));
        code.push_back(0);
        code.push_back(0);
        code.push_back(0);
        code.push_back(static_cast<uint8_t>(0x50 + rng() % 8));
    }
    Bytes stride13(2320, 0x11);
    for (int i = 0; i < 4; ++i) {
        stride13[40 + i] = static_cast<uint8_t>(0x09A00000u >> (8 * i));
        stride13[80 + i] = static_cast<uint8_t>(0x03A00505u >> (8 * i));
    }
    for (size_t r = 0; r < 2000; ++r) stride13.push_back(static_cast<uint8_t>(r * 7));
    Bytes shortCode(code.begin(), code.begin() + 2000);
    const std::vector<Bytes> blocks = {code,          shortCode, Mixed(30000, 1),
                                       Mixed(300, 2), stride13,  Bytes(50, 0xE8)};
    int x86 = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        for (int32_t entry : {0, 4}) {
            for (int32_t option : {0, 1, 3}) {
                SCOPED_TRACE(testing::Message()
                             << "block " << b << " entry " << entry << " option " << option);
                CodecContext ctx;
                ctx.dataKind = entry;
                ctx.blockAnalysisOption = option;
                ctx.deltaDetectionOn = 1;
                std::vector<uint8_t> record;
                ASSERT_GE(EncodeBlock(ctx, blocks[b].data(), uint32_t(blocks[b].size()), "", &record), 0);
                const bool predicted =
                    EncoderEndsAsX86(entry, option, blocks[b].data(), uint32_t(blocks[b].size()));
                EXPECT_EQ(predicted, ctx.dataKind == 4);
                if (entry == 0 && predicted) ++x86;
            }
        }
    }
    EXPECT_GT(x86, 0) << "no block was taken for x86 code";
}

namespace {

// A session over a file of block records, as the extract sets it up.
class RecordSession {
public:
    RecordSession(const TempDir& dir, const Bytes& records)
        : recordsPath_(dir.Join("records")), outputPath_(dir.Join("output")) {
        WriteFileBytes(recordsPath_, records);
    }
    ~RecordSession() { Close(); }

    void Open() {
        Close();
        context_ = ArchiveContext{};
        context_.input = RuntimeOpen(recordsPath_.c_str(), "rb");
        context_.output = RuntimeOpen(outputPath_.c_str(), "wb");
        CurrentArchive = &context_;
        Operation.password = "pw";
    }
    Bytes Output() {
        RuntimeFlush(context_.output);
        return ReadFileBytes(outputPath_);
    }
    void Close() {
        if (context_.input != nullptr) RuntimeClose(context_.input);
        if (context_.output != nullptr) RuntimeClose(context_.output);
        context_ = ArchiveContext{};
        CurrentArchive = nullptr;
        ReleaseStreamCodec();
    }

private:
    std::string recordsPath_, outputPath_;
    ArchiveContext context_{};
};

struct Outcome {
    int32_t error;
    Bytes output;
};

}  // namespace

TEST(ThreadedBlocks, DecodeFailuresAreThoseOfOneThread) {
    TempDir dir;
    constexpr uint32_t kBlocks = 6;
    Bytes records;
    std::vector<size_t> starts;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        const Bytes block = Mixed(kSmallBlock, 100 + b);
        CodecContext ctx;
        ctx.deltaDetectionOn = 1;
        starts.push_back(records.size());
        ASSERT_GE(EncodeBlock(ctx, block.data(), uint32_t(block.size()), "pw", &records), 0);
    }
    struct Case {
        const char* name;
        size_t damageAt;  // a byte flipped there (0: none)
        size_t cutTo;     // the file cut to this length (0: whole)
        uint32_t faultRead;
    };
    const Case cases[] = {
        {"sound", 0, 0, 0},
        {"first block damaged", starts[0] + 40, 0, 0},
        {"fourth block damaged", starts[3] + 100, 0, 0},
        {"last block damaged", records.size() - 3, 0, 0},
        {"cut in the fifth block", 0, starts[4] + 20, 0},
        {"read fails early", 0, 0, 3},
        {"read fails late", 0, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = records;
        if (c.damageAt != 0) bytes[c.damageAt] ^= 0x5A;
        if (c.cutTo != 0) bytes.resize(c.cutTo);
        RecordSession session(dir, bytes);
        Outcome outcomes[2];
        for (int run = 0; run < 2; ++run) {
            session.Open();
            RuntimeDisarmFaults();
            if (c.faultRead != 0) RuntimeArmFault(kFaultRead, c.faultRead, EIO);
            ArchiveError = 0;
            if (run == 0) {
                for (uint32_t b = 0; b < kBlocks && ArchiveError == 0; ++b) DecompressBlock(0);
            } else {
                uint64_t total = 0;
                const bool ok = DecodeEntryBlocks(4, 0, kBlocks, &total);
                EXPECT_EQ(ok, ArchiveError == 0);
                if (ok) {
                    EXPECT_EQ(total, uint64_t{kBlocks} * kSmallBlock);
                }
            }
            RuntimeDisarmFaults();
            outcomes[run] = Outcome{ArchiveError, session.Output()};
            session.Close();
        }
        EXPECT_EQ(outcomes[1].error, outcomes[0].error);
        EXPECT_EQ(outcomes[1].output, outcomes[0].output);
        if (c.damageAt == 0 && c.cutTo == 0 && c.faultRead == 0) {
            EXPECT_EQ(outcomes[0].error, 0);
        }
    }
}

TEST(ThreadedBlocks, CheckCountsAndDamageAreThoseOfOneThread) {
    TempDir dir;
    const std::string source = dir.Join("source");
    WriteFileBytes(source, Mixed(5 * kSmallBlock, 21));
    const std::string archive = dir.Join("a.qv");
    {
        Threads one(1);
        ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, 0), 0);
        ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, 3), 0);
    }
    Bytes damaged = ReadFileBytes(archive);
    const ParsedArchive parsed = ParseArchive(damaged);
    ASSERT_EQ(parsed.records.size(), 2u);
    damaged[parsed.records[0].offset + parsed.records[0].length / 2] ^= 0x33;
    for (const Bytes& bytes : {ReadFileBytes(archive), damaged}) {
        QvtCheckResult results[2] = {};
        int32_t statuses[2] = {};
        int32_t extracts[2] = {};
        for (int run = 0; run < 2; ++run) {
            Threads use(run == 0 ? 1 : 4);
            WriteFileBytes(archive, bytes);
            statuses[run] = QVT_CheckArchiveFile(archive.c_str(), 0, 1, "pw", &results[run]);
            const std::string out = dir.Join("out" + std::to_string(run));
            extracts[run] = QVT_ExtractFile(archive.c_str(), "entry", out.c_str(), "pw");
        }
        EXPECT_EQ(statuses[1], statuses[0]);
        EXPECT_EQ(extracts[1], extracts[0]);
        EXPECT_EQ(results[1].walkedRecords, results[0].walkedRecords);
        EXPECT_EQ(results[1].fileRecords, results[0].fileRecords);
        EXPECT_EQ(results[1].damagedRecords, results[0].damagedRecords);
        EXPECT_EQ(results[1].testFailures, results[0].testFailures);
    }
}

TEST(ThreadedBlocks, EveryInjectedFaultLeavesTheArchiveAsItWas) {
    TempDir dir;
    const std::string source = dir.Join("source");
    WriteFileBytes(source, Mixed(3 * kSmallBlock - 10, 31));
    const std::string archive = dir.Join("a.qv");
    {
        Threads one(1);
        ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, 0), 0);
    }
    const Bytes before = ReadFileBytes(archive);
    const std::string probe = dir.Join("probe.qv");
    struct Fault {
        RuntimeFaultKind kind;
        int errorNumber;
        bool sticky;
    };
    // A full disk that stays full fails the commit too: the whole call is
    // taken back. One write that fails stops the add where it happened.
    const Fault faults[] = {{kFaultWrite, ENOSPC, true},
                            {kFaultWrite, ENOSPC, false},
                            {kFaultRead, EIO, false},
                            {kFaultTell, EIO, false},
                            {kFaultSeek, EIO, false}};
    for (int threads : {1, 4}) {
        Threads use(threads);
        for (const Fault& f : faults) {
            SCOPED_TRACE(testing::Message()
                         << threads << " threads, fault kind " << f.kind << (f.sticky ? ", sticky" : ""));
            WriteFileBytes(probe, before);
            RuntimeDisarmFaults();
            ASSERT_EQ(AddInBlocks(probe, source, kSmallBlock, 0), 0);
            const uint32_t calls = RuntimeFaultCalls(f.kind);
            int failures = 0;
            for (uint32_t nth = 1; nth <= calls; ++nth) {
                WriteFileBytes(archive, before);
                RuntimeDisarmFaults();
                RuntimeArmFault(f.kind, nth, f.errorNumber, f.sticky);
                const int32_t status = AddInBlocks(archive, source, kSmallBlock, 0);
                RuntimeDisarmFaults();
                if (status == 0) continue;
                ++failures;
                EXPECT_EQ(ReadFileBytes(archive), before) << "call " << nth << " status " << status;
            }
            EXPECT_GT(failures, 0);
        }
        // The stop file: the add is cancelled and the archive keeps its entries.
        const std::string stop = dir.Join("stop");
        WriteFileBytes(stop, ToBytes("stop"));
        WriteFileBytes(archive, before);
        EXPECT_EQ(AddInBlocks(archive, source, kSmallBlock, 0, stop.c_str()), kAddCancelled);
        EXPECT_EQ(ReadFileBytes(archive), before);
        EXPECT_FALSE(PathExists(stop));
    }
}

// Ten blocks of the exports' own size through QVT_AddFile and
// QVT_ExtractFile with four threads and with one (also run under Wine).
TEST(ThreadedBlocks, TenBlocksThroughTheExportsWithFourThreadsAndWithOne) {
    if (kSanitizerBuild) GTEST_SKIP() << "ten full blocks take too long in the sanitizer builds";
    TempDir dir;
    const Bytes data = Mixed(10 * kDefaultBlockSize - 1000, 41);
    const std::string source = dir.Join("source");
    WriteFileBytes(source, data);
    Bytes archives[2];
    for (int run = 0; run < 2; ++run) {
        Threads use(run == 0 ? 4 : 1);
        const std::string archive = dir.Join("a" + std::to_string(run) + ".qv");
        QvtAddResult result{};
        ASSERT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "entry", "pw", &result, nullptr), 0);
        archives[run] = ReadFileBytes(archive);
        const ParsedArchive parsed = ParseArchive(archives[run]);
        ASSERT_EQ(parsed.records.size(), 1u);
        EXPECT_EQ(parsed.records[0].blockCount, 10u);
        EXPECT_EQ(Extracted(dir, archive), data);
    }
    EXPECT_EQ(archives[0], archives[1]);
}

namespace {

struct ThreadResult {
    int32_t add = -100;
    int32_t extract = -100;
    int32_t check = -100;
    Bytes extracted;
    QvtCheckResult counts{};
};

}  // namespace

// Eight threads through the exports at once, each on its own archive and all
// on one: every call behaves as it would alone.
TEST(ExportThreads, EightThreadsOnEightArchivesAndOnOne) {
    TempDir dir;
    constexpr int kThreads = 8;
    std::vector<Bytes> data;
    std::vector<std::string> sources;
    for (int t = 0; t < kThreads; ++t) {
        data.push_back(Mixed(20000 + 3000 * t, 200 + t));
        sources.push_back(dir.Join("src" + std::to_string(t)));
        WriteFileBytes(sources.back(), data.back());
    }
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "one archive" : "eight archives");
        std::vector<ThreadResult> results(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string archive =
                    dir.Join(shared ? "shared.qv" : "own" + std::to_string(t) + ".qv");
                const std::string name = "entry" + std::to_string(t);
                const std::string out = dir.Join((shared ? "s_out" : "o_out") + std::to_string(t));
                ThreadResult& r = results[t];
                QvtAddResult added{};
                r.add = QVT_AddFile(archive.c_str(), sources[t].c_str(), name.c_str(), "pw", &added, nullptr);
                r.extract = QVT_ExtractFile(archive.c_str(), name.c_str(), out.c_str(), "pw");
                r.extracted = ReadFileBytes(out);
                r.check = QVT_CheckArchiveFile(archive.c_str(), 0, 1, "pw", &r.counts);
            });
        }
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE(t);
            EXPECT_EQ(results[t].add, 0);
            EXPECT_EQ(results[t].extract, 0);
            EXPECT_EQ(results[t].extracted, data[t]);
            EXPECT_EQ(results[t].check, 0);
            EXPECT_EQ(results[t].counts.testFailures, 0);
            EXPECT_EQ(results[t].counts.damagedRecords, 0);
        }
        if (shared) {
            QvtCheckResult counts{};
            EXPECT_EQ(QVT_CheckArchiveFile(dir.Join("shared.qv").c_str(), 0, 1, "pw", &counts), 0);
            EXPECT_EQ(counts.fileRecords, kThreads);
        }
    }
}

namespace {

struct Source {
    std::string path;
    std::string name;
};

// One add of every source in one call, with a block size of our choosing,
// as AddSources runs it. *added and *failed (the source reported as failed,
// -1 for none) as the call says.
int32_t AddList(const std::string& archive, const std::vector<Source>& sources, uint32_t blockSize,
                int32_t analysis, size_t* added, long* failed, const char* stopFile = nullptr) {
    std::vector<char*> paths;
    std::vector<const char*> names;
    for (const Source& s : sources) {
        paths.push_back(const_cast<char*>(s.path.c_str()));
        names.push_back(s.name.c_str());
    }
    Operation.args = nullptr;
    Operation.argCount = 0;
    Operation.createDirectories = 0;
    Operation.analysisOption = analysis;
    Operation.blockSize = blockSize;
    Operation.opCode = 1;
    Operation.password = "pw";
    Operation.ptText = nullptr;
    Operation.newEntryName = nullptr;
    Operation.stopFilePath = stopFile;
    Operation.deltaDetection = 1;
    Operation.wideNames = 0;
    *failed = -1;
    auto report = [](void* context, size_t index, int32_t status, const EntryInfo&) {
        if (status != 0) *static_cast<long*>(context) = static_cast<long>(index);
    };
    RunAddList(archive.c_str(), paths.data(), names.data(), paths.size(), report, failed, added);
    const int32_t status = ArchiveError;
    if (status != 0) {
        CloseArchive(nullptr);
        ReleaseStreamCodec();
    }
    Operation.newEntryName = nullptr;
    if (status == 28 || status == kAddCancelled) QVT_CompressArchive(archive.c_str());
    return status;
}

// The add of one source per call, as the tools did before there was a
// list add: the archive every list add must write.
int32_t AddOneByOne(const std::string& archive, const std::vector<Source>& sources, size_t count,
                    uint32_t blockSize, int32_t analysis) {
    Threads one(1);
    for (size_t i = 0; i < count; ++i) {
        Operation.args = static_cast<char**>(ArchiveAlloc(2 * sizeof(char*)));
        Operation.args[0] = const_cast<char*>(archive.c_str());
        Operation.args[1] = const_cast<char*>(sources[i].path.c_str());
        Operation.argCount = 2;
        Operation.createDirectories = 0;
        Operation.analysisOption = analysis;
        Operation.blockSize = blockSize;
        Operation.opCode = 1;
        Operation.password = "pw";
        Operation.ptText = nullptr;
        Operation.newEntryName = sources[i].name.c_str();
        Operation.stopFilePath = nullptr;
        Operation.deltaDetection = 1;
        Operation.wideNames = 0;
        ArchiveError = 0;
        DoFile();
        const int32_t status = ArchiveError;
        if (status != 0) {
            CloseArchive(nullptr);
            ReleaseStreamCodec();
        }
        ArchiveFree(Operation.args);
        Operation.args = nullptr;
        Operation.newEntryName = nullptr;
        if (status != 0) return status;
    }
    return 0;
}

Bytes Noise(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// A tree's worth of sources: a directory, small files of text and of noise
// (stored, their stream read again), an empty one, one its owner may not
// read (left out), and files of several blocks whose last block is noise.
std::vector<Source> MakeSources(const TempDir& dir, size_t smallFiles, uint32_t seed, bool manyBlocks) {
    std::vector<Source> sources;
    const std::string sub = dir.Join("sub");
    RuntimeMkdir(sub.c_str());
    sources.push_back({sub, "sub"});
    auto add = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = dir.Join(name);
        WriteFileBytes(path, bytes);
        sources.push_back({path, "sub/" + name});
    };
    add("empty", Bytes());
    for (size_t i = 0; i < smallFiles; ++i) {
        const size_t size = 1 + (i * 977 + seed) % 9000;
        add("f" + std::to_string(i), i % 3 == 1 ? Noise(size, seed + i) : Mixed(size, seed + i));
        if (i == smallFiles / 2) {
            Bytes tail = Mixed(3 * kSmallBlock, seed);
            const Bytes noise = Noise(kSmallBlock / 2, seed);
            tail.insert(tail.end(), noise.begin(), noise.end());
            add("blocks", tail);
            if (manyBlocks) {
                add("noise", Noise(2 * kSmallBlock + 700, seed + 1));
                add("exact", Mixed(2 * kSmallBlock, seed + 2));
            }
            const std::string locked = dir.Join("locked");
            WriteFileBytes(locked, ToBytes("nobody reads this"));
            chmod(locked.c_str(), 0);
            sources.push_back({locked, "sub/locked"});
        }
    }
    return sources;
}

}  // namespace

// Many small files and some of several blocks in one add: the blocks of
// consecutive files are coded together, and the archive is the one the adds
// of one file per call write, for every thread count.
TEST(ThreadedBlocks, AListOfFilesWritesTheArchiveOfOneAddPerFile) {
    TempDir dir;
    const std::vector<Source> sources = MakeSources(dir, kSanitizerBuild ? 12 : 60, 3, true);
    for (int32_t analysis : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "analysis " << analysis);
        const std::string reference = dir.Join("reference.qv");
        std::remove(reference.c_str());
        ASSERT_EQ(AddOneByOne(reference, sources, sources.size(), kSmallBlock, analysis), 0);
        const Bytes expected = ReadFileBytes(reference);
#if defined(_WIN32)
        const size_t records = sources.size();  // every file may be read there
#else
        const size_t records = sources.size() - 1;  // the locked one left out
#endif
        ASSERT_EQ(ParseArchive(expected).records.size(), records);
        for (int threads : {1, 2, 3, 16}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            Threads use(threads);
            const std::string archive = dir.Join("list.qv");
            std::remove(archive.c_str());
            size_t added = 0;
            long failed = 0;
            ASSERT_EQ(AddList(archive, sources, kSmallBlock, analysis, &added, &failed), 0);
            EXPECT_EQ(added, sources.size());
            EXPECT_EQ(failed, -1);
            EXPECT_EQ(ReadFileBytes(archive), expected);
        }
    }
}

// A failure anywhere in a list add stops it at one source: the archive then
// holds exactly the entries before that source, as their adds alone would
// have left it, and nothing of the failed source or any behind it.
TEST(ThreadedBlocks, AFailedListAddKeepsExactlyTheEntriesBeforeTheFailure) {
    TempDir dir;
    std::vector<Source> sources = MakeSources(dir, 2, 11, false);
    const std::string first = dir.Join("first");
    WriteFileBytes(first, Mixed(5000, 1));
    // The default level and a fast one, whose blocks the pool codes too.
    for (int32_t level : {kDefaultLevel, 2}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        AtLevel at(level);
        const std::string archive = dir.Join("a.qv");
        std::vector<Bytes> prefixes;  // [k]: the archive after the first k sources
        {
            std::remove(archive.c_str());
            ASSERT_EQ(AddOneByOne(archive, {{first, "first"}}, 1, kSmallBlock, 0), 0);
            prefixes.push_back(ReadFileBytes(archive));
            for (size_t k = 1; k <= sources.size(); ++k) {
                ASSERT_EQ(AddOneByOne(archive, {sources[k - 1]}, 1, kSmallBlock, 0), 0);
                prefixes.push_back(ReadFileBytes(archive));
            }
        }
        struct Fault {
            RuntimeFaultKind kind;
            int errorNumber;
            bool sticky;
        };
        // A full disk that stays full fails the commit too: the whole call is
        // taken back. One write that fails stops the add where it happened.
        const Fault faults[] = {{kFaultWrite, ENOSPC, true},
                                {kFaultWrite, ENOSPC, false},
                                {kFaultRead, EIO, false},
                                {kFaultTell, EIO, false},
                                {kFaultSeek, EIO, false}};
        for (int threads : {1, 4}) {
            // The sanitizer builds sweep the fast level on the pool only.
            if (kSanitizerBuild && level != kDefaultLevel && threads == 1) continue;
            Threads use(threads);
            for (const Fault& f : faults) {
                // There the fast level's own steps: a write failing once, the tell.
                if (kSanitizerBuild && level != kDefaultLevel && !(f.kind == kFaultWrite && !f.sticky) &&
                    f.kind != kFaultTell)
                    continue;
                SCOPED_TRACE(testing::Message()
                             << threads << " threads, fault kind " << f.kind << (f.sticky ? ", sticky" : ""));
                WriteFileBytes(archive, prefixes[0]);
                RuntimeDisarmFaults();
                size_t added = 0;
                long failed = 0;
                ASSERT_EQ(AddList(archive, sources, kSmallBlock, 0, &added, &failed), 0);
                ASSERT_EQ(ReadFileBytes(archive), prefixes.back());
                const uint32_t calls = RuntimeFaultCalls(f.kind);
                std::vector<bool> stoppedAt(sources.size() + 1, false);
                for (uint32_t nth = 1; nth <= calls; ++nth) {
                    WriteFileBytes(archive, prefixes[0]);
                    RuntimeDisarmFaults();
                    RuntimeArmFault(f.kind, nth, f.errorNumber, f.sticky);
                    const int32_t status = AddList(archive, sources, kSmallBlock, 0, &added, &failed);
                    RuntimeDisarmFaults();
                    if (status == 0) continue;
                    SCOPED_TRACE(testing::Message() << "call " << nth << " status " << status);
                    ASSERT_LT(added, prefixes.size());
                    EXPECT_EQ(ReadFileBytes(archive), prefixes[added]);
                    // The failed source is the one behind the last kept, unless
                    // the commit itself failed and took the whole call back.
                    EXPECT_TRUE(failed == static_cast<long>(added) || added == 0);
                    stoppedAt[added] = true;
                }
                // Failures in sources behind the first show the later entries kept.
                EXPECT_TRUE(stoppedAt[0]);
                if ((f.kind == kFaultWrite && !f.sticky) || f.kind == kFaultRead) {
                    EXPECT_GT(std::count(stoppedAt.begin() + 1, stoppedAt.end(), true), 2);
                }
            }
            // The stop file: the directory, which reads no blocks, goes in; the
            // add is cancelled at the first file and keeps what came before.
            const std::string stop = dir.Join("stop");
            WriteFileBytes(stop, ToBytes("stop"));
            WriteFileBytes(archive, prefixes[0]);
            size_t added = 0;
            long failed = 0;
            EXPECT_EQ(AddList(archive, sources, kSmallBlock, 0, &added, &failed, stop.c_str()),
                      kAddCancelled);
            EXPECT_EQ(added, 1u);
            EXPECT_EQ(failed, 1);
            EXPECT_EQ(ReadFileBytes(archive), prefixes[1]);
            EXPECT_FALSE(PathExists(stop));
        }
    }
}

// The pool starts costly blocks (noise) ahead of cheap ones (runs) read
// before them: with two threads the first two blocks run, the third waits
// while the noise behind it goes first. A failure in any block's place still
// ends the add as with one thread: the same status, the archive as it was.
TEST(ThreadedBlocks, CostlyBlocksBehindCheapOnesFailAsWithOneThread) {
    TempDir dir;
    // The sanitizer builds take fewer blocks and the writes only.
    const std::vector<bool> noise = kSanitizerBuild
                                        ? std::vector<bool>{false, false, false, true}
                                        : std::vector<bool>{false, false, false, true, true, false};
    Bytes data;
    for (size_t b = 0; b < noise.size(); ++b) {
        const Bytes block = noise[b] ? Noise(kSmallBlock, 60 + static_cast<uint32_t>(b))
                                     : Bytes(kSmallBlock, static_cast<uint8_t>(b));
        data.insert(data.end(), block.begin(), block.end());
    }
    const std::string source = dir.Join("source");
    WriteFileBytes(source, data);
    const std::string archive = dir.Join("a.qv");
    {
        Threads one(1);
        ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, 0), 0);
    }
    const Bytes before = ReadFileBytes(archive);
    for (RuntimeFaultKind kind : {kFaultRead, kFaultWrite}) {
        if (kSanitizerBuild && kind != kFaultWrite) continue;
        SCOPED_TRACE(testing::Message() << "fault kind " << kind);
        std::vector<int32_t> statuses[2];
        for (int run = 0; run < 2; ++run) {
            Threads use(run + 1);
            SCOPED_TRACE(testing::Message() << run + 1 << " threads");
            WriteFileBytes(archive, before);
            RuntimeDisarmFaults();
            ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, 0), 0);
            const uint32_t calls = RuntimeFaultCalls(kind);
            for (uint32_t nth = 1; nth <= calls; ++nth) {
                WriteFileBytes(archive, before);
                RuntimeDisarmFaults();
                RuntimeArmFault(kind, nth, EIO, false);
                statuses[run].push_back(AddInBlocks(archive, source, kSmallBlock, 0));
                RuntimeDisarmFaults();
                if (statuses[run].back() != 0) {
                    EXPECT_EQ(ReadFileBytes(archive), before) << "call " << nth;
                }
            }
        }
        EXPECT_GT(std::count_if(statuses[0].begin(), statuses[0].end(), [](int32_t s) { return s != 0; }), 3);
        if (kind == kFaultWrite) {
            // The writes are the same calls whatever the thread count.
            EXPECT_EQ(statuses[1], statuses[0]);
        } else {
            // One thread reads a stored block again from the source, the pool
            // from memory: the same failures, at other call numbers.
            for (auto& s : statuses) {
                std::sort(s.begin(), s.end());
                s.erase(std::unique(s.begin(), s.end()), s.end());
            }
            EXPECT_EQ(statuses[1], statuses[0]);
        }
    }
}

namespace {

struct WalkRun {
    int32_t status = 0;
    std::vector<std::pair<uint32_t, int32_t>> reports;  // record index, status
    std::vector<std::pair<std::string, Bytes>> files;   // what the sound reports wrote
};

struct WalkContext {
    std::string out;
    WalkRun* run;
};

// Takes every record; a few go where they cannot be written.
bool SelectAll(void* context, const BatchRecord& record, std::string* destination) {
    const WalkContext& walk = *static_cast<WalkContext*>(context);
    const std::string name(record.name, record.nameLength);
    if (name == "sub/f3") return true;  // an empty destination: refused before its blocks
    if (name == "sub/f5")
        *destination = walk.out + "/sub/f1/below";  // its parent is a file
    else
        *destination = walk.out + "/" + name;
    return true;
}

void ReportWalk(void* context, const BatchRecord& record, int32_t status) {
    const WalkContext& walk = *static_cast<WalkContext*>(context);
    walk.run->reports.push_back({record.index, status});
    const std::string name(record.name, record.nameLength);
    if (status == 0 && !record.directory && name != "sub/f5")
        walk.run->files.push_back({name, ReadFileBytes(walk.out + "/" + name)});
}

WalkRun Walk(const TempDir& dir, const std::string& archive, int threads, int testOnly,
             const std::string& tag) {
    Threads use(threads);
    WalkRun run;
    WalkContext context{dir.Join(tag), &run};
    RuntimeMkdir(context.out.c_str());
    BatchRequest request;
    request.archivePath = archive.c_str();
    request.password = "pw";
    request.select = SelectAll;
    request.report = ReportWalk;
    request.context = &context;
    run.status = ExtractSelected(request, testOnly);
    return run;
}

}  // namespace

// Extracting and testing many entries restores the blocks of consecutive
// entries together: every entry's outcome, the files written and the walk's
// end are those of one thread, with damaged, deleted and unwritable entries
// among them and a walk that stops at a record cut short.
TEST(ThreadedBlocks, AWalkOverManyEntriesEndsAsWithOneThread) {
    TempDir dir;
    const std::vector<Source> sources = MakeSources(dir, kSanitizerBuild ? 10 : 24, 7, true);
    const std::string archive = dir.Join("a.qv");
    ASSERT_EQ(AddOneByOne(archive, sources, sources.size(), kSmallBlock, 0), 0);
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "sub/f2"), 0);
    const Bytes sound = ReadFileBytes(archive);
    const ParsedArchive parsed = ParseArchive(sound);
    Bytes damaged = sound;
    for (const ParsedRecord& r : parsed.records) {
        // A block inside the file of several blocks, and a small file's only one.
        if (r.name == "sub/blocks") damaged[r.offset + r.length / 2] ^= 0x40;
        if (r.name == "sub/f4") damaged[r.offset + r.length / 2] ^= 0x40;
    }
    Bytes cut = damaged;
    cut.resize(parsed.records[parsed.records.size() - 3].offset + 60);
    int runs = 0;
    for (const Bytes* bytes :
         {&sound, static_cast<const Bytes*>(&damaged), static_cast<const Bytes*>(&cut)}) {
        for (int testOnly : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "archive "
                                            << (bytes == &sound ? "sound"
                                                : bytes == &cut ? "cut"
                                                                : "damaged")
                                            << (testOnly ? ", test" : ", extract"));
            WriteFileBytes(archive, *bytes);
            const WalkRun one = Walk(dir, archive, 1, testOnly, "one" + std::to_string(runs));
            for (int threads : {4, 16}) {
                const WalkRun many = Walk(dir, archive, threads, testOnly,
                                          "many" + std::to_string(runs) + "_" + std::to_string(threads));
                EXPECT_EQ(many.status, one.status) << threads << " threads";
                EXPECT_EQ(many.reports, one.reports) << threads << " threads";
                EXPECT_EQ(many.files, one.files) << threads << " threads";
            }
            ++runs;
            // The walk saw the failures it was meant to.
            const auto failed =
                std::count_if(one.reports.begin(), one.reports.end(),
                              [](const std::pair<uint32_t, int32_t>& r) { return r.second != 0; });
            EXPECT_GE(failed, testOnly ? (bytes == &sound ? 0 : 2) : (bytes == &sound ? 2 : 4));
            if (bytes == &cut) {
                EXPECT_NE(one.status, 0);
            } else {
                EXPECT_EQ(one.status, 0);
            }
        }
    }
}

// Records of very different sizes in one stream: the work buffers and block
// buffers the jobs hand on serve records larger and smaller than the ones
// they were made for. The blocks restored on four threads, and the first
// failure, are those of one thread.
TEST(ThreadedBlocks, RecordsOfMixedSizesDecodeAsWithOneThread) {
    TempDir dir;
    const uint32_t mid = kSanitizerBuild ? 256 * 1024 : 1024 * 1024;
    const uint32_t big = kSanitizerBuild ? 640 * 1024 : 3 * 1024 * 1024;
    const uint32_t sizes[] = {big, 300,         mid, kSmallBlock, big, 1, 300,         mid,
                              big, kSmallBlock, mid, 300,         big, 1, kSmallBlock, mid};
    Bytes records;
    Bytes plain;
    std::vector<size_t> starts;
    for (size_t b = 0; b < std::size(sizes); ++b) {
        // One block of noise: a stored record, its buffer the payload's size.
        const Bytes block = b == 7 ? Noise(sizes[b], 40) : Mixed(sizes[b], 200 + uint32_t(b));
        CodecContext ctx;
        ctx.deltaDetectionOn = 1;
        starts.push_back(records.size());
        ASSERT_GE(EncodeBlock(ctx, block.data(), uint32_t(block.size()), "pw", &records), 0);
        plain.insert(plain.end(), block.begin(), block.end());
    }
    const uint32_t count = uint32_t(std::size(sizes));
    struct Case {
        const char* name;
        size_t damageAt;  // a byte flipped there (0: none)
        size_t cutTo;     // the file cut to this length (0: whole)
        uint32_t faultRead;
        size_t alsoDamageAt;  // a second byte flipped there (0: none)
    };
    const Case cases[] = {
        {"sound", 0, 0, 0, 0},
        {"large block behind small ones damaged", starts[8] + 500, 0, 0, 0},
        {"small block behind large ones damaged", starts[11] + 30, 0, 0, 0},
        {"stored block damaged", starts[7] + 1000, 0, 0, 0},
        {"cut in the last large block", 0, starts[12] + 4000, 0, 0},
        {"read fails late", 0, 0, 40, 0},
        // The larger one behind is restored first among the last records.
        {"small block and the large one behind it damaged", starts[11] + 30, 0, 0, starts[12] + 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = records;
        if (c.damageAt != 0) bytes[c.damageAt] ^= 0x5A;
        if (c.alsoDamageAt != 0) bytes[c.alsoDamageAt] ^= 0x5A;
        if (c.cutTo != 0) bytes.resize(c.cutTo);
        RecordSession session(dir, bytes);
        Outcome outcomes[2];
        for (int run = 0; run < 2; ++run) {
            session.Open();
            RuntimeDisarmFaults();
            if (c.faultRead != 0) RuntimeArmFault(kFaultRead, c.faultRead, EIO);
            ArchiveError = 0;
            if (run == 0) {
                for (uint32_t b = 0; b < count && ArchiveError == 0; ++b) DecompressBlock(0);
            } else {
                uint64_t total = 0;
                const bool ok = DecodeEntryBlocks(4, 0, count, &total);
                EXPECT_EQ(ok, ArchiveError == 0);
                if (ok) {
                    EXPECT_EQ(total, plain.size());
                }
            }
            RuntimeDisarmFaults();
            outcomes[run] = Outcome{ArchiveError, session.Output()};
            session.Close();
        }
        EXPECT_EQ(outcomes[1].error, outcomes[0].error);
        EXPECT_EQ(outcomes[1].output, outcomes[0].output);
        if (c.damageAt == 0 && c.cutTo == 0 && c.faultRead == 0) {
            EXPECT_EQ(outcomes[0].error, 0);
            EXPECT_EQ(outcomes[0].output, plain);
        } else {
            EXPECT_NE(outcomes[0].error, 0);
        }
    }
}

namespace {

struct CheckRun {
    int32_t status = 0;
    QvtCheckResult counts{};
    std::vector<std::pair<std::string, int32_t>> failures;  // as the tool is told of them
    Bytes archive;                                          // after the check
    bool operator==(const CheckRun& o) const {
        return status == o.status && std::memcmp(&counts, &o.counts, sizeof counts) == 0 &&
               failures == o.failures && archive == o.archive;
    }
};

std::vector<std::pair<std::string, int32_t>>* checkFailures = nullptr;

void NoteCheckFailure(const char* name, size_t length, int32_t status) {
    checkFailures->push_back({std::string(name, length), status});
}

CheckRun RunCheck(const std::string& archive, const Bytes& bytes, int threads, int32_t repair,
                  const char* password, RuntimeFaultKind faultKind = kFaultKindCount, uint32_t nth = 0) {
    Threads use(threads);
    WriteFileBytes(archive, bytes);
    CheckRun run;
    std::memset(&run.counts, 0, sizeof run.counts);
    checkFailures = &run.failures;
    CheckTestFailureHook = NoteCheckFailure;
    RuntimeDisarmFaults();
    if (nth != 0) RuntimeArmFault(faultKind, nth, EIO);
    run.status = QVT_CheckArchiveFile(archive.c_str(), repair, 1, password, &run.counts);
    RuntimeDisarmFaults();
    CheckTestFailureHook = nullptr;
    checkFailures = nullptr;
    run.archive = ReadFileBytes(archive);
    return run;
}

}  // namespace

// A check that tests many entries tests consecutive entries together while
// its walk, and its repair, runs on ahead: the status, the counters, the
// failed tests in their order and the archive it leaves are those of one
// thread, for sound, damaged and cut-short archives, a wrong password, and a
// read, seek, tell or write failing anywhere in the check.
TEST(ThreadedBlocks, ACheckThatTestsEntriesEndsAsWithOneThread) {
    TempDir dir;
    const std::vector<Source> sources = MakeSources(dir, kSanitizerBuild ? 8 : 24, 11, true);
    const std::string archive = dir.Join("a.qv");
    ASSERT_EQ(AddOneByOne(archive, sources, sources.size(), kSmallBlock, 0), 0);
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "sub/f2"), 0);
    const Bytes sound = ReadFileBytes(archive);
    const ParsedArchive parsed = ParseArchive(sound);
    ASSERT_GT(parsed.records.size(), 8u);
    // Test failures: a block inside the file of several blocks, a small
    // file's only block. Damage a repair covers: a record's name length.
    Bytes payloads = sound;
    Bytes headers = sound;
    for (const ParsedRecord& r : parsed.records) {
        if (r.name == "sub/blocks" || r.name == "sub/f4") payloads[r.offset + r.length / 2] ^= 0x40;
        if (r.name == "sub/f1" || r.name == "sub/noise") headers[r.offset + 24] ^= 0x80;
    }
    Bytes both = payloads;
    for (size_t i = 0; i < both.size(); ++i)
        if (headers[i] != sound[i]) both[i] = headers[i];
    Bytes cut = both;
    cut.resize(parsed.records[parsed.records.size() - 3].offset + 60);
    struct Case {
        const char* name;
        const Bytes* bytes;
        const char* password;
        int32_t testFailures;  // with one thread, at least
        int32_t damaged;
    };
    const Case cases[] = {
        {"sound", &sound, "pw", 0, 0},
        {"wrong password", &sound, "wrong", 10, 0},
        {"damaged payloads", &payloads, "pw", 2, 0},
        {"damaged headers", &headers, "pw", 0, 2},
        {"damaged payloads and headers", &both, "pw", 2, 2},
        {"cut short", &cut, "pw", 2, 3},
    };
    for (const Case& c : cases) {
        for (int32_t repair : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << (repair ? ", repair" : ", check"));
            const CheckRun one = RunCheck(archive, *c.bytes, 1, repair, c.password);
            ASSERT_EQ(one.status, 0);
            EXPECT_GE(one.counts.testFailures, c.testFailures);
            EXPECT_EQ(int32_t(one.failures.size()), one.counts.testFailures);
            EXPECT_GE(one.counts.damagedRecords, c.damaged);
            if (repair == 0) {
                EXPECT_EQ(one.archive, *c.bytes);
            }
            for (int threads : kSanitizerBuild ? std::vector<int>{4} : std::vector<int>{4, 16}) {
                const CheckRun many = RunCheck(archive, *c.bytes, threads, repair, c.password);
                EXPECT_TRUE(many == one) << threads << " threads";
            }
        }
    }
    // Every failing call of the repairing check: the same end as one thread.
    // A smaller archive: a directory, small files, one of two blocks, and a
    // damaged header.
    std::vector<Source> few = {{dir.Join("sub"), "sub"}};
    for (int i = 0; i < 5; ++i) {
        const std::string path = dir.Join("few" + std::to_string(i));
        WriteFileBytes(path, Mixed(i == 2 ? kSmallBlock + 500 : 700u * (i + 1), 30 + i));
        few.push_back({path, "sub/f" + std::to_string(i)});
    }
    const std::string small = dir.Join("small.qv");
    ASSERT_EQ(AddOneByOne(small, few, few.size(), kSmallBlock, 0), 0);
    Bytes damaged = ReadFileBytes(small);
    for (const ParsedRecord& r : ParseArchive(damaged).records)
        if (r.name == "sub/f1") damaged[r.offset + 24] ^= 0x80;
    for (RuntimeFaultKind kind : {kFaultRead, kFaultSeek, kFaultTell, kFaultWrite}) {
        Threads one(1);
        RuntimeDisarmFaults();
        WriteFileBytes(archive, damaged);
        QvtCheckResult counts{};
        ASSERT_EQ(QVT_CheckArchiveFile(archive.c_str(), 1, 1, "pw", &counts), 0);
        const uint32_t calls = RuntimeFaultCalls(kind);
        ASSERT_GT(calls, 0u) << kind;
        const uint32_t step = kSanitizerBuild ? 11 : 1;
        int failed = 0;
        for (uint32_t nth = 1; nth <= calls; nth += step) {
            const CheckRun first = RunCheck(archive, damaged, 1, 1, "pw", kind, nth);
            const CheckRun pooled = RunCheck(archive, damaged, 4, 1, "pw", kind, nth);
            EXPECT_TRUE(pooled == first) << kind << " " << nth;
            failed += first.status != 0 || first.counts.testFailures != 0;
        }
        EXPECT_GT(failed, 0) << kind;
    }
}

// The fast levels' blocks of consecutive files are coded together too: a
// list add at each of them writes the archive that adding the files one by
// one at that level writes, for every thread count, with files that end
// short of, on and behind a block's end.
TEST(ThreadedBlocks, AListAddAtAFastLevelWritesTheArchiveOfOneAddPerFile) {
    TempDir dir;
    std::vector<Source> sources = MakeSources(dir, kSanitizerBuild ? 8 : 30, 5, true);
    auto add = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = dir.Join(name);
        WriteFileBytes(path, bytes);
        sources.push_back({path, "sub/" + name});
    };
    add("one block", Noise(kFastBlockSize, 1));
    add("a block and a little", Noise(kFastBlockSize + 300, 2));
    if (!kSanitizerBuild) add("coded blocks", Mixed(kFastBlockSize + 5000, 3));
    add("after", Mixed(4000, 4));
    std::vector<BatchSource> batch;
    for (const Source& s : sources) batch.push_back({s.path.c_str(), s.name.c_str()});
    // The sanitizer builds, ten times slower, take one level on the pool.
    const std::vector<int32_t> levels =
        kSanitizerBuild ? std::vector<int32_t>{2} : std::vector<int32_t>{1, 3, 5};
    const std::vector<int> threadCounts =
        kSanitizerBuild ? std::vector<int>{3} : std::vector<int>{1, 2, 3, 16};
    for (int32_t level : levels) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        const std::string reference = dir.Join("reference.qv");
        std::remove(reference.c_str());
        {
            Threads one(1);
            for (const Source& s : sources) {
                QvtAddResult result{};
                ASSERT_EQ(AddFileAtLevel(reference.c_str(), s.path.c_str(), s.name.c_str(), "pw", &result,
                                         nullptr, level),
                          0)
                    << s.name;
            }
        }
        const Bytes expected = ReadFileBytes(reference);
        for (int threads : threadCounts) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            Threads use(threads);
            const std::string archive = dir.Join("list.qv");
            std::remove(archive.c_str());
            BatchAddRequest request;
            request.archivePath = archive.c_str();
            request.password = "pw";
            request.level = level;
            request.sources = batch.data();
            request.count = batch.size();
            size_t added = 0;
            ASSERT_EQ(AddSources(request, &added), 0);
            EXPECT_EQ(added, batch.size());
            EXPECT_EQ(ReadFileBytes(archive), expected);
        }
    }
}

namespace {

// One loop of a QVT_TRACE file: its header fields and, per block, the time
// of each step (-1: missing) and the worker that coded it.
struct TracedLoop {
    std::string name;
    int threads = 0;
    bool ended = false;
    struct Block {
        double at[6] = {-1, -1, -1, -1, -1, -1};  // read .. write_end, without the waits
        int worker = -2;
        int steps = 0;
    };
    std::vector<Block> blocks;
};

// Sets QVT_TRACE to `path`, or removes it for null.
void TraceTo(const char* path) {
#ifdef _WIN32
    _putenv_s("QVT_TRACE", path != nullptr ? path : "");
#else
    if (path != nullptr)
        setenv("QVT_TRACE", path, 1);
    else
        unsetenv("QVT_TRACE");
#endif
}

std::vector<TracedLoop> ReadTimeline(const std::string& path) {
    static const char* const kSteps[] = {"read", "read_end", "work", "work_end", "write", "write_end"};
    std::vector<TracedLoop> loops;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return loops;
    char step[32];
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char name[32];
        int threads = 0;
        if (std::sscanf(line, "loop %31s threads %d", name, &threads) == 2) {
            loops.push_back(TracedLoop{name, threads, false, {}});
            continue;
        }
        unsigned block = 0;
        int worker = 0;
        double at = 0;
        unsigned long long value = 0;
        if (loops.empty() ||
            std::sscanf(line, "%31s %u %d %lf %llu", step, &block, &worker, &at, &value) != 5) {
            ADD_FAILURE() << "not a timeline line: " << line;
            continue;
        }
        TracedLoop& loop = loops.back();
        if (std::strcmp(step, "end") == 0) {
            loop.ended = true;
            continue;
        }
        if (block >= loop.blocks.size()) loop.blocks.resize(block + 1);
        TracedLoop::Block& b = loop.blocks[block];
        for (int s = 0; s < 6; ++s) {
            if (std::strcmp(step, kSteps[s]) != 0) continue;
            b.at[s] = at;
            ++b.steps;
            if (s == 2) b.worker = worker;
        }
    }
    std::fclose(file);
    return loops;
}

}  // namespace

// With QVT_TRACE set, each loop appends its steps: every block read, coded
// by one of the workers and written, in that order, and the loop's end once
// its pool is gone; unset, nothing is written.
TEST(ThreadedBlocks, TheTimelineHoldsEveryStepOfEveryBlock) {
    TempDir dir;
    constexpr uint32_t kBlocks = 7;
    const std::string source = dir.Join("source");
    WriteFileBytes(source, Mixed(kBlocks * kSmallBlock - 50, 61));
    const std::string trace = dir.Join("timeline");
    const std::string archive = dir.Join("a.qv");
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "not traced");
        std::remove(trace.c_str());
        std::remove(archive.c_str());
        if (traced) TraceTo(trace.c_str());
        {
            Threads use(3);
            ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, 0), 0);
            EXPECT_EQ(Extracted(dir, archive), ReadFileBytes(source));
        }
        TraceTo(nullptr);
        const std::vector<TracedLoop> loops = ReadTimeline(trace);
        if (!traced) {
            EXPECT_TRUE(loops.empty());
            continue;
        }
        ASSERT_EQ(loops.size(), 2u);
        EXPECT_EQ(loops[0].name, "add");
        EXPECT_EQ(loops[1].name, "decode");
        for (const TracedLoop& loop : loops) {
            SCOPED_TRACE(loop.name);
            EXPECT_EQ(loop.threads, 3);
            EXPECT_TRUE(loop.ended);
            ASSERT_EQ(loop.blocks.size(), kBlocks);
            for (uint32_t i = 0; i < kBlocks; ++i) {
                SCOPED_TRACE(testing::Message() << "block " << i);
                const TracedLoop::Block& b = loop.blocks[i];
                EXPECT_EQ(b.steps, 6);
                EXPECT_GE(b.worker, 0);
                EXPECT_LT(b.worker, 3);
                for (int s = 1; s < 6; ++s) {
                    EXPECT_LE(b.at[s - 1], b.at[s]) << "step " << s;
                }
                if (i > 0) {
                    EXPECT_LE(loop.blocks[i - 1].at[5], b.at[4]);  // written in order
                }
            }
        }
    }
}

// An add whose records pass several MiB, so that the writer asks for them to
// be written to the disk while it goes on: a failed sync at the close, a
// write that fails half-way and a disk that fills up for good all leave the
// archive as it was, with the status of one thread, and the sound add
// writes the archive of one thread.
TEST(ThreadedBlocks, AnAddOfManyMegabytesFailsAsWithOneThread) {
    TempDir dir;
    // Noise makes stored records, as long as the bytes: past 1 MiB of them.
    const size_t noise = kSanitizerBuild ? (9u << 17) : (9u << 18);
    Bytes data = Noise(noise, 71);
    const Bytes text = Mixed(noise / 8, 72);
    data.insert(data.end(), text.begin(), text.end());
    const std::string source = dir.Join("source");
    WriteFileBytes(source, data);
    const std::string archive = dir.Join("a.qv");
    {
        Threads one(1);
        ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, 0), 0);
    }
    const Bytes before = ReadFileBytes(archive);
    Bytes reference;
    uint32_t writes = 0;
    struct Fault {
        const char* name;
        RuntimeFaultKind kind;
        int errorNumber;
        bool sticky;
        int nth;  // > 0: that call; <= 0: counted back from the sound add's last write
    };
    const Fault faults[] = {{"first sync", kFaultSync, EIO, false, 1},
                            {"second sync", kFaultSync, EIO, false, 2},
                            {"a write half-way", kFaultWrite, EIO, false, 0},
                            {"disk full half-way", kFaultWrite, ENOSPC, true, 0},
                            {"the last record write", kFaultWrite, ENOSPC, false, -1}};
    int32_t statusOfOne[5] = {};
    for (int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Threads use(threads);
        WriteFileBytes(archive, before);
        RuntimeDisarmFaults();
        ASSERT_EQ(AddInBlocks(archive, source, kSmallBlock, 0), 0);
        if (threads == 1) {
            reference = ReadFileBytes(archive);
            writes = RuntimeFaultCalls(kFaultWrite);
            ASSERT_GT(reference.size(), before.size() + noise);
        } else {
            EXPECT_EQ(ReadFileBytes(archive), reference);
        }
        for (size_t i = 0; i < sizeof faults / sizeof faults[0]; ++i) {
            const Fault& f = faults[i];
            // The sanitizer builds take one fault of each kind and the last write.
            if (kSanitizerBuild && (i == 1 || i == 2)) continue;
            SCOPED_TRACE(f.name);
            const uint32_t nth = f.nth > 0 ? uint32_t(f.nth) : f.nth == 0 ? writes / 2 : writes - 8;
            WriteFileBytes(archive, before);
            RuntimeDisarmFaults();
            RuntimeArmFault(f.kind, nth, f.errorNumber, f.sticky);
            const int32_t status = AddInBlocks(archive, source, kSmallBlock, 0);
            RuntimeDisarmFaults();
            EXPECT_NE(status, 0);
            EXPECT_EQ(ReadFileBytes(archive), before);
            if (threads == 1)
                statusOfOne[i] = status;
            else
                EXPECT_EQ(status, statusOfOne[i]);
        }
    }
}

// Blocks of 1 MiB, the size adds use by default, whose work buffers the
// workers take on huge pages where the system has them: text, noise (the stored fallback reads the
// block again) and runs of four (the run-length filter makes the block
// longer, so the encoder grows the buffer it was given) write the archive of
// one thread, and restore on several threads.
TEST(ThreadedBlocks, BlocksOfAMebibyteWriteTheArchiveOfOneThread) {
    TempDir dir;
    constexpr uint32_t kBlock = 0x100000;
    const size_t size = kSanitizerBuild ? kBlock + 4096 : 2 * kBlock + 100;
    // A long run turns the run-length filter on; then runs of eight, each
    // followed by the byte one above, take nine bytes each after the filter.
    Bytes runs(1000, 0);
    for (uint32_t v = 1; runs.size() < size; ++v) runs.insert(runs.end(), 8, static_cast<uint8_t>(v));
    runs.resize(size);
    struct Case {
        const char* name;
        Bytes data;
        bool sanitizers;  // the sanitizer builds take the one that grows the buffer
    };
    const Case cases[] = {
        {"text", Mixed(size, 81), false}, {"noise", Noise(size, 82), false}, {"runs of eight", runs, true}};
    const std::string source = dir.Join("source");
    for (const Case& c : cases) {
        if (kSanitizerBuild && !c.sanitizers) continue;
        SCOPED_TRACE(c.name);
        WriteFileBytes(source, c.data);
        Bytes reference;
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            Threads use(threads);
            const std::string archive = dir.Join("t" + std::to_string(threads) + ".qv");
            std::remove(archive.c_str());
            ASSERT_EQ(AddInBlocks(archive, source, kBlock, 0), 0);
            const Bytes bytes = ReadFileBytes(archive);
            if (threads == 1) {
                reference = bytes;
                const ParsedArchive parsed = ParseArchive(bytes);
                ASSERT_EQ(parsed.records.size(), 1u);
                EXPECT_GE(parsed.records[0].blockCount, 2u);
            } else {
                EXPECT_EQ(bytes, reference);
            }
            EXPECT_EQ(Extracted(dir, archive), c.data);
        }
    }
}
