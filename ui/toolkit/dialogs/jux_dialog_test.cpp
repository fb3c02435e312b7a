// The dialog framework with real windows: modal runs driven by injected input, the dialog procedure's
// answers, creation and the show state.
#include "ui/toolkit/dialogs/jux_dialog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/gui/window/input.h"
#include "ui/toolkit/dialogs/display_font_measurer.h"
#include "ui/toolkit/dialogs/jux_dialog_test_support.h"

namespace JUX::test {
namespace {

using vesku::test::PumpMessages;
namespace gui = vesku::platform::gui;

// Keeps just the wParam of each recorded message, in arrival order. For kMsgInputSeen that is the
// id of the announced message, for the Ctrl+Shift record the virtual key; both fit a UINT.
std::vector<UINT> Ids(const std::vector<SeenMessage>& seen) {
    std::vector<UINT> ids;
    for (const SeenMessage& s : seen) ids.push_back(static_cast<UINT>(s.wParam));
    return ids;
}

// The text goes with the press alone, so a character message comes between WM_KEYDOWN and WM_KEYUP
// and the release types nothing.
void PressKey(BYTE key, std::u16string_view text = {}) {
    gui::InjectKey(key, true, text);
    gui::InjectKey(key, false);
}

// The fixture outlives the dialogs that are locals of a test body, so the clock pointer that Use
// hands out stays valid for them.
class JuxDialog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(standIn.Registered()); }
    // Posted messages stay in the thread's queue after a test body ends; draining them here keeps
    // them from arriving during the next test.
    void TearDown() override { PumpMessages(); }
    // A dialog of the test whose script runs on the fake clock.
    void Use(TestDialog& dialog) { dialog.clock = &clock; }
    vesku::test::FakeClock clock;
    StandInDialogClass standIn;
};

// ---- Modal runs ---------------------------------------------------------------------------------------

TEST_F(JuxDialog, AModalRunEndsWithTheResultAndTellsTheOwner) {
    // Declared before the dialog and so destroyed after it: the destructor of a dialog that still
    // has its window detaches from the owner.
    OwnerStub owner;
    TestDialog dialog;
    Use(dialog);
    // Starts at a value that no count can have, so a script that did not run is told apart from a
    // count of 0 or 1.
    int countDuringRun = -1;
    HWND made = nullptr;
    // The script runs inside the modal loop. It has to save the handle, because the window is
    // destroyed and m_hWnd reset by the time DoModal returns.
    dialog.script = {[&](TestDialog& d) {
        made = d.m_hWnd;
        countDuringRun = owner.state.modalCount;
        EXPECT_EQ(owner.m_hWnd, d.Owner());
        EXPECT_TRUE(d.Running());
        d.EndDialog(7);
    }};
    // The 7 given to EndDialog is stored as the result, the loop stops, and DoModal returns it
    // after the window is gone.
    EXPECT_EQ(7, dialog.DoModal(owner.m_hWnd));
    EXPECT_EQ(1, countDuringRun);
    EXPECT_EQ(0, owner.state.modalCount);
    EXPECT_FALSE(IsWindow(made));
    EXPECT_TRUE(dialog.finalMessage);
    EXPECT_TRUE(dialog.Modal());
    // Delivers what is still queued for the owner before its record is read.
    PumpMessages();
    const auto results = owner.Seen(kMsgModalResult);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(7u, results[0].wParam);
    // lParam names the dialog object, not its window, so the owner can tell which dialog ended.
    EXPECT_EQ(reinterpret_cast<LPARAM>(&dialog), results[0].lParam);
    // Attached at creation, detached at destruction.
    const auto attach = owner.Seen(kMsgAttachForm);
    // The loop ran between creation and destruction, so the posted attach was delivered before the
    // detach. Without a loop the order turns round, as the last test shows.
    ASSERT_EQ(2u, attach.size());
    EXPECT_EQ(1u, attach[0].wParam);
    EXPECT_EQ(0u, attach[1].wParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(made), attach[1].lParam);
}

TEST_F(JuxDialog, TheWindowVanishingDuringTheRunGivesMinusOne) {
    OwnerStub owner;
    TestDialog dialog;
    Use(dialog);
    // Destroys the window without EndDialog, so no result is stored and the loop has to notice by
    // itself that its window is gone.
    dialog.script = {[](TestDialog& d) { DestroyWindow(d.m_hWnd); }};
    EXPECT_EQ(-1, dialog.DoModal(owner.m_hWnd));
    // The owner's count must drop on this way out too, or the owner would go on counting a modal
    // dialog that no longer exists.
    EXPECT_EQ(0, owner.state.modalCount);
}

