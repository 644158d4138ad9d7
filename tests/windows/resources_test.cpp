// The resources the launcher ships, read back from this test program (which
// carries the same resource script).
#include "resources/resource_ids.h"

#include "archive/qvt.h"
#include "test_support.h"

#include <string>
#include <vector>

using namespace launcher_test;

namespace {

// Converts in two calls, the first for the byte count and the second for the text. Empty input
// returns early because the API treats a length of zero as an error.
std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), &s[0], n, nullptr, nullptr);
    return s;
}

// Reads a dialog template of either form.
class TemplateReader {
public:
    // Keeps a reference, not a copy: the bytes must outlive the reader.
    explicit TemplateReader(const std::string& bytes) : m_b(bytes) {}
    bool ok() const { return m_ok; }
    size_t pos() const { return m_pos; }
    // Reads a little-endian 16-bit value. The BYTE casts stop bytes of 0x80 and above from being
    // sign-extended. Past the end it returns 0 and clears m_ok for good, so callers can read on
    // and check once at the end.
    WORD Word() {
        if (m_pos + 2 > m_b.size()) {
            m_ok = false;
            return 0;
        }
        WORD w = (BYTE)m_b[m_pos] | ((BYTE)m_b[m_pos + 1] << 8);
        m_pos += 2;
        return w;
    }
    DWORD Dword() {
        // The low half is read in its own statement because the order of two reads within one
        // expression would not be fixed.
        DWORD lo = Word();
        return lo | ((DWORD)Word() << 16);
    }
    BYTE Byte() {
        if (m_pos + 1 > m_b.size()) {
            m_ok = false;
            return 0;
        }
        return (BYTE)m_b[m_pos++];
    }
    std::wstring String() {
        std::wstring s;
        // A read past the end also yields 0, so a string without a terminator still ends the loop.
        for (WORD c; m_ok && (c = Word()) != 0;) s.push_back((wchar_t)c);
        return s;
    }
    // A string or an ordinal (0xFFFF followed by the number, given as "#n").
    std::string StringOrOrdinal() {
        // Looks ahead without moving, since only 0xFFFF marks an ordinal. The bytes FF FF 80 00
        // give "#128"; a single zero word gives an empty string, which is how an absent menu or
        // class reads.
        if (m_pos + 2 <= m_b.size() && (BYTE)m_b[m_pos] == 0xFF && (BYTE)m_b[m_pos + 1] == 0xFF) {
            Word();
            return "#" + std::to_string(Word());
        }
        return Utf8(String());
    }
    // Rounds up to a multiple of four, so 26 becomes 28 and 28 stays. The offset counts from the
    // start of the template, so the buffer's own address does not matter.
    void AlignDword() { m_pos = (m_pos + 3) & ~(size_t)3; }
    void Skip(size_t n) { m_pos += n; }

private:
    const std::string& m_b;
    size_t m_pos = 0;
    bool m_ok = true;
};

// One control of either template form. The class and text hold "#n" where the template gives an
// ordinal; position and size are in dialog units.
struct Control {
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;
    DWORD id;
    std::string cls;
    std::string text;
};

struct Dialog {
    bool extended;
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;
    std::string caption;
    int pointSize;
    int charset;  // extended templates only
    std::string face;
    std::vector<Control> controls;
};

