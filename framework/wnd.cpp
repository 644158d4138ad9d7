/*
 * Connects system windows to C++ objects through a handle map, one shared window procedure and
 * message maps. SubclassWindow binds a window to its object, either directly or from a hook that
 * catches the window during creation. From then on WndProc looks up the object, WindowProc tries
 * the handlers, and what they leave goes to the window's earlier procedure; WM_NCDESTROY undoes
 * the binding. Modal dialogs are created modeless and then run a message loop of their own,
 * steered by m_nFlags and m_nModalResult. The map, rings and current message are globals without
 * locks, so the code expects one thread.
 */
#include "framework/wnd.h"

#include "framework/app.h"

#include <map>

namespace {

// Window handle to attached object. Built on first use, so nothing here runs
// before the program's own start-up.
std::map<HWND, CWnd*>& PermanentMap() {
    static std::map<HWND, CWnd*> map;
    return map;
}

// The message being handled, for Default(). Saved and restored around each
// message, since handlers cause nested messages (SetCapture, MoveWindow...).
MSG g_currentMsg;

HHOOK g_hCreateHook = nullptr;
// Object waiting for the next window created on this thread; the hook takes it once.
CWnd* g_pWndInit = nullptr;

}  // namespace

// Wrappers handed out by FromHandle for windows without an object; a ring
// reused in turn, valid for the message that asked for them.
class CWndTemporaries {
public:
    static CWnd* Get(HWND hWnd) {
        static CWnd ring[16];
        static int next = 0;
        CWnd* p = &ring[next];
        next = (next + 1) % 16;
        // Keeps the destructor from destroying the window and Detach from touching the map, where
        // this wrapper is not entered. The seventeenth call hands out the first wrapper again.
        p->m_bTemporary = true;
        p->m_hWnd = hWnd;
        return p;
    }
};

CMenu* CMenu::FromHandle(HMENU hMenu) {
    if (!hMenu) return nullptr;
    // Four wrappers in turn: a fifth call gives the first pointer a new handle, so keep the HMENU
    // rather than the pointer.
    static CMenu ring[4];
    static int next = 0;
    CMenu* p = &ring[next];
    next = (next + 1) % 4;
    p->m_hMenu = hMenu;
    return p;
}

CWnd::CWnd() : m_hWnd(nullptr), m_pfnSuper(nullptr), m_nFlags(0), m_nModalResult(-1), m_bTemporary(false) {}

CWnd::~CWnd() {
    // By now the object is a plain CWnd, so a WM_DESTROY sent from here no longer reaches handlers
    // of a derived class; one that needs them must destroy the window earlier. The map test spares
    // a window bound to another object.
    if (!m_bTemporary && m_hWnd && FromHandlePermanent(m_hWnd) == this) ::DestroyWindow(m_hWnd);
    if (g_pWndInit == this) g_pWndInit = nullptr;
    // The application must not keep pointing at a main window that is gone.
    CWinApp* pApp = AfxGetApp();
    if (pApp && pApp->m_pMainWnd == this) pApp->m_pMainWnd = nullptr;
}

const FwMessageMap* CWnd::GetThisMessageMap() {
    static const FwMessageMapEntry entries[] = {{0, 0, 0, 0, nullptr}};
    static const FwMessageMap map = {&CCmdTarget::GetThisMessageMap, entries};
    return &map;
}

const FwMessageMap* CWnd::GetMessageMap() const {
    return GetThisMessageMap();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    if (!hWnd) return nullptr;
    auto& map = PermanentMap();
    auto it = map.find(hWnd);
    return it == map.end() ? nullptr : it->second;
}

// Null comes back only for a null handle. A window without an object gets a bare CWnd, so cast the
// result to a derived class only when the window is known to be attached.
CWnd* CWnd::FromHandle(HWND hWnd) {
    if (!hWnd) return nullptr;
    if (CWnd* p = FromHandlePermanent(hWnd)) return p;
    return CWndTemporaries::Get(hWnd);
}

BOOL CWnd::Attach(HWND hWnd) {
    // One window has one object and one object one window; a second binding on either side is
    // refused and nothing changes.
    if (!hWnd || m_hWnd || FromHandlePermanent(hWnd)) return FALSE;
    PermanentMap()[hWnd] = this;
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hWnd = m_hWnd;
    if (hWnd && !m_bTemporary) PermanentMap().erase(hWnd);
    m_hWnd = nullptr;
    return hWnd;
}

