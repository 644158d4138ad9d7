// End-to-end driver: starts Dravonel.exe, finds its dialog, presses its
// buttons with real mouse and keyboard input, reads and answers its message
// boxes and checks the files and processes that result. One scenario per
// run, so that CTest reports each one:
//
//   e2e_driver SCENARIO --launcher EXE --work DIR [--installer EXE] [--guide CHM]
//              [--handler EXE] [--installer-name NAME] [--expect FILE]
//
// --installer-name is the file name the launcher extracts its installer as
// (VELTA.exe unless it was built otherwise). --expect names a UTF-8 file of
// key=value lines, texts the screenshot scenario's windows must show:
// dialog.caption, button.setup, button.usermanual, button.exit,
// about.caption and any number of about.text (each a static text of the box).
//
// Every scenario gets a fresh temporary directory under DIR whose name has a
// blank in it, passed to the launcher through TMP and TEMP. Exit status 0
// when every check held.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/qvt.h"

namespace {

// --- reporting ---------------------------------------------------------------

int g_failures = 0;

// Flushes after each line, so that what was reported so far is not lost in a buffer when a run
// hangs and has to be killed.
void Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// Counts a failed condition and goes on; a caller whose later steps depend on it has to return by
// itself. The message arguments are evaluated only after the condition failed, so they may show
// values the condition filled in, as with `back` in ScenarioExports. The do/while makes it one
// statement, which the unbraced ifs of ScenarioScreenshot need.
#define CHECK(cond, ...)                                                  \
    do {                                                                  \
        if (!(cond)) {                                                    \
            ++g_failures;                                                 \
            std::printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            Note(__VA_ARGS__);                                            \
        }                                                                 \
    } while (0)

// The length -1 makes the conversion count the terminator too: L"A" gives n = 2, and the resize to
// n - 1 leaves one byte. An empty text returns early. The UTF-8 result is meant for messages.
std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(n - 1);
    return out;
}

// Converts from the ANSI code page, which is what the narrow argv and the ...A functions in this
// driver deliver. Texts from the --expect file need WideFromUtf8 instead.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], n);
    out.resize(n - 1);
    return out;
}

// --- files -------------------------------------------------------------------

bool Exists(const std::string& path) {
    // True for directories as well as files; a path whose attributes cannot be read counts as
    // absent.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Replaces the content of *data, but leaves it untouched when the file cannot be opened. An empty
// file gives true and an empty string. Binary mode keeps \r\n as it is, which the byte comparisons
// of extracted files depend on.
bool ReadAll(const std::string& path, std::string* data) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    data->clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data->append(buffer, n);
    std::fclose(f);
    return true;
}

// Replaces an existing file. fclose comes first in the result so that the file is closed even
// after a short write, and so that an error while flushing the last bytes is reported too.
bool WriteAll(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

// Returns bare names of files and subdirectories, without the path. A directory that is missing or
// cannot be listed gives the same empty result as an empty one.
std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        if (std::strcmp(found.cFileName, ".") && std::strcmp(found.cFileName, ".."))
            names.push_back(found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
}

// "(nothing)" stands for an empty list, so that a failure message still says what was found.
std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out.empty() ? "(nothing)" : out;
}

// Works from a complete list of names, so the search handle is closed before anything is deleted.
// Errors are ignored, and a directory that does not exist is simply skipped; this lets set-up code
// call it without asking first.
void RemoveTree(const std::string& dir) {
    for (const auto& name : ListDirectory(dir)) {
        std::string path = dir + "\\" + name;
        DWORD attributes = GetFileAttributesA(path.c_str());
        // A read-only file would refuse deletion, hence the reset. The attributes were fetched
        // before it because the directory bit is still needed for the choice below.
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            RemoveTree(path);
        else
            DeleteFileA(path.c_str());
    }
    RemoveDirectoryA(dir.c_str());
}

// Polls until the predicate holds; the limit only keeps a broken run from hanging.
bool WaitFor(const std::function<bool()>& ready, DWORD limitMs = 30000) {
    // The unsigned subtraction below stays right when the tick count wraps: a start of 0xFFFFFFF0
    // and a reading of 0x10 give 32 ms. The predicate is asked before the time is looked at, so
    // something that is already true succeeds even with a tiny limit.
    DWORD start = GetTickCount();
    while (!ready()) {
        if (GetTickCount() - start > limitMs) return false;
        Sleep(50);
    }
    return true;
}

// Parses the key=value lines of the last complete record in a log of
// "[launch]" / "end" records (the sample installer's and the help handler's).
std::vector<std::map<std::string, std::string>> ReadRecords(const std::string& path) {
    // Collects every complete record in file order. A missing file gives an empty list, which
    // callers that poll read as "nothing yet".
    std::vector<std::map<std::string, std::string>> records;
    std::string data;
    if (!ReadAll(path, &data)) return records;
    std::map<std::string, std::string> current;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        std::string line = data.substr(pos, end - pos);
        pos = end + 1;
        // The help handler writes \r\n in binary mode, so the \r is still there and would end up
        // in the values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A record enters the result only with its "end" line, so a poller never sees one that is
        // half written.
        if (line == "end") {
            records.push_back(current);
            current.clear();
        } else if (line != "[launch]") {
            size_t eq = line.find('=');
            // Split at the first '=', so a value may hold more of them: "cwd=C:\a=b" gives key
            // "cwd" and value "C:\a=b". A repeated key keeps its last value.
            if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return records;
}

// Ignores case, as Windows does for paths. It compares plain text, so two spellings of one path,
// such as its short and long form, count as different.
bool SameText(const std::string& a, const std::string& b) {
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

// --- options -----------------------------------------------------------------

struct Options {
    // An empty string means the option was not given. ScenarioSetup, ScenarioUserManual and
    // ScenarioScreenshot then leave out the comparison that needs it.
    std::string scenario, launcher, work, installer, guide, handler, expect;
    std::string installerName = "VELTA.exe";
};
// Filled by main before a scenario starts and only read from then on.
Options g_opt;

// Same steps as Wide, but the source is always UTF-8, whatever code page the system uses.
std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(n - 1);
    return out;
}

// The --expect file as (key, text) pairs, in file order.
std::vector<std::pair<std::string, std::wstring>> ExpectedTexts() {
    // A list of pairs and not a map, because the key about.text may occur several times and each
    // text has to be checked.
    std::vector<std::pair<std::string, std::wstring>> texts;
    std::string data;
    // No file named and a file that cannot be read both give an empty list; ScenarioScreenshot
    // tells them apart by looking at g_opt.expect.
    if (g_opt.expect.empty() || !ReadAll(g_opt.expect, &data)) return texts;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        // The last line counts even without a line end. pos then becomes size + 1, which ends the
        // loop.
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            texts.emplace_back(line.substr(0, eq), WideFromUtf8(line.substr(eq + 1)));
    }
    return texts;
}

// The launcher's own texts, in the language the launcher will pick.
HMODULE g_texts = nullptr;

// Needs g_texts, which main loads before any scenario. An id without a string leaves the zeroed
// buffer, so the result is empty; texts beyond 1023 characters are cut.
std::wstring Text(UINT id) {
    wchar_t buffer[1024] = {};
    LoadStringW(g_texts, id, buffer, 1024);
    return buffer;
}

// --- processes and windows -------------------------------------------------------

struct Launcher {
    // Both handles belong to this struct until Stop closes them. A null hProcess means that
    // nothing was started.
    PROCESS_INFORMATION process = {};
    // The main dialog, set by StartLauncher. Message boxes and the About box are recognised by
    // comparing with it.
    HWND dialog = nullptr;
    // Waiting with a limit of 0 only asks for the state: a timeout means the process has not ended
    // yet.
    bool Running() const { return WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT; }
};

std::wstring ClassOf(HWND w) {
    wchar_t name[256] = {};
    GetClassNameW(w, name, 256);
    return name;
}

// A failed call leaves the zeroed buffer alone, so a control that does not exist reads as an empty
// text and fails the comparison that follows. Texts are cut at 2047 characters.
std::wstring TextOf(HWND w) {
    wchar_t text[2048] = {};
    GetWindowTextW(w, text, 2048);
    return text;
}

// Carries the wanted process id into the EnumWindows callback and the matches out of it, through
// the callback's LPARAM.
struct DialogSearch {
    DWORD pid;
    std::vector<HWND> found;
};

