/*
 * Keeps the program's application object and drives its life. The CWinApp constructor records the
 * object in g_pApp, which the global helpers and AfxWinMain read, so the object must exist before
 * AfxWinMain runs. AfxWinMain fills in the start-up values, calls InitInstance and then either
 * pumps messages in Run or goes straight to ExitInstance.
 */
#include "framework/app.h"

#include "framework/wnd.h"

#include <string.h>

namespace {
CWinApp* g_pApp = nullptr;
HINSTANCE g_hResource = nullptr;
}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCSTR lpszAppName)
    : m_pszAppName(lpszAppName),
      m_hInstance(nullptr),
      m_lpCmdLine(nullptr),
      m_nCmdShow(SW_SHOWNORMAL),
      m_pMainWnd(nullptr),
      m_pszHelpFilePath(nullptr),
      m_nExitCode(0) {
    m_szDefaultName[0] = '\0';
    g_pApp = this;
}

CWinApp::~CWinApp() {
    // Destroying an object that is not the registered one leaves the registration alone.
    if (g_pApp == this) g_pApp = nullptr;
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::Run() {
    MSG msg;
    BOOL got;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error. Both end the loop, but only WM_QUIT
    // supplies an exit code: PostQuitMessage(3) yields 3, an error yields 0.
    while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1) break;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    m_nExitCode = got == 0 ? (int)msg.wParam : 0;
    return ExitInstance();
}

int CWinApp::ExitInstance() {
    return m_nExitCode;
}

void CWinApp::OnHelp() {
    if (m_pszHelpFilePath && m_pMainWnd && m_pMainWnd->m_hWnd)
        ::WinHelpA(m_pMainWnd->m_hWnd, m_pszHelpFilePath, HELP_FINDER, 0);
}

CWinApp* AfxGetApp() {
    return g_pApp;
}

LPCSTR AfxGetAppName() {
    CWinApp* pApp = g_pApp;
    if (!pApp) return "";
    if (pApp->m_pszAppName) return pApp->m_pszAppName;
    // Without a name the application is called after its executable.
    static char s_szName[MAX_PATH];
    if (!s_szName[0]) {
        char path[MAX_PATH] = {0};
        ::GetModuleFileNameA(pApp->m_hInstance, path, MAX_PATH - 1);
        const char* base = strrchr(path, '\\');
        base = base ? base + 1 : path;
        // The static buffer starts zeroed and at most MAX_PATH - 1 characters are copied, so it
        // stays terminated. Only the last dot is cut: view.old.exe gives view.old.
        strncpy(s_szName, base, MAX_PATH - 1);
        char* dot = strrchr(s_szName, '.');
        if (dot) *dot = '\0';
    }
    return s_szName;
}

HINSTANCE AfxGetInstanceHandle() {
    if (g_pApp && g_pApp->m_hInstance) return g_pApp->m_hInstance;
    return ::GetModuleHandleA(nullptr);
}

HINSTANCE AfxGetResourceHandle() {
    return g_hResource ? g_hResource : AfxGetInstanceHandle();
}

void AfxSetResourceHandle(HINSTANCE hInst) {
    g_hResource = hInst;
}

HINSTANCE AfxFindResourceHandle(LPCSTR, LPCSTR) {
    // One module holds every resource of the program.
    return AfxGetResourceHandle();
}

void AfxEnableControlContainer() {}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPSTR lpCmdLine, int nCmdShow) {
    CWinApp* pApp = AfxGetApp();
    if (!pApp) return -1;
    pApp->m_hInstance = hInstance;
    pApp->m_lpCmdLine = lpCmdLine;
    pApp->m_nCmdShow = nCmdShow;
    // A resource module set before this point is kept.
    if (!g_hResource) g_hResource = hInstance;

    if (!pApp->InitInstance()) {
        // A main window object that outlived InitInstance still has its window.
        if (pApp->m_pMainWnd && pApp->m_pMainWnd->m_hWnd) pApp->m_pMainWnd->DestroyWindow();
        return pApp->ExitInstance();
    }
    return pApp->Run();
}
