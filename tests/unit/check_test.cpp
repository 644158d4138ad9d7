// Checking and repairing through QVT_CheckArchiveFile: the counters, what a
// repair writes, and that sound entries always survive it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive/errors.h"
#include "archive/qvt.h"
#include "platform/runtime_faults.h"
#include "raw_archive.h"

namespace fs = std::filesystem;
using namespace rawarchive;

namespace {

// Tests QVT_CheckArchiveFile against archives built byte by byte, plus one built with QVT_AddFile.
// A typical test starts from three known records, changes chosen bytes, writes the result to a
// scratch file and checks it with or without repair. It then compares the returned counters, the
// parsed layout of the file on disk and the contents that still extract. Two outcomes are kept
// apart throughout: structural damage, which a repair covers with a deleted placeholder named
// "-XX-" or cuts out, and content that fails its test, which a repair leaves alone. Offsets
// recorded while building an archive hold only until bytes are inserted in front of them.
struct Counters {
    int32_t status = 0;
    QvtCheckResult r{};
};

class CheckTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves a test early, possibly with a fault still armed; disarming here keeps
    // that fault out of the next test.
    void TearDown() override { RuntimeDisarmFaults(); }

    Counters Check(const std::string& archive, bool repair, bool test = false, const char* password = "") {
        Counters c;
        // The result is filled with 0x55 before the call, so a counter the check fails to set
        // shows up as a huge number instead of passing for a correct zero.
        std::memset(&c.r, 0x55, sizeof c.r);
        c.status = QVT_CheckArchiveFile(archive.c_str(), repair, test, password, &c.r);
        return c;
    }
    // A failed extraction returns the bytes 1, 2, 3 rather than an empty vector, so it cannot be
    // mistaken for an entry that is really empty. The running counter gives each call its own
    // output file, so a result is never read from an earlier extraction.
    Bytes Extract(const std::string& archive, const std::string& name, const char* password = "") {
        std::string out = dir.Path("x" + std::to_string(++counter));
        if (QVT_ExtractFile(archive.c_str(), name.c_str(), out.c_str(), password) != 0) return {1, 2, 3};
        return ReadBytes(out);
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        std::string path = dir.Path(name);
        WriteBytes(path, bytes);
        return path;
    }

    // Three stored-block records: a (2 blocks), b (1), c (1), with distinct
    // contents. The block checksum XORs every fourth byte, so a wrong
    // password of the same length goes unnoticed in blocks whose length is a
    // multiple of 4 x the password length: these lengths are not.
    void BuildThree(Bytes* archive, Bytes contents[3], size_t offsets[3], const std::string& password = "") {
        // The record lengths follow from these sizes: 49 bytes of fields with a one-letter name,
        // then 14 bytes in front of each block's data. So a takes 49 + 2 * 14 + 3001 = 3078 bytes,
        // b takes 49 + 14 + 5003 = 5066 and c takes 49 + 14 + 701 = 764.
        contents[0] = Words(3001, 1);
        contents[1] = Words(5003, 2);
        contents[2] = Noise(701, 3);
        *archive = Header(3);
        // The split gives a blocks of 1001 and 2000 bytes, so damage to its block count or first
        // block length has a second block to disagree with.
        Bytes half1(contents[0].begin(), contents[0].begin() + 1001);
        Bytes half2(contents[0].begin() + 1001, contents[0].end());
        // Each offset is taken just before its record is appended, so it is the position of that
        // record's first marker byte.
        offsets[0] = archive->size();
        Append(*archive, FileRecord("a", {StoredBlock(half1, password), StoredBlock(half2, password)}, 3001));
        offsets[1] = archive->size();
        Append(*archive, FileRecord("b", {StoredBlock(contents[1], password)}, 5003));
        offsets[2] = archive->size();
        Append(*archive, FileRecord("c", {StoredBlock(contents[2], password)}, 701));
    }

    ScratchDir dir;
    int counter = 0;
};

