/*
 * Supports tests with file access, a child process and a hook that records message boxes. SetUp
 * makes a directory under the system's temporary path and points TMP at it; TearDown puts TMP back
 * and has RemoveTree, built on ListDirectory, delete the directory. The catcher's constructor
 * clears the shared lists and installs CatcherHook, which fills g_boxes as boxes are activated;
 * Boxes returns a reference to that same list, so the next catcher empties it. Directory arguments
 * need a trailing backslash, because names are appended to them directly.
 */
#include "test_support.h"

#include <stdio.h>

namespace launcher_test {

std::string ReadWholeFile(const std::string& path) {
    std::string data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    fclose(f);
    return data;
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the expression so the file is closed even after a short write; its
    // result counts because buffered data may fail only when flushed.
    return fclose(f) == 0 && ok;
}

bool PathExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::string n = fd.cFileName;
        if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
}

std::string HostPathToWindows(const std::string& path) {
    std::string p = path;
    // An absolute host path gets the drive, so /src/a.exe becomes Z:\src\a.exe; a relative path
    // only has its slashes turned.
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

std::string ResourceBytes(UINT id, const char* type, WORD lang) {
    HMODULE h = GetModuleHandleA(nullptr);
    HRSRC r = FindResourceExA(h, type, MAKEINTRESOURCEA(id), lang);
    if (!r) return std::string();
    HGLOBAL g = LoadResource(h, r);
    const char* p = g ? (const char*)LockResource(g) : nullptr;
    // The size is passed because resource data has no terminator and may contain zero bytes.
    return p ? std::string(p, SizeofResource(h, r)) : std::string();
}

namespace {

void RemoveTree(const std::string& dir) {
    for (const std::string& n : ListDirectory(dir)) {
        std::string p = dir + n;
        DWORD a = GetFileAttributesA(p.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
            RemoveTree(p + "\\");
            RemoveDirectoryA(p.c_str());
        } else {
            // DeleteFileA refuses a read-only file, so the attributes are reset first.
            SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(p.c_str());
        }
    }
    RemoveDirectoryA(dir.c_str());
}

}  // namespace

void TempDirTest::SetUp() {
    char buf[MAX_PATH + 1] = {0};
    DWORD n = GetEnvironmentVariableA("TMP", buf, sizeof buf);
    m_hadTmp = n > 0 && n < sizeof buf;
    m_savedTmp = m_hadTmp ? buf : "";

    char base[MAX_PATH + 1] = {0};
    ASSERT_GT(GetTempPathA(sizeof base, base), 0u);
    static int counter = 0;
    char name[64];
    snprintf(name, sizeof name, "dravonel_test_%lu_%d\\", (unsigned long)GetCurrentProcessId(), ++counter);
    m_dir = std::string(base) + name;
    // The process id and counter keep names apart within a run; a directory left behind under a
    // reused process id is emptied here, as CreateDirectoryA fails on an existing one.
    RemoveTree(m_dir);
    ASSERT_TRUE(CreateDirectoryA(m_dir.c_str(), nullptr)) << m_dir;
    ASSERT_TRUE(SetEnvironmentVariableA("TMP", m_dir.c_str()));
    char check[MAX_PATH + 1] = {0};
    GetTempPathA(sizeof check, check);
    ASSERT_EQ(std::string(check), m_dir) << "the system's temporary directory must follow TMP";
}

void TempDirTest::TearDown() {
    SetEnvironmentVariableA("TMP", m_hadTmp ? m_savedTmp.c_str() : nullptr);
    // m_dir is still empty when SetUp stopped before naming it. RemoveTree("") would then list
    // "*", which is the current directory, and delete its contents.
    if (!m_dir.empty()) RemoveTree(m_dir);
}

RunningCopy::RunningCopy(const std::string& dir, const std::string& exeName) {
    m_path = dir + exeName;
    if (!CopyFileA(HostPathToWindows(DRAVONEL_SAMPLE_INSTALLER).c_str(), m_path.c_str(), FALSE)) return;
    std::string cmd = "\"" + m_path + "\" _Hold_";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    if (CreateProcessA(m_path.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &m_pi))
        m_started = true;
}

void RunningCopy::Stop() {
    if (!m_started) return;
    TerminateProcess(m_pi.hProcess, 0);
    // TerminateProcess returns before the process is gone, and its executable cannot be deleted
    // until then. Clearing m_started below lets the destructor call Stop again without closing the
    // handles twice.
    WaitForSingleObject(m_pi.hProcess, INFINITE);
    CloseHandle(m_pi.hProcess);
    CloseHandle(m_pi.hThread);
    m_started = false;
}

std::string LoadStringUtf8(UINT id) {
    const wchar_t* p = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself in p. That
    // text is not zero-terminated, so the returned length n must go with it.
    int n = LoadStringW(GetModuleHandleA(nullptr), id, (LPWSTR)&p, 0);
    if (n <= 0 || !p) return std::string();
    char buf[4096] = {0};
    WideCharToMultiByte(CP_UTF8, 0, p, n, buf, sizeof buf - 1, nullptr, nullptr);
    return buf;
}

namespace {

HHOOK g_hook = nullptr;
std::vector<CaughtMessageBox> g_boxes;
std::vector<HWND> g_seen;  // a box can be activated more than once

std::string WindowTextOf(HWND h) {
    wchar_t w[1024] = {0};
    GetWindowTextW(h, w, 1023);
    char a[4096] = {0};
    WideCharToMultiByte(CP_UTF8, 0, w, -1, a, sizeof a - 1, nullptr, nullptr);
    return a;
}

BOOL CALLBACK CollectText(HWND h, LPARAM lp) {
    auto* box = (CaughtMessageBox*)lp;
    char cls[32] = {0};
    GetClassNameA(h, cls, sizeof cls);
    if (lstrcmpiA(cls, "Static") == 0) {
        LONG style = GetWindowLongA(h, GWL_STYLE);
        if ((style & SS_TYPEMASK) == SS_ICON) {
            if (HICON icon = (HICON)SendMessageA(h, STM_GETICON, 0, 0)) box->icon = icon;
        } else {
            std::string t = WindowTextOf(h);
            if (!t.empty()) box->text = t;
        }
    }
    return TRUE;
}

LRESULT CALLBACK CatcherHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND h = (HWND)wParam;
        char cls[32] = {0};
        GetClassNameA(h, cls, sizeof cls);
        bool seen = false;
        for (HWND s : g_seen) seen = seen || s == h;
        // Takes only windows of the standard dialog class that have an OK button and no control
        // 1000; other dialogs are left alone.
        if (!seen && lstrcmpA(cls, "#32770") == 0 && GetDlgItem(h, IDOK) && !GetDlgItem(h, 1000)) {
            g_seen.push_back(h);
            CaughtMessageBox box{WindowTextOf(h), "", nullptr};
            EnumChildWindows(h, CollectText, (LPARAM)&box);
            g_boxes.push_back(box);
            // Posted, not sent: the box is still being activated, and the answer has to wait until
            // its own message loop runs.
            PostMessageA(h, WM_COMMAND, IDOK, 0);
        }
    }
    return CallNextHookEx(g_hook, code, wParam, lParam);
}

}  // namespace

MessageBoxCatcher::MessageBoxCatcher() {
    g_boxes.clear();
    g_seen.clear();
    g_hook = SetWindowsHookExA(WH_CBT, CatcherHook, nullptr, GetCurrentThreadId());
}

MessageBoxCatcher::~MessageBoxCatcher() {
    UnhookWindowsHookEx(g_hook);
    g_hook = nullptr;
}

const std::vector<CaughtMessageBox>& MessageBoxCatcher::Boxes() const {
    return g_boxes;
}

}  // namespace launcher_test
