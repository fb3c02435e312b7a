/*
 * Drives the destination folder popup through real window messages against a fake engine, then
 * checks what it shows, which child boxes it asks for and how it ends. The fixture publishes the
 * main window, engine and call handler through process-wide setters. It also replaces the popup's
 * child boxes with ones that record their text and answer themselves. Each test queues steps on a
 * scripted popup, starts RunModal, and lets the steps click, type and close from inside the modal
 * loop. RunModal returns 0 on acceptance and -1 on cancelling, and the result string is written
 * only on acceptance.
 */
#include "app/windows/popups/select_destination_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_popups.h"
#include "app/windows/popups/popup_test_support.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/shell/drag_drop.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/environment_guard.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/dialogs/browse_for_folder.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"

namespace vesku::app {
namespace {

using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;
using vesku::test::PumpMessages;
using vesku::test::TestApp;
namespace gui = vesku::platform::gui;

// Converts up to the first null character, because only the pointer is passed on.
TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }
std::string U(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }
// The length is passed along with the pointer, so the conversion does not depend on finding a
// terminator.
std::string U(const std::u16string& text) { return U(TJUXStringW(text.c_str(), static_cast<int64_t>(text.size()))); }

// Reads at most 599 characters, since GetWindowTextW keeps one of the 600 for the terminator;
// longer texts come back cut.
std::string WindowText(HWND window) {
    WCHAR text[600] = {};
    GetWindowTextW(window, text, 600);
    return U(TJUXStringW(text));
}

// The popup with a list of steps run one by one once it is set up; a step that opens a nested loop (a
// child box, the chooser) has its successor run inside that loop.
using SteppedDialog = test::Scripted<CSelectDestinationFolderDialog>;

constexpr UINT kMsgEndChild = WM_APP + 61;

// A child box that records what it was made for and ends at once with its answer.
struct ChildRecord {
    // Entries are in the order the popup asked for its boxes, so comparing the whole vector checks
    // their number and order as well as their texts.
    std::vector<std::string> made;  // "error: <text>", "existing: <path>", "merge: <path>" (+ " shared")
    // What the merge warning answers: 0 lets the merge go on, while the declined row of the accept
    // table uses 1. The other two kinds of box answer 0 whatever is set here.
    int mergeAnswer = 0;
};

// The base class handles each message first, so the box is set up normally. On WM_INITDIALOG it
// posts a message to itself instead of ending on the spot, so the box finishes its setup and ends
// when its queue is next served, with nobody clicking.
class RecordingChild : public ISyncPopup {
public:
    explicit RecordingChild(int answer) : ISyncPopup(0), m_answer(answer) {}
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
        if (message == WM_INITDIALOG) PostMessageW(window, kMsgEndChild, 0, 0);
        if (message == kMsgEndChild) {
            EndDialog(m_answer);
            result = 0;
            return true;
        }
        return handled;
    }

private:
    int m_answer;
};

