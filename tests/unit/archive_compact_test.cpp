// Deleting entries in place and compacting archives, also after injected
// failures and with records larger than the copy buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive/operations.h"
#include "archive/qvt.h"
#include "archive/session_helpers.h"
#include "archive/state.h"
#include "archive_fixture.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

using namespace fixture;

namespace {

struct Entry {
    std::string name;
    Bytes content;
    bool deleted;
};

Record MakeRecord(const Entry& e, uint32_t blockSize = 0x100000) {
    Record r = FileRecord(e.name, e.content, "", blockSize);
    r.deletedFlag = e.deleted ? 1 : 0;
    return r;
}

std::vector<Record> MakeRecords(const std::vector<Entry>& entries) {
    std::vector<Record> records;
    for (const Entry& e : entries) records.push_back(MakeRecord(e));
    return records;
}

std::vector<std::string> ListedNames(const std::string& archive, int32_t* status) {
    char* text = nullptr;
    *status = QVT_ListFile(archive.c_str(), &text);
    std::vector<std::string> names;
    if (text == nullptr) return names;
    std::string s = text;
    std::free(text);
    for (size_t at = s.find("<FN>"); at != std::string::npos; at = s.find("<FN>", at + 1))
        names.push_back(s.substr(at + 4, s.find("</FN>", at) - at - 4));
    return names;
}

// Every live entry is listed in order and extracts to its content, and the
// header's count is the number of records a walk finds.
void ExpectHolds(const TempDir& dir, const std::string& archive, const std::vector<Entry>& entries) {
    int32_t status = -99;
    std::vector<std::string> names = ListedNames(archive, &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    for (const Entry& e : entries)
        if (!e.deleted) expected.push_back(e.name);
    EXPECT_EQ(names, expected);
    std::map<std::string, bool> done;
    for (const Entry& e : entries) {
        if (e.deleted || done[e.name]) continue;
        done[e.name] = true;
        std::string dest = dir.Join("check.out");
        ASSERT_EQ(QVT_ExtractFile(archive.c_str(), e.name.c_str(), dest.c_str(), ""), 0) << e.name;
        EXPECT_EQ(ReadFileBytes(dest), e.content) << e.name;
    }
    ParsedArchive parsed = ParseArchive(ReadFileBytes(archive));
    ASSERT_TRUE(parsed.headerOk);
    EXPECT_EQ(parsed.entryCount, parsed.records.size());
    uint32_t deletedSize = 0;
    for (const ParsedRecord& r : parsed.records)
        if (r.deletedFlag) deletedSize += r.storedSize;
    EXPECT_EQ(parsed.deletedSize, deletedSize);
}

std::vector<Entry> LiveOf(const std::vector<Entry>& entries) {
    std::vector<Entry> live;
    for (const Entry& e : entries)
        if (!e.deleted) live.push_back(e);
    return live;
}

std::vector<std::string> LiveNames(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& e : LiveOf(entries)) names.push_back(e.name);
    return names;
}

uint64_t CompactedSize(const std::vector<Record>& records) {
    uint64_t size = 125;
    for (const Record& r : records)
        if (!r.deletedFlag) size += 48 + r.name.size() + r.payload.size();
    return size;
}

}  // namespace

TEST(DeleteTest, MarksInPlaceAndCountsPayload) {
    TempDir dir;
    std::vector<Entry> entries = {{"keep", Pattern(100, 1), false}, {"drop", Pattern(700, 2), false}};
    std::vector<Record> records = MakeRecords(entries);
    std::string archive = dir.Join("d.qv");
    Bytes before = BuildArchive(records);
    WriteFileBytes(archive, before);
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "drop"), 0);
    Bytes after = ReadFileBytes(archive);
    ASSERT_EQ(after.size(), before.size());
    ParsedArchive parsed = ParseArchive(after);
    ASSERT_EQ(parsed.records.size(), 2u);
    EXPECT_EQ(parsed.deletedSize, records[1].payload.size());
    EXPECT_EQ(parsed.records[1].deletedFlag, 1u);
    // Only the deleted-size field and the record's flag changed.
    size_t flagAt = parsed.records[1].offset + 44 + 4;
    for (size_t i = 0; i < after.size(); ++i) {
        bool mayChange = (i >= 7 && i < 11) || (i >= flagAt && i < flagAt + 4);
        if (!mayChange) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    }
    entries[1].deleted = true;
    ExpectHolds(dir, archive, entries);

    // A second delete of the same name finds nothing and changes nothing.
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "drop"), 0);
    EXPECT_EQ(ReadFileBytes(archive), after);
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "never there"), 0);
    EXPECT_EQ(ReadFileBytes(archive), after);
}

