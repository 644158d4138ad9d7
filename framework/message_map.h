// Message maps: per-class tables from a message (or a command id) to a
// member handler. Each table names its base class's table, so a message
// without an entry goes on to the base class; the last table ends the chain.
//
// Usage:
//   class CMyDialog : public CDialog { ... DECLARE_MESSAGE_MAP() };
//   BEGIN_MESSAGE_MAP(CMyDialog, CDialog)
//       ON_WM_PAINT()
//       ON_BN_CLICKED(1000, OnSetup)
//   END_MESSAGE_MAP()
#pragma once

#include <windows.h>

#include "framework/geometry.h"

class CCmdTarget;

// Calls one handler: converts the target to the class that declared the map
// entry and the message's parameters to the handler's arguments.
typedef LRESULT (*FwThunk)(CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam);

struct FwMessageMapEntry {
    UINT nMessage;  // WM_COMMAND for command entries
    UINT nCode;     // notification code of command entries
    UINT nID;       // first and last command id of command entries
    UINT nLastID;
    FwThunk pfn;  // null ends a table
};

struct FwMessageMap {
    const FwMessageMap* (*pfnGetBaseMap)();  // null ends the chain
    const FwMessageMapEntry* pEntries;
};

#define DECLARE_MESSAGE_MAP()                       \
protected:                                          \
    static const FwMessageMap* GetThisMessageMap(); \
    virtual const FwMessageMap* GetMessageMap() const;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)            \
    const FwMessageMap* theClass::GetMessageMap() const { \
        return GetThisMessageMap();                       \
    }                                                     \
    const FwMessageMap* theClass::GetThisMessageMap() {   \
        using ThisClass [[maybe_unused]] = theClass;      \
        typedef baseClass TheBaseClass;                   \
        static const FwMessageMapEntry entries[] = {
#define END_MESSAGE_MAP()                                                        \
    { 0, 0, 0, 0, nullptr }                                                      \
    }                                                                            \
    ;                                                                            \
    static const FwMessageMap map = {&TheBaseClass::GetThisMessageMap, entries}; \
    return &map;                                                                 \
    }

#define FW_THUNK(call)                                                 \
    [](CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam) -> LRESULT { \
        ThisClass* pThis = static_cast<ThisClass*>(pTarget);           \
        (void)wParam;                                                  \
        (void)lParam;                                                  \
        call;                                                          \
    }

#define ON_COMMAND(id, fn)                                                     \
    { WM_COMMAND, 0, (UINT)(id), (UINT)(id), FW_THUNK(pThis->fn(); return 0) } \
    ,
#define ON_BN_CLICKED(id, fn)                                                           \
    { WM_COMMAND, BN_CLICKED, (UINT)(id), (UINT)(id), FW_THUNK(pThis->fn(); return 0) } \
    ,

#define ON_WM_PAINT()                                           \
    { WM_PAINT, 0, 0, 0, FW_THUNK(pThis->OnPaint(); return 0) } \
    ,
#define ON_WM_DESTROY()                                             \
    { WM_DESTROY, 0, 0, 0, FW_THUNK(pThis->OnDestroy(); return 0) } \
    ,
#define ON_WM_LBUTTONDOWN()                                                                             \
    { WM_LBUTTONDOWN, 0, 0, 0, FW_THUNK(pThis->OnLButtonDown((UINT)wParam, CPoint(lParam)); return 0) } \
    ,
#define ON_WM_LBUTTONUP()                                                                           \
    { WM_LBUTTONUP, 0, 0, 0, FW_THUNK(pThis->OnLButtonUp((UINT)wParam, CPoint(lParam)); return 0) } \
    ,
#define ON_WM_MOUSEMOVE()                                                                           \
    { WM_MOUSEMOVE, 0, 0, 0, FW_THUNK(pThis->OnMouseMove((UINT)wParam, CPoint(lParam)); return 0) } \
    ,
#define ON_WM_ERASEBKGND() \
    {WM_ERASEBKGND, 0, 0, 0, FW_THUNK(return pThis->OnEraseBkgnd(CDC::FromHandle((HDC)wParam)))},
#define ON_WM_SYSCOMMAND()                                                                    \
    { WM_SYSCOMMAND, 0, 0, 0, FW_THUNK(pThis->OnSysCommand((UINT)wParam, lParam); return 0) } \
    ,
#define ON_WM_QUERYDRAGICON() {WM_QUERYDRAGICON, 0, 0, 0, FW_THUNK(return (LRESULT)pThis->OnQueryDragIcon())},
#define ON_WM_SETCURSOR()   \
    {WM_SETCURSOR, 0, 0, 0, \
     FW_THUNK(return pThis->OnSetCursor(CWnd::FromHandle((HWND)wParam), LOWORD(lParam), HIWORD(lParam)))},