TEST_F(CheckTest, SoundArchiveCountsAndRepairChangesNothing) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    Append(bytes, DirectoryRecord("d"));
    // BuildThree wrote a count of 3 at offset 3. The directory makes it four records, and without
    // this update the repair below would rewrite the header and the byte comparison would fail.
    PutU32(bytes, 3, 4);
    std::string archive = Write("s.qv", bytes);
    Counters c = Check(archive, false, true);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(4, c.r.headerCount);
    EXPECT_EQ(4, c.r.walkedRecords);
    EXPECT_EQ(3, c.r.fileRecords);
    EXPECT_EQ(1, c.r.directoryRecords);
    EXPECT_EQ(0, c.r.reservedCount);
    EXPECT_EQ(0, c.r.damagedRecords);
    EXPECT_EQ(0, c.r.testFailures);
    c = Check(archive, true, true);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(0, c.r.damagedRecords);
    // Byte equality also covers the header, so a repair that finds nothing wrong must leave both
    // the count and the deleted size as they were.
    EXPECT_EQ(bytes, ReadBytes(archive));
}

TEST_F(CheckTest, CheckWithoutRepairNeverWrites) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    bytes[offsets[1] + 24] = 0xFF;  // name length
    // The count is wrong as well, so there are three things a repair would change: b, the header
    // and the tail.
    PutU32(bytes, 3, 7);
    Append(bytes, Noise(40, 9));  // a second damaged stretch
    std::string archive = Write("n.qv", bytes);
    Counters c = Check(archive, false, true);
    ASSERT_EQ(0, c.status);
    // One is b, whose name length is now 255, and the other is the 40 byte tail, which is long
    // enough to hold a 24 byte marker.
    EXPECT_EQ(2, c.r.damagedRecords);
    EXPECT_EQ(bytes, ReadBytes(archive));
}

TEST_F(CheckTest, StrayBytesBehindTheLastRecord) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    const Bytes sound = bytes;
    struct Case {
        size_t garbage;
        int damaged;
        size_t repairedLength;
    } cases[] = {
        {10, 0, sound.size()},  // shorter than a marker: the walk ends cleanly
        {23, 0, sound.size()},
        {24, 1, sound.size() + 52},  // one placeholder, the file ends behind it
        {5000, 1, sound.size() + 52},
    };
    // Each size is checked first without and then with repair. The limit is the 24 byte marker: 23
    // stray bytes count as nothing and are cut off by the repair, while 24 count as one damaged
    // record and are replaced by a 52 byte placeholder, so the file grows by 28 bytes.
    for (const Case& k : cases) {
        Bytes damaged = sound;
        Append(damaged, Noise(k.garbage, 4));
        std::string archive = Write("g.qv", damaged);
        Counters c = Check(archive, false);
        ASSERT_EQ(0, c.status) << k.garbage;
        EXPECT_EQ(k.damaged, c.r.damagedRecords) << k.garbage;
        EXPECT_EQ(3 + k.damaged, c.r.walkedRecords) << k.garbage;
        c = Check(archive, true);
        ASSERT_EQ(0, c.status) << k.garbage;
        Bytes repaired = ReadBytes(archive);
        EXPECT_EQ(k.repairedLength, repaired.size()) << k.garbage;
        Archive a = Parse(repaired);
        ASSERT_TRUE(a.ok) << k.garbage;
        EXPECT_EQ(3u + k.damaged, a.entryCount) << k.garbage;
        if (k.damaged) {
            const Record& p = a.records.back();
            EXPECT_EQ("-XX-", p.name);
            EXPECT_EQ(1u, p.deleted);
            // The placeholder at the end of the file consists of its own fields only: 48 fixed
            // bytes plus the four letter name make the 52, and nothing is stored behind them.
            EXPECT_EQ(0u, p.storedSize);
        }
        // A repaired archive has to pass a fresh check, otherwise each further repair would find
        // something to change.
        Counters again = Check(archive, false, true);
        EXPECT_EQ(0, again.r.damagedRecords) << k.garbage;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(contents[i], Extract(archive, std::string(1, 'a' + i)));
    }
}

