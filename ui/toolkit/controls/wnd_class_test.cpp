/*
 * Checks the skinned window classes end to end by creating windows, sending them messages and
 * comparing what reaches the control, the base procedure or a parent. A probe class with a
 * recording base procedure shows how a message travels through SkinnedClassProc, what
 * DefaultProcessing passes on and how long the bound object lives. The remaining tests cover
 * registration counting, superclassing, hit testing, traits, text measuring and the reflection of
 * control messages. The probe's recorder and paint counter are process-wide, so the probe fixture
 * registers its classes first and then empties the recorder before each test body.
 */
#include "ui/toolkit/controls/wnd_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::CreateTestWindow;
using vesku::test::MessageSpy;

// Private messages that ProbeClass::Own answers, except kInner, which it leaves unhandled so that
// it travels on to the base procedure.
constexpr UINT kOuter = WM_USER + 500;
constexpr UINT kInner = WM_USER + 501;
constexpr UINT kDestroySelf = WM_USER + 502;

// What the probe class's base procedure saw.
std::vector<std::pair<UINT, WPARAM>>& BaseSaw() {
    // Kept in arrival order, because the tests compare positions as well as contents.
    static std::vector<std::pair<UINT, WPARAM>> saw;
    return saw;
}
int g_contentPaints = 0;

// Records just the four messages the tests count. Creation and destruction traffic passes
// unrecorded, so an exact size check on the recorder stays meaningful.
LRESULT ProbeBaseProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kOuter || message == kInner || message == kMsgPaintContent || message == kMsgPaintBackground) {
        BaseSaw().emplace_back(message, wParam);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A skinned class of the tests' own, on a base whose procedure records what reaches it.
struct ProbeClass {
    // One static record serves both registration, which fills in baseProc, and SkinnedClassProc,
    // which reads it back through T::Class(). With replacesBase false, unhandled messages go to
    // ProbeBaseProc instead of straight to DefWindowProcW.
    static SkinnedClassInfo& Class() {
        static SkinnedClassInfo info{u"JUX_VESKU_TestProbe", u"VeskuProbeBase", false};
        return info;
    }
    uint32_t Traits(DWORD) const { return 0x102; }
    bool Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
        if (message == kOuter) {
            // The nested send runs a complete dispatch of kInner while kOuter is still being
            // handled. Its CurrentMessage record must be unlinked before the send returns, or the
            // DefaultProcessing call below would pass kInner to the base a second time.
            SendMessageW(self.Window(), kInner, wParam + 1, 0);
            *result = self.DefaultProcessing();
            return true;
        }
        if (message == kDestroySelf) {
            // WM_NCDESTROY arrives inside this call and drops the map's reference. The reference
            // SkinnedClassProc took for kDestroySelf is then the last one, so self can still be
            // read and RefCount() gives 1.
            DestroyWindow(self.Window());
            // The object outlives its window until this handler returns.
            *result = static_cast<LRESULT>(self.Geometry().mask) + self.RefCount();
            return true;
        }
        return false;
    }
};

}  // namespace

// An explicit specialization has to be declared before anything instantiates the member, so it
// precedes the fixture that takes the address of SkinnedClassProc<ProbeClass>. It also has to sit
// in JUX itself, which is why the unnamed namespace is closed around it.
template <>
void CJuxWndClass<ProbeClass>::PaintContent(SkinPaintSurface&) {
    ++g_contentPaints;
}

