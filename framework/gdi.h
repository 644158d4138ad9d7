// Wrappers of GDI objects and device contexts.
#pragma once

#include <windows.h>

#include "framework/geometry.h"

class CWnd;

class CGdiObject {
public:
    CGdiObject() : m_hObject(nullptr) {}
    virtual ~CGdiObject() { DeleteObject(); }
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    HGDIOBJ m_hObject;

    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    BOOL Attach(HGDIOBJ hObject);
    HGDIOBJ Detach();
    // Deletes the system object; FALSE when there was none.
    BOOL DeleteObject();
    int GetObject(int nCount, LPVOID lpObject) const;
};

class CBitmap : public CGdiObject {
public:
    // Loads bitmap resource nID from the module that holds it.
    BOOL LoadBitmap(UINT nID);
    int GetBitmap(BITMAP* pBitmap) const { return GetObject(sizeof(BITMAP), pBitmap); }
    operator HBITMAP() const { return (HBITMAP)m_hObject; }
};

class CDC {
public:
    CDC() : m_hDC(nullptr), m_bTemporary(false) {}
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC m_hDC;

    // A wrapper for a device context the caller owns; valid for the current
    // message only.
    static CDC* FromHandle(HDC hDC);
    // Selects hObject into hDC and returns the previous object in a
    // temporary wrapper (null when the selection failed).
    static CGdiObject* SelectGdiObject(HDC hDC, HGDIOBJ hObject);

    HDC GetSafeHdc() const { return m_hDC; }
    BOOL Attach(HDC hDC);
    HDC Detach();
    BOOL CreateCompatibleDC(CDC* pDC);
    BOOL DeleteDC();

    CBitmap* SelectObject(CBitmap* pBitmap);
    HGDIOBJ SelectObject(HGDIOBJ hObject) { return ::SelectObject(m_hDC, hObject); }
    BOOL BitBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, DWORD dwRop) {
        return ::BitBlt(m_hDC, x, y, nWidth, nHeight, pSrcDC ? pSrcDC->m_hDC : nullptr, xSrc, ySrc, dwRop);
    }
    int SetBkMode(int nMode) { return ::SetBkMode(m_hDC, nMode); }
    COLORREF SetTextColor(COLORREF cr) { return ::SetTextColor(m_hDC, cr); }
    int DrawText(LPCSTR lpszText, int nCount, LPRECT lpRect, UINT nFormat) {
        return ::DrawTextA(m_hDC, lpszText, nCount, lpRect, nFormat);
    }
    int SetROP2(int nDrawMode) { return ::SetROP2(m_hDC, nDrawMode); }
    BOOL FrameRgn(HRGN hRgn, HBRUSH hBrush, int nWidth, int nHeight) {
        return ::FrameRgn(m_hDC, hRgn, hBrush, nWidth, nHeight);
    }

private:
    bool m_bTemporary;
    friend class CDCTemporaries;
};

// Begins painting a window in its constructor and ends it in its destructor.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC() override;

    PAINTSTRUCT m_ps;

protected:
    HWND m_hWnd;
};