TEST_F(CheckTest, HeaderCountTooHighOrTooLowIsSetToTheWalk) {
    for (uint32_t claimed : {0u, 1u, 2u, 5u, 1000u}) {
        Bytes bytes;
        Bytes contents[3];
        size_t offsets[3];
        BuildThree(&bytes, contents, offsets);
        PutU32(bytes, 3, claimed);
        std::string archive = Write("h.qv", bytes);
        Counters c = Check(archive, true);
        ASSERT_EQ(0, c.status);
        // The counter reports what the header claimed before the repair, even though the file
        // already holds the corrected value when the call returns.
        EXPECT_EQ(static_cast<int32_t>(claimed), c.r.headerCount);
        EXPECT_EQ(3, c.r.walkedRecords);
        // A wrong count alone is not a damaged record: the walk does not stop at the claimed
        // number, so with a claim of 0 it still reaches all three.
        EXPECT_EQ(0, c.r.damagedRecords);
        Bytes repaired = ReadBytes(archive);
        EXPECT_EQ(3u, U32(repaired, 3));
        EXPECT_EQ(bytes.size(), repaired.size());
        EXPECT_EQ(contents[2], Extract(archive, "c"));
    }
}

// Damage inside one record: the record is covered exactly up to the next
// one, which stays listable and extractable.
struct DamageCase {
    const char* what;
    int record;     // which of a, b, c
    size_t offset;  // inside that record
    uint8_t value;  // written there
    bool xorValue;
};

// Combines the fixture's helpers with a parameter, so each row below runs as a test of its own on
// a freshly built archive.
class CheckDamageTest : public CheckTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(CheckDamageTest, PlaceholderCoversExactlyTheDamagedRecord) {
    const DamageCase d = GetParam();
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    const size_t at = offsets[d.record] + d.offset;
    // Xor guarantees that the byte changes whatever it held before; plain assignment is for rows
    // that need one exact value.
    if (d.xorValue)
        bytes[at] ^= d.value;
    else
        bytes[at] = d.value;
    // A record ends where the next one starts, and the last one ends with the file. The length is
    // taken from the recorded offsets because the record's own fields may now be false.
    const uint32_t recordLength =
        static_cast<uint32_t>((d.record < 2 ? offsets[d.record + 1] : bytes.size()) - offsets[d.record]);
    std::string archive = Write("d.qv", bytes);
    Counters c = Check(archive, true);
    ASSERT_EQ(0, c.status) << d.what;
    EXPECT_EQ(1, c.r.damagedRecords) << d.what;
    EXPECT_EQ(3, c.r.walkedRecords) << d.what;
    Bytes repaired = ReadBytes(archive);
    Archive a = Parse(repaired);
    ASSERT_TRUE(a.ok) << d.what;
    ASSERT_EQ(3u, a.records.size()) << d.what;
    const Record& p = a.records[d.record];
    EXPECT_EQ("-XX-", p.name) << d.what;
    EXPECT_EQ(1u, p.deleted);
    EXPECT_EQ(offsets[d.record], p.offset);
    // Only a record with another one behind it must keep its length, because the successor has to
    // stay at its offset. Behind the last record nothing needs to stay in place, so its length is
    // not compared.
    if (d.record < 2) {
        EXPECT_EQ(recordLength, p.Length()) << d.what;
        // The placeholder's own 52 bytes do not count as deleted data. For b that leaves 5066 - 52
        // = 5014.
        EXPECT_EQ(recordLength - 52, a.deletedSize) << d.what;
    }
    // The parse must end exactly at the end of the file, so the repair left no bytes behind the
    // last record.
    EXPECT_EQ(repaired.size(), a.end);
    for (int i = 0; i < 3; ++i) {
        if (i != d.record) {
            EXPECT_EQ(contents[i], Extract(archive, std::string(1, 'a' + i))) << d.what << i;
        }
    }
    Counters again = Check(archive, false, true);
    EXPECT_EQ(0, again.r.damagedRecords);
    EXPECT_EQ(0, again.r.testFailures);
}

