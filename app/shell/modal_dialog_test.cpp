// The modal dialog runner with real windows on the headless layer: the owner's nesting count, the owner
// notices, the show state over hidden owners, the capture, template errors and the window map.
#include "app/shell/modal_dialog.h"

#include <gtest/gtest.h>

#include "platform/gui/window/input.h"
#include "ui/toolkit/dialogs/jux_dialog_test_support.h"

namespace {

using JUX::test::OwnerStub;
using JUX::test::TestDialog;
using vesku::test::PumpMessages;

class ModalDialogRunner : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without the dialog class.
    void SetUp() override { ASSERT_TRUE(standIn.Registered()); }
    // Drains messages still posted at the end, so they do not reach the next test.
    void TearDown() override { PumpMessages(); }
    vesku::test::FakeClock clock;
    JUX::test::StandInDialogClass standIn;
};

TEST_F(ModalDialogRunner, OverAWindowTheNestingCountRisesByOneAndTheOwnerHearsOfTheDialog) {
    OwnerStub owner;
    TestDialog dialog;
    dialog.clock = &clock;
    HWND made = nullptr;
    // No real count is negative, so a script that never ran fails the check below.
    int countDuringRun = -1;
    bool mappedDuringRun = false;
    LONG style = 0;
    LONG exStyle = 0;
    dialog.script = {[&](TestDialog& d) {
        made = d.m_hWnd;
        countDuringRun = owner.state.modalCount;
        mappedDuringRun = IsModalDialogMapped(made);
        style = GetWindowLongW(made, GWL_STYLE);
        exStyle = GetWindowLongW(made, GWL_EXSTYLE);
        // Ends the loop from inside; the 4 must come back as RunModalDialog's result.
        d.EndDialog(4);
    }};
    // Compared by difference, since the map is shared by the whole process.
    const size_t before = ModalDialogMapSize();
    EXPECT_EQ(4, RunModalDialog(nullptr, &dialog, owner.m_hWnd, nullptr, SW_SHOW));
    EXPECT_EQ(1, countDuringRun);
    EXPECT_EQ(0, owner.state.modalCount);
    EXPECT_TRUE(mappedDuringRun);
    // SW_SHOW adds WS_VISIBLE, so that bit is masked out. The rest must match exactly, which also
    // shows that no font flag came in without a template.
    EXPECT_EQ(kModalRunnerStyle, DWORD(style) & ~DWORD(WS_VISIBLE));
    // Only the runner's own bit is compared; further extended bits are tolerated.
    EXPECT_EQ(kModalRunnerExStyle, DWORD(exStyle) & kModalRunnerExStyle);
    // The map entry went with the window at WM_NCDESTROY.
    EXPECT_FALSE(IsWindow(made));
    EXPECT_FALSE(IsModalDialogMapped(made));
    EXPECT_EQ(before, ModalDialogMapSize());
    EXPECT_TRUE(dialog.finalMessage);
    EXPECT_EQ(nullptr, dialog.m_hWnd);
    EXPECT_EQ(nullptr, dialog.Owner());
    // Delivers anything still posted to the owner before its messages are counted.
    PumpMessages();
    // 1157: 1 posted at creation, 0 sent (same thread) at the end, both naming the dialog's window.
    const auto attach = owner.Seen(JUX::kMsgAttachForm);
    ASSERT_EQ(2u, attach.size());
    // The posted notice comes first because the modal loop dispatched it before the closing one
    // was sent.
    EXPECT_EQ(1u, attach[0].wParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(made), attach[0].lParam);
    EXPECT_EQ(0u, attach[1].wParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(made), attach[1].lParam);
}

TEST_F(ModalDialogRunner, OverTheDesktopNoOwnerIsTold) {
    // The desktop and null must behave alike: both mean that there is no owner.
    for (const HWND over : {GetDesktopWindow(), HWND(nullptr)}) {
        OwnerStub bystander;
        TestDialog dialog;
        dialog.clock = &clock;
        // A non-null start value, so the null expected below can only come from the script.
        HWND ownerDuringRun = reinterpret_cast<HWND>(1);
        dialog.script = {[&](TestDialog& d) {
            ownerDuringRun = GetWindow(d.m_hWnd, GW_OWNER);
            d.EndDialog(2);
        }};
        EXPECT_EQ(2, RunModalDialog(nullptr, &dialog, over, nullptr, SW_SHOW));
        EXPECT_EQ(nullptr, ownerDuringRun);
        PumpMessages();
        // The bystander is a window that could have been told; it must have seen no message at
        // all.
        EXPECT_TRUE(bystander.seen.empty());
        EXPECT_EQ(0, bystander.state.modalCount);
    }
}

