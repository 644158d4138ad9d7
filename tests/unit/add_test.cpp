// Adding files through QVT_AddFile / QVT_AddFileW: record layout, block counts,
// directories, results, the stop file, and that every failed add leaves the
// archive holding exactly the entries it held before.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive/errors.h"
#include "archive/qvt.h"
#include "platform/runtime_faults.h"
#include "raw_archive.h"

#if !defined(_WIN32)
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace rawarchive;

namespace {

// Source files get this fixed modification time, so the time in a record and in the result can be
// compared exactly.
constexpr int64_t kTime = 1600000000;

// gtest builds a new fixture object for each test, so each one starts with its own scratch
// directory and with the counter at zero. The tests that sweep cases derive from it to reuse the
// helpers.
class AddTest : public ::testing::Test {
protected:
    // An ASSERT returns from the test body at once, which can skip a disarm written there.
    // Disarming here as well keeps an armed fault from reaching the next test.
    void TearDown() override { RuntimeDisarmFaults(); }

    std::string MakeFile(const std::string& name, const Bytes& data) {
        std::string path = dir.Path(name);
        WriteBytes(path, data);
        Pin(path, kTime);
        return path;
    }
    // A local result takes the place of a missing one, so the call gets a valid result pointer
    // even when the test does not look at the numbers.
    int32_t Add(const std::string& archive, const std::string& source, const std::string& name,
                const char* password = "", const char* stop = nullptr, QvtAddResult* result = nullptr) {
        QvtAddResult local{};
        return QVT_AddFile(archive.c_str(), source.c_str(), name.c_str(), password, result ? result : &local,
                           stop);
    }
    // Each extraction writes to a new file, out_1, out_2 and so on, so the bytes read back cannot
    // be left over from an earlier call. Callers that pass no status depend on comparing the
    // content.
    Bytes Extract(const std::string& archive, const std::string& name, const char* password = "",
                  int32_t* status = nullptr) {
        std::string out = dir.Path("out_" + std::to_string(++extractCounter));
        int32_t s = QVT_ExtractFile(archive.c_str(), name.c_str(), out.c_str(), password);
        if (status) *status = s;
        return ReadBytes(out);
    }
    // An archive with two entries to add to.
    std::string TwoEntryArchive() {
        // ASSERT needs a function that returns void, so the setup uses EXPECT: a failed add here
        // is recorded, but the test goes on with whatever archive there is.
        std::string archive = dir.Path("base.qv");
        EXPECT_EQ(0, Add(archive, MakeFile("one.txt", Words(5000, 1)), "one"));
        EXPECT_EQ(0, Add(archive, MakeFile("two.bin", Noise(3000, 2)), "two"));
        return archive;
    }

