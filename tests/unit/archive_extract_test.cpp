// Extraction: files, directories, parents, times, permissions, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/destination_dirs.h"
#include "archive/qvt.h"
#include "archive/state.h"
#include "archive_fixture.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

using namespace fixture;

namespace {

#if defined(_WIN32)
// Nested paths use the platform's own separator, because the cut table at the end shows that the
// backslash style does not split at a slash.
const char kSep = '\\';
#else
const char kSep = '/';
#endif

std::string Sub(const TempDir& dir, std::initializer_list<const char*> parts) {
    std::string path = dir.path();
    // The part is turned into a string first, since adding a char to a plain pointer would only
    // move the pointer. For example, {"out", "a"} on Linux gives the directory path followed by
    // /out/a.
    for (const char* part : parts) path += kSep + std::string(part);
    return path;
}

// The names in a directory, sorted: shows that a failed extraction left no
// temporary file behind.
std::vector<std::string> DirectoryNames(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // The directory iterator promises no order, and callers compare the result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// stat the caller gets a status whose fields started at zero.
FileStatus Status(const std::string& path) {
    FileStatus status{};
    EXPECT_EQ(RuntimeStat(path.c_str(), &status), 0) << path;
    return status;
}

int32_t Extract(const std::string& archive, const char* name, const std::string& dest,
                const char* password = "") {
    return QVT_ExtractFile(archive.c_str(), name, dest.c_str(), password);
}

}  // namespace

TEST(ExtractTest, FileContentTimeAndMode) {
    TempDir dir;
    Bytes content = Pattern(2500000, 3);  // three stored blocks
    Record record = FileRecord("data.bin", content, "pw");
    record.time = 1600000000;
    // 0x81A0 is the regular-file bit 0x8000 plus 0x1A0, which is 0640 in octal. The check below
    // masks with 0777 to drop the file type, and it is left out on Windows, which has no group and
    // other bits of this kind.
    record.mode = 0x81A0;  // rw-r-----
    ASSERT_EQ(record.blockCount, 3);
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({record}));
    std::string dest = dir.Join("out.bin");
    ASSERT_EQ(Extract(archive, "data.bin", dest, "pw"), 0);
    EXPECT_EQ(ReadFileBytes(dest), content);
    FileStatus status = Status(dest);
    EXPECT_EQ(status.modified, 1600000000);
#if !defined(_WIN32)
    EXPECT_EQ(status.mode & 0777, 0640);
#endif
    EXPECT_EQ(CurrentArchive, nullptr);
}

// Covers a deleted record, an unknown name and an empty name. All three return 0, and the missing
// "new" directory shows that parents are not created unless a live record matches.
TEST(ExtractTest, NoLiveEntryCreatesNothing) {
    TempDir dir;
    Record dead = FileRecord("x", ToBytes("x"));
    dead.deletedFlag = 1;
    std::string archive = dir.Join("a.qv");
    Bytes bytes = BuildArchive({dead, FileRecord("y", ToBytes("y"))});
    WriteFileBytes(archive, bytes);
    for (const char* name : {"x", "z", ""}) {
        SCOPED_TRACE(name);
        std::string dest = Sub(dir, {"new", "deeper", "out.bin"});
        EXPECT_EQ(Extract(archive, name, dest), 0);
        EXPECT_FALSE(PathExists(Sub(dir, {"new"})));
    }
    EXPECT_EQ(ReadFileBytes(archive), bytes);
}

// The first live record with the name wins: the deleted "doc" is passed over, "new text" is
// written, and the later "third" must not replace it.
TEST(ExtractTest, DeletedRecordSkippedLaterLiveOneExtracted) {
    TempDir dir;
    Record dead = FileRecord("doc", ToBytes("old text"));
    dead.deletedFlag = 1;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(
        archive, BuildArchive({dead, FileRecord("other", ToBytes("o")),
                               FileRecord("doc", ToBytes("new text")), FileRecord("doc", ToBytes("third"))}));
    std::string dest = dir.Join("doc.txt");
    ASSERT_EQ(Extract(archive, "doc", dest), 0);
    EXPECT_EQ(ReadFileBytes(dest), ToBytes("new text"));
}

