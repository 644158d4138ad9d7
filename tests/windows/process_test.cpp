#include "launcher/launcher_dialog.h"

#include "test_support.h"

#include <string>

using namespace launcher_test;

namespace {

// Starts a copy of the sample installer under exeName in the test's
// temporary directory; "_Hold_" keeps it running until it is ended.
class RunningCopy {
public:
    RunningCopy(const std::string& dir, const std::string& exeName)
    {
        m_path = dir + exeName;
        if (!CopyFileA(HostPathToWindows(DRAVONEL_SAMPLE_INSTALLER).c_str(), m_path.c_str(), FALSE))
            return;
        std::string cmd = "\"" + m_path + "\" _Hold_";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        if (CreateProcessA(m_path.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr,
                           dir.c_str(), &si, &m_pi))
            m_started = true;
    }
    ~RunningCopy() { Stop(); }
    bool Started() const { return m_started; }
    void Stop()
    {
        if (!m_started)
            return;
        TerminateProcess(m_pi.hProcess, 0);
        WaitForSingleObject(m_pi.hProcess, INFINITE);
        CloseHandle(m_pi.hProcess);
        CloseHandle(m_pi.hThread);
        m_started = false;
    }

private:
    std::string m_path;
    PROCESS_INFORMATION m_pi = {};
    bool m_started = false;
};

class ProcessTest : public TempDirTest {
protected:
    CLauncherDialog dlg;
};

}  // namespace

TEST_F(ProcessTest, SeesARunningProcessByFileNameInAnyLetterCase)
{
    RunningCopy velta(TempDir(), "VELTA.exe");
    ASSERT_TRUE(velta.Started());
    for (const char* name : {"VELTA.exe", "velta.exe", "VELTA.EXE", "Velta.Exe"})
        EXPECT_TRUE(dlg.IsProcessRunning(name)) << name;
    for (const char* name : {"VELTA", "ELTA.exe", "VELTA.exe.exe", "XVELTA.exe", ""})
        EXPECT_FALSE(dlg.IsProcessRunning(name)) << "[" << name << "]";
}

TEST_F(ProcessTest, LowerCaseExecutableMatchesTheFixedName)
{
    RunningCopy velta(TempDir(), "velta.exe");
    ASSERT_TRUE(velta.Started());
    EXPECT_TRUE(dlg.IsProcessRunning("VELTA.exe"));
}

TEST_F(ProcessTest, EndedProcessIsNoLongerSeen)
{
    // A name no other test or program uses, so the answer depends on this copy alone.
    char name[64];
    snprintf(name, sizeof name, "VeltaProbe%lu.exe", (unsigned long)GetCurrentProcessId());
    RunningCopy probe(TempDir(), name);
    ASSERT_TRUE(probe.Started());
    EXPECT_TRUE(dlg.IsProcessRunning(name));
    probe.Stop();
    EXPECT_FALSE(dlg.IsProcessRunning(name));
}

TEST_F(ProcessTest, SeesItself)
{
    char path[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    CString self = dlg.GetFileNameOfPath(path);
    ASSERT_FALSE(self.IsEmpty());
    EXPECT_TRUE(dlg.IsProcessRunning(self));
}
