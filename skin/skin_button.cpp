/*
 * Draws a push button from its current state and keeps that state in step with the mouse. The
 * mouse handlers set m_nState and invalidate the button; DrawItem then picks the bitmap, text
 * colour and text position from it. Each mouse handler finally passes its message on through
 * Default, so the standard button still does its own click handling. SetBitmaps and SetTextColors
 * supply the look and should run before the first drawing, which also places and sizes the button.
 */
#include "skin/skin_button.h"

#include "resources/resource_ids.h"

namespace {

// Size of NONCLIENTMETRICSA without the field that newer systems appended;
// every version of the system accepts it.
const UINT kNonClientMetricsSize = 340;

// Takes the pointer by reference and nulls it, so releasing the same member again does nothing.
void DeleteBitmap(CBitmap*& pBitmap) {
    if (!pBitmap) return;
    pBitmap->DeleteObject();
    delete pBitmap;
    pBitmap = nullptr;
}

// The result is never null, even when loading fails; the object then holds no handle, which is why
// DrawItem tests m_hObject too. The caller owns it.
CBitmap* LoadFace(UINT nID) {
    CBitmap* pBitmap = new CBitmap;
    pBitmap->LoadBitmap(nID);
    return pBitmap;
}

}  // namespace

BEGIN_MESSAGE_MAP(CSkinButton, CButton)
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_MOUSEMOVE()
ON_WM_SETCURSOR()
END_MESSAGE_MAP()

CSkinButton::CSkinButton()
    : m_nState(StateNormal),
      m_crTextNormal(0),
      m_crTextHover(0),
      m_crTextPressed(0),
      m_nPlacedX(0),
      m_nPlacedY(0),
      m_pBitmapNormal(nullptr),
      m_pBitmapHover(nullptr),
      m_pBitmapPressed(nullptr) {}

CSkinButton::~CSkinButton() {
    ReleaseBitmaps();
}

void CSkinButton::ReleaseBitmaps() {
    DeleteBitmap(m_pBitmapNormal);
    DeleteBitmap(m_pBitmapPressed);
    DeleteBitmap(m_pBitmapHover);
}

BOOL CSkinButton::SetBitmaps(UINT nNormalId, UINT nHoverId, UINT nPressedId) {
    // A second set replaces the first instead of leaking it.
    ReleaseBitmaps();
    m_pBitmapNormal = LoadFace(nNormalId);
    m_pBitmapHover = LoadFace(nHoverId);
    m_pBitmapPressed = LoadFace(nPressedId);
    return TRUE;
}

// Nothing is invalidated here, so new colours appear at the next repaint.
BOOL CSkinButton::SetTextColors(COLORREF crNormal, COLORREF crHover, COLORREF crPressed) {
    m_crTextNormal = crNormal;
    m_crTextHover = crHover;
    m_crTextPressed = crPressed;
    return TRUE;
}

void CSkinButton::PreSubclassWindow() {
    // Owner-draw style makes the system ask for each drawing, and the framework routes that
    // request to DrawItem.
    ModifyStyle(0, BS_OWNERDRAW, 0);
    CButton::PreSubclassWindow();
}

BOOL CSkinButton::PointInside(CPoint point) const {
    CRect rc;
    GetClientRect(&rc);
    // PtInRect leaves out the right and bottom edges: in a button 80 wide, x 79 is inside and x 80
    // is not.
    return rc.PtInRect(point);
}