TEST(ExtractTest, ParentsCreatedAndExistingParentIsFine) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({FileRecord("f", ToBytes("deep"))}));
    std::string dest = Sub(dir, {"out", "a", "b.bin"});
    ASSERT_EQ(Extract(archive, "f", dest), 0);
    EXPECT_EQ(ReadFileBytes(dest), ToBytes("deep"));
    EXPECT_NE(Status(Sub(dir, {"out"})).mode & kModeDirectory, 0);
    EXPECT_NE(Status(Sub(dir, {"out", "a"})).mode & kModeDirectory, 0);
    // Again, with every parent in place.
    std::string again = Sub(dir, {"out", "a", "c.bin"});
    // Creating a directory that already exists fails with EEXIST in the runtime, so extraction has
    // to accept that outcome when a directory is really there. The next test covers a file in the
    // same place, where the error must reach the caller.
    ASSERT_EQ(Extract(archive, "f", again), 0);
    EXPECT_EQ(ReadFileBytes(again), ToBytes("deep"));
}

TEST(ExtractTest, FileInTheWayOfAParentGivesErrno) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({FileRecord("f", ToBytes("x"))}));
    WriteFileBytes(Sub(dir, {"blocker"}), ToBytes("file"));
    // The parent "blocker" is an ordinary file, so "sub" can never be created below it. The call
    // must report this and must also close the archive, which the last check confirms.
    int32_t status = Extract(archive, "f", Sub(dir, {"blocker", "sub", "f.bin"}));
    EXPECT_GT(status, 0);  // the runtime's errno
    EXPECT_EQ(status, EEXIST);
    EXPECT_EQ(CurrentArchive, nullptr);
}

TEST(ExtractTest, DirectoryRecord) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({DirectoryRecord("folder", 1000)}));
    // The parent "p" does not exist either, so directory records go through parent creation just
    // as files do.
    std::string dest = Sub(dir, {"p", "folder"});
    ASSERT_EQ(Extract(archive, "folder", dest), 0);
    FileStatus status = Status(dest);
    EXPECT_NE(status.mode & kModeDirectory, 0);
    EXPECT_NE(status.modified, 1000);  // no time stamp for directories
    // A file in the way of the directory.
    std::string file = dir.Join("plain");
    WriteFileBytes(file, ToBytes("x"));
    EXPECT_EQ(Extract(archive, "folder", file), EEXIST);
}

TEST(ExtractTest, ReadOnlyEntryAndSecondExtraction) {
    TempDir dir;
    Record record = FileRecord("ro", ToBytes("locked"));
    record.mode = kReadOnlyMode;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({record}));
    std::string dest = dir.Join("ro.txt");
    ASSERT_EQ(Extract(archive, "ro", dest), 0);
    EXPECT_EQ(ReadFileBytes(dest), ToBytes("locked"));
    EXPECT_EQ(Status(dest).mode & kModeOwnerWrite, 0);
    // The first extraction left the file without owner write permission, and the second must
    // refuse to replace it. On POSIX a rename over a read-only file needs only rights to the
    // directory, so a change that relies on renaming alone would lose this refusal.
    EXPECT_EQ(Extract(archive, "ro", dest), kOpenWriteFailed);
    EXPECT_EQ(ReadFileBytes(dest), ToBytes("locked"));
}

TEST(ExtractTest, EmptyFile) {
    TempDir dir;
    Record record = FileRecord("empty", Bytes());
    // An empty file still carries one block: 14 bytes of block header and no data. Other tests
    // here count on the same 14 bytes.
    ASSERT_EQ(record.payload.size(), 14u);
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({record}));
    std::string dest = dir.Join("empty.out");
    // Existing longer content shows that extracting nothing still replaces the destination,
    // instead of leaving it alone because there are no bytes to write.
    WriteFileBytes(dest, ToBytes("old content to be replaced"));
    ASSERT_EQ(Extract(archive, "empty", dest), 0);
    EXPECT_TRUE(PathExists(dest));
    EXPECT_TRUE(ReadFileBytes(dest).empty());
}

