// UserManual: extract the user guide and let the shell open it.
#include "launcher/launcher_dialog.h"

#include <shellapi.h>

// The file name the guide is extracted as: a build setting.
#ifndef DRAVONEL_GUIDE_NAME
#define DRAVONEL_GUIDE_NAME "Pelorix_UserGuide.chm"
#endif

namespace {
const char kGuideEntry[] = "IDR_CHM_VELTA";
const char kGuideName[] = DRAVONEL_GUIDE_NAME;
}  // namespace

void CLauncherDialog::OnUserManual() {
    CWinApp* pApp = AfxGetApp();
    if (pApp) pApp->BeginWaitCursor();

    CString strPath = ExtractPayload(IDR_GUIDE_ARCHIVE, kGuideEntry, kGuideName);
    if (strPath.IsEmpty()) {
        CString strText, strCaption;
        strText.LoadString(IDS_EXTRACT_GUIDE_FAILED);
        strCaption.LoadString(IDS_ERROR_CAPTION);
        MessageBox(strText, strCaption, MB_OK | MB_ICONHAND);
    } else {
        // What the shell answers is its own business; it reports for itself.
        ::ShellExecuteA(m_hWnd, "Open", strPath, "", "", SW_SHOW);
    }

    if (pApp) pApp->EndWaitCursor();
}