// #32770 is the system's window class for dialogs, which message boxes share. The callers
// therefore have to tell the matches apart by owner, caption or handle. It returns TRUE
// throughout, as FALSE would stop the enumeration at the first match.
BOOL CALLBACK CollectDialog(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<DialogSearch*>(p);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == s->pid && IsWindowVisible(w) && ClassOf(w) == L"#32770") s->found.push_back(w);
    return TRUE;
}

// A snapshot of this moment: windows may appear or vanish right after it. The waiting functions
// call it again inside their predicates for that reason.
std::vector<HWND> DialogsOf(DWORD pid) {
    DialogSearch search{pid, {}};
    EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Success means that the main dialog was found and its handle stored. PrepareTemp has to run
// first, because the new process takes over the driver's environment, with TMP and TEMP in it.
bool StartLauncher(const std::string& exe, Launcher* launcher) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // Quoted because the path may hold blanks; without the quotes the command line would fall
    // apart at the first one. It is a string of its own since CreateProcess asks for a writable
    // buffer.
    std::string command = "\"" + exe + "\"";
    if (!CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, g_opt.work.c_str(),
                        &startup, &launcher->process)) {
        Note("cannot start %s (error %lu)", exe.c_str(), GetLastError());
        return false;
    }
    // Returns once the process waits for input, which does not yet prove that the dialog is
    // visible; the polling below does that.
    WaitForInputIdle(launcher->process.hProcess, 30000);
    // The main dialog is the launcher's unowned dialog whose caption is string 103.
    std::wstring caption = Text(103);
    // Also ends when the process has died, so a launcher that fails at start is reported at once
    // and not after 30 seconds. That is why the dialog handle is tested again after the wait.
    bool found = WaitFor([&] {
        for (HWND w : DialogsOf(launcher->process.dwProcessId))
            if (!GetWindow(w, GW_OWNER) && TextOf(w) == caption) launcher->dialog = w;
        return launcher->dialog != nullptr || !launcher->Running();
    });
    if (!found || !launcher->dialog) {
        Note("no dialog captioned \"%s\" appeared", Narrow(caption).c_str());
        return false;
    }
    // Give the skin its first paint: the buttons take their final place then.
    WaitFor([&] {
        RECT r;
        // Control ids used throughout: 1000 is Setup, 1001 UserManual and 1002 Exit.
        HWND setup = GetDlgItem(launcher->dialog, 1000);
        return setup && GetWindowRect(setup, &r) && r.right - r.left > 0;
    });
    Sleep(500);
    return true;
}

// False when the process is still running after limitMs; nothing is done to end it here.
bool WaitExit(Launcher* launcher, DWORD limitMs = 30000) {
    return WaitForSingleObject(launcher->process.hProcess, limitMs) == WAIT_OBJECT_0;
}

// Can be called in any state: a launcher that has ended only gets its handles closed, and one that
// was never started is left alone. The reset at the end makes a second call do nothing and keeps
// closed handles from being used again.
void Stop(Launcher* launcher) {
    if (launcher->process.hProcess) {
        if (launcher->Running()) {
            // Posted and not sent, so a launcher that no longer handles messages cannot block the
            // driver. It gets ten seconds to leave by itself before it is terminated.
            if (launcher->dialog) PostMessageW(launcher->dialog, WM_COMMAND, IDCANCEL, 0);
            if (!WaitExit(launcher, 10000)) TerminateProcess(launcher->process.hProcess, 99);
        }
        CloseHandle(launcher->process.hProcess);
        CloseHandle(launcher->process.hThread);
    }
    *launcher = Launcher();
}

// Real input: the cursor is moved and the button pressed, as a user would.
void MouseButton(DWORD flag) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    // Acts where the cursor is at the time. Press and release are separate calls so that
    // ScenarioDrag can move the cursor between them.
    input.mi.dwFlags = flag;
    SendInput(1, &input, sizeof input);
}

// SetCursorPos puts the cursor on the exact pixel; the injected move to the same point then adds a
// mouse event to the input stream, as a real device would. The pause gives the target time to
// handle each step of a drag.
void MoveCursor(int x, int y) {
    SetCursorPos(x, y);
    INPUT input = {};
    input.type = INPUT_MOUSE;
    // Absolute mouse coordinates run from 0 to 65535 across the primary screen, whatever its size.
    // On a screen 1920 pixels wide, x = 1919 becomes 65535 and x = 960 becomes 960 * 65535 / 1919,
    // rounded to 32785.
    input.mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
    input.mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &input, sizeof input);
    Sleep(30);
}

// Aims at the centre of the control in screen coordinates, so the control must be visible and not
// covered there. The pauses keep the move, the press and the release apart as separate events.
void Click(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MoveCursor((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    Sleep(100);
    MouseButton(MOUSEEVENTF_LEFTDOWN);
    Sleep(100);
    MouseButton(MOUSEEVENTF_LEFTUP);
    Sleep(100);
}

// Goes to whatever has the keyboard focus and leaves the foreground window alone. ScenarioAbout
// needs this while the system menu is open; PressKey would activate a window first.
void SendKey(WORD key) {
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof input[0]);
}

// Brings the target to the front before the key is sent, because injected keys go to the
// foreground window and not to a given handle. The pause lets the activation take effect.
void PressKey(HWND target, WORD key) {
    SetForegroundWindow(target);
    Sleep(200);
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof input[0]);
}

// What WaitMessageBox read from a box. The texts are copies and outlive the window; a null window
// means that no box was found.
struct MessageBoxSeen {
    HWND window = nullptr;
    std::wstring caption, text;
    std::vector<std::wstring> buttons;
    bool hasIcon = false;
};

