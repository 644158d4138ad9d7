/*
 * Fills, searches and cuts a byte string held in m_str. LoadString and Format build their text in
 * a local buffer and hand it to m_str once it is complete. Searches return byte offsets, and Left
 * and Mid clamp offsets and counts outside the string instead of failing.
 */
#include "framework/fw_string.h"

#include "framework/app.h"

#include <mbctype.h>
#include <mbstring.h>
#include <stdarg.h>
#include <stdio.h>

BOOL CString::LoadString(UINT nID) {
    // Strings are stored in blocks of 16, and the resource lookup needs the block's number: for
    // nID 1000, 1000 >> 4 is 62, so block 63.
    HINSTANCE hInst = AfxFindResourceHandle(MAKEINTRESOURCEA((nID >> 4) + 1), (LPCSTR)RT_STRING);
    // LoadStringA truncates silently; grow until the text fits.
    for (int size = 256; size <= 65536; size *= 4) {
        std::string buf(size, '\0');
        int n = ::LoadStringA(hInst, nID, &buf[0], size);
        // A count of size - 1 means the buffer was filled and the text may be cut, so only a
        // smaller count is accepted.
        if (n < size - 1) {
            m_str.assign(buf.data(), n > 0 ? n : 0);
            return n > 0;
        }
    }
    m_str.clear();
    return FALSE;
}

void CString::Format(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // Measuring uses up an argument list, so the first pass runs on a copy and args stays fresh
    // for the second.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(NULL, 0, pszFormat, copy);
    va_end(copy);
    if (n < 0) {
        m_str.clear();
    } else {
        std::string buf(n + 1, '\0');
        vsnprintf(&buf[0], n + 1, pszFormat, args);
        buf.resize(n);
        m_str.swap(buf);
    }
    va_end(args);
}

void CString::MakeUpper() {
    for (size_t i = 0; i < m_str.size(); i++) {
        unsigned char c = (unsigned char)m_str[i];
        if (_ismbblead(c) && i + 1 < m_str.size()) {
            i++;
            continue;
        }
        if (c >= 'a' && c <= 'z')
            m_str[i] = (char)(c - 'a' + 'A');
        else if (c >= 0x80)
            m_str[i] = (char)(UINT_PTR)::CharUpperA((LPSTR)(UINT_PTR)c);
    }
}

int CString::Find(char ch) const {
    const unsigned char* s = (const unsigned char*)m_str.c_str();
    const unsigned char* p = _mbschr(s, (unsigned char)ch);
    return p ? (int)(p - s) : -1;
}

int CString::ReverseFind(char ch) const {
    const unsigned char* s = (const unsigned char*)m_str.c_str();
    const unsigned char* p = _mbsrchr(s, (unsigned char)ch);
    return p ? (int)(p - s) : -1;
}

CString CString::Left(int nCount) const {
    if (nCount < 0) nCount = 0;
    if (nCount > GetLength()) nCount = GetLength();
    return CString(m_str.c_str(), nCount);
}

CString CString::Mid(int nFirst) const {
    return Mid(nFirst, GetLength() - nFirst);
}

CString CString::Mid(int nFirst, int nCount) const {
    if (nFirst < 0) nFirst = 0;
    if (nFirst > GetLength()) nFirst = GetLength();
    if (nCount < 0) nCount = 0;
    // Example: "abcdef" with nFirst 4 and nCount 10 has 6 - 4 = 2 bytes left, so the result is
    // "ef".
    if (nCount > GetLength() - nFirst) nCount = GetLength() - nFirst;
    return CString(m_str.c_str() + nFirst, nCount);
}
