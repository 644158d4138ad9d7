// The main dialog as a real window: layout, outline, texts, drag, the skin
// buttons' states and the modal runs.
#include "launcher/launcher_app.h"
#include "launcher/launcher_dialog.h"

#include "test_support.h"

#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <string>

using namespace launcher_test;

namespace {

// Empties the thread's message queue and returns without waiting once it is empty. Sent messages
// are handled at once and do not need this, but posted ones and pending paints do.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Reads the text as UTF-16 and converts it, so the result does not depend on the ANSI code page.
// At most 510 characters are read, and at up to 3 bytes each they fit in the 2048-byte buffer.
std::string WindowTextUtf8(HWND h) {
    wchar_t w[512] = {0};
    GetWindowTextW(h, w, 511);
    char a[2048] = {0};
    WideCharToMultiByte(CP_UTF8, 0, w, -1, a, sizeof a - 1, nullptr, nullptr);
    return a;
}

// Gives the child's rectangle in the parent's client coordinates. A null source window means
// screen coordinates, and the RECT is mapped as its two corner points.
RECT ChildRect(HWND parent, HWND child) {
    RECT rc;
    GetWindowRect(child, &rc);
    MapWindowPoints(nullptr, parent, (POINT*)&rc, 2);
    return rc;
}

// Opens the protected parts that the tests look at, and can post one or more
// messages to itself when it has initialised (to drive a modal run).
class ProbeDialog : public CLauncherDialog {
public:
    // The tests read -1 as "not ended yet" and IDOK or IDCANCEL as the result it ended with. A
    // modeless window has no DoModal return value, so this is where they see it.
    int ModalResult() const { return m_nModalResult; }
    int OffsetX() const { return m_nClientOffsetX; }
    int OffsetY() const { return m_nClientOffsetY; }
    BOOL Dragging() const { return m_bDragging; }
    HICON Icon() const { return m_hIcon; }
    CSkinButton& SetupButton() { return m_btnSetup; }
    CSkinButton& UserManualButton() { return m_btnUserManual; }
    CSkinButton& ExitButton() { return m_btnExit; }

    struct Posted {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // Has to be filled before DoModal, since it is read once during initialisation. The messages
    // are posted in this order.
    std::vector<Posted> postAfterInit;

    BOOL OnInitDialog() override {
        BOOL r = CLauncherDialog::OnInitDialog();
        // Posting leaves the messages in the queue until the dialog's loop runs. Sent ones would
        // be handled while initialisation is still under way.
        for (const Posted& p : postAfterInit) PostMessage(p.message, p.wParam, p.lParam);
        return r;
    }

    // A modeless window from the dialog's own template.
    bool CreateModeless() {
        // The template comes from the test program's own resources. A missing template and a
        // failed creation both give false.
        HINSTANCE hInst = GetModuleHandleA(nullptr);
        HRSRC r = FindResourceA(hInst, MAKEINTRESOURCEA(IDD_LAUNCHER_DIALOG), (LPCSTR)RT_DIALOG);
        const void* t = r ? LockResource(LoadResource(hInst, r)) : nullptr;
        if (!t || !CreateDlgIndirect((LPCDLGTEMPLATEA)t, nullptr, hInst)) return false;
        // Handles what creation left in the queue, so that a test starts from a settled window.
        Pump();
        return true;
    }
};

// Every test gets a window of its own, because googletest makes a new fixture object per test.
// When the window cannot be created, the failed assertion in SetUp keeps the test body from
// running.
class LauncherWindowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dlg.CreateModeless()); }
    void TearDown() override {
        // The handle is null when creation failed or the window is already gone.
        if (dlg.m_hWnd) dlg.DestroyWindow();
    }
    ProbeDialog dlg;
};

}  // namespace