TEST_F(ModalDialogRunner, AHiddenOrMinimisedOwnerGivesTheOwnerHiddenBit) {
    struct Case {
        const char* name;
        bool hide;
        bool minimise;
        int show;  // the caller's flags (a stale 0x100 is cleared)
        bool expectBit;
    };
    // In the second row the caller passes SW_SHOW (5) with the 0x100 bit, 0x105 in all. The runner
    // clears it to 5 and, the owner being visible, does not set it again.
    const Case cases[] = {
        {"visible", false, false, SW_SHOW, false},
        {"visible, caller's stale bit", false, false, SW_SHOW | JUX::kShowOwnerHidden, false},
        {"hidden", true, false, SW_SHOW, true},
        {"minimised", false, true, SW_SHOW, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerStub owner;
        if (c.hide) ShowWindow(owner.m_hWnd, SW_HIDE);
        if (c.minimise) ShowWindow(owner.m_hWnd, SW_MINIMIZE);
        TestDialog dialog;
        dialog.clock = &clock;
        int showState = 0;
        dialog.script = {[&](TestDialog& d) {
            // Read during the run, as the dialog then holds the state the runner prepared for it.
            showState = d.ShowState();
            d.EndDialog(0);
        }};
        EXPECT_EQ(0, RunModalDialog(nullptr, &dialog, owner.m_hWnd, nullptr, c.show));
        EXPECT_EQ(c.expectBit, (showState & JUX::kShowOwnerHidden) != 0);
        // The bit is added beside the show command, which must come through unchanged in every
        // case.
        EXPECT_EQ(SW_SHOW, showState & JUX::kShowCommandMask);
    }
}

TEST_F(ModalDialogRunner, ACaptureHeldElsewhereIsReleased) {
    OwnerStub owner;
    OwnerStub other;
    // Neither the owner nor the dialog holds the capture, so the runner has to release it before
    // the loop starts.
    SetCapture(other.m_hWnd);
    ASSERT_EQ(other.m_hWnd, GetCapture());
    TestDialog dialog;
    dialog.clock = &clock;
    HWND captureDuringRun = reinterpret_cast<HWND>(1);
    dialog.script = {[&](TestDialog& d) {
        captureDuringRun = GetCapture();
        d.EndDialog(0);
    }};
    EXPECT_EQ(0, RunModalDialog(nullptr, &dialog, owner.m_hWnd, nullptr, SW_SHOW));
    EXPECT_EQ(nullptr, captureDuringRun);
}

TEST_F(ModalDialogRunner, ATemplateErrorReturnsMinusOneAndLeavesTheOwnerAlone) {
    OwnerStub owner;
    TestDialog dialog;
    const size_t before = ModalDialogMapSize();
    // No dialog resource 4321 exists here, so the template loader fails before a window is made
    // and the runner answers -1.
    EXPECT_EQ(-1, RunModalDialog(nullptr, &dialog, owner.m_hWnd, MAKEINTRESOURCEW(4321), SW_SHOW));
    EXPECT_EQ(0, owner.state.modalCount);
    EXPECT_EQ(before, ModalDialogMapSize());
    PumpMessages();
    // The attach notice is posted only after a window was made, so pumping brings the owner
    // nothing.
    EXPECT_TRUE(owner.seen.empty());
    // Called directly, the creation step shows the loader's own error, which the runner turns into
    // -1.
    EXPECT_EQ(E_FAIL, CreateModalDialogWindow(nullptr, owner.m_hWnd, &dialog, MAKEINTRESOURCEW(4321), SW_SHOW));
}

TEST_F(ModalDialogRunner, AMessageForAWindowOutsideTheMapIsAnsweredZeroAndReachesNoDialog) {
    OwnerStub owner;
    OwnerStub stranger;
    TestDialog dialog;
    dialog.clock = &clock;
    // This and the 99 below are values the calls cannot leave behind, so the expected zeros prove
    // that the script ran.
    INT_PTR strangerAnswer = -5;
    size_t commandsFromStranger = 99;
    size_t commandsFromOwnWindow = 0;
    dialog.script = {[&](TestDialog& d) {
        // Calling the procedure directly tests the map lookup alone, without the stranger's own
        // window procedure.
        strangerAnswer = ModalDialogEntryProc(stranger.m_hWnd, WM_COMMAND, IDOK, 0);
        commandsFromStranger = d.commands.size();
        // The same kind of message for the mapped window does arrive. The count of 1 afterwards
        // covers both calls, so the stranger's command was not delivered late either.
        ModalDialogEntryProc(d.m_hWnd, WM_COMMAND, 1234, 0);
        commandsFromOwnWindow = d.commands.size();
        d.EndDialog(0);
    }};
    EXPECT_EQ(0, RunModalDialog(nullptr, &dialog, owner.m_hWnd, nullptr, SW_SHOW));
    EXPECT_EQ(0, strangerAnswer);
    EXPECT_EQ(0u, commandsFromStranger);
    EXPECT_EQ(1u, commandsFromOwnWindow);
}

TEST_F(ModalDialogRunner, RunsNestOverEachOther) {
    OwnerStub owner;
    TestDialog outer;
    TestDialog inner;
    outer.clock = &clock;
    inner.clock = &clock;
    int countInInner = -1;
    // Differs from the runner's failure code -1, so a nested run that failed can be told from one
    // that never started.
    int innerResult = -2;
    inner.script = {[&](TestDialog& d) {
        countInInner = owner.state.modalCount;
        d.EndDialog(9);
    }};
    outer.script = {[&](TestDialog& d) {
        // Both runs name the same owner, not the outer dialog, so its count goes 0, 1, 2, then
        // back to 1 and 0.
        innerResult = RunModalDialog(nullptr, &inner, owner.m_hWnd, nullptr, SW_SHOW);
        d.EndDialog(3);
    }};
    EXPECT_EQ(3, RunModalDialog(nullptr, &outer, owner.m_hWnd, nullptr, SW_SHOW));
    EXPECT_EQ(9, innerResult);
    EXPECT_EQ(2, countInInner);
    EXPECT_EQ(0, owner.state.modalCount);
}

}  // namespace
