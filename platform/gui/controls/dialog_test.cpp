// Dialogs from templates, the dialog procedure protocol and ending a dialog.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/memory/global_memory.h"
#include "platform/process/resource.h"
#include "tests/support/dialog_template_bytes.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

// A std::function behind a plain procedure lets each test capture its own locals. Those captures
// die with the test, so TearDown has to empty it.
std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_dialogProc;

INT_PTR TestDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // With nothing set, every message is left to the dialog's default handling.
    return g_dialogProc ? g_dialogProc(dialog, message, wParam, lParam) : FALSE;
}

// A template in a movable global block, as the toolkit hands them over.
class GlobalTemplate {
public:
    explicit GlobalTemplate(const std::vector<uint8_t>& bytes) {
        m_block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        // The pointer is valid only while the block stays locked, so the lock is held for the
        // object's whole life.
        m_data = GlobalLock(m_block);
        std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(m_data));
    }
    ~GlobalTemplate() {
        GlobalUnlock(m_block);
        GlobalFree(m_block);
    }
    LPCDLGTEMPLATEW get() const { return static_cast<LPCDLGTEMPLATEW>(m_data); }

private:
    HGLOBAL m_block;
    void* m_data;
};

// The block is freed before this returns, so the dialog has to live without its template from then
// on. param arrives as the lParam of WM_INITDIALOG.
HWND Create(const DialogTemplateBytes& bytes, HWND parent = nullptr, LPARAM param = 0) {
    HWND dialog = nullptr;
    DWORD error = 0;
    {
        GlobalTemplate block(bytes.b);
        dialog = CreateDialogIndirectParamW(nullptr, block.get(), parent, TestDialogProc, param);
        error = GetLastError();
    }
    SetLastError(error);  // past the block's unlock, which clears it
    return dialog;
}