// Offsets are relative to the record and assume a one-letter name: name length at 24, name at 28,
// stored size at 35, block count at 43, deleted flag at 45, first block at 49 with its length
// field 10 bytes in. The block length row, for example, turns 1001 into 1003, so the second block
// would be looked for two bytes too late.
INSTANTIATE_TEST_SUITE_P(
    Fields, CheckDamageTest,
    ::testing::Values(DamageCase{"name length 0xFF", 1, 24, 0xFF, false},
                      DamageCase{"name length high byte", 1, 27, 0x40, false},
                      DamageCase{"name length grows past the next record", 0, 25, 0x08, true},
                      DamageCase{"name length shifts the fields by 4", 1, 24, 0x04, true},
                      DamageCase{"name length shifts the fields by 1", 0, 24, 0x03, true},
                      DamageCase{"deleted flag neither 0 nor 1", 1, 49 - 4, 0x02, true},
                      DamageCase{"marker", 1, 3, 0x01, true},
                      DamageCase{"stored size grows", 0, 28 + 1 + 6 + 1, 0x01, true},
                      DamageCase{"stored size shrinks", 1, 28 + 1 + 6 + 1, 0x10, true},
                      DamageCase{"stored size far beyond the file", 0, 28 + 1 + 6 + 3, 0x40, true},
                      DamageCase{"block count", 0, 28 + 1 + 14, 0x01, true},
                      DamageCase{"block length field", 0, 49 + 10, 0x02, true},
                      DamageCase{"first record's marker", 0, 0, 0xFF, true}));

TEST_F(CheckTest, LastRecordCutShortIsCoveredAndTheRestSurvives) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    // c is 764 bytes long, so 664 remain: its marker and fields are intact, but its data runs past
    // the end of the file.
    bytes.resize(bytes.size() - 100);
    std::string archive = Write("cut.qv", bytes);
    Counters c = Check(archive, true);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(1, c.r.damagedRecords);
    Archive a = Parse(ReadBytes(archive));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(3u, a.records.size());
    EXPECT_EQ("-XX-", a.records[2].name);
    EXPECT_EQ(contents[0], Extract(archive, "a"));
    EXPECT_EQ(contents[1], Extract(archive, "b"));
}

