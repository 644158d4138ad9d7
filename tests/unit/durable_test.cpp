// The runtime layer's locks, durable replace and sync, on both platforms
// (natively and under Wine), and what the archive calls make of a lock that
// another open file holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "archive/errors.h"
#include "archive/qvt.h"
#include "archive_fixture.h"
#include "platform/durable.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

using namespace fixture;

namespace {

struct LockWait {
    explicit LockWait(uint32_t ms) : saved(RuntimeLockWait()) { RuntimeSetLockWait(ms); }
    ~LockWait() { RuntimeSetLockWait(saved); }
    uint32_t saved;
};

TEST(DurableTest, LocksConflictBetweenOpenFilesAsReadersAndWritersNeed) {
    TempDir dir;
    const std::string path = dir.Join("l.bin");
    WriteFileBytes(path, ToBytes("data"));
    LockWait wait(50);
    struct Case {
        bool firstExclusive;
        bool secondExclusive;
        bool secondGetsIt;
    } cases[] = {
        {false, false, true},  // readers share
        {false, true, false},  // a writer waits for readers
        {true, false, false},  // readers wait for a writer
        {true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.firstExclusive << c.secondExclusive);
        FILE* first = RuntimeOpen(path.c_str(), "r+b");
        FILE* second = RuntimeOpen(path.c_str(), "r+b");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(RuntimeLock(first, c.firstExclusive), 0);
        const int got = RuntimeLock(second, c.secondExclusive);
        EXPECT_EQ(got == 0, c.secondGetsIt);
        if (got != 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
        // Released: the second gets it now.
        RuntimeUnlock(first);
        if (got != 0) {
            EXPECT_EQ(RuntimeLock(second, c.secondExclusive), 0);
        }
        // The lock leaves the data readable through the other stream.
        uint8_t buffer[4] = {};
        EXPECT_EQ(RuntimeRead(buffer, 4, first), 4u);
        RuntimeUnlock(second);
        RuntimeClose(first);
        RuntimeClose(second);
    }
}

TEST(DurableTest, ReplaceIsOneRenameAndTheOldStreamNoLongerNamesThePath) {
    TempDir dir;
    const std::string path = dir.Join("a.bin");
    const std::string scratch = dir.Join("a.bin.new");
    WriteFileBytes(path, ToBytes("old"));
    FILE* old = RuntimeOpen(path.c_str(), "rb");
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(RuntimeStreamIsPath(old, path.c_str()));
    FILE* fresh = RuntimeOpen(scratch.c_str(), "wb");
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(RuntimeWrite("new!", 4, fresh), 4u);
    EXPECT_EQ(RuntimeSync(fresh), 0);
    RuntimeClose(fresh);
    if (RuntimeReplaceNeedsClosedFiles()) {
        RuntimeClose(old);
        old = nullptr;
    }
    ASSERT_EQ(RuntimeReplace(scratch.c_str(), path.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(path), ToBytes("new!"));
    EXPECT_FALSE(PathExists(scratch));
    if (old != nullptr) {
        EXPECT_FALSE(RuntimeStreamIsPath(old, path.c_str()));
        RuntimeClose(old);
    }
    // A failed replace (no such source) changes nothing.
    EXPECT_NE(RuntimeReplace(scratch.c_str(), path.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(path), ToBytes("new!"));
}

TEST(DurableTest, ArchiveCallsFindingTheLockHeldSayTheArchiveIsInUse) {
    TempDir dir;
    const std::string archive = dir.Join("u.qv");
    const std::string source = dir.Join("s.bin");
    WriteFileBytes(source, Pattern(5000, 3));
    QvtAddResult added{};
    ASSERT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "s", "", &added, nullptr), 0);
    ASSERT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "t", "", &added, nullptr), 0);
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "t"), 0);
    const Bytes before = ReadFileBytes(archive);
    LockWait wait(50);
    FILE* holder = RuntimeOpen(archive.c_str(), "rb");
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(RuntimeLock(holder, true), 0);
    EXPECT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "u", "", &added, nullptr), kArchiveInUse);
    EXPECT_EQ(QVT_DeleteFile(archive.c_str(), "s"), kArchiveInUse);
    EXPECT_EQ(QVT_CompressArchive(archive.c_str()), kArchiveInUse);
    const std::string out = dir.Join("s.out");
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "s", out.c_str(), ""), kArchiveInUse);
    int32_t exists = 1;
    EXPECT_EQ(QVT_CheckFileExisted(archive.c_str(), "s", &exists), kArchiveInUse);
    EXPECT_EQ(exists, 0);
    EXPECT_TRUE(ReadFileBytes(archive) == before);
    // Readers share: with a reader's lock held, a check without repair runs
    // and a repair is kept out.
    RuntimeUnlock(holder);
    ASSERT_EQ(RuntimeLock(holder, false), 0);
    QvtCheckResult checked{};
    EXPECT_EQ(QVT_CheckArchiveFile(archive.c_str(), 0, 0, "", &checked), 0);
    EXPECT_EQ(QVT_CheckArchiveFile(archive.c_str(), 1, 0, "", &checked), kArchiveInUse);
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "s", out.c_str(), ""), 0);
    RuntimeUnlock(holder);
    RuntimeClose(holder);
    EXPECT_EQ(QVT_CompressArchive(archive.c_str()), 0);
    EXPECT_EQ(QVT_ExtractFile(archive.c_str(), "s", out.c_str(), ""), 0);
    EXPECT_TRUE(ReadFileBytes(out) == Pattern(5000, 3));
}