// Shared fixture: one owned share with id 7, a home directory inside a temporary folder, and an
// engine whose join answers come from journal_. Tests change the journal or the child record
// before running a popup, and the popup finds the engine through SetAppEngine.
class SelectFolderPopup : public JUX::test::SkinnedWindows {
protected:
    // host_ is built from journal_, which works because journal_ is declared before host_ and so
    // already holds its default-created object.
    SelectFolderPopup() : host_(FakeHostedEngine::Factory(journal_), nullptr), handler_(host_, nullptr) {}

    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        // Loaded before any popup exists, because the texts the tests compare, such as button
        // captions and error messages, are looked up while the popup runs.
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        DataProvider::Instance()->RebuildFromList({Owned()});
        app_.mainWindow = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 900, 700});
        SetSyncUIApp(&app_);
        handler_.Start();
        // Blocks until the handler reports that it has started, so the engine is not published to
        // the popup before calls can be served.
        WaitForSingleObject(handler_.startedEvent(), INFINITE);
        SetAppEngine(&host_, &handler_);
        // The maker captures the fixture, so TearDown has to clear it before the fixture goes
        // away. The kind is used directly as an index into names, which ties that array's order to
        // the enum: error, existing, merge. A merge warning for /a/Photos on a shared folder is
        // recorded as "merge: /a/Photos shared".
        SetDestinationChildMaker([this](DestinationChildKind kind, const TJUXStringW& text, bool shared) {
            const char* names[] = {"error: ", "existing: ", "merge: "};
            children_.made.push_back(names[static_cast<int>(kind)] + U(text) + (shared ? " shared" : ""));
            return new RecordingChild(kind == DestinationChildKind::kMergeWarning ? children_.mergeAnswer : 0);
        });
    }
    // Undoes SetUp from the outside in: the global child maker and engine pointers are cleared
    // before the handler stops, so nothing can reach the handler through them while it shuts down.
    // The base class takes down its windows last.
    void TearDown() override {
        SetDestinationChildMaker(nullptr);
        SetAppEngine(nullptr, nullptr);
        handler_.Stop(true, true);
        SetSyncUIApp(nullptr);
        DataProvider::Instance()->ResetForTesting();
        JUX::test::SkinnedWindows::TearDown();
    }

    // The share as the share cache knows it: the user's own, not shared with anybody.
    static ShareInfo Owned() {
        // Id 7 is the id the tests open their popups with, which is how the popup finds this entry
        // and its name "Photos".
        ShareInfo share(7, W("Photos"), TJUXStringW(), kShareJoinable, true, false);
        share.IsOwner = true;
        return share;
    }

    // Sends the parent the same WM_COMMAND a real click would produce, without looking at whether
    // the button is enabled. SendMessageW is synchronous, so if the click opens a modal box this
    // call returns only after that box has ended.
    static void Click(HWND button) {
        SendMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
    }

    // Declaration order matters here: env_ points the home directory at dir_, so dir_ must be
    // constructed first and destroyed last.
    vesku::test::TempDir dir_;
    vesku::test::EnvironmentGuard env_{vesku::test::EnvironmentGuard::HomeOnly(dir_.path().string())};
    TestApp app_;
    std::shared_ptr<FakeEngineJournal> journal_ = std::make_shared<FakeEngineJournal>();
    EngineHost host_;
    CEngineCallHandler handler_;
    ChildRecord children_;
};

// Walks one popup through both modes and checks the captions, visible fields and enabled state at
// each point. The popup is given 31 letters as its name while the share cache says "Photos", so
// the test can tell which of the two each text comes from.
TEST_F(SelectFolderPopup, StartsInAddModeAtHomeAndFollowsTheEnablingRules) {
    TJUXStringW result;
    SteppedDialog popup(7, W(std::string(31, 'p')), &result);
    popup.steps = {[&] {
        // The title uses the name passed to the constructor and cuts it: of 31 letters the first
        // 27 stay, and three dots make it 30 characters.
        EXPECT_EQ("Start syncing \"" + std::string(27, 'p') + "...\"", WindowText(popup.TitleText()));
        EXPECT_EQ(DestinationMode::kAdd, popup.Mode());
        EXPECT_EQ(dir_.path().string(), U(popup.AddLocationEdit().GetText()));
        EXPECT_EQ("Photos", U(popup.NewNameEdit().GetText())) << "the name as the share cache has it";
        EXPECT_TRUE(IsWindowEnabled(popup.AcceptButton()));
        EXPECT_EQ("add", WindowText(popup.AcceptButton()));
        EXPECT_FALSE(IsWindowVisible(popup.MergeLocationEdit().m_hWnd));

        popup.NewNameEdit().SetText(u"");
        EXPECT_FALSE(IsWindowEnabled(popup.AcceptButton())) << "adding needs a new name";
        popup.NewNameEdit().SetText(std::u16string(21, u'n'));
        EXPECT_TRUE(IsWindowEnabled(popup.AcceptButton()));
        // The chooser's title cuts harder than the popup's own: 21 letters become 18 and three
        // dots. In add mode it uses the text typed in the new name field; in merge mode, below, it
        // uses the name passed to the constructor.
        EXPECT_EQ("Choose where to add \"" + std::string(18, 'n') + "...\"", U(popup.BrowseTitle()));

        Click(popup.MergeRadio());
        EXPECT_EQ(DestinationMode::kMerge, popup.Mode());
        EXPECT_EQ("merge", WindowText(popup.AcceptButton()));
        EXPECT_FALSE(IsWindowVisible(popup.NewNameEdit().m_hWnd));
        EXPECT_TRUE(IsWindowVisible(popup.MergeLocationEdit().m_hWnd));
        EXPECT_FALSE(IsWindowEnabled(popup.AcceptButton())) << "the merge location is empty";
        popup.MergeLocationEdit().SetText(u"/somewhere");
        EXPECT_TRUE(IsWindowEnabled(popup.AcceptButton())) << "merging needs only a location";
        EXPECT_EQ("Choose where to merge \"" + std::string(18, 'p') + "...\"", U(popup.BrowseTitle()));

        // The whole path is one word for Ctrl+Left and Ctrl+Right.
        const HWND edit = popup.MergeLocationEdit().m_hWnd;
        // Injected keys go to the window with the focus, so the edit needs it first. The caret
        // starts at 5, in the middle of the ten characters of "/somewhere". Ctrl+Right must take
        // it to 10 and Ctrl+Left back to 0, where a word break at the slash would stop it at 1.
        SetFocus(edit);
        SendMessageW(edit, EM_SETSEL, 5, 5);
        gui::InjectKey(VK_CONTROL, true);
        gui::InjectKey(VK_RIGHT, true);
        gui::InjectKey(VK_RIGHT, false);
        PumpMessages();
        DWORD start = 0, end = 0;
        SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        EXPECT_EQ(10u, end);
        gui::InjectKey(VK_LEFT, true);
        gui::InjectKey(VK_LEFT, false);
        // Ctrl stays down across both arrow presses and is released here, so it does not remain
        // held for later input.
        gui::InjectKey(VK_CONTROL, false);
        PumpMessages();
        SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        EXPECT_EQ(0u, end);
        popup.Close();
    }};
    EXPECT_EQ(-1, popup.RunModal(app_.mainWindow, SW_SHOW));
    EXPECT_EQ("", U(result));
}