TEST_F(JuxDialog, AMissingTemplateFailsWithoutTouchingTheOwner) {
    OwnerStub owner;
    TestDialog dialog;
    Use(dialog);
    // The template is loaded before anything is done to the owner, so a resource id that does not
    // exist leaves neither a modal count nor an attach message behind.
    EXPECT_EQ(-1, dialog.DoModal(owner.m_hWnd, MAKEINTRESOURCEW(4321)));
    EXPECT_EQ(0, owner.state.modalCount);
    PumpMessages();
    EXPECT_TRUE(owner.seen.empty());
    // Create reports the HRESULT that DoModal folds into -1. The same object is used again, so a
    // failed attempt must leave it ready for another.
    EXPECT_EQ(E_FAIL, dialog.Create(owner.m_hWnd, MAKEINTRESOURCEW(4321)));
}

TEST_F(JuxDialog, ReturnAndEscapeOnAnEditPostTheFirstExistingCommand) {
    struct Case {
        std::vector<int> buttons;
        BYTE key;
        int expectedId;
        // The command's lParam holds the button's handle when a child with that id exists, and
        // null when the default id is used.
        bool expectHandle;
    };
    // The order in which ids are searched decides, not the order of creation: with IDCONTINUE made
    // first and IDYES second, Enter still yields IDYES, because IDYES is looked for earlier.
    const Case cases[] = {
        {{}, VK_RETURN, IDOK, false},
        {{IDRETRY}, VK_RETURN, IDRETRY, true},
        {{IDCONTINUE, IDYES}, VK_RETURN, IDYES, true},
        {{IDOK, IDYES}, VK_RETURN, IDOK, true},
        {{}, VK_ESCAPE, IDCANCEL, false},
        {{IDNO}, VK_ESCAPE, IDNO, true},
        {{IDNO, IDABORT}, VK_ESCAPE, IDABORT, true},
        {{IDIGNORE, IDCANCEL}, VK_ESCAPE, IDCANCEL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << int(c.key) << " expecting " << c.expectedId);
        OwnerStub owner;
        TestDialog dialog;
        Use(dialog);
        Use(dialog);
        HWND edit = nullptr;
        dialog.build = [&](TestDialog& d) {
            // The edit is the one control with WS_TABSTOP, so it takes the initial focus. With a
            // button focused, Enter would click that button instead of going through OnEnterKey.
            edit = d.AddControl(u"Edit", WS_TABSTOP, 100, {10, 10, 110, 30});
            int x = 10;
            // The comma makes both expressions the loop body. The first button covers x 10 to 50,
            // then x grows by 50 and the second covers 60 to 100.
            for (int id : c.buttons) d.AddControl(u"Button", BS_PUSHBUTTON, id, {x, 50, x + 40, 70}), x += 50;
        };
        // Ends the run from inside the command. No script step does it, so without the posted
        // WM_COMMAND the loop would have no reason to stop.
        dialog.onCommand = [](TestDialog& d, WPARAM, LPARAM) {
            d.EndDialog(0);
            return true;
        };
        dialog.script = {[&](TestDialog&) {
            EXPECT_EQ(edit, GetFocus());
            PressKey(c.key, c.key == VK_RETURN ? u"\r" : u"\x1b");
        }};
        EXPECT_EQ(0, dialog.DoModal(owner.m_hWnd));
        ASSERT_EQ(1u, dialog.commands.size());
        // Compares the whole wParam, so the high word must be zero as well as the id right.
        EXPECT_EQ(static_cast<WPARAM>(c.expectedId), dialog.commands[0].wParam);
        const HWND handle = reinterpret_cast<HWND>(dialog.commands[0].lParam);
        EXPECT_EQ(c.expectHandle, handle != nullptr);
    }
}