// Walks the template in storage order, so every field has to be read even where its value is
// dropped; leaving one out would shift all that follow.
Dialog ReadDialog(const std::string& bytes) {
    Dialog d{};
    TemplateReader r(bytes);
    WORD first = r.Word(), second = r.Word();
    // An extended template starts with version 1 and the signature 0xFFFF. In the classic form the
    // same four bytes are the style, low word first, which is why both words are kept.
    d.extended = first == 1 && second == 0xFFFF;
    WORD count;
    if (d.extended) {
        r.Dword();  // help id
        // The extended form stores the extended style before the style, the classic form after it.
        // The controls below differ in the same way.
        d.exStyle = r.Dword();
        d.style = r.Dword();
    } else {
        d.style = first | ((DWORD)second << 16);
        d.exStyle = r.Dword();
    }
    count = r.Word();
    // Positions are signed 16-bit values; the cast keeps negative ones negative.
    d.x = (short)r.Word();
    d.y = (short)r.Word();
    d.cx = (short)r.Word();
    d.cy = (short)r.Word();
    r.StringOrOrdinal();  // menu
    r.StringOrOrdinal();  // class
    d.caption = Utf8(r.String());
    // The font fields exist only when this style bit is set. Reading them without it would consume
    // the first control.
    if (d.style & DS_SETFONT) {
        d.pointSize = r.Word();
        if (d.extended) {
            r.Word();  // weight
            r.Byte();  // italic
            d.charset = r.Byte();
        }
        d.face = Utf8(r.String());
    }
    // The count comes from the template itself, so the loop also stops as soon as a read has run
    // past the end.
    for (WORD i = 0; i < count && r.ok(); i++) {
        // Each control starts on a four-byte boundary, while the strings before it can end on any
        // two-byte one.
        r.AlignDword();
        Control c{};
        if (d.extended) {
            r.Dword();  // help id
            c.exStyle = r.Dword();
            c.style = r.Dword();
        } else {
            c.style = r.Dword();
            c.exStyle = r.Dword();
        }
        c.x = (short)r.Word();
        c.y = (short)r.Word();
        c.cx = (short)r.Word();
        c.cy = (short)r.Word();
        // The id takes 32 bits in the extended form and 16 in the classic one.
        c.id = d.extended ? r.Dword() : r.Word();
        c.cls = r.StringOrOrdinal();
        c.text = r.StringOrOrdinal();
        // The last word is the number of creation data bytes that follow; they are passed over,
        // not compared.
        r.Skip(r.Word());
        d.controls.push_back(c);
    }
    // An ASSERT macro needs a function returning void, so this records the failure and still
    // returns what was read.
    EXPECT_TRUE(r.ok()) << "template ends early";
    return d;
}

// 128 is the predefined ordinal of the button class; a resource compiler may store that or the
// class name.
bool IsButtonClass(const std::string& cls) {
    return cls == "#128" || cls == "Button" || cls == "BUTTON" || cls == "button";
}

// Reads a string in a chosen language, which LoadString cannot do. Strings are stored in blocks of
// 16: id 101 lies in block (101 >> 4) + 1 = 7 at index 101 & 15 = 5. A missing block or string
// gives an empty result.
std::string LoadStringIn(UINT id, WORD lang) {
    std::string block = ResourceBytes((id >> 4) + 1, (LPCSTR)RT_STRING, lang);
    size_t pos = 0;
    for (UINT i = 0; i < 16 && pos + 2 <= block.size(); i++) {
        // Each entry is a length in UTF-16 units followed by the text, with no terminator. Unused
        // ids have length 0 but still take up their length word.
        WORD len = (BYTE)block[pos] | ((BYTE)block[pos + 1] << 8);
        pos += 2;
        if (i == (id & 15)) {
            std::wstring w;
            for (WORD k = 0; k < len && pos + 2 <= block.size(); k++, pos += 2)
                w.push_back((wchar_t)((BYTE)block[pos] | ((BYTE)block[pos + 1] << 8)));
            return Utf8(w);
        }
        // Entries vary in length, so the wanted one is reached only by stepping over those before
        // it, two bytes per unit.
        pos += 2 * len;
    }
    return std::string();
}

// Width, height and bits per pixel of a bitmap resource.
struct BitmapInfo {
    LONG width, height;
    WORD bits;
};

// A bitmap resource has no file header, so the info header comes first. Missing or short data
// leaves zeros, which match none of the expected sizes.
BitmapInfo ReadBitmap(UINT id) {
    std::string b = ResourceBytes(id, (LPCSTR)RT_BITMAP);
    BitmapInfo info{0, 0, 0};
    if (b.size() >= sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER h;
        memcpy(&h, b.data(), sizeof h);
        info = {h.biWidth, h.biHeight, h.biBitCount};
    }
    return info;
}

const WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// Both Chinese sets share the primary language; only the sublanguage tells them apart.
const WORD kTraditional = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL);
const WORD kSimplified = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);

}  // namespace

