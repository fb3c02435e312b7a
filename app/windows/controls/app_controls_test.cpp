/*
 * Exercises the application's skinned controls as real windows: it creates them, sends them
 * messages and reads back styles, text, skin data and callbacks. A fixture supplies a dialog
 * window and a layout root, and a control is added to that root before it is created, because its
 * parent window is found there. A second fixture builds on the first with an edit whose events are
 * recorded as words in order of arrival. Spinner steps come from hand-sent messages or from the
 * shared timer service under a fake clock.
 */
#include "app/windows/controls/app_controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/edit.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {
namespace {

// A layout root standing for a page: its window is a skinned dialog, which reflects its children's
// notifications back to them.
struct Root : JUX::CAlignedWndCont {
    HWND window = nullptr;
    HWND GetHwnd() const override { return window; }
};

class AppControls : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        root_.window = Make(u"JUX_VESKU_Dialog", WS_OVERLAPPED | WS_VISIBLE, RECT{0, 0, 400, 300});
        ASSERT_NE(nullptr, root_.window);
    }
    // Must come before the control is created: the create functions receive just the item, so the
    // parent that CreationTable expects, root_.window, has to be found through the root.
    void Adopt(JUX::CAlignedWnd& item) { root_.AddChild(&item); }
    static std::u16string ClassOf(HWND window) {
        WCHAR name[64] = {};
        GetClassNameW(window, name, 64);
        return name;
    }
    static std::u16string TextOf(HWND window) {
        WCHAR text[128] = {};
        GetWindowTextW(window, text, 128);
        return text;
    }
    // Asks the window itself for its frame state. An answer of 0 counts as false, so a window that
    // gives no frame state can go through the same table check.
    static bool HoverWinsOverFocus(HWND window) {
        const auto* state =
            reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(window, JUX::kMsgGetFrameState, 0, 0));
        return state != nullptr && (state->options & JUX::kFrameHoverWinsOverFocus) != 0;
    }

    Root root_;
};