// The counterpart of the test above: a focused push button takes Enter itself. Its id 300 is not
// among those OnEnterKey looks for, so the command can only stem from the click.
TEST_F(JuxDialog, ReturnOnAFocusedPushButtonClicksIt) {
    OwnerStub owner;
    TestDialog dialog;
    Use(dialog);
    HWND button = nullptr;
    dialog.build = [&](TestDialog& d) {
        button = d.AddControl(u"Button", BS_PUSHBUTTON | WS_TABSTOP, 300, {10, 10, 60, 30});
    };
    dialog.onCommand = [](TestDialog& d, WPARAM, LPARAM) {
        d.EndDialog(1);
        return true;
    };
    dialog.script = {[&](TestDialog&) {
        EXPECT_EQ(button, GetFocus());
        PressKey(VK_RETURN, u"\r");
    }};
    EXPECT_EQ(1, dialog.DoModal(owner.m_hWnd));
    // Exactly one command: the click must not be followed by a second WM_COMMAND from OnEnterKey.
    ASSERT_EQ(1u, dialog.commands.size());
    EXPECT_EQ(300u, LOWORD(dialog.commands[0].wParam));  // the button's own click, not OnEnterKey's IDOK
    EXPECT_EQ(reinterpret_cast<LPARAM>(button), dialog.commands[0].lParam);
}

TEST_F(JuxDialog, EveryInputMessageOfTheLoopIsAnnouncedAndCtrlShiftKeysArePosted) {
    OwnerStub owner;
    TestDialog dialog;
    Use(dialog);
    dialog.build = [&](TestDialog& d) { d.AddControl(u"Edit", WS_TABSTOP, 100, {10, 10, 110, 30}); };
    // EndDialog has a step of its own. Called in the step that injects the keys, it would stop the
    // loop before they were taken from the queue.
    dialog.script = {
        [&](TestDialog&) { PressKey('X', u"x"); },
        [&](TestDialog&) {
            gui::InjectKey(VK_CONTROL, true);
            gui::InjectKey(VK_SHIFT, true);
            gui::InjectKey('A', true);
            gui::InjectKey('A', false);
            gui::InjectKey(VK_SHIFT, false);
            gui::InjectKey(VK_CONTROL, false);
        },
        [&](TestDialog& d) { d.EndDialog(0); },
    };
    EXPECT_EQ(0, dialog.DoModal(owner.m_hWnd));
    // x typed; then Control, Shift, A (typing 0x01), and their releases.
    const std::vector<UINT> expected = {WM_KEYDOWN, WM_CHAR, WM_KEYUP, WM_KEYDOWN, WM_KEYDOWN,
                                        WM_KEYDOWN, WM_CHAR, WM_KEYUP, WM_KEYUP,   WM_KEYUP};
    std::vector<UINT> keys;
    // Mouse moves are left out because the system can produce them unasked, for example when a
    // window appears under the cursor.
    for (UINT id : Ids(dialog.inputSeen)) {
        if (id != WM_MOUSEMOVE) keys.push_back(id);
    }
    EXPECT_EQ(expected, keys);
    // Every key going down while both are held: Shift itself (Control already down), then A.
    EXPECT_EQ((std::vector<UINT>{VK_SHIFT, 'A'}), Ids(dialog.ctrlShift));
}

TEST_F(JuxDialog, AClickOnTheOwnerIsDroppedAndBringsTheDialogForward) {
    OwnerStub owner({0, 0, 400, 300});
    TestDialog dialog;
    Use(dialog);
    // Lies wholly to the right of the owner, which ends at x 400, so the click at (100, 100) hits
    // the owner and not the dialog.
    const RECT place{500, 100, 700, 250};
    HWND foregroundAfter = nullptr, made = nullptr;
    dialog.script = {
        [&](TestDialog& d) {
            MoveWindow(d.m_hWnd, place.left, place.top, place.right - place.left, place.bottom - place.top, TRUE);
            made = d.m_hWnd;
            SetForegroundWindow(owner.m_hWnd);  // the owner in front, as after the user switched to it
            gui::InjectMouseButton(gui::MouseButton::kLeft, true, {100, 100});
            gui::InjectMouseButton(gui::MouseButton::kLeft, false, {100, 100});
        },
        [&](TestDialog&) {},
        [&](TestDialog& d) {
            // Read after an empty step, which gives the loop a turn to take the click and bring
            // the dialog forward.
            foregroundAfter = GetForegroundWindow();
            d.EndDialog(0);
        },
    };
    EXPECT_EQ(0, dialog.DoModal(owner.m_hWnd));
    EXPECT_TRUE(owner.Seen(WM_LBUTTONDOWN).empty());
    EXPECT_EQ(made, foregroundAfter);
    // Looks for the press anywhere in the record, since other input may be announced around it. A
    // dropped message must still be announced, although its target does not get it.
    bool announced = false;
    for (const SeenMessage& s : dialog.inputSeen) announced |= s.wParam == WM_LBUTTONDOWN;
    EXPECT_TRUE(announced);
}