TEST(DeleteTest, TwoLiveRecordsOfOneName) {
    TempDir dir;
    std::vector<Entry> entries = {{"twin", ToBytes("first"), false}, {"twin", ToBytes("second"), false}};
    std::string archive = dir.Join("t.qv");
    WriteFileBytes(archive, BuildArchive(MakeRecords(entries)));
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "twin"), 0);
    entries[0].deleted = true;
    ExpectHolds(dir, archive, entries);  // "twin" now extracts as "second"
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "twin"), 0);
    entries[1].deleted = true;
    ExpectHolds(dir, archive, entries);
}

TEST(DeleteTest, SeveralNamesInOneSessionAddUpTheirSizes) {
    // The exports pass one name; the operation takes a list, and each search
    // must not lose what the previous delete counted.
    TempDir dir;
    std::vector<Entry> entries = {
        {"a", Pattern(100, 1), false}, {"b", Pattern(200, 2), false}, {"c", Pattern(300, 3), false}};
    std::vector<Record> records = MakeRecords(entries);
    std::string archive = dir.Join("m.qv");
    WriteFileBytes(archive, BuildArchive(records));
    char* args[] = {const_cast<char*>(archive.c_str()), const_cast<char*>("a"), const_cast<char*>("missing"),
                    const_cast<char*>("c")};
    Operation.opCode = 6;
    Operation.args = args;
    Operation.argCount = 4;
    ArchiveError = 0;
    DoFile();
    Operation.args = nullptr;
    Operation.argCount = 0;
    ASSERT_EQ(ArchiveError, 0);
    entries[0].deleted = true;
    entries[2].deleted = true;
    ExpectHolds(dir, archive, entries);
    EXPECT_EQ(ParseArchive(ReadFileBytes(archive)).deletedSize,
              records[0].payload.size() + records[2].payload.size());
}

TEST(DeleteTest, CutsStrayBytesAndRejectsNonArchives) {
    TempDir dir;
    std::vector<Record> records = MakeRecords({{"a", ToBytes("a"), false}});
    std::string archive = dir.Join("s.qv");
    WriteFileBytes(archive, BuildArchive(records, Header(), Pattern(333)));
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "zzz"), 0);
    EXPECT_EQ(ReadFileBytes(archive), BuildArchive(records));
    std::string text = dir.Join("t.txt");
    WriteFileBytes(text, ToBytes("plain text here"));
    EXPECT_EQ(QVT_DeleteFile(text.c_str(), "a"), kArchiveDamaged);
    EXPECT_EQ(ReadFileBytes(text), ToBytes("plain text here"));
    EXPECT_EQ(QVT_DeleteFile(nullptr, "a"), kInvalidArgument);
    EXPECT_EQ(QVT_DeleteFile(archive.c_str(), nullptr), kInvalidArgument);
}

