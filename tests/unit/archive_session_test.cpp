// Sessions: opening in every mode, header and record-header reading, walks,
// searches and the close with its header rewrite and truncation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/qvt.h"
#include "archive/session.h"
#include "archive_fixture.h"
#include "platform/runtime.h"

using namespace fixture;

namespace {

// Opens a session for a test and makes sure none is left behind.
class SessionTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves the test early, perhaps with a session open. The close comes before
    // the reset because it can set ArchiveError itself, and that global would otherwise carry over
    // into the next test.
    void TearDown() override {
        CloseArchive(nullptr);
        ArchiveError = 0;
    }
    // Needs an open session, since CurrentArchive is dereferenced without a check. The searches
    // below use it to see at which record the input was left.
    int64_t InputPosition() { return RuntimeTell(CurrentArchive->input); }
    // GoogleTest builds a new fixture object for each test, so archives of the same name in
    // different tests do not meet. The directory is destroyed after TearDown has closed the
    // session.
    TempDir dir;
};

Bytes Header125(uint32_t count) {
    Header header;
    header.entryCount = count;
    return EncodeHeader(header, {});
}

}  // namespace

TEST_F(SessionTest, ArchiveWithoutEntriesIs125Bytes) {
    std::string path = dir.Join("empty.qv");
    // The path does not exist yet, so this call has to create the archive; the result is a bare
    // header.
    ASSERT_EQ(QVT_UpdatePassword(path.c_str(), "", ""), 0);
    Bytes bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 125u);
    ParsedArchive parsed = ParseArchive(bytes);
    EXPECT_TRUE(parsed.headerOk);
    EXPECT_EQ(parsed.entryCount, 0u);
    EXPECT_EQ(parsed.deletedSize, 0u);
    EXPECT_EQ(bytes[83], 0);  // last byte of the ET field
}

// The value expected is that of ArchiveError. What OpenArchive returns follows from it: 0 for 0
// and -1 for any other.
struct OpenCase {
    const char* label;
    Bytes content;
    int32_t mode;
    int32_t expected;
};

TEST_F(SessionTest, OpenReportsEachHeaderFault) {
    Bytes good = Header125(0);
    Bytes badMagic = good;
    badMagic[0] = 'P';
    // Three bytes are far fewer than a header needs, yet the version must be reported and not the
    // early end, so the version is judged before the rest of the header is required.
    Bytes version2 = {'Q', 'V', 2};
    // The first 60 of 125 bytes keep the magic and the version intact, which leaves the missing
    // remainder as the fault to report.
    Bytes shortHeader(good.begin(), good.begin() + 60);
    const OpenCase cases[] = {
        {"sound", good, kModeRead, 0},
        {"bad magic", badMagic, kModeRead, kArchiveDamaged},
        {"3 bytes QV version 2", version2, kModeRead, kUnsupportedVersion},
        {"version 2 in update", version2, kModeUpdate, kUnsupportedVersion},
        {"empty file", {}, kModeList, kArchiveDamaged},
        {"cut in the header", shortHeader, kModeRead, kUnexpectedEof},
        {"cut in the header, delete mode", shortHeader, kModeDelete, kUnexpectedEof},
        {"invalid mode 7", good, 7, kInvalidOpenMode},
        {"invalid mode 0", good, 0, kInvalidOpenMode},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir.Join("open.qv");
        WriteFileBytes(path, c.content);
        EntryInfo info{};
        int32_t result = OpenArchive(c.mode, path.c_str(), &info);
        EXPECT_EQ(ArchiveError, c.expected);
        EXPECT_EQ(result, c.expected == 0 ? 0 : -1);
        // A failed open must be closed as well. After this call CurrentArchive is null, and the
        // same path can be written again for the next case.
        CloseArchive(nullptr);
        EXPECT_EQ(CurrentArchive, nullptr);
    }
}