// Called for each child window of the box. Hidden controls are passed over, so the number of
// buttons is what a user sees. Class names are compared without regard to case.
BOOL CALLBACK CollectBoxControl(HWND w, LPARAM p) {
    auto* b = reinterpret_cast<MessageBoxSeen*>(p);
    if (!IsWindowVisible(w)) return TRUE;
    std::wstring cls = ClassOf(w);
    if (lstrcmpiW(cls.c_str(), L"Button") == 0) b->buttons.push_back(TextOf(w));
    // The static type is a number in the low bits of the style and not a flag. SS_ICON is 3 while
    // centred text is 1 and right-aligned text is 2, so testing with SS_ICON alone would take
    // those for icons; masking with SS_TYPEMASK first leaves the number to compare.
    if (lstrcmpiW(cls.c_str(), L"Static") == 0 && (GetWindowLongW(w, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
        b->hasIcon = true;
    return TRUE;
}

// A message box: a dialog of the launcher owned by the main dialog.
bool WaitMessageBox(const Launcher& launcher, MessageBoxSeen* box, DWORD limitMs = 30000) {
    *box = MessageBoxSeen();
    // The owner test separates a message box from other dialogs of the process. A caller that
    // expects no box passes a short limit, since the whole limit is then spent waiting.
    bool found = WaitFor(
        [&] {
            for (HWND w : DialogsOf(launcher.process.dwProcessId))
                if (w != launcher.dialog && GetWindow(w, GW_OWNER) == launcher.dialog) box->window = w;
            return box->window != nullptr;
        },
        limitMs);
    if (!found) return false;
    // The window can be visible before its controls are filled, so they are read a little later.
    Sleep(200);
    box->caption = TextOf(box->window);
    wchar_t text[2048] = {};
    // The message of a message box is in the static control with the id 0xFFFF.
    GetDlgItemTextW(box->window, 0xFFFF, text, 2048);
    box->text = text;
    EnumChildWindows(box->window, CollectBoxControl, reinterpret_cast<LPARAM>(box));
    return true;
}

// Clicks with the real mouse first and waits up to ten seconds for the box to go. The caller must
// pass a box that was found, as the handle is used without a test.
void AnswerMessageBox(const MessageBoxSeen& box) {
    HWND ok = GetDlgItem(box.window, IDOK);
    // When no control has the id IDOK, the first button of the box is taken.
    if (!ok) ok = FindWindowExW(box.window, nullptr, L"Button", nullptr);
    Click(ok);
    if (!WaitFor([&] { return !IsWindow(box.window) || !IsWindowVisible(box.window); }, 10000)) {
        // Input did not reach it: press the button directly so the run can end.
        SendMessageW(ok, BM_CLICK, 0, 0);
    }
}

// Runs one box from start to end: waits for it, compares text and caption with the launcher's own
// strings, requires a single button and an icon, and answers it. The main dialog can be used again
// afterwards. A missing box is recorded as a failure and ends the function, as there is nothing
// left to read.
void ExpectMessageBox(const Launcher& launcher, UINT textId, UINT captionId, const char* what) {
    MessageBoxSeen box;
    bool seen = WaitMessageBox(launcher, &box);
    CHECK(seen, "%s: no message box appeared", what);
    if (!seen) return;
    CHECK(box.text == Text(textId), "%s: message \"%s\", expected string %u \"%s\"", what,
          Narrow(box.text).c_str(), textId, Narrow(Text(textId)).c_str());
    CHECK(box.caption == Text(captionId), "%s: caption \"%s\", expected string %u \"%s\"", what,
          Narrow(box.caption).c_str(), captionId, Narrow(Text(captionId)).c_str());
    CHECK(box.buttons.size() == 1, "%s: %u buttons, expected OK only", what,
          static_cast<unsigned>(box.buttons.size()));
    CHECK(box.hasIcon, "%s: the message box shows no icon", what);
    AnswerMessageBox(box);
    // No second message may follow (the archive-copy messages come before, never after).
    MessageBoxSeen extra;
    // Absence can only be shown by waiting, so each successful call takes at least these 1.5
    // seconds.
    CHECK(!WaitMessageBox(launcher, &extra, 1500), "%s: a further message \"%s\" / \"%s\"", what,
          Narrow(extra.caption).c_str(), Narrow(extra.text).c_str());
    // An unexpected second box is answered too; left open, it would block the caller's next clicks
    // on the main dialog.
    if (extra.window) AnswerMessageBox(extra);
}

// Looks for a process by file name, without path or case. When the process list cannot be taken
// the answer is false, which the WaitFor around it turns into another try.
bool ProcessRunning(const char* name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry = {};
    // Process32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32First(snapshot, &entry); more && !found;
         more = Process32Next(snapshot, &entry)) {
        // Reduces an entry that holds a path to its last part: "C:\x\VELTA.exe" is compared as
        // "VELTA.exe".
        const char* base = std::strrchr(entry.szExeFile, '\\');
        found = lstrcmpiA(base ? base + 1 : entry.szExeFile, name) == 0;
    }
    CloseHandle(snapshot);
    return found;
}

// --- scenario set-up ---------------------------------------------------------------

std::string g_temp;  // the launcher's temporary directory, with its trailing backslash

// A fresh temporary directory with a blank in its name, given to the launcher.
void PrepareTemp() {
    // With the work directory D:\w and the scenario "setup" this is "D:\w\setup temp". The
    // scenario is part of the name so that two scenarios do not share a directory.
    std::string dir = g_opt.work + "\\" + g_opt.scenario + " temp";
    // Files left by an earlier run would upset the checks that look for exactly the expected
    // files.
    RemoveTree(dir);
    CreateDirectoryA(dir.c_str(), nullptr);
    // Changes the driver's own environment, which a process started later inherits. It has no
    // effect on one that is already running, so this must come before StartLauncher.
    SetEnvironmentVariableA("TMP", dir.c_str());
    SetEnvironmentVariableA("TEMP", dir.c_str());
    char reported[MAX_PATH + 1] = {};
    // Asks Windows for the directory and does not just use the name, so the check below notices
    // when the variables were not accepted. The answer ends in a backslash, so file names are
    // appended directly and the scenarios cut off the last character where they need the bare
    // directory.
    GetTempPathA(sizeof reported, reported);
    g_temp = reported;
    CHECK(SameText(g_temp, dir + "\\"), "temporary directory is %s, expected %s\\", g_temp.c_str(),
          dir.c_str());
}

// One call per language in which the resource exists; LauncherWithPayload needs them all.
BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR p) {
    reinterpret_cast<std::vector<WORD>*>(p)->push_back(language);
    return TRUE;
}

// Every step runs only if the one before it succeeded, so a missing file, a missing resource and a
// failed load all end in false with *data unchanged. Mapping the image as data reads the resource
// without running any of its code.
bool ReadPayloadOf(const std::string& exe, WORD id, std::string* data) {
    HMODULE image = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = image ? FindResourceA(image, MAKEINTRESOURCEA(id), "ZIP") : nullptr;
    HGLOBAL loaded = found ? LoadResource(image, found) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    // Copied before the image is released, because the bytes lie inside its mapping.
    if (bytes) data->assign(bytes, SizeofResource(image, found));
    if (image) FreeLibrary(image);
    return bytes != nullptr;
}

bool ReadPayload(WORD id, std::string* data) {
    return ReadPayloadOf(g_opt.launcher, id, data);
}

// Gives the "ZIP" resource `id` of an image file the number `newId` by editing
// its entry in the resource directory, so that a lookup of `id` finds nothing.
// newId must keep the entries in ascending order (the loader searches them so).
bool RenumberPayload(const std::string& exe, WORD id, WORD newId) {
    // All edits are made in this copy in memory. The file is written once, after the entry was
    // found and changed, so a false from the search leaves it as it was.
    std::string image;
    if (!ReadAll(exe, &image) || image.size() < sizeof(IMAGE_DOS_HEADER)) return false;
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(&image[0]);
    if (static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > image.size()) return false;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(&image[dos->e_lfanew]);
    // This is an address in the loaded image, while the edit needs an offset in the file; the
    // section table below translates between them.
    DWORD rsrcRva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress;
    IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    size_t rsrc = 0;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER& sec = sections[i];
        // With a section at address 0x5000 stored at file offset 0x3200, a directory at 0x5010
        // lies at 0x3200 + 0x10 = 0x3210.
        if (rsrcRva >= sec.VirtualAddress && rsrcRva < sec.VirtualAddress + sec.SizeOfRawData)
            rsrc = sec.PointerToRawData + (rsrcRva - sec.VirtualAddress);
    }
    // 0 means that no section holds the directory.
    if (!rsrc || rsrc >= image.size()) return false;
    // Takes the file offset of a directory and returns its first entry and the number of entries.
    // Named and numbered entries stand in one array right behind the header, so both counts are
    // added. The pointers go into `image`, which must not change its size while they are in use.
    auto entries = [&](size_t dir) {
        auto* d = reinterpret_cast<IMAGE_RESOURCE_DIRECTORY*>(&image[dir]);
        return std::make_pair(reinterpret_cast<IMAGE_RESOURCE_DIRECTORY_ENTRY*>(d + 1),
                              static_cast<unsigned>(d->NumberOfNamedEntries + d->NumberOfIdEntries));
    };
    auto root = entries(rsrc);
    for (unsigned i = 0; i < root.second; ++i) {
        IMAGE_RESOURCE_DIRECTORY_ENTRY& type = root.first[i];
        // "ZIP" is a type with a name and not a number, so entries without the string flag cannot
        // be it.
        if (!type.NameIsString || !type.DataIsDirectory) continue;
        // Name and directory offsets are counted from the start of the resource directory and not
        // from the table that holds them, hence rsrc + here and below.
        auto* name = reinterpret_cast<IMAGE_RESOURCE_DIR_STRING_U*>(&image[rsrc + type.NameOffset]);
        // The stored name has a length and no terminator. The length is compared first so that
        // exactly three characters are read.
        if (name->Length != 3 || std::wstring(reinterpret_cast<wchar_t*>(name->NameString), 3) != L"ZIP")
            continue;
        auto ids = entries(rsrc + type.OffsetToDirectory);
        for (unsigned k = 0; k < ids.second; ++k) {
            if (!ids.first[k].NameIsString && ids.first[k].Id == id) {
                // Only the number changes; the language table and the data below the entry stay
                // where they are, so no other offset has to be adjusted.
                ids.first[k].Id = newId;
                return WriteAll(exe, image);
            }
        }
    }
    return false;
}