TEST_F(CheckTest, ShortDamagedStretchBeforeAMarkerIsRemovedWithoutTouchingTheNextRecord) {
    // The sizes surround the 52 bytes a placeholder needs: 51 has to be removed, 52 is filled
    // exactly, and 60 leaves 8 bytes for the placeholder to cover as stored data.
    for (size_t garbage : {1u, 24u, 30u, 51u, 52u, 60u}) {
        Bytes bytes;
        Bytes contents[3];
        size_t offsets[3];
        BuildThree(&bytes, contents, offsets);
        Bytes damaged(bytes.begin(), bytes.begin() + offsets[1]);
        Append(damaged, Noise(garbage, 5));
        // The garbage goes in exactly where b began, so b and c are intact but lie later in the
        // file by its length.
        damaged.insert(damaged.end(), bytes.begin() + offsets[1], bytes.end());
        std::string archive = Write("short.qv", damaged);
        Counters c = Check(archive, false);
        // Unlike stray bytes at the end of the file, even a single byte counts as damage here,
        // because a sound record follows it.
        EXPECT_EQ(1, c.r.damagedRecords) << garbage;
        c = Check(archive, true);
        ASSERT_EQ(0, c.status) << garbage;
        EXPECT_EQ(1, c.r.damagedRecords) << garbage;
        Bytes repaired = ReadBytes(archive);
        Archive a = Parse(repaired);
        ASSERT_TRUE(a.ok) << garbage;
        if (garbage < 52) {
            // Too short for a placeholder: the stretch is gone.
            EXPECT_EQ(bytes, repaired) << garbage;
        } else {
            ASSERT_EQ(4u, a.records.size());
            EXPECT_EQ("-XX-", a.records[1].name);
            EXPECT_EQ(garbage, a.records[1].Length());
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(contents[i], Extract(archive, std::string(1, 'a' + i))) << garbage;
        // Holds for both outcomes: after a removal the records must follow each other directly,
        // and after a cover the placeholder must lead exactly to b.
        EXPECT_EQ(0, Check(archive, false, true).r.damagedRecords);
    }
}

TEST_F(CheckTest, MarkerAcrossTheScanChunkBoundaryIsFound) {
    // The scan for the next marker starts one byte behind the damaged
    // record's start and reads 5 MiB chunks; put the next marker across the
    // first chunk's end, and at its very end.
    for (int64_t shift : {-10, -24, -23, 0, 1}) {
        const size_t chunk = 0x500000;
        Bytes bytes = Header(2);
        const size_t first = bytes.size();
        const size_t recordLength = 1 + chunk + shift;  // next marker at first + recordLength
        // Subtracts a's 49 bytes of fields and the 14 bytes in front of its single block, so that
        // the whole record comes out at the wanted length.
        const size_t payload = recordLength - 49 - 14;
        Bytes data = Noise(payload, 6);
        Append(bytes, FileRecord("a", {StoredBlock(data)}, static_cast<uint32_t>(payload)));
        // The shifts mean something only if b starts at this exact position, so the layout is
        // confirmed before anything is damaged.
        ASSERT_EQ(first + recordLength, bytes.size());
        Bytes second = Words(4000, 7);
        Append(bytes, FileRecord("b", {StoredBlock(second)}, 4000));
        bytes[first + 2] ^= 0x40;  // break a's marker
        std::string archive = Write("chunk.qv", bytes);
        Counters c = Check(archive, true);
        ASSERT_EQ(0, c.status) << shift;
        EXPECT_EQ(1, c.r.damagedRecords) << shift;
        EXPECT_EQ(2, c.r.walkedRecords) << shift;
        EXPECT_EQ(second, Extract(archive, "b")) << shift;
        Archive a = Parse(ReadBytes(archive));
        ASSERT_TRUE(a.ok) << shift;
        ASSERT_EQ(2u, a.records.size());
        EXPECT_EQ(recordLength, a.records[0].Length()) << shift;
    }
}

TEST_F(CheckTest, WrongPasswordCountsTestFailuresButRepairKeepsTheEntries) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets, "right");
    std::string archive = Write("pw.qv", bytes);
    // Repair and test run together with the wrong password. This is the dangerous combination: if
    // a failed test counted as damage, one mistyped password would turn every entry into a
    // placeholder.
    Counters c = Check(archive, true, true, "wrong");
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(3, c.r.testFailures);
    EXPECT_EQ(0, c.r.damagedRecords);
    EXPECT_EQ(3, c.r.walkedRecords);
    EXPECT_EQ(bytes, ReadBytes(archive));
    c = Check(archive, false, true, "right");
    EXPECT_EQ(0, c.r.testFailures);
    // Extracting with the right password shows that the entries are still usable after the repair
    // attempt above.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(contents[i], Extract(archive, std::string(1, 'a' + i), "right"));
}

TEST_F(CheckTest, DamagedPayloadFailsItsTestAndIsKept) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    // Skips b's 49 bytes of fields and the 14 bytes in front of its block, then goes 100 bytes
    // into the data. No length or marker changes, so the walk sees a sound record and only the
    // content test can notice.
    bytes[offsets[1] + 49 + 14 + 100] ^= 0x01;  // one bit of b's data
    std::string archive = Write("p.qv", bytes);
    Counters c = Check(archive, true, true);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(1, c.r.testFailures);
    EXPECT_EQ(0, c.r.damagedRecords);
    EXPECT_EQ(bytes, ReadBytes(archive));
}

TEST_F(CheckTest, DeletedRecordsAndPlaceholdersAreWalkedAndDeletedSizeIsRecomputed) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    // Sets the low byte of the flag at offset 45, the last four of the 49 bytes in front of the
    // first block. The record stays complete and is still walked and counted as a file.
    bytes[offsets[1] + 49 - 4] = 1;  // b deleted
    PutU32(bytes, 7, 12345);         // a wrong deleted size
    std::string archive = Write("del.qv", bytes);
    Counters c = Check(archive, true, true);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(3, c.r.walkedRecords);
    EXPECT_EQ(0, c.r.damagedRecords);
    EXPECT_EQ(3, c.r.fileRecords);
    Archive a = Parse(ReadBytes(archive));
    // b is the only deleted record, so the header's total must become its stored size, whatever
    // number stood there before.
    EXPECT_EQ(a.records[1].storedSize, a.deletedSize);
}