TEST(CompactTest, RemovesDeletedKeepsOrderAndExactSize) {
    TempDir dir;
    std::vector<Entry> entries = {
        {"a", Pattern(1000, 1), false}, {"b", Pattern(2000, 2), true}, {"c", Pattern(3000, 3), false},
        {"d", Pattern(10, 4), true},    {"e", Pattern(20, 5), true},   {"f", Pattern(500, 6), false},
        {"g", Bytes(), true},
    };
    std::vector<Record> records = MakeRecords(entries);
    std::string archive = dir.Join("c.qv");
    WriteFileBytes(archive, BuildArchive(records, Header(), Pattern(77)));
    ASSERT_EQ(QVT_CompressArchive(archive.c_str()), 0);
    Bytes after = ReadFileBytes(archive);
    EXPECT_EQ(after.size(), CompactedSize(records));
    ParsedArchive parsed = ParseArchive(after);
    EXPECT_EQ(parsed.entryCount, 3u);
    EXPECT_EQ(parsed.deletedSize, 0u);
    std::vector<Entry> live;
    for (const Entry& e : entries)
        if (!e.deleted) live.push_back(e);
    ExpectHolds(dir, archive, live);
    // The bytes are exactly those of an archive built from the live records.
    EXPECT_EQ(after, BuildArchive(MakeRecords(live)));
}