// A copy of the launcher whose "ZIP" resource id is missing (data null) or replaced.
bool LauncherWithPayload(WORD id, const std::string* data, const std::string& copy) {
    // Works on a copy, so the launcher under test keeps its payloads for the other scenarios.
    // FALSE lets it replace a copy from an earlier run.
    if (!CopyFileA(g_opt.launcher.c_str(), copy.c_str(), FALSE)) return false;
    std::string check;
    // A null pointer asks for a copy without the resource; the result counts only if reading the
    // old id now fails. This differs from a pointer to an empty string, which would be written as
    // data.
    if (!data) {
        // 144 becomes 143 and 145 becomes 146: the order of the entries stays.
        return RenumberPayload(copy, id, id == 144 ? 143 : 146) && !ReadPayloadOf(copy, id, &check);
    }
    // The languages come from the original launcher. The new bytes must go in under the same ones:
    // under another language they would be added beside the old payload, and a lookup could still
    // find the good one.
    HMODULE image = LoadLibraryExA(g_opt.launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    std::vector<WORD> languages;
    EnumResourceLanguagesA(image, "ZIP", MAKEINTRESOURCEA(id), CollectLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
    FreeLibrary(image);
    if (languages.empty()) {
        Note("the launcher has no ZIP resource %u", id);
        return false;
    }
    // FALSE keeps the other resources, such as the dialog and the strings, which the scenario
    // still needs.
    HANDLE update = BeginUpdateResourceA(copy.c_str(), FALSE);
    if (!update) return false;
    // These calls only collect the changes; EndUpdateResource writes them to the file. The
    // const_cast is there because the parameter is not const, and the payload is only read.
    for (WORD language : languages)
        UpdateResourceA(update, "ZIP", MAKEINTRESOURCEA(id), language, const_cast<char*>(data->data()),
                        static_cast<DWORD>(data->size()));
    // The copy must really carry the new bytes, or the test would prove nothing.
    return EndUpdateResourceA(update, FALSE) && ReadPayloadOf(copy, id, &check) && check == *data;
}

// Points the shell's "open" of .chm files at the recording handler while alive.
class ChmHandlerRegistration {
public:
    // Remembers the present default of .chm and then points it at a class of its own, so the
    // previous class is not altered. The object has to exist before the launcher is asked to open
    // a guide and must live until the last request was checked.
    explicit ChmHandlerRegistration(const std::string& log) {
        HKEY key;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ".chm", 0, KEY_READ, &key) == ERROR_SUCCESS) {
            char value[256] = {};
            // One byte less than the zeroed buffer, so the value is terminated even if it was
            // stored without a terminator.
            DWORD size = sizeof value - 1;
            if (RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) ==
                ERROR_SUCCESS)
                previous_ = value;
            RegCloseKey(key);
        }
        // Gives "HANDLER" "LOG" "%1", where the shell puts the file in place of %1. The handler
        // thus finds the log in argv[1] and the file in argv[2]. Each part is quoted because paths
        // may hold blanks.
        std::string command = "\"" + g_opt.handler + "\" \"" + log + "\" \"%1\"";
        ok_ = SetDefault(".chm", "DravonelE2E.chm") &&
              SetDefault("DravonelE2E.chm\\shell\\open\\command", command);
    }
    // Runs on every return from the scenario, including the early ones, so the association does
    // not stay behind.
    ~ChmHandlerRegistration() {
        if (!previous_.empty())
            SetDefault(".chm", previous_);
        else
            RegDeleteKeyA(HKEY_CLASSES_ROOT, ".chm");
        // From the innermost key outwards: RegDeleteKey refuses a key that still has subkeys.
        RegDeleteKeyA(HKEY_CLASSES_ROOT, "DravonelE2E.chm\\shell\\open\\command");
        RegDeleteKeyA(HKEY_CLASSES_ROOT, "DravonelE2E.chm\\shell\\open");
        RegDeleteKeyA(HKEY_CLASSES_ROOT, "DravonelE2E.chm\\shell");
        RegDeleteKeyA(HKEY_CLASSES_ROOT, "DravonelE2E.chm");
    }
    // False when either registry value could not be written. ScenarioUserManual checks it, as no
    // request could reach the log then.
    bool ok() const { return ok_; }

private:
    // Creates the whole path in one call, with the keys in between, and sets its unnamed value.
    // The size includes the terminator, as a REG_SZ value requires.
    static bool SetDefault(const char* path, const std::string& value) {
        HKEY key;
        if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return false;
        bool ok = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    // The default of .chm found by the constructor, put back by the destructor; empty when none
    // was read.
    std::string previous_;
    bool ok_ = false;
};

// String 103 serves twice: it is the Setup button's text here and the dialog's caption in
// StartLauncher. The strings are not in the order of the buttons: 1000, 1001 and 1002 show 103,
// 102 and 104.
void CheckButtonTexts(const Launcher& launcher) {
    CHECK(TextOf(GetDlgItem(launcher.dialog, 1000)) == Text(103), "Setup button reads \"%s\"",
          Narrow(TextOf(GetDlgItem(launcher.dialog, 1000))).c_str());
    CHECK(TextOf(GetDlgItem(launcher.dialog, 1001)) == Text(102), "UserManual button reads \"%s\"",
          Narrow(TextOf(GetDlgItem(launcher.dialog, 1001))).c_str());
    CHECK(TextOf(GetDlgItem(launcher.dialog, 1002)) == Text(104), "Exit button reads \"%s\"",
          Narrow(TextOf(GetDlgItem(launcher.dialog, 1002))).c_str());
}

// --- scenarios -------------------------------------------------------------------

// Setup extracts the installer, starts it with the quoted path and _Install_ in
// the temporary directory, and the launcher ends.
void ScenarioSetup() {
    PrepareTemp();
    Launcher launcher;
    if (!StartLauncher(g_opt.launcher, &launcher)) {
        ++g_failures;
        return;
    }
    CheckButtonTexts(launcher);
    Click(GetDlgItem(launcher.dialog, 1000));
    // Nothing else is clicked, so the launcher has to end by itself after a successful Setup.
    CHECK(WaitExit(&launcher), "the launcher is still running after Setup");
    std::string log = g_temp + "VELTA_launch.txt";
    std::vector<std::map<std::string, std::string>> records;
    // The installer is a process of its own and may write its record after the launcher has ended,
    // hence the polling. The assignment inside the predicate keeps the last result for the checks
    // below.
    bool started = WaitFor([&] { return !(records = ReadRecords(log)).empty(); });
    CHECK(started, "the installer never recorded a start in %s", log.c_str());
    if (started) {
        CHECK(records.size() == 1, "the installer started %u times", static_cast<unsigned>(records.size()));
        auto& r = records.front();
        std::string installer = g_temp + g_opt.installerName;
        // For example "D:\w\setup temp\VELTA.exe" _Install_ with the quotes around the path. The
        // blank in the directory makes missing quotes visible: the path would be split and argc
        // would no longer be 2.
        std::string expectedCommand = "\"" + installer + "\" _Install_";
        CHECK(SameText(r["cmdline"], expectedCommand), "command line [%s], expected [%s]",
              r["cmdline"].c_str(), expectedCommand.c_str());
        CHECK(r["argc"] == "2", "installer saw %s arguments", r["argc"].c_str());
        CHECK(SameText(r["argv[0]"], installer), "argv[0] = [%s]", r["argv[0]"].c_str());
        CHECK(r["argv[1]"] == "_Install_", "argv[1] = [%s]", r["argv[1]"].c_str());
        // Without the trailing backslash, the form in which the record gives the working
        // directory.
        std::string cwd = g_temp.substr(0, g_temp.size() - 1);
        CHECK(SameText(r["cwd"], cwd), "working directory [%s], expected [%s]", r["cwd"].c_str(),
              cwd.c_str());
    }
    std::string extracted, original;
    CHECK(ReadAll(g_temp + g_opt.installerName, &extracted), "no %s in %s", g_opt.installerName.c_str(),
          g_temp.c_str());
    // Without --installer there is nothing to compare with, and only the presence of the extracted
    // file is checked.
    if (!g_opt.installer.empty()) {
        CHECK(ReadAll(g_opt.installer, &original), "cannot read %s", g_opt.installer.c_str());
        CHECK(extracted == original, "the extracted installer (%u bytes) differs from %s (%u bytes)",
              static_cast<unsigned>(extracted.size()), g_opt.installer.c_str(),
              static_cast<unsigned>(original.size()));
    }
    CHECK(Exists(g_temp + "KWZA1.dat"), "the archive copy KWZA1.dat is not in the temporary directory");
    Stop(&launcher);
}