TEST_F(CheckTest, OpenFailures) {
    EXPECT_EQ(kOpenWriteFailed, Check(dir.Path("missing.qv"), false).status);
    // The check must not create the archive it was asked to open.
    EXPECT_FALSE(fs::exists(dir.Path("missing.qv")));
    std::string notArchive = Write("x.qv", Words(500, 1));
    EXPECT_EQ(kArchiveDamaged, Check(notArchive, true).status);
    // A file that is not an archive is refused even with repair on, and stays untouched. The same
    // goes for the unsupported version below.
    EXPECT_EQ(Words(500, 1), ReadBytes(notArchive));
    Bytes v2 = Header(0);
    // Byte 2 of the header holds the version; the rest stays a valid empty archive, so the version
    // alone causes the refusal.
    v2[2] = 2;
    std::string version = Write("v.qv", v2);
    EXPECT_EQ(kUnsupportedVersion, Check(version, true).status);
    EXPECT_EQ(v2, ReadBytes(version));
    std::string directory = dir.Path("adir");
    fs::create_directory(directory);
    // The exact code is left open for a directory; it only has to be a failure that leaves the
    // directory in place.
    EXPECT_NE(0, Check(directory, true).status);
    EXPECT_TRUE(fs::is_directory(directory));
}

TEST_F(CheckTest, HostileArguments) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    std::string archive = Write("h.qv", bytes);
    QvtCheckResult r{};
    // Each call breaks one argument and asks for repair, so the comparison afterwards also shows
    // that a refused call wrote nothing to the archive.
    EXPECT_NE(0, QVT_CheckArchiveFile(nullptr, 1, 1, "", &r));
    EXPECT_NE(0, QVT_CheckArchiveFile("", 1, 1, "", &r));
    EXPECT_NE(0, QVT_CheckArchiveFile(archive.c_str(), 1, 1, nullptr, &r));
    EXPECT_NE(0, QVT_CheckArchiveFile(archive.c_str(), 1, 1, "", nullptr));
    // A path of 600 characters has to be refused with an error.
    EXPECT_NE(0, QVT_CheckArchiveFile(std::string(600, 'p').c_str(), 1, 1, "", &r));
    EXPECT_EQ(bytes, ReadBytes(archive));
    // A password far longer than any field is only used to unscramble.
    Counters c = Check(archive, true, true, std::string(5000, 'k').c_str());
    EXPECT_EQ(0, c.status);
    // A long password is accepted like any other wrong one: the call succeeds, each of the three
    // entries fails its test and the file stays as it was.
    EXPECT_EQ(3, c.r.testFailures);
    EXPECT_EQ(bytes, ReadBytes(archive));
}

TEST_F(CheckTest, AnyNonZeroFlagRepairs) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    bytes[offsets[1] + 24] = 0xFF;
    std::string one = Write("one.qv", bytes);
    std::string two = Write("two.qv", bytes);
    QvtCheckResult r{};
    ASSERT_EQ(0, QVT_CheckArchiveFile(one.c_str(), 1, 1, "", &r));
    ASSERT_EQ(0, QVT_CheckArchiveFile(two.c_str(), 2, 7, "", &r));
    EXPECT_EQ(ReadBytes(one), ReadBytes(two));
    // Without this, two files that were both left unrepaired would also compare equal.
    EXPECT_NE(bytes, ReadBytes(two));
    EXPECT_EQ(0, r.testFailures);
}

