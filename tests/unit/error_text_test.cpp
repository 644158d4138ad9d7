// QVT_ErrorText: the C callers' text for a status value.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "archive/errors.h"
#include "archive/qvt.h"

namespace {

TEST(QvtErrorTextTest, LibraryCodesHaveDistinctTexts) {
    // -3 and -6 are left out because they have no text of their own; UnknownValuesGetAGenericText
    // expects the generic one for them.
    const int codes[] = {0,   -1,  -2,  -4,  -5,  -7,  -8,  -9,  -10, -11,
                         -12, -13, -14, -15, -16, -17, -18, -19, -20, -21};
    std::set<std::string> texts;
    for (int code : codes) {
        const char* text = QVT_ErrorText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_NE(*text, '\0') << code;
        EXPECT_STREQ(text, DescribeArchiveError(code)) << code;
        texts.insert(text);
    }
    // The set merges equal texts, so its size reaches the 20 listed codes only if no two share
    // one.
    EXPECT_EQ(texts.size(), sizeof codes / sizeof codes[0]);
    EXPECT_STREQ(QVT_ErrorText(0), "success");
    EXPECT_STREQ(QVT_ErrorText(-14), "entry not found");
}

// The texts are static: one stays valid and unchanged while others are
// asked for, errno values included.
TEST(QvtErrorTextTest, TextsStayValidAcrossCalls) {
    const char* noFile = QVT_ErrorText(ENOENT);
    // The copy keeps the characters as first returned; comparing the pointer with itself later
    // would miss an overwritten buffer.
    const std::string noFileCopy = noFile;
    const char* full = QVT_ErrorText(ENOSPC);
    const std::string fullCopy = full;
    // The range runs through library codes, gaps and errno values, asking again for ENOENT and
    // ENOSPC while their earlier pointers are still held.
    for (int code = -30; code < 200; ++code) ASSERT_NE(QVT_ErrorText(code), nullptr) << code;
    EXPECT_EQ(std::string(noFile), noFileCopy);
    EXPECT_EQ(std::string(full), fullCopy);
    EXPECT_NE(noFileCopy, fullCopy);
    // Compares addresses, not characters: a repeated call must return the same pointer.
    EXPECT_EQ(QVT_ErrorText(ENOENT), noFile);
    EXPECT_EQ(noFileCopy, std::strerror(ENOENT));
}

// The sign picks the fallback: negative values without a text give "unknown error", positive ones
// beyond the system's errno values "system error", out to both ends of int32_t.
TEST(QvtErrorTextTest, UnknownValuesGetAGenericText) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {-3, "unknown error"},        {-6, "unknown error"},    {-1000, "unknown error"},
        {INT32_MIN, "unknown error"}, {100000, "system error"}, {INT32_MAX, "system error"},
    };
    for (const Case& c : cases) EXPECT_STREQ(QVT_ErrorText(c.code), c.text) << c.code;
}

}  // namespace