TEST_F(SessionTest, MissingArchiveFailsPerModeAndCreatesNothing) {
    std::string path = dir.Join("missing.qv");
    // The first three modes report a failed open for reading, the other four a failed open for
    // writing.
    const std::pair<int32_t, int32_t> cases[] = {
        {kModeRead, kOpenReadFailed},    {kModeList, kOpenReadFailed},    {kModeDeletedSize, kOpenReadFailed},
        {kModeUpdate, kOpenWriteFailed}, {kModeDelete, kOpenWriteFailed}, {kModeCompact, kOpenWriteFailed},
        {kModeCheck, kOpenWriteFailed},
    };
    for (auto [mode, expected] : cases) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(OpenArchive(mode, path.c_str(), nullptr), -1);
        EXPECT_EQ(ArchiveError, expected);
        CloseArchive(nullptr);
        // Some ways of opening a file for writing create it when it is missing, so the absence is
        // checked after the close for each mode.
        EXPECT_FALSE(PathExists(path));
    }
    // Through the exports as well.
    EXPECT_EQ(QVT_DeleteFile(path.c_str(), "x"), kOpenWriteFailed);
    EXPECT_EQ(QVT_CompressArchive(path.c_str()), kOpenWriteFailed);
    EXPECT_FALSE(PathExists(path));
}

TEST_F(SessionTest, OpenCountsEntriesAndCreateWritesHeader) {
    std::string path = dir.Join("a.qv");
    WriteFileBytes(path, BuildArchive({FileRecord("one", ToBytes("1")), FileRecord("two", ToBytes("22"))}));
    EntryInfo info{};
    ASSERT_EQ(OpenArchive(kModeRead, path.c_str(), &info), 0);
    EXPECT_EQ(info.count, 2u);
    CloseArchive(&info);
    EXPECT_EQ(info.count, 2u);

    std::string created = dir.Join("new.qv");
    // Create mode gets no entries here. The size is read after CloseArchive, once the session has
    // finished with the file.
    ASSERT_EQ(OpenArchive(kModeCreate, created.c_str(), nullptr), 0);
    CloseArchive(nullptr);
    EXPECT_EQ(ArchiveError, 0);
    EXPECT_EQ(ReadFileBytes(created).size(), 125u);
}

TEST_F(SessionTest, NameLengthLimitIs2068) {
    for (uint32_t length : {2068u, 2069u}) {
        SCOPED_TRACE(length);
        Record record = FileRecord(std::string(2068, 'n'), ToBytes("x"));
        // The record keeps its name of 2068 characters, while this field sets the length that the
        // record claims. For 2069 the two differ until the insertion below makes up for it.
        record.nameLengthField = length;
        // Give the longer claim the byte it asks for, so only the limit decides.
        Bytes bytes = BuildArchive({record});
        // The offset is 125 bytes of header, 28 bytes of record before the name and the 2068
        // characters of the name, so the new byte lands directly behind the name at 2221.
        if (length == 2069) bytes.insert(bytes.begin() + 125 + 28 + 2068, 'n');
        std::string path = dir.Join("names.qv");
        WriteFileBytes(path, bytes);
        // Opening succeeds for both lengths because it does not judge the records; the fault shows
        // when SkipEntry reads the first one.
        ASSERT_EQ(OpenArchive(kModeRead, path.c_str(), nullptr), 0);
        EntryInfo info{};
        SkipEntry(&info);
        EXPECT_EQ(ArchiveError, length == 2068 ? 0 : kArchiveDamaged);
        if (length == 2068) {
            // The length covers the whole stored record: 48 fixed bytes, the name and the payload.
            // For this name that is 2116 plus the payload size.
            EXPECT_EQ(info.length, 48u + 2068u + record.payload.size());
        }
        CloseArchive(nullptr);
    }
}