// Setup while a process named VELTA.exe runs: message 109 / 110, nothing extracted.
void ScenarioSetupWhileRunning() {
    // The holder runs in a directory of its own, so whatever it writes does not show up in the
    // temporary directory that has to stay empty.
    std::string holderDir = g_opt.work + "\\holder";
    RemoveTree(holderDir);
    CreateDirectoryA(holderDir.c_str(), nullptr);
    // The name is what matters here: the process list is searched for VELTA.exe, wherever the file
    // lies.
    std::string holder = holderDir + "\\VELTA.exe";
    CHECK(CopyFileA(g_opt.installer.c_str(), holder.c_str(), FALSE), "cannot copy the sample installer");
    // Created before the holder starts, so the named event is there from its first moment. It is
    // manual-reset and stays set once the checks are over.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "VeltaSampleInstallerRelease");
    // For the holder only; PrepareTemp sets both variables again before the launcher starts. The
    // order of the two starts must therefore stay.
    SetEnvironmentVariableA("TMP", holderDir.c_str());
    SetEnvironmentVariableA("TEMP", holderDir.c_str());
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION held = {};
    std::string command = "\"" + holder + "\" _Hold_";
    CHECK(CreateProcessA(holder.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, holderDir.c_str(),
                         &startup, &held),
          "cannot start the holding installer");
    // Setup must not be clicked before the process can be seen, or the launcher would rightly find
    // nothing and go ahead.
    CHECK(WaitFor([] { return ProcessRunning("VELTA.exe"); }), "VELTA.exe does not show in the process list");

    PrepareTemp();
    Launcher launcher;
    if (StartLauncher(g_opt.launcher, &launcher)) {
        Click(GetDlgItem(launcher.dialog, 1000));
        ExpectMessageBox(launcher, 109, 110, "Setup while VELTA.exe runs");
        CHECK(launcher.Running() && IsWindowVisible(launcher.dialog),
              "the dialog closed after a refused Setup");
        // Listed after the message was answered and before Exit, so it shows what the refused
        // command itself left behind.
        std::vector<std::string> left = ListDirectory(g_temp.substr(0, g_temp.size() - 1));
        CHECK(left.empty(), "a refused Setup left files in the temporary directory: %s", Join(left).c_str());
        Click(GetDlgItem(launcher.dialog, 1002));
        CHECK(WaitExit(&launcher), "Exit did not end the launcher");
    } else {
        ++g_failures;
    }
    // Also right when the launcher did not start. It comes before the holder is released, so
    // VELTA.exe stays in the process list for as long as the launcher runs.
    Stop(&launcher);
    SetEvent(release);
    // Null when the holder could not be started; then there is nothing to wait for or close.
    if (held.hProcess) {
        WaitForSingleObject(held.hProcess, 10000);
        CloseHandle(held.hProcess);
        CloseHandle(held.hThread);
    }
    CloseHandle(release);
}

// A launcher whose payload is missing or damaged reports it and starts nothing.
void PayloadFailure(WORD id, const std::string* payload, const char* label, bool guide) {
    // The label goes into the names of the copy and the log and into every message, so each kind
    // of damage keeps its own files. `guide` chooses the button to press, the message to expect
    // and the file that must not appear.
    std::string copy = g_opt.work + "\\Dravonel-" + label + ".exe";
    bool made = LauncherWithPayload(id, payload, copy);
    CHECK(made, "cannot make the launcher copy %s", copy.c_str());
    // Without the altered copy the remaining checks would have nothing to run against.
    if (!made) return;
    PrepareTemp();
    std::string handlerLog = g_opt.work + "\\" + label + "-chm.log";
    // The log must not exist beforehand, since its absence at the end shows that the shell was not
    // asked to open anything.
    DeleteFileA(handlerLog.c_str());
    // Registered in the installer cases too, so that a guide opened by mistake would be recorded
    // there as well.
    ChmHandlerRegistration registration(handlerLog);
    Launcher launcher;
    if (!StartLauncher(copy, &launcher)) {
        ++g_failures;
        return;
    }
    Click(GetDlgItem(launcher.dialog, guide ? 1001 : 1000));
    ExpectMessageBox(launcher, guide ? 108 : 105, 106, label);
    CHECK(launcher.Running() && IsWindowVisible(launcher.dialog), "%s: the dialog closed", label);
    const char* target = guide ? "Pelorix_UserGuide.chm" : "VELTA.exe";
    CHECK(!Exists(g_temp + target), "%s: %s was left in the temporary directory", label, target);
    CHECK(!Exists(g_temp + "VELTA_launch.txt"), "%s: the installer was started", label);
    CHECK(!Exists(handlerLog), "%s: the shell was asked to open a guide", label);
    std::vector<std::string> left = ListDirectory(g_temp.substr(0, g_temp.size() - 1));
    for (const auto& name : left) {
        bool expected = name == "KWZA1.dat";  // the archive copy stays, as after every command
        CHECK(expected, "%s: unexpected file %s in the temporary directory", label, name.c_str());
    }
    Click(GetDlgItem(launcher.dialog, 1002));
    CHECK(WaitExit(&launcher), "%s: Exit did not end the launcher", label);
    Stop(&launcher);
}

void ScenarioPayloads() {
    std::string installer;
    CHECK(ReadPayload(144, &installer), "cannot read the installer archive from the launcher");
    // Guarantees that the damaged versions below differ from the original and that the 16 flipped
    // bytes lie inside it: with 200 bytes they are numbers 100 to 115.
    if (installer.size() < 200) {
        CHECK(false, "the installer archive is only %u bytes", static_cast<unsigned>(installer.size()));
        return;
    }
    PayloadFailure(144, nullptr, "installer-missing", false);
    // Keeps the first two thirds: 900 bytes become 600, so the beginning is intact and the end is
    // missing.
    std::string truncated = installer.substr(0, installer.size() * 2 / 3);
    PayloadFailure(144, &truncated, "installer-truncated", false);
    std::string flipped = installer;
    // Changes 16 bytes in the middle and leaves the size alone. An XOR with a value other than 0
    // alters each byte it touches, whatever it was, so the damage is certain.
    for (size_t i = flipped.size() / 2; i < flipped.size() / 2 + 16; ++i) flipped[i] ^= 0x5A;
    PayloadFailure(144, &flipped, "installer-flipped", false);
    PayloadFailure(145, nullptr, "guide-missing", true);
    std::string guide;
    CHECK(ReadPayload(145, &guide), "cannot read the guide archive from the launcher");
    if (guide.size() > 200) {
        std::string cut = guide.substr(0, guide.size() / 2);
        PayloadFailure(145, &cut, "guide-truncated", true);
    }
}

// UserManual asks the shell to open the extracted guide; the dialog stays open.
void ScenarioUserManual() {
    PrepareTemp();
    std::string log = g_opt.work + "\\usermanual-chm.log";
    // The requests are counted from an empty log, so records of an earlier run must go.
    DeleteFileA(log.c_str());
    ChmHandlerRegistration registration(log);
    CHECK(registration.ok(), "cannot register the .chm handler");
    Launcher launcher;
    if (!StartLauncher(g_opt.launcher, &launcher)) {
        ++g_failures;
        return;
    }
    std::string guidePath = g_temp + "Pelorix_UserGuide.chm";
    // The second press finds the guide already extracted, and shows that the button still works
    // after the first. The log is not cleared in between, so it should hold exactly `press`
    // records each time.
    for (unsigned press = 1; press <= 2; ++press) {
        Click(GetDlgItem(launcher.dialog, 1001));
        std::vector<std::map<std::string, std::string>> requests;
        // Waits for at least that many, so a surplus request ends the wait and is reported by the
        // equality check below, not by a timeout.
        bool asked = WaitFor([&] { return (requests = ReadRecords(log)).size() >= press; });
        CHECK(asked, "press %u: the shell was not asked to open the guide", press);
        if (asked) {
            CHECK(requests.size() == press, "press %u: %u open requests", press,
                  static_cast<unsigned>(requests.size()));
            // The last record belongs to this press, as the handler appends to the log.
            CHECK(SameText(requests.back()["file"], guidePath),
                  "press %u: the shell opened [%s], expected [%s]", press, requests.back()["file"].c_str(),
                  guidePath.c_str());
        }
        std::string extracted, original;
        CHECK(ReadAll(guidePath, &extracted), "press %u: no guide in the temporary directory", press);
        if (!g_opt.guide.empty()) {
            CHECK(ReadAll(g_opt.guide, &original) && extracted == original,
                  "press %u: the extracted guide differs from %s", press, g_opt.guide.c_str());
        }
        // Leaves time for a late reaction: a dialog that closes shortly after the request would
        // otherwise go unnoticed.
        Sleep(500);
        CHECK(launcher.Running() && IsWindowVisible(launcher.dialog), "press %u: the dialog closed", press);
        MessageBoxSeen box;
        CHECK(!WaitMessageBox(launcher, &box, 1000), "press %u: unexpected message \"%s\"", press,
              Narrow(box.text).c_str());
        // Answered even though it is a failure already, so that the box does not block the next
        // press.
        if (box.window) AnswerMessageBox(box);
    }
    Click(GetDlgItem(launcher.dialog, 1002));
    CHECK(WaitExit(&launcher), "Exit did not end the launcher");
    Stop(&launcher);
}

