// Extraction never destroys what was there: failed entries leave the old
// destination and no temporary file; modes and times land on the new file
// only, whatever a link at the destination points to; the creation mask is
// honoured and existing directories keep their mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "archive/qvt.h"
#include "archive/state.h"
#include "archive_fixture.h"
#include "platform/replace_file.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

using namespace fixture;

namespace {

std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int32_t Extract(const std::string& archive, const char* name, const std::string& dest,
                const char* password = "") {
    return QVT_ExtractFile(archive.c_str(), name, dest.c_str(), password);
}

struct FailureCase {
    const char* what;
    int32_t status;
    const char* password;
    std::function<void(Record&)> change;  // applied to the record
    size_t cut;                           // bytes cut off the archive's end
};

}  // namespace

TEST(ExtractTargetTest, FailedEntryKeepsTheOldFileAndLeavesNothing) {
    const FailureCase cases[] = {
        {"wrong password", kChecksumMismatch, "wrong", nullptr, 0},
        {"no password", kChecksumMismatch, "", nullptr, 0},
        {"damaged second block", kChecksumMismatch, "right",
         [](Record& r) { r.payload[0x100000 + 14 + 40 + 14] ^= 4; }, 0},
        {"record cut short", kUnexpectedEof, "right", nullptr, 700},
        {"file size above the blocks", kArchiveDamaged, "right", [](Record& r) { r.fileSize += 1; }, 0},
        {"file size below the blocks", kArchiveDamaged, "right", [](Record& r) { r.fileSize -= 1000; }, 0},
    };
    // Two blocks, so a failure in the second comes after the first was written.
    const Bytes content = Pattern(0x100000 + 5003, 7);
    const Bytes old = ToBytes("the file that was there before");
    for (const FailureCase& c : cases) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (existing ? ", over a file" : ", new"));
            TempDir dir;
            Record record = FileRecord("e", content, "right");
            ASSERT_EQ(record.blockCount, 2);
            if (c.change) c.change(record);
            Bytes bytes = BuildArchive({record});
            bytes.resize(bytes.size() - c.cut);
            const std::string archive = dir.Join("a.qv");
            WriteFileBytes(archive, bytes);
            const std::string dest = dir.Join("dest");
            int64_t oldTime = 0;
            if (existing) {
                WriteFileBytes(dest, old);
                FileStatus status{};
                ASSERT_EQ(RuntimeStat(dest.c_str(), &status), 0);
                oldTime = status.modified;
            }
            EXPECT_EQ(Extract(archive, "e", dest, c.password), c.status);
            if (existing) {
                EXPECT_EQ(ReadFileBytes(dest), old);
                FileStatus status{};
                ASSERT_EQ(RuntimeStat(dest.c_str(), &status), 0);
                EXPECT_EQ(status.modified, oldTime);
                EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.qv", "dest"}));
            } else {
                EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.qv"}));
            }
        }
    }
}

TEST(ExtractTargetTest, SuccessReplacesTheOldFileWhole) {
    TempDir dir;
    const Bytes content = Pattern(3000, 2);
    const std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({FileRecord("e", content)}));
    const std::string dest = dir.Join("dest");
    WriteFileBytes(dest, Pattern(9000, 5));  // longer than the entry
    ASSERT_EQ(Extract(archive, "e", dest), 0);
    EXPECT_EQ(ReadFileBytes(dest), content);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.qv", "dest"}));
}

// Only a file that replaces another waits for the disk before its rename: a
// failing sync then fails the entry and keeps the old file; a new name is put
// in place without one, so a large extraction does not pay a sync per file.
TEST(ExtractTargetTest, OnlyAReplacedFileIsSyncedBeforeItsRename) {
    TempDir dir;
    const Bytes content = Pattern(3000, 3);
    const std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({FileRecord("e", content)}));
    const std::string fresh = dir.Join("fresh");
    RuntimeArmFault(kFaultSync, 1, EIO, true);
    EXPECT_EQ(Extract(archive, "e", fresh), 0);
    EXPECT_EQ(RuntimeFaultCalls(kFaultSync), 0u);
    EXPECT_EQ(ReadFileBytes(fresh), content);

    const std::string old = dir.Join("old");
    const Bytes oldBytes = Pattern(9000, 5);
    WriteFileBytes(old, oldBytes);
    RuntimeArmFault(kFaultSync, 1, EIO, true);
    EXPECT_EQ(Extract(archive, "e", old), EIO);
    EXPECT_EQ(RuntimeFaultCalls(kFaultSync), 1u);
    RuntimeDisarmFaults();
    EXPECT_EQ(ReadFileBytes(old), oldBytes);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.qv", "fresh", "old"}));
    ASSERT_EQ(Extract(archive, "e", old), 0);
    EXPECT_EQ(ReadFileBytes(old), content);
}

#if !defined(_WIN32)