void CSkinButton::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) {
    CDC* pDC = CDC::FromHandle(lpDrawItemStruct->hDC);
    CBitmap* pFace = m_nState == StatePressed ? m_pBitmapPressed
                     : m_nState == StateHover ? m_pBitmapHover
                                              : m_pBitmapNormal;

    BITMAP bm = {};
    if (pFace && pFace->m_hObject) {
        CDC memDC;
        memDC.CreateCompatibleDC(pDC);
        CBitmap* pOld = memDC.SelectObject(pFace);
        pFace->GetBitmap(&bm);

        if (m_nPlacedX == 0 && m_nPlacedY == 0) {
            // The parent's window rectangle starts at its outer frame, so this
            // moves the button by the parent's client offset, once.
            CRect rcButton, rcParent;
            GetWindowRect(&rcButton);
            GetParent()->GetWindowRect(&rcParent);
            // For a button at client x 20, in a parent whose client area starts 8 pixels into its
            // window, this gives 28.
            int x = rcButton.left - rcParent.left;
            int y = rcButton.top - rcParent.top;
            MoveWindow(x, y, bm.bmWidth, bm.bmHeight, TRUE);
            m_nPlacedX = x;
            m_nPlacedY = y;
        }

        pDC->BitBlt(0, 0, bm.bmWidth, bm.bmHeight, &memDC, 0, 0, SRCCOPY);
        // A bitmap can be selected into only one context at a time and cannot be deleted while
        // selected, so the face is freed here for the next drawing and for ReleaseBitmaps.
        if (pOld) memDC.SelectObject(pOld->m_hObject);
        memDC.DeleteDC();
    } else {
        // A face is missing: draw a plain button so the text stays readable.
        CRect rc;
        GetClientRect(&rc);
        ::FillRect(pDC->m_hDC, &rc, ::GetSysColorBrush(COLOR_BTNFACE));
        ::DrawEdge(pDC->m_hDC, &rc, m_nState == StatePressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    }

    CString text;
    GetWindowText(text);
    NONCLIENTMETRICSA ncm = {};
    ncm.cbSize = kNonClientMetricsSize;
    ::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, kNonClientMetricsSize, &ncm, 0);
    LOGFONTA lf = ncm.lfMenuFont;
    // A negative height asks for characters 16 pixels high, not counting internal leading; the
    // rest of the font follows the system's menu font.
    lf.lfHeight = -16;
    HFONT hFont = ::CreateFontIndirectA(&lf);
    HGDIOBJ hOldFont = pDC->SelectObject(hFont);

    pDC->SetBkMode(TRANSPARENT);
    pDC->SetTextColor(m_nState == StatePressed ? m_crTextPressed
                      : m_nState == StateHover ? m_crTextHover
                                               : m_crTextNormal);
    CRect rcText;
    GetClientRect(&rcText);
    if (m_nState == StatePressed) rcText.OffsetRect(2, 2);
    pDC->DrawText(text, -1, &rcText, DT_CENTER | DT_VCENTER | DT_SINGLELINE);

    // The context outlives this call, and a font must not be deleted while it is still selected.
    pDC->SelectObject(hOldFont);
    ::DeleteObject(hFont);
}

void CSkinButton::OnLButtonDown(UINT, CPoint point) {
    if (PointInside(point)) {
        m_nState = StatePressed;
        Invalidate(TRUE);
    }
    Default();
}

void CSkinButton::OnLButtonUp(UINT, CPoint point) {
    m_nState = StateNormal;
    Invalidate(TRUE);
    if (PointInside(point)) {
        m_nState = StateHover;
        Invalidate(TRUE);
    }
    // Default comes last because the standard button sends its click notification from inside it,
    // so the parent's handler already sees the new state.
    Default();
}

void CSkinButton::OnMouseMove(UINT, CPoint point) {
    BOOL bInside = PointInside(point);
    // Capture makes moves outside the button arrive here too, which is how leaving is noticed.
    // While it is held, moves inside change nothing, so a pressed face stays pressed and there is
    // no repaint per move.
    if (bInside && !::GetCapture()) {
        m_nState = StateHover;
        SetCapture();
        Invalidate(TRUE);
    }
    // In a button 80 wide, a move from x 79 to x 80 ends up here: the state returns to normal and
    // the capture is given up, even with the mouse button still down.
    if (::GetCapture() && !bInside) {
        m_nState = StateNormal;
        ::ReleaseCapture();
        Invalidate(TRUE);
    }
    Default();
}

BOOL CSkinButton::OnSetCursor(CWnd*, UINT, UINT) {
    HINSTANCE hInst = AfxFindResourceHandle(MAKEINTRESOURCEA(IDC_SKIN_CURSOR), (LPCSTR)RT_GROUP_CURSOR);
    ::SetCursor(::LoadCursorA(hInst, MAKEINTRESOURCEA(IDC_SKIN_CURSOR)));
    // TRUE ends the handling, so the default processing does not put the class cursor back.
    return TRUE;
}