// One row: what the user chose, what the engine answers, and how the popup ends.
TEST_F(SelectFolderPopup, AcceptTable) {
    // What is at the target path before the popup runs: nothing, an empty folder, or a folder
    // holding one file.
    enum Disk { kMissing, kEmptyFolder, kFullFolder };
    struct Row {
        const char* label;
        DestinationMode mode;
        Disk disk;
        bool engine;
        // join and reason are what the fake engine answers. The refusing rows show both at work:
        // ER_General is told apart by its reason, and a refusal leaves the popup open with an
        // error box.
        ResultCode join;
        int32_t reason;
        int mergeAnswer;
        std::vector<std::string> children;  // {path} stands for the chosen folder
        // stayedOpen is sampled after the accept click and before the script closes the popup,
        // while code is what RunModal finally returns. A popup that stayed open is therefore
        // paired with -1, the code of the closing step.
        bool stayedOpen;
        int code;
    };
    const Row rows[] = {
        {"engine refuses a file path",
         DestinationMode::kAdd,
         kMissing,
         true,
         ER_General,
         kFolderIsFile,
         0,
         {"error: Only folders can be veskus."},
         true,
         -1},
        {"engine refuses an existing share",
         DestinationMode::kMerge,
         kFullFolder,
         true,
         ER_PathIsAlreadyShared,
         1,
         0,
         {"error: The folder you chose is already a vesku."},
         true,
         -1},
        {"system folder",
         DestinationMode::kMerge,
         kEmptyFolder,
         true,
         ER_General,
         kFolderSystem,
         0,
         {"error: Windows or System folders can't be veskus."},
         true,
         -1},
        {"no engine ends as cancelled", DestinationMode::kAdd, kMissing, false, ER_Success, 1, 0, {}, false, -1},
        {"add into a new folder", DestinationMode::kAdd, kMissing, true, ER_Success, 1, 0, {}, false, 0},
        {"add over an existing folder",
         DestinationMode::kAdd,
         kEmptyFolder,
         true,
         ER_Success,
         1,
         0,
         {"existing: {path}"},
         true,
         -1},
        {"merge warning declined",
         DestinationMode::kMerge,
         kFullFolder,
         true,
         ER_Success,
         1,
         1,
         {"merge: {path}"},
         true,
         -1},
        {"merge warning confirmed",
         DestinationMode::kMerge,
         kFullFolder,
         true,
         ER_Success,
         1,
         0,
         {"merge: {path}"},
         false,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Clears the boxes recorded by the previous row; mergeAnswer must be set after this, as
        // the assignment resets it too.
        children_ = ChildRecord{};
        children_.mergeAnswer = row.mergeAnswer;
        journal_->joinResult = row.join;
        journal_->joinReason = row.reason;
        SetAppEngine(row.engine ? &host_ : nullptr, row.engine ? &handler_ : nullptr);
        // Each row works in its own folder named after its label, so labels must be unique and
        // usable as folder names. Otherwise a "Photos" folder left by one row would change the
        // disk state of another.
        const std::filesystem::path base = dir_ / row.label;
        std::filesystem::create_directory(base);
        const std::filesystem::path target = base / "Photos";
        if (row.disk != kMissing) std::filesystem::create_directory(target);
        if (row.disk == kFullFolder) vesku::test::WriteText(target / "a.jpg", "x");

        TJUXStringW result(u"unchanged");
        bool stayedOpen = false;
        SteppedDialog popup(7, W("Photos"), &result);
        popup.steps = {
            [&] {
                // Both branches aim at the same target. Merging names the folder itself, while
                // adding gives the parent and the new name, which the popup has to join: base plus
                // "Photos".
                if (row.mode == DestinationMode::kMerge) {
                    Click(popup.MergeRadio());
                    popup.MergeLocationEdit().SetText(std::u16string(W(target.string()).CStr()));
                } else {
                    popup.AddLocationEdit().SetText(std::u16string(W(base.string()).CStr()));
                    popup.NewNameEdit().SetText(u"Photos");
                }
                Click(popup.AcceptButton());
            },
            [&] {
                // Read before Close, which would otherwise end the popup and make each row look as
                // if it had not stayed open. For a popup that has already ended, the closing call
                // must leave its code 0 untouched.
                stayedOpen = popup.IsLive();
                popup.Close();
            },
        };
        EXPECT_EQ(row.code, popup.RunModal(app_.mainWindow, SW_SHOW));
        EXPECT_EQ(row.stayedOpen, stayedOpen);
        std::vector<std::string> expected;
        for (std::string child : row.children) {
            // The placeholder "{path}" is six characters long, hence the 6; the row table cannot
            // hold the real path because it depends on the temporary folder.
            if (const size_t at = child.find("{path}"); at != std::string::npos) child.replace(at, 6, target.string());
            expected.push_back(child);
        }
        EXPECT_EQ(expected, children_.made);
        if (row.code == 0) {
            EXPECT_EQ(target.string(), U(result));
            EXPECT_EQ(target.string(), U(LastChosenShareFolder()));
            // In the "add into a new folder" row nothing existed at the target beforehand, so the
            // folder must have been created during the run.
            EXPECT_TRUE(std::filesystem::is_directory(target));
        } else {
            EXPECT_EQ("unchanged", U(result));
            // The row before "add over an existing folder" is accepted and sets this value, yet
            // that row expects it empty, so a choice must not survive into the next popup.
            EXPECT_EQ("", U(LastChosenShareFolder())) << "set only on acceptance";
        }
    }
}

// The real box does not end by itself, so the second step runs while it is still open. Closing the
// popup underneath must unwind both modal loops, or RunModal would never return.
TEST_F(SelectFolderPopup, ClosingWithTheRealErrorBoxOpenClosesTheBoxAndEndsCancelled) {
    SetDestinationChildMaker(nullptr);  // the application's own message box
    journal_->joinResult = ER_General;
    journal_->joinReason = kFolderSystem;
    TJUXStringW result(u"unchanged");
    SteppedDialog popup(7, W("Photos"), &result);
    bool boxWasUp = false;
    popup.steps = {
        [&] {
            popup.AddLocationEdit().SetText(std::u16string(W(dir_.path().string()).CStr()));
            Click(popup.AcceptButton());
        },
        [&] {
            const auto* state =
                reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(popup.m_hWnd, JUX::kMsgGetFrameState, 0, 0));
            // The frame's count of modal children is the evidence that the box is up, and it has
            // to be read before WM_CLOSE takes the box down.
            boxWasUp = state != nullptr && state->modalCount > 0;  // a modal box runs over it
            SendMessageW(popup.m_hWnd, WM_CLOSE, 0, 0);
        },
    };
    EXPECT_EQ(-1, popup.RunModal(app_.mainWindow, SW_SHOW));
    EXPECT_TRUE(boxWasUp) << "the error box ran over the popup";
    EXPECT_EQ("unchanged", U(result));
}