TEST_F(SessionTest, RecordHeaderFaults) {
    Record record = FileRecord("entry", ToBytes("payload"));
    Bytes sound = BuildArchive({record});
    Bytes badMarker = sound;
    // The first record starts at 125, right behind the header. XOR with 0xFF flips all bits, so
    // the byte differs from the sound one whatever its value was.
    badMarker[125 + 4] ^= 0xFF;
    Bytes cutInHeader(sound.begin(), sound.begin() + 125 + 30);
    Bytes cutInMarker(sound.begin(), sound.begin() + 125 + 10);
    // The record's fields are complete here and just the last three payload bytes are missing.
    // Seeking past the end of a file succeeds, so moving over the payload would not reveal this;
    // SkipEntry has to report it.
    Bytes cutInPayload(sound.begin(), sound.end() - 3);
    const std::pair<const char*, std::pair<Bytes, int32_t>> cases[] = {
        {"sound", {sound, 0}},
        {"marker byte changed", {badMarker, kArchiveDamaged}},
        {"file ends inside the marker", {cutInMarker, kUnexpectedEof}},
        {"file ends inside the fields", {cutInHeader, kUnexpectedEof}},
        {"file ends inside the payload", {cutInPayload, kUnexpectedEof}},
    };
    for (const auto& [label, data] : cases) {
        SCOPED_TRACE(label);
        std::string path = dir.Join("rec.qv");
        WriteFileBytes(path, data.first);
        ASSERT_EQ(OpenArchive(kModeRead, path.c_str(), nullptr), 0);
        // The EntryInfo is optional: with null the record is still read and checked, and the
        // outcome is in ArchiveError.
        SkipEntry(nullptr);
        EXPECT_EQ(ArchiveError, data.second);
        CloseArchive(nullptr);
    }
}

TEST_F(SessionTest, EmptyNameRecordIs48BytesAndValid) {
    Record record = FileRecord("", ToBytes("abc"));
    std::string path = dir.Join("noname.qv");
    WriteFileBytes(path, BuildArchive({record}));
    ASSERT_EQ(OpenArchive(kModeRead, path.c_str(), nullptr), 0);
    EntryInfo info{};
    // An empty name is a real search and differs from a null one, which goes back to the first
    // record, as FindFileSkipsDeletedAndTakesFirstLive shows.
    FindFile("", &info);
    ASSERT_EQ(ArchiveError, 0);
    // After a hit the input stands at the start of the record found, not behind its header, so the
    // record can be read again from there.
    EXPECT_EQ(InputPosition(), 125);
    EXPECT_EQ(info.length, 48u + record.payload.size());
}

TEST_F(SessionTest, FindFileSkipsDeletedAndTakesFirstLive) {
    // This deleted record comes first and has the wanted name, so a search that ignored the flag
    // would stop at offset 125 instead of at the second record.
    Record deleted = FileRecord("same", ToBytes("old"));
    deleted.deletedFlag = 1;
    Record first = FileRecord("same", ToBytes("first"));
    Record second = FileRecord("same", ToBytes("second"));
    Record onlyDeleted = FileRecord("gone", ToBytes("g"));
    onlyDeleted.deletedFlag = 1;
    std::string path = dir.Join("find.qv");
    Bytes bytes = BuildArchive({deleted, first, second, onlyDeleted});
    WriteFileBytes(path, bytes);
    // The expected offsets come from the fixture's own parser and not from the session code under
    // test.
    ParsedArchive parsed = ParseArchive(bytes);
    ASSERT_EQ(parsed.records.size(), 4u);

    ASSERT_EQ(OpenArchive(kModeRead, path.c_str(), nullptr), 0);
    EntryInfo info{};
    FindFile("same", &info);
    ASSERT_EQ(ArchiveError, 0);
    EXPECT_EQ(InputPosition(), static_cast<int64_t>(parsed.records[1].offset));
    EXPECT_EQ(info.deleted, 0);

    // The one record of this name is deleted, so the search ends as if the name were absent.
    FindFile("gone", &info);
    EXPECT_EQ(ArchiveError, kEntryNotFound);
    FindFile("Same", &info);  // case matters
    EXPECT_EQ(ArchiveError, kEntryNotFound);
    FindFile("sam", nullptr);  // a prefix is not the name
    EXPECT_EQ(ArchiveError, kEntryNotFound);

    // A null name matches nothing in particular: it goes back to the first record and clears the
    // kEntryNotFound left by the search before. That first record is deleted, so its flag plays no
    // part here.
    FindFile(nullptr, nullptr);
    EXPECT_EQ(ArchiveError, 0);
    EXPECT_EQ(InputPosition(), 125);

    // Here the deleted flag is what is searched for, and the first record has it. The result is 1
    // for found, with the input at the start of that record.
    EXPECT_EQ(FindFirstDeleted(&info), 1);
    EXPECT_EQ(InputPosition(), 125);
}

