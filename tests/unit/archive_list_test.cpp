// The list text, the deleted-size and existence queries and the header-text
// update.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/list.h"
#include "archive/qvt.h"
#include "archive/session.h"
#include "archive/state.h"
#include "archive_fixture.h"

using namespace fixture;

namespace {

// Runs QVT_ListFile and takes ownership of its text, which is released with free after copying.
// The pointer starts as null, so a call that gives no text shows up as "<null>", distinct from an
// empty list.
std::string List(const std::string& path, int32_t* status = nullptr) {
    char* text = nullptr;
    int32_t result = QVT_ListFile(path.c_str(), &text);
    if (status != nullptr) *status = result;
    std::string out = text != nullptr ? text : "<null>";
    std::free(text);
    return out;
}

// Builds the line expected for one entry. The name must already be escaped, and `length` is the
// whole record (48 + name + stored size), not just its payload. Both sizes go through int32_t, so
// a value of 0x80000000 or more is expected as a negative number.
std::string Line(const std::string& escapedName, int32_t time, uint32_t size, uint32_t length,
                 int directory) {
    return "<Line><FN>" + escapedName + "</FN><TS>" + std::to_string(time) + "</TS><OS>" +
           std::to_string(static_cast<int32_t>(size)) + "</OS><CS>" +
           std::to_string(static_cast<int32_t>(length)) + "</CS><FT>" + std::to_string(directory) +
           "</FT></Line>\n";
}

// Gives the first `keep` characters of the library's own ScrambleText output. Tests built on it
// check which text and key end up in which field and where it is cut, not the scrambling itself.
std::string Scrambled(const std::string& text, uint32_t key, size_t keep) {
    char* s = ScrambleText(text.c_str(), key);
    std::string out(s);
    std::free(s);
    return out.substr(0, keep);
}

}  // namespace

// An archive of just the 125-byte header still lists all three elements, each of them empty.
TEST(ListTest, EmptyArchive) {
    TempDir dir;
    std::string path = dir.Join("empty.qv");
    WriteFileBytes(path, BuildArchive({}));
    // A value the call is not expected to return, so the check below fails if the status is never
    // stored.
    int32_t status = -99;
    EXPECT_EQ(List(path, &status), "<ET></ET><PT></PT><ARList></ARList>");
    EXPECT_EQ(status, 0);
}

// Covers one entry of each kind in a single list: a plain file, a directory, a deleted record
// followed by a live one of the same name, and an empty file whose name needs escaping. Only the
// deleted record is left out, and the order is that of the archive.
TEST(ListTest, ExactTextForFilesDirectoryAndDeleted) {
    TempDir dir;
    Record file = FileRecord("thirteen-char", Pattern(300));  // a 13-byte name
    file.time = 1234567890;
    Record dirRecord = DirectoryRecord("folder", 42);
    Record dead = FileRecord("a&b", ToBytes("gone"));
    dead.deletedFlag = 1;
    Record live = FileRecord("a&b", ToBytes("here"));
    live.time = -5;
    Record quoted = FileRecord("<\"q\">", Bytes());
    Header header;
    // The header texts hold markup characters because they must be escaped just like names.
    header.etText = ToBytes("E<T>");
    header.ptText = ToBytes("P&T");
    std::string path = dir.Join("list.qv");
    WriteFileBytes(path, BuildArchive({file, dirRecord, dead, live, quoted}, header));

    int32_t status = -99;
    std::string text = List(path, &status);
    EXPECT_EQ(status, 0);
    // 300 content bytes fit one block, so the payload is 300 + 14 = 314 bytes and the record 48 +
    // 13 + 314 = 375.
    uint32_t fileLength = 48 + 13 + static_cast<uint32_t>(file.payload.size());
    std::string expected = "<ET>E&lt;T&gt;</ET><PT>P&amp;T</PT><ARList>" +
                           Line("thirteen-char", 1234567890, 300, fileLength, 0) +
                           Line("folder", 42, 4096, 48 + 6, 1) +
                           Line("a&amp;b", -5, 4, 48 + 3 + static_cast<uint32_t>(live.payload.size()), 0) +
                           Line("&lt;\"q\"&gt;", 1700000000, 0, 48 + 5 + 14, 0) + "</ARList>";
    EXPECT_EQ(text, expected);
    // CS of a 13-byte name is 61 more than its stored size.
    EXPECT_EQ(fileLength, 61 + file.payload.size());
}