TEST_F(LauncherWindowTest, ButtonsTakeTheirBitmapSizeAndMoveByTheClientOffsetOnce) {
    // The client offset the dialog measured is the real one.
    RECT rcWindow;
    GetWindowRect(dlg.m_hWnd, &rcWindow);
    POINT origin = {0, 0};
    ClientToScreen(dlg.m_hWnd, &origin);
    // The offset is the distance from the window's top left corner to the client area's, that is,
    // the border width and the caption height with the border.
    ASSERT_EQ(dlg.OffsetX(), origin.x - rcWindow.left);
    ASSERT_EQ(dlg.OffsetY(), origin.y - rcWindow.top);
    ASSERT_GT(dlg.OffsetY(), 0) << "the caption lies above the client area";

    // Positions before the offset is added, and bitmap sizes. With an offset of (3, 26) the first
    // button must stand at 215 + 3 = 218 and 136 + 26 = 162. The three heights differ, so a button
    // with another one's bitmap is noticed.
    const struct {
        CSkinButton* button;
        int x, y, w, h;
    } expected[] = {
        {&dlg.SetupButton(), 215, 136, 111, 43},
        {&dlg.UserManualButton(), 215, 186, 111, 42},
        {&dlg.ExitButton(), 215, 236, 111, 41},
    };
    // The first round checks the positions after creation, the second after a forced redraw. An
    // offset added on each paint would show up in the second round as a shift.
    for (int round = 0; round < 2; round++) {
        for (const auto& e : expected) {
            RECT rc = ChildRect(dlg.m_hWnd, e.button->m_hWnd);
            EXPECT_EQ(rc.left, e.x + dlg.OffsetX()) << e.y << " round " << round;
            EXPECT_EQ(rc.top, e.y + dlg.OffsetY()) << e.y << " round " << round;
            EXPECT_EQ(rc.right - rc.left, e.w);
            EXPECT_EQ(rc.bottom - rc.top, e.h);
            // The button type is a number in the masked bits and not a set of flags, so the whole
            // field is compared.
            EXPECT_TRUE((GetWindowLongA(e.button->m_hWnd, GWL_STYLE) & BS_TYPEMASK) == BS_OWNERDRAW);
        }
        // Drawing again does not move them again.
        InvalidateRect(dlg.m_hWnd, nullptr, TRUE);
        for (const auto& e : expected) InvalidateRect(e.button->m_hWnd, nullptr, TRUE);
        // UpdateWindow paints the dialog at once; Pump handles paints that are still pending.
        UpdateWindow(dlg.m_hWnd);
        Pump();
    }
}

TEST_F(LauncherWindowTest, WindowIsClippedToTheOutlineAtTheClientOrigin) {
    // GetWindowRgn copies into a region that must already exist, hence the empty one. The copy
    // belongs to the test, which deletes it at the end.
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(dlg.m_hWnd, rgn), ERROR);
    RECT box;
    GetRgnBox(rgn, &box);
    // A window region is measured from the window's corner and not from the client area's, so
    // client positions need the offset added. The 558 by 380 outline has its middle at (279, 190).
    int dx = dlg.OffsetX(), dy = dlg.OffsetY();
    EXPECT_EQ(box.left, dx);
    EXPECT_EQ(box.top, dy);
    EXPECT_EQ(box.right, dx + 558);
    EXPECT_EQ(box.bottom, dy + 380);
    EXPECT_FALSE(PtInRegion(rgn, dx, dy));          // rounded corner
    EXPECT_FALSE(PtInRegion(rgn, dx + 10, 0));      // caption bar
    EXPECT_TRUE(PtInRegion(rgn, dx + 2, dy + 11));  // the lone pixel
    EXPECT_TRUE(PtInRegion(rgn, dx + 279, dy + 190));
    DeleteObject(rgn);
}