TEST(ExtractTest, WrongPasswordGivesChecksumErrorAndLeavesNothing) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    // 5003 bytes: with a length that is a multiple of 20 the two 5-byte
    // passwords would differ in a pattern the block checksum cannot see.
    WriteFileBytes(archive, BuildArchive({FileRecord("s", Pattern(5003), "right")}));
    std::string dest = dir.Join("s.out");
    EXPECT_EQ(Extract(archive, "s", dest, "wrong"), kChecksumMismatch);
    EXPECT_FALSE(PathExists(dest));
    // An empty password on a protected record is treated like any wrong one.
    EXPECT_EQ(Extract(archive, "s", dest, ""), kChecksumMismatch);
    EXPECT_FALSE(PathExists(dest));
    // The listing also catches a leftover temporary file under another name, which the checks on
    // dest would miss.
    EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"a.qv"}));
    EXPECT_EQ(CurrentArchive, nullptr);
}

TEST(ExtractTest, RecordCutShort) {
    TempDir dir;
    Bytes bytes = BuildArchive({FileRecord("cut", Pattern(3000))});
    std::string archive = dir.Join("a.qv");
    // The record's single block takes 14 + 3000 = 3014 bytes at the end of the archive. Dropping 1
    // loses the last data byte, 2000 cuts through the data, and 3005 leaves 9 bytes, so even the
    // block header is incomplete.
    for (size_t drop : {1u, 2000u, 3005u}) {
        SCOPED_TRACE(drop);
        WriteFileBytes(archive, Bytes(bytes.begin(), bytes.end() - drop));
        EXPECT_EQ(Extract(archive, "cut", dir.Join("cut.out")), kUnexpectedEof);
    }
    // Header claims a second block that is not there.
    Record record = FileRecord("two", Pattern(100));
    // Only the count changes; the payload keeps its one block. This record is the last in the
    // archive, so the search for a second block meets the end of the file and not another record.
    record.blockCount = 2;
    WriteFileBytes(archive, BuildArchive({record}));
    EXPECT_EQ(Extract(archive, "two", dir.Join("two.out")), kUnexpectedEof);
}

TEST(ExtractTest, BlocksRunningIntoTheNextRecordAreDamage) {
    TempDir dir;
    // The record claims two blocks but its stored size holds one; a sound
    // empty block sits right behind it, outside the record.
    Record first = FileRecord("first", Bytes());
    first.blockCount = 2;
    Bytes bytes = BuildArchive({first, FileRecord("next", ToBytes("n"))});
    Bytes block = StoredBlock(Bytes());
    // The offset is 192, just behind the first record; 5 is the length of the name "first" and 14
    // the size of its empty block.
    const size_t end = 125 + 48 + 5 + 14;
    // The insertion pushes "next" back by 14 bytes. A reader that trusted the block count alone
    // would find a sound block here and report success, so the stored size has to bound the
    // reading as well.
    bytes.insert(bytes.begin() + end, block.begin(), block.end());
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, bytes);
    EXPECT_EQ(Extract(archive, "first", dir.Join("o")), kArchiveDamaged);
}

TEST(ExtractTest, DamagedBlockGivesChecksumError) {
    TempDir dir;
    Record record = FileRecord("f", Pattern(400));
    // Flips the lowest bit of data byte 100, counted behind the 14-byte block header. The header
    // stays intact, so the block is read in full and only the checksum can reveal the change.
    record.payload[14 + 100] ^= 0x01;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({record}));
    EXPECT_EQ(Extract(archive, "f", dir.Join("f.out")), kChecksumMismatch);
}

TEST(ExtractTest, DestinationCannotBeCreated) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({FileRecord("f", ToBytes("x"))}));
    // The destination is a directory.
    EXPECT_EQ(Extract(archive, "f", dir.path()), kOpenWriteFailed);
}

