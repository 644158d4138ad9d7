// The runtime layer: status bits, refusals shaped like the Windows runtime,
// 64-bit positions, truncation, UTF-16 paths and the fault hook.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "archive_fixture.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

using namespace fixture;

// The same FileStatus is filled first for a file and then for a directory, and the two type bits
// are checked against each other both times, so a status that sets both or neither fails here.
TEST(RuntimeTest, StatusBits) {
    TempDir dir;
    std::string file = dir.Join("f.bin");
    WriteFileBytes(file, Pattern(1234));
    FileStatus status{};
    ASSERT_EQ(RuntimeStat(file.c_str(), &status), 0);
    EXPECT_NE(status.mode & kModeRegular, 0);
    EXPECT_EQ(status.mode & kModeDirectory, 0);
    EXPECT_NE(status.mode & kModeOwnerRead, 0);
    EXPECT_EQ(status.size, 1234u);
    ASSERT_EQ(RuntimeStat(dir.path().c_str(), &status), 0);
    EXPECT_NE(status.mode & kModeDirectory, 0);
    EXPECT_EQ(status.mode & kModeRegular, 0);
    // errno keeps its old value when calls succeed, so it is cleared first; ENOENT can then come
    // from the failing RuntimeStat alone.
    errno = 0;
    EXPECT_EQ(RuntimeStat(dir.Join("missing").c_str(), &status), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(RuntimeAccess(file.c_str()), 0);
    EXPECT_EQ(RuntimeAccess(dir.Join("missing").c_str()), -1);
}

TEST(RuntimeTest, ReadOnlyFilesAndDirectoriesAreNotOpenedForWriting) {
    TempDir dir;
    std::string file = dir.Join("ro.bin");
    WriteFileBytes(file, ToBytes("keep"));
    // In octal 0x8124 is 0100444: the regular-file type with read bits for owner, group and others
    // and no write bit. That is why kModeOwnerWrite must be clear below.
    ASSERT_EQ(RuntimeChmod(file.c_str(), 0x8124), 0);
    FileStatus status{};
    ASSERT_EQ(RuntimeStat(file.c_str(), &status), 0);
    EXPECT_EQ(status.mode & kModeOwnerWrite, 0);
    // Mode "wb" empties a file as it opens it, so the refusal has to come before the open takes
    // effect. Reading "keep" back further down shows that it did.
    EXPECT_EQ(RuntimeOpen(file.c_str(), "wb"), nullptr);
    EXPECT_EQ(RuntimeOpen(file.c_str(), "r+b"), nullptr);
    FILE* reader = RuntimeOpen(file.c_str(), "rb");
    ASSERT_NE(reader, nullptr);
    RuntimeClose(reader);
    EXPECT_EQ(ReadFileBytes(file), ToBytes("keep"));
    // A plain fopen on Linux can open a directory for reading, so a null result here cannot be
    // left to the C library.
    EXPECT_EQ(RuntimeOpen(dir.path().c_str(), "rb"), nullptr);
}

TEST(RuntimeTest, TimesAndDirectories) {
    TempDir dir;
    std::string sub = dir.Join("sub");
    ASSERT_EQ(RuntimeMkdir(sub.c_str()), 0);
    // The second call meets the directory made by the first and must fail; errno is read straight
    // after it, before another call can change it.
    EXPECT_EQ(RuntimeMkdir(sub.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    std::string file = dir.Join("t.bin");
    WriteFileBytes(file, ToBytes("x"));
    // The two times differ, so the check on modified also proves that the last argument sets it
    // and that the arguments are not swapped.
    ASSERT_EQ(RuntimeSetTimes(file.c_str(), 1000000000, 1234567890), 0);
    FileStatus status{};
    ASSERT_EQ(RuntimeStat(file.c_str(), &status), 0);
    EXPECT_EQ(status.modified, 1234567890);
}

TEST(RuntimeTest, PositionsAndTruncationBeyond4GiB) {
    TempDir dir;
    std::string path = dir.Join("sparse.bin");
    FILE* f = RuntimeOpen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    // The value is 4294979641. Cut to 32 bits it would come back as 12345, so the RuntimeTell
    // checks below catch a position that was narrowed on the way.
    const int64_t far = 0x100000000LL + 12345;  // past 4 GiB
    ASSERT_EQ(RuntimeSeek(f, far, SEEK_SET), 0);
    ASSERT_EQ(RuntimeWrite("end", 3, f), 3u);
    EXPECT_EQ(RuntimeTell(f), far + 3);
    // Besides testing a negative offset from the end, this seek is needed: C requires a
    // repositioning or a flush between writing to an update stream and reading from it.
    ASSERT_EQ(RuntimeSeek(f, -3, SEEK_END), 0);
    EXPECT_EQ(RuntimeTell(f), far);
    char back[3] = {};
    ASSERT_EQ(RuntimeRead(back, 3, f), 3u);
    EXPECT_EQ(std::memcmp(back, "end", 3), 0);
    // 0xFFFFFFFF is the largest unsigned 32-bit value and would turn into -1 as a signed one. It
    // lies below the offset of "end", so this call also cuts those three bytes off.
    ASSERT_EQ(RuntimeTruncate(f, 0xFFFFFFFFull), 0);
    ASSERT_EQ(RuntimeSeek(f, 0, SEEK_END), 0);
    EXPECT_EQ(RuntimeTell(f), 0xFFFFFFFFLL);
    ASSERT_EQ(RuntimeTruncate(f, 10), 0);
    EXPECT_EQ(RuntimeClose(f), 0);
    FileStatus status{};
    ASSERT_EQ(RuntimeStat(path.c_str(), &status), 0);
    EXPECT_EQ(status.size, 10u);
}

#if !defined(_WIN32)
TEST(RuntimeTest, WidePathsBecomeUtf8) {
    // The units are 'a', U+20AC, the surrogate pair D83D DE00 for U+1F600, and 'z'. In UTF-8 they
    // take 1 + 3 + 4 + 1 = 9 bytes, plus the terminator.
    const uint16_t euro[] = {'a', 0x20AC, 0xD83D, 0xDE00, 'z', 0};
    char out[32];
    ASSERT_TRUE(RuntimeWideToNarrow(euro, out, sizeof out));
    EXPECT_STREQ(out, "a\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_FALSE(RuntimeWideToNarrow(euro, out, 5));  // does not fit
    // A high surrogate followed by an ordinary letter, and below it a low surrogate with nothing
    // before it, have no UTF-8 form; the conversion must fail as a whole.
    const uint16_t lone[] = {'a', 0xD800, 'b', 0};
    EXPECT_FALSE(RuntimeWideToNarrow(lone, out, sizeof out));
    const uint16_t lowFirst[] = {0xDC00, 0};
    EXPECT_FALSE(RuntimeWideToNarrow(lowFirst, out, sizeof out));

    TempDir dir;
    std::string narrow = dir.Join("\xE2\x82\xAC.txt");
    WriteFileBytes(narrow, ToBytes("euro"));
    std::u16string wide;
    // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended into a wrong
    // unit. Widening byte by byte suits an ASCII directory path.
    for (char c : dir.path() + "/") wide.push_back(static_cast<unsigned char>(c));
    wide += u"\u20AC.txt";
    FileStatus status{};
    // The file was created under its narrow name, so finding it here through the wide one proves
    // that both spell the same path.
    ASSERT_EQ(RuntimeStatWide(reinterpret_cast<const uint16_t*>(wide.c_str()), &status), 0);
    EXPECT_EQ(status.size, 4u);
    FILE* f = RuntimeOpenWide(reinterpret_cast<const uint16_t*>(wide.c_str()), "rb");
    ASSERT_NE(f, nullptr);
    RuntimeClose(f);
}
#endif

TEST(RuntimeFaultTest, NthCallFailsWithTheGivenErrno) {
    TempDir dir;
    std::string path = dir.Join("f.bin");
    WriteFileBytes(path, ToBytes("abcdef"));
    FILE* f = RuntimeOpen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The count starts at the arming: the first read works, the second fails with errno 28, and
    // the fault is then used up.
    RuntimeArmFault(kFaultRead, 2, 28);
    char buffer[2];
    EXPECT_EQ(RuntimeRead(buffer, 2, f), 2u);
    EXPECT_FALSE(RuntimeHasError(f));
    errno = 0;
    EXPECT_EQ(RuntimeRead(buffer, 2, f), 0u);
    EXPECT_EQ(errno, 28);
    EXPECT_TRUE(RuntimeHasError(f));           // sticky, as a stream's indicator
    EXPECT_EQ(RuntimeRead(buffer, 2, f), 2u);  // one-shot: the third call works
    EXPECT_TRUE(RuntimeHasError(f));
    RuntimeClearError(f);
    EXPECT_FALSE(RuntimeHasError(f));
    // The failed call is counted too: three reads were made and one of them fired the fault.
    EXPECT_EQ(RuntimeFaultCalls(kFaultRead), 3u);
    EXPECT_EQ(RuntimeFaultsFired(), 1u);

    // With true as the fourth argument the fault stays active after it fires, so the calls keep
    // failing until RuntimeDisarmFaults, which also sets the fired count back to 0.
    RuntimeArmFault(kFaultSeek, 1, 5, true);
    EXPECT_EQ(RuntimeSeek(f, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, 5);
    EXPECT_EQ(RuntimeSeek(f, 0, SEEK_SET), -1);  // sticky
    RuntimeDisarmFaults();
    EXPECT_EQ(RuntimeSeek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(RuntimeFaultsFired(), 0u);

    RuntimeArmFault(kFaultTell, 1, 9);
    EXPECT_EQ(RuntimeTell(f), -1);
    // The failed tell did not move the stream: the position is still the 0 set by the last seek.
    EXPECT_EQ(RuntimeTell(f), 0);
    RuntimeArmFault(kFaultClose, 1, 28);
    EXPECT_NE(RuntimeClose(f), 0);  // reported, and the stream is still released
    RuntimeDisarmFaults();

    FILE* w = RuntimeOpen(path.c_str(), "r+b");
    ASSERT_NE(w, nullptr);
    RuntimeArmFault(kFaultWrite, 1, 28);
    EXPECT_EQ(RuntimeWrite("zz", 2, w), 0u);
    EXPECT_TRUE(RuntimeHasError(w));
    // The write fault has already fired once and is spent, so the next one can be armed without
    // disarming in between.
    RuntimeArmFault(kFaultTruncate, 1, 28);
    EXPECT_EQ(RuntimeTruncate(w, 1), -1);
    EXPECT_EQ(errno, 28);
    RuntimeArmFault(kFaultFlush, 1, 28);
    EXPECT_NE(RuntimeFlush(w), 0);
    RuntimeDisarmFaults();
    RuntimeClose(w);
    EXPECT_EQ(ReadFileBytes(path), ToBytes("abcdef"));  // nothing reached the file
}
