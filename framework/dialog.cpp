/*
 * Runs dialog boxes modally and exchanges data with their controls. DoModal finds the template,
 * disables the parent, creates the window and runs the modal loop; OnOK and OnCancel finish
 * through EndDialog, and DoModal returns m_nModalResult. UpdateData passes its direction to
 * DoDataExchange, where derived classes name their controls. Commands the dialog does not handle
 * go on to the application object.
 */
#include "framework/dialog.h"

#include "framework/app.h"

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    // The exchange runs at initialisation and again on OK, so a control attached the first time
    // must not be subclassed twice.
    if (rControl.m_hWnd) return;
    HWND hCtl = ::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, nIDC);
    if (hCtl) rControl.SubclassWindow(hCtl);
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog()
    : m_lpszTemplateName(nullptr),
      m_nIDHelp(0),
      m_lpDialogTemplate(nullptr),
      m_hDialogTemplate(nullptr),
      m_pParentWnd(nullptr) {}

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : CDialog() {
    // The pointer carries the number itself, so it must not be read as a string.
    m_lpszTemplateName = MAKEINTRESOURCEA(nIDTemplate);
    m_nIDHelp = nIDTemplate;
    m_pParentWnd = pParentWnd;
}

CDialog::CDialog(LPCSTR lpszTemplateName, CWnd* pParentWnd) : CDialog() {
    m_lpszTemplateName = lpszTemplateName;
    m_pParentWnd = pParentWnd;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::EndDialog(int nResult) {
    // With no modal loop to end, only the result is recorded, for DoModal to return.
    if (m_nFlags & (WF_MODALLOOP | WF_CONTINUEMODAL))
        EndModalLoop(nResult);
    else
        m_nModalResult = nResult;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

BOOL CDialog::PreTranslateMessage(MSG* pMsg) {
    // Keys (Tab, Escape, Enter, mnemonics) are the dialog manager's.
    if (m_hWnd && pMsg->message >= WM_KEYFIRST && pMsg->message <= WM_KEYLAST)
        return ::IsDialogMessageW(m_hWnd, pMsg);
    return FALSE;
}

BOOL CDialog::OnCmdMsg(UINT nID, int nCode) {
    if (CWnd::OnCmdMsg(nID, nCode)) return TRUE;
    CWinApp* pApp = AfxGetApp();
    return pApp ? pApp->OnCmdMsg(nID, nCode) : FALSE;
}

HWND CDialog::PreModal() {
    if (m_pParentWnd) return m_pParentWnd->m_hWnd;
    CWinApp* pApp = AfxGetApp();
    // A dialog that is itself the main window must not become its own parent.
    if (pApp && pApp->m_pMainWnd && pApp->m_pMainWnd != this) return pApp->m_pMainWnd->m_hWnd;
    return nullptr;
}

void CDialog::PostModal() {
    AfxUnhookWindowCreate();
}

int CDialog::DoModal() {
    LPCDLGTEMPLATEA lpTemplate = m_lpDialogTemplate;
    HGLOBAL hTemplate = m_hDialogTemplate;
    HINSTANCE hInst = AfxGetResourceHandle();
    if (m_lpszTemplateName) {
        hInst = AfxFindResourceHandle(m_lpszTemplateName, (LPCSTR)RT_DIALOG);
        HRSRC hResource = ::FindResourceA(hInst, m_lpszTemplateName, (LPCSTR)RT_DIALOG);
        hTemplate = hResource ? ::LoadResource(hInst, hResource) : nullptr;
    }
    // A template handle takes precedence over m_lpDialogTemplate. With neither, -1 is returned
    // before the parent has been disabled.
    if (hTemplate) lpTemplate = (LPCDLGTEMPLATEA)::LockResource(hTemplate);
    if (!lpTemplate) return -1;

    HWND hWndParent = PreModal();
    AfxUnhookWindowCreate();
    BOOL bEnableParent = FALSE;
    if (hWndParent && ::IsWindowEnabled(hWndParent)) {
        ::EnableWindow(hWndParent, FALSE);
        bEnableParent = TRUE;
    }

    try {
        AfxHookWindowCreate(this);
        if (CreateDlgIndirect(lpTemplate, CWnd::FromHandle(hWndParent), hInst)) {
            // The flag is tested after creation, so a dialog that no longer has it set by then
            // skips the loop.
            if (m_nFlags & WF_CONTINUEMODAL) {
                DWORD dwFlags = MLF_SHOWONIDLE;
                if (GetStyle() & DS_NOIDLEMSG) dwFlags |= MLF_NOIDLEMSG;
                RunModalLoop(dwFlags);
            }
            if (m_hWnd)
                SetWindowPos(nullptr, 0, 0, 0, 0,
                             SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
        }
    } catch (CException* e) {
        e->Delete();
        m_nModalResult = -1;
    }

    // The parent is enabled before the dialog is destroyed, otherwise Windows could activate
    // another program's window. A parent that was already disabled beforehand stays so.
    if (bEnableParent) ::EnableWindow(hWndParent, TRUE);
    if (hWndParent && ::GetActiveWindow() == m_hWnd) ::SetActiveWindow(hWndParent);

    DestroyWindow();
    PostModal();
    return m_nModalResult;
}
