/*
 * Checks the launcher's search for running processes by file name. Most cases start a copy of a
 * program under a chosen name in the temporary directory and then ask the dialog for that name.
 * The copy has to be confirmed as started first, or a negative answer would prove nothing.
 */
#include "launcher/launcher_dialog.h"

#include "test_support.h"

#include <string>

using namespace launcher_test;

namespace {

class ProcessTest : public TempDirTest {
protected:
    CLauncherDialog dlg;
};

}  // namespace

TEST_F(ProcessTest, SeesARunningProcessByFileNameInAnyLetterCase) {
    RunningCopy velta(TempDir(), "VELTA.exe");
    ASSERT_TRUE(velta.Started());
    for (const char* name : {"VELTA.exe", "velta.exe", "VELTA.EXE", "Velta.Exe"})
        EXPECT_TRUE(dlg.IsProcessRunning(name)) << name;
    // The whole name has to match: a missing extension, a shorter or longer name and an empty one
    // all count as not running.
    for (const char* name : {"VELTA", "ELTA.exe", "VELTA.exe.exe", "XVELTA.exe", ""})
        EXPECT_FALSE(dlg.IsProcessRunning(name)) << "[" << name << "]";
}

TEST_F(ProcessTest, LowerCaseExecutableMatchesTheFixedName) {
    RunningCopy velta(TempDir(), "velta.exe");
    ASSERT_TRUE(velta.Started());
    EXPECT_TRUE(dlg.IsProcessRunning("VELTA.exe"));
}

TEST_F(ProcessTest, EndedProcessIsNoLongerSeen) {
    // A name no other test or program uses, so the answer depends on this copy alone.
    char name[64];
    snprintf(name, sizeof name, "VeltaProbe%lu.exe", (unsigned long)GetCurrentProcessId());
    RunningCopy probe(TempDir(), name);
    ASSERT_TRUE(probe.Started());
    EXPECT_TRUE(dlg.IsProcessRunning(name));
    probe.Stop();
    EXPECT_FALSE(dlg.IsProcessRunning(name));
}

TEST_F(ProcessTest, SeesItself) {
    char path[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    // The process list is searched by bare file name, so the directory is removed first.
    CString self = dlg.GetFileNameOfPath(path);
    ASSERT_FALSE(self.IsEmpty());
    EXPECT_TRUE(dlg.IsProcessRunning(self));
}
