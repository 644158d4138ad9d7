// Helpers of the launcher's Windows tests: a private temporary directory per
// test, file contents, and a catcher that answers the message boxes a call
// shows and records them.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher_test {

std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& data);
bool PathExists(const std::string& path);
// Files of a directory (names only, no "." and "..").
std::vector<std::string> ListDirectory(const std::string& dir);
// A build-tree path as the Windows side sees it (Z: drive under Wine).
std::string HostPathToWindows(const std::string& path);
// Bytes of a resource of this test program, empty when it has none.
std::string ResourceBytes(UINT id, const char* type, WORD lang = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));

// Points TMP at a fresh, empty directory for the test's length, so the
// launcher's temporary files land there.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string TempDir() const { return m_dir; }  // with a trailing backslash

private:
    std::string m_dir;
    std::string m_savedTmp;
    bool m_hadTmp = false;
};

// A copy of the sample installer started as exeName in dir with "_Hold_",
// which keeps it running until Stop (or the destructor) ends it.
class RunningCopy {
public:
    RunningCopy(const std::string& dir, const std::string& exeName);
    ~RunningCopy() { Stop(); }
    bool Started() const { return m_started; }
    void Stop();

private:
    std::string m_path;
    PROCESS_INFORMATION m_pi = {};
    bool m_started = false;
};

// UTF-8 text of string resource id in the thread's language.
std::string LoadStringUtf8(UINT id);

// Every message box this thread shows while the catcher lives is recorded
// once and answered with OK. One catcher at a time.
struct CaughtMessageBox {
    std::string caption;
    std::string text;
    HICON icon;  // the box's icon; compare with LoadIcon(nullptr, IDI_...)
};

class MessageBoxCatcher {
public:
    MessageBoxCatcher();
    ~MessageBoxCatcher();
    const std::vector<CaughtMessageBox>& Boxes() const;
};

}  // namespace launcher_test
