/*
 * Clips the dialog's window to a region loaded in OnInitDialog, then runs its drags and its modal
 * loop. One copy of the region goes to the system and the other stays for drawing the drag
 * outline. The mouse handlers share the grab point, the last outline position and the screen's
 * context: a press opens the context and draws, a move erases and redraws, the release erases,
 * closes the context and moves the window. Because the outline is drawn by inversion, each one
 * must be erased at its own position before the grab point changes.
 */
#include "skin/shaped_dialog.h"

BEGIN_MESSAGE_MAP(CShapedDialog, CDialog)
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_MOUSEMOVE()
ON_WM_ERASEBKGND()
ON_WM_PAINT()
END_MESSAGE_MAP()

CShapedDialog::CShapedDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : CDialog(nIDTemplate, pParentWnd),
      m_nRegionId(0),
      m_hShapeRgn(nullptr),
      m_bDragging(FALSE),
      m_nGrabX(0),
      m_nGrabY(0),
      m_nClientOffsetX(0),
      m_nClientOffsetY(0),
      m_nLastX(0),
      m_nLastY(0) {}

CShapedDialog::~CShapedDialog() {
    // A window destroyed in mid-drag still holds the screen's context.
    if (m_dcScreen.m_hDC) ::ReleaseDC(nullptr, m_dcScreen.Detach());
}

BOOL CShapedDialog::OnInitDialog() {
    CDialog::OnInitDialog();

    HINSTANCE hInst = AfxGetInstanceHandle();
    HRSRC hRes = ::FindResourceA(hInst, MAKEINTRESOURCEA(m_nRegionId), "REGION");
    HGLOBAL hData = hRes ? ::LoadResource(hInst, hRes) : nullptr;
    const RGNDATA* pData = hData ? (const RGNDATA*)::LockResource(hData) : nullptr;
    // Without usable region data the window stays rectangular and m_hShapeRgn stays null, which
    // DrawDragFrame allows for.
    if (!pData) return TRUE;

    // Region data from the resource goes to the system only when its header
    // and rectangle count fit the resource's size.
    DWORD cbResource = ::SizeofResource(hInst, hRes);
    if (cbResource < sizeof(RGNDATAHEADER) || pData->rdh.dwSize != sizeof(RGNDATAHEADER) ||
        pData->rdh.iType != RDH_RECTANGLES ||
        pData->rdh.nCount > (cbResource - sizeof(RGNDATAHEADER)) / sizeof(RECT))
        return TRUE;
    // The header is 32 bytes and a RECT 16, so the header counts as two rectangles: 3 rectangles
    // give (3 + 2) * 16 = 80 bytes. The check above keeps this within the resource.
    DWORD cbData = (pData->rdh.nCount + 2) * 16;

    XFORM xf = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    // The data is turned into a region twice because SetWindowRgn takes over the one it gets,
    // while the drags still need one of their own.
    m_hShapeRgn = ::ExtCreateRegion(&xf, cbData, pData);
    HRGN hWindowRgn = ::ExtCreateRegion(&xf, cbData, pData);

    CRect rcWindow, rcClient;
    GetWindowRect(&rcWindow);
    GetClientRect(&rcClient);
    CPoint origin(0, 0);
    ClientToScreen(&origin);
    // A window region is measured from the window's corner, not from the client area. With the
    // window at screen x 100 and its client area at 108, the shift is 8.
    m_nClientOffsetX = origin.x - rcWindow.left;
    m_nClientOffsetY = origin.y - rcWindow.top;

    if (m_hShapeRgn) ::OffsetRgn(m_hShapeRgn, m_nClientOffsetX, m_nClientOffsetY);
    if (hWindowRgn) {
        ::OffsetRgn(hWindowRgn, m_nClientOffsetX, m_nClientOffsetY);
        // The system owns the region from here on.
        ::SetWindowRgn(m_hWnd, hWindowRgn, TRUE);
    }
    return TRUE;
}

void CShapedDialog::DrawDragFrame(int x, int y) {
    // CombineRgn needs an existing region as its target. Working on a copy keeps the shift to the
    // cursor from moving m_hShapeRgn itself.
    HRGN hRgn = ::CreateRectRgn(0, 0, 1, 1);
    if (m_hShapeRgn) {
        ::CombineRgn(hRgn, m_hShapeRgn, nullptr, RGN_COPY);
    } else {
        // No outline: the window's rectangle stands in for it.
        CRect rc;
        GetWindowRect(&rc);
        ::SetRectRgn(hRgn, 0, 0, rc.Width(), rc.Height());
    }
    ::OffsetRgn(hRgn, x - m_nGrabX, y - m_nGrabY);
    HBRUSH hBrush = ::CreateSolidBrush(RGB(0, 0, 255));
    // R2_NOT inverts the pixels already on the screen, so the brush's colour plays no part.
    m_dcScreen.SetROP2(R2_NOT);
    m_dcScreen.FrameRgn(hRgn, hBrush, 2, 2);
    ::DeleteObject(hBrush);
    ::DeleteObject(hRgn);
}

