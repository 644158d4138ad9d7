/*
 * Builds and takes apart Windows paths as strings, for CPathHelper and for two name methods of
 * CLauncherDialog. GetTempDirectory feeds MakeTempFileName, and both report failure as an empty
 * string, which a caller has to test before use.
 */
#include "launcher/path_helper.h"

#include "launcher/launcher_dialog.h"

namespace {
const DWORD kPathBufferSize = 260;
}

CString CPathHelper::GetTempDirectory() {
    char buf[kPathBufferSize] = {0};
    DWORD n = ::GetTempPathA(kPathBufferSize, buf);
    // A path that does not fit leaves nothing usable in the buffer.
    if (n == 0 || n >= kPathBufferSize) return CString();
    return CString(buf);
}

CString CPathHelper::JoinPath(CString strDir, CString strName) {
    CString result;
    // For an empty strDir both sides are -1, so the name comes back alone, without a leading
    // backslash.
    if (strDir.ReverseFind('\\') == strDir.GetLength() - 1)
        result.Format("%s%s", (const char*)strDir, (const char*)strName);
    else
        result.Format("%s\\%s", (const char*)strDir, (const char*)strName);
    return result;
}

CString CPathHelper::MakeTempFileName(CString strPrefix) {
    CString strDir = GetTempDirectory();
    // Without a temporary directory the system would put the file in the
    // current directory instead.
    if (strDir.IsEmpty()) return CString();
    char buf[kPathBufferSize] = {0};
    // With 0 as the number the system picks an unused name and creates the file itself.
    if (::GetTempFileNameA(strDir, strPrefix, 0, buf) == 0) return CString();
    return CString(buf);
}

CString CPathHelper::GetDirectoryOfPath(CString strPath) {
    if (strPath.IsEmpty()) return CString();
    CString strWork = strPath;
    if (strWork.ReverseFind('\\') == strWork.GetLength() - 1) strWork = strWork.Left(strWork.GetLength() - 1);
    int k = strWork.ReverseFind('\\');
    if (k < 0) return strWork;
    if (k == 0) return CString();
    return strWork.Left(k);
}

BOOL CPathHelper::FileExists(CString strPath) {
    return ::GetFileAttributesA(strPath) != INVALID_FILE_ATTRIBUTES;
}

CString CLauncherDialog::GetFileExtension(CString strName) {
    CString result(".exe");
    int k = strName.ReverseFind('.');
    // Only the last dot counts: a.tar.gz gives .gz.
    if (k >= 0) result = strName.Mid(k);
    return result;
}

CString CLauncherDialog::GetFileNameOfPath(CString strPath) {
    if (strPath.Find('\\') < 0) return strPath;
    CString strWork = strPath;
    if (strWork.ReverseFind('\\') == strWork.GetLength() - 1) strWork = strWork.Left(strWork.GetLength() - 1);
    int k = strWork.ReverseFind('\\');
    if (k < 0) return CString();
    return strWork.Mid(k + 1);
}