TEST_F(LauncherWindowTest, TextsIconsAndSystemMenu) {
    std::string caption = LoadStringUtf8(IDS_CAPTION_SETUP);
    // Without this check, a string missing from the resources could match an empty window text.
    ASSERT_FALSE(caption.empty());
    EXPECT_EQ(WindowTextUtf8(dlg.m_hWnd), caption);
    EXPECT_EQ(WindowTextUtf8(dlg.SetupButton().m_hWnd), caption);
    EXPECT_EQ(WindowTextUtf8(dlg.UserManualButton().m_hWnd), LoadStringUtf8(IDS_USERMANUAL));
    EXPECT_EQ(WindowTextUtf8(dlg.ExitButton().m_hWnd), LoadStringUtf8(IDS_EXIT));

    // FALSE asks for the window's own copy of the menu, with the entries added to it; TRUE would
    // reset it to the standard one.
    HMENU menu = GetSystemMenu(dlg.m_hWnd, FALSE);
    ASSERT_NE(menu, nullptr);
    int n = GetMenuItemCount(menu);
    // The last two positions are looked at below, n - 1 for the About entry and n - 2 for the
    // separator.
    ASSERT_GE(n, 2);
    EXPECT_EQ(GetMenuItemID(menu, n - 1), (UINT)IDM_ABOUTBOX);
    wchar_t w[256] = {0};
    GetMenuStringW(menu, n - 1, w, 255, MF_BYPOSITION);
    char a[1024] = {0};
    WideCharToMultiByte(CP_UTF8, 0, w, -1, a, sizeof a - 1, nullptr, nullptr);
    EXPECT_EQ(std::string(a), LoadStringUtf8(IDS_ABOUTBOX));
    MENUITEMINFOA mii = {};
    // The call fails unless the size is filled in first.
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE;
    ASSERT_TRUE(GetMenuItemInfoA(menu, n - 2, TRUE, &mii));
    EXPECT_TRUE(mii.fType & MFT_SEPARATOR);

    // Checked first, because the comparisons below would also hold if the dialog had no icon and
    // answered with null.
    ASSERT_NE(dlg.Icon(), nullptr);
    EXPECT_EQ((HICON)SendMessageA(dlg.m_hWnd, WM_GETICON, ICON_BIG, 0), dlg.Icon());
    EXPECT_EQ((HICON)SendMessageA(dlg.m_hWnd, WM_GETICON, ICON_SMALL, 0), dlg.Icon());
    EXPECT_EQ((HICON)SendMessageA(dlg.m_hWnd, WM_QUERYDRAGICON, 0, 0), dlg.Icon());
}

TEST_F(LauncherWindowTest, BackgroundIsNeverErased) {
    // Handled by the shaped base's map, reached through the launcher's.
    HDC hdc = GetDC(dlg.m_hWnd);
    // A nonzero answer tells Windows that the background is dealt with, so it is not filled before
    // painting.
    EXPECT_EQ(SendMessageA(dlg.m_hWnd, WM_ERASEBKGND, (WPARAM)hdc, 0), TRUE);
    ReleaseDC(dlg.m_hWnd, hdc);
}

TEST_F(LauncherWindowTest, DragMovesTheWindowByTheDragDistance) {
    RECT before;
    GetWindowRect(dlg.m_hWnd, &before);
    // The messages are sent, so each is handled before the next line runs. Press at (20, 20) and
    // release at (70, 50) must move the window by 50 and 30.
    SendMessageA(dlg.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 20));
    EXPECT_TRUE(dlg.Dragging());
    EXPECT_EQ(GetCapture(), dlg.m_hWnd);
    // The stop in between must not add to the distance: counting both moves from the press would
    // give 25 + 50 = 75 across instead of 50.
    SendMessageA(dlg.m_hWnd, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(45, 35));
    SendMessageA(dlg.m_hWnd, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(70, 50));
    RECT during;
    GetWindowRect(dlg.m_hWnd, &during);
    EXPECT_EQ(during.left, before.left) << "only the outline moves during the drag";
    SendMessageA(dlg.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(70, 50));
    EXPECT_FALSE(dlg.Dragging());
    // The capture has to be given up on release, or mouse input would keep going to the dialog.
    EXPECT_NE(GetCapture(), dlg.m_hWnd);
    RECT after;
    GetWindowRect(dlg.m_hWnd, &after);
    EXPECT_EQ(after.left - before.left, 50);
    EXPECT_EQ(after.top - before.top, 30);
    // The width must be unchanged: the drag moves the window and does not resize it.
    EXPECT_EQ(after.right - after.left, before.right - before.left);

    // Press and release in one place: the window stays.
    SendMessageA(dlg.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 100));
    SendMessageA(dlg.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(100, 100));
    RECT still;
    GetWindowRect(dlg.m_hWnd, &still);
    EXPECT_EQ(still.left, after.left);
    EXPECT_EQ(still.top, after.top);
    EXPECT_TRUE(IsWindowVisible(dlg.m_hWnd));
}