void CShapedDialog::EndScreenDrawing() {
    // Detach empties m_dcScreen, so a later call or the destructor finds nothing to release twice.
    if (m_dcScreen.m_hDC) ::ReleaseDC(nullptr, m_dcScreen.Detach());
}

void CShapedDialog::OnLButtonDown(UINT, CPoint point) {
    if (m_bDragging) {
        // The capture was lost mid-drag: take the old outline off the
        // screen before a new one starts.
        DrawDragFrame(m_nLastX, m_nLastY);
        EndScreenDrawing();
    }
    m_dcScreen.Attach(::GetDC(nullptr));
    // With a client offset of 8, a press at client x 50 gives a grab of 58; a cursor at screen x
    // 358 then puts the window's left edge at 300.
    m_nGrabX = m_nClientOffsetX + point.x;
    m_nGrabY = m_nClientOffsetY + point.y;
    m_bDragging = TRUE;
    SetCapture();
    CPoint pt = point;
    ClientToScreen(&pt);
    DrawDragFrame(pt.x, pt.y);
    m_nLastX = pt.x;
    m_nLastY = pt.y;
}

void CShapedDialog::OnMouseMove(UINT, CPoint point) {
    if (!m_bDragging) {
        Default();
        return;
    }
    CPoint pt = point;
    ClientToScreen(&pt);
    // Erase at the old position before overwriting it, or the old outline would stay on the
    // screen.
    DrawDragFrame(m_nLastX, m_nLastY);
    m_nLastX = pt.x;
    m_nLastY = pt.y;
    DrawDragFrame(pt.x, pt.y);
}

void CShapedDialog::OnLButtonUp(UINT, CPoint point) {
    if (!m_bDragging) {
        Default();
        return;
    }
    m_bDragging = FALSE;
    ::ReleaseCapture();
    // The outline stands at the last drawn point, which may differ from the release point. It goes
    // before the window moves, while the pixels under it are still the ones it inverted.
    DrawDragFrame(m_nLastX, m_nLastY);
    EndScreenDrawing();
    CPoint pt = point;
    ClientToScreen(&pt);
    SetWindowPos(nullptr, pt.x - m_nGrabX, pt.y - m_nGrabY, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(SW_SHOW);
}

BOOL CShapedDialog::OnEraseBkgnd(CDC*) {
    // The derived class paints the whole client area itself.
    return TRUE;
}

void CShapedDialog::OnPaint() {
    // Constructing the paint context validates the update region; without it the system would keep
    // sending WM_PAINT.
    CPaintDC dc(this);
}

int CShapedDialog::DoModal() {
    LPCDLGTEMPLATEA lpTemplate = m_lpDialogTemplate;
    HGLOBAL hTemplate = m_hDialogTemplate;
    HINSTANCE hInst = AfxGetResourceHandle();
    if (m_lpszTemplateName) {
        hInst = AfxFindResourceHandle(m_lpszTemplateName, (LPCSTR)RT_DIALOG);
        HRSRC hResource = ::FindResourceA(hInst, m_lpszTemplateName, (LPCSTR)RT_DIALOG);
        hTemplate = hResource ? ::LoadResource(hInst, hResource) : nullptr;
    }
    if (hTemplate) lpTemplate = (LPCDLGTEMPLATEA)::LockResource(hTemplate);
    if (!lpTemplate) return -1;

    HWND hWndOwner = PreModal();
    // PreModal installs the creation hook; it is set again inside the try, just before the dialog
    // is created.
    AfxUnhookWindowCreate();
    BOOL bEnableOwner = FALSE;
    // Only an owner that was enabled is disabled, so one disabled by other code is not enabled by
    // mistake afterwards.
    if (hWndOwner && ::IsWindowEnabled(hWndOwner)) {
        ::EnableWindow(hWndOwner, FALSE);
        bEnableOwner = TRUE;
    }

    try {
        AfxHookWindowCreate(this);
        if (CreateDlgIndirect(lpTemplate, CWnd::FromHandle(hWndOwner), hInst) &&
            (m_nFlags & WF_CONTINUEMODAL)) {
            // Not shown at idle time: the template makes the window visible.
            RunModalLoop((GetStyle() & DS_NOIDLEMSG) ? MLF_NOIDLEMSG : 0);
        }
        if (m_hWnd)
            SetWindowPos(nullptr, 0, 0, 0, 0,
                         SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    } catch (CException* e) {
        e->Delete();
        m_nModalResult = -1;
    }

    // The owner is enabled and activated before the dialog is destroyed; otherwise the system
    // could pass activation to some other window.
    if (bEnableOwner) ::EnableWindow(hWndOwner, TRUE);
    if (hWndOwner && ::GetActiveWindow() == m_hWnd) ::SetActiveWindow(hWndOwner);

    DestroyWindow();
    PostModal();
    return m_nModalResult;
}