std::u16string ClassOf(HWND window) {
    char16_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

class DialogTest : public GdiTest {
protected:
    void TearDown() override {
        // Emptied before pumping: messages still in the queue would otherwise call a lambda whose
        // captured locals no longer exist.
        g_dialogProc = nullptr;
        PumpMessages();
        GdiTest::TearDown();
    }
    FakeClock clock;
};

// A control class of the test's own that keeps what creation gave it.
std::vector<BYTE> g_createParams;
LRESULT RecordingControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        const auto* data = static_cast<const BYTE*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        // The data starts with its size as a little-endian word that doesn't count itself: 3, 0
        // means three more bytes, so five are copied.
        if (data != nullptr) g_createParams.assign(data, data + 2 + (data[0] | (data[1] << 8)));
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Without DS_SETFONT the template has no font part, and the system's base units apply.
TEST_F(DialogTest, AHeaderOnlyTemplateMakesAHiddenDialogInSystemUnits) {
    DialogTemplateBytes t;
    t.Header(WS_POPUP | WS_CAPTION, 0, 0, 10, 20, 100, 50).W(0).W(0).S(u"Plain");
    HWND dialog = Create(t);
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(u"#32770", ClassOf(dialog));
    EXPECT_FALSE(IsWindowVisible(dialog));
    RECT rect{};
    GetWindowRect(dialog, &rect);
    // 8 x 16 base units: x * 8 / 4, y * 16 / 8.
    EXPECT_EQ(20, rect.left);
    EXPECT_EQ(40, rect.top);
    EXPECT_EQ(200, rect.right - rect.left);
    EXPECT_EQ(100, rect.bottom - rect.top);
    char16_t title[16] = {};
    GetWindowTextW(dialog, title, 16);
    EXPECT_EQ(std::u16string(u"Plain"), title);
    // The low word is the horizontal unit, the high word the vertical one.
    EXPECT_EQ(MAKELONG(8, 16), GetDialogBaseUnits());
    DestroyWindow(dialog);
}

TEST_F(DialogTest, ATemplateFontSetsTheUnitsAndReachesEveryControlBeforeInitDialog) {
    WNDCLASSEXW recording{};
    recording.cbSize = sizeof recording;
    recording.lpfnWndProc = RecordingControlProc;
    recording.lpszClassName = u"RecordingControl";
    ASSERT_NE(0, RegisterClassExW(&recording));

    DialogTemplateBytes t;
    // The count of 6 stands for the four ordinals, the progress bar and the recording control,
    // which get the ids 100 to 105.
    t.Header(WS_POPUP | DS_SETFONT | WS_VISIBLE, 0, 6, 0, 0, 200, 100).W(0).W(0).S(u"");
    t.Font(8, 400, 0, 1, u"MS Shell Dlg");
    const struct {
        uint16_t ordinal;
        const char16_t* expected;
    } ordinals[] = {{0x80, u"Button"}, {0x81, u"Edit"}, {0x82, u"Static"}, {0x84, u"ScrollBar"}};
    DWORD id = 100;
    for (const auto& o : ordinals) {
        t.Item(WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 4, 4, 40, 12, id++).W(0xFFFF).W(o.ordinal).S(u"text").W(0);
    }
    t.Item(WS_CHILD | WS_VISIBLE, 0, 4, 20, 40, 12, id++).S(u"msctls_progress32").W(0).W(0);
    // The last word announces three bytes of creation data, which the control must receive with
    // the size in front.
    t.Item(WS_CHILD, 0, 4, 40, 8, 8, id++).S(u"RecordingControl").W(0).W(3).B(7).B(8).B(9);

    MessageSpy spy({WM_SETFONT, WM_INITDIALOG, WM_SHOWWINDOW});
    HWND initFocus = nullptr;
    g_dialogProc = [&](HWND, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        // For WM_INITDIALOG wParam is the control about to get the focus; answering TRUE accepts
        // it.
        if (message == WM_INITDIALOG) initFocus = reinterpret_cast<HWND>(wParam);
        return message == WM_INITDIALOG;
    };
    HWND dialog = Create(t, nullptr, 77);
    ASSERT_NE(nullptr, dialog);

    // The template font's units, from its metrics.
    auto font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
    ASSERT_NE(nullptr, font);
    LOGFONTW logFont{};
    GetObjectW(font, sizeof logFont, &logFont);
    // 8 * 96 / 72 is 10.67, rounded to 11; the minus sign asks for character height rather than
    // cell height.
    EXPECT_EQ(-11, logFont.lfHeight);  // 8 points at 96 DPI
    EXPECT_EQ(std::u16string(u"MS Shell Dlg"), logFont.lfFaceName);
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SIZE sample{};
    // The horizontal unit is the average width over the 62 sample characters, with the division
    // below cutting off the fraction.
    GetTextExtentPoint32W(dc, kDialogBaseUnitSample, 62, &sample);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    const int unitX = sample.cx / 62;
    RECT client{};
    GetClientRect(dialog, &client);
    EXPECT_EQ(MulDiv(200, unitX, 4), client.right);
    EXPECT_EQ(MulDiv(100, metrics.tmHeight, 8), client.bottom);
    // Guards the two checks above: with 8 here they could pass even if the template's font had
    // been ignored.
    EXPECT_NE(unitX, 8);  // the font's units, not the system's

    // Each ordinal's class, in template order, and the creation data handed over with its size word.
    HWND child = GetWindow(dialog, GW_CHILD);
    for (const auto& o : ordinals) {
        EXPECT_EQ(o.expected, ClassOf(child));
        child = GetWindow(child, GW_HWNDNEXT);
    }
    EXPECT_EQ(u"msctls_progress32", ClassOf(child));
    EXPECT_EQ((std::vector<BYTE>{3, 0, 7, 8, 9}), g_createParams);

    // WM_SETFONT to the dialog, then to each control, then WM_INITDIALOG, then the show.
    std::vector<std::pair<HWND, UINT>> order;
    for (const auto& e : spy.Entries()) {
        // Keeps all that was sent to the dialog and, for the controls, only WM_SETFONT.
        if (e.kind == MessageSpy::Kind::kSent && (e.window == dialog || e.message == WM_SETFONT)) {
            order.emplace_back(e.window, e.message);
        }
    }
    // One font message for the dialog, six for the controls, then WM_INITDIALOG and WM_SHOWWINDOW
    // make nine.
    ASSERT_GE(order.size(), 9u);
    EXPECT_EQ(std::make_pair(dialog, WM_SETFONT), order[0]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(WM_SETFONT, order[1 + i].second) << i;
    EXPECT_EQ(std::make_pair(dialog, WM_INITDIALOG), order[7]);
    EXPECT_EQ(WM_SHOWWINDOW, order[8].second);
    EXPECT_EQ(GetDlgItem(dialog, 100), initFocus);  // the first tab stop
    EXPECT_TRUE(IsWindowVisible(dialog));
    // The dialog is visible, so the control offered in WM_INITDIALOG really has the focus by now.
    EXPECT_EQ(GetDlgItem(dialog, 100), GetFocus());
    DestroyWindow(dialog);
    UnregisterClassW(u"RecordingControl", nullptr);
}

TEST_F(DialogTest, BrokenTemplatesMakeNothing) {
    // Compared after each failed creation, to show that windows made before the error was met are
    // gone again.
    const size_t windowsBefore = DumpTree().size();
    struct Case {
        const char* what;
        std::function<void(DialogTemplateBytes&)> build;
        DWORD error;
    };
    // The count is passed apart from the items, so a case can declare what its bytes then fail to
    // deliver.
    auto header = [](DialogTemplateBytes& t, uint16_t count) {
        t.Header(WS_POPUP | DS_SETFONT, 0, count, 0, 0, 50, 50).W(0).W(0).S(u"").Font(8, 400, 0, 1, u"MS Shell Dlg");
    };
    const Case cases[] = {
        {"a plain DLGTEMPLATE",
         [](DialogTemplateBytes& t) { t.D(WS_POPUP).D(0).W(0).W(0).W(0).W(10).W(10).W(0).W(0).W(0); },
         ERROR_INVALID_PARAMETER},
        {"an item with no class",
         [&](DialogTemplateBytes& t) {
             header(t, 2);
             // A valid first item, so the failure comes only at the second and must leave nothing
             // of the first behind.
             t.Item(WS_CHILD, 0, 0, 0, 10, 10, 1).W(0xFFFF).W(0x80).S(u"ok").W(0);
             t.Item(WS_CHILD, 0, 0, 0, 10, 10, 2).W(0).S(u"").W(0);
         },
         ERROR_CLASS_DOES_NOT_EXIST},
        {"a list box",
         [&](DialogTemplateBytes& t) {
             header(t, 1);
             // A well-formed item whose class doesn't exist here, so the error names the class and
             // not the data.
             t.Item(WS_CHILD, 0, 0, 0, 10, 10, 1).W(0xFFFF).W(0x83).S(u"").W(0);
         },
         ERROR_CLASS_DOES_NOT_EXIST},
        {"cut inside an item",
         [&](DialogTemplateBytes& t) {
             header(t, 1);
             // Ends in the middle of the class, after the marker that announces an ordinal.
             t.Item(WS_CHILD, 0, 0, 0, 10, 10, 1).W(0xFFFF);
         },
         ERROR_INVALID_DATA},
        {"extra data past the end",
         [&](DialogTemplateBytes& t) {
             header(t, 1);
             // Announces 40 bytes of creation data and supplies one, so reading by the announced
             // size would run past the end.
             t.Item(WS_CHILD, 0, 0, 0, 10, 10, 1).W(0xFFFF).W(0x80).S(u"").W(40).B(1);
         },
         ERROR_INVALID_DATA},
    };
    HMODULE module = platform::NewResourceModule();
    for (const Case& c : cases) {
        DialogTemplateBytes t;
        c.build(t);
        int initDialogs = 0;
        g_dialogProc = [&](HWND, UINT message, WPARAM, LPARAM) -> INT_PTR {
            initDialogs += message == WM_INITDIALOG;
            return FALSE;
        };
        // Reset so that the code left by the previous case can't satisfy the check.
        SetLastError(0);
        EXPECT_EQ(nullptr, Create(t)) << c.what;
        EXPECT_EQ(c.error, GetLastError()) << c.what;
        // The same bytes as a resource, read within its size.
        const platform::ResourceEntry entry{nullptr, 5, nullptr, 200, t.b.data(), static_cast<DWORD>(t.b.size())};
        platform::RegisterResources(module, std::span(&entry, 1));
        // The same bytes have to fail on this path too, where the limit is the size in the
        // resource entry and not that of a global block.
        EXPECT_EQ(nullptr, CreateDialogParamW(module, MAKEINTRESOURCEW(200), nullptr, TestDialogProc, 0)) << c.what;
        // The entry points into this round's template bytes, which are gone after the loop body,
        // and the next case uses the id 200 again.
        platform::UnregisterResources(module);
        EXPECT_EQ(0, initDialogs) << c.what;
        EXPECT_EQ(windowsBefore, DumpTree().size()) << c.what << ": a window was left";
    }
}

TEST_F(DialogTest, AResourceDialogIsReadFromItsModule) {
    DialogTemplateBytes t;
    t.Header(WS_POPUP | DS_SETFONT, 0, 1, 0, 0, 60, 40).W(0).W(0).S(u"Install").Font(8, 400, 0, 1, u"MS Shell Dlg");
    t.Item(WS_CHILD | WS_VISIBLE, 0, 2, 2, 30, 10, 7).W(0xFFFF).W(0x82).S(u"label").W(0);
    HMODULE module = platform::NewResourceModule();
    const platform::ResourceEntry entry{nullptr, 5, nullptr, 200, t.b.data(), static_cast<DWORD>(t.b.size())};
    platform::RegisterResources(module, std::span(&entry, 1));
    HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(200), nullptr, TestDialogProc, 0);
    ASSERT_NE(nullptr, dialog);
    char16_t text[16] = {};
    // The returned length doesn't include the terminating null.
    EXPECT_EQ(5u, GetDlgItemTextW(dialog, 7, text, 16));
    EXPECT_EQ(std::u16string(u"label"), text);
    // The module is known but has no entry 201, so the lookup fails without making a window.
    EXPECT_EQ(nullptr, CreateDialogParamW(module, MAKEINTRESOURCEW(201), nullptr, TestDialogProc, 0));
    DestroyWindow(dialog);
    platform::UnregisterResources(module);
}

TEST_F(DialogTest, TheDialogProcedureAnswersDirectlyOrThroughTheStoredResult) {
    DialogTemplateBytes t;
    t.Header(WS_POPUP, 0, 0, 0, 0, 50, 50).W(0).W(0).S(u"");
    HWND dialog = Create(t);
    ASSERT_NE(nullptr, dialog);
    // Cutting the stored answer to 32 bits anywhere on the way would change this value.
    const LONG_PTR kHigh = static_cast<LONG_PTR>(0x123456789ABCull);  // a pointer above 4 GiB
    struct Case {
        UINT message;
        INT_PTR returned;
        LONG_PTR stored;
        LRESULT expected;
    };
    // The stored 9 differs from each value returned beside it, so the result shows which path was
    // taken. The first eleven messages answer with the return value, the last three with the
    // stored one; WM_USER + 1 shows that a stored 0 wins over the returned TRUE.
    const Case cases[] = {
        {WM_INITDIALOG, 5, 9, 5},          {WM_CTLCOLORMSGBOX, 11, 9, 11}, {WM_CTLCOLOREDIT, 12, 9, 12},
        {WM_CTLCOLORBTN, 13, 9, 13},       {WM_CTLCOLORDLG, 14, 9, 14},    {WM_CTLCOLORSTATIC, 15, 9, 15},
        {WM_CTLCOLORSCROLLBAR, 16, 9, 16}, {WM_COMPAREITEM, 17, 9, 17},    {WM_VKEYTOITEM, 18, 9, 18},
        {WM_CHARTOITEM, 19, 9, 19},        {WM_QUERYDRAGICON, 20, 9, 20},  {WM_USER + 99, TRUE, kHigh, kHigh},
        {WM_USER + 1, TRUE, 0, 0},         {WM_COMMAND, TRUE, 42, 42},
    };
    for (const Case& c : cases) {
        g_dialogProc = [&](HWND w, UINT message, WPARAM, LPARAM) -> INT_PTR {
            // Other messages that reach the dialog meanwhile must not be answered or disturb the
            // stored result.
            if (message != c.message) return FALSE;
            EXPECT_EQ(0, GetWindowLongPtrW(w, DWLP_MSGRESULT)) << "cleared before the call";
            SetWindowLongPtrW(w, DWLP_MSGRESULT, c.stored);
            return c.returned;
        };
        EXPECT_EQ(c.expected, SendMessageW(dialog, c.message, 0, 0)) << c.message;
    }
    // FALSE leaves the message to the default handling: the default colours, WM_GETFONT's font.
    g_dialogProc = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; };
    HDC dc = GetDC(dialog);
    // An edit gets the window colour while a static gets the dialog's face colour, both from the
    // default handling.
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW)),
              SendMessageW(dialog, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), 0));
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE)),
              SendMessageW(dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), 0));
    ReleaseDC(dialog, dc);
    // WM_CLOSE asks for IDCANCEL.
    std::vector<WPARAM> commands;
    g_dialogProc = [&](HWND, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_COMMAND) commands.push_back(wParam);
        return message == WM_COMMAND;
    };
    SendMessageW(dialog, WM_CLOSE, 0, 0);
    // WM_CLOSE only posts the command, so it arrives when the queue is pumped, and the dialog is
    // still there afterwards.
    PumpMessages();
    EXPECT_TRUE(IsWindow(dialog));
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(static_cast<WPARAM>(IDCANCEL), LOWORD(commands[0]));
    DestroyWindow(dialog);
}