namespace {

// Adds the probe class to the skinned classes. The base must exist before RegisterSkinnedClass
// runs, since that call copies the base's record.
class ProbeWindows : public SkinnedWindows {
protected:
    void SetUp() override {
        SkinnedWindows::SetUp();
        WNDCLASSEXW base{};
        base.cbSize = sizeof base;
        base.lpfnWndProc = ProbeBaseProc;
        base.lpszClassName = u"VeskuProbeBase";
        base.hInstance = GetModuleHandleW(nullptr);
        WNDCLASSEXW existing{};
        existing.cbSize = sizeof existing;
        // The fixture does not unregister the base, so a later test in the same process finds it
        // already there, and registering the name twice would fail.
        if (!GetClassInfoExW(base.hInstance, base.lpszClassName, &existing)) {
            ASSERT_NE(0, RegisterClassExW(&base));
        }
        // Also true when an earlier test has already registered the class.
        ASSERT_TRUE(RegisterSkinnedClass(&ProbeClass::Class(), &SkinnedClassProc<ProbeClass>));
        BaseSaw().clear();
    }
};

TEST(SkinnedClassRegistration, TwoUsersRegisterOnceAndTheLastOneUnregisters) {
    // Asks the system rather than the registered flag, so the test sees the real class table. The
    // dialog class represents the whole set here.
    auto registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        return GetClassInfoExW(GetModuleHandleW(nullptr), u"JUX_VESKU_Dialog", &wc) != FALSE;
    };
    EXPECT_FALSE(registered());
    StartSkinnedClasses();
    // The second start only raises the count to 2. The first stop lowers it to 1 and keeps the
    // classes, and the second reaches 0 and removes them.
    StartSkinnedClasses();
    EXPECT_EQ(2, SkinnedClassUsers());
    EXPECT_TRUE(registered());
    for (const WCHAR* name : {u"JUX_VESKU_Button", u"JUX_VESKU_Static", u"JUX_VESKU_Edit", u"JUX_VESKU_ScrollBar",
                              u"JUX_VESKU_msctls_progress32", u"JUX_VESKU_GroupList"}) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        EXPECT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), name, &wc));
    }
    StopSkinnedClasses();
    EXPECT_TRUE(registered()) << "the second user still runs";
    StopSkinnedClasses();
    EXPECT_FALSE(registered());
    EXPECT_FALSE(CJuxWndClassDialog::Class().registered);
    StopSkinnedClasses();  // one stop too many changes nothing
    EXPECT_EQ(0, SkinnedClassUsers());
}

LRESULT PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST(SkinnedClassRegistration, TheSuperclassDropsShadowGlobalAndSaveBitsAndTheBrush) {
    WNDCLASSEXW base{};
    base.cbSize = sizeof base;
    // The first three bits are 0x20000, 0x4000 and 0x800, together the 0x24800 that registration
    // clears. CS_DBLCLKS and CS_HREDRAW lie outside that mask and must survive.
    base.style = CS_DROPSHADOW | CS_GLOBALCLASS | CS_SAVEBITS | CS_DBLCLKS | CS_HREDRAW;
    base.lpfnWndProc = PlainProc;
    base.cbWndExtra = 24;
    base.hbrBackground = GetSysColorBrush(5);
    base.hCursor = LoadCursorW(nullptr, IDC_HAND);
    base.lpszClassName = u"VeskuShadowBase";
    base.hInstance = GetModuleHandleW(nullptr);
    ASSERT_NE(0, RegisterClassExW(&base));
    // A local record is enough because no window of this class is created and the class is
    // unregistered before the test ends. SkinnedClassProc<ProbeClass> would read
    // ProbeClass::Class(), not this record.
    SkinnedClassInfo info{u"JUX_VESKU_ShadowTest", u"VeskuShadowBase", false};
    ASSERT_TRUE(RegisterSkinnedClass(&info, &SkinnedClassProc<ProbeClass>));
    EXPECT_TRUE(RegisterSkinnedClass(&info, &SkinnedClassProc<ProbeClass>)) << "already registered";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), u"JUX_VESKU_ShadowTest", &wc));
    EXPECT_EQ(static_cast<UINT>(CS_DBLCLKS | CS_HREDRAW), wc.style);
    EXPECT_EQ(nullptr, wc.hbrBackground);
    EXPECT_EQ(base.hCursor, wc.hCursor);
    EXPECT_EQ(24, wc.cbWndExtra);
    // The superclass has its own procedure, so the base's must be kept here for unhandled messages
    // to reach it.
    EXPECT_EQ(&PlainProc, info.baseProc);
    EXPECT_TRUE(UnregisterSkinnedClass(&info));
    EXPECT_FALSE(info.registered);
    // The base name is found neither among the system's classes nor the application's, so there is
    // no record to copy and registration reports false.
    SkinnedClassInfo missing{u"JUX_VESKU_Missing", u"NoSuchBaseClass", false};
    EXPECT_FALSE(RegisterSkinnedClass(&missing, &SkinnedClassProc<ProbeClass>));
}

TEST_F(SkinnedWindows, TheSystemBasesGiveClassesWithoutBrushOrShadow) {
    for (const WCHAR* name : {u"JUX_VESKU_Button", u"JUX_VESKU_Static", u"JUX_VESKU_Dialog"}) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), name, &wc));
        EXPECT_EQ(0u, wc.style & 0x24800u);
        EXPECT_EQ(nullptr, wc.hbrBackground);
    }
}