// ---- The dialog procedure ------------------------------------------------------------------------------

class AnsweringDialog : public CJuxDialogImpl<AnsweringDialog> {
public:
    // The inherited chain goes first and ends at its first handler, so these three messages arrive
    // here only because nothing before claims them. The answer is a field, so a test can change it
    // between sends.
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (CJuxDialogImpl<AnsweringDialog>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
        if (message == WM_APP + 7 || message == WM_CTLCOLORSTATIC || message == WM_GETFONT) {
            result = answer;
            return true;
        }
        return false;
    }
    LRESULT answer = 0;
};

TEST_F(JuxDialog, TheDialogProcedureKeepsPointerAnswersWholeAndReturnsDirectOnesAsTheyAre) {
    AnsweringDialog dialog;
    ASSERT_EQ(S_OK, dialog.Create(nullptr));
    // Needs more than 32 bits: an answer squeezed through an int on its way would lose the upper
    // half, 0x12345678, and the comparisons below would fail.
    const LRESULT big = static_cast<LRESULT>(0x1234567890ABCDEFull);
    dialog.answer = big;
    // Goes the full way: the dialog procedure reports the message as handled, and the window's own
    // procedure fetches the answer from DWLP_MSGRESULT and returns it to the sender.
    EXPECT_EQ(big, SendMessageW(dialog.m_hWnd, WM_APP + 7, 0, 0));
    EXPECT_EQ(big, SendMessageW(dialog.m_hWnd, WM_GETFONT, 0, 0));
    EXPECT_EQ(big, GetWindowLongPtrW(dialog.m_hWnd, DWLP_MSGRESULT));
    // The procedure itself says "handled" and leaves the answer in DWLP_MSGRESULT; a direct message's
    // answer is the procedure's return value.
    EXPECT_EQ(TRUE, AnsweringDialog::StartDialogProc(dialog.m_hWnd, WM_APP + 7, 0, 0));
    // Differs from TRUE on purpose of the check: a procedure that merely reported the message as
    // handled would return 1 here, not 0x55.
    dialog.answer = 0x55;
    EXPECT_EQ(0x55, AnsweringDialog::StartDialogProc(dialog.m_hWnd, WM_CTLCOLORSTATIC, 0, 0));
    // Unhandled: 0, the default handling's turn.
    EXPECT_EQ(0, AnsweringDialog::StartDialogProc(dialog.m_hWnd, WM_APP + 8, 0, 0));
    // A window no object is bound to gets 0.
    HWND stranger = vesku::test::CreateTestWindow(0, WS_POPUP, nullptr);
    // Binding happens at WM_INITDIALOG alone, so the lookup in the class map finds nothing for
    // this window and no object is called.
    EXPECT_EQ(0, AnsweringDialog::StartDialogProc(stranger, WM_APP + 7, 0, 0));
    DestroyWindow(stranger);
    // Kept apart because destruction resets m_hWnd, while the check after it needs the old handle
    // to show that its map entry is gone.
    HWND made = dialog.m_hWnd;
    DestroyWindow(made);
    EXPECT_EQ(nullptr, dialog.m_hWnd);
    EXPECT_EQ(0, AnsweringDialog::StartDialogProc(made, WM_APP + 7, 0, 0));
}

// ---- Creation and the show state ----------------------------------------------------------------------

TEST_F(JuxDialog, CreationTakesTheCallersStyleAndRectangleAndShowsThroughTheShowState) {
    TestDialog dialog;
    Use(dialog);
    const RECT rect{100, 120, 400, 320};
    // Passes WS_VISIBLE and WS_CLIPCHILDREN although Create strips both: the window is to appear
    // through the show state, not through its creation style.
    ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, &rect, WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, SW_SHOW));
    const HWND w = dialog.m_hWnd;
    EXPECT_EQ(kSkinnedDialogClass, [&] {
        char16_t name[64] = {};
        GetClassNameW(w, name, 64);
        return std::u16string(name);
    }());
    // WS_VISIBLE cannot be tested here the way WS_CLIPCHILDREN is, because showing the window sets
    // that bit again.
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    EXPECT_EQ(0u, style & WS_CLIPCHILDREN);
    // No exStyle was passed, so the default WS_EX_CONTROLPARENT applies; a non-zero one would have
    // replaced it.
    EXPECT_NE(0u, static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE)) & WS_EX_CONTROLPARENT);
    EXPECT_TRUE(IsWindowVisible(w));
    RECT got{};
    GetWindowRect(w, &got);
    // Written in dialog units and made by the dialog manager with the same units: the same pixels.
    EXPECT_EQ(rect.left, got.left);
    EXPECT_EQ(rect.top, got.top);
    EXPECT_EQ(rect.right, got.right);
    EXPECT_EQ(rect.bottom, got.bottom);
    EXPECT_EQ(nullptr, ActivePopupMenu());
    DestroyWindow(w);
}