// Window procedures are installed and chained as Unicode ones, so texts that
// pass through (captions from templates) never go through the ANSI code page.
BOOL CWnd::SubclassWindow(HWND hWnd) {
    if (!Attach(hWnd)) return FALSE;
    // The window still runs its old procedure here, so messages sent to it from PreSubclassWindow
    // bypass the message map.
    PreSubclassWindow();
    WNDPROC old = (WNDPROC)::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, (LONG_PTR)&CWnd::WndProc);
    // If WndProc was already installed, storing it as the earlier procedure would make
    // DefWindowProc call back into WndProc without end.
    if (old != &CWnd::WndProc) m_pfnSuper = old;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
    HWND hCtl = pParent ? ::GetDlgItem(pParent->m_hWnd, (int)nID) : nullptr;
    return hCtl ? SubclassWindow(hCtl) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
    // Must come before Detach, which clears the m_hWnd used here.
    if (m_pfnSuper) ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, (LONG_PTR)m_pfnSuper);
    m_pfnSuper = nullptr;
    return Detach();
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    return ::DestroyWindow(m_hWnd);
}

BOOL CWnd::PreTranslateMessage(MSG*) {
    return FALSE;
}

// Passes on the parameters as they arrived, even if the handler changed its own copies; to forward
// other values, call DefWindowProc. It reads the message in progress, so it makes sense only
// inside a handler of this window.
LRESULT CWnd::Default() {
    return DefWindowProc(g_currentMsg.message, g_currentMsg.wParam, g_currentMsg.lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper) return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CALLBACK CWnd::WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* pWnd = FromHandlePermanent(hWnd);
    if (!pWnd) return ::DefWindowProcW(hWnd, message, wParam, lParam);

    MSG saved = g_currentMsg;
    g_currentMsg.hwnd = hWnd;
    g_currentMsg.message = message;
    g_currentMsg.wParam = wParam;
    g_currentMsg.lParam = lParam;
    LRESULT result = pWnd->WindowProc(message, wParam, lParam);
    // Unbinding waits until WindowProc has returned, because default handling of this last message
    // still needs m_hWnd and m_pfnSuper.
    if (message == WM_NCDESTROY) {
        // The window is gone: give the handle back to its own procedure and
        // let go of it.
        if ((WNDPROC)::GetWindowLongPtrW(hWnd, GWLP_WNDPROC) == &CWnd::WndProc && pWnd->m_pfnSuper)
            ::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, (LONG_PTR)pWnd->m_pfnSuper);
        pWnd->m_pfnSuper = nullptr;
        pWnd->Detach();
        // pWnd is not used after this call, so the object's life may end in it.
        pWnd->PostNcDestroy();
    }
    g_currentMsg = saved;
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    *pResult = 0;
    // Commands leave here even when unhandled. The table search below is for plain window
    // messages, whose entries hold 0 as code and id.
    if (message == WM_COMMAND) return OnCommand(wParam, lParam);

    if (message == WM_DRAWITEM && lParam) {
        // Owner-drawn controls draw themselves.
        const DRAWITEMSTRUCT* dis = (const DRAWITEMSTRUCT*)lParam;
        // For menus hwndItem holds a menu handle, which is no key for the window map.
        if (dis->CtlType != ODT_MENU) {
            CWnd* pChild = FromHandlePermanent(dis->hwndItem);
            if (pChild && pChild->OnChildNotify(message, wParam, lParam, pResult)) return TRUE;
        }
    }

    const FwMessageMapEntry* e = FindEntry(GetMessageMap(), message, 0, 0);
    if (!e) return FALSE;
    *pResult = e->pfn(this, wParam, lParam);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) {
    // Low half is the id, high half the notification code: wParam 0x000003E8 is id 1000 with code
    // 0, which is BN_CLICKED.
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam));
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) {
    return FALSE;
}

BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags) {
    DWORD style = GetStyle();
    // dwAdd is applied last, so a bit named in both masks ends up set.
    DWORD newStyle = (style & ~dwRemove) | dwAdd;
    if (style == newStyle) return FALSE;
    ::SetWindowLongA(m_hWnd, GWL_STYLE, (LONG)newStyle);
    if (nFlags)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | nFlags);
    return TRUE;
}

void CWnd::GetWindowText(CString& rString) const {
    int n = ::GetWindowTextLengthA(m_hWnd);
    if (n <= 0) {
        rString.Empty();
        return;
    }
    std::string buf(n + 1, '\0');
    // The measured length can be larger than the text, so the count actually copied decides.
    n = ::GetWindowTextA(m_hWnd, &buf[0], n + 1);
    rString = CString(buf.data(), n);
}

BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
    return ::SetWindowPos(m_hWnd, pWndInsertAfter ? pWndInsertAfter->m_hWnd : nullptr, x, y, cx, cy, nFlags);
}

void CWnd::CenterWindow(CWnd* pAlternateOwner) {
    DWORD style = GetStyle();
    // Without a given owner, a child centres on its parent and a top-level window on its owner,
    // which may be null.
    HWND hWndCenter = pAlternateOwner      ? pAlternateOwner->m_hWnd
                      : (style & WS_CHILD) ? ::GetParent(m_hWnd)
                                           : ::GetWindow(m_hWnd, GW_OWNER);
    RECT rcWindow;
    ::GetWindowRect(m_hWnd, &rcWindow);
    int w = rcWindow.right - rcWindow.left;
    int h = rcWindow.bottom - rcWindow.top;

    RECT rcArea, rcCenter;
    // A child is placed in its parent's client coordinates, a top-level window in screen
    // coordinates; rcArea and rcCenter must both be in the system that applies.
    if (style & WS_CHILD) {
        HWND hParent = ::GetParent(m_hWnd);
        ::GetClientRect(hParent, &rcArea);
        if (hWndCenter) {
            ::GetClientRect(hWndCenter, &rcCenter);
            ::MapWindowPoints(hWndCenter, hParent, (POINT*)&rcCenter, 2);
        } else {
            rcCenter = rcArea;
        }
    } else {
        // The work area of the monitor that holds the owner (or this window).
        HMONITOR hMonitor = ::MonitorFromWindow(hWndCenter ? hWndCenter : m_hWnd, MONITOR_DEFAULTTOPRIMARY);
        MONITORINFO mi = {};
        mi.cbSize = sizeof(mi);
        if (hMonitor && ::GetMonitorInfoA(hMonitor, &mi))
            rcArea = mi.rcWork;
        else
            ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcArea, 0);
        // A hidden or minimised owner has no useful place on screen, so the work area serves
        // instead.
        if (hWndCenter && ::IsWindowVisible(hWndCenter) && !::IsIconic(hWndCenter))
            ::GetWindowRect(hWndCenter, &rcCenter);
        else
            rcCenter = rcArea;
    }

    // Example: an owner from 1700 to 1900 and w = 400 give x = 1800 - 200 = 1600; in an area
    // ending at 1920 the check below moves it to 1520.
    int x = (rcCenter.left + rcCenter.right) / 2 - w / 2;
    int y = (rcCenter.top + rcCenter.bottom) / 2 - h / 2;
    // Keep the window inside the area where it fits.
    if (x + w > rcArea.right) x = rcArea.right - w;
    // The left and top checks come after the right and bottom ones, so a window larger than the
    // area keeps its upper left corner visible.
    if (x < rcArea.left) x = rcArea.left;
    if (y + h > rcArea.bottom) y = rcArea.bottom - h;
    if (y < rcArea.top) y = rcArea.top;
    ::SetWindowPos(m_hWnd, nullptr, x, y, -1, -1, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int CWnd::MessageBox(LPCSTR lpszText, LPCSTR lpszCaption, UINT nType) {
    if (!lpszCaption) lpszCaption = AfxGetAppName();
    return ::MessageBoxA(m_hWnd, lpszText, lpszCaption, nType);
}

// --- Creation hook -----------------------------------------------------------

LRESULT CALLBACK FwCbtHook(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HCBT_CREATEWND && g_pWndInit) {
        CWnd* pWnd = g_pWndInit;
        // Cleared before subclassing, so the dialog's controls and windows created by
        // PreSubclassWindow are not bound to the same object.
        g_pWndInit = nullptr;
        pWnd->SubclassWindow((HWND)wParam);
    }
    return ::CallNextHookEx(g_hCreateHook, nCode, wParam, lParam);
}

void AfxHookWindowCreate(CWnd* pWnd) {
    if (!g_hCreateHook)
        g_hCreateHook = ::SetWindowsHookExA(WH_CBT, FwCbtHook, nullptr, ::GetCurrentThreadId());
    g_pWndInit = pWnd;
}

