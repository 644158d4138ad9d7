// An owner-drawn push button showing one of three bitmaps (normal, hover,
// pressed) with its text over it in a colour per state. It follows the mouse
// by taking the capture while the cursor is over it, shows its own cursor,
// and at its first drawing takes the size of its bitmap.
#pragma once

#include "framework/framework.h"

class CSkinButton : public CButton {
public:
    enum { StateNormal = 0, StateHover = 1, StatePressed = 2 };

    CSkinButton();
    ~CSkinButton() override;

    // Loads the three bitmap resources; always TRUE.
    BOOL SetBitmaps(UINT nNormalId, UINT nHoverId, UINT nPressedId);
    // Always TRUE.
    BOOL SetTextColors(COLORREF crNormal, COLORREF crHover, COLORREF crPressed);

    int GetState() const { return m_nState; }

protected:
    void PreSubclassWindow() override;
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;

    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnLButtonUp(UINT nFlags, CPoint point);
    void OnMouseMove(UINT nFlags, CPoint point);
    BOOL OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message);

    int m_nState;
    COLORREF m_crTextNormal;
    COLORREF m_crTextHover;
    COLORREF m_crTextPressed;
    int m_nPlacedX, m_nPlacedY;  // both 0 until the first drawing placed the button
    CBitmap* m_pBitmapNormal;
    CBitmap* m_pBitmapHover;
    CBitmap* m_pBitmapPressed;

    DECLARE_MESSAGE_MAP()

private:
    void ReleaseBitmaps();
    BOOL PointInside(CPoint point) const;
};