TEST_F(JuxDialog, ModelessPopupsAreMarkedAndMayStayInactive) {
    TestDialog dialog;
    Use(dialog);
    const RECT rect{50, 50, 150, 150};
    ASSERT_EQ(S_OK, dialog.CreateModeless(nullptr, &rect, true));
    EXPECT_TRUE(dialog.CreatedModeless());
    EXPECT_FALSE(dialog.Modal());
    EXPECT_TRUE(IsWindowVisible(dialog.m_hWnd));
    EXPECT_NE(0u, static_cast<DWORD>(GetWindowLongPtrW(dialog.m_hWnd, GWL_EXSTYLE)) & WS_EX_NOACTIVATE);
    EXPECT_NE(dialog.m_hWnd, GetActiveWindow());
    // Masked because the bits above the low byte carry the owner-hidden and related flags, not the
    // show command.
    EXPECT_EQ(SW_SHOWNOACTIVATE, dialog.ShowState() & kShowCommandMask);
    DestroyWindow(dialog.m_hWnd);
}

// The mask selects the state bits to replace and values supplies them; unselected bits stay, and
// kShowApplyNow itself is not stored. Start 0x105 with values 0x1000 and mask 0x1100 gives 0x005,
// so the window shows. Start 0x405 with values and mask 0x100 gives 0x505, so it hides. With
// kShowOwnerHidden set, the window is visible only if kShowWhileOwnerHidden is set too, as in
// 0x305.
TEST_F(JuxDialog, ApplyShowStateTable) {
    struct Case {
        int start;
        WPARAM values;
        LPARAM mask;
        int expected;
        bool visible;
    };
    const Case cases[] = {
        {SW_SHOW, kShowApplyNow, kShowApplyNow, SW_SHOW, true},
        {SW_SHOW | kShowOwnerHidden, kShowApplyNow, kShowApplyNow, SW_SHOW | kShowOwnerHidden, false},
        {SW_SHOW, kShowApplyNow | kShowOwnerHidden, kShowApplyNow | kShowOwnerHidden, SW_SHOW | kShowOwnerHidden,
         false},
        {SW_SHOW | kShowOwnerHidden, kShowApplyNow, kShowApplyNow | kShowOwnerHidden, SW_SHOW, true},
        {SW_SHOW | kShowOwnerHidden | kShowWhileOwnerHidden, kShowApplyNow, kShowApplyNow,
         SW_SHOW | kShowOwnerHidden | kShowWhileOwnerHidden, true},
        {SW_SHOW | 0x400, kShowOwnerHidden, kShowOwnerHidden, SW_SHOW | 0x400 | kShowOwnerHidden, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << std::hex << c.start << " values " << c.values);
        TestDialog dialog;
        Use(dialog);
        Use(dialog);
        // 0xEFF clears kShowOwnerHidden, so each window starts out as if its owner were visible:
        // 0x305 is created with 0x205.
        ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, nullptr, WS_POPUP, c.start & 0xEFF));
        // Brings in the full start state, including the bit left out above. For 0x105 the values
        // are 0x1100 and the mask 0x1F00, so all four flag bits are set or cleared before the
        // message under test.
        SendMessageW(dialog.m_hWnd, kMsgApplyShowState, (c.start & 0xF00) | kShowApplyNow, 0xF00 | kShowApplyNow);
        SendMessageW(dialog.m_hWnd, kMsgApplyShowState, c.values, c.mask);
        EXPECT_EQ(c.expected, dialog.ShowState());
        EXPECT_EQ(c.visible, IsWindowVisible(dialog.m_hWnd) != FALSE);
        DestroyWindow(dialog.m_hWnd);
    }
}