TEST_F(SessionTest, StoredNameWithNulInsideDoesNotMatchItsPrefix) {
    // The explicit length of 5 is needed, since the string constructor would otherwise stop at the
    // NUL and store "ab". A search comparing as C strings would stop there too; the stored length
    // has to count.
    Record record = FileRecord(std::string("ab\0cd", 5), ToBytes("x"));
    std::string path = dir.Join("embedded.qv");
    WriteFileBytes(path, BuildArchive({record}));
    ASSERT_EQ(OpenArchive(kModeRead, path.c_str(), nullptr), 0);
    FindFile("ab", nullptr);
    EXPECT_EQ(ArchiveError, kEntryNotFound);
}

TEST_F(SessionTest, FindFirstDeletedWithoutDeletedRecords) {
    std::string path = dir.Join("nodel.qv");
    WriteFileBytes(path, BuildArchive({FileRecord("a", ToBytes("a"))}));
    ASSERT_EQ(OpenArchive(kModeRead, path.c_str(), nullptr), 0);
    // Finding nothing is told twice, by the result 0 and by kEntryNotFound in ArchiveError.
    EXPECT_EQ(FindFirstDeleted(nullptr), 0);
    EXPECT_EQ(ArchiveError, kEntryNotFound);
}

TEST_F(SessionTest, ListAllFileCopiesNamesAndMarksUnreadRecords) {
    Record live = FileRecord("live", ToBytes("1"));
    Record deleted = FileRecord("dead", ToBytes("2"));
    deleted.deletedFlag = 1;
    Bytes bytes = BuildArchive({live, deleted, FileRecord("third", ToBytes("3"))});
    bytes.resize(bytes.size() - 20);  // cut inside the third record
    std::string path = dir.Join("walk.qv");
    WriteFileBytes(path, bytes);
    ASSERT_EQ(OpenArchive(kModeList, path.c_str(), nullptr), 0);
    EntryInfo storage[3]{};
    // The pointer does not come from the heap, so ListAllFile may overwrite it but must not free
    // it. A null afterwards tells the caller that this record was not read.
    storage[2].name = reinterpret_cast<char*>(&storage);  // must be cleared
    EntryInfo* infos[3] = {&storage[0], &storage[1], &storage[2]};
    ListAllFile(infos);
    EXPECT_EQ(ArchiveError, kUnexpectedEof);
    ASSERT_NE(storage[0].name, nullptr);
    EXPECT_STREQ(storage[0].name, "live");
    EXPECT_NE(storage[0].name, CurrentArchive->entryName);  // a copy
    ASSERT_NE(storage[1].name, nullptr);
    // A deleted record gets an allocated empty string and not null, which keeps it apart from a
    // record the walk never finished.
    EXPECT_STREQ(storage[1].name, "");
    EXPECT_EQ(storage[1].deleted, 1);
    EXPECT_EQ(storage[2].name, nullptr);
    // The names belong to the caller, who releases them with free, the empty one included.
    free(storage[0].name);
    free(storage[1].name);
    // The walk keeps the in-memory count.
    EXPECT_EQ(CurrentArchive->entryCount, 3u);
}

