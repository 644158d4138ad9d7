// Dialogs from templates, with data exchange that binds controls to objects.
#pragma once

#include "framework/wnd.h"

class CDialog;

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;  // TRUE: controls to data; FALSE: data to controls
    CWnd* m_pDlgWnd;
};

// Binds control nIDC of the dialog to rControl (subclassing it) the first
// time; later exchanges leave the binding as it is.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

class CDialog : public CWnd {
public:
    CDialog();
    CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    CDialog(LPCSTR lpszTemplateName, CWnd* pParentWnd = nullptr);

    // Runs the dialog modally: the result is the id that ended it, or -1
    // when the template is missing or the window could not be made.
    virtual int DoModal();
    virtual BOOL OnInitDialog();
    BOOL HandleInitDialog() override { return OnInitDialog(); }

    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    void EndDialog(int nResult);

    BOOL PreTranslateMessage(MSG* pMsg) override;
    // Commands the dialog does not handle go on to the application object.
    BOOL OnCmdMsg(UINT nID, int nCode) override;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void OnOK();
    virtual void OnCancel();

    // The window the modal run disables: the parent, or else the
    // application's main window when that is another window.
    HWND PreModal();
    void PostModal();

    LPCSTR m_lpszTemplateName;
    UINT m_nIDHelp;
    LPCDLGTEMPLATEA m_lpDialogTemplate;
    HGLOBAL m_hDialogTemplate;
    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()
};