TEST_F(LauncherWindowTest, MouseMoveWithoutPressDoesNotDrag) {
    RECT before;
    GetWindowRect(dlg.m_hWnd, &before);
    SendMessageA(dlg.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(70, 50));
    // A release without a press must not be taken for the end of a drag, which would move the
    // window.
    SendMessageA(dlg.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(90, 90));
    RECT after;
    GetWindowRect(dlg.m_hWnd, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_FALSE(dlg.Dragging());
}

TEST_F(LauncherWindowTest, SkinButtonFollowsTheMouse) {
    CSkinButton& exit = dlg.ExitButton();
    HWND h = exit.m_hWnd;
    // Starts without a captured mouse, so that the GetCapture checks below show what the button
    // itself does.
    ReleaseCapture();
    EXPECT_EQ(exit.GetState(), CSkinButton::StateNormal);

    // Hovering already takes the capture. Without it the button would not receive the move that
    // leaves its area, and could not return to the normal state.
    SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(exit.GetState(), CSkinButton::StateHover);
    EXPECT_EQ(GetCapture(), h);

    // (300, 300) lies outside the 111 by 41 button, so this move counts as leaving it.
    SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(300, 300));
    EXPECT_EQ(exit.GetState(), CSkinButton::StateNormal);
    EXPECT_EQ(GetCapture(), nullptr);

    // Pressed, then left with the button held: released and not clicked.
    SendMessageA(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_EQ(exit.GetState(), CSkinButton::StatePressed);
    SendMessageA(h, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(300, 300));
    EXPECT_EQ(exit.GetState(), CSkinButton::StateNormal);
    EXPECT_EQ(GetCapture(), nullptr);
    // The release is sent to the button directly, although it no longer holds the capture, to show
    // that the press has been forgotten.
    SendMessageA(h, WM_LBUTTONUP, 0, MAKELPARAM(300, 300));
    // A click that was posted would still be waiting in the queue; it has to be delivered before
    // the result is checked.
    Pump();
    EXPECT_EQ(exit.GetState(), CSkinButton::StateNormal);
    EXPECT_EQ(dlg.ModalResult(), -1) << "a release outside must not click";
    EXPECT_TRUE(IsWindow(dlg.m_hWnd));

    // A full click inside: Exit ends the dialog with IDCANCEL.
    SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    SendMessageA(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessageA(h, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    Pump();
    // The pointer is still inside after the click, so the button goes back to hover and not to
    // normal.
    EXPECT_EQ(exit.GetState(), CSkinButton::StateHover);
    EXPECT_EQ(dlg.ModalResult(), IDCANCEL);
}

TEST_F(LauncherWindowTest, SkinButtonShowsItsOwnCursor) {
    HWND h = dlg.SetupButton().m_hWnd;
    // The low word is the hit-test code and the high word the mouse message that led to the
    // request. TRUE means that the cursor is set and no further handling is wanted.
    EXPECT_EQ(SendMessageA(h, WM_SETCURSOR, (WPARAM)h, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)), TRUE);
    // Loading the same cursor resource again gives the same shared handle, so the handles can be
    // compared.
    EXPECT_EQ(GetCursor(), LoadCursorA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDC_SKIN_CURSOR)));
}

namespace {

// One way to end the dialog: the messages to post once it is initialised, and the value DoModal
// must then return.
struct ModalCase {
    const char* what;
    std::vector<ProbeDialog::Posted> posted;
    int expected;
};

}  // namespace