// ---- Resource 200 ---------------------------------------------------------------------------------------

// Resource 200 through the framework: parsed and converted with the toolkit's measure, rewritten as a
// skinned template in dialog units, made by the dialog manager. Both measure the template font by one
// rule, so the dialog comes out at the pixels the toolkit computed.
// The window tree goes to the screenshot folder for a person to read.
TEST_F(JuxDialog, ResourceTwoHundredMakesTheInstallFrame) {
    // Parsed separately from the dialog, to have the pixel size the toolkit computes as a second
    // source to compare the real window with.
    DialogTemplateBuilder parsed;
    ASSERT_EQ(S_OK, LoadDialogTemplate(parsed, nullptr, MAKEINTRESOURCEW(200), DisplayFontMeasurer()));
    TestDialog dialog;
    ASSERT_EQ(S_OK, dialog.Create(nullptr, MAKEINTRESOURCEW(200), nullptr, WS_POPUP | WS_VISIBLE, SW_SHOW));
    const HWND w = dialog.m_hWnd;
    RECT made{};
    GetWindowRect(w, &made);
    RECT units{0, 0, 255, 322};  // the resource's own size in dialog units
    // MapDialogRect uses the dialog's own font. At 6 x 13, 255 units are 255 * 6 / 4 = 382.5,
    // rounded to 383, and 322 units are 322 * 13 / 8 = 523.25, rounded to 523. The result can be
    // held against the window rectangle because a plain WS_POPUP has no frame.
    ASSERT_TRUE(MapDialogRect(w, &units));
    EXPECT_EQ(units.right, made.right - made.left);
    EXPECT_EQ(units.bottom, made.bottom - made.top);
    // With the pinned fonts both measure 6 x 13: 383 x 523.
    EXPECT_EQ(383, parsed.rect.right - parsed.rect.left);
    EXPECT_EQ(523, parsed.rect.bottom - parsed.rect.top);
    EXPECT_EQ(383, made.right - made.left);
    EXPECT_EQ(523, made.bottom - made.top);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(nullptr, GetWindow(w, GW_CHILD));  // no controls

    // Both dumps describe the live window, so they have to be taken before DestroyWindow.
    const std::string tree = vesku::test::DumpTree(w);
    EXPECT_NE(std::string::npos, tree.find("JUX_VESKU_Dialog"));
    std::ofstream(vesku::test::ScreenshotPath("resource_200_dialog_tree.txt")) << tree;
    EXPECT_TRUE(vesku::test::WriteWindowMap(vesku::test::ScreenshotPath("resource_200_dialog_map.png")));
    DestroyWindow(w);
}

// A caller that replaces the resource's rectangle in pixels gets those pixels, though the template
// travels to the dialog manager in dialog units of the template font.
TEST_F(JuxDialog, ResourceTwoHundredAtTheCallersPixelsComesOutAtThem) {
    TestDialog dialog;
    // 500 x 400 pixels. At 1.5 pixels a unit the width is 333.33 units, and 333 whole units come
    // back as 499.5 pixels.
    const RECT rect{10, 20, 510, 420};
    ASSERT_EQ(S_OK, dialog.Create(nullptr, MAKEINTRESOURCEW(200), &rect, WS_POPUP | WS_VISIBLE, SW_SHOW));
    RECT made{};
    GetWindowRect(dialog.m_hWnd, &made);
    // Within the rounding of whole dialog units (a unit is 6 x 13 / 8 pixels here).
    EXPECT_NEAR(500, made.right - made.left, 1);
    // 400 pixels are 246.15 units of 1.625 pixels, and 246 whole units make 399.75; hence a
    // tolerance of one pixel instead of equality.
    EXPECT_NEAR(400, made.bottom - made.top, 1);
    DestroyWindow(dialog.m_hWnd);
}