TEST_F(SelectFolderPopup, ADropFillsTheCurrentLocationOnlyWithOneFolder) {
    std::filesystem::create_directory(dir_ / "One");
    std::filesystem::create_directory(dir_ / "Two");
    vesku::test::WriteText(dir_ / "file.txt", "x");
    const std::u16string one(W((dir_ / "One").string()).CStr());
    const std::u16string two(W((dir_ / "Two").string()).CStr());
    const std::u16string file(W((dir_ / "file.txt").string()).CStr());
    TJUXStringW result;
    SteppedDialog popup(7, W("Photos"), &result);
    popup.steps = {[&] {
        Click(popup.MergeRadio());
        struct Drop {
            std::vector<std::u16string> paths;
            bool taken;
        };
        // The accepted drop comes last because the edit keeps its text: after it, a refused drop
        // would leave the path of "One" in place and not the empty text expected here.
        const Drop drops[] = {{{one, two}, false}, {{file}, false}, {{one}, true}};
        for (const Drop& d : drops) {
            IDataObject* data = gui::CreateFileDropData(d.paths);
            // The same data goes through enter and then drop, as in a real drag, and both must
            // give the same verdict. The reference from CreateFileDropData is released only after
            // the second call.
            EXPECT_EQ(d.taken, popup.OnDragEnter(data, 0, POINTL{0, 0}));
            EXPECT_EQ(d.taken, popup.OnDrop(data, 0, POINTL{0, 0}));
            data->Release();
            EXPECT_EQ(d.taken ? U(one) : "", U(popup.MergeLocationEdit().GetText()));
        }
        EXPECT_EQ(dir_.path().string(), U(popup.AddLocationEdit().GetText())) << "the other mode's edit is kept";
        popup.Close();
    }};
    EXPECT_EQ(-1, popup.RunModal(app_.mainWindow, SW_SHOW));
}