// Exit, Escape and Close each end the launcher and leave the temporary directory alone.
void ScenarioEnd(const char* how) {
    // `how` is the scenario name itself: "exit" clicks the button, "escape" presses the key, and
    // any other word, in practice "close", takes the last branch.
    PrepareTemp();
    // With one known file in place, the check at the end notices both a file that was added and
    // one that was removed.
    std::string marker = g_temp + "untouched.txt";
    WriteAll(marker, "left by the test");
    Launcher launcher;
    if (!StartLauncher(g_opt.launcher, &launcher)) {
        ++g_failures;
        return;
    }
    if (std::strcmp(how, "exit") == 0) {
        Click(GetDlgItem(launcher.dialog, 1002));
    } else if (std::strcmp(how, "escape") == 0) {
        PressKey(launcher.dialog, VK_ESCAPE);
    } else {
        // The same command that a window's own close button sends.
        PostMessageW(launcher.dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    CHECK(WaitExit(&launcher), "%s did not end the launcher", how);
    std::vector<std::string> left = ListDirectory(g_temp.substr(0, g_temp.size() - 1));
    CHECK(left.size() == 1 && left[0] == "untouched.txt", "%s changed the temporary directory: %s", how,
          Join(left).c_str());
    Stop(&launcher);
}

// Takes any dialog of the process besides the main one and does not look at its caption, so the
// caller has to check what it got. Null means that none appeared in time, which ScenarioAbout also
// uses to show that a command opens nothing.
HWND WaitAboutBox(const Launcher& launcher, DWORD limitMs) {
    HWND about = nullptr;
    WaitFor(
        [&] {
            for (HWND w : DialogsOf(launcher.process.dwProcessId))
                if (w != launcher.dialog) about = w;
            return about != nullptr;
        },
        limitMs);
    return about;
}

// Takes hidden texts as well, unlike CollectBoxControl.
BOOL CALLBACK CollectStaticText(HWND w, LPARAM p) {
    if (lstrcmpiW(ClassOf(w).c_str(), L"Static") == 0)
        reinterpret_cast<std::vector<std::wstring>*>(p)->push_back(TextOf(w));
    return TRUE;
}

std::vector<std::wstring> StaticTexts(HWND dialog) {
    std::vector<std::wstring> texts;
    EnumChildWindows(dialog, CollectStaticText, reinterpret_cast<LPARAM>(&texts));
    return texts;
}

// The system menu's About entry (command 0x0010; any id up to 0x001F) opens the
// modal About box; other commands do not.
void ScenarioAbout() {
    PrepareTemp();
    Launcher launcher;
    if (!StartLauncher(g_opt.launcher, &launcher)) {
        ++g_failures;
        return;
    }
    // First as a user would: Alt+Space opens the system menu; its last entry
    // (Up from the first wraps to it) is About. Then the command ids directly.
    for (WPARAM command : {WPARAM(0), WPARAM(0x0010), WPARAM(0x001F)}) {
        // 0 is not sent as a command; it marks the round that goes through the keyboard.
        if (command == 0) {
            SetForegroundWindow(launcher.dialog);
            Sleep(200);
            INPUT keys[4] = {};
            // Alt down, Space down, Space up, Alt up: the first two entries are presses and the
            // last two releases, which is what i >= 2 decides below. Alt has to be held around the
            // whole Space stroke.
            WORD codes[4] = {VK_MENU, VK_SPACE, VK_SPACE, VK_MENU};
            for (int i = 0; i < 4; ++i) {
                keys[i].type = INPUT_KEYBOARD;
                keys[i].ki.wVk = codes[i];
                keys[i].ki.dwFlags = (i >= 2) ? KEYEVENTF_KEYUP : 0;
            }
            SendInput(4, keys, sizeof keys[0]);
            Sleep(500);
            SendKey(VK_UP);
            Sleep(300);
            SendKey(VK_RETURN);
        } else {
            // Posted because the About box is modal: a sent message would return only once the box
            // is closed, and the driver is the one that closes it.
            PostMessageW(launcher.dialog, WM_SYSCOMMAND, command, 0);
        }
        HWND about = WaitAboutBox(launcher, 10000);
        CHECK(about, "%s opened no About box",
              command ? (command == 0x0010 ? "system command 0x0010" : "system command 0x001F")
                      : "the last entry of the system menu");
        // The other ways to open the box are still tried.
        if (!about) continue;
        CHECK(TextOf(about) == L"\u95dc\u65bc Dravonel", "About box caption \"%s\"",
              Narrow(TextOf(about)).c_str());
        bool version = false;
        for (const auto& t : StaticTexts(about)) version = version || t == L"Dravonel Version 1.0";
        CHECK(version, "the About box does not say \"Dravonel Version 1.0\"");
        // A modal box disables its owner, so an enabled main dialog would mean that the box is not
        // modal.
        CHECK(!IsWindowEnabled(launcher.dialog), "the main dialog stays enabled under the About box");
        Click(GetDlgItem(about, IDOK));
        CHECK(WaitFor([&] { return !IsWindow(about) || !IsWindowVisible(about); }, 10000),
              "the About box's OK did not close it");
        // Checked apart from the closing of the box: the next round and the final click on Exit
        // need a main dialog that takes input again.
        CHECK(WaitFor([&] { return IsWindowEnabled(launcher.dialog) != FALSE; }, 5000),
              "the main dialog is still disabled after the About box");
    }
    // Windows reserves the low four bits of a system command, so 0x001F masked with 0xFFF0 is
    // still 0x0010, while 0x0020 is the first id that is a different command.
    PostMessageW(launcher.dialog, WM_SYSCOMMAND, 0x0020, 0);
    HWND stray = WaitAboutBox(launcher, 1500);
    CHECK(!stray, "system command 0x0020 opened a dialog \"%s\"", Narrow(TextOf(stray)).c_str());
    CHECK(launcher.Running(), "the launcher ended during the About box checks");
    Click(GetDlgItem(launcher.dialog, 1002));
    CHECK(WaitExit(&launcher), "Exit did not end the launcher");
    Stop(&launcher);
}

// A drag on the client area (away from the buttons) moves the window by the drag distance.
void ScenarioDrag() {
    PrepareTemp();
    Launcher launcher;
    if (!StartLauncher(g_opt.launcher, &launcher)) {
        ++g_failures;
        return;
    }
    RECT before;
    GetWindowRect(launcher.dialog, &before);
    // In client coordinates, converted to the screen below. The point has to stay clear of the
    // buttons, or the press would go to one of them.
    POINT grab = {40, 60};
    ClientToScreen(launcher.dialog, &grab);
    const int dx = -90, dy = 70;
    MoveCursor(grab.x, grab.y);
    MouseButton(MOUSEEVENTF_LEFTDOWN);
    Sleep(100);
    // Each position is computed from the starting point, so rounding does not add up. Step 3 is
    // (-27, +21), and step 10 is exactly (-90, +70), the distance checked below.
    for (int step = 1; step <= 10; ++step) MoveCursor(grab.x + dx * step / 10, grab.y + dy * step / 10);
    Sleep(100);
    MouseButton(MOUSEEVENTF_LEFTUP);
    RECT after = before;
    WaitFor(
        [&] {
            GetWindowRect(launcher.dialog, &after);
            return after.left != before.left || after.top != before.top;
        },
        5000);
    CHECK(after.left - before.left == dx && after.top - before.top == dy,
          "the window moved by (%ld, %ld), the drag by (%d, %d)", after.left - before.left,
          after.top - before.top, dx, dy);
    CHECK(after.right - after.left == before.right - before.left &&
              after.bottom - after.top == before.bottom - before.top,
          "the drag changed the window's size");
    // A press and release without motion leaves the window where it is.
    POINT still = {40, 60};
    // Converted anew, since the window has moved and the first screen position no longer matches
    // this client point.
    ClientToScreen(launcher.dialog, &still);
    MoveCursor(still.x, still.y);
    MouseButton(MOUSEEVENTF_LEFTDOWN);
    Sleep(100);
    MouseButton(MOUSEEVENTF_LEFTUP);
    // Time for a wrong move to show; there is no event to wait for when nothing should happen.
    Sleep(500);
    RECT again;
    GetWindowRect(launcher.dialog, &again);
    CHECK(again.left == after.left && again.top == after.top, "a click without motion moved the window");
    CHECK(launcher.Running(), "the launcher ended during the drag");
    Click(GetDlgItem(launcher.dialog, 1002));
    CHECK(WaitExit(&launcher), "Exit did not end the launcher");
    Stop(&launcher);
}

// A name that is not exported gives a null pointer, which ScenarioExports tests before any call.
// The step through void* avoids a direct cast between unrelated function types, about which some
// compilers warn.
template <typename Function>
Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Another program loads Dravonel.exe and adds, lists, tests and extracts through its exports.
void ScenarioExports() {
    PrepareTemp();
    // Loaded as a module and not as data, because its functions are called in this process. The
    // decltype casts below take their types from archive/qvt.h, so that header has to match the
    // launcher under test.
    HMODULE dll = LoadLibraryA(g_opt.launcher.c_str());
    CHECK(dll, "LoadLibrary(%s) failed with error %lu", g_opt.launcher.c_str(), GetLastError());
    if (!dll) return;
    // QVT_UpdatePassword is only looked up; the other nine are called as well.
    const char* names[] = {
        "QVT_AddFile",         "QVT_AddFileW",      "QVT_CheckArchiveFile", "QVT_CheckFileExisted",
        "QVT_CompressArchive", "QVT_DeleteFile",    "QVT_ExtractFile",      "QVT_GetCumulatedDeletedSize",
        "QVT_ListFile",        "QVT_UpdatePassword"};
    for (const char* name : names) CHECK(GetProcAddress(dll, name), "%s is not exported by name", name);
    auto add = Export<decltype(&QVT_AddFile)>(dll, "QVT_AddFile");
    auto addW = Export<decltype(&QVT_AddFileW)>(dll, "QVT_AddFileW");
    auto list = Export<decltype(&QVT_ListFile)>(dll, "QVT_ListFile");
    auto exists = Export<decltype(&QVT_CheckFileExisted)>(dll, "QVT_CheckFileExisted");
    auto extract = Export<decltype(&QVT_ExtractFile)>(dll, "QVT_ExtractFile");
    auto check = Export<decltype(&QVT_CheckArchiveFile)>(dll, "QVT_CheckArchiveFile");
    auto remove = Export<decltype(&QVT_DeleteFile)>(dll, "QVT_DeleteFile");
    auto deleted = Export<decltype(&QVT_GetCumulatedDeletedSize)>(dll, "QVT_GetCumulatedDeletedSize");
    auto compact = Export<decltype(&QVT_CompressArchive)>(dll, "QVT_CompressArchive");
    // The missing name was already reported by the loop above.
    if (!add || !addW || !list || !exists || !extract || !check || !remove || !deleted || !compact) return;

    // Two blocks of mixed content: text lines, then a binary ramp.
    std::string content;
    // The factor scatters the numbers: i = 1 gives 7919 and i = 2 gives 15838 - 10007 = 5831. Some
    // 41000 lines reach the size, so the product stays near 325 million and within an int.
    for (int i = 0; content.size() < 1100000; ++i)
        content += "line " + std::to_string(i * 7919 % 10007) + " of the e2e file\r\n";
    // Each byte is 31 more than the one before, modulo 256, and the pattern shifts by one every
    // 512 bytes: byte 0 is 0, and byte 512 is (15872 + 1) & 0xFF = 1.
    for (int i = 0; i < 300000; ++i) content += static_cast<char>((i * 31 + (i >> 9)) & 0xFF);
    std::string source = g_temp + "input.bin";
    std::string second = g_temp + "second.txt";
    CHECK(WriteAll(source, content) && WriteAll(second, "second entry\r\n"), "cannot write the source files");
    std::string archive = g_temp + "e2e.qvt";
    const char* password = "e2ePass9";

    QvtAddResult added = {};
    int32_t status = add(archive.c_str(), source.c_str(), "docs\\input.bin", password, &added, nullptr);
    CHECK(status == 0, "QVT_AddFile returned %d", status);
    CHECK(added.totalSize == content.size(), "QVT_AddFile reports %u bytes, the file has %u", added.totalSize,
          static_cast<unsigned>(content.size()));
    // The lines are repetitive, so the stored size must come out below the original if anything
    // was compressed at all.
    CHECK(added.totalStored > 0 && added.totalStored < content.size(), "stored size %u for %u bytes",
          added.totalStored, static_cast<unsigned>(content.size()));
    std::wstring wideSource = Wide(second);
    // The function takes 16-bit units, and wchar_t has that size on Windows, so the characters are
    // copied one by one. The range of a wstring leaves out the terminator, which is added by hand.
    std::vector<uint16_t> wide(wideSource.begin(), wideSource.end());
    wide.push_back(0);
    status = addW(archive.c_str(), wide.data(), "second.txt", password, &added, nullptr);
    CHECK(status == 0, "QVT_AddFileW returned %d", status);

    char* text = nullptr;
    status = list(archive.c_str(), &text);
    CHECK(status == 0 && text, "QVT_ListFile returned %d", status);
    if (text) {
        CHECK(std::strstr(text, "input.bin") && std::strstr(text, "second.txt"),
              "list text lacks an entry: %s", text);
        // The list text passes to the caller, who has to free it.
        std::free(text);
    }
    // Starts at -1, which is neither answer, so a call that leaves it unset cannot pass for
    // "exists" or "does not exist".
    int32_t found = -1;
    status = exists(archive.c_str(), "second.txt", &found);
    CHECK(status == 0 && found == 1, "QVT_CheckFileExisted(second.txt): status %d, exists %d", status, found);
    found = -1;
    exists(archive.c_str(), "not-there.txt", &found);
    CHECK(found == 0, "QVT_CheckFileExisted(not-there.txt) says %d", found);

    std::string out = g_temp + "out.bin", back;
    status = extract(archive.c_str(), "docs\\input.bin", out.c_str(), password);
    CHECK(status == 0, "QVT_ExtractFile returned %d", status);
    CHECK(ReadAll(out, &back) && back == content, "the extracted file (%u bytes) differs from the source",
          static_cast<unsigned>(back.size()));
    // A separate target, so the attempt does not touch the good extraction.
    std::string wrong = g_temp + "wrong.bin";
    status = extract(archive.c_str(), "docs\\input.bin", wrong.c_str(), "notThis1");
    CHECK(status != 0, "QVT_ExtractFile with a wrong password reported success");

    QvtCheckResult checked = {};
    status = check(archive.c_str(), 0, 1, password, &checked);
    // Two records, one for each of the adds above; this has to run before second.txt is deleted.
    CHECK(status == 0 && checked.fileRecords == 2 && checked.testFailures == 0 && checked.damagedRecords == 0,
          "QVT_CheckArchiveFile: status %d, files %d, failures %d, damaged %d", status, checked.fileRecords,
          checked.testFailures, checked.damagedRecords);

    status = remove(archive.c_str(), "second.txt");
    CHECK(status == 0, "QVT_DeleteFile returned %d", status);
    // Deleting leaves the space in the archive and counts it here; only compacting brings the
    // count back to 0.
    uint32_t freed = 0;
    status = deleted(archive.c_str(), &freed);
    CHECK(status == 0 && freed > 0, "deleted size %u (status %d) after a delete", freed, status);
    status = compact(archive.c_str());
    CHECK(status == 0, "QVT_CompressArchive returned %d", status);
    // Set to 1 so that the 0 expected next must come from the call.
    freed = 1;
    deleted(archive.c_str(), &freed);
    CHECK(freed == 0, "deleted size %u after compacting", freed);
    // Emptied so that the content of the first extraction cannot satisfy the comparison.
    back.clear();
    status = extract(archive.c_str(), "docs\\input.bin", out.c_str(), password);
    CHECK(status == 0 && ReadAll(out, &back) && back == content, "after compacting, extraction gives %d",
          status);
    // Comes last because the function pointers above lead into this module.
    FreeLibrary(dll);
}

// Shows the dialog, then its About box, for screenshots: the files DIR\TAG.ready
// and DIR\TAG-about.ready (holding the window rectangle) tell the caller to take
// one; it answers with TAG.shot and TAG-about.shot.
bool HandOver(const std::string& name, HWND window) {
    // Writes the rectangle as left, top, width and height in screen pixels, then waits up to a
    // minute for the answer. The window has to stay open and in place until this returns.
    RECT r;
    GetWindowRect(window, &r);
    // A shaped window: only its outline's box is shown on the screen.
    RECT box;
    int kind = GetWindowRgnBox(window, &box);
    if (kind == SIMPLEREGION || kind == COMPLEXREGION) {
        // The region's box is relative to the window's corner. A window at (100, 50) with the box
        // (10, 0)-(410, 300) becomes (110, 50)-(510, 350), written as "110 50 400 300". A window
        // without a region keeps its full rectangle.
        OffsetRect(&box, r.left, r.top);
        r = box;
    }
    char rect[96];
    std::snprintf(rect, sizeof rect, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::string base = g_opt.work + "\\" + name;
    // An answer left by an earlier run must go before .ready appears, or it would be taken for the
    // new one.
    DeleteFileA((base + ".shot").c_str());
    WriteAll(base + ".ready", rect);
    bool taken = WaitFor([&] { return Exists(base + ".shot"); }, 60000);
    CHECK(taken, "no screenshot was taken of %s", name.c_str());
    return taken;
}

// Whether the launcher has drawn the window, as far as its own process can
// tell: it handled the input it was sent, and nothing of the window is left to
// paint once its thread answers (UpdateWindow has it paint now). Whether X
// shows the painting yet is for the script to see.
bool Drawn(const Launcher& launcher, HWND window) {
    // Meant to be asked repeatedly through WaitFor: false only says "not yet".
    if (!IsWindowVisible(window)) return false;
    WaitForInputIdle(launcher.process.hProcess, 5000);
    UpdateWindow(window);
    // WM_NULL does nothing, but it is answered only when the window's thread handles messages
    // again. The time limit and SMTO_ABORTIFHUNG keep a hung launcher from blocking the driver.
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer) != 0;
}

void ScenarioScreenshot(const std::string& tag) {
    PrepareTemp();
    Launcher launcher;
    if (!StartLauncher(g_opt.launcher, &launcher)) {
        ++g_failures;
        return;
    }
    CheckButtonTexts(launcher);
    const auto expected = ExpectedTexts();
    // An empty list is fine when no file was named; with one named it means that the file is
    // unreadable or has no key=value line, and the comparisons below would silently check nothing.
    CHECK(g_opt.expect.empty() || !expected.empty(), "no texts in %s", g_opt.expect.c_str());
    // The number is the control's id; 0 stands for the dialog itself, whose caption is read then.
    const std::pair<const char*, int> controls[] = {
        {"dialog.caption", 0}, {"button.setup", 1000}, {"button.usermanual", 1001}, {"button.exit", 1002}};
    for (const auto& e : expected) {
        for (const auto& c : controls) {
            // Keys that belong to the About box match no entry here and are handled further down.
            if (e.first != c.first) continue;
            std::wstring shown = TextOf(c.second ? GetDlgItem(launcher.dialog, c.second) : launcher.dialog);
            CHECK(shown == e.second, "%s reads \"%s\", expected \"%s\"", c.first, Narrow(shown).c_str(),
                  Narrow(e.second).c_str());
        }
    }
    Note("dialog caption \"%s\", buttons \"%s\" \"%s\" \"%s\"", Narrow(TextOf(launcher.dialog)).c_str(),
         Narrow(Text(103)).c_str(), Narrow(Text(102)).c_str(), Narrow(Text(104)).c_str());
    MoveCursor(5, 5);  // the cursor away from the buttons: they show their normal face
    CHECK(WaitFor([&] { return Drawn(launcher, launcher.dialog); }, 30000), "the dialog was not drawn");
    // A missing screenshot is recorded inside HandOver, and the About box is still shown.
    HandOver(tag, launcher.dialog);
    PostMessageW(launcher.dialog, WM_SYSCOMMAND, 0x0010, 0);
    HWND about = WaitAboutBox(launcher, 10000);
    CHECK(about, "no About box");
    if (about) {
        // Read once for all expected lines. Each about.text has to equal the whole text of one
        // static control; a part of it does not count.
        const std::vector<std::wstring> statics = StaticTexts(about);
        for (const auto& e : expected) {
            if (e.first == "about.caption")
                CHECK(TextOf(about) == e.second, "About box caption \"%s\", expected \"%s\"",
                      Narrow(TextOf(about)).c_str(), Narrow(e.second).c_str());
            if (e.first == "about.text")
                CHECK(std::find(statics.begin(), statics.end(), e.second) != statics.end(),
                      "the About box does not show \"%s\"", Narrow(e.second).c_str());
        }
        CHECK(WaitFor([&] { return Drawn(launcher, about); }, 30000), "the About box was not drawn");
        HandOver(tag + "-about", about);
        Click(GetDlgItem(about, IDOK));
        // The box has to be gone before Exit is clicked, because the main dialog takes no input
        // while it is open.
        WaitFor([&] { return !IsWindow(about); }, 10000);
    }
    Click(GetDlgItem(launcher.dialog, 1002));
    CHECK(WaitExit(&launcher), "Exit did not end the launcher");
    Stop(&launcher);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Stays null for an argument that is no known option; the first such argument is the
        // scenario and a second one is an error.
        std::string* target = nullptr;
        if (arg == "--launcher")
            target = &g_opt.launcher;
        else if (arg == "--work")
            target = &g_opt.work;
        else if (arg == "--installer")
            target = &g_opt.installer;
        else if (arg == "--guide")
            target = &g_opt.guide;
        else if (arg == "--handler")
            target = &g_opt.handler;
        else if (arg == "--installer-name")
            target = &g_opt.installerName;
        else if (arg == "--expect")
            target = &g_opt.expect;
        if (target && i + 1 < argc)
            *target = argv[++i];
        else if (g_opt.scenario.empty())
            g_opt.scenario = arg;
        else {
            std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
            return 2;
        }
    }
    // Exit status 2 stands for wrong usage, while 1 means that a check failed or the launcher
    // could not be read.
    if (g_opt.scenario.empty() || g_opt.launcher.empty() || g_opt.work.empty()) {
        std::fprintf(stderr,
                     "usage: e2e_driver SCENARIO --launcher EXE --work DIR [--installer EXE] "
                     "[--guide CHM] [--handler EXE]\n");
        return 2;
    }
    // CMake and scripts tend to pass forward slashes. The driver joins paths with backslashes and
    // compares them as text with what Windows reports, so one form is needed. The installer name
    // is a plain file name and is left out.
    for (std::string* path :
         {&g_opt.launcher, &g_opt.work, &g_opt.installer, &g_opt.guide, &g_opt.handler, &g_opt.expect})
        for (char& c : *path)
            if (c == '/') c = '\\';
    // Creates the last level only, so the parent must exist; a directory that is already there is
    // no problem.
    CreateDirectoryA(g_opt.work.c_str(), nullptr);
    // Only the string table is wanted here, so the launcher is mapped as data and none of its code
    // runs. It stays loaded for the whole run, as Text reads from it.
    g_texts = LoadLibraryExA(g_opt.launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!g_texts) {
        std::fprintf(stderr, "cannot read the launcher %s\n", g_opt.launcher.c_str());
        return 1;
    }

    const std::string& s = g_opt.scenario;
    // One scenario per run. The three ways to end share a function, which gets the name as its
    // argument. For screenshots the rest of the name is the tag: "screenshot-en" gives "en" after
    // the 11 characters of the prefix, and rfind with position 0 accepts the prefix only at the
    // start.
    if (s == "setup")
        ScenarioSetup();
    else if (s == "setup-running")
        ScenarioSetupWhileRunning();
    else if (s == "payloads")
        ScenarioPayloads();
    else if (s == "usermanual")
        ScenarioUserManual();
    else if (s == "exit" || s == "escape" || s == "close")
        ScenarioEnd(s.c_str());
    else if (s == "about")
        ScenarioAbout();
    else if (s == "drag")
        ScenarioDrag();
    else if (s == "exports")
        ScenarioExports();
    else if (s.rfind("screenshot-", 0) == 0)
        ScenarioScreenshot(s.substr(11));
    else {
        std::fprintf(stderr, "unknown scenario %s\n", s.c_str());
        return 2;
    }
    if (g_failures)
        std::printf("%s: %d check(s) failed\n", s.c_str(), g_failures);
    else
        std::printf("%s: all checks passed\n", s.c_str());
    // Any number of failures gives 1, so a large count cannot be mistaken for another status.
    return g_failures ? 1 : 0;
}