TEST(CompactTest, WithoutDeletedRecordsOnlyCutsAndResetsDeletedSize) {
    TempDir dir;
    std::vector<Record> records = MakeRecords({{"a", Pattern(10), false}, {"b", Pattern(20), false}});
    Header header;
    header.deletedSize = 999;  // stale value
    std::string archive = dir.Join("n.qv");
    WriteFileBytes(archive, BuildArchive(records, header, Pattern(50)));
    ASSERT_EQ(QVT_CompressArchive(archive.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(archive), BuildArchive(records));
}

TEST(CompactTest, AllDeletedLeavesEmptyArchive) {
    TempDir dir;
    std::string archive = dir.Join("all.qv");
    WriteFileBytes(archive, BuildArchive(MakeRecords({{"a", Pattern(10), true}, {"b", Pattern(20), true}})));
    ASSERT_EQ(QVT_CompressArchive(archive.c_str()), 0);
    Bytes after = ReadFileBytes(archive);
    ASSERT_EQ(after.size(), 125u);
    EXPECT_EQ(ParseArchive(after).entryCount, 0u);
    EXPECT_EQ(ParseArchive(after).deletedSize, 0u);
}

TEST(CompactTest, RecordLargerThanTheCopyBuffer) {
    TempDir dir;
    // 12 MiB of payload behind a small deleted record: moved in chunks of
    // 5 MiB over an overlapping range.
    std::vector<Entry> entries = {{"small", Pattern(3000, 1), true},
                                  {"big", Pattern(12 * 1024 * 1024 + 5, 2), false},
                                  {"tail", Pattern(100, 3), false}};
    std::vector<Record> records = MakeRecords(entries);
    ASSERT_GT(records[1].payload.size(), 0x500000u * 2);
    std::string archive = dir.Join("big.qv");
    WriteFileBytes(archive, BuildArchive(records));
    ASSERT_EQ(QVT_CompressArchive(archive.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(archive).size(), CompactedSize(records));
    entries.erase(entries.begin());
    ExpectHolds(dir, archive, entries);
}

TEST(CompactTest, SmallerCopyBufferWhenTheLargeOneCannotBeHad) {
    TempDir dir;
    std::vector<Entry> entries = {{"gone", Pattern(100, 1), true},
                                  {"big", Pattern(6 * 1024 * 1024, 2), false}};
    std::vector<Record> records = MakeRecords(entries);
    std::string archive = dir.Join("buf.qv");
    const Bytes original = BuildArchive(records);

    // No buffer at all: out of memory, and nothing moved.
    WriteFileBytes(archive, original);
    ArchiveFailAllocationsAbove(0x100000);
    EXPECT_EQ(QVT_CompressArchive(archive.c_str()), kOutOfMemory);
    ArchiveFailAllocationsAbove(0);
    ExpectHolds(dir, archive, entries);
    EXPECT_EQ(ParseArchive(ReadFileBytes(archive)).deletedSize, records[0].payload.size());

    // The 2 MiB buffer: the record moves in four chunks.
    WriteFileBytes(archive, original);
    ArchiveFailAllocationsAbove(0x300000);
    EXPECT_EQ(QVT_CompressArchive(archive.c_str()), 0);
    ArchiveFailAllocationsAbove(0);
    EXPECT_EQ(Operation.copyBufferSize, 0x200000u);
    EXPECT_EQ(ReadFileBytes(archive), BuildArchive({records[1]}));
}

TEST(CompactTest, DamagedCountedRecordIsReportedAndNothingIsLost) {
    TempDir dir;
    Record bad = FileRecord("bad", ToBytes("b"));
    bad.nameLengthField = 9999;
    std::vector<Record> records = {MakeRecord({"a", Pattern(10), false}), bad};
    std::string archive = dir.Join("bad.qv");
    Bytes before = BuildArchive(records);
    WriteFileBytes(archive, before);
    EXPECT_EQ(QVT_CompressArchive(archive.c_str()), kArchiveDamaged);
    EXPECT_EQ(ReadFileBytes(archive), before);
}

TEST(CompactTest, BytesOfAnInterruptedAddBehindTheCountAreCut) {
    TempDir dir;
    std::vector<Entry> entries = {{"a", Pattern(100, 1), true}, {"b", Pattern(100, 2), false}};
    std::vector<Record> records = MakeRecords(entries);
    // An unfinished record: its header says stored size 0, blocks follow.
    Record partial = FileRecord("partial", Pattern(5000, 3));
    Bytes half = EncodeRecord(partial);
    half.resize(half.size() - 100);
    // Including a record that says it is deleted: not counted, so it must
    // not lower the count.
    Record ghost = MakeRecord({"ghost", Pattern(10), true});
    Bytes trailing = EncodeRecord(ghost);
    trailing.insert(trailing.end(), half.begin(), half.end());
    std::string archive = dir.Join("i.qv");
    WriteFileBytes(archive, BuildArchive(records, Header(), trailing));
    ASSERT_EQ(QVT_CompressArchive(archive.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(archive), BuildArchive(MakeRecords({entries[1]})));
}

TEST(CompactTest, PositionsBeyond4GiBInASparseFile) {
    TempDir dir;
    // A deleted record of almost 4 GiB (sparse, never written) followed by a
    // live one: the walk and the move use positions above 2^31 and 2^32 - 2^24.
    std::string archive = dir.Join("sparse.qv");
    const uint32_t hugeStored = 0xFF000000u;
    Record huge;
    huge.name = "huge";
    huge.deletedFlag = 1;
    huge.blockCount = 1;
    huge.storedSizeField = hugeStored;
    Entry last{"last", Pattern(4000, 5), false};
    Record live = MakeRecord(last);
    Bytes head = BuildArchive({huge});  // header + record header only
    head[3] = 2;                        // two records
    Bytes tail = EncodeRecord(live);
    FILE* f = std::fopen(archive.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
    ASSERT_EQ(RuntimeSeek(f, static_cast<int64_t>(head.size()) + hugeStored, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    std::fclose(f);
    FileStatus status{};
    ASSERT_EQ(RuntimeStat(archive.c_str(), &status), 0);
    ASSERT_GT(status.size, 0xFF000000ull);

    int32_t exists = 0;
    ASSERT_EQ(QVT_CheckFileExisted(archive.c_str(), "last", &exists), 0);
    EXPECT_EQ(exists, 1);
    std::string dest = dir.Join("last.out");
    ASSERT_EQ(QVT_ExtractFile(archive.c_str(), "last", dest.c_str(), ""), 0);
    EXPECT_EQ(ReadFileBytes(dest), last.content);
    ASSERT_EQ(QVT_CompressArchive(archive.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(archive), BuildArchive({live}));
}

namespace {

// Fails each call of one kind in turn during an operation and checks that
// the archive is whole afterwards: either the operation's work is done, or
// the archive holds what it held before (deleted records may remain).
// Counts in *fillersOut the failures that left a filler record over
// moved-from bytes.
void SweepFaults(const std::vector<Entry>& entries, const std::string& deleteName, bool compact,
                 int* fillersOut) {
    int& fillers = *fillersOut;
    fillers = 0;
    TempDir dir;
    std::string archive = dir.Join("f.qv");
    const Bytes original = BuildArchive(MakeRecords(entries));
    std::vector<Entry> afterDelete = entries;
    for (Entry& e : afterDelete)
        if (e.name == deleteName && !e.deleted) {
            e.deleted = true;
            break;
        }
    auto run = [&] {
        return compact ? QVT_CompressArchive(archive.c_str())
                       : QVT_DeleteFile(archive.c_str(), deleteName.c_str());
    };
    for (RuntimeFaultKind kind : {kFaultRead, kFaultWrite, kFaultSeek, kFaultTell, kFaultTruncate,
                                  kFaultFlush, kFaultClose, kFaultSync, kFaultRename}) {
        WriteFileBytes(archive, original);
        RuntimeDisarmFaults();
        ASSERT_EQ(run(), 0);
        const uint32_t calls = RuntimeFaultCalls(kind);
        for (uint32_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(testing::Message() << (compact ? "compact" : "delete") << " kind " << kind
                                            << " call " << n << " of " << calls);
            WriteFileBytes(archive, original);
            RuntimeArmFault(kind, n, 28);
            int32_t status = run();
            RuntimeDisarmFaults();
            EXPECT_EQ(CurrentArchive, nullptr);
            if (status == 0) {
                // Reported success: the work must be complete.
                if (compact) {
                    EXPECT_EQ(ReadFileBytes(archive), BuildArchive(MakeRecords(LiveOf(entries))));
                } else {
                    ExpectHolds(dir, archive, afterDelete);
                }
                continue;
            }
            // A compaction that failed left the archive exactly as it was (or,
            // when only the close after the rename failed, exactly compacted),
            // and no scratch file beside it.
            if (compact) {
                const Bytes now = ReadFileBytes(archive);
                EXPECT_TRUE(now == original || now == BuildArchive(MakeRecords(LiveOf(entries))));
            }
            EXPECT_NE(RuntimeAccess((archive + ".compact-tmp").c_str()), 0);
            // A failure: the live entries are all there and intact, and the
            // header agrees with the records.
            int32_t listStatus = -99;
            std::vector<std::string> names = ListedNames(archive, &listStatus);
            ASSERT_EQ(listStatus, 0);
            const bool deleteDone = !compact && names == LiveNames(afterDelete);
            EXPECT_TRUE(names == LiveNames(entries) || deleteDone);
            ExpectHolds(dir, archive, LiveOf(deleteDone ? afterDelete : entries));
            for (const ParsedRecord& r : ParseArchive(ReadFileBytes(archive)).records)
                if (r.deletedFlag && r.name == "-XX-") ++fillers;
            // Whatever was left, a second run finishes the job.
            ASSERT_EQ(run(), 0);
            if (compact)
                EXPECT_EQ(ReadFileBytes(archive), BuildArchive(MakeRecords(LiveOf(entries))));
            else
                ExpectHolds(dir, archive, afterDelete);
        }
    }
}

}  // namespace

TEST(CompactFaultTest, EveryFailedCallLeavesAWholeArchive) {
    std::vector<Entry> entries = {
        {"a", Pattern(3000, 1), false},  {"gone1", Pattern(2000, 2), true}, {"b", Pattern(40000, 3), false},
        {"gone2", Pattern(10, 4), true}, {"c", Pattern(700, 5), false},
    };
    // The copy is renamed over the archive only when complete: no failure
    // leaves a filler record behind.
    int fillers = 0;
    SweepFaults(entries, "", true, &fillers);
    EXPECT_EQ(fillers, 0);
}

TEST(DeleteFaultTest, EveryFailedCallLeavesAWholeArchive) {
    std::vector<Entry> entries = {
        {"a", Pattern(300, 1), false}, {"b", Pattern(200, 2), false}, {"c", Pattern(100, 3), false}};
    int fillers = -1;
    SweepFaults(entries, "b", false, &fillers);
    EXPECT_EQ(fillers, 0);
}