namespace {

struct stat LinkStatus(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A file outside the extraction's directory that links must not lead to.
struct Outside {
    TempDir dir;
    std::string path = dir.Join("outside");
    Bytes bytes = ToBytes("outside content");
    Outside() {
        WriteFileBytes(path, bytes);
        ::chmod(path.c_str(), 0600);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    void ExpectUntouched() const {
        EXPECT_EQ(ReadFileBytes(path), bytes);
        struct stat st = LinkStatus(path);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_mtime, 1000000000);
    }
};

std::string swapTarget;
void SwapInLink(const char* destination) {
    ::unlink(destination);
    ASSERT_EQ(::symlink(swapTarget.c_str(), destination), 0);
}

class MaskScope {
public:
    explicit MaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~MaskScope() { ::umask(saved_); }

private:
    mode_t saved_;
};

}  // namespace

// The destination is a hard link, a symbolic link placed before, or a
// symbolic link swapped in while the entry decodes: the file behind it keeps
// its bytes, mode and time; the destination becomes the entry.
TEST(ExtractTargetTest, LinksAtTheDestinationAreReplacedNotFollowed) {
    const Bytes content = Pattern(70000, 4);  // stored and coded alike
    for (const char* how : {"hard link", "symbolic link", "link swapped in"}) {
        SCOPED_TRACE(how);
        Outside outside;
        TempDir dir;
        Record record = FileRecord("e", content);
        record.mode = 0x81FF;
        record.time = 1234567890;
        const std::string archive = dir.Join("a.qv");
        WriteFileBytes(archive, BuildArchive({record}));
        const std::string dest = dir.Join("dest");
        const std::string mode(how);
        if (mode == "hard link") {
            ASSERT_EQ(::link(outside.path.c_str(), dest.c_str()), 0);
        }
        if (mode == "symbolic link") {
            ASSERT_EQ(::symlink(outside.path.c_str(), dest.c_str()), 0);
        }
        if (mode == "link swapped in") {
            WriteFileBytes(dest, ToBytes("old"));
            swapTarget = outside.path;
            RuntimeBeforeReplaceHook = SwapInLink;
        }
        MaskScope mask(022);
        const int32_t status = Extract(archive, "e", dest);
        RuntimeBeforeReplaceHook = nullptr;
        ASSERT_EQ(status, 0);
        outside.ExpectUntouched();
        struct stat st = LinkStatus(dest);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_mtime, 1234567890);
        EXPECT_EQ(ReadFileBytes(dest), content);
    }
}

TEST(ExtractTargetTest, CreationMaskAppliesAndSetIdBitsStayDropped) {
    struct ModeCase {
        mode_t mask;
        uint16_t entryMode;
        mode_t expected;
    };
    const ModeCase cases[] = {
        {022, 0x81A4, 0644}, {077, 0x81A4, 0600},
        {077, 0x81FF, 0700}, {022, 0x8FFF, 0755},  // set-uid, set-gid and sticky bits in the record
        {0, 0x8FFF, 0777},   {027, 0x8124, 0440},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "mask " << c.mask << " entry " << c.entryMode);
        TempDir dir;
        Record record = FileRecord("e", ToBytes("bits"));
        record.mode = c.entryMode;
        const std::string archive = dir.Join("a.qv");
        WriteFileBytes(archive, BuildArchive({record}));
        const std::string dest = dir.Join("dest");
        int32_t status;
        {
            MaskScope mask(c.mask);
            status = Extract(archive, "e", dest);
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(LinkStatus(dest).st_mode & 07777, c.expected);
    }
}

TEST(ExtractTargetTest, DirectoryRecordsHonourTheMaskAndNeverWidenAnExistingDirectory) {
    struct DirCase {
        mode_t mask;
        uint16_t entryMode;
        int existingMode;  // -1: the directory is new
        mode_t expected;
    };
    const DirCase cases[] = {
        {077, 0x41FF, -1, 0700},        {022, 0x41FF, -1, 0755},
        {022, 0x4000 | 0555, -1, 0755},  // the owner keeps what later entries need
        {022, 0x41FF, 0700, 0700},       // not widened
        {022, 0x41C0, 0755, 0755},       // nor narrowed
    };
    for (const DirCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "mask " << c.mask << " entry " << c.entryMode);
        TempDir dir;
        Record record = DirectoryRecord("d");
        record.mode = c.entryMode;
        const std::string archive = dir.Join("a.qv");
        WriteFileBytes(archive, BuildArchive({record}));
        const std::string dest = dir.Join("d");
        if (c.existingMode >= 0) {
            ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(dest.c_str(), static_cast<mode_t>(c.existingMode)), 0);
        }
        int32_t status;
        {
            MaskScope mask(c.mask);
            status = Extract(archive, "d", dest);
        }
        ASSERT_EQ(status, 0);
        struct stat st = LinkStatus(dest);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
}

#endif
