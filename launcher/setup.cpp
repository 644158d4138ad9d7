// Setup: start the package's installer unless one is already running.
#include "launcher/launcher_dialog.h"
#include "launcher/path_helper.h"

#include <mbstring.h>
#include <tlhelp32.h>

// The file name the installer is extracted as, and the process name that
// counts as "already running": build settings (resources/resources.cmake).
#ifndef DRAVONEL_INSTALLER_NAME
#define DRAVONEL_INSTALLER_NAME "VELTA.exe"
#endif
#ifndef DRAVONEL_RUNNING_NAME
#define DRAVONEL_RUNNING_NAME DRAVONEL_INSTALLER_NAME
#endif

namespace {
const char kInstallerEntry[] = "IDR_EXE_VELTA";
const char kInstallerName[] = DRAVONEL_INSTALLER_NAME;
const char kRunningName[] = DRAVONEL_RUNNING_NAME;
}  // namespace

void CLauncherDialog::OnSetup() {
    CWinApp* pApp = AfxGetApp();
    if (pApp) pApp->BeginWaitCursor();

    if (IsProcessRunning(kRunningName)) {
        CString strText, strCaption;
        strText.LoadString(IDS_INSTALLER_RUNNING);
        strCaption.LoadString(IDS_INSTALLER_RUNNING_CAPTION);
        MessageBox(strText, strCaption, MB_OK | MB_ICONEXCLAMATION);
    } else {
        CString strPath = ExtractPayload(IDR_INSTALLER_ARCHIVE, kInstallerEntry, kInstallerName);
        if (strPath.IsEmpty()) {
            CString strText, strCaption;
            strText.LoadString(IDS_EXTRACT_INSTALLER_FAILED);
            strCaption.LoadString(IDS_ERROR_CAPTION);
            MessageBox(strText, strCaption, MB_OK | MB_ICONHAND);
        } else {
            STARTUPINFOA si;
            ::GetStartupInfoA(&si);
            CPathHelper helper;
            CString strDir = helper.GetDirectoryOfPath(strPath);
            // Quoted, so that the installer's own argument parsing sees the
            // whole path and then "_Install_" even when the path has blanks.
            CString strCommand;
            strCommand.Format("\"%s\" _Install_", (const char*)strPath);
            // CreateProcessA may write into the command line.
            std::string commandLine((const char*)strCommand);
            commandLine.push_back('\0');

            PROCESS_INFORMATION pi = {};
            if (::CreateProcessA(strPath, &commandLine[0], nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                                 nullptr, strDir, &si, &pi)) {
                ::CloseHandle(pi.hProcess);
                ::CloseHandle(pi.hThread);
                CDialog::OnOK();
            } else {
                CString strText, strCaption;
                strText.LoadString(IDS_START_INSTALLER_FAILED);
                strCaption.LoadString(IDS_ERROR_CAPTION);
                MessageBox(strText, strCaption, MB_OK | MB_ICONHAND);
            }
        }
    }

    if (pApp) pApp->EndWaitCursor();
}

BOOL CLauncherDialog::IsProcessRunning(CString strExeName) {
    // A process whose image name is not known yet (one being started) has an
    // empty file name; no name is not a name to look for.
    if (strExeName.IsEmpty()) return FALSE;
    strExeName.MakeUpper();
    HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) return FALSE;

    BOOL bFound = FALSE;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof(PROCESSENTRY32);
    for (BOOL more = ::Process32First(hSnapshot, &entry); more && !bFound;
         more = ::Process32Next(hSnapshot, &entry)) {
        CString strName = GetFileNameOfPath(entry.szExeFile);
        strName.MakeUpper();
        if (_mbscmp((const unsigned char*)(const char*)strName,
                    (const unsigned char*)(const char*)strExeName) == 0)
            bFound = TRUE;
    }
    ::CloseHandle(hSnapshot);
    return bFound;
}