TEST_F(SelectFolderPopup, ClosingWithTheChooserOpenClosesItAndEndsCancelled) {
    TJUXStringW result;
    SteppedDialog popup(7, W("Photos"), &result);
    HWND chooser = nullptr;
    popup.steps = {
        [&] { Click(popup.BrowseButton()); },
        [&] {
            // The handle is kept in an outer variable so that it can be checked after RunModal,
            // when the popup must no longer report a chooser window.
            chooser = popup.BrowserWindow();
            EXPECT_NE(nullptr, chooser);
            EXPECT_TRUE(IsWindow(chooser));
            SendMessageW(popup.m_hWnd, WM_CLOSE, 0, 0);
        },
    };
    EXPECT_EQ(-1, popup.RunModal(app_.mainWindow, SW_SHOW));
    EXPECT_FALSE(chooser != nullptr && IsWindow(chooser));
    EXPECT_EQ(nullptr, popup.BrowserWindow());
}

// Pictures for a person to look at: <build>/screenshots/popups/select_folder_*.png.
TEST_F(SelectFolderPopup, PicturesOfBothModesAndAnError) {
    struct Shot {
        const char* file;
        DestinationMode mode;
        bool error;
    };
    const Shot shots[] = {{"select_folder_add.png", DestinationMode::kAdd, false},
                          {"select_folder_merge.png", DestinationMode::kMerge, false},
                          {"select_folder_error.png", DestinationMode::kAdd, true}};
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.file);
        TJUXStringW result;
        SteppedDialog popup(7, W("Holiday photos"), &result);
        popup.steps = {[&] {
            popup.SetMode(s.mode);
            if (s.error) {
                // A relative path is turned down in the popup itself, which shows its own error
                // text, so the picture has the message inside the popup.
                popup.AddLocationEdit().SetText(u"relative/path");
                Click(popup.AcceptButton());
            }
            // Forces a full repaint and lets it run before the picture is taken, so the image
            // shows the mode and error just set.
            InvalidateRect(popup.m_hWnd, nullptr, TRUE);
            PumpMessages();
            EXPECT_TRUE(test::SavePicture(popup.m_hWnd, s.file, 0));
            if (s.error) {
                EXPECT_TRUE(IsWindowVisible(popup.ErrorText()));
            }
            popup.Close();
        }};
        EXPECT_EQ(-1, popup.RunModal(app_.mainWindow, SW_SHOW));
    }
}

}  // namespace
}  // namespace vesku::app
