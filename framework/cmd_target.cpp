/*
 * Routes commands to handlers through chained message maps and counts nested wait cursors.
 * OnCmdMsg starts FindEntry at the map the virtual GetMessageMap returns, and the walk goes on
 * through the base maps until an entry fits. The wait-cursor count is shared by all CCmdTarget
 * objects, so every begin needs its end.
 */
#include "framework/cmd_target.h"

const FwMessageMap* CCmdTarget::GetThisMessageMap() {
    static const FwMessageMapEntry entries[] = {{0, 0, 0, 0, nullptr}};
    static const FwMessageMap map = {nullptr, entries};
    return &map;
}

const FwMessageMap* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

const FwMessageMapEntry* CCmdTarget::FindEntry(const FwMessageMap* pMap, UINT nMessage, UINT nCode,
                                               UINT nID) {
    for (; pMap; pMap = pMap->pfnGetBaseMap ? pMap->pfnGetBaseMap() : nullptr) {
        for (const FwMessageMapEntry* e = pMap->pEntries; e->pfn; e++) {
            if (e->nMessage != nMessage) continue;
            // A command entry covers nID to nLastID inclusive: with 100 to 109, 109 matches and
            // 110 does not. Other messages match on nMessage alone.
            if (nMessage == WM_COMMAND && (e->nCode != nCode || nID < e->nID || nID > e->nLastID)) continue;
            return e;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode) {
    const FwMessageMapEntry* e = FindEntry(GetMessageMap(), WM_COMMAND, (UINT)nCode, nID);
    if (!e) return FALSE;
    e->pfn(this, 0, 0);
    return TRUE;
}

namespace {
int g_nWaitCount = 0;
HCURSOR g_hCursorBeforeWait = nullptr;
}  // namespace

void CCmdTarget::BeginWaitCursor() {
    HCURSOR hWait = ::LoadCursorA(nullptr, (LPCSTR)IDC_WAIT);
    if (g_nWaitCount++ == 0)
        g_hCursorBeforeWait = ::SetCursor(hWait);
    else
        ::SetCursor(hWait);
}

void CCmdTarget::EndWaitCursor() {
    if (g_nWaitCount == 0) return;
    if (--g_nWaitCount == 0) {
        ::SetCursor(g_hCursorBeforeWait ? g_hCursorBeforeWait : ::LoadCursorA(nullptr, (LPCSTR)IDC_ARROW));
        g_hCursorBeforeWait = nullptr;
    }
}

void CCmdTarget::RestoreWaitCursor() {
    if (g_nWaitCount > 0) ::SetCursor(::LoadCursorA(nullptr, (LPCSTR)IDC_WAIT));
}