TEST(Resources, MainDialogTemplate) {
    Dialog d = ReadDialog(ResourceBytes(IDD_LAUNCHER_DIALOG, (LPCSTR)RT_DIALOG));
    EXPECT_TRUE(d.extended);
    EXPECT_EQ(d.style, (DWORD)(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    EXPECT_EQ(d.exStyle, (DWORD)WS_EX_APPWINDOW);
    EXPECT_EQ(d.cx, 445);
    EXPECT_EQ(d.cy, 295);
    EXPECT_EQ(d.caption, "");
    EXPECT_EQ(d.face, "MS Sans Serif");
    EXPECT_EQ(d.pointSize, 9);
    EXPECT_EQ(d.charset, DEFAULT_CHARSET);

    // Listed in template order, which is also the tab order. OK and Cancel have no WS_VISIBLE, so
    // they exist but start hidden. The labels are compared as UTF-8 bytes.
    const struct {
        DWORD id;
        const char* text;
        DWORD style;
        int x, y, cx, cy;
    } expected[] = {
        {IDOK, "確定", WS_CHILD | WS_TABSTOP | BS_DEFPUSHBUTTON, 317, 187, 50, 14},
        {IDCANCEL, "取消", WS_CHILD | WS_TABSTOP, 319, 207, 50, 14},
        {1000, "Setup", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 265, 20, 70, 17},
        {1001, "UserManual", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 266, 89, 69, 16},
        {1002, "Exit", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 266, 118, 69, 17},
    };
    // Has to stop the test on a mismatch, because the loop indexes five controls.
    ASSERT_EQ(d.controls.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        const Control& c = d.controls[i];
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(c.id, expected[i].id);
        EXPECT_EQ(c.text, expected[i].text);
        EXPECT_TRUE(IsButtonClass(c.cls)) << c.cls;
        EXPECT_EQ(c.style, expected[i].style);
        EXPECT_EQ(c.exStyle, 0u);
        EXPECT_EQ(c.x, expected[i].x);
        EXPECT_EQ(c.y, expected[i].y);
        EXPECT_EQ(c.cx, expected[i].cx);
        EXPECT_EQ(c.cy, expected[i].cy);
    }
}

TEST(Resources, AboutBoxTemplate) {
    Dialog d = ReadDialog(ResourceBytes(IDD_ABOUTBOX, (LPCSTR)RT_DIALOG));
    EXPECT_FALSE(d.extended);
    EXPECT_EQ(d.style, (DWORD)(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
    EXPECT_EQ(d.cx, 235);
    EXPECT_EQ(d.cy, 55);
    EXPECT_EQ(d.caption, "關於 Dravonel");
    EXPECT_EQ(d.face, "新細明體");
    EXPECT_EQ(d.pointSize, 9);
    ASSERT_EQ(d.controls.size(), 4u);

    const Control& icon = d.controls[0];
    EXPECT_TRUE(icon.cls == "#130" || icon.cls == "STATIC" || icon.cls == "Static") << icon.cls;
    // With the SS_ICON type the text is not a caption but the ordinal of the icon resource to
    // show.
    EXPECT_EQ(icon.text, "#128");
    EXPECT_EQ(icon.style & SS_TYPEMASK, (DWORD)SS_ICON);
    EXPECT_TRUE(icon.style & WS_VISIBLE);
    EXPECT_EQ((std::vector<int>{icon.x, icon.y, icon.cx, icon.cy}), (std::vector<int>{11, 17, 20, 20}));

    const Control& version = d.controls[1];
    EXPECT_EQ(version.text, "Dravonel Version 1.0");
    EXPECT_TRUE(version.style & SS_NOPREFIX);
    EXPECT_TRUE(version.style & WS_GROUP);
    EXPECT_EQ((std::vector<int>{version.x, version.y, version.cx, version.cy}),
              (std::vector<int>{40, 10, 119, 8}));

    const Control& notice = d.controls[2];
    EXPECT_FALSE(notice.text.empty());
    EXPECT_TRUE(notice.style & WS_GROUP);
    EXPECT_EQ((std::vector<int>{notice.x, notice.y, notice.cx, notice.cy}),
              (std::vector<int>{40, 25, 119, 8}));

    const Control& ok = d.controls[3];
    EXPECT_EQ(ok.id, (DWORD)IDOK);
    EXPECT_EQ(ok.text, "確定");
    EXPECT_TRUE(IsButtonClass(ok.cls));
    // The low four bits hold the button type; the other bits are flags checked separately.
    EXPECT_EQ(ok.style & 0x0F, (DWORD)BS_DEFPUSHBUTTON);
    EXPECT_TRUE(ok.style & WS_GROUP);
    EXPECT_TRUE(ok.style & WS_TABSTOP);
    EXPECT_EQ((std::vector<int>{ok.x, ok.y, ok.cx, ok.cy}), (std::vector<int>{178, 7, 50, 14}));
}

TEST(Resources, WindowOutlineIsTheRoundedRectangle) {
    // Rectangles as left, top, right, bottom, with right and bottom outside the area. They are
    // ordered by row, then from left to right, and row 11 has two of them.
    static const int rects[40][4] = {
        {20, 0, 533, 1},     {18, 1, 535, 2},     {16, 2, 537, 3},     {15, 3, 538, 4},
        {13, 4, 540, 5},     {12, 5, 541, 6},     {11, 6, 542, 7},     {10, 7, 544, 8},
        {9, 8, 545, 9},      {8, 9, 546, 10},     {7, 10, 548, 11},    {2, 11, 3, 12},
        {6, 11, 549, 12},    {5, 12, 551, 13},    {4, 13, 553, 14},    {4, 14, 554, 15},
        {3, 15, 555, 16},    {2, 16, 556, 17},    {2, 17, 557, 18},    {1, 18, 557, 19},
        {0, 19, 558, 358},   {0, 358, 557, 360},  {0, 360, 556, 362},  {0, 362, 555, 364},
        {0, 364, 554, 365},  {0, 365, 553, 366},  {1, 366, 553, 367},  {2, 367, 552, 368},
        {3, 368, 551, 369},  {4, 369, 550, 370},  {4, 370, 549, 371},  {5, 371, 548, 372},
        {7, 372, 547, 373},  {8, 373, 546, 374},  {9, 374, 544, 375},  {10, 375, 543, 376},
        {11, 376, 542, 377}, {13, 377, 540, 378}, {15, 378, 538, 379}, {16, 379, 536, 380},
    };
    std::string data = ResourceBytes(IDR_WINDOW_REGION, "REGION");
    // A 32-byte header and 40 rectangles of 16 bytes: 32 + 640 = 672.
    ASSERT_EQ(data.size(), 672u);
    const int32_t* v = (const int32_t*)data.data();
    // The header fields are its own size, the type for rectangles, the count, the size of the
    // rectangle data, and the bounding box.
    EXPECT_EQ((std::vector<int32_t>(v, v + 8)), (std::vector<int32_t>{32, 1, 40, 640, 0, 0, 558, 380}));
    for (int i = 0; i < 40; i++)
        for (int k = 0; k < 4; k++) EXPECT_EQ(v[8 + 4 * i + k], rects[i][k]) << "rectangle " << i;

    // The system reads it as the same shape.
    XFORM xf = {1, 0, 0, 1, 0, 0};
    // The header is as long as two rectangles, so 42 * 16 is again the 672 bytes. The identity
    // transform leaves the shape unscaled.
    HRGN rgn = ExtCreateRegion(&xf, 42 * 16, (const RGNDATA*)data.data());
    ASSERT_NE(rgn, nullptr);
    RECT box;
    GetRgnBox(rgn, &box);
    EXPECT_EQ((std::vector<LONG>{box.left, box.top, box.right, box.bottom}),
              (std::vector<LONG>{0, 0, 558, 380}));
    EXPECT_TRUE(PtInRegion(rgn, 2, 11));  // the lone pixel
    // The lone pixel's rectangle ends before x = 3 and the next one in this row starts at 6, so
    // this point falls in the gap.
    EXPECT_FALSE(PtInRegion(rgn, 3, 11));
    EXPECT_FALSE(PtInRegion(rgn, 0, 0));  // rounded corner
    // The middle of the 558 by 380 box.
    EXPECT_TRUE(PtInRegion(rgn, 279, 190));
    DeleteObject(rgn);
}

TEST(Resources, BitmapsHaveTheirSizesAndDepth) {
    // The pressed images are a pixel narrower than the other two states, and some differ in height
    // as well, so each size is listed separately.
    const struct {
        UINT id;
        LONG w, h;
    } cases[] = {
        {IDB_BACKGROUND, 580, 400},        {IDB_USERMANUAL_NORMAL, 111, 42}, {IDB_USERMANUAL_HOVER, 111, 42},
        {IDB_USERMANUAL_PRESSED, 110, 42}, {IDB_SETUP_NORMAL, 111, 43},      {IDB_SETUP_HOVER, 111, 43},
        {IDB_SETUP_PRESSED, 110, 41},      {IDB_EXIT_NORMAL, 111, 41},       {IDB_EXIT_HOVER, 111, 41},
        {IDB_EXIT_PRESSED, 110, 41},
    };
    for (const auto& c : cases) {
        BitmapInfo b = ReadBitmap(c.id);
        EXPECT_EQ(b.width, c.w) << c.id;
        EXPECT_EQ(b.height, c.h) << c.id;
        EXPECT_EQ(b.bits, 24) << c.id;
    }
}

TEST(Resources, IconHasFourSizesIn256Colours) {
    std::string group = ResourceBytes(IDR_MAINFRAME, (LPCSTR)RT_GROUP_ICON);
    ASSERT_GE(group.size(), 6u);
    const BYTE* g = (const BYTE*)group.data();
    // The directory has a 6-byte header with the image count at offset 4, then 14 bytes per image;
    // four images make 6 + 56 = 62 bytes.
    int count = g[4] | (g[5] << 8);
    ASSERT_EQ(count, 4);
    ASSERT_EQ(group.size(), 6u + 14u * count);
    std::vector<int> sizes;
    for (int i = 0; i < count; i++) {
        const BYTE* e = g + 6 + 14 * i;
        EXPECT_EQ(e[0], e[1]);             // square
        EXPECT_EQ(e[2], 0);                // 0 colours listed: 256 or more
        EXPECT_EQ(e[6] | (e[7] << 8), 8);  // bits per pixel
        sizes.push_back(e[0]);
        // The image itself: an 8-bit DIB with a 256-entry palette.
        WORD imageId = e[12] | (e[13] << 8);
        // The last two bytes of an entry are the id of the separate resource that holds the
        // pixels.
        std::string img = ResourceBytes(imageId, (LPCSTR)RT_ICON);
        ASSERT_GE(img.size(), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER h;
        memcpy(&h, img.data(), sizeof h);
        EXPECT_EQ(h.biBitCount, 8);
        EXPECT_EQ(h.biWidth, e[0]);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48}));
    EXPECT_NE(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME)), nullptr);
}

TEST(Resources, CursorIs32PixelsWith16ColoursAndItsHotSpot) {
    std::string group = ResourceBytes(IDC_SKIN_CURSOR, (LPCSTR)RT_GROUP_CURSOR);
    // One directory entry only, so the cursor has a single image.
    ASSERT_EQ(group.size(), 6u + 14u);
    const BYTE* e = (const BYTE*)group.data() + 6;
    EXPECT_EQ(e[0] | (e[1] << 8), 32);  // width
    // A cursor's stated height covers the colour image and the mask stacked on each other, hence
    // 64 for 32 visible rows.
    EXPECT_EQ(e[2] | (e[3] << 8), 64);  // height of image and mask
    WORD imageId = e[12] | (e[13] << 8);
    std::string img = ResourceBytes(imageId, (LPCSTR)RT_CURSOR);
    // Unlike an icon, a cursor image begins with four bytes for the hot spot, and the bitmap
    // header follows at offset 4.
    ASSERT_GE(img.size(), 4 + sizeof(BITMAPINFOHEADER));
    const BYTE* p = (const BYTE*)img.data();
    EXPECT_EQ(p[0] | (p[1] << 8), 12);  // hot spot x
    EXPECT_EQ(p[2] | (p[3] << 8), 1);   // hot spot y
    BITMAPINFOHEADER h;
    memcpy(&h, p + 4, sizeof h);
    // Four bits per pixel give the 16 colours.
    EXPECT_EQ(h.biBitCount, 4);
    EXPECT_EQ(h.biWidth, 32);
    EXPECT_NE(LoadCursorA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDC_SKIN_CURSOR)), nullptr);
}