// The header still claims three records while the file ends inside the last one. Listing must keep
// the two whole records and report success.
TEST(ListTest, CutShortInThirdRecordListsTwo) {
    TempDir dir;
    Bytes full = BuildArchive({FileRecord("one", ToBytes("1")), FileRecord("two", ToBytes("22")),
                               FileRecord("three", Pattern(100))});
    // The fixture's reader supplies the third record's offset: 125 + 66 + 67 = 258.
    ParsedArchive parsed = ParseArchive(full);
    ASSERT_EQ(parsed.records.size(), 3u);
    const uint64_t third = parsed.records[2].offset;
    // Inside the marker, inside the fields, and inside the payload.
    for (uint64_t cut : {third + 10, third + 40, third + 70}) {
        SCOPED_TRACE(cut);
        std::string path = dir.Join("cut.qv");
        // The third record has its marker at 0 to 23, the five name bytes at 28, the remaining
        // fields at 33 to 52 and the payload from 53. Cuts at 10, 40 and 70 therefore fall into
        // three different parts. Each pass overwrites the same file.
        WriteFileBytes(path, Bytes(full.begin(), full.begin() + cut));
        int32_t status = -99;
        std::string text = List(path, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(text, "<ET></ET><PT></PT><ARList>" + Line("one", 1700000000, 1, 48 + 3 + 15, 0) +
                            Line("two", 1700000000, 2, 48 + 3 + 16, 0) + "</ARList>");
    }
}

// Nothing behind a damaged record is listed, even though "after" is intact: without a believable
// name length there is no way to tell where the next record begins.
TEST(ListTest, DamagedRecordEndsTheListWithSuccess) {
    TempDir dir;
    Record bad = FileRecord("bad", ToBytes("b"));
    // The name really has 3 bytes. 5000 is above 2068, the longest name the fixture's reader
    // accepts too.
    bad.nameLengthField = 5000;
    std::string path = dir.Join("damaged.qv");
    WriteFileBytes(path,
                   BuildArchive({FileRecord("ok", ToBytes("o")), bad, FileRecord("after", ToBytes("a"))}));
    int32_t status = -99;
    EXPECT_EQ(List(path, &status),
              "<ET></ET><PT></PT><ARList>" + Line("ok", 1700000000, 1, 48 + 2 + 15, 0) + "</ARList>");
    EXPECT_EQ(status, 0);
}

// The entry count is only an upper limit. The list has to end with the file's data and must not
// fail over the count or depend on it for a size.
TEST(ListTest, HugeClaimedCountOnSmallFile) {
    TempDir dir;
    Header header;
    header.entryCount = 0xFFFFFFFFu;
    std::string path = dir.Join("claims.qv");
    WriteFileBytes(path,
                   BuildArchive({FileRecord("a", ToBytes("a")), FileRecord("b", ToBytes("b"))}, header));
    int32_t status = -99;
    std::string text = List(path, &status);
    EXPECT_EQ(status, 0);
    // Each record is 48 + 1 + 15 = 64 bytes long, the 15 being a 14-byte block prefix and one
    // content byte.
    EXPECT_EQ(text, "<ET></ET><PT></PT><ARList>" + Line("a", 1700000000, 1, 64, 0) +
                        Line("b", 1700000000, 1, 64, 0) + "</ARList>");
}

TEST(ListTest, LongestNameFullyEscaped) {
    // 2068 ampersands become 10340 bytes: far more than a fixed line buffer.
    TempDir dir;
    // 2068 bytes is the longest name allowed, and an ampersand grows the most when escaped, from
    // one byte to five.
    std::string name(2068, '&');
    std::string path = dir.Join("amp.qv");
    WriteFileBytes(path, BuildArchive({FileRecord(name, Bytes())}));
    std::string escaped;
    for (int i = 0; i < 2068; ++i) escaped += "&amp;";
    int32_t status = -99;
    // CS counts the raw name, not the escaped one: 48 + 2068 + 14 = 2130.
    EXPECT_EQ(List(path, &status),
              "<ET></ET><PT></PT><ARList>" + Line(escaped, 1700000000, 0, 48 + 2068 + 14, 0) + "</ARList>");
    EXPECT_EQ(status, 0);
}

// The longest texts that leave room for a terminator are 72 bytes in the 73-byte ET field and 40
// bytes in the 41-byte PT field.
TEST(ListTest, FullLengthTextsAreListedInFull) {
    TempDir dir;
    Header header;
    header.etText = ToBytes(std::string(72, 'E'));
    header.ptText = ToBytes(std::string(40, 'P'));
    std::string path = dir.Join("texts.qv");
    WriteFileBytes(path, BuildArchive({}, header));
    EXPECT_EQ(List(path),
              "<ET>" + std::string(72, 'E') + "</ET><PT>" + std::string(40, 'P') + "</PT><ARList></ARList>");
    // A hostile file without terminators is cut at the field's end.
    Bytes bytes = ReadFileBytes(path);
    // Offset 83 is the last byte of the ET field (11 + 73 - 1), and 84 to 124 are the whole PT
    // field. With both terminators overwritten, the list must still stop after 72 and 40
    // characters: no X appears, and one Y is dropped.
    bytes[83] = 'X';
    for (int i = 84; i < 125; ++i) bytes[i] = 'Y';
    WriteFileBytes(path, bytes);
    EXPECT_EQ(List(path),
              "<ET>" + std::string(72, 'E') + "</ET><PT>" + std::string(40, 'Y') + "</PT><ARList></ARList>");
}

// When the archive cannot be opened, the caller gets the status and a null text, not an empty
// list.
TEST(ListTest, OpenErrorsGiveNoText) {
    TempDir dir;
    std::string missing = dir.Join("missing.qv");
    int32_t status = 0;
    EXPECT_EQ(List(missing, &status), "<null>");
    EXPECT_EQ(status, kOpenReadFailed);
    std::string version = dir.Join("v2.qv");
    // Three bytes are enough: the version has to be judged before the missing rest of the header
    // counts as damage.
    WriteFileBytes(version, {'Q', 'V', 2});
    EXPECT_EQ(List(version, &status), "<null>");
    EXPECT_EQ(status, kUnsupportedVersion);
}

// Quotes stay as they are, since the list puts text between tags and not into attributes. Bytes
// from 0x80 up pass through unchanged, and an existing "&amp;" is escaped again, so that
// unescaping once gives the original back.
TEST(EscapeXmlTest, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"&", "&amp;"},
        {"a<b>&c", "a&lt;b&gt;&amp;c"},
        {"\"'", "\"'"},
        {"\xA4\x5C\xFF", "\xA4\x5C\xFF"},
        {"&amp;", "&amp;amp;"},
    };
    for (auto [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(EscapedLength(in), std::strlen(out));
        // EscapedLength does not count the terminator, hence the extra byte. The '#' filling makes
        // a missing terminator visible as a trailing character in the comparison below.
        std::string buffer(EscapedLength(in) + 1, '#');
        EscapeXml(in, buffer.data());
        EXPECT_STREQ(buffer.c_str(), out);
    }
}