WNDPROC g_dialogBase = nullptr;
int g_superclassMessages = 0;
// Counts and passes everything on to the dialog class's own procedure, so the dialog works as
// before with this one in front.
LRESULT SuperclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ++g_superclassMessages;
    return CallWindowProcW(g_dialogBase, window, message, wParam, lParam);
}

TEST_F(DialogTest, ATemplateMayNameASuperclassOfTheDialogClass) {
    WNDCLASSEXW base{};
    base.cbSize = sizeof base;
    ASSERT_TRUE(GetClassInfoExW(nullptr, u"#32770", &base));
    EXPECT_EQ(reinterpret_cast<WNDPROC>(DefDlgProcW), base.lpfnWndProc);
    // Must be set before the dialog is created, because the first creation messages already go
    // through SuperclassProc.
    g_dialogBase = base.lpfnWndProc;
    // Copying the whole class also keeps its extra window bytes, where DefDlgProcW finds the
    // dialog procedure and the stored result.
    WNDCLASSEXW super = base;
    super.lpfnWndProc = SuperclassProc;
    super.lpszClassName = u"TestSkinnedDialog";
    super.hInstance = nullptr;
    ASSERT_NE(0, RegisterClassExW(&super));
    DialogTemplateBytes t;
    // The class is given by name where the other templates have a zero word for the standard
    // dialog class.
    t.Header(WS_POPUP, WS_EX_CONTROLPARENT, 0, 0, 0, 40, 40).W(0).S(u"TestSkinnedDialog").S(u"");
    LPARAM seenParam = 0;
    g_dialogProc = [&](HWND, UINT message, WPARAM, LPARAM lParam) -> INT_PTR {
        if (message == WM_INITDIALOG) seenParam = lParam;
        return FALSE;
    };
    HWND dialog = Create(t, nullptr, 1234);
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(u"TestSkinnedDialog", ClassOf(dialog));
    EXPECT_EQ(1234, seenParam);
    EXPECT_GT(g_superclassMessages, 0);
    DestroyWindow(dialog);
    UnregisterClassW(u"TestSkinnedDialog", nullptr);
}

