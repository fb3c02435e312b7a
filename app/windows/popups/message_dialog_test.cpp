/*
 * Runs real message boxes modally and drives them with a script that gets the live box. The script
 * reads windows and margins, then ends the box by a click, a key, a close message or EndDialog,
 * and RunModal's return value is compared afterwards. Steps that depend on an earlier change are
 * passed to Then. Values needed after the run are captured by reference, because the controls
 * belong to the running box.
 */
#include "app/windows/popups/message_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/shell/test_opener.h"
#include "app/windows/popups/popup_test_support.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"

namespace vesku::app {
namespace {

using test::Click;
using test::PressKey;
using test::Scripted;

// Gives these tests their own group name; the base supplies main_, the parent window of the boxes.
class MessageDialog : public test::PopupWindows {};

// How a run ends, for the result table.
enum class Action { kButton, kEnter, kEscape, kClose };

TEST_F(MessageDialog, ResultTable) {
    struct Case {
        const char* name;
        int count;
        Action action;
        int button;  // for kButton
        int shown;   // buttons visible
        int expected;
    };
    // The expected result is the pressed button's index, so the second button gives 1; the other
    // ways of ending give -1. The row with count 5 presses index 3 to show that the fourth button
    // still works when the count is out of range.
    const Case cases[] = {
        {"no buttons, closed", 0, Action::kClose, 0, 0, -1},
        {"one button pressed", 1, Action::kButton, 0, 1, 0},
        {"two buttons, the second", 2, Action::kButton, 1, 2, 1},
        {"three, Enter off the buttons", 3, Action::kEnter, 0, 3, -1},
        {"the third of four", 4, Action::kButton, 2, 4, 2},
        {"four, Escape", 4, Action::kEscape, 0, 4, -1},
        {"count 5 keeps the buttons as built", 5, Action::kButton, 3, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted<CSUIMessageDialog> box;
        box.SetTitle(u"A title");
        box.SetText(u"Some text");
        // Captions count from 1 and indexes from 0: button 0 is "button 1".
        for (int i = 0; i < 4; ++i) box.SetButtonText(i, u"button " + std::u16string(1, u'1' + i));
        // Index 4 lies just past the four captions and must be ignored.
        box.SetButtonText(4, u"ignored");
        box.SetButtonCount(c.count);
        // No real count is -1, so the comparison after the run fails if the script did not run.
        int shown = -1;
        std::u16string firstCaption;
        box.script = [&](Scripted<CSUIMessageDialog>& self) {
            shown = 0;
            // Read before the action below, which ends the box and its windows.
            for (int i = 0; i < 4; ++i) shown += IsWindowVisible(self.ButtonWindow(i)) ? 1 : 0;
            firstCaption = test::WindowText(self.ButtonWindow(0));
            switch (c.action) {
                case Action::kButton:
                    Click(self.ButtonWindow(c.button));
                    break;
                case Action::kEnter:
                    // What Enter does with the focus off the push buttons (on a button, the toolkit's Enter
                    // presses that button).
                    self.OnEnterKey();
                    break;
                case Action::kEscape:
                    PressKey(VK_ESCAPE, u"\x1b");
                    break;
                case Action::kClose:
                    // Posted, not sent, so the close is handled by the message loop after the
                    // script has returned.
                    PostMessageW(self.m_hWnd, WM_CLOSE, 0, 0);
                    break;
            }
        };
        EXPECT_EQ(c.expected, box.RunModal(main_, SW_SHOW));
        EXPECT_EQ(c.shown, shown);
        // With a count of 5 the stored captions are not written to the buttons, so the first one
        // is still empty although SetButtonText was called.
        EXPECT_EQ(c.count <= 4 ? u"button 1" : u"", firstCaption);
    }
}

TEST_F(MessageDialog, ButtonsSitTenPixelsApartAndEmptyTextsStayEmpty) {
    Scripted<CSUIMessageDialog> box;
    for (int i = 0; i < 4; ++i) box.SetButtonText(i, u"b");
    box.SetButtonCount(4);
    box.script = [](Scripted<CSUIMessageDialog>& self) {
        for (int i = 1; i < 4; ++i) {
            RECT prev{}, next{};
            GetWindowRect(self.ButtonWindow(i - 1), &prev);
            GetWindowRect(self.ButtonWindow(i), &next);
            // Edges are compared in screen coordinates. The gap is the left margin that buttons 1
            // to 3 get when they are built.
            EXPECT_EQ(prev.right + 10, next.left);
        }
        // No title or text was set, so Build skips writing them and both controls keep the empty
        // text they were created with.
        EXPECT_EQ(u"", test::WindowText(self.TitleWindow()));
        EXPECT_EQ(u"", test::WindowText(self.TextWindow()));
        RECT box{};
        GetClientRect(self.m_hWnd, &box);
        // 350 is the first size given in ApplyPlacement; the content may make the box wider.
        EXPECT_GE(box.right, 350);
        // Ends with 1 instead of a press, which shows that RunModal returns the value given to
        // EndDialog.
        self.EndDialog(1);
    };
    EXPECT_EQ(1, box.RunModal(main_, SW_SHOW));
}

TEST_F(MessageDialog, SpinnerRowMovesTheButtonRowMargin) {
    Scripted<CSUIMessageDialog> box;
    box.SetButtonText(0, u"cancel");
    box.SetButtonCount(1);
    box.script = [](Scripted<CSUIMessageDialog>& self) {
        EXPECT_FALSE(self.SpinnerShown());
        // The margin goes from 40 to 10 while the spinner is shown and back to 40 afterwards.
        EXPECT_EQ(40, self.ButtonRow().m_marginBottom);
        self.StartResumeSpinner();
        self.Then([](Scripted<CSUIMessageDialog>& self) {
            EXPECT_TRUE(self.SpinnerShown());
            EXPECT_EQ(10, self.ButtonRow().m_marginBottom);
            self.StopResumeSpinner();
            // This needs no further step: SpinnerShown turns false as soon as the row's visible
            // bit is cleared.
            EXPECT_FALSE(self.SpinnerShown());
            EXPECT_EQ(40, self.ButtonRow().m_marginBottom);
            self.EndDialog(0);
        });
    };
    EXPECT_EQ(0, box.RunModal(main_, SW_SHOW));
}

TEST_F(MessageDialog, TheExistingFolderLinkOpensTheFolderAndTheBoxStays) {
    vesku::test::RecordingOpener opener;
    // Has to be in place before the link is pressed, so that opening the folder reaches the
    // recording opener.
    vesku::test::EnvironmentGuard env({{"PATH", opener.bin()}});
    vesku::test::TempDir dir;
    const std::filesystem::path folder = dir.path() / "My folder";
    std::filesystem::create_directories(folder);
    const std::string folderText = folder.string();
    // Each byte becomes one UTF-16 unit, which is right for a path of ASCII characters.
    Scripted<CExistingFolderMsgDlg> box(std::u16string(folderText.begin(), folderText.end()));
    std::string recorded;
    box.script = [&](Scripted<CExistingFolderMsgDlg>& self) {
        EXPECT_EQ(u"There is already a folder by that name", test::WindowText(self.TitleWindow()));
        // The box sets its own count of 1, so the second button exists but is hidden.
        EXPECT_FALSE(IsWindowVisible(self.ButtonWindow(1)));
        Click(self.LinkWindow());
        // The record is read and the box found alive in a later step than the click; pressing "ok"
        // then gives result 0.
        self.Then([&](Scripted<CExistingFolderMsgDlg>& self) {
            recorded = opener.Recorded();
            EXPECT_TRUE(self.IsLive()) << "the box stays open";
            Click(self.ButtonWindow(0));
        });
    };
    EXPECT_EQ(0, box.RunModal(main_, SW_SHOW));
    EXPECT_EQ("1\n" + folderText + "\n", recorded);
}

// Pictures: the message box with one and four buttons and with its spinner; the existing-folder box.
TEST_F(MessageDialog, Pictures) {
    // The pictures are not compared with anything; the test checks that saving them succeeds.
    struct Shot {
        const char* file;
        int buttons;
        bool spinner;
    };
    for (const Shot& s : {Shot{"message_one_button.png", 1, false}, Shot{"message_four_buttons.png", 4, false},
                          Shot{"message_resume_spinner.png", 1, true}}) {
        Scripted<CSUIMessageDialog> box;
        box.SetTitle(u"Something went wrong");
        box.SetText(u"The vesku could not be created. Check the folder and try again.");
        const char16_t* captions[] = {u"ok", u"retry", u"skip", u"cancel"};
        for (int i = 0; i < s.buttons; ++i) box.SetButtonText(i, captions[i]);
        box.SetButtonCount(s.buttons);
        box.script = [&](Scripted<CSUIMessageDialog>& self) {
            // The spinner starts one step before the picture is taken, so the picture shows the
            // new layout.
            if (s.spinner) self.StartResumeSpinner();
            self.Then([&](Scripted<CSUIMessageDialog>& self) {
                EXPECT_TRUE(test::SavePicture(self.m_hWnd, s.file));
                self.EndDialog(0);
            });
        };
        box.RunModal(main_, SW_SHOW);
    }
    // The path is merely stored, because the link is not pressed here, so the folder need not
    // exist.
    Scripted<CExistingFolderMsgDlg> folder(u"/tmp/none");
    folder.script = [](Scripted<CExistingFolderMsgDlg>& self) {
        self.Then([](Scripted<CExistingFolderMsgDlg>& self) {
            EXPECT_TRUE(test::SavePicture(self.m_hWnd, "message_existing_folder.png"));
            self.EndDialog(0);
        });
    };
    folder.RunModal(main_, SW_SHOW);
}

}  // namespace
}  // namespace vesku::app