// AppendListText works on the global Operation, so the test starts from an empty buffer instead of
// whatever an earlier list left there.
TEST(AppendListTextTest, GrowsForPiecesLargerThanTheStep) {
    Operation.listText = nullptr;
    Operation.listCapacity = 0;
    Operation.listLength = 0;
    // 2097152 + 17 = 2097169 bytes in one piece, so the buffer has to grow to fit the piece
    // itself.
    std::string big(0x200000 + 17, 'x');
    ASSERT_NE(AppendListText(big.c_str()), nullptr);
    ASSERT_NE(AppendListText("tail"), nullptr);
    EXPECT_EQ(Operation.listLength, static_cast<int32_t>(big.size() + 4));
    // The length leaves out the terminator, so the capacity must be at least one larger: 2097174
    // for a length of 2097173.
    EXPECT_GE(Operation.listCapacity, Operation.listLength + 1);
    EXPECT_EQ(std::string(Operation.listText), big + "tail");
    // The test owns the buffer here. Clearing the fields as well keeps later tests from finding a
    // freed pointer in the global state.
    std::free(Operation.listText);
    Operation.listText = nullptr;
    Operation.listCapacity = 0;
    Operation.listLength = 0;
}

// Follows the deleted size through an archive's life: zero when new, the stored size after a
// delete, zero again after compacting.
TEST(DeletedSizeTest, NewDeletedCompacted) {
    TempDir dir;
    std::string path = dir.Join("del.qv");
    uint32_t size = 77;
    // With no file at the path, even two empty texts create an archive, which gives the query an
    // empty one to read.
    ASSERT_EQ(QVT_UpdatePassword(path.c_str(), "", ""), 0);
    EXPECT_EQ(QVT_GetCumulatedDeletedSize(path.c_str(), &size), 0);
    EXPECT_EQ(size, 0u);

    // 986 content bytes plus the 14-byte block prefix make exactly 1000. The record's 48 fixed
    // bytes and its name are not part of the deleted size.
    Record big = FileRecord("big", Pattern(1000 - 14));  // stored size 1000
    ASSERT_EQ(big.payload.size(), 1000u);
    WriteFileBytes(path, BuildArchive({big, FileRecord("small", ToBytes("s"))}));
    ASSERT_EQ(QVT_DeleteFile(path.c_str(), "big"), 0);
    EXPECT_EQ(QVT_GetCumulatedDeletedSize(path.c_str(), &size), 0);
    EXPECT_EQ(size, 1000u);
    ASSERT_EQ(QVT_CompressArchive(path.c_str()), 0);
    EXPECT_EQ(QVT_GetCumulatedDeletedSize(path.c_str(), &size), 0);
    EXPECT_EQ(size, 0u);

    // Set to a value other than zero again, so the check below proves that the failing call writes
    // the output as well.
    size = 77;
    EXPECT_EQ(QVT_GetCumulatedDeletedSize(dir.Join("none").c_str(), &size), kOpenReadFailed);
    EXPECT_EQ(size, 0u);  // not a value left by the earlier call
}

