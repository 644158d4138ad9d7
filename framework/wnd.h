// Windows as objects: a CWnd is attached to one window handle and receives
// that window's messages through its message map; what the map does not
// handle goes to the window's previous window procedure.
#pragma once

#include <windows.h>

#include "framework/cmd_target.h"
#include "framework/fw_string.h"
#include "framework/gdi.h"
#include "framework/geometry.h"

// m_nFlags bits.
enum {
    WF_MODALLOOP = 0x0001,      // a modal loop runs for this window
    WF_CONTINUEMODAL = 0x0002,  // the modal loop goes on while this is set
};

// RunModalLoop flags.
enum {
    MLF_NOIDLEMSG = 0x0001,   // do not send WM_ENTERIDLE to the owner
    MLF_NOKICKIDLE = 0x0002,  // reserved
    MLF_SHOWONIDLE = 0x0004,  // show the window once the queue is first empty
};

class CMenu {
public:
    CMenu() : m_hMenu(nullptr) {}
    HMENU m_hMenu;
    static CMenu* FromHandle(HMENU hMenu);
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCSTR lpszNewItem = nullptr) {
        return ::AppendMenuA(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
    }
};

class CWnd : public CCmdTarget {
public:
    CWnd();
    ~CWnd() override;

    HWND m_hWnd;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // The object attached to hWnd, or a temporary wrapper valid for the
    // current message (null for a null handle).
    static CWnd* FromHandle(HWND hWnd);
    // The object attached to hWnd, or null.
    static CWnd* FromHandlePermanent(HWND hWnd);

    BOOL Attach(HWND hWnd);
    HWND Detach();
    // Attaches to an existing window and routes its messages through this
    // object (PreSubclassWindow runs first).
    BOOL SubclassWindow(HWND hWnd);
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);
    HWND UnsubclassWindow();

    virtual BOOL DestroyWindow();
    virtual BOOL PreTranslateMessage(MSG* pMsg);

    // Runs the current message's default handling.
    LRESULT Default();

    // Creates a modeless dialog window from a template, attached to this object.
    BOOL CreateDlgIndirect(LPCDLGTEMPLATEA lpDialogTemplate, CWnd* pParentWnd, HINSTANCE hInst);
    int RunModalLoop(DWORD dwFlags = 0);
    BOOL ContinueModal() const { return (m_nFlags & WF_CONTINUEMODAL) != 0; }
    void EndModalLoop(int nResult);

    // Thin calls on the window.
    DWORD GetStyle() const { return (DWORD)::GetWindowLongA(m_hWnd, GWL_STYLE); }
    DWORD GetExStyle() const { return (DWORD)::GetWindowLongA(m_hWnd, GWL_EXSTYLE); }
    BOOL ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
    void SetWindowText(LPCSTR lpszString) { ::SetWindowTextA(m_hWnd, lpszString); }
    void GetWindowText(CString& rString) const;
    BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
    void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE) {
        ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
    }
    void CenterWindow(CWnd* pAlternateOwner = nullptr);
    void GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
    void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
    void ClientToScreen(LPPOINT lpPoint) const { ::ClientToScreen(m_hWnd, lpPoint); }
    CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    CWnd* GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
    BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
    void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
    void InvalidateRect(LPCRECT lpRect, BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, lpRect, bErase); }
    CWnd* SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
    static CWnd* GetCapture() { return FromHandle(::GetCapture()); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::PostMessageA(m_hWnd, message, wParam, lParam);
    }
    HICON SetIcon(HICON hIcon, BOOL bBigIcon) {
        return (HICON)SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, (LPARAM)hIcon);
    }
    CMenu* GetSystemMenu(BOOL bRevert) const { return CMenu::FromHandle(::GetSystemMenu(m_hWnd, bRevert)); }
    // A modal message box owned by this window.
    int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK);

    // Default handlers that message maps name.
    void OnDestroy() { Default(); }
    void OnPaint() { Default(); }

    // WM_INITDIALOG from the dialog manager; dialogs initialise themselves here.
    // The result tells the dialog manager whether to set the focus.
    virtual BOOL HandleInitDialog() { return TRUE; }

    // Receives the messages of its window.
    static LRESULT CALLBACK WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // The entry point of every message this object's window receives.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Looks the message up in the map chain; FALSE when nothing handled it.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    // A control gets its own notifications (such as WM_DRAWITEM) back from
    // its parent here; TRUE when it handled them.
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void PreSubclassWindow() {}
    virtual void PostNcDestroy() {}

    WNDPROC m_pfnSuper;  // the window procedure that handles what we do not
    UINT m_nFlags;
    int m_nModalResult;

    static const FwMessageMap* GetThisMessageMap();
    const FwMessageMap* GetMessageMap() const override;

private:
    bool m_bTemporary;
    friend class CWndTemporaries;
    friend void AfxHookWindowCreate(CWnd* pWnd);
    friend BOOL AfxUnhookWindowCreate();
    friend LRESULT CALLBACK FwCbtHook(int nCode, WPARAM wParam, LPARAM lParam);
};

// Attaches the next window that this thread creates to pWnd and routes its
// messages through it (the window then gets WM_NCCREATE, WM_INITDIALOG...
// already in pWnd).
void AfxHookWindowCreate(CWnd* pWnd);
// Ends the creation hook; FALSE when a window was still pending.
BOOL AfxUnhookWindowCreate();