TEST_F(DialogTest, EndDialogEndsALoopThatWaitsForMessages) {
    DialogTemplateBytes t;
    t.Header(WS_POPUP | WS_VISIBLE, 0, 1, 0, 0, 80, 40).W(0).W(0).S(u"");
    t.Item(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 4, 4, 40, 14, IDOK)
        .W(0xFFFF)
        .W(0x80)
        .S(u"OK")
        .W(0);
    bool running = true;
    g_dialogProc = [&](HWND w, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
            // The loop tests this flag and knows nothing of EndDialog's result.
            running = false;  // the loop's own flag, cleared as the image dialog's end does
            EndDialog(w, 1);
            return TRUE;
        }
        return message == WM_INITDIALOG;
    };
    HWND dialog = Create(t);
    ASSERT_NE(nullptr, dialog);
    MessageSpy spy({WM_NULL});
    // Posted, not sent, so the click is handled inside the loop below and ends it from within.
    PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    // The loop of the login dialog's frame: GetMessageW until running is cleared.
    MSG msg;
    // The flag is read before each wait, so once the click's handler has cleared it the loop stops
    // without fetching the WM_NULL.
    while (running && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    EXPECT_FALSE(running);
    EXPECT_FALSE(IsWindowVisible(dialog));
    // EndDialog hides the window but doesn't destroy it; that is left to the DestroyWindow at the
    // end.
    EXPECT_TRUE(IsWindow(dialog));
    // EndDialog posted WM_NULL, so a loop already waiting in GetMessageW wakes to see its flag.
    ASSERT_EQ(1u, spy.Entries().size());
    EXPECT_EQ(MessageSpy::Kind::kPosted, spy.Entries()[0].kind);
    EXPECT_EQ(dialog, spy.Entries()[0].window);
    // Without the ended mark this would still name IDOK, as the default button is still there.
    EXPECT_EQ(0, SendMessageW(dialog, DM_GETDEFID, 0, 0));  // an ended dialog has no default
    DestroyWindow(dialog);
}

}  // namespace
}  // namespace vesku::test