TEST(LauncherModalRun, EndsWithTheRightResultAndDestroysTheWindow) {
    // The command cases name the control in the low word of wParam. Escape goes in as a key press
    // instead, so the dialog's message loop has to turn it into IDCANCEL.
    const ModalCase cases[] = {
        {"Exit button", {{WM_COMMAND, MAKEWPARAM(IDC_EXIT, BN_CLICKED), 0}}, IDCANCEL},
        {"hidden Cancel", {{WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0}}, IDCANCEL},
        {"hidden OK", {{WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0}}, IDOK},
        {"Escape", {{WM_KEYDOWN, VK_ESCAPE, 1}}, IDCANCEL},
        {"Close from the system menu", {{WM_SYSCOMMAND, SC_CLOSE, 0}}, IDCANCEL},
    };
    for (const ModalCase& c : cases) {
        // Each case needs a new object, as the previous run has already ended and destroyed its
        // window.
        ProbeDialog dlg;
        dlg.postAfterInit = c.posted;
        EXPECT_EQ(dlg.DoModal(), c.expected) << c.what;
        EXPECT_EQ(dlg.m_hWnd, nullptr) << c.what;
    }
}

TEST(LauncherModalRun, SystemMenuEntryOpensTheAboutBox) {
    // Windows uses the low four bits of a system command itself, so they have to be masked off
    // before comparing: 0x001F & 0xFFF0 is 0x0010, and both values must open the box.
    for (WPARAM id : {(WPARAM)0x0010, (WPARAM)0x001F}) {
        MessageBoxCatcher catcher;
        ProbeDialog dlg;
        // The second message ends the dialog after the box has been dealt with; without it DoModal
        // would go on waiting.
        dlg.postAfterInit = {{WM_SYSCOMMAND, id, 0}, {WM_COMMAND, MAKEWPARAM(IDC_EXIT, BN_CLICKED), 0}};
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        ASSERT_EQ(catcher.Boxes().size(), 1u) << "system command " << id;
        EXPECT_EQ(catcher.Boxes()[0].caption, "關於 Dravonel");
    }
}

namespace {

// Kept at file level because a hook procedure is given no pointer to the caller's data.
int g_windowsCreated = 0;

// The hook is called before a window is completed, so even one that is destroyed again at once is
// counted. Passing the call on lets creation proceed.
LRESULT CALLBACK CountCreations(int code, WPARAM w, LPARAM l) {
    if (code == HCBT_CREATEWND) ++g_windowsCreated;
    return CallNextHookEx(nullptr, code, w, l);
}

// Built directly on the shaped base with a template id that the test expects not to be found, so
// DoModal has to fail before it can create a window.
class MissingTemplateDialog : public CShapedDialog {
public:
    MissingTemplateDialog() : CShapedDialog(4242, nullptr) {}
};

}  // namespace

TEST(LauncherModalRun, MissingTemplateGivesMinusOneWithoutAWindow) {
    g_windowsCreated = 0;
    // The hook covers this thread only and is in place before the dialog exists. It is removed
    // before the checks, so windows created later are not counted.
    HHOOK hook = SetWindowsHookExA(WH_CBT, CountCreations, nullptr, GetCurrentThreadId());
    MissingTemplateDialog dlg;
    EXPECT_EQ(dlg.DoModal(), -1);
    UnhookWindowsHookEx(hook);
    EXPECT_EQ(g_windowsCreated, 0);
    // A null handle alone would also fit a window that was created and destroyed again, which is
    // why the creations are counted as well.
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

namespace {

// Joins a temporary directory with a modeless dialog. The directory is set up first and torn down
// last, so it exists for as long as the window does.
class SetupTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(dlg.CreateModeless());
    }
    void TearDown() override {
        if (dlg.m_hWnd) dlg.DestroyWindow();
        TempDirTest::TearDown();
    }
    ProbeDialog dlg;
};

