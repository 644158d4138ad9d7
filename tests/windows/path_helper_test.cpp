#include "launcher/launcher_dialog.h"
#include "launcher/path_helper.h"

#include "test_support.h"

#include <mbctype.h>

#include <string>

using namespace launcher_test;

namespace {

struct PathCase {
    const char* input;
    const char* expected;
};

// The multibyte code page decides which bytes start double-byte characters;
// each test sets the one it needs and gets the old one back.
class CodePageTest : public ::testing::Test {
protected:
    void SetUp() override { m_saved = _getmbcp(); }
    void TearDown() override { _setmbcp(m_saved); }
    void UseCodePage(int cp) {
        ASSERT_EQ(_setmbcp(cp), 0) << "code page " << cp << " unavailable";
        ASSERT_EQ(_getmbcp(), cp);
    }

private:
    int m_saved = 0;
};

// "許" in code page 950 (Big5) is B3 5C: its second byte is a backslash.
const char kXu[] = "\xB3\x5C";

}  // namespace

TEST(PathHelper, JoinPathAddsExactlyOneBackslash) {
    const struct {
        const char* dir;
        const char* name;
        const char* expected;
    } cases[] = {
        {"C:\\Temp\\", "a.dat", "C:\\Temp\\a.dat"},
        {"C:\\Temp", "a.dat", "C:\\Temp\\a.dat"},
        {"", "a.dat", "a.dat"},
        {"C:\\", "a.dat", "C:\\a.dat"},
        {"rel", "sub\\b", "rel\\sub\\b"},
    };
    CPathHelper helper;
    for (const auto& c : cases)
        EXPECT_STREQ(helper.JoinPath(c.dir, c.name), c.expected) << c.dir << " + " << c.name;
}

TEST(PathHelper, DirectoryOfPath) {
    const PathCase cases[] = {
        {"C:\\Temp\\x.exe", "C:\\Temp"}, {"C:\\Temp\\", "C:"}, {"x.exe", "x.exe"}, {"\\x.exe", ""}, {"", ""},
        {"C:\\a\\b\\c.chm", "C:\\a\\b"}, {"\\", ""},
    };
    CPathHelper helper;
    for (const auto& c : cases)
        EXPECT_STREQ(helper.GetDirectoryOfPath(c.input), c.expected) << "[" << c.input << "]";
}

TEST(PathHelper, FileNameOfPath) {
    const PathCase cases[] = {
        {"C:\\Temp\\x.exe", "x.exe"},
        {"x.exe", "x.exe"},
        {"C:\\Temp\\", "Temp"},
        {"Temp\\", ""},
        {"\\", ""},
        {"C:\\WINDOWS\\system32\\VELTA.EXE", "VELTA.EXE"},
    };
    CLauncherDialog dlg;
    for (const auto& c : cases)
        EXPECT_STREQ(dlg.GetFileNameOfPath(c.input), c.expected) << "[" << c.input << "]";
}

TEST(PathHelper, FileExtension) {
    const PathCase cases[] = {
        {"x.exe", ".exe"},
        {"README", ".exe"},
        {"a.b.chm", ".chm"},
        {"name.", "."},
        {"Pelorix_UserGuide.chm", ".chm"},
        {"dir.d\\file", ".d\\file"},  // not a path: the last dot anywhere counts
    };
    CLauncherDialog dlg;
    for (const auto& c : cases)
        EXPECT_STREQ(dlg.GetFileExtension(c.input), c.expected) << "[" << c.input << "]";
}

TEST_F(CodePageTest, DoubleByteTrailBackslashIsNoSeparator) {
    UseCodePage(950);
    ASSERT_TRUE(_ismbblead(0xB3));
    CPathHelper helper;
    CLauncherDialog dlg;
    const std::string dir = std::string("C:\\") + kXu;  // C:\許
    const std::string file = dir + "\\x.exe";           // C:\許\x.exe

    EXPECT_EQ(std::string(helper.GetDirectoryOfPath(file.c_str())), dir);
    EXPECT_EQ(std::string(dlg.GetFileNameOfPath(file.c_str())), "x.exe");
    // The directory ends in a trail byte, not a separator: one is added.
    EXPECT_EQ(std::string(helper.JoinPath(dir.c_str(), "a.dat")), dir + "\\a.dat");
    // Nothing to drop at the end, and the name is the whole double-byte component.
    EXPECT_EQ(std::string(dlg.GetFileNameOfPath(dir.c_str())), kXu);
    EXPECT_EQ(std::string(helper.GetDirectoryOfPath(dir.c_str())), "C:");
    // A component made of double-byte characters only, in the middle.
    const std::string deep = std::string("D:\\") + kXu + kXu + "\\sub\\VELTA.exe";
    EXPECT_EQ(std::string(helper.GetDirectoryOfPath(deep.c_str())),
              std::string("D:\\") + kXu + kXu + "\\sub");
}

TEST_F(CodePageTest, SingleByteCodePageSeesTheSameByteAsSeparator) {
    // The same bytes in a single-byte code page: here 5C is a backslash, which
    // shows the double-byte test above depends on the lead-byte handling.
    UseCodePage(1252);
    CPathHelper helper;
    const std::string dir = std::string("C:\\") + kXu;
    EXPECT_EQ(std::string(helper.JoinPath(dir.c_str(), "a.dat")), dir + "a.dat");
    EXPECT_EQ(std::string(helper.GetDirectoryOfPath((dir + "\\x.exe").c_str())), dir);
}

TEST_F(CodePageTest, MakeUpperLeavesDoubleByteCharactersAlone) {
    UseCodePage(950);
    // A4 61 is one Big5 character whose second byte is the letter 'a'.
    CString s("velta\xA4\x61.exe");
    s.MakeUpper();
    EXPECT_STREQ(s, "VELTA\xA4\x61.EXE");
}

class TempNameTest : public TempDirTest {};

TEST_F(TempNameTest, TemporaryDirectoryFollowsTheSystem) {
    CPathHelper helper;
    EXPECT_EQ(std::string(helper.GetTempDirectory()), TempDir());
}

TEST_F(TempNameTest, MakeTempFileNameCreatesUniqueEmptyFiles) {
    CPathHelper helper;
    CString a = helper.MakeTempFileName("KWX_");
    CString b = helper.MakeTempFileName("KWX_");
    for (const CString* p : {&a, &b}) {
        std::string s = (const char*)*p;
        ASSERT_EQ(s.compare(0, TempDir().size(), TempDir()), 0) << s;
        std::string name = s.substr(TempDir().size());
        // KWX, one to four hexadecimal digits, .tmp
        ASSERT_GE(name.size(), 3u + 1 + 4);
        EXPECT_EQ(name.substr(0, 3), "KWX");
        std::string digits = name.substr(3, name.size() - 3 - 4);
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        EXPECT_GE(digits.size(), 1u);
        EXPECT_LE(digits.size(), 4u);
        EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos) << name;
        EXPECT_TRUE(PathExists(s));
        EXPECT_EQ(ReadWholeFile(s).size(), 0u);
    }
    EXPECT_STRNE(a, b);
}

TEST_F(TempNameTest, FileExistsForFilesAndDirectoriesOnly) {
    CPathHelper helper;
    std::string file = TempDir() + "present.txt";
    ASSERT_TRUE(WriteWholeFile(file, "x"));
    EXPECT_TRUE(helper.FileExists(file.c_str()));
    EXPECT_TRUE(helper.FileExists(TempDir().c_str()));
    EXPECT_FALSE(helper.FileExists((TempDir() + "absent.txt").c_str()));
    EXPECT_FALSE(helper.FileExists(""));
}
