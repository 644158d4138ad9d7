// The export frame: argument checks, path limits, what the operation record
// keeps between calls, the dispatcher and the error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "archive/errors.h"
#include "archive/operations.h"
#include "archive/qvt.h"
#include "archive/state.h"
#include "archive_fixture.h"

using namespace fixture;

// The archive is real and its bytes are copied first, so a call that acted before checking its
// arguments would show up as a changed file or as a code other than kInvalidArgument.
TEST(ExportsTest, NullArgumentsAreRejected) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({FileRecord("f", ToBytes("x"))}));
    const Bytes before = ReadFileBytes(archive);
    const char* a = archive.c_str();
    QvtAddResult add{};
    QvtCheckResult check{};
    // A non-null start value that is never dereferenced. Like the 7 in exists and size, it lets
    // the checks after the loop tell an output that was cleared from one that was never touched.
    char* text = reinterpret_cast<char*>(&add);
    int32_t exists = 7;
    uint32_t size = 7;
    const uint16_t wide[] = {'x', 0};
    // The null at the end of the add calls is not the reason for their refusal: the round trip in
    // the extraction tests passes the same null and gets 0.
    const int32_t results[] = {
        QVT_AddFile(nullptr, "src", "n", "", &add, nullptr),
        QVT_AddFile(a, nullptr, "n", "", &add, nullptr),
        QVT_AddFile(a, "src", nullptr, "", &add, nullptr),
        QVT_AddFile(a, "src", "n", nullptr, &add, nullptr),
        QVT_AddFile(a, "src", "n", "", nullptr, nullptr),
        QVT_AddFileW(a, nullptr, "n", "", &add, nullptr),
        QVT_AddFileW(nullptr, wide, "n", "", &add, nullptr),
        QVT_DeleteFile(nullptr, "f"),
        QVT_DeleteFile(a, nullptr),
        QVT_CompressArchive(nullptr),
        QVT_ListFile(nullptr, &text),
        QVT_ListFile(a, nullptr),
        QVT_CheckFileExisted(nullptr, "f", &exists),
        QVT_CheckFileExisted(a, nullptr, &exists),
        QVT_CheckFileExisted(a, "f", nullptr),
        QVT_UpdatePassword(nullptr, "", ""),
        QVT_UpdatePassword(a, nullptr, ""),
        QVT_UpdatePassword(a, "", nullptr),
        QVT_GetCumulatedDeletedSize(nullptr, &size),
        QVT_GetCumulatedDeletedSize(a, nullptr),
        QVT_CheckArchiveFile(nullptr, 0, 0, "", &check),
        QVT_CheckArchiveFile(a, 0, 0, nullptr, &check),
        QVT_CheckArchiveFile(a, 0, 0, "", nullptr),
        QVT_ExtractFile(nullptr, "f", "d", ""),
    };
    // The index counts the rows from 0, so "call 7" is QVT_DeleteFile with a null archive. A row
    // inserted in the middle shifts the numbers after it.
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
        EXPECT_EQ(results[i], kInvalidArgument) << "call " << i;
    EXPECT_EQ(text, nullptr);  // set even when the call is refused
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ReadFileBytes(archive), before);
    EXPECT_EQ(CurrentArchive, nullptr);
}

TEST(ExportsTest, OverlongPathsAreRejected) {
    TempDir dir;
    // The 600 letters alone exceed the 516-byte limit, so the length of the temporary directory
    // does not matter.
    std::string longPath = dir.path() + "/" + std::string(600, 'p');
    const char* p = longPath.c_str();
    QvtAddResult add{};
    QvtCheckResult check{};
    char* text = nullptr;
    uint32_t size = 0;
    std::string source = dir.Join("src");
    WriteFileBytes(source, ToBytes("s"));
    std::string archive = dir.Join("a.qv");
    std::string longName(2068, 'n');  // one more than the add's name buffer holds
    EXPECT_EQ(QVT_AddFile(p, source.c_str(), "n", "", &add, nullptr), kPathTooLong);
    EXPECT_EQ(QVT_AddFile(archive.c_str(), p, "n", "", &add, nullptr), kPathTooLong);
    EXPECT_EQ(QVT_AddFile(archive.c_str(), source.c_str(), longName.c_str(), "", &add, nullptr),
              kPathTooLong);
    // The wide path is counted in 16-bit units, here 1034 of them, and c_str() supplies the
    // terminating zero unit.
    std::u16string wide(1034, u'w');
    EXPECT_EQ(QVT_AddFileW(archive.c_str(), reinterpret_cast<const uint16_t*>(wide.c_str()), "n", "", &add,
                           nullptr),
              kPathTooLong);
    EXPECT_EQ(QVT_DeleteFile(p, "f"), kPathTooLong);
    EXPECT_EQ(QVT_CompressArchive(p), kPathTooLong);
    EXPECT_EQ(QVT_ListFile(p, &text), kPathTooLong);
    EXPECT_EQ(QVT_UpdatePassword(p, "", ""), kPathTooLong);
    EXPECT_EQ(QVT_GetCumulatedDeletedSize(p, &size), kPathTooLong);
    EXPECT_EQ(QVT_CheckArchiveFile(p, 0, 0, "", &check), kPathTooLong);
    // The source and name cases gave a usable archive path, so this shows that a refused add
    // leaves no archive behind.
    EXPECT_FALSE(PathExists(archive));
    // 516 bytes is the longest archive path that fits.
    std::string edge = dir.path() + "/";
    // Pads the name until the whole path has 516 bytes: a directory prefix of 21 bytes gets 495
    // letters. The prefix must not be longer than 516, or the unsigned subtraction wraps around.
    edge += std::string(516 - edge.size(), 'e');
    ASSERT_EQ(edge.size(), 516u);
    // Only the length verdict matters here. The file system may still refuse a single name this
    // long, so success is not demanded.
    EXPECT_NE(QVT_UpdatePassword(edge.c_str(), "", ""), kPathTooLong);
}