// A repair that fails part-way (any read, write, seek, tell or truncation)
// reports the failure and never loses a sound entry: a later repair ends
// where an undisturbed one does.
TEST_F(CheckTest, FailedRepairNeverLosesASoundEntry) {
    Bytes bytes;
    Bytes contents[3];
    size_t offsets[3];
    BuildThree(&bytes, contents, offsets);
    bytes[offsets[1] + 24] = 0xFF;
    PutU32(bytes, 3, 2);  // the header also counts too few
    // A stretch too short for a placeholder before c, and garbage behind it.
    Bytes shortStretch = Noise(20, 9);
    bytes.insert(bytes.begin() + offsets[2], shortStretch.begin(), shortStretch.end());
    // At the end of the file 30 bytes are enough for a marker but fewer than the 52 of a
    // placeholder, so this repair also has to write past the old end of the file.
    Append(bytes, Noise(30, 8));
    std::string reference = Write("ref.qv", bytes);
    ASSERT_EQ(0, Check(reference, true).status);
    // The result of an undisturbed repair is the target that every interrupted one must reach on
    // its second run.
    const Bytes expected = ReadBytes(reference);
    std::string archive = dir.Path("f.qv");
    for (RuntimeFaultKind kind :
         {kFaultRead, kFaultWrite, kFaultSeek, kFaultTell, kFaultTruncate, kFaultFlush}) {
        WriteBytes(archive, bytes);
        RuntimeDisarmFaults();
        ASSERT_EQ(0, Check(archive, true).status);
        // The undisturbed run just above tells how many calls of this kind a repair makes, so the
        // loop below can fail each of them once, from the first to the last.
        const uint32_t calls = RuntimeFaultCalls(kind);
        int failures = 0;
        for (uint32_t nth = 1; nth <= calls; ++nth) {
            // The previous round left a repaired or half repaired file behind, so each round
            // starts again from the same damaged bytes.
            WriteBytes(archive, bytes);
            RuntimeDisarmFaults();
            RuntimeArmFault(kind, nth, EIO);
            Counters c = Check(archive, true);
            // The fault must be gone before the extractions and the second repair, which are meant
            // to run undisturbed.
            RuntimeDisarmFaults();
            // A run that reports success in spite of the fault is neither counted nor examined
            // further.
            if (c.status == 0) continue;
            ++failures;
            // a lies in front of all the damage, so it must be extractable straight after the
            // failure. c lies behind damage and is only extracted once the second repair has
            // finished.
            EXPECT_EQ(contents[0], Extract(archive, "a")) << kind << " " << nth;
            Counters again = Check(archive, true);
            EXPECT_EQ(0, again.status) << kind << " " << nth;
            EXPECT_EQ(expected, ReadBytes(archive)) << kind << " " << nth;
            EXPECT_EQ(contents[2], Extract(archive, "c")) << kind << " " << nth;
        }
        // Each other kind must make at least one repair fail, which proves that the faults reach
        // the code. A failed flush is not required to fail the call.
        if (kind != kFaultFlush) {
            EXPECT_GT(failures, 0) << kind;
        }
    }
}

// Real archives from the add: damage one record, repair, and every other
// entry comes back byte for byte.
TEST_F(CheckTest, RepairOfAnArchiveWrittenByTheAdd) {
    std::string archive = dir.Path("real.qv");
    // The set includes an empty source and one of only 10 bytes next to larger ones, so the repair
    // meets records of very different length.
    std::vector<Bytes> data = {Words(200000, 1), Noise(3000, 2), Words(70000, 3), {}, Words(10, 4)};
    for (size_t i = 0; i < data.size(); ++i) {
        std::string src = Write("src" + std::to_string(i), data[i]);
        QvtAddResult r{};
        ASSERT_EQ(0, QVT_AddFile(archive.c_str(), src.c_str(), ("e" + std::to_string(i)).c_str(), "pw", &r,
                                 nullptr));
    }
    const Bytes sound = ReadBytes(archive);
    Archive a = Parse(sound);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(5u, a.records.size());
    Counters c = Check(archive, false, true, "pw");
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(0, c.r.testFailures);
    for (size_t victim = 0; victim < a.records.size(); ++victim) {
        // Every round damages a fresh copy of the sound archive, so exactly one record is broken
        // at a time.
        Bytes damaged = sound;
        damaged[a.records[victim].offset + 30] ^= 0xFF;  // inside the name or the time
        // Names here are two letters long, so the length changes from 2 to 130 and the fields
        // behind the name are looked for 128 bytes too late.
        damaged[a.records[victim].offset + 24] ^= 0x80;  // the name length
        WriteBytes(archive, damaged);
        c = Check(archive, true, true, "pw");
        ASSERT_EQ(0, c.status);
        EXPECT_EQ(1, c.r.damagedRecords) << victim;
        for (size_t i = 0; i < data.size(); ++i) {
            // Skipping by index relies on the records lying in the order in which the files were
            // added.
            if (i == victim) continue;
            EXPECT_EQ(data[i], Extract(archive, "e" + std::to_string(i), "pw")) << victim << " " << i;
        }
        EXPECT_EQ(0, Check(archive, false, true, "pw").r.damagedRecords);
    }
}

}  // namespace