// The process ids of running programs named name whose parent is this process.
std::vector<DWORD> ChildrenNamed(const char* name) {
    std::vector<DWORD> ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 pe;
    // Process32First fails unless the size is filled in beforehand.
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe)) {
        // Keeps what follows the last backslash, so an entry with a full path and one with a bare
        // file name compare alike.
        const char* base = strrchr(pe.szExeFile, '\\');
        base = base ? base + 1 : pe.szExeFile;
        // The parent check leaves out programs of the same name that some other process started.
        // Case is ignored, as in Windows file names.
        if (lstrcmpiA(base, name) == 0 && pe.th32ParentProcessID == GetCurrentProcessId())
            ids.push_back(pe.th32ProcessID);
    }
    CloseHandle(snap);
    return ids;
}

// Splits the text into lines of the form key=value. For "argc=2\r\n" the line ends at 6 and the
// sign stands at 4, giving "argc" and "2", and the next line would start at 8.
std::map<std::string, std::string> ReadLaunchRecord(const std::string& path) {
    std::map<std::string, std::string> fields;
    std::string text = ReadWholeFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        // A last line without a line break runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t eq = line.find('=');
        // The first equals sign splits the line, so a value may contain more of them. Lines
        // without one are skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        pos = end + 2;
    }
    return fields;
}

}  // namespace

TEST_F(SetupTest, RefusesWhileTheInstallerRuns) {
    std::string runDir = TempDir() + "run\\";
    ASSERT_TRUE(CreateDirectoryA(runDir.c_str(), nullptr));
    // The copy runs from a directory of its own, so that "run" is the one entry expected
    // afterwards. The object stays in scope until the test ends, past the call to OnSetup.
    RunningCopy velta(runDir, "VELTA.exe");
    ASSERT_TRUE(velta.Started());

    MessageBoxCatcher catcher;
    dlg.OnSetup();
    ASSERT_EQ(catcher.Boxes().size(), 1u);
    EXPECT_EQ(catcher.Boxes()[0].text, LoadStringUtf8(IDS_INSTALLER_RUNNING));
    EXPECT_EQ(catcher.Boxes()[0].caption, LoadStringUtf8(IDS_INSTALLER_RUNNING_CAPTION));
    EXPECT_EQ(catcher.Boxes()[0].icon, LoadIconA(nullptr, (LPCSTR)IDI_EXCLAMATION));
    // Nothing was extracted and the dialog stays. (The running copy writes
    // its own launch record here, whenever it gets to it.)
    std::vector<std::string> files = ListDirectory(TempDir());
    files.erase(std::remove(files.begin(), files.end(), std::string("VELTA_launch.txt")), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"run"}));
    EXPECT_EQ(dlg.ModalResult(), -1);
}

TEST_F(SetupTest, StartsTheInstallerWithAQuotedPathAndEnds) {
    // A temporary directory with a blank: the installer must still see its
    // path as one argument and "_Install_" as the next.
    std::string blankDir = TempDir() + "Temp Dir\\";
    ASSERT_TRUE(CreateDirectoryA(blankDir.c_str(), nullptr));
    // GetTempPath looks at TMP before the other variables, so this steers where the installer is
    // unpacked; the files are looked for there below.
    ASSERT_TRUE(SetEnvironmentVariableA("TMP", blankDir.c_str()));

    MessageBoxCatcher catcher;
    dlg.OnSetup();
    EXPECT_TRUE(catcher.Boxes().empty());
    EXPECT_EQ(dlg.ModalResult(), IDOK);

    std::vector<DWORD> children = ChildrenNamed("VELTA.exe");
    ASSERT_EQ(children.size(), 1u);
    // SYNCHRONIZE is the only right that waiting for the process needs.
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, children[0]);
    ASSERT_NE(child, nullptr);
    // The launch record is read only after the installer has ended, so that it is complete.
    EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
    CloseHandle(child);

    std::string exe = blankDir + "VELTA.exe";
    auto record = ReadLaunchRecord(blankDir + "VELTA_launch.txt");
    // Unquoted, the blank in "Temp Dir" would split the path and give three arguments instead of
    // two. A field missing from the record reads as an empty string and fails its comparison.
    EXPECT_EQ(record["cmdline"], "\"" + exe + "\" _Install_");
    EXPECT_EQ(record["argc"], "2");
    EXPECT_EQ(record["argv[0]"], exe);
    EXPECT_EQ(record["argv[1]"], "_Install_");
    // The working directory is expected without the trailing backslash that blankDir carries.
    EXPECT_EQ(record["cwd"], blankDir.substr(0, blankDir.size() - 1));
    EXPECT_TRUE(PathExists(blankDir + "KWZA1.dat"));
}

