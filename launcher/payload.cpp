// Turning an archive resource into a file in the temporary directory: the
// resource is written to an archive copy there and the library extracts the
// entry from that copy.
#include "launcher/launcher_dialog.h"
#include "launcher/path_helper.h"

#include "archive/qvt.h"

#ifndef DRAVONEL_ARCHIVE_PASSWORD
#define DRAVONEL_ARCHIVE_PASSWORD "mQ284rZe"
#endif

namespace {

const char kArchiveCopyName[] = "KWZA1.dat";
const char kArchiveType[] = "zip";
const char kInstallCaption[] = "Install driver";

// Removes an old file even when it is read-only or a system file; other
// attribute bits are left as they were.
void ClearAndDelete(const char* pszPath) {
    DWORD attrs = ::GetFileAttributesA(pszPath);
    if (attrs == INVALID_FILE_ATTRIBUTES) return;
    ::SetFileAttributesA(pszPath, attrs & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    ::DeleteFileA(pszPath);
}

// A unique name in the temporary directory with the ".tmp" that the system
// gave it replaced by strExtension; empty when no name could be made.
CString UniqueNameWithExtension(CPathHelper& helper, const char* pszPrefix, CString strExtension) {
    CString strName = helper.MakeTempFileName(pszPrefix);
    if (strName.IsEmpty()) return strName;
    int n = strName.GetLength();
    if (n >= 4 && strName.Mid(n - 4) == ".tmp") strName = strName.Left(n - 4);
    return strName + strExtension;
}

}  // namespace

CString CLauncherDialog::ExtractPayload(UINT nResourceId, CString strEntryName, CString strTargetName) {
    CPathHelper helper;
    CString strTarget = helper.JoinPath(helper.GetTempDirectory(), strTargetName);

    if (helper.FileExists(strTarget)) ClearAndDelete(strTarget);
    if (helper.FileExists(strTarget)) {
        // Still there (in use): extract beside it under a fresh name.
        strTarget = UniqueNameWithExtension(helper, "KWX_", GetFileExtension(strTargetName));
        if (strTarget.IsEmpty()) return CString();
    }

    if (!ExtractFromArchive(nResourceId, strEntryName, strTarget)) return CString();
    if (helper.FileExists(strTarget)) return strTarget;
    return CString();
}

BOOL CLauncherDialog::ExtractFromArchive(UINT nResourceId, CString strEntryName, CString strDestination) {
    CPathHelper helper;
    CString strArchive = helper.JoinPath(helper.GetTempDirectory(), kArchiveCopyName);
    if (helper.FileExists(strArchive)) ClearAndDelete(strArchive);
    if (helper.FileExists(strArchive)) strArchive = UniqueNameWithExtension(helper, "ZAA_", ".dat");

    // A failed write has already been reported; the extraction below then
    // fails on its own.
    WriteResourceToFile(strArchive, nResourceId, kArchiveType);

    int32_t status = QVT_ExtractFile(strArchive, strEntryName, strDestination, DRAVONEL_ARCHIVE_PASSWORD);
    if (status != 0) {
        // Whatever a failed extraction wrote is not the payload: never leave
        // it where it would be started or opened.
        ClearAndDelete(strDestination);
        return FALSE;
    }
    return helper.FileExists(strDestination);
}

BOOL CLauncherDialog::WriteResourceToFile(CString strPath, UINT nResourceId, CString strType) {
    HINSTANCE hInst = AfxGetResourceHandle();
    HRSRC hRes = ::FindResourceA(hInst, MAKEINTRESOURCEA(nResourceId & 0xFFFF), strType);
    if (!hRes) return FALSE;
    DWORD cbSize = ::SizeofResource(hInst, hRes);
    if (cbSize == 0) return FALSE;
    HGLOBAL hData = ::LoadResource(hInst, hRes);
    const void* pData = hData ? ::LockResource(hData) : nullptr;
    if (!pData) return FALSE;

    int k = strPath.ReverseFind('\\');
    if (k > 2) {
        CString strDir = strPath.Left(k + 1);
        if (!::CreateDirectoryA(strDir, nullptr)) {
            DWORD err = ::GetLastError();
            if (err != ERROR_ALREADY_EXISTS) {
                char* pszText = nullptr;
                ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&pszText, 0,
                                 nullptr);
                MessageBox(pszText ? pszText : "", kInstallCaption, MB_OK);
                if (pszText) ::LocalFree(pszText);
                return FALSE;
            }
        }
    }

    HANDLE hFile = ::CreateFileA(strPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        MessageBox("Can't create file! Install fail!", kInstallCaption, MB_OK);
        return FALSE;
    }
    DWORD cbWritten = 0;
    // A short write is as much a failure as a failed one.
    if (::WriteFile(hFile, pData, cbSize, &cbWritten, nullptr) && cbWritten == cbSize) {
        ::CloseHandle(hFile);
        return TRUE;
    }
    ::CloseHandle(hFile);
    ::DeleteFileA(strPath);
    MessageBox("Can't write directory! Install fail!", kInstallCaption, MB_OK);
    return FALSE;
}