// A missing archive and a file that is no archive both answer "does not exist" with status 0.
// Damage found in a real archive before the name is reached gives an error instead.
TEST(CheckFileExistedTest, Cases) {
    TempDir dir;
    Record dead = FileRecord("dead", ToBytes("d"));
    dead.deletedFlag = 1;
    std::string path = dir.Join("e.qv");
    WriteFileBytes(path, BuildArchive({FileRecord("here", ToBytes("h")), dead}));
    std::string notArchive = dir.Join("text.txt");
    WriteFileBytes(notArchive, ToBytes("hello"));
    struct Case {
        std::string archive;
        const char* name;
        int32_t status;
        int32_t exists;
    } cases[] = {
        {path, "here", 0, 1},
        {path, "dead", 0, 0},
        {path, "nothing", 0, 0},
        {path, "her", 0, 0},
        {dir.Join("missing.qv"), "here", 0, 0},
        {notArchive, "here", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive + " " + c.name);
        // Neither 0 nor 1, so a call that leaves the output untouched fails the check.
        int32_t exists = 5;
        EXPECT_EQ(QVT_CheckFileExisted(c.archive.c_str(), c.name, &exists), c.status);
        EXPECT_EQ(exists, c.exists);
        // The query must leave no archive open in the global state, whatever its result.
        EXPECT_EQ(CurrentArchive, nullptr);
    }
    // A damaged record before the name is an error, not "absent".
    Record bad = FileRecord("bad", ToBytes("b"));
    // Above the 2068 limit, so the search cannot get past this record to "here", which does exist.
    bad.nameLengthField = 3000;
    WriteFileBytes(path, BuildArchive({bad, FileRecord("here", ToBytes("h"))}));
    int32_t exists = 5;
    EXPECT_EQ(QVT_CheckFileExisted(path.c_str(), "here", &exists), kArchiveDamaged);
    EXPECT_EQ(exists, 0);
}

