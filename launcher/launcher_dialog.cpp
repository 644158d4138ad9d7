/*
 * Builds the launcher's main window and paints its background. The constructor loads the icon;
 * OnInitDialog then sets the region id, the system menu entry, the icons, and the texts, places,
 * colours and bitmaps of the three buttons, which DoDataExchange ties to their controls. From then
 * on the message map drives it: a system command opens the About box or goes to default handling,
 * and Exit ends through OnCancel.
 */
#include "launcher/launcher_dialog.h"

#include "launcher/about_box.h"

namespace {
// Text colour of all three buttons in every state: dark red.
const COLORREF kButtonText = 0x79;
}  // namespace

BEGIN_MESSAGE_MAP(CLauncherDialog, CShapedDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_DESTROY()
ON_BN_CLICKED(IDC_EXIT, OnExit)
ON_BN_CLICKED(IDC_SETUP, OnSetup)
ON_BN_CLICKED(IDC_USERMANUAL, OnUserManual)
END_MESSAGE_MAP()

CLauncherDialog::CLauncherDialog(CWnd* pParent) : CShapedDialog(IDD, pParent) {
    HINSTANCE hInst = AfxFindResourceHandle(MAKEINTRESOURCEA(IDR_MAINFRAME), (LPCSTR)RT_GROUP_ICON);
    m_hIcon = ::LoadIconA(hInst, MAKEINTRESOURCEA(IDR_MAINFRAME));
}

void CLauncherDialog::DoDataExchange(CDataExchange* pDX) {
    DDX_Control(pDX, IDC_EXIT, m_btnExit);
    DDX_Control(pDX, IDC_USERMANUAL, m_btnUserManual);
    DDX_Control(pDX, IDC_SETUP, m_btnSetup);
}

BOOL CLauncherDialog::OnInitDialog() {
    // Set before the base call, so that the region id is already in place while the base class
    // initialises.
    m_nRegionId = IDR_WINDOW_REGION;
    CShapedDialog::OnInitDialog();

    if (CMenu* pSysMenu = GetSystemMenu(FALSE)) {
        CString strAbout;
        strAbout.LoadString(IDS_ABOUTBOX);
        // Without a text the separator is left out too, so the menu stays as it was.
        if (!strAbout.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAbout);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    CString strExit, strUserManual, strSetup;
    strExit.LoadString(IDS_EXIT);
    strUserManual.LoadString(IDS_USERMANUAL);
    strSetup.LoadString(IDS_CAPTION_SETUP);
    SetWindowText(strSetup);
    m_btnUserManual.SetWindowText(strUserManual);
    m_btnSetup.SetWindowText(strSetup);
    m_btnExit.SetWindowText(strExit);

    // Provisional places; each button moves and sizes itself at its first drawing.
    m_btnSetup.SetWindowPos(nullptr, 215, 136, 80, 30, 0);
    m_btnUserManual.SetWindowPos(nullptr, 215, 186, 80, 30, 0);
    m_btnExit.SetWindowPos(nullptr, 215, 236, 80, 30, 0);

    m_btnUserManual.SetTextColors(kButtonText, kButtonText, kButtonText);
    m_btnSetup.SetTextColors(kButtonText, kButtonText, kButtonText);
    m_btnExit.SetTextColors(kButtonText, kButtonText, kButtonText);

    m_btnUserManual.SetBitmaps(IDB_USERMANUAL_NORMAL, IDB_USERMANUAL_HOVER, IDB_USERMANUAL_PRESSED);
    m_btnSetup.SetBitmaps(IDB_SETUP_NORMAL, IDB_SETUP_HOVER, IDB_SETUP_PRESSED);
    m_btnExit.SetBitmaps(IDB_EXIT_NORMAL, IDB_EXIT_HOVER, IDB_EXIT_PRESSED);

    CenterWindow();
    return TRUE;
}

void CLauncherDialog::OnSysCommand(UINT nID, LPARAM) {
    // Windows uses the low four bits of a WM_SYSCOMMAND id itself, so they are masked off: 0xF063
    // compares as 0xF060. IDM_ABOUTBOX can match only with those four bits zero.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutBox dlgAbout;
        dlgAbout.DoModal();
    } else {
        Default();
    }
}

void CLauncherDialog::OnPaint() {
    CPaintDC dc(this);
    // Loaded anew at every paint and released at its end.
    CBitmap background;
    background.LoadBitmap(IDB_BACKGROUND);
    CDC memDC;
    memDC.CreateCompatibleDC(&dc);
    CBitmap* pOld = memDC.SelectObject(&background);
    CRect rc;
    GetClientRect(&rc);
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), &memDC, 0, 0, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back before the DeleteObject below.
    if (pOld) memDC.SelectObject(pOld->m_hObject);
    memDC.DeleteDC();
    background.DeleteObject();
}

HCURSOR CLauncherDialog::OnQueryDragIcon() {
    return (HCURSOR)m_hIcon;
}

void CLauncherDialog::OnExit() {
    OnCancel();
}
