// The application object and the framework's global helpers.
#pragma once

#include <windows.h>

#include "framework/cmd_target.h"

class CWnd;

// Command id of the standard Help command.
#ifndef ID_HELP
#define ID_HELP 0xE146
#endif

class CWinApp : public CCmdTarget {
public:
    // One application object per program; it registers itself as such.
    explicit CWinApp(LPCSTR lpszAppName = nullptr);
    ~CWinApp() override;

    LPCSTR m_pszAppName;  // null: the module's file name without extension
    HINSTANCE m_hInstance;
    LPSTR m_lpCmdLine;
    int m_nCmdShow;
    CWnd* m_pMainWnd;
    LPCSTR m_pszHelpFilePath;  // WinHelp file of OnHelp, null for none

    // Called once by the entry; FALSE ends the program without a message loop.
    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    // Kept for programs written for older systems, which had to load a
    // library for three-dimensional controls. The system draws them itself
    // now, so nothing is loaded; always TRUE.
    BOOL Enable3dControls() { return TRUE; }

    void OnHelp();

protected:
    DECLARE_MESSAGE_MAP()

private:
    int m_nExitCode;
    char m_szDefaultName[MAX_PATH];
};

CWinApp* AfxGetApp();
LPCSTR AfxGetAppName();
HINSTANCE AfxGetInstanceHandle();
// The module resources are loaded from (the program's own unless set).
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE hInst);
// The module that holds resource lpszName of type lpszType.
HINSTANCE AfxFindResourceHandle(LPCSTR lpszName, LPCSTR lpszType);
// The program hosts no embedded controls, so there is nothing to set up;
// kept as the start-up step it is.
void AfxEnableControlContainer();
// The framework's entry: initialises the application object and runs it.
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);