// Each row adopts a fresh item, creates the control and compares parent, class, styles, text and
// hover option. A null window ends the whole test, so the rows after it are not run.
TEST_F(AppControls, CreationTable) {
    struct Case {
        const char* name;
        std::function<HWND(JUX::CAlignedWnd&)> create;
        const char16_t* className;
        // Bits that must be present; further bits in the real style do not fail the row, and an
        // expected 0 holds for any style.
        DWORD styleBits;
        DWORD exStyleBits;
        const char16_t* text;
        bool hoverOverFocus;
    };
    const DWORD kChild = WS_CHILD | WS_VISIBLE;
    // The two image button rows differ in one flag, which switches the hover option; the check
    // box's last flag chooses between 0x20 and BS_MULTILINE. The edit row passes a string yet
    // expects an empty window text, so that string must not become the content.
    const std::vector<Case> cases = {
        {"push", [](JUX::CAlignedWnd& i) { return CreateSkinnedPushButton(i, u"Go", 42); }, u"JUX_VESKU_Button",
         kChild | WS_TABSTOP | 0x20, 0, u"Go", false},
        {"button", [](JUX::CAlignedWnd& i) { return CreateSkinnedButton(i); }, u"JUX_VESKU_Button",
         kChild | WS_TABSTOP | 0x20, 0, u"", false},
        {"check left", [](JUX::CAlignedWnd& i) { return CreateSkinnedCheckBox(i, u"Remember", true); },
         u"JUX_VESKU_Button", kChild | WS_TABSTOP | BS_AUTOCHECKBOX | 0x20, 0, u"Remember", false},
        {"check multiline", [](JUX::CAlignedWnd& i) { return CreateSkinnedCheckBox(i, u"Long", false); },
         u"JUX_VESKU_Button", kChild | WS_TABSTOP | BS_AUTOCHECKBOX | BS_MULTILINE, 0, u"Long", false},
        {"radio", [](JUX::CAlignedWnd& i) { return CreateSkinnedRadioButton(i, u"One"); }, u"JUX_VESKU_Button",
         kChild | WS_TABSTOP | BS_AUTORADIOBUTTON | 0x20, 0, u"One", false},
        {"static no wrap", [](JUX::CAlignedWnd& i) { return CreateSkinnedStatic(i, u"Hi", StaticAlign::kNoWrap); },
         u"JUX_VESKU_Static", kChild | SS_LEFTNOWORDWRAP, 0, u"Hi", false},
        {"static centre", [](JUX::CAlignedWnd& i) { return CreateSkinnedStatic(i, u"Hi", StaticAlign::kCenter); },
         u"JUX_VESKU_Static", kChild | SS_CENTER, 0, u"Hi", false},
        {"separator", [](JUX::CAlignedWnd& i) { return CreateSkinnedSeparator(i); }, u"JUX_VESKU_Static", SS_BLACKRECT,
         0, u"", false},
        {"image button", [](JUX::CAlignedWnd& i) { return CreateSkinnedImageButton(i, true); }, u"JUX_VESKU_Button",
         kChild | 0xA0, 0, u"", true},
        {"image button plain", [](JUX::CAlignedWnd& i) { return CreateSkinnedImageButton(i, false); },
         u"JUX_VESKU_Button", kChild | 0xA0, 0, u"", false},
        {"image", [](JUX::CAlignedWnd& i) { return CreateSkinnedImage(i, nullptr, 0); }, u"JUX_VESKU_Static",
         kChild | SS_BITMAP, 0, u"", false},
        {"edit", [](JUX::CAlignedWnd& i) { return CreateSkinnedEdit(i, u"name", true, true); }, u"JUX_VESKU_Edit",
         WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD | ES_READONLY, WS_EX_CLIENTEDGE, u"", false},
        {"label", [](JUX::CAlignedWnd& i) { return CreateLabelButton(i, u"Label", true); }, u"JUX_VESKU_Button",
         kChild | 0x100, 0, u"Label", true},
        {"custom", [](JUX::CAlignedWnd& i) { return CreateCustomButton(i, u"Custom", 0, false); }, u"JUX_VESKU_Button",
         kChild | WS_TABSTOP | 0x100, 0, u"Custom", false},  // the core drops the clip bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JUX::CAlignedWndDlgItem<JUX::CPlainWindow> item;
        Adopt(item);
        HWND window = Place(item, c.create(item));
        ASSERT_NE(nullptr, window);
        EXPECT_EQ(root_.window, GetParent(window));
        EXPECT_EQ(std::u16string(c.className), ClassOf(window));
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
        EXPECT_EQ(c.styleBits, style & c.styleBits) << std::hex << style;
        const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
        EXPECT_EQ(c.exStyleBits, exStyle & c.exStyleBits);
        EXPECT_EQ(std::u16string(c.text), TextOf(window));
        EXPECT_EQ(c.hoverOverFocus, HoverWinsOverFocus(window));
        DestroyWindow(window);
    }
}

// The popups' close (image 0) and minimise (image 1) buttons sit on white: each of their state cells
// holds a glyph dark enough to be seen there.
TEST_F(AppControls, HeaderButtonImagesShowOnWhite) {
    const JUXGDI::CSkinImage* images = Skin().SyncButtonImgList.get();
    ASSERT_NE(nullptr, images);
    ASSERT_EQ(2, images->imageCount);
    for (int32_t image = 0; image < 2; ++image) {
        for (int32_t slot = 0; slot < 4; ++slot) {
            // The cell number depends on the list's layout, so it is computed from image and slot
            // rather than counted up. Two images with four slots give eight cells.
            const JUXGDI::PixelView cell =
                images->Cell(JUXGDI::SkinImageStateCell(images->layout, image, slot, images->imageCount));
            int dark = 0;
            for (int32_t y = 0; y < cell.height; ++y) {
                for (int32_t x = 0; x < cell.width; ++x) {
                    const uint32_t p = cell.At(x, y);
                    const uint32_t sum = ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
                    // Counts a pixel that is at least half opaque and whose channels add up to
                    // less than 624, an average below 208. Opaque 0xFF808080 sums to 384 and
                    // counts; white sums to 765 and does not.
                    if ((p >> 24) >= 0x80 && sum < 3 * 0xD0) ++dark;
                }
            }
            EXPECT_GT(dark, 4) << "image " << image << " slot " << slot;
        }
    }
}