// The empty block behind a small stored file's data: its flags' bits 0-14
// mean nothing in the stored form and its sizeHint need only be at least the
// block length + 32, so changing those leaves a sound record that extracts
// as before, and neither check nor repair may take it for damage. A changed
// form bit, a sizeHint past what a reader allocates, or a length the record
// cannot hold is damage that the test finds.
TEST_F(CheckTest, EmptyTrailingStoredBlockFieldsTheFormatLeavesFree) {
    const Bytes data = Noise(701, 7);
    Bytes plain = Header(1);
    // The data block is followed by a block of length zero, and it is this second block's fields
    // that the cases change.
    Append(plain, FileRecord("s", {StoredBlock(data), StoredBlock({})}, 701));
    const size_t tail = plain.size() - 14;  // the empty block record
    // These two checks pin down the starting values: a sizeHint of 0 + 32 for an empty block, and
    // flags with only the stored bit set. They also confirm that tail points at the start of the
    // block.
    ASSERT_EQ(U32(plain, tail), 32u);
    ASSERT_EQ(U16(plain, tail + 8), 0x8000);
    // The position is relative to the empty block and the width is the field's size in bytes. One
    // case raises sizeHint to 0x01000020, about 16 MiB, which is still sound, while 0x80000020,
    // over 2 GiB, is not.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int width;
        bool sound;
    } cases[] = {
        {"flags bit 0", 8, 0x8001, 2, true},
        {"flags bits 0-14", 8, 0xFFFF, 2, true},
        {"sizeHint second byte", 0, 0x120, 4, true},
        {"sizeHint top byte", 0, 0x01000020, 4, true},
        {"stored bit cleared", 8, 0x0000, 2, false},
        {"sizeHint past the reader's limit", 0, 0x80000020, 4, false},
        {"payloadLength beyond the record", 10, 1, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = plain;
        if (c.width == 2) {
            // Flags are stored low byte first, so 0x8001 is written as 01 80.
            bytes[tail + c.at] = static_cast<uint8_t>(c.value);
            bytes[tail + c.at + 1] = static_cast<uint8_t>(c.value >> 8);
        } else {
            PutU32(bytes, tail + c.at, c.value);
        }
        const std::string archive = Write(std::string("t") + std::to_string(++counter) + ".qv", bytes);
        Counters tested = Check(archive, false, true);
        ASSERT_EQ(0, tested.status);
        // The sum leaves open whether a bad field is reported as damage or as a failed test, but
        // it must be reported exactly once.
        EXPECT_EQ(c.sound ? 0 : 1, tested.r.testFailures + tested.r.damagedRecords);
        if (c.sound) {
            EXPECT_EQ(data, Extract(archive, "s"));
            Counters repaired = Check(archive, true, true);
            EXPECT_EQ(0, repaired.status);
            EXPECT_EQ(0, repaired.r.damagedRecords);
            // Free fields must survive a repair as they are, not be reset to their usual values.
            EXPECT_EQ(bytes, ReadBytes(archive));
        } else {
            // Holds both when the extraction fails, which yields the marker bytes from Extract,
            // and when it succeeds with different contents.
            EXPECT_NE(data, Extract(archive, "s"));
        }
    }
}
