// The launcher's main dialog: shaped and skinned, with the commands Setup,
// UserManual and Exit, and the About box in the system menu.
#pragma once

#include "framework/framework.h"
#include "resources/resource_ids.h"
#include "skin/shaped_dialog.h"
#include "skin/skin_button.h"

class CLauncherDialog : public CShapedDialog {
public:
    explicit CLauncherDialog(CWnd* pParent = nullptr);

    enum { IDD = IDD_LAUNCHER_DIALOG };

    // Extracts entry strEntryName of the archive resource nResourceId to
    // strTargetName in the temporary directory (or a fallback name when an
    // old file there cannot be removed). The full path of the extracted file,
    // or empty when the extraction failed.
    CString ExtractPayload(UINT nResourceId, CString strEntryName, CString strTargetName);
    // Writes the archive copy and extracts the entry to strDestination.
    // TRUE when the library reported success and the file exists; after a
    // failure nothing it left is kept at strDestination.
    BOOL ExtractFromArchive(UINT nResourceId, CString strEntryName, CString strDestination);
    // TRUE when the whole resource was written to strPath.
    BOOL WriteResourceToFile(CString strPath, UINT nResourceId, CString strType);
    // TRUE when a running process's executable has this file name (letter
    // case of single-byte letters ignored).
    BOOL IsProcessRunning(CString strExeName);

    // The extension including its dot; ".exe" when the name has none.
    CString GetFileExtension(CString strName);
    // The last component of a path.
    CString GetFileNameOfPath(CString strPath);

    // Command handlers; also reachable through the message map.
    void OnSetup();
    void OnUserManual();

protected:
    CSkinButton m_btnExit;
    CSkinButton m_btnUserManual;
    CSkinButton m_btnSetup;
    HICON m_hIcon;

    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnDestroy() { CWnd::OnDestroy(); }
    void OnExit();

    DECLARE_MESSAGE_MAP()
};