// What a popup needs to close itself when another application is activated: the deactivation reaches
// the derived class with the foreign window, and the modal flag tells modal runs from modeless popups.
TEST_F(JuxDialog, LosingTheActivationToAnotherApplicationReachesTheDerivedClass) {
    class Watching : public CJuxDialogImpl<Watching> {
    public:
        // Sees WM_ACTIVATE only as long as the inherited chain leaves it unhandled. It returns
        // false after recording, so the default handling still takes place.
        bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
            if (CJuxDialogImpl<Watching>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
            // When a window is being deactivated, lParam is the window that takes over the
            // activation.
            if (message == WM_ACTIVATE && LOWORD(wParam) == WA_INACTIVE)
                lostTo.push_back(reinterpret_cast<HWND>(lParam));
            return false;
        }
        std::vector<HWND> lostTo;
    } popup;
    ASSERT_EQ(S_OK, popup.CreateModeless(nullptr, nullptr, false));
    // Makes sure the popup holds the activation, since otherwise there would be none to lose and
    // no WM_ACTIVATE to record.
    SetActiveWindow(popup.m_hWnd);
    // A made-up value that belongs to no window of the test; it is only passed along and compared.
    HWND foreign = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FF00010));
    gui::ActivateForeignWindow(foreign);
    PumpMessages();
    ASSERT_EQ(1u, popup.lostTo.size());
    EXPECT_EQ(foreign, popup.lostTo[0]);
    EXPECT_FALSE(popup.Modal());
    DestroyWindow(popup.m_hWnd);
}

TEST_F(JuxDialog, TheMainWindowQueryIsAnsweredOrRelayedToTheOwner) {
    // Registering the same string gives the same message id, so the test matches the relayed
    // message without sharing a constant with the framework.
    const UINT relay = RegisterWindowMessageW(u"JUX_VESKU_GetMainWindow");
    std::vector<WPARAM> relayed;
    // Plays the owner: it records the window asked about and writes it back as the answer.
    // Returning nullopt leaves the other messages to the default handling.
    HWND owner = vesku::test::CreateTestWindow(0, WS_POPUP, nullptr,
                                               [&](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
                                                   if (m != relay) return std::nullopt;
                                                   relayed.push_back(wp);
                                                   *reinterpret_cast<HWND*>(lp) = reinterpret_cast<HWND>(wp);
                                                   return 0;
                                               });
    TestDialog dialog;
    ASSERT_EQ(S_OK, dialog.Create(owner));
    HWND answer = nullptr;
    // Asked about its own window, the dialog answers itself. The answer is written through lParam
    // to a local variable, which works because the message is sent and not posted.
    SendMessageW(dialog.m_hWnd, kMsgMainWindowQuery, reinterpret_cast<WPARAM>(dialog.m_hWnd),
                 reinterpret_cast<LPARAM>(&answer));
    EXPECT_EQ(dialog.m_hWnd, answer);
    EXPECT_TRUE(relayed.empty());
    // Cleared so that the first answer cannot pass for the second.
    answer = nullptr;
    // Any other window than the dialog's own is passed on: the owner gets the same wParam and the
    // same answer pointer, so its reply lands directly in the caller's variable.
    SendMessageW(dialog.m_hWnd, kMsgMainWindowQuery, reinterpret_cast<WPARAM>(owner),
                 reinterpret_cast<LPARAM>(&answer));
    EXPECT_EQ((std::vector<WPARAM>{reinterpret_cast<WPARAM>(owner)}), relayed);
    EXPECT_EQ(owner, answer);
    // The dialog goes first, because destroying an owner also destroys the windows it owns.
    DestroyWindow(dialog.m_hWnd);
    DestroyWindow(owner);
}

TEST_F(JuxDialog, AnObjectGoingBeforeItsWindowTakesTheWindowAlongAndLeavesItsOwner) {
    OwnerStub owner;
    HWND made = nullptr;
    {
        // The inner scope ends the object's life while its window still exists, which leaves the
        // unbinding, the detaching and the destruction to the destructor.
        TestDialog dialog;
        ASSERT_EQ(S_OK, dialog.Create(owner.m_hWnd));
        made = dialog.m_hWnd;
    }
    EXPECT_FALSE(IsWindow(made));
    EXPECT_EQ(0, TestDialog::StartDialogProc(made, WM_APP, 0, 0));
    // The map belongs to the class and the thread, so an entry left here would point at a deleted
    // object, and a later window that reuses the handle would reach it.
    EXPECT_TRUE(TestDialog::Map().empty());
    PumpMessages();
    // The detach is sent at once, the attach was posted at creation: both arrive, the detach first.
    const auto attach = owner.Seen(kMsgAttachForm);
    ASSERT_EQ(2u, attach.size());
    EXPECT_EQ(0u, attach[0].wParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(made), attach[0].lParam);
    EXPECT_EQ(1u, attach[1].wParam);
}

}  // namespace
}  // namespace JUX::test