TEST_F(SessionTest, CloseInDeleteModeCutsStrayBytes) {
    Bytes sound = BuildArchive({FileRecord("a", ToBytes("aaaa")), FileRecord("b", ToBytes("bb"))});
    std::string path = dir.Join("stray.qv");
    // The 1000 extra bytes follow the last record and are not covered by the header's count, so
    // they belong to no entry.
    WriteFileBytes(path, BuildArchive({FileRecord("a", ToBytes("aaaa")), FileRecord("b", ToBytes("bb"))},
                                      Header(), Pattern(1000)));
    ASSERT_EQ(OpenArchive(kModeDelete, path.c_str(), nullptr), 0);
    // Nothing was deleted in this session. The close alone finds where the counted records end and
    // cuts the file there, and the comparison shows that the header came out unchanged as well.
    CloseArchive(nullptr);
    EXPECT_EQ(ArchiveError, 0);
    EXPECT_EQ(ReadFileBytes(path), sound);
}

TEST_F(SessionTest, CloseDoesNotCutWhenItsWalkStopsEarly) {
    // The header claims three records, only two are there, then stray bytes
    // that might belong to a record: nothing is cut, and the close says why.
    Header header;
    header.entryCount = 3;
    // The 30 stray bytes reach past a record's marker: in RecordHeaderFaults a cut at 30 falls
    // inside the fields. The walk therefore stops at a wrong marker with kArchiveDamaged and not
    // at the end of the file.
    Bytes bytes =
        BuildArchive({FileRecord("a", ToBytes("a")), FileRecord("b", ToBytes("b"))}, header, Pattern(30));
    std::string path = dir.Join("short.qv");
    WriteFileBytes(path, bytes);
    ASSERT_EQ(OpenArchive(kModeDelete, path.c_str(), nullptr), 0);
    CloseArchive(nullptr);
    EXPECT_EQ(ArchiveError, kArchiveDamaged);
    // The comparison covers the header too: its claim of three records stays as it was.
    EXPECT_EQ(ReadFileBytes(path), bytes);
}

TEST_F(SessionTest, CloseWithoutSessionKeepsError) {
    ASSERT_EQ(CurrentArchive, nullptr);
    ArchiveError = -12345;
    // With no session open the close leaves ArchiveError alone, so closing once more cannot hide
    // the error of an earlier call.
    CloseArchive(nullptr);
    EXPECT_EQ(ArchiveError, -12345);
    ArchiveError = 0;
}

TEST_F(SessionTest, CloseFillsInfoAndReadModesWriteNothing) {
    // The ten extra bytes make a cut visible: a mode that truncated at close would lose them.
    Bytes bytes = BuildArchive({FileRecord("a", ToBytes("abc"))}, Header(), Pattern(10));
    std::string path = dir.Join("ro.qv");
    WriteFileBytes(path, bytes);
    for (int32_t mode : {kModeRead, kModeList, kModeDeletedSize, kModeUpdate}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(OpenArchive(mode, path.c_str(), nullptr), 0);
        // The totals are set by hand, since nothing is extracted here. Their different values show
        // that size is taken from totalSize and length from totalStored.
        CurrentArchive->totalSize = 11;
        CurrentArchive->totalStored = 7;
        EntryInfo info{};
        CloseArchive(&info);
        EXPECT_EQ(ArchiveError, 0);
        EXPECT_EQ(info.size, 11u);
        EXPECT_EQ(info.length, 7u);
        EXPECT_EQ(info.count, 1u);
        EXPECT_EQ(ReadFileBytes(path), bytes);  // update rewrites the same header, no cut
    }
}

TEST_F(SessionTest, AFailedCallLeavesNoSessionForTheNext) {
    std::string bad = dir.Join("bad.qv");
    WriteFileBytes(bad, ToBytes("not an archive at all"));
    char* text = nullptr;
    // On failure the text pointer stays null, so there is nothing to free, and the session is gone
    // although the caller never closed it.
    EXPECT_EQ(QVT_ListFile(bad.c_str(), &text), kArchiveDamaged);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(CurrentArchive, nullptr);
    std::string good = dir.Join("good.qv");
    WriteFileBytes(good, BuildArchive({}));
    EXPECT_EQ(QVT_ListFile(good.c_str(), &text), 0);
    EXPECT_EQ(ArchiveError, 0);
    // An archive without entries still yields an allocated text, which the caller must free.
    ASSERT_NE(text, nullptr);
    free(text);
}

