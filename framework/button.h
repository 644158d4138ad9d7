// Push buttons; an owner-drawn one draws itself in DrawItem.
#pragma once

#include "framework/wnd.h"

class CButton : public CWnd {
public:
    CButton() {}
    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);

protected:
    // The parent hands WM_DRAWITEM back to the button.
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

    DECLARE_MESSAGE_MAP()
};