// A window procedure gets no context argument, so the procedure to forward to is a global. It has
// to be set before the first window of the application's class is created.
WNDPROC g_skinnedButtonProc = nullptr;
LRESULT AppButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcW(g_skinnedButtonProc, window, message, wParam, lParam);
}

TEST_F(SkinnedWindows, AnApplicationSuperclassOfASkinnedClassGetsTheSkinnedObject) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), u"JUX_VESKU_Button", &wc));
    g_skinnedButtonProc = wc.lpfnWndProc;
    // The copied record keeps everything but the procedure and the name, as an application does
    // when it superclasses a control.
    wc.lpfnWndProc = AppButtonProc;
    wc.lpszClassName = u"VeskuAppButton";
    ASSERT_NE(0, RegisterClassExW(&wc));
    HWND parent = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 200, 100});
    HWND button = Make(u"VeskuAppButton", WS_CHILD | WS_VISIBLE, {10, 10, 90, 40}, parent);
    CJuxWndClassBase* object = FindWindowObject(button);
    ASSERT_NE(nullptr, object);
    // The object is bound when WM_NCCREATE passes through the skinned procedure, whatever the
    // window's own class is called. Its record therefore still names the skinned class.
    EXPECT_EQ(std::u16string(u"JUX_VESKU_Button"), object->Info().name);
    EXPECT_EQ(0x102u, object->GetTraits());
    DestroyWindow(button);
    EXPECT_EQ(nullptr, FindWindowObject(button));
}

TEST_F(ProbeWindows, AnInnerSendLeavesTheOuterHandlersDefaultOnTheOuterMessage) {
    HWND probe = Make(u"JUX_VESKU_TestProbe", WS_POPUP, {0, 0, 50, 50});
    SendMessageW(probe, kOuter, 7, 0);
    // The inner message reached the base first (nobody handled it), then the outer one with its own
    // wParam.
    ASSERT_EQ(2u, BaseSaw().size());
    EXPECT_EQ(std::make_pair(kInner, WPARAM{8}), BaseSaw()[0]);
    EXPECT_EQ(std::make_pair(kOuter, WPARAM{7}), BaseSaw()[1]);
    EXPECT_EQ(nullptr, Object(probe).Current()) << "no message is current between messages";
    // Outside a message there is nothing to pass on, and DefaultProcessing answers -1.
    EXPECT_EQ(-1, Object(probe).DefaultProcessing());
}

TEST_F(ProbeWindows, AControlDestroyedInItsOwnHandlerLivesUntilTheHandlerReturns) {
    HWND probe = Make(u"JUX_VESKU_TestProbe", WS_POPUP, {0, 0, 50, 50});
    // Read beforehand, because the object is gone once the send below returns.
    const uint32_t mask = Object(probe).Geometry().mask;
    // Under ASan a freed object would be reported as it is read after the destruction.
    const LRESULT seen = SendMessageW(probe, kDestroySelf, 0, 0);
    EXPECT_EQ(static_cast<LRESULT>(mask) + 1, seen) << "only this message's reference is left";
    EXPECT_FALSE(IsWindow(probe));
    EXPECT_EQ(nullptr, FindWindowObject(probe));
}

TEST_F(ProbeWindows, DrawMessagesWithoutATargetTakeTheOrdinaryPath) {
    HWND probe = Make(u"JUX_VESKU_TestProbe", WS_POPUP, {0, 0, 50, 50});
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, 50, 50});
    // lParam carries the target surface. With one, the class's painter runs and the message ends
    // there; with null, the painter is skipped and the base procedure receives the message.
    SendMessageW(probe, kMsgPaintContent, 0, reinterpret_cast<LPARAM>(&surface));
    EXPECT_EQ(1, g_contentPaints);
    EXPECT_TRUE(BaseSaw().empty()) << "a draw message with a target goes no further";
    SendMessageW(probe, kMsgPaintContent, 0, 0);
    SendMessageW(probe, kMsgPaintBackground, 0, 0);
    EXPECT_EQ(1, g_contentPaints);
    ASSERT_EQ(2u, BaseSaw().size());
    EXPECT_EQ(kMsgPaintContent, BaseSaw()[0].first);
    EXPECT_EQ(kMsgPaintBackground, BaseSaw()[1].first);
}