TEST(ExportsTest, TextsOfOneCallDoNotOutliveIt) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    // Nothing was written to this path beforehand, and the update still returns 0.
    ASSERT_EQ(QVT_UpdatePassword(archive.c_str(), "pt", "pw"), 0);
    // The record is global, so a pointer kept after the call could refer to memory that has since
    // gone.
    EXPECT_EQ(Operation.ptText, nullptr);
    EXPECT_EQ(Operation.password, nullptr);
    char* text = nullptr;
    ASSERT_EQ(QVT_ListFile(archive.c_str(), &text), 0);
    // The caller owns the list text and releases it with free.
    std::free(text);
    // The list pointed both at buffers of its own; they are gone now.
    EXPECT_EQ(Operation.ptText, nullptr);
    EXPECT_EQ(Operation.password, nullptr);
    EXPECT_EQ(Operation.listText, nullptr);
    EXPECT_EQ(Operation.args, nullptr);
}

TEST(ExportsTest, FrameFieldsAndExistenceQueryLeavesRecordAlone) {
    TempDir dir;
    std::string archive = dir.Join("a.qv");
    WriteFileBytes(archive, BuildArchive({FileRecord("f", ToBytes("x"))}));
    // Deleting a name that matches no record counts as success. The call still fills the operation
    // record, which the next checks read.
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "none"), 0);
    EXPECT_EQ(Operation.opCode, 6);
    EXPECT_EQ(Operation.blockSize, 0x100000u);
    EXPECT_EQ(Operation.createDirectories, 0);
    EXPECT_EQ(Operation.analysisOption, 0);
    int32_t exists = 0;
    ASSERT_EQ(QVT_CheckFileExisted(archive.c_str(), "f", &exists), 0);
    EXPECT_EQ(exists, 1);
    // Still the code of the delete: the existence query answered without storing one of its own.
    EXPECT_EQ(Operation.opCode, 6);
    ASSERT_EQ(QVT_ExtractFile(archive.c_str(), "f", dir.Join("o").c_str(), ""), 0);
    EXPECT_EQ(Operation.opCode, 2);
    // The delete left this at 0, so extraction must set it for itself.
    EXPECT_EQ(Operation.createDirectories, 1);
    EXPECT_EQ(Operation.destinationPath, nullptr);
}

TEST(ExportsTest, UnknownOperationCodeDoesNothing) {
    TempDir dir;
    std::string archive = dir.Join("never.qv");
    char* args[1] = {const_cast<char*>(archive.c_str())};
    // DoFile is called directly, without an export in front, because these codes can only reach
    // the dispatcher through the record.
    for (int32_t code : {0, 3, 7, 12, -1}) {
        Operation.opCode = code;
        Operation.args = args;
        Operation.argCount = 1;
        // The error is global and must be cleared, or a value left by an earlier call would be
        // taken for one set by DoFile.
        ArchiveError = 0;
        DoFile();
        EXPECT_EQ(ArchiveError, 0) << code;
        EXPECT_EQ(CurrentArchive, nullptr);
    }
    // args is a local array, so the record must let go of it before this function returns.
    Operation.args = nullptr;
    Operation.argCount = 0;
    EXPECT_FALSE(PathExists(archive));
}

TEST(ErrorTextTest, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    const int codes[] = {0,   -1,  -2,  -4,  -5,  -7,  -8,  -9,  -10, -11,
                         -12, -13, -14, -15, -16, -17, -18, -19, -20};
    for (int code : codes) {
        std::string text = DescribeArchiveError(code);
        EXPECT_FALSE(text.empty()) << code;
        texts.insert(text);
    }
    // The set drops duplicates, so two codes sharing a text would make it smaller than the 19
    // codes listed.
    EXPECT_EQ(texts.size(), sizeof codes / sizeof codes[0]);
    // The runtime's texts may share one buffer: copy each before the next call.
    std::string full = DescribeArchiveError(28);
    std::string missing = DescribeArchiveError(2);
    EXPECT_NE(full, missing);
    // -3 is absent from the table above and gets the fallback text. Positive values such as 2 and
    // 28 are errno values of the runtime.
    EXPECT_STREQ(DescribeArchiveError(-3), "unknown error");
    EXPECT_FALSE(std::string(DescribeArchiveError(28)).empty());
}