TEST(ExtractTest, ArchiveOpenErrors) {
    TempDir dir;
    EXPECT_EQ(Extract(dir.Join("none.qv"), "f", dir.Join("o")), kOpenReadFailed);
    std::string v2 = dir.Join("v2.qv");
    // Three bytes are enough for this verdict, so the version must be judged before the rest of
    // the header is demanded. Otherwise the short file would be reported as cut off.
    WriteFileBytes(v2, {'Q', 'V', 2});
    EXPECT_EQ(Extract(v2, "f", dir.Join("o")), kUnsupportedVersion);
    EXPECT_FALSE(PathExists(dir.Join("o")));
}

TEST(ExtractTest, CodedRecordsRoundTripThroughTheAdd) {
    TempDir dir;
    std::string text;
    // The numbers repeat after 97 lines, so the roughly 438,000 bytes compress well. The size
    // check after the add needs this: it fails if the blocks were merely stored, and the decoder
    // would then go untested.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + " of some prose\n";
    std::string source = dir.Join("text.txt");
    WriteFileBytes(source, ToBytes(text));
    std::string archive = dir.Join("coded.qv");
    QvtAddResult result{};
    ASSERT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "text", "key", &result, nullptr), 0);
    EXPECT_LT(result.totalStored, text.size() / 4);  // really coded
    std::string dest = Sub(dir, {"x", "text.out"});
    ASSERT_EQ(Extract(archive, "text", dest, "key"), 0);
    EXPECT_EQ(ReadFileBytes(dest), ToBytes(text));
    EXPECT_EQ(Extract(archive, "text", dest, "nope"), kChecksumMismatch);
}

TEST(ExtractTest, InjectedFailuresLeaveTheArchiveReadable) {
    TempDir dir;
    Bytes content = Pattern(300000, 9);
    std::string archive = dir.Join("a.qv");
    // The record in front of "f" has to be passed before the content is reached, so faults can
    // strike during the search as well as during the copying.
    Bytes bytes = BuildArchive({FileRecord("first", ToBytes("1")), FileRecord("f", content, "", 0x10000)});
    WriteFileBytes(archive, bytes);
    std::string dest = dir.Join("f.out");
    for (RuntimeFaultKind kind : {kFaultRead, kFaultWrite, kFaultSeek, kFaultTell, kFaultClose}) {
        RuntimeDisarmFaults();
        ASSERT_EQ(Extract(archive, "f", dest), 0);
        // The clean run tells how many calls of this kind one extraction makes, and the loop then
        // fails each in turn. With 5 reads, n runs from 1 to 5. The count must cover that run
        // alone: if it were too high, the last rounds would fire no fault and the check on fired
        // would fail.
        uint32_t calls = RuntimeFaultCalls(kind);
        ASSERT_GT(calls, 0u) << kind;
        for (uint32_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " call " << n);
            RuntimeArmFault(kind, n, 28);
            int32_t status = Extract(archive, "f", dest);
            // The number of fired faults is read before disarming, and disarming comes before the
            // checks, which open files themselves.
            uint32_t fired = RuntimeFaultsFired();
            RuntimeDisarmFaults();
            EXPECT_EQ(fired, 1u);
            // Any failure code will do, because it may depend on the step that was hit. The exact
            // errno is checked once, after the loops.
            EXPECT_NE(status, 0);
            EXPECT_EQ(CurrentArchive, nullptr);
            EXPECT_EQ(ReadFileBytes(archive), bytes);
            // The file of the earlier extraction stays whole; no part is left.
            EXPECT_EQ(ReadFileBytes(dest), content);
            EXPECT_EQ(DirectoryNames(dir.path()), (std::vector<std::string>{"a.qv", "f.out"}));
        }
        // A clean extraction after the faults shows that no failed round left state behind that
        // spoils later calls.
        EXPECT_EQ(Extract(archive, "f", dest), 0);
        EXPECT_EQ(ReadFileBytes(dest), content);
    }
    // A full disk while writing the destination is reported as such.
    RuntimeArmFault(kFaultWrite, 1, 28, true);
    EXPECT_EQ(Extract(archive, "f", dest), 28);
    // The armed fault is global, so it must be removed before another test runs.
    RuntimeDisarmFaults();
}