TEST_F(SkinnedWindows, AStaticWithoutNotifyIsTransparentToTheMouse) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {100, 100, 300, 200});
    HWND plain = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE, {10, 10, 60, 30}, dialog);
    HWND notify = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_NOTIFY, {10, 40, 60, 60}, dialog);
    // Hit-test points are in screen coordinates. With the dialog at (100, 100), the point (120,
    // 120) is (20, 20) inside it and falls on the first static, while (120, 150) is (20, 50) and
    // falls on the second.
    EXPECT_EQ(HTTRANSPARENT, SendMessageW(plain, WM_NCHITTEST, 0, MAKELPARAM(120, 120)));
    EXPECT_EQ(HTCLIENT, SendMessageW(notify, WM_NCHITTEST, 0, MAKELPARAM(120, 150)));
    EXPECT_EQ(dialog, WindowFromPoint(POINT{120, 120})) << "the point passes to the dialog";
    EXPECT_EQ(notify, WindowFromPoint(POINT{120, 150}));
    // A static's only non-client part is its client area.
    EXPECT_EQ(PartBit(kPartClient), Object(plain).Geometry().mask);
}

TEST_F(SkinnedWindows, StaticTraitsFollowWrappingAndEllipsis) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 200, 200});
    // SS_LEFT and SS_CENTER wrap their text, so they expect 0x302 without any ellipsis style.
    // SS_LEFTNOWORDWRAP gets there only together with SS_ENDELLIPSIS.
    const struct {
        DWORD style;
        uint32_t traits;
    } cases[] = {{SS_ICON, 0x102},           {SS_BITMAP, 0x102},
                 {SS_LEFTNOWORDWRAP, 0x102}, {SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS, 0x302},
                 {SS_LEFT, 0x302},           {SS_CENTER | SS_NOTIFY, 0x302}};
    for (const auto& c : cases) {
        HWND s = Make(u"JUX_VESKU_Static", WS_CHILD | c.style, {0, 0, 20, 20}, dialog);
        EXPECT_EQ(c.traits, Object(s).GetTraits()) << std::hex << c.style;
    }
    EXPECT_EQ(0x2u, Object(dialog).GetTraits());
}

TEST(MeasureText, FillerMinimumAndMaximumCharacters) {
    HDC dc = GetDC(nullptr);
    // Measures a reference line with DrawTextW. The rectangle starts at the origin, so its right
    // and bottom are the width and height, and the expectations hold for whatever font the DC has
    // selected.
    auto line = [&](std::u16string text) {
        RECT r{0, 0, 1000, 1000};
        DrawTextW(dc, text.data(), static_cast<int>(text.size()), &r,
                  DT_CALCRECT | DT_NOPREFIX | DT_NOCLIP | DT_SINGLELINE);
        return SIZE{r.right, r.bottom};
    };
    const SIZE ab = line(u"ab");
    const SIZE abXX = line(u"abXX");
    const SIZE x1 = line(u"X");
    const SIZE x10 = line(u"XXXXXXXXXX");
    const SIZE x3 = line(u"XXX");
    // The limits count characters as widths of X. In the last row, two minimum characters plus one
    // filler make three, so the result is the wider of "abX" and "XXX"; in the row with a maximum
    // of 3, the alphabet is cut to the width of "XXX".
    const struct {
        const char16_t* text;
        int filler, minChars, maxChars;
        LONG width;
    } cases[] = {
        {u"ab", 0, 0, 0, ab.cx},
        {u"ab", 2, 0, 0, abXX.cx},  // fillers are measured with the text
        {u"", 0, 0, 0, 0},          // nothing to measure: one filler's height, no width
        {u"ab", 0, 10, 0, std::max(ab.cx, x10.cx)},
        {u"abcdefghijklmnopqrstuvwxyz", 0, 0, 3, x3.cx},
        {u"ab", 1, 2, 0, std::max(line(u"abX").cx, x3.cx)},  // minimum counts the fillers too
    };
    for (const auto& c : cases) {
        // The size goes in as the available space and comes back as the measured one, so each case
        // needs a fresh one.
        SIZE size{1000, 1000};
        MeasureText(dc, nullptr, &size, true, false, c.filler, c.minChars, c.maxChars, u'X', c.text);
        EXPECT_EQ(c.width, size.cx) << std::u16string(c.text).size() << " " << c.filler << " " << c.minChars;
        EXPECT_EQ(x1.cy, size.cy);
    }
    // Word break wraps within the width limit.
    SIZE wrapped{x3.cx, 1000};
    MeasureText(dc, nullptr, &wrapped, false, true, 0, 0, 0, u'X', u"XXX XXX XXX");
    EXPECT_EQ(3 * x1.cy, wrapped.cy);
    ReleaseDC(nullptr, dc);
}

