// The one-walk operations of the tools: extracting, testing and deleting a
// selection of entries, with the guarantees of the one-name exports.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "archive/batch.h"
#include "archive/qvt.h"
#include "archive/state.h"
#include "archive_fixture.h"
#include "platform/runtime_faults.h"

using namespace fixture;

namespace {

// The destination of record `index` below a directory, with the separator
// the library's parent-directory rule knows on this platform.
std::string Below(const std::string& base, uint32_t index) {
#if defined(_WIN32)
    return base + "\\" + std::to_string(index);
#else
    return base + "/" + std::to_string(index);
#endif
}

// One call of Report, kept in the order of the walk so that the tests can compare by position.
struct Outcome {
    std::string name;
    std::string destination;
    int32_t status;
};

struct Selected {
    std::set<std::string> wanted;  // empty: everything
    std::string base;
    std::vector<Outcome> outcomes;
    std::vector<std::string> seen;  // every record shown to the selector
};

// The context must be the Selected that RequestFor stored, as the cast is unchecked. The
// destination is built from the record's index and not its name, so two entries of the same name
// do not overwrite each other.
bool Select(void* context, const BatchRecord& record, std::string* destination) {
    auto* run = static_cast<Selected*>(context);
    // The length is passed along because a stored name may contain a NUL; a string built from the
    // pointer alone would stop there.
    const std::string name(record.name, record.nameLength);
    // Noted before the filter, so seen also holds the records that are then turned down.
    run->seen.push_back(name + (record.deleted ? " (deleted)" : ""));
    if (!run->wanted.empty() && run->wanted.count(name) == 0) return false;
    *destination = Below(run->base, record.index);
    return true;
}

// Builds the destination again from the index, which gives the same path that Select handed out
// for this record.
void Report(void* context, const BatchRecord& record, int32_t status) {
    auto* run = static_cast<Selected*>(context);
    run->outcomes.push_back(
        {std::string(record.name, record.nameLength), Below(run->base, record.index), status});
}

// The request keeps plain pointers into the archive path, the password and run, so these must
// outlive its use. A temporary path is fine when the request is passed on within the same
// expression, as it lives until that call returns.
BatchRequest RequestFor(const std::string& archive, Selected* run, const char* password = "") {
    BatchRequest request;
    request.archivePath = archive.c_str();
    request.password = password;
    request.select = Select;
    request.report = Report;
    request.context = run;
    return request;
}

class BatchTest : public ::testing::Test {
protected:
    // Armed faults are global state. Disarming here also covers a test that an ASSERT ended before
    // its own disarm.
    void TearDown() override { RuntimeDisarmFaults(); }
    TempDir dir;
};

TEST_F(BatchTest, ExtractsTheSelectedLiveEntriesInOneWalk) {
    std::vector<Record> records = {
        FileRecord("a.txt", ToBytes("alpha")), FileRecord("gone.txt", ToBytes("deleted one")),
        FileRecord("b.bin", Pattern(3000, 7)), FileRecord("a.txt", ToBytes("second a")),
        FileRecord("c.txt", ToBytes("")),
    };
    records[1].deletedFlag = 1;
    const std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive(records));
    const Bytes before = ReadFileBytes(archive);

