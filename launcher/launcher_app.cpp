#include "launcher/launcher_app.h"

#include "launcher/launcher_dialog.h"

BEGIN_MESSAGE_MAP(CLauncherApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

BOOL CLauncherApp::InitInstance() {
    AfxEnableControlContainer();
    Enable3dControls();

    {
        CLauncherDialog dlg(nullptr);
        m_pMainWnd = &dlg;
        dlg.DoModal();
    }
    // The dialog has ended: no message loop follows.
    return FALSE;
}