// A control that handles reflections: it answers with a pointer-sized result above 4 GiB.
constexpr LRESULT kBigResult = static_cast<LRESULT>(0x7F1234567890);
// Builds a window handler that records each reflected message. The return value says whether it
// was handled, and the answer itself travels in the record.
vesku::test::TestHandler Reflector(std::vector<UINT>* seen, bool handle) {
    return [seen, handle](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
        if (message != kMsgReflect) return std::nullopt;
        auto* record = reinterpret_cast<ReflectedMessage*>(lParam);
        seen->push_back(record->message);
        if (!handle) return 0;
        // Adds 1 when the original lParam is not zero, so a result of kBigResult + 1 also proves
        // that lParam reached the control.
        record->result = kBigResult + static_cast<LRESULT>(record->lParam == 0 ? 0 : 1);
        return 1;
    };
}

TEST_F(SkinnedWindows, ControlMessagesAreReflectedToTheirControlWithPointerSizedResults) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 300, 200});
    std::vector<UINT> seen;
    HWND control = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, dialog, Reflector(&seen, true), {10, 10, 50, 30});
    HWND ignoring = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, dialog, Reflector(&seen, false), {10, 40, 50, 60});
    // WM_NOTIFY names its control in the header's hwndFrom, whereas WM_COMMAND and the WM_CTLCOLOR
    // messages carry the window in lParam. Both ways of finding the control are tried.
    NMHDR header{control, 5, 0};
    const LPARAM brushDc = static_cast<LPARAM>(0x5A0000000001);
    EXPECT_EQ(kBigResult + 1, SendMessageW(dialog, WM_COMMAND, 5, reinterpret_cast<LPARAM>(control)));
    EXPECT_EQ(kBigResult + 1, SendMessageW(dialog, WM_NOTIFY, 5, reinterpret_cast<LPARAM>(&header)));
    EXPECT_EQ(kBigResult + 1, SendMessageW(dialog, WM_CTLCOLOREDIT, brushDc, reinterpret_cast<LPARAM>(control)));
    EXPECT_EQ((std::vector<UINT>{WM_COMMAND, WM_NOTIFY, WM_CTLCOLOREDIT}), seen);
    // A control that does not handle it leaves the message to the dialog's own procedure.
    seen.clear();
    EXPECT_EQ(0, SendMessageW(dialog, WM_COMMAND, 6, reinterpret_cast<LPARAM>(ignoring)));
    EXPECT_EQ((std::vector<UINT>{WM_COMMAND}), seen);
    // A notification from something that is not a direct child is not reflected.
    seen.clear();
    // This window would record and handle a reflection, so an empty list shows that none was sent
    // to it.
    HWND grandChild = CreateTestWindow(0, WS_CHILD, control, Reflector(&seen, true), {0, 0, 5, 5});
    NMHDR deep{grandChild, 7, 0};
    SendMessageW(dialog, WM_NOTIFY, 7, reinterpret_cast<LPARAM>(&deep));
    EXPECT_TRUE(seen.empty());
}

// The dialog procedure of a template-made skinned dialog answers a private message with a pointer.
INT_PTR PointerDialogProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message == WM_USER + 77) {
        // A dialog procedure's return value only says whether it handled the message. The answer
        // goes through the DWLP_MSGRESULT slot, which is pointer-sized.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, kBigResult);
        return TRUE;
    }
    return FALSE;
}

TEST_F(SkinnedWindows, ADialogHandlersPointerResultSurvivesTheClassProcedure) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 100, 100});
    // The window is created directly by its class, so the dialog procedure is put in place by
    // hand.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(&PointerDialogProc));
    // An answer squeezed through 32 bits would come back as 0x34567890 and fail here.
    EXPECT_EQ(kBigResult, SendMessageW(dialog, WM_USER + 77, 0, 0));
}

}  // namespace
}  // namespace JUX