TEST(Resources, StringsExistInAllThreeLanguages) {
    // Each language is read explicitly, so a string missing from one cannot be hidden by the
    // system falling back to another.
    for (UINT id = 101; id <= 110; id++) {
        std::string en = LoadStringIn(id, kEnglish);
        std::string tw = LoadStringIn(id, kTraditional);
        std::string cn = LoadStringIn(id, kSimplified);
        EXPECT_FALSE(en.empty()) << id;
        EXPECT_FALSE(tw.empty()) << id;
        EXPECT_FALSE(cn.empty()) << id;
        // Translated, not copied.
        EXPECT_NE(en, tw) << id;
        EXPECT_NE(en, cn) << id;
    }
    // Id 111 shares the block of 101 to 110, as its last entry, so this also exercises the reading
    // of an unused slot.
    EXPECT_TRUE(LoadStringIn(111, kEnglish).empty());
}

TEST(Resources, EmbeddedArchivesHoldTheirEntries) {
    char tmp[MAX_PATH + 1] = {0};
    // The returned path ends in a backslash, so the file name can be appended directly.
    GetTempPathA(sizeof tmp, tmp);
    const struct {
        UINT id;
        const char* entry;
        const char* other;
    } cases[] = {
        {IDR_INSTALLER_ARCHIVE, "IDR_EXE_VELTA", "IDR_CHM_VELTA"},
        {IDR_GUIDE_ARCHIVE, "IDR_CHM_VELTA", "IDR_EXE_VELTA"},
    };
    for (const auto& c : cases) {
        std::string bytes = ResourceBytes(c.id, "ZIP");
        ASSERT_GE(bytes.size(), 125u) << c.id;
        EXPECT_EQ(bytes.substr(0, 2), "QV");
        // The library works on files, so the resource is written out first. The id in the name
        // keeps the two archives apart.
        std::string path = std::string(tmp) + "dravonel_resource_" + std::to_string(c.id) + ".qvt";
        ASSERT_TRUE(WriteWholeFile(path, bytes));
        // Starts at neither 0 nor 1, so a call that leaves it unset fails the check. The second
        // lookup finds a 1 here and has to overwrite it with 0.
        int32_t exists = -1;
        EXPECT_EQ(QVT_CheckFileExisted(path.c_str(), c.entry, &exists), 0);
        EXPECT_EQ(exists, 1) << c.entry;
        EXPECT_EQ(QVT_CheckFileExisted(path.c_str(), c.other, &exists), 0);
        EXPECT_EQ(exists, 0) << c.other;
        // The archive test passes with the launcher's password and fails without it.
        QvtCheckResult check = {};
        EXPECT_EQ(QVT_CheckArchiveFile(path.c_str(), 0, 1, DRAVONEL_ARCHIVE_PASSWORD, &check), 0);
        EXPECT_EQ(check.testFailures, 0);
        QvtCheckResult wrong = {};
        int32_t status = QVT_CheckArchiveFile(path.c_str(), 0, 1, "wrongpw1", &wrong);
        // A wrong password may surface as an error status or as counted entry failures; either is
        // accepted.
        EXPECT_TRUE(status != 0 || wrong.testFailures > 0);
        DeleteFileA(path.c_str());
    }
}

TEST(Resources, ManifestRunsAsInvokerOnCurrentSystems) {
    // Resource id 1 is where Windows looks for the manifest of an executable.
    std::string manifest = ResourceBytes(1, (LPCSTR)RT_MANIFEST);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    // Windows 10 and 11, and Windows 7.
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    EXPECT_NE(manifest.find("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"), std::string::npos);
}