// The notice counts the lock's own pauses, not the clock: a wait that
// passes the moment calls it once, a shorter one or a free lock never.
TEST(DurableTest, LockWaitNoticeComesOnceWhenTheWaitPassesItsMoment) {
    TempDir dir;
    const std::string path = dir.Join("n.bin");
    WriteFileBytes(path, ToBytes("data"));
    struct Case {
        bool held;
        uint32_t wait;
        uint32_t after;
        int notices;
    } cases[] = {
        {true, 200, 30, 1},   // passes the moment within the wait
        {true, 200, 150, 1},  // passes it after the pauses grow longer
        {true, 40, 100, 0},   // gives up before the moment
        {false, 200, 30, 0},  // nothing to wait for
    };
    FILE* holder = RuntimeOpen(path.c_str(), "rb");
    ASSERT_NE(holder, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << " wait " << c.wait << " after " << c.after);
        LockWait wait(c.wait);
        int notices = 0;
        RuntimeSetLockWaitNotice([](void* context) { ++*static_cast<int*>(context); }, &notices, c.after);
        if (c.held) {
            ASSERT_EQ(RuntimeLock(holder, true), 0);
        }
        FILE* waiter = RuntimeOpen(path.c_str(), "rb");
        ASSERT_NE(waiter, nullptr);
        EXPECT_EQ(RuntimeLock(waiter, false), c.held ? -1 : 0);
        RuntimeSetLockWaitNotice(nullptr, nullptr, 0);
        EXPECT_EQ(notices, c.notices);
        RuntimeUnlock(waiter);
        RuntimeClose(waiter);
        RuntimeUnlock(holder);
    }
    RuntimeClose(holder);
}

TEST(DurableTest, CloseSyncsTheRecordsBeforeTheHeaderAndTheHeaderAfter) {
    TempDir dir;
    const std::string archive = dir.Join("s.qv");
    const std::string source = dir.Join("s.bin");
    WriteFileBytes(source, Pattern(5000, 4));
    QvtAddResult added{};
    ASSERT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "a", "", &added, nullptr), 0);
    // A failed first sync is reported and takes the add back.
    const Bytes before = ReadFileBytes(archive);
    RuntimeArmFault(kFaultSync, 1, EIO);
    EXPECT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "b", "", &added, nullptr), EIO);
    RuntimeDisarmFaults();
    EXPECT_TRUE(ReadFileBytes(archive) == before);
    RuntimeDisarmFaults();
    ASSERT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), "b", "", &added, nullptr), 0);
    EXPECT_GE(RuntimeFaultCalls(kFaultSync), 2u);
}

}  // namespace