BOOL AfxUnhookWindowCreate() {
    if (g_hCreateHook) {
        ::UnhookWindowsHookEx(g_hCreateHook);
        g_hCreateHook = nullptr;
    }
    // An object still waiting means the hook met no window. Clearing it keeps a later, unrelated
    // window from being bound to it.
    if (g_pWndInit) {
        g_pWndInit = nullptr;
        return FALSE;
    }
    return TRUE;
}

// --- Dialog windows and the modal loop ----------------------------------------

// The dialog procedure of every framework dialog: everything else reaches the
// object through its window procedure before the dialog manager sees it.
static INT_PTR CALLBACK FwDialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // FALSE leaves the message to the dialog manager's default handling.
    if (message != WM_INITDIALOG) return FALSE;
    (void)wParam;
    (void)lParam;
    CWnd* pWnd = CWnd::FromHandlePermanent(hWnd);
    return pWnd ? pWnd->HandleInitDialog() : TRUE;
}

BOOL CWnd::CreateDlgIndirect(LPCDLGTEMPLATEA lpDialogTemplate, CWnd* pParentWnd, HINSTANCE hInst) {
    if (!lpDialogTemplate) return FALSE;
    if (!hInst) hInst = AfxGetResourceHandle();
    // Set before creation: a dialog may end itself while it initialises.
    m_nModalResult = -1;
    // EndModalLoop clears this flag when the dialog ends itself during creation. RunModalLoop sets
    // it again, so the caller has to test for an early end before starting the loop.
    m_nFlags |= WF_CONTINUEMODAL;
    if (g_pWndInit != this) AfxHookWindowCreate(this);
    // Templates hold UTF-16 texts; creating the dialog as a Unicode window
    // keeps them intact whatever the ANSI code page is.
    HWND hWnd = ::CreateDialogIndirectParamW(hInst, (LPCDLGTEMPLATEW)lpDialogTemplate,
                                             pParentWnd ? pParentWnd->m_hWnd : nullptr, FwDialogProc, 0);
    AfxUnhookWindowCreate();
    if (!hWnd) {
        m_nFlags &= ~WF_CONTINUEMODAL;
        // Creation can fail after the hook has bound the window; a handle that no longer names a
        // window is dropped so the object can be used again.
        if (m_hWnd && !::IsWindow(m_hWnd)) Detach();
        return FALSE;
    }
    return TRUE;
}

int CWnd::RunModalLoop(DWORD dwFlags) {
    BOOL bIdle = TRUE;
    BOOL bShowIdle = (dwFlags & MLF_SHOWONIDLE) && !(GetStyle() & WS_VISIBLE);
    HWND hWndParent = ::GetParent(m_hWnd);
    m_nFlags |= WF_MODALLOOP | WF_CONTINUEMODAL;

    MSG msg;
    for (;;) {
        // Idle work runs once each time the queue empties: the first pass shows a hidden dialog if
        // asked and tells the parent, then bIdle goes FALSE and GetMessage below waits.
        while (bIdle && !::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            if (bShowIdle) {
                ShowWindow(SW_SHOWNORMAL);
                UpdateWindow();
                bShowIdle = FALSE;
            }
            if (!(dwFlags & MLF_NOIDLEMSG) && hWndParent)
                ::SendMessageA(hWndParent, WM_ENTERIDLE, MSGF_DIALOGBOX, (LPARAM)m_hWnd);
            bIdle = FALSE;
        }
        do {
            BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0) {
                // WM_QUIT: end the loop and leave the quit for the outer loop.
                ::PostQuitMessage((int)msg.wParam);
                m_nFlags &= ~(WF_MODALLOOP | WF_CONTINUEMODAL);
                return -1;
            }
            // On an error msg holds nothing to dispatch; continue jumps to the PeekMessage test at
            // the end of this inner loop.
            if (got == -1) continue;
            if (!PreTranslateMessage(&msg)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
            // Tested after each message, so the loop stops right behind the handler that ended it
            // and leaves later messages in the queue.
            if (!ContinueModal()) goto done;
        } while (::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
        bIdle = TRUE;
    }
done:
    m_nFlags &= ~(WF_MODALLOOP | WF_CONTINUEMODAL);
    return m_nModalResult;
}

void CWnd::EndModalLoop(int nResult) {
    m_nModalResult = nResult;
    // A repeated call replaces the result but posts no second wake-up message.
    if (m_nFlags & WF_CONTINUEMODAL) {
        m_nFlags &= ~WF_CONTINUEMODAL;
        // Wakes the loop, which may be waiting in GetMessage.
        ::PostMessageA(m_hWnd, WM_NULL, 0, 0);
    }
}