TEST_F(AppControls, SeparatorTakesTheWidthAndEditTheApplicationLook) {
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> line;
    Adopt(line);
    // Set to another value beforehand, so that the 0 read below shows that the creation wrote the
    // field.
    line.m_vWeight = 3;
    ASSERT_NE(nullptr, Place(line, CreateSkinnedSeparator(line)));
    EXPECT_EQ(1u, line.m_hWeight);
    EXPECT_EQ(0u, line.m_vWeight);

    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> edit;
    Adopt(edit);
    HWND window = Place(edit, CreateSkinnedEdit(edit, u"cue", false, false));
    ASSERT_NE(nullptr, window);
    const auto* bk =
        reinterpret_cast<const JUXGDI::SkinBkDrawInfo*>(SendMessageW(window, JUX::kMsgGetBackground, 0, 0));
    ASSERT_NE(nullptr, bk);
    EXPECT_EQ(Skin().SyncDefaultEditBkDrawInfo.kind, bk->kind);
    EXPECT_EQ(Skin().SyncDefaultEditBkDrawInfo.solidColor, bk->solidColor);
}

// The button looks keep the room a push button has beside its text (five filler characters), so the frame does
// not hug the text.
TEST_F(AppControls, TheButtonLooksKeepRoomBesideTheText) {
    for (ButtonStyle style : {ButtonStyle::kNormal, ButtonStyle::kTab, ButtonStyle::kSelectedTab}) {
        JUX::CAlignedWndDlgItem<JUX::CPlainWindow> item;
        Adopt(item);
        // Longer than any minimum in characters: only the room beside the text widens it.
        HWND button = Place(item, CreateSkinnedPushButton(item, u"stop syncing this computer", 42));
        ASSERT_NE(nullptr, button);
        ApplySkinButtonStyle(button, style);
        // Measured while the style's own hints are in force. The bare hints sent next replace
        // them, so the two measurements cannot be swapped; button and text stay the same, and the
        // difference is the room the style adds.
        JUX::CAWSizeLimits styled;
        SendMessageW(button, JUX::kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&styled));
        JUX::TextSizeHints bare{1, 0, 1, 0, 0};
        SendMessageW(button, JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&bare));
        JUX::CAWSizeLimits hugging;
        SendMessageW(button, JUX::kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&hugging));
        EXPECT_GE(styled.minWidth - hugging.minWidth, 25) << static_cast<int>(style);
        EXPECT_EQ(styled.minHeight, hugging.minHeight) << static_cast<int>(style);
    }
    // The normal look also keeps room above and below the text.
    JUXGDI::SkinRect insets;
    JUXGDI::SkinSize minimum;
    JUXGDI::SkinStateDrawInfoMetrics(Skin().SyncNormalButtonStateDrawInfo, &insets, &minimum);
    EXPECT_GE(insets.top, 4);
    EXPECT_GE(insets.bottom, 4);
}

// ---- CVeskuEdit -------------------------------------------------------------------------------------------

struct EditEvents : IVeskuEditEventHandler {
    // Each callback appends one word, so comparing the whole vector checks which events came, how
    // often and in what order.
    void OnEditFocusLost(HWND) override { events.push_back("lost"); }
    void OnEditFocusGained(HWND) override { events.push_back("gained"); }
    void OnEditTextChanged(HWND) override { events.push_back("changed"); }
    void OnEditReturn(HWND) override { events.push_back("return"); }
    void OnEditEscape(HWND) override { events.push_back("escape"); }
    void OnEditTextLimit(HWND) override { events.push_back("limit"); }
    std::vector<std::string> events;
};

