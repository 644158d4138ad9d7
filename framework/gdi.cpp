/*
 * Ties system graphics handles to C++ objects that delete them on destruction, unless Detach has
 * taken the handle out first. Handles that belong to someone else travel in ring-buffer wrappers
 * that release nothing. A bitmap selected into a device context has to be swapped out again,
 * through the wrapper SelectObject returned, before it is deleted.
 */
#include "framework/gdi.h"

#include "framework/app.h"
#include "framework/wnd.h"

BOOL CGdiObject::Attach(HGDIOBJ hObject) {
    if (!hObject) return FALSE;
    m_hObject = hObject;
    return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    return h;
}

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    // Detach runs before the system call, so the wrapper is empty whatever the result and the
    // destructor cannot delete twice.
    return ::DeleteObject(Detach());
}

int CGdiObject::GetObject(int nCount, LPVOID lpObject) const {
    return m_hObject ? ::GetObjectA(m_hObject, nCount, lpObject) : 0;
}

BOOL CBitmap::LoadBitmap(UINT nID) {
    HINSTANCE hInst = AfxFindResourceHandle(MAKEINTRESOURCEA(nID), (LPCSTR)RT_BITMAP);
    return Attach(::LoadBitmapA(hInst, MAKEINTRESOURCEA(nID)));
}

// Wrappers handed out by FromHandle and SelectGdiObject: a small ring, reused
// in turn. Callers use them within one message, long before the ring wraps.
class CDCTemporaries {
public:
    static CDC* DC(HDC hDC) {
        static CDC ring[8];
        static int next = 0;
        CDC* p = &ring[next];
        next = (next + 1) % 8;
        // Keeps ~CDC from deleting a device context that belongs to the caller.
        p->m_bTemporary = true;
        p->m_hDC = hDC;
        return p;
    }
    static CGdiObject* Object(HGDIOBJ h) {
        static TemporaryObject ring[8];
        static int next = 0;
        CGdiObject* p = &ring[next];
        next = (next + 1) % 8;
        p->m_hObject = h;
        return p;
    }

private:
    // Never deletes the system object it wraps.
    class TemporaryObject : public CBitmap {
    public:
        // Runs before ~CGdiObject, which then finds no handle to delete.
        ~TemporaryObject() override { m_hObject = nullptr; }
    };
};

CDC::~CDC() {
    if (!m_bTemporary && m_hDC) ::DeleteDC(m_hDC);
}

CDC* CDC::FromHandle(HDC hDC) {
    return hDC ? CDCTemporaries::DC(hDC) : nullptr;
}

CGdiObject* CDC::SelectGdiObject(HDC hDC, HGDIOBJ hObject) {
    if (!hDC || !hObject) return nullptr;
    HGDIOBJ hOld = ::SelectObject(hDC, hObject);
    if (!hOld || hOld == HGDI_ERROR) return nullptr;
    return CDCTemporaries::Object(hOld);
}

BOOL CDC::Attach(HDC hDC) {
    if (!hDC) return FALSE;
    m_hDC = hDC;
    return TRUE;
}

HDC CDC::Detach() {
    HDC h = m_hDC;
    m_hDC = nullptr;
    return h;
}

BOOL CDC::CreateCompatibleDC(CDC* pDC) {
    return Attach(::CreateCompatibleDC(pDC ? pDC->m_hDC : nullptr));
}

BOOL CDC::DeleteDC() {
    if (!m_hDC) return FALSE;
    return ::DeleteDC(Detach());
}

CBitmap* CDC::SelectObject(CBitmap* pBitmap) {
    if (!pBitmap) return nullptr;
    // The cast holds because the ring's wrappers derive from CBitmap.
    return static_cast<CBitmap*>(SelectGdiObject(m_hDC, pBitmap->m_hObject));
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd) {
    Attach(::BeginPaint(m_hWnd, &m_ps));
}

CPaintDC::~CPaintDC() {
    ::EndPaint(m_hWnd, &m_ps);
    // EndPaint has already released the context; emptying m_hDC keeps ~CDC from calling DeleteDC
    // on it.
    Detach();
}