// An empty text means "leave this field alone". Comparing the whole file also covers the records
// and the nine stray bytes behind them.
TEST(UpdatePasswordTest, EmptyInputsLeaveBytesUnchanged) {
    TempDir dir;
    Header header;
    header.etText = ToBytes("STORED-ET");
    header.ptText = ToBytes("STORED-PT");
    std::string path = dir.Join("p.qv");
    Bytes bytes = BuildArchive({FileRecord("a", Pattern(50))}, header, Pattern(9));
    WriteFileBytes(path, bytes);
    ASSERT_EQ(QVT_UpdatePassword(path.c_str(), "", ""), 0);
    EXPECT_EQ(ReadFileBytes(path), bytes);
}

// The second argument goes to the PT field and the third, the password, to the ET field, each
// scrambled with its own key. The new file is a bare header of 125 bytes.
TEST(UpdatePasswordTest, CreatesArchiveWithBothTexts) {
    TempDir dir;
    std::string path = dir.Join("fresh.qv");
    ASSERT_EQ(QVT_UpdatePassword(path.c_str(), "note", "secret"), 0);
    Bytes bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 125u);
    ParsedArchive parsed = ParseArchive(bytes);
    EXPECT_EQ(parsed.entryCount, 0u);
    EXPECT_EQ(parsed.etText, Scrambled("secret", kScrambleKeyEt, 72));
    EXPECT_EQ(parsed.ptText, Scrambled("note", kScrambleKeyPt, 40));
    // Bytes behind the texts are zero.
    for (size_t i = 11 + 12; i < 84; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

// Each text can be replaced without touching the other. Both directions are tried on the same
// archive, so the last checks also show that the second PT text survives.
TEST(UpdatePasswordTest, OnlyPtTextChangesPt) {
    TempDir dir;
    std::string path = dir.Join("pt.qv");
    ASSERT_EQ(QVT_UpdatePassword(path.c_str(), "first", "pw"), 0);
    std::string et = ParseArchive(ReadFileBytes(path)).etText;
    ASSERT_EQ(QVT_UpdatePassword(path.c_str(), "second", ""), 0);
    ParsedArchive parsed = ParseArchive(ReadFileBytes(path));
    EXPECT_EQ(parsed.etText, et);
    EXPECT_EQ(parsed.ptText, Scrambled("second", kScrambleKeyPt, 40));
    // The list shows the texts in their scrambled form. The expected string holds them unescaped,
    // which works only while they contain no <, > or &.
    EXPECT_EQ(List(path),
              "<ET>" + et + "</ET><PT>" + Scrambled("second", kScrambleKeyPt, 40) + "</PT><ARList></ARList>");
    // Only the password: PT stays.
    ASSERT_EQ(QVT_UpdatePassword(path.c_str(), "", "other"), 0);
    parsed = ParseArchive(ReadFileBytes(path));
    EXPECT_EQ(parsed.etText, Scrambled("other", kScrambleKeyEt, 72));
    EXPECT_EQ(parsed.ptText, Scrambled("second", kScrambleKeyPt, 40));
}

// Scrambled texts longer than their field are cut at 72 and 40 characters, and the call still
// succeeds. The 50-character password and the 25-character text are both long enough to reach the
// cut.
TEST(UpdatePasswordTest, OverlongTextsKeepTheFirstScrambledCharacters) {
    TempDir dir;
    std::string path = dir.Join("long.qv");
    std::string password(50, 'p');
    password[0] = 'A';  // scrambled last: cut off
    password[49] = 'Z';
    std::string pt = "0123456789abcdefghijKLMNO";  // 25 characters
    ASSERT_EQ(QVT_UpdatePassword(path.c_str(), pt.c_str(), password.c_str()), 0);
    Bytes bytes = ReadFileBytes(path);
    ParsedArchive parsed = ParseArchive(bytes);
    EXPECT_EQ(parsed.etText, Scrambled(password, kScrambleKeyEt, 72));
    EXPECT_EQ(parsed.etText.size(), 72u);
    // The last byte of the ET field stays zero as its terminator, and offset 124 does the same for
    // PT.
    EXPECT_EQ(bytes[83], 0);
    EXPECT_EQ(parsed.ptText, Scrambled(pt, kScrambleKeyPt, 40));
    EXPECT_EQ(parsed.ptText.size(), 40u);
    EXPECT_EQ(bytes[124], 0);
}

// Each way the target can be unusable has its own status: a file that is no archive, an
// unsupported version, and a path that cannot be opened for writing.
TEST(UpdatePasswordTest, Errors) {
    TempDir dir;
    std::string text = dir.Join("t.txt");
    WriteFileBytes(text, ToBytes("definitely not an archive"));
    EXPECT_EQ(QVT_UpdatePassword(text.c_str(), "a", "b"), kArchiveDamaged);
    // The refused file must keep its content; the check of the header has to come before any
    // write.
    EXPECT_EQ(ReadFileBytes(text), ToBytes("definitely not an archive"));
    std::string v2 = dir.Join("v2.qv");
    WriteFileBytes(v2, {'Q', 'V', 2});
    EXPECT_EQ(QVT_UpdatePassword(v2.c_str(), "a", "b"), kUnsupportedVersion);
    // A directory as the target and a missing parent directory both count as a failed open for
    // writing.
    EXPECT_EQ(QVT_UpdatePassword(dir.path().c_str(), "a", "b"), kOpenWriteFailed);
    EXPECT_EQ(QVT_UpdatePassword(dir.Join("no/such/dir.qv").c_str(), "a", "b"), kOpenWriteFailed);
}

// The calls share global state, so a PT text set for one archive could leak into the header of the
// next. An archive created by QVT_AddFile gets its password in ET and an empty PT.
TEST(UpdatePasswordTest, PtTextIsNotCarriedIntoAnArchiveALaterAddCreates) {
    TempDir dir;
    std::string first = dir.Join("first.qv");
    ASSERT_EQ(QVT_UpdatePassword(first.c_str(), "carried?", "pw"), 0);
    std::string source = dir.Join("src.bin");
    WriteFileBytes(source, ToBytes("content"));
    std::string second = dir.Join("second.qv");
    QvtAddResult result{};
    ASSERT_EQ(QVT_AddFile(second.c_str(), source.c_str(), "src", "pw2", &result, nullptr), 0);
    Bytes bytes = ReadFileBytes(second);
    ASSERT_GE(bytes.size(), 125u);
    // Looks at the raw bytes because ptText ends at the first zero and would hide anything left
    // behind it.
    for (size_t i = 84; i < 125; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(ParseArchive(bytes).etText, Scrambled("pw2", kScrambleKeyEt, 72));
}

// Changing the password rewrites the header text only; the stored entries are not encoded again.
// Each entry must therefore be extracted with the password it was added with.
TEST(UpdatePasswordTest, EntriesKeepThePasswordTheyWereAddedWith) {
    TempDir dir;
    std::string source = dir.Join("src.txt");
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "entry text " + std::to_string(i) + "\n";
    WriteFileBytes(source, ToBytes(text));
    std::string archive = dir.Join("pw.qv");
    QvtAddResult result{};
    ASSERT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "e", "oldpass", &result, nullptr), 0);
    ASSERT_EQ(QVT_UpdatePassword(archive.c_str(), "", "newpass"), 0);
    EXPECT_EQ(ParseArchive(ReadFileBytes(archive)).etText, Scrambled("newpass", kScrambleKeyEt, 72));
    std::string dest = dir.Join("out.txt");
    ASSERT_EQ(QVT_ExtractFile(archive.c_str(), "e", dest.c_str(), "oldpass"), 0);
    EXPECT_EQ(ReadFileBytes(dest), ToBytes(text));
    // Fails although the header now carries this very password: the entry's data still depends on
    // the old one, and the block checksum is what notices.
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "e", dest.c_str(), "newpass"), kChecksumMismatch);
}