// Adds one CVeskuEdit, created under the root. The first test expects a single event after
// SetText, so creating the edit must not leave any in the list.
class VeskuEdit : public AppControls {
protected:
    void SetUp() override {
        AppControls::SetUp();
        Adopt(edit_);
        ASSERT_NE(nullptr, edit_.Create(u"port"));
    }
    // Goes straight to the window procedure and returns once the character is handled, so text and
    // events can be read without a message loop. The 1 is the repeat count.
    void Type(char16_t c) { SendMessageW(edit_.m_hWnd, WM_CHAR, c, 1); }
    // Gives the caret position when nothing is selected and 0xFFFFFFFF for a real range: start 2
    // and end 2 give 2, while 0 to 2 gives the marker.
    DWORD Selection() const {
        DWORD start = 0, end = 0;
        SendMessageW(edit_.m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        return start == end ? start : 0xFFFFFFFFu;
    }

    // Declared before edit_, which receives its address: members are destroyed in reverse order,
    // so the handler outlives the edit.
    EditEvents events_;
    CVeskuEdit edit_{&events_};
};

TEST_F(VeskuEdit, DigitsOnlyRefusesALetterKeepsTheTextAndPutsTheCaretAtTheEnd) {
    edit_.SetDigitsOnly(true);
    edit_.SetText(u"80");
    ASSERT_EQ(u"80", edit_.GetText());
    EXPECT_EQ((std::vector<std::string>{"changed"}), events_.events);
    events_.events.clear();

    SendMessageW(edit_.m_hWnd, EM_SETSEL, 1, 1);  // between the digits
    Type(u'x');
    EXPECT_EQ(u"80", edit_.GetText());
    EXPECT_EQ(2u, Selection());
    EXPECT_TRUE(events_.events.empty()) << "a refused input is not reported";

    Type(u'8');
    // The digit lands after the 0, which confirms that the caret was at the end; from position 1
    // the result would be 880.
    EXPECT_EQ(u"808", edit_.GetText());
    EXPECT_EQ((std::vector<std::string>{"changed"}), events_.events);
}

TEST_F(VeskuEdit, WithoutDigitsOnlyEveryChangeIsReported) {
    edit_.SetText(u"80");
    SendMessageW(edit_.m_hWnd, EM_SETSEL, 2, 2);
    Type(u'x');
    EXPECT_EQ(u"80x", edit_.GetText());
    // One entry comes from SetText and one from the typed letter, so a change made by code is
    // reported like typing.
    EXPECT_EQ((std::vector<std::string>{"changed", "changed"}), events_.events);
}

TEST_F(VeskuEdit, ReturnEscapeAndTheTextLimitReachTheHandler) {
    edit_.SetTextLimit(2);
    edit_.SetText(u"12");
    events_.events.clear();
    // The text already fills the limit of 2, so the third digit is dropped and gives "limit", with
    // no "changed" beside it.
    Type(u'3');
    EXPECT_EQ(u"12", edit_.GetText());
    SendMessageW(edit_.m_hWnd, WM_KEYDOWN, VK_RETURN, 0);
    SendMessageW(edit_.m_hWnd, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ((std::vector<std::string>{"limit", "return", "escape"}), events_.events);

    // A dialog uses WM_GETDLGCODE, with the pending message, to ask whether a control wants a key.
    // Claiming Return keeps the dialog from using it for its default button; leaving Tab unclaimed
    // lets it still move the focus.
    MSG key{edit_.m_hWnd, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    EXPECT_TRUE(SendMessageW(edit_.m_hWnd, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&key)) &
                DLGC_WANTALLKEYS);
    MSG tab{edit_.m_hWnd, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_FALSE(SendMessageW(edit_.m_hWnd, WM_GETDLGCODE, VK_TAB, reinterpret_cast<LPARAM>(&tab)) & DLGC_WANTALLKEYS);
}

TEST_F(VeskuEdit, FocusAndEnabledStateChooseTheBackground) {
    auto background = [&] {
        return reinterpret_cast<const JUXGDI::SkinBkDrawInfo*>(
            SendMessageW(edit_.m_hWnd, JUX::kMsgGetBackground, 0, 0));
    };
    // Compares contents, so the window need not hand out the skin's own object. The frame images
    // match only if they are the same object, and a null answer matches nothing.
    auto same = [](const JUXGDI::SkinBkDrawInfo* a, const JUXGDI::SkinBkDrawInfo& b) {
        return a != nullptr && a->kind == b.kind && a->solidColor == b.solidColor &&
               a->stops.size() == b.stops.size() && a->frame.kind == b.frame.kind &&
               a->frame.frameImage.background.image.get() == b.frame.frameImage.background.image.get();
    };
    ASSERT_FALSE(same(&Skin().SyncFocusedEditBkDrawInfo, Skin().SyncDefaultEditBkDrawInfo)) << "the looks must differ";
    SetFocus(edit_.m_hWnd);
    EXPECT_TRUE(same(background(), Skin().SyncFocusedEditBkDrawInfo));
    // A second window to take the focus. SetFocus delivers the focus messages before it returns,
    // so the new background can be read right away.
    HWND elsewhere = Make(u"JUX_VESKU_Edit", WS_OVERLAPPED | WS_VISIBLE, RECT{500, 0, 600, 30});
    SetFocus(elsewhere);
    EXPECT_TRUE(same(background(), Skin().SyncDefaultEditBkDrawInfo));
    EXPECT_EQ((std::vector<std::string>{"gained", "lost"}), events_.events);

    // The focus is elsewhere by now, so enabling again must lead back to the default look, not the
    // focused one. The layout's AWS_ENABLED bit has to follow both changes.
    edit_.SetEditEnabled(false);
    EXPECT_FALSE(IsWindowEnabled(edit_.m_hWnd));
    EXPECT_TRUE(same(background(), Skin().SyncDisabledEdit));
    EXPECT_FALSE(edit_.GetEffectiveStyle() & JUX::AWS_ENABLED);
    edit_.SetEditEnabled(true);
    EXPECT_TRUE(same(background(), Skin().SyncDefaultEditBkDrawInfo));
    EXPECT_TRUE(edit_.GetEffectiveStyle() & JUX::AWS_ENABLED);
}

// ---- CSpinner -------------------------------------------------------------------------------------------

TEST_F(AppControls, SpinnerAdvancesEverySecondStepWrapsAndStopsOnNoFrame) {
    CSpinner spinner;
    Adopt(spinner);
    ASSERT_NE(nullptr, spinner.Create());
    // A 12-frame image list of the skin's.
    const JUXGDI::CSkinImage* images = Skin().SyncSpinner.get();
    ASSERT_NE(nullptr, images);
    const int32_t frames = images->CellCount();
    ASSERT_GT(frames, 1);
    spinner.SetImageList(images);
    JUX::AnimationRecord record{0, 10000000, 1, 0};
    auto step = [&] {
        SendMessageW(spinner.m_hWnd, JUX::kMsgAnimationStep, kSpinnerAnimationId, reinterpret_cast<LPARAM>(&record));
    };
    // At two steps per frame a full round takes 2 * frames steps, and two more show the wrap. With
    // 12 frames that is 26 steps: step 24 returns to frame 0 and step 26 shows frame 1.
    std::vector<int32_t> seen;
    for (int i = 0; i < 2 * frames + 2; ++i) {
        step();
        seen.push_back(spinner.Frame());
    }
    for (int i = 0; i < 2 * frames + 2; ++i) {
        // Steps 1, 3, 5 ... keep the frame; steps 2, 4, 6 ... advance it.
        const int32_t expected = ((i + 1) / 2) % frames;
        EXPECT_EQ(expected, seen[static_cast<size_t>(i)]) << "step " << i + 1;
    }
    EXPECT_EQ(0, seen[static_cast<size_t>(2 * frames - 1)]) << "after the last frame comes the first";

    spinner.SetStepsPerFrame(3);
    // The loop above ended on frame 1. With 3 set, three steps leave it there and the fourth moves
    // on; the modulo covers a list of two frames, where 1 is the last.
    const int32_t before = spinner.Frame();
    for (int i = 0; i < 3; ++i) step();
    EXPECT_EQ(before, spinner.Frame());
    step();
    EXPECT_EQ((before + 1) % frames, spinner.Frame());

    spinner.StopSpinner();
    EXPECT_EQ(-1, spinner.Frame());
}

TEST_F(AppControls, SpinnerRunsOnTheTimerAndRestartsAtTheEnd) {
    vesku::test::FakeClock clock;
    CSpinner spinner;
    Adopt(spinner);
    ASSERT_NE(nullptr, spinner.Create());
    spinner.SetImageList(Skin().SyncSpinner.get());
    JUX::CUITimerService& timers = JUX::CUITimerService::Instance();
    // Animations off: a start ends at once with one step and does not start again.
    timers.SetAnimationTimerInterval(0);
    spinner.StartSpinner();
    EXPECT_EQ(nullptr, timers.FindAnimation(spinner.m_hWnd, kSpinnerAnimationId));
    timers.SetAnimationTimerInterval(10);
    spinner.StartSpinner();
    ASSERT_NE(nullptr, timers.FindAnimation(spinner.m_hWnd, kSpinnerAnimationId));
    // Each round moves the clock by one interval and pumps the messages, which gives one step; at
    // two steps per frame, four rounds lead to frame 2.
    for (int i = 0; i < 4; ++i) {
        clock.Advance(10);
        vesku::test::PumpMessages();
    }
    EXPECT_EQ(2, spinner.Frame()) << "four steps, two frames";
    // The end of a run starts the next.
    JUX::AnimationRecord end{0, 10000000, 10000000, 9999999};
    SendMessageW(spinner.m_hWnd, JUX::kMsgAnimationStep, kSpinnerAnimationId, reinterpret_cast<LPARAM>(&end));
    EXPECT_NE(nullptr, timers.FindAnimation(spinner.m_hWnd, kSpinnerAnimationId));
    spinner.StopSpinner();
    EXPECT_EQ(nullptr, timers.FindAnimation(spinner.m_hWnd, kSpinnerAnimationId));
    // The service is shared through Instance, so the timer is ended here rather than left running
    // for later tests.
    timers.KillAnimationTimer();
}

// Four steps would reach frame 2 with an image list. Without one there is no frame count to wrap
// at, so the frame has to stay 0, not the -1 of a stopped spinner.
TEST_F(AppControls, SpinnerWithoutImagesIgnoresSteps) {
    CSpinner spinner;
    Adopt(spinner);
    ASSERT_NE(nullptr, spinner.Create());
    JUX::AnimationRecord record{0, 10000000, 1, 0};
    for (int i = 0; i < 4; ++i) {
        SendMessageW(spinner.m_hWnd, JUX::kMsgAnimationStep, kSpinnerAnimationId, reinterpret_cast<LPARAM>(&record));
    }
    EXPECT_EQ(0, spinner.Frame());
}

// ---- CLinkText and CLabel ---------------------------------------------------------------------------------

TEST_F(AppControls, LinkNotifiesItsParentAndLabelItsHandler) {
    // Filled by the page's window procedure through a reference capture, so it must live until the
    // page is destroyed.
    std::vector<std::pair<HWND, UINT>> notes;
    HWND page = vesku::test::CreateTestWindow(0, WS_OVERLAPPED, nullptr,
                                              [&](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                                                  if (message != WM_NOTIFY) return std::nullopt;
                                                  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
                                                  notes.emplace_back(header->hwndFrom, header->code);
                                                  return 0;
                                              });
    Root pageRoot;
    pageRoot.window = page;
    CLinkText link;
    pageRoot.AddChild(&link);
    HWND linkWindow = CreateSkinnedPushButton(link, u"link", 7);
    ASSERT_TRUE(link.Attach(linkWindow));
    // These messages take the place of a real mouse: entering must give code 1134 and leaving
    // 1136, both from the link's window.
    SendMessageW(linkWindow, JUX::kMsgMouseEnterClient, 0, 0);
    SendMessageW(linkWindow, JUX::kMsgMouseLeaveClient, 0, 0);
    EXPECT_EQ((std::vector<std::pair<HWND, UINT>>{{linkWindow, 1134u}, {linkWindow, 1136u}}), notes);

    struct Handler : ILabelHandler {
        void OnLabelEnter(HWND w) override { seen.emplace_back(w, 1); }
        void OnLabelLeave(HWND w) override { seen.emplace_back(w, 2); }
        std::vector<std::pair<HWND, int>> seen;
    } handler;
    // Emptied so that the last check speaks for the label alone: its events must reach the handler
    // and send the parent nothing.
    notes.clear();
    CLabel label(&handler);
    pageRoot.AddChild(&label);
    HWND labelWindow = label.Create(u"label", false);
    ASSERT_NE(nullptr, labelWindow);
    SendMessageW(labelWindow, JUX::kMsgMouseEnterClient, 0, 0);
    SendMessageW(labelWindow, JUX::kMsgMouseLeaveClient, 0, 0);
    EXPECT_EQ((std::vector<std::pair<HWND, int>>{{labelWindow, 1}, {labelWindow, 2}}), handler.seen);
    EXPECT_TRUE(notes.empty());
    // Destroys the child windows too, while link, label, handler and notes are still alive.
    DestroyWindow(page);
}

}  // namespace
}  // namespace vesku::app