    struct Case {
        std::set<std::string> wanted;
        // The index counts deleted records as well: b.bin is the second live entry but has index
        // 2, because gone.txt takes 1.
        std::vector<std::pair<uint32_t, Bytes>> written;  // record index, content
    };
    const Case cases[] = {
        {{}, {{0, ToBytes("alpha")}, {2, Pattern(3000, 7)}, {3, ToBytes("second a")}, {4, Bytes()}}},
        {{"b.bin"}, {{2, Pattern(3000, 7)}}},
        {{"gone.txt"}, {}},  // deleted records are never taken
        {{"c.txt", "a.txt"}, {{0, ToBytes("alpha")}, {3, ToBytes("second a")}, {4, Bytes()}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        Selected run;
        run.wanted = c.wanted;
        // Each case gets a directory of its own, so files from an earlier case cannot pass for
        // output of this one. The test does not create it; extraction has to.
        run.base = dir.Join("out" + std::to_string(n++));
        ASSERT_EQ(ExtractSelected(RequestFor(archive, &run), 0), 0);
        ASSERT_EQ(run.outcomes.size(), c.written.size());
        for (size_t i = 0; i < c.written.size(); ++i) {
            EXPECT_EQ(run.outcomes[i].status, 0);
            const std::string path = Below(run.base, c.written[i].first);
            EXPECT_EQ(ReadFileBytes(path), c.written[i].second) << path;
        }
        // Only what was taken was written.
        for (uint32_t index = 0; index < records.size(); ++index) {
            // Works out from the expected list whether this index should exist, so a file written
            // for an unselected or deleted record fails the case.
            bool taken = false;
            for (const auto& w : c.written) taken = taken || w.first == index;
            EXPECT_EQ(PathExists(Below(run.base, index)), taken) << index;
        }
        EXPECT_EQ(run.seen.size(), 4u);  // the selector never sees deleted records here
    }
    EXPECT_EQ(ReadFileBytes(archive), before);
}

TEST_F(BatchTest, AFailedEntryIsReportedAndTheWalkGoesOn) {
    std::vector<Record> records = {
        FileRecord("one", ToBytes("first"), "pw"),
        FileRecord("two", ToBytes("second"), "other"),
        FileRecord("three", ToBytes("third"), "pw"),
    };
    const std::string archive = dir.Join("p.qv");
    WriteFileBytes(archive, BuildArchive(records));
    for (int testOnly = 0; testOnly < 2; ++testOnly) {
        SCOPED_TRACE(testOnly);
        Selected run;
        run.base = dir.Join(testOnly ? "t" : "x");
        // The call returns 0 although one entry fails. The fault of a single entry reaches the
        // caller through the report alone, so a tool has to look at those statuses too.
        ASSERT_EQ(ExtractSelected(RequestFor(archive, &run, "pw"), testOnly), 0);
        ASSERT_EQ(run.outcomes.size(), 3u);
        EXPECT_EQ(run.outcomes[0].status, 0);
        // A wrong password shows up as a checksum that does not match, in a test run as well as in
        // an extraction.
        EXPECT_EQ(run.outcomes[1].status, kChecksumMismatch);
        EXPECT_EQ(run.outcomes[2].status, 0);
        if (!testOnly) {
            EXPECT_EQ(ReadFileBytes(Below(run.base, 0)), ToBytes("first"));
            EXPECT_EQ(ReadFileBytes(Below(run.base, 2)), ToBytes("third"));
        } else {
            EXPECT_FALSE(PathExists(Below(run.base, 0)));
        }
    }
}

TEST_F(BatchTest, DamageStopsTheWalkWithItsStatus) {
    std::vector<Record> records = {FileRecord("ok", ToBytes("sound")), FileRecord("cut", Pattern(500))};
    Bytes bytes = BuildArchive(records);
    // The cut leaves the second record's header whole and takes the last 100 bytes of its payload.
    bytes.resize(bytes.size() - 100);  // the second record's payload runs past the end
    const std::string archive = dir.Join("d.qv");
    WriteFileBytes(archive, bytes);
    Selected run;
    run.base = dir.Join("d");
    // Unlike a wrong password, this ends the walk, since no next record can be reached. The status
    // is returned by the call and the broken record gets no report, while the file already
    // extracted stays.
    EXPECT_EQ(ExtractSelected(RequestFor(archive, &run), 0), kUnexpectedEof);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(ReadFileBytes(Below(run.base, 0)), ToBytes("sound"));

    // Not an archive, and no file at all.
    WriteFileBytes(dir.Join("junk.qv"), ToBytes("not an archive, just some text bytes"));
    Selected junk;
    EXPECT_EQ(ExtractSelected(RequestFor(dir.Join("junk.qv"), &junk), 1), kArchiveDamaged);
    EXPECT_EQ(DeleteSelected(RequestFor(dir.Join("junk.qv"), &junk), nullptr), kArchiveDamaged);
    EXPECT_EQ(ReadFileBytes(dir.Join("junk.qv")), ToBytes("not an archive, just some text bytes"));
    // A missing archive gives different statuses: extraction opens it for reading, deletion for
    // writing, and the latter must not create it.
    EXPECT_EQ(ExtractSelected(RequestFor(dir.Join("none.qv"), &junk), 0), kOpenReadFailed);
    EXPECT_EQ(DeleteSelected(RequestFor(dir.Join("none.qv"), &junk), nullptr), kOpenWriteFailed);
    EXPECT_FALSE(PathExists(dir.Join("none.qv")));
}

TEST_F(BatchTest, DeleteMarksTheSelectionAndKeepsTheRest) {
    std::vector<Record> records;
    // Size and seed both follow from i, so every entry has content of its own; f8 is Pattern(108,
    // 8), which the extraction at the end relies on.
    for (int i = 0; i < 12; ++i) records.push_back(FileRecord("f" + std::to_string(i), Pattern(100 + i, i)));
    records[5].deletedFlag = 1;
    const std::string archive = dir.Join("del.qv");
    WriteFileBytes(archive, BuildArchive(records));
    Selected run;
    // The name "missing" matches no record, and that is no error: the call still returns 0.
    run.wanted = {"f1", "f5", "f7", "f11", "missing"};
    uint32_t deleted = 0;
    ASSERT_EQ(DeleteSelected(RequestFor(archive, &run), &deleted), 0);
    EXPECT_EQ(deleted, 3u);  // f5 was deleted already
    ParsedArchive parsed = ParseArchive(ReadFileBytes(archive));
    ASSERT_EQ(parsed.records.size(), 12u);
    uint32_t deletedBytes = 0;
    for (size_t i = 0; i < 12; ++i) {
        const bool shouldBe = i == 1 || i == 5 || i == 7 || i == 11;
        EXPECT_EQ(parsed.records[i].deletedFlag, shouldBe ? 1u : 0u) << i;
        // The header's total covers all deleted records, so f5 counts here although this call did
        // not delete it.
        if (shouldBe) deletedBytes += parsed.records[i].storedSize;
    }
    EXPECT_EQ(parsed.deletedSize, deletedBytes);
    // The others still extract.
    int32_t exists = 0;
    // The result 0 says that the check itself worked; whether the entry exists is told through the
    // last argument.
    EXPECT_EQ(QVT_CheckFileExisted(archive.c_str(), "f7", &exists), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "f8", dir.Join("f8").c_str(), ""), 0);
    EXPECT_EQ(ReadFileBytes(dir.Join("f8")), Pattern(108, 8));
}

// A write that fails part way leaves every record as it was: the flags
// already written are put back.
TEST_F(BatchTest, AFailedRewriteLeavesTheArchiveAsItWas) {
    std::vector<Record> records;
    for (int i = 0; i < 6; ++i) records.push_back(FileRecord("f" + std::to_string(i), Pattern(50, i)));
    const std::string archive = dir.Join("f.qv");
    const Bytes original = BuildArchive(records);
    // The failing write is the first, second or third of the run. A later failure leaves more
    // already written flags to undo, yet the file must match the original in all three rounds.
    for (uint32_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        WriteFileBytes(archive, original);
        Selected run;
        run.wanted = {"f0", "f2", "f4"};
        // The fault fires once, so the writes that restore the flags go through. The status
        // returned by the call is the errno given here.
        RuntimeArmFault(kFaultWrite, nth, EIO);
        EXPECT_EQ(DeleteSelected(RequestFor(archive, &run), nullptr), EIO);
        RuntimeDisarmFaults();
        EXPECT_EQ(ReadFileBytes(archive), original);
    }
}

TEST_F(BatchTest, TheStopFileEndsTheOperationBeforeItChangesAnything) {
    std::vector<Record> records = {FileRecord("a", ToBytes("1")), FileRecord("b", ToBytes("2"))};
    const std::string archive = dir.Join("s.qv");
    const Bytes original = BuildArchive(records);
    WriteFileBytes(archive, original);
    const std::string stop = dir.Join("stop");
    for (int op = 0; op < 2; ++op) {
        // The operation removes the stop file when it obeys it, so the file has to be written
        // again before the second round.
        WriteFileBytes(stop, ToBytes(""));
        Selected run;
        run.base = dir.Join("s");
        BatchRequest request = RequestFor(archive, &run);
        request.stopFilePath = stop.c_str();
        int32_t status = op == 0 ? ExtractSelected(request, 0) : DeleteSelected(request, nullptr);
        EXPECT_EQ(status, kAddCancelled);
        EXPECT_FALSE(PathExists(stop));
        EXPECT_TRUE(run.outcomes.empty());
        EXPECT_FALSE(PathExists(Below(run.base, 0)));
        EXPECT_EQ(ReadFileBytes(archive), original);
    }
}

// A name with a NUL inside is shown whole, never extracted under a shorter
// name, and never deleted by a header rewrite that would shorten it.
TEST_F(BatchTest, NamesWithANulAreShownWholeAndRefused) {
    // The length 9 is 4 characters, the NUL and 4 more; without it the literal would shrink to
    // "evil".
    std::vector<Record> records = {FileRecord(std::string("evil\0.txt", 9), ToBytes("x")),
                                   FileRecord("fine", ToBytes("y"))};
    const std::string archive = dir.Join("n.qv");
    const Bytes original = BuildArchive(records);
    WriteFileBytes(archive, original);
    Selected walk;
    ASSERT_EQ(WalkRecords(RequestFor(archive, &walk)), 0);
    ASSERT_EQ(walk.seen.size(), 2u);
    EXPECT_EQ(walk.seen[0], std::string("evil\0.txt", 9));

    Selected run;
    run.base = dir.Join("n");
    ASSERT_EQ(ExtractSelected(RequestFor(archive, &run), 0), 0);
    ASSERT_EQ(run.outcomes.size(), 2u);
    // The refusal concerns this entry alone: the call returns 0 and the entry after it is still
    // extracted.
    EXPECT_EQ(run.outcomes[0].status, kInvalidArgument);
    EXPECT_FALSE(PathExists(Below(run.base, 0)));
    EXPECT_EQ(run.outcomes[1].status, 0);

    Selected del;
    uint32_t deleted = 0;
    ASSERT_EQ(DeleteSelected(RequestFor(archive, &del), &deleted), 0);
    // Both records were selected but one was marked. The refused record does not make the call
    // fail, so the count is what tells the caller that something was left.
    EXPECT_EQ(deleted, 1u);
    ParsedArchive parsed = ParseArchive(ReadFileBytes(archive));
    ASSERT_EQ(parsed.records.size(), 2u);
    EXPECT_EQ(parsed.records[0].deletedFlag, 0u);
    // The flag and the full nine bytes of the name are unchanged, so the record was not rewritten
    // in a shortened form.
    EXPECT_EQ(parsed.records[0].name, std::string("evil\0.txt", 9));
    EXPECT_EQ(parsed.records[1].deletedFlag, 1u);
}

}  // namespace