TEST_F(SetupTest, UnwritableTemporaryDirectoryGivesBothMessagesAndStartsNothing) {
    // Two missing levels: the launcher creates only the last one, so writing
    // the archive copy fails at the directory.
    std::string missing = TempDir() + "gone\\deeper\\";
    ASSERT_TRUE(SetEnvironmentVariableA("TMP", missing.c_str()));

    {
        MessageBoxCatcher catcher;
        dlg.OnSetup();
        // Two boxes are expected in this order: the system's error text without an icon, then the
        // launcher's own message with the error icon.
        ASSERT_EQ(catcher.Boxes().size(), 2u);
        EXPECT_EQ(catcher.Boxes()[0].caption, "Install driver");
        EXPECT_FALSE(catcher.Boxes()[0].text.empty()) << "the system's text for the error";
        EXPECT_EQ(catcher.Boxes()[0].icon, nullptr);
        EXPECT_EQ(catcher.Boxes()[1].text, LoadStringUtf8(IDS_EXTRACT_INSTALLER_FAILED));
        EXPECT_EQ(catcher.Boxes()[1].caption, LoadStringUtf8(IDS_ERROR_CAPTION));
        EXPECT_EQ(catcher.Boxes()[1].icon, LoadIconA(nullptr, (LPCSTR)IDI_HAND));
        // A failed extraction leaves the dialog open, so that the user can try again or exit.
        EXPECT_EQ(dlg.ModalResult(), -1);
        EXPECT_TRUE(ChildrenNamed("VELTA.exe").empty());
    }

    // The first catcher went out of scope with the block above, so this one counts the manual's
    // boxes alone.
    MessageBoxCatcher guideCatcher;
    dlg.OnUserManual();
    ASSERT_EQ(guideCatcher.Boxes().size(), 2u);
    EXPECT_EQ(guideCatcher.Boxes()[0].caption, "Install driver");
    EXPECT_EQ(guideCatcher.Boxes()[1].text, LoadStringUtf8(IDS_EXTRACT_GUIDE_FAILED));
    EXPECT_EQ(guideCatcher.Boxes()[1].caption, LoadStringUtf8(IDS_ERROR_CAPTION));
    EXPECT_EQ(guideCatcher.Boxes()[1].icon, LoadIconA(nullptr, (LPCSTR)IDI_HAND));
    // The upper level must not have been created either, by Setup or by the manual.
    EXPECT_FALSE(PathExists(TempDir() + "gone"));
}

TEST_F(SetupTest, ArchiveCopyThatCannotBeCreatedIsReported) {
    // A directory stands where the file would go.
    std::string path = TempDir() + "taken";
    // A file cannot be created under a name that a directory already has.
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
    MessageBoxCatcher catcher;
    // Calling the writer directly gives one box, where OnSetup and OnUserManual give two in the
    // test above. The message is also a fixed text here and not the system's.
    EXPECT_FALSE(dlg.WriteResourceToFile(path.c_str(), IDR_INSTALLER_ARCHIVE, "zip"));
    ASSERT_EQ(catcher.Boxes().size(), 1u);
    EXPECT_EQ(catcher.Boxes()[0].text, "Can't create file! Install fail!");
    EXPECT_EQ(catcher.Boxes()[0].caption, "Install driver");
    EXPECT_EQ(catcher.Boxes()[0].icon, nullptr);
}
