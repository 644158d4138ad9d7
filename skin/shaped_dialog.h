// A dialog whose window is clipped to an outline read from a "REGION"
// resource, dragged by a press anywhere on its client area (an inverted
// outline follows the mouse, the window jumps at the release), and run
// modally by its own DoModal.
#pragma once

#include "framework/framework.h"

class CShapedDialog : public CDialog {
public:
    CShapedDialog(UINT nIDTemplate, CWnd* pParentWnd);
    ~CShapedDialog() override;

    // The modal result, or -1 when the template cannot be loaded or the run failed.
    int DoModal() override;
    // Call after setting m_nRegionId; always TRUE.
    BOOL OnInitDialog() override;

    // Inverts the outline of the window as it would stand with the cursor at
    // the screen point (x, y); drawing it twice in one place restores the screen.
    void DrawDragFrame(int x, int y);

protected:
    WORD m_nRegionId;  // REGION resource; set by the derived class
    HRGN m_hShapeRgn;  // outline in window coordinates; kept for the drags
    CDC m_dcScreen;    // the screen, while a drag is in progress
    BOOL m_bDragging;
    int m_nGrabX, m_nGrabY;                  // window corner to cursor at the press
    int m_nClientOffsetX, m_nClientOffsetY;  // client origin within the window
    int m_nLastX, m_nLastY;                  // where the outline was last drawn (screen)

    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnLButtonUp(UINT nFlags, CPoint point);
    void OnMouseMove(UINT nFlags, CPoint point);
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnPaint();

    DECLARE_MESSAGE_MAP()

private:
    void EndScreenDrawing();
};
