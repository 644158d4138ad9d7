// The class layer's own rules: message maps chained to the base class,
// command routing to the application, and the string class.
#include "framework/framework.h"
#include "resources/resource_ids.h"

#include "test_support.h"

#include <string>

using namespace launcher_test;

namespace {

// Records which handler ran.
std::string g_trace;

// The handlers append their name to the shared g_trace, so one string comparison checks which ran,
// in what order and with which arguments. Each test has to clear the trace before it dispatches.
class BaseWindow : public CWnd {
public:
    void OnPaint() { g_trace += "base-paint;"; }
    void OnLButtonDown(UINT flags, CPoint pt) {
        g_trace += "base-down(" + std::to_string(flags) + "," + std::to_string(pt.x) + "," +
                   std::to_string(pt.y) + ");";
    }
    void OnSeven() { g_trace += "base-7;"; }
    // Calls the map lookup directly, so no window has to be created. The return value says whether
    // an entry took the message; the handler's own result is dropped.
    BOOL Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
        LRESULT result;
        return OnWndMsg(message, wParam, lParam, &result);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BaseWindow, CWnd)
ON_WM_PAINT()
ON_WM_LBUTTONDOWN()
ON_COMMAND(7, OnSeven)
END_MESSAGE_MAP()

class DerivedWindow : public BaseWindow {
public:
    void OnPaint() { g_trace += "derived-paint;"; }
    void OnEight() { g_trace += "derived-8;"; }
    DECLARE_MESSAGE_MAP()
};

// Naming BaseWindow as the base is what lets messages without an entry here, such as command 7,
// continue to its map.
BEGIN_MESSAGE_MAP(DerivedWindow, BaseWindow)
ON_WM_PAINT()
ON_BN_CLICKED(8, OnEight)
END_MESSAGE_MAP()

class ProbeApp : public CWinApp {
public:
    void OnHelpProbe() { g_trace += "app-help;"; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ProbeApp, CWinApp)
ON_COMMAND(ID_HELP, OnHelpProbe)
END_MESSAGE_MAP()

class PlainDialog : public CDialog {
public:
    PlainDialog() : CDialog(IDD_ABOUTBOX, nullptr) {}
    BOOL Command(UINT id, int code) { return OnCmdMsg(id, code); }
};

}  // namespace

TEST(MessageMap, DerivedEntriesWinAndTheRestGoToTheBase) {
    DerivedWindow w;
    g_trace.clear();
    EXPECT_TRUE(w.Dispatch(WM_PAINT, 0, 0));
    // The low word of the packed position is 0xFFFD; the trace must show -3, so coordinates have
    // to be read as signed 16-bit values.
    EXPECT_TRUE(w.Dispatch(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(-3, 40)));
    EXPECT_TRUE(w.Dispatch(WM_COMMAND, MAKEWPARAM(7, 0), 0));
    EXPECT_TRUE(w.Dispatch(WM_COMMAND, MAKEWPARAM(8, BN_CLICKED), 0));
    EXPECT_EQ(g_trace, "derived-paint;base-down(1,-3,40);base-7;derived-8;");

    g_trace.clear();
    // No entry anywhere in the chain: not handled.
    EXPECT_FALSE(w.Dispatch(WM_MOUSEMOVE, 0, 0));
    EXPECT_FALSE(w.Dispatch(WM_COMMAND, MAKEWPARAM(9, 0), 0));
    // Right id, other notification code.
    EXPECT_FALSE(w.Dispatch(WM_COMMAND, MAKEWPARAM(8, BN_DOUBLECLICKED), 0));
    EXPECT_EQ(g_trace, "");

    // The chain runs only from derived to base: a plain BaseWindow must not find command 8.
    BaseWindow b;
    g_trace.clear();
    EXPECT_TRUE(b.Dispatch(WM_PAINT, 0, 0));
    EXPECT_FALSE(b.Dispatch(WM_COMMAND, MAKEWPARAM(8, BN_CLICKED), 0));
    EXPECT_EQ(g_trace, "base-paint;");
}

TEST(MessageMap, DialogCommandsGoOnToTheApplication) {
    // The application object has to exist before the command is sent, since the dialog has no
    // entries of its own and the handler is found through the application.
    ProbeApp app;
    PlainDialog dlg;
    g_trace.clear();
    EXPECT_TRUE(dlg.Command(ID_HELP, 0));
    EXPECT_EQ(g_trace, "app-help;");
    EXPECT_FALSE(dlg.Command(4711, 0));
    EXPECT_EQ(AfxGetApp(), &app);
}

TEST(FwString, FormatAndPieces) {
    CString s;
    s.Format("%s _Install_", "C:\\TEMP\\VELTA.exe");
    EXPECT_STREQ(s, "C:\\TEMP\\VELTA.exe _Install_");
    std::string big(5000, 'x');
    // 5000 characters plus the two brackets give 5002, so long output must not be cut.
    s.Format("[%s]", big.c_str());
    EXPECT_EQ(s.GetLength(), 5002);

    CString t("abcdef");
    EXPECT_STREQ(t.Left(2), "ab");
    // Counts beyond the end are clamped, and a negative count or a start past the end gives an
    // empty string.
    EXPECT_STREQ(t.Left(99), "abcdef");
    EXPECT_STREQ(t.Left(-1), "");
    EXPECT_STREQ(t.Mid(4), "ef");
    EXPECT_STREQ(t.Mid(2, 2), "cd");
    EXPECT_STREQ(t.Mid(9), "");
    EXPECT_EQ(t.Find('c'), 2);
    EXPECT_EQ(t.Find('z'), -1);
    EXPECT_EQ(CString("a.b.c").ReverseFind('.'), 3);

    CString u("Velta.Exe");
    u.MakeUpper();
    EXPECT_STREQ(u, "VELTA.EXE");
}

TEST(FwString, LoadStringMatchesTheResourceAndReportsMissingOnes) {
    CString s;
    EXPECT_TRUE(s.LoadString(IDS_CAPTION_SETUP));
    // The same text the system's own loader gives, in the ANSI code page.
    char expected[512] = {0};
    LoadStringA(GetModuleHandleA(nullptr), IDS_CAPTION_SETUP, expected, sizeof expected);
    EXPECT_STREQ(s, expected);
    EXPECT_FALSE(s.IsEmpty());

    // Starts with text so that the check below proves a failed load empties the string.
    CString missing("stale");
    EXPECT_FALSE(missing.LoadString(111));
    EXPECT_TRUE(missing.IsEmpty());
}