TEST(ExtractTest, ArgumentChecks) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({FileRecord("f", ToBytes("x"))}));
    std::string dest = dir.Join("o");
    EXPECT_EQ(QVT_ExtractFile(nullptr, "f", dest.c_str(), ""), kInvalidArgument);
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), nullptr, dest.c_str(), ""), kInvalidArgument);
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "f", nullptr, ""), kInvalidArgument);
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "f", dest.c_str(), nullptr), kInvalidArgument);
    // One component of 520 bytes is over the limit by itself, however short the temporary
    // directory is.
    std::string longDest = dir.path() + kSep + std::string(520, 'd');
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "f", longDest.c_str(), ""), kPathTooLong);
    std::string longArchive = dir.path() + kSep + std::string(520, 'a');
    EXPECT_EQ(QVT_ExtractFile(longArchive.c_str(), "f", dest.c_str(), ""), kPathTooLong);
    EXPECT_FALSE(PathExists(dest));
#if !defined(_WIN32)
    // Between the old 255-byte working buffer and the 516-byte limit: works.
    std::string mid = dir.path();
    while (mid.size() < 400) mid += "/dddddddddddddddddddddddddddddddddddddddd";
    mid += "/f.bin";
    ASSERT_LT(mid.size(), 517u);
    ASSERT_EQ(QVT_ExtractFile(archive.c_str(), "f", mid.c_str(), ""), 0);
    EXPECT_EQ(ReadFileBytes(mid), ToBytes("x"));
#endif
}

struct CutCase {
    const char* path;
    SeparatorStyle style;
    // Byte offsets of the separators at which the path is cut to name each parent, outermost
    // first, so that directories can be created in that order.
    std::vector<size_t> cuts;
};

TEST(ParentDirectoryCutsTest, Table) {
    // In the first row the backslashes stand at 2, 6 and 8. The one at 2 ends the drive root, so
    // the cuts 6 and 8 give C:\out and then C:\out\a. In "a//b" only the first slash counts, as
    // the second would name the same directory again. The slash style looks at single bytes, which
    // suits UTF-8, where a slash never occurs inside a longer character.
    const CutCase cases[] = {
        // The drive root and the root of the current drive are never cut.
        {"C:\\out\\a\\b.bin", SeparatorStyle::kBackslashDoubleByte, {6, 8}},
        {"\\top\\f", SeparatorStyle::kBackslashDoubleByte, {4}},
        {"file.bin", SeparatorStyle::kBackslashDoubleByte, {}},
        {"rel\\f", SeparatorStyle::kBackslashDoubleByte, {3}},
        // Shift-JIS 0x95 0x5C (one character): its second byte is no separator.
        {"C:\\x\x95\\y\\f", SeparatorStyle::kBackslashDoubleByte, {7}},
        // Two high bytes before the backslash: a character, then a separator.
        {"C:\\\xA4\xA4\\f", SeparatorStyle::kBackslashDoubleByte, {5}},
        // A single high byte at the start: lead byte, no separator.
        {"\xA4\\f", SeparatorStyle::kBackslashDoubleByte, {}},
        {"a/b", SeparatorStyle::kBackslashDoubleByte, {}},
        {"/tmp/a/b", SeparatorStyle::kSlash, {4, 6}},
        {"rel/x", SeparatorStyle::kSlash, {3}},
        {"a//b", SeparatorStyle::kSlash, {1}},
        {"\xE6\x96\x87/\xE5\xAD\x97", SeparatorStyle::kSlash, {3}},
        {"a\\b", SeparatorStyle::kSlash, {}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ParentDirectoryCuts(c.path, c.style), c.cuts);
    }
}