// ScrambleText, checked against the description of the algorithm with the
// constants documented beside the code.
namespace {
// Works from the last character to the first and turns each into two hex digits shifted by c. With
// text "x" and key 1: 0x78 ^ (17 + 1) is 0x6A, c becomes 34, and '6' and 'A' move up by 34 to give
// "Xc".
std::string ReferenceScramble(const std::string& text, uint32_t key) {
    const uint8_t S = 17, T = 53;
    const uint32_t M = 251;
    uint8_t c = S;
    std::string out;
    // The test compares i before lowering it, so the body sees size - 1 down to 0. The unsigned
    // index is never used after wrapping, and empty text skips the loop.
    for (size_t i = text.size(); i-- > 0;) {
        // The character is masked with c as the previous step left it, while the digits below are
        // shifted by the new c. Moving the update above this line would change the output.
        uint8_t d = static_cast<uint8_t>(text[i]) ^ static_cast<uint8_t>((c + key % M) % 256);
        if (key % 2 == 1) c = static_cast<uint8_t>((c * 2) % 256);
        c = static_cast<uint8_t>((c + i) % 256);
        // Keeps c between 0 and 53, so the shifted digits run from '0' (48) to at most 'F' + 53 =
        // 123. That is why the output stays within printable ASCII.
        if (c > T) c = S;
        const char* hex = "0123456789ABCDEF";
        out.push_back(static_cast<char>(hex[d / 16] + c));
        out.push_back(static_cast<char>(hex[d % 16] + c));
    }
    return out;
}
}  // namespace

TEST(ScrambleTextTest, LengthsAndEdgeCases) {
    char* empty = ScrambleText("", kScrambleKeyEt);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
    char* one = ScrambleText("x", kScrambleKeyEt);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(std::strlen(one), 2u);
    free(one);
    EXPECT_NE(kScrambleKeyEt, kScrambleKeyPt);
    EXPECT_GT(kScrambleKeyEt, 0u);
    EXPECT_GT(kScrambleKeyPt, 0u);
}

TEST(ScrambleTextTest, MatchesAlgorithmAndStaysPrintable) {
    Bytes random = Pattern(600, 7);
    for (uint32_t key : {kScrambleKeyEt, kScrambleKeyPt}) {
        // 255, 256 and 300 lie around the point where an index no longer fits in one byte. With an
        // even key the first step gives 17 + i, so length 37 starts at i = 36 with c = 53, the
        // largest value that is kept.
        for (size_t length : {1u, 2u, 5u, 36u, 37u, 255u, 256u, 300u}) {
            std::string text;
            // Setting the lowest bit rules out a zero byte, which would end the text early when it
            // is passed as a C string. Bytes of 0x80 and above stay in, so signed characters are
            // tested too.
            for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(random[i] | 1));
            char* scrambled = ScrambleText(text.c_str(), key);
            ASSERT_NE(scrambled, nullptr);
            EXPECT_EQ(std::string(scrambled), ReferenceScramble(text, key));
            for (size_t i = 0; scrambled[i] != 0; ++i) {
                EXPECT_GE(scrambled[i], 0x20);
                EXPECT_LE(scrambled[i], 0x7E);
            }
            EXPECT_EQ(std::strlen(scrambled), 2 * length);
            free(scrambled);
        }
    }
    // The two keys give different stored forms of the same text.
    char* et = ScrambleText("password", kScrambleKeyEt);
    char* pt = ScrambleText("password", kScrambleKeyPt);
    EXPECT_STRNE(et, pt);
    free(et);
    free(pt);
}