    ScratchDir dir;
    int extractCounter = 0;
};

// The record parsed from the raw bytes, the numbers in the result and the extracted content must
// agree, so an error that add and extract share cannot hide behind a good round trip.
TEST_F(AddTest, NewArchiveHoldsOneRecordWithTheResults) {
    Bytes data = Words(70000, 7);
    std::string source = MakeFile("a.txt", data);
    std::string archive = dir.Path("new.qv");
    QvtAddResult result{};
    ASSERT_EQ(0, Add(archive, source, "docs\\a.txt", "", nullptr, &result));
    Archive a = Parse(ReadBytes(archive));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(1u, a.entryCount);
    ASSERT_EQ(1u, a.records.size());
    const Record& r = a.records[0];
    EXPECT_EQ("docs\\a.txt", r.name);
    EXPECT_EQ(data.size(), r.fileSize);
    EXPECT_EQ(kTime, r.time);
    // These two bits tell the file types apart: 0x8000 is a regular file and 0x4000 a directory,
    // as in the Unix mode word.
    EXPECT_EQ(0x8000, r.mode & 0xC000);
    EXPECT_EQ(0u, r.deleted);
    EXPECT_EQ(1u, r.blockCount);
    EXPECT_LT(r.storedSize, data.size() / 2);  // text codes
    // The walk over the records must end exactly at the file's end, so nothing is left behind the
    // last one.
    EXPECT_EQ(ReadBytes(archive).size(), a.end);
    EXPECT_EQ(r.storedSize, result.totalStored);
    EXPECT_EQ(data.size(), result.totalSize);
    EXPECT_EQ(kTime, result.lastTime);
    EXPECT_EQ(data, Extract(archive, "docs\\a.txt"));
}

struct BlockCase {
    size_t size;
    bool noise;
    uint16_t blocks;
};

// The parameter comes on top of the AddTest fixture, so each size runs with its own scratch
// directory and an archive that does not exist yet.
class AddBlockCountTest : public AddTest, public ::testing::WithParamInterface<BlockCase> {};

// One block per started MiB, plus an empty block when the last read ended
// exactly at the file's end without seeing it (a full block, or a stored
// fallback that re-read exactly the block).
TEST_P(AddBlockCountTest, BlockCountAndRoundTrip) {
    const BlockCase c = GetParam();
    Bytes data = c.noise ? Noise(c.size, 11) : Words(c.size, 11);
    std::string archive = dir.Path("b.qv");
    ASSERT_EQ(0, Add(archive, MakeFile("src", data), "src"));
    Archive a = Parse(ReadBytes(archive));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(1u, a.records.size());
    EXPECT_EQ(c.blocks, a.records[0].blockCount);
    EXPECT_EQ(c.size, a.records[0].fileSize);
    // The 4500000-byte case also has more than one block but is left out: its fifth block holds
    // the remaining 305696 bytes, so it is not empty. The exact MiB and the noise case do end in
    // an empty block.
    if (c.blocks > 1 && (c.noise || c.size % 0x100000 == 0)) {
        EXPECT_EQ(14u, a.records[0].blockLengths.back());  // the empty stored block
    }
    EXPECT_EQ(data, Extract(archive, "src"));
}

// 1048575 and 1048576 lie on either side of the block border, giving 1 and 2 blocks. The 5000
// bytes of noise reach 2 blocks far below the border, through the stored fallback.
INSTANTIATE_TEST_SUITE_P(Sizes, AddBlockCountTest,
                         ::testing::Values(BlockCase{0, false, 1}, BlockCase{1048575, false, 1},
                                           BlockCase{1048576, false, 2}, BlockCase{4500000, false, 5},
                                           BlockCase{64, false, 1}, BlockCase{5000, true, 2}));

TEST_F(AddTest, EmptyFileIsOneEmptyStoredBlock) {
    std::string archive = dir.Path("e.qv");
    ASSERT_EQ(0, Add(archive, MakeFile("empty", {}), "empty"));
    Bytes bytes = ReadBytes(archive);
    Archive a = Parse(bytes);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(1u, a.records.size());
    EXPECT_EQ(1u, a.records[0].blockCount);
    EXPECT_EQ(0u, a.records[0].fileSize);
    // The 14 bytes are the block header alone, with fields of 4, 4, 2 and 4 bytes that are checked
    // one by one below.
    EXPECT_EQ(14u, a.records[0].storedSize);
    // Offsets count from the start of the archive. The first record follows the 125-byte header
    // and its own header is 48 bytes plus the 5 of the name, so the block starts at 178.
    size_t block = a.records[0].offset + a.records[0].HeaderLength();
    // The first field is the data length plus 32, so it is 32 and not 0 for an empty block. The
    // hand-made block in ArchiveThatWouldPassFourGiBIsLeftAsItWas follows the same rule.
    EXPECT_EQ(32u, U32(bytes, block));
    EXPECT_EQ(0xFFFFFFFFu, U32(bytes, block + 4));
    EXPECT_EQ(0x8000u, U16(bytes, block + 8));
    EXPECT_EQ(0u, U32(bytes, block + 10));
    // An empty output looks the same whether the extraction worked or failed, so the status starts
    // at -1 and must be seen to become 0.
    int32_t status = -1;
    EXPECT_TRUE(Extract(archive, "empty", "", &status).empty());
    EXPECT_EQ(0, status);
}

// The file inside the tree must not show up: one add makes one record, and a caller who wants the
// contents has to add them one by one.
TEST_F(AddTest, DirectoryIsARecordWithoutPayloadAndWithoutItsContents) {
    std::string sub = dir.Path("tree");
    fs::create_directories(sub + "/inner");
    WriteBytes(sub + "/inner/f.txt", Words(100, 3));
    std::string archive = dir.Path("d.qv");
    QvtAddResult result{};
    ASSERT_EQ(0, Add(archive, sub, "tree", "", nullptr, &result));
    Archive a = Parse(ReadBytes(archive));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(1u, a.records.size());
    EXPECT_EQ(0x4000, a.records[0].mode & 0x4000);
    EXPECT_EQ(0u, a.records[0].storedSize);
    EXPECT_EQ(0u, a.records[0].blockCount);
    // The archive header, the fixed part of the record header and the four letters of "tree" make
    // 177 bytes, so there is not even an empty block, unlike for an empty file.
    EXPECT_EQ(125u + 48 + 4, ReadBytes(archive).size());
    EXPECT_EQ(0u, result.totalStored);
}

TEST_F(AddTest, SameNameTwiceGivesTwoLiveRecordsAndTheFirstIsFound) {
    std::string archive = dir.Path("twice.qv");
    Bytes first = Words(2000, 1), second = Words(3000, 2);
    ASSERT_EQ(0, Add(archive, MakeFile("f1", first), "same"));
    ASSERT_EQ(0, Add(archive, MakeFile("f2", second), "same"));
    Archive a = Parse(ReadBytes(archive));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(2u, a.records.size());
    EXPECT_EQ(2u, a.entryCount);
    // The flags are zero for live records, so a sum of zero means that the second add did not mark
    // the first record as deleted.
    EXPECT_EQ(0u, a.records[0].deleted + a.records[1].deleted);
    EXPECT_EQ(first, Extract(archive, "same"));
}

// The wrong password shows up as a checksum mismatch after decoding, and no decoded bytes may
// remain in the output.
TEST_F(AddTest, PasswordScramblesAndOnlyTheRightOneExtracts) {
    std::string archive = dir.Path("pw.qv");
    Bytes data = Words(40000, 5);
    ASSERT_EQ(0, Add(archive, MakeFile("s", data), "s", "sesame"));
    EXPECT_EQ(data, Extract(archive, "s", "sesame"));
    int32_t status = 0;
    Bytes wrong = Extract(archive, "s", "other", &status);
    EXPECT_EQ(kChecksumMismatch, status);
    EXPECT_TRUE(wrong.empty());
}

TEST_F(AddTest, StopFileCancelsDeletesItAndKeepsThePreviousEntries) {
    std::string archive = TwoEntryArchive();
    Bytes before = ReadBytes(archive);
    std::string stop = MakeFile("stop.flag", {'x'});
    ASSERT_EQ(kAddCancelled, Add(archive, MakeFile("big", Words(300000, 9)), "big", "", stop.c_str()));
    // The add uses up the stop file. That is why the second add below can pass the same path and
    // still run to its end.
    EXPECT_FALSE(fs::exists(stop));
    EXPECT_EQ(before, ReadBytes(archive));
    // Without the stop file the same add goes through.
    ASSERT_EQ(0, Add(archive, dir.Path("big"), "big", "", stop.c_str()));
    EXPECT_EQ(3u, Parse(ReadBytes(archive)).records.size());
}

// The 125 bytes are a header with an entry count of 0. A cancelled add therefore leaves a valid
// empty archive behind, while a missing source leaves no file.
TEST_F(AddTest, StopFileOnANewArchiveLeavesAnEmptyArchive) {
    std::string archive = dir.Path("fresh.qv");
    std::string stop = MakeFile("stop", {'x'});
    ASSERT_EQ(kAddCancelled, Add(archive, MakeFile("f", Words(1000, 1)), "f", "", stop.c_str()));
    Bytes bytes = ReadBytes(archive);
    ASSERT_EQ(125u, bytes.size());
    EXPECT_EQ(0u, U32(bytes, 3));
}

// The state kept here is the one after compaction, not the bytes from before the add: the deleted
// "one" is gone for good although the add itself was cancelled.
TEST_F(AddTest, StopFileAfterADeleteLeavesTheArchiveCompacted) {
    std::string archive = TwoEntryArchive();
    ASSERT_EQ(0, QVT_DeleteFile(archive.c_str(), "one"));
    std::string stop = MakeFile("stop", {'x'});
    ASSERT_EQ(kAddCancelled, Add(archive, MakeFile("f", Words(1000, 1)), "f", "", stop.c_str()));
    Archive a = Parse(ReadBytes(archive));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(1u, a.records.size());
    EXPECT_EQ("two", a.records[0].name);
    EXPECT_EQ(0u, a.deletedSize);
    EXPECT_EQ(Noise(3000, 2), Extract(archive, "two"));
}

// Every single failure of a stream call during an add, at every point of it:
// the status is the failure's and the archive is byte for byte as before.
struct FaultCase {
    RuntimeFaultKind kind;
    int errorNumber;
    bool sticky;
};

class AddFaultTest : public AddTest, public ::testing::WithParamInterface<FaultCase> {};

// A clean add is run first to count the calls of one kind. The add is then repeated with the
// first, the second and each later call failing in turn, up to that count.
TEST_P(AddFaultTest, EveryFailureLeavesThePreviousEntries) {
    const FaultCase c = GetParam();
    std::string archive = TwoEntryArchive();
    const Bytes before = ReadBytes(archive);
    // Coded text with a noisy tail: every kind of call of the add is met
    // (source reads, block writes, header rewrite, the close's header).
    Bytes data = Words(150000, 4);
    Bytes tail = Noise(5000, 4);
    data.insert(data.end(), tail.begin(), tail.end());
    std::string source = MakeFile("src", data);
    // The clean run works on a copy with the same bytes, so it makes the same calls as the later
    // runs while the archive itself keeps its two entries.
    std::string copy = dir.Path("probe.qv");
    WriteBytes(copy, before);

    RuntimeDisarmFaults();
    ASSERT_EQ(0, Add(copy, source, "new"));
    const uint32_t calls = RuntimeFaultCalls(c.kind);
    // With a count of zero the loop below would not run, and the test would pass without having
    // tried a failure.
    ASSERT_GT(calls, 0u);
    int failures = 0;
    for (uint32_t nth = 1; nth <= calls; ++nth) {
        // A run that succeeded has left a third entry, so the bytes are put back before each run.
        // Otherwise the comparison with the earlier state would fail for the wrong reason.
        WriteBytes(archive, before);
        RuntimeDisarmFaults();
        RuntimeArmFault(c.kind, nth, c.errorNumber, c.sticky);
        int32_t status = Add(archive, source, "new");
        // Whether the fault fired is read before disarming, and disarming comes before the checks,
        // so that the extraction below does not run into the armed fault.
        const bool fired = RuntimeFaultsFired() > 0;
        RuntimeDisarmFaults();
        if (status == 0) {
            // A failure in the clean-up after success (none expected) would show here.
            Archive a = Parse(ReadBytes(archive));
            EXPECT_TRUE(a.ok) << "call " << nth;
            EXPECT_EQ(3u, a.records.size()) << "call " << nth;
            continue;
        }
        ++failures;
        // A failed add in which no fault fired would mean that the add broke by itself, not
        // through the injected error.
        EXPECT_TRUE(fired) << "call " << nth;
        EXPECT_EQ(before, ReadBytes(archive)) << "call " << nth << " status " << status;
        EXPECT_EQ(Words(5000, 1), Extract(archive, "one")) << "call " << nth;
    }
    // If each run reported success, the checks for a failed add would never have been reached.
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AddFaultTest,
    ::testing::Values(FaultCase{kFaultWrite, ENOSPC, true}, FaultCase{kFaultWrite, ENOSPC, false},
                      FaultCase{kFaultWrite, EIO, false}, FaultCase{kFaultRead, EIO, false},
                      FaultCase{kFaultSeek, EIO, false}, FaultCase{kFaultTell, EIO, false}));

TEST_F(AddTest, FullDiskGivesErrno28) {
    std::string archive = TwoEntryArchive();
    const Bytes before = ReadBytes(archive);
    RuntimeArmFault(kFaultWrite, 2, ENOSPC, true);
    // The expected status is the plain number 28, which is ENOSPC on both Linux and Windows: the
    // add hands the errno value on as its result.
    EXPECT_EQ(28, Add(archive, MakeFile("f", Words(200000, 1)), "f"));
    RuntimeDisarmFaults();
    EXPECT_EQ(before, ReadBytes(archive));
}

#if defined(__linux__)
// A really full file system: a small tmpfs, where mounting is allowed.
TEST_F(AddTest, ReallyFullFileSystemGives28AndKeepsTheEntries) {
    std::string mountPoint = dir.Path("small_fs");
    fs::create_directory(mountPoint);
    // The user check comes first, so mount is not tried without root. The skip also leaves before
    // the guard below exists, so nothing is unmounted that was not mounted.
    if (geteuid() != 0 || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    // The guard unmounts on each way out of the test, a failed ASSERT included. As a local it is
    // destroyed before the fixture's scratch directory, which contains the mount point.
    struct Unmount {
        std::string path;
        ~Unmount() { umount(path.c_str()); }
    } unmount{mountPoint};
    std::string archive = mountPoint + "/full.qv";
    ASSERT_EQ(0, Add(archive, MakeFile("one.txt", Words(5000, 1)), "one"));
    const Bytes before = ReadBytes(archive);
    // Noise is stored as it is, so 400 KB cannot fit in 256 KiB.
    EXPECT_EQ(28, Add(archive, MakeFile("big", Noise(400000, 3)), "big"));
    EXPECT_EQ(before, ReadBytes(archive));
    EXPECT_EQ(Words(5000, 1), Extract(archive, "one"));
    // The space is free again: a small add fits.
    EXPECT_EQ(0, Add(archive, MakeFile("small", Words(3000, 2)), "small"));
    EXPECT_EQ(Words(3000, 2), Extract(archive, "small"));
}
#endif

// Status 0 does not prove that an entry was added: the archive still has two records here. A
// caller who needs to know has to look into the archive.
TEST_F(AddTest, UnreadableSourceIsDroppedWithoutError) {
#if defined(_WIN32)
    GTEST_SKIP() << "owner read cannot be taken away here";
#else
    std::string archive = TwoEntryArchive();
    std::string source = MakeFile("secret", Words(100, 1));
    Pin(source, kTime, 0);
    EXPECT_EQ(0, Add(archive, source, "secret"));
    EXPECT_EQ(2u, Parse(ReadBytes(archive)).records.size());
#endif
}

// Opening a pipe for reading normally waits for a writer, and none ever comes here, so an add that
// simply opened the source would hang instead of failing.
TEST_F(AddTest, PipeIsRefusedWithoutBlocking) {
#if defined(_WIN32)
    GTEST_SKIP() << "no named pipes in the file system here";
#else
    std::string archive = TwoEntryArchive();
    const Bytes before = ReadBytes(archive);
    std::string fifo = dir.Path("pipe");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    EXPECT_EQ(kOpenReadFailed, Add(archive, fifo, "pipe"));
    EXPECT_EQ(before, ReadBytes(archive));
#endif
}

// The source has to be checked before the archive is created, or a mistyped source path would
// leave a new empty archive behind.
TEST_F(AddTest, MissingSourceFailsWithErrnoAndCreatesNothing) {
    std::string archive = dir.Path("never.qv");
    EXPECT_EQ(ENOENT, Add(archive, dir.Path("missing"), "m"));
    EXPECT_FALSE(fs::exists(archive));
}

// Without this refusal the add would be reading from the same file that it is appending to.
TEST_F(AddTest, AddingTheArchiveToItselfIsRefused) {
    std::string archive = TwoEntryArchive();
    const Bytes before = ReadBytes(archive);
    EXPECT_EQ(kSourceIsArchive, Add(archive, archive, "self"));
    EXPECT_EQ(before, ReadBytes(archive));
}

// Clean-up after the failure must not remove or replace the path, since it was there before the
// add.
TEST_F(AddTest, ArchiveThatIsADirectoryFailsCleanly) {
    std::string source = MakeFile("f", Words(100, 1));
    std::string notArchive = dir.Path("adir");
    fs::create_directory(notArchive);
    EXPECT_NE(0, Add(notArchive, source, "f"));
    EXPECT_TRUE(fs::is_directory(notArchive));
}

TEST_F(AddTest, NullArgumentsAreRejected) {
    std::string archive = dir.Path("n.qv");
    std::string source = MakeFile("f", Words(100, 1));
    QvtAddResult result{};
    // The export is called directly because the Add helper takes std::string, which cannot carry a
    // null pointer. The result is valid in each call, so the null argument is what gets refused.
    EXPECT_NE(0, QVT_AddFile(nullptr, source.c_str(), "f", "", &result, nullptr));
    EXPECT_NE(0, QVT_AddFile(archive.c_str(), nullptr, "f", "", &result, nullptr));
    EXPECT_NE(0, QVT_AddFile(archive.c_str(), source.c_str(), nullptr, "", &result, nullptr));
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(AddTest, EntryNamesAtAndBeyondTheLimit) {
    std::string archive = dir.Path("names.qv");
    std::string source = MakeFile("f", Words(100, 1));
    // 2067 bytes and a terminator make 2068, so the name of 2068 bytes below is the first one that
    // is too long.
    const std::string longest(2067, '&');  // every byte needs escaping in the list
    ASSERT_EQ(0, Add(archive, source, longest));
    const Bytes before = ReadBytes(archive);
    EXPECT_EQ(kPathTooLong, Add(archive, source, std::string(2068, 'n')));
    EXPECT_EQ(before, ReadBytes(archive));
    EXPECT_EQ(Words(100, 1), Extract(archive, longest));
    char* list = nullptr;
    ASSERT_EQ(0, QVT_ListFile(archive.c_str(), &list));
    ASSERT_NE(nullptr, list);
    // Each & becomes five characters, so the name alone takes 10335 in the list. Searching for
    // both tags as well shows that it was not cut short at either end.
    std::string expected = "<FN>";
    for (int i = 0; i < 2067; ++i) expected += "&amp;";
    expected += "</FN>";
    EXPECT_NE(std::string::npos, std::string(list).find(expected));
    // The list text belongs to the caller and is released with free.
    std::free(list);
}

TEST_F(AddTest, StrayBytesBehindTheLastRecordAreCutBeforeTheNewRecord) {
    std::string archive = TwoEntryArchive();
    const Bytes sound = ReadBytes(archive);
    Bytes stray = sound;
    Append(stray, Noise(100, 7));
    WriteBytes(archive, stray);
    Bytes data = Words(3000, 9);
    ASSERT_EQ(0, Add(archive, MakeFile("third", data), "third"));
    Bytes after = ReadBytes(archive);
    Archive a = Parse(after);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(3u, a.records.size());
    // The third record must start where the sound archive ended. Placed behind the 100 stray
    // bytes, it would not be found by a walk that goes from record to record.
    EXPECT_EQ(sound.size(), a.records[2].offset);
    EXPECT_EQ(after.size(), a.end);
    EXPECT_EQ(data, Extract(archive, "third"));
}

// This is the opposite of stray bytes: extra bytes behind the counted records are cut away, but
// when counted records are missing or incomplete the add refuses and leaves the file alone.
TEST_F(AddTest, ArchiveWhoseRecordsCannotBeWalkedIsNotWritten) {
    std::string archive = TwoEntryArchive();
    Bytes bytes = ReadBytes(archive);
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {{"count too high", bytes},
                 {"last record cut short", Bytes(bytes.begin(), bytes.end() - 10)}};
    // The entry count is at offset 3. It now claims three records where two exist, so a walk runs
    // out of file while looking for the third.
    PutU32(cases[0].bytes, 3, 3);
    for (const Case& c : cases) {
        WriteBytes(archive, c.bytes);
        EXPECT_NE(0, Add(archive, MakeFile("f", Words(100, 1)), "f")) << c.what;
        EXPECT_EQ(c.bytes, ReadBytes(archive)) << c.what;
    }
}

TEST_F(AddTest, EmptyEntryNameIsAValidRecord) {
    std::string archive = dir.Path("empty_name.qv");
    Bytes data = Words(500, 6);
    ASSERT_EQ(0, Add(archive, MakeFile("f", data), ""));
    Archive a = Parse(ReadBytes(archive));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(1u, a.records.size());
    EXPECT_EQ("", a.records[0].name);
    // With no name bytes the record header is just its fixed 48 bytes.
    EXPECT_EQ(48u, a.records[0].HeaderLength());
    EXPECT_EQ(data, Extract(archive, ""));
}

TEST_F(AddTest, SourcePathsAtAndBeyondTheBuffer) {
    std::string archive = TwoEntryArchive();
    const Bytes before = ReadBytes(archive);
    // 517 bytes do not fit the 517-byte buffer with its terminator: refused
    // before anything is queried or opened.
    std::string base = dir.Root();
    // The slash takes one byte, so the name is filled up with 517 - base.size() - 1 letters and
    // the total is exactly 517 whatever the length of the scratch path.
    std::string over = base + "/" + std::string(517 - base.size() - 1, 'g');
    ASSERT_EQ(517u, over.size());
    EXPECT_EQ(kPathTooLong, Add(archive, over, "over"));
    EXPECT_EQ(before, ReadBytes(archive));
    std::string longArchive = base + "/" + std::string(517 - base.size() - 1, 'a');
    EXPECT_EQ(kPathTooLong, Add(longArchive, MakeFile("f", Words(100, 1)), "x"));
    std::error_code ec;
    // The last part of this path can be longer than a file system allows, which makes the query
    // itself fail. With the error code it returns false instead of throwing.
    EXPECT_FALSE(fs::exists(longArchive, ec));
#if defined(_WIN32)
    GTEST_SKIP() << "the C runtime here opens paths of at most 260 bytes";
#else
    // An existing source of exactly 516 bytes is added.
    std::string path = base;
    while (path.size() < 516 - 60) path += "/" + std::string(50, 'd');
    fs::create_directories(path, ec);
    std::string fit = path + "/" + std::string(516 - path.size() - 1, 'f');
    ASSERT_EQ(516u, fit.size());
    WriteBytes(fit, Words(100, 1));
    EXPECT_EQ(0, Add(archive, fit, "fit"));
    EXPECT_EQ(Words(100, 1), Extract(archive, "fit"));
#endif
}

// The source path and the entry name are independent: the wide path is used to find the file, and
// the record carries the narrow name given beside it.
TEST_F(AddTest, WideSourcePathOutsideAscii) {
    // "Grüße-中文.txt" in UTF-16.
    const std::u16string wideName = u"Gr\u00fc\u00dfe-\u4e2d\u6587.txt";
    fs::path path = fs::path(dir.Root()) / fs::path(wideName);
    Bytes data = Words(20000, 8);
    {
        FILE* f = nullptr;
#if defined(_WIN32)
        f = _wfopen(path.wstring().c_str(), L"wb");
#else
        f = std::fopen(path.string().c_str(), "wb");
#endif
        ASSERT_NE(nullptr, f);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    std::u16string wide = path.u16string();
    std::string archive = dir.Path("w.qv");
    QvtAddResult result{};
    ASSERT_EQ(0, QVT_AddFileW(archive.c_str(), reinterpret_cast<const uint16_t*>(wide.c_str()), "narrow-name",
                              "", &result, nullptr));
    Archive a = Parse(ReadBytes(archive));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(1u, a.records.size());
    EXPECT_EQ("narrow-name", a.records[0].name);
    EXPECT_EQ(data, Extract(archive, "narrow-name"));
    // 1034 UTF-16 units do not fit the 2068-byte buffer.
    std::u16string tooLong(1034, u'x');
    EXPECT_EQ(kPathTooLong, QVT_AddFileW(archive.c_str(), reinterpret_cast<const uint16_t*>(tooLong.c_str()),
                                         "t", "", &result, nullptr));
}

TEST_F(AddTest, FileBeyondTheFormatLimitIsRefused) {
    std::string source = dir.Path("huge");
    WriteBytes(source, {});
    std::error_code ec;
    // The size is 4294967297, which would wrap round to 1 in a 32-bit field, so the add must
    // refuse it rather than record a tiny file.
    fs::resize_file(source, 0x100000000ull + 1, ec);  // sparse where the file system allows
    if (ec) GTEST_SKIP() << "cannot make a 4 GiB sparse file here";
    std::string archive = TwoEntryArchive();
    const Bytes before = ReadBytes(archive);
    EXPECT_EQ(kSizeLimit, Add(archive, source, "huge"));
    EXPECT_EQ(before, ReadBytes(archive));
    fs::remove(source, ec);
}

TEST_F(AddTest, ArchiveThatWouldPassFourGiBIsLeftAsItWas) {
    // A sound archive of almost 4 GiB: one record with a huge stored block of zeros, sparse on disk.
    std::string archive = dir.Path("big.qv");
    // The subtracted numbers are the archive header, the fixed record header, the name "z", the
    // block header and 100 spare bytes. The whole file thus ends 100 bytes short of 0xFFFFFFFF,
    // too little for the 1000 bytes of noise added below.
    const uint32_t payload = 0xFFFFFFFFu - 125 - 48 - 1 - 14 - 100;
    Bytes head = Header(1);
    Bytes block;
    block.resize(14);
    PutU32(block, 0, payload + 32);
    // Checksum of the zeros is not needed: nothing decodes this block here.
    PutU32(block, 4, 0);
    // The two bytes are 0x8000 with the low byte first, the same mark that the empty stored block
    // carries.
    block[8] = 0x00;
    block[9] = 0x80;
    PutU32(block, 10, payload);
    Bytes record = FileRecord("z", {}, payload);
    // The offset counts the 28 bytes before the name, the one byte of "z" and 6 more. The stored
    // size includes the 14 bytes of the block header, so it is payload + 14.
    PutU32(record, 24 + 4 + 1 + 6, payload + 14);  // storedSize
    record[24 + 4 + 1 + 14] = 1;                   // blockCount
    Append(head, record);
    Append(head, block);
    WriteBytes(archive, head);
    std::error_code ec;
    // Growing the file supplies the zeros of the payload without writing them, so the stored size
    // in the record matches the real length of the file.
    fs::resize_file(archive, head.size() + payload, ec);
    if (ec) GTEST_SKIP() << "cannot make a 4 GiB sparse file here";
    const uint64_t sizeBefore = fs::file_size(archive);
    EXPECT_EQ(kSizeLimit, Add(archive, MakeFile("f", Noise(1000, 1)), "f"));
    EXPECT_EQ(sizeBefore, fs::file_size(archive));
    // Reading back 4 GiB to compare it would be too costly, so the file size and the entry count
    // in the header stand for the unchanged archive.
    Bytes header(125);
    FILE* f = std::fopen(archive.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(125u, std::fread(header.data(), 1, 125, f));
    std::fclose(f);
    EXPECT_EQ(1u, U32(header, 3));
    fs::remove(archive, ec);
}

}  // namespace
