// The folder chooser, driven by a callback and steps posted to its owner while it runs modally: the
// start in $HOME, the selection messages, typed paths, validation, Up, New Folder, Cancel.
#include "ui/toolkit/dialogs/folder_chooser.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit/controls/controls_test_support.h"

namespace JUX::test {
namespace {

// Each test queues closures with Then and calls Run, which blocks while the chooser is open. The
// callback stores the chooser's handle, records what it hears in heard_ and, once initialized,
// posts kStep to the owner. The owner's handler runs one closure per kStep and posts another while
// closures remain, so the steps execute inside the chooser's own message loop. For that reason the
// last step of a test has to bring the chooser to an end, or Run does not return. The answer and
// heard_ are checked after Run.
constexpr UINT kStep = 0x8000u + 77;  // WM_APP + 77 to the owner: run the next step

std::u16string U16(const std::filesystem::path& path) {
    const std::string text = path.string();
    return std::u16string(text.begin(), text.end());  // the fixtures' names are ASCII
}

class FolderChooser : public SkinnedWindows {
protected:
    void SetUp() override {
        SkinnedWindows::SetUp();
        home_ = temp_.path() / "home";
        // Documents and home each hold two folders that are listed; .cache is there to be left out
        // of home's list.
        for (const char* folder : {"home/Documents/Photos", "home/Documents/Work", "home/Music", "home/.cache"}) {
            std::filesystem::create_directories(temp_.path() / folder);
        }
        vesku::test::WriteText(home_ / "notes.txt", "a file, not a folder");
        // The chooser starts in $HOME, so the variable has to point into the temporary tree before
        // any Run and stay so until TearDown.
        env_ = std::make_unique<vesku::test::EnvironmentGuard>(vesku::test::EnvironmentGuard::HomeOnly(home_.string()));
        owner_ = vesku::test::CreateTestWindow(
            0, WS_POPUP | WS_VISIBLE, nullptr,
            [this](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
                if (message == kStep) RunStep();
                return std::nullopt;
            },
            RECT{100, 100, 900, 700});
    }
    void TearDown() override {
        // The owner's handler captures this, so the window goes first, and pumping handles what is
        // still queued before the environment is restored.
        DestroyWindow(owner_);
        vesku::test::PumpMessages();
        env_.reset();
        SkinnedWindows::TearDown();
    }

    // The callback: records what it hears; at BFFM_INITIALIZED it starts the steps.
    static int Callback(HWND browser, UINT message, LPARAM lParam, LPARAM data) {
        auto* self = reinterpret_cast<FolderChooser*>(data);
        // Stored on every message, so the handle is known before the first step, which is posted
        // further down.
        self->browser_ = browser;
        switch (message) {
            case BFFM_INITIALIZED:
                self->heard_.push_back("initialized");
                if (!self->initialPath_.empty()) {
                    // Sent, not posted: the chooser handles the request before this call returns,
                    // so its BFFM_SELCHANGED arrives nested, right after "initialized".
                    SendMessageW(browser, BFFM_SETSELECTIONW, TRUE,
                                 reinterpret_cast<LPARAM>(self->initialPath_.c_str()));
                }
                // Posted, so the first step runs only after the chooser has left its
                // initialization and pumps messages.
                PostMessageW(self->owner_, kStep, 0, 0);
                break;
            case BFFM_SELCHANGED: {
                const std::u16string& path = reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam)->path;
                self->heard_.push_back("selected " + std::string(path.begin(), path.end()));
                break;
            }
            case BFFM_VALIDATEFAILEDW: {
                const std::u16string text = reinterpret_cast<LPCWSTR>(lParam);
                self->heard_.push_back("validate failed " + std::string(text.begin(), text.end()));
                return self->keepOpenOnFailure_ ? 1 : 0;
            }
            default:
                break;
        }
        return 0;
    }

    void Then(std::function<void()> step) { steps_.push_back(std::move(step)); }
    // Steps run once the chooser shows; each one that leaves the chooser running is followed by the next.
    void RunStep() {
        // While the chooser is hidden the step goes back to the end of the queue, giving other
        // messages a turn. The 1000th look that still finds it hidden runs the step anyway, so a
        // chooser that never shows gives failed expectations, not an endless loop.
        if (!IsWindowVisible(browser_) && ++waits_ < 1000) {
            PostMessageW(owner_, kStep, 0, 0);
            return;
        }
        if (steps_.empty()) return;
        // Taken out of the queue before it runs, so a message handled inside the step cannot start
        // the same step again.
        auto step = std::move(steps_.front());
        steps_.pop_front();
        step();
        // Posted after the step, so commands the step itself posted lie ahead in the queue and the
        // next step sees their effect.
        if (!steps_.empty()) PostMessageW(owner_, kStep, 0, 0);
    }

    // The default 0x6F is 0x40 + 0x20 + 0x0F: every BIF_ flag of the header except BIF_EDITBOX
    // (0x10).
    ITEMIDLIST* Run(UINT flags = 0x6F) {
        BROWSEINFOW info{};
        info.hwndOwner = owner_;
        info.pszDisplayName = displayName_;
        info.lpszTitle = u"Choose a folder to sync, it will become a vesku";
        info.ulFlags = flags;
        info.lpfn = &FolderChooser::Callback;
        info.lParam = reinterpret_cast<LPARAM>(this);
        return SHBrowseForFolderW(&info);
    }
    std::string Home(const std::string& rest = {}) const {
        return rest.empty() ? home_.string() : (home_ / rest).string();
    }
    void Type(const std::u16string& text) { SetDlgItemTextW(browser_, kChooserPath, text.c_str()); }
    // Posted, so the step has returned before the chooser handles the command, which may close it.
    // Text set by Type before it is already in the edit by then.
    void Press(int id) { PostMessageW(browser_, WM_COMMAND, static_cast<WPARAM>(id), 0); }
    int ListCount() { return static_cast<int>(SendDlgItemMessageW(browser_, kChooserList, kFolderListCount, 0, 0)); }
    // A real click at the centre of a control of the chooser.
    void Click(int id) {
        RECT rect{};
        GetWindowRect(GetDlgItem(browser_, id), &rect);
        // GetWindowRect gives screen coordinates; a control from x 100 to 180 is clicked at 140.
        const POINT at{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
        vesku::platform::gui::InjectMouseMove(at);
        vesku::platform::gui::InjectMouseButton(vesku::platform::gui::MouseButton::kLeft, true, at);
        vesku::platform::gui::InjectMouseButton(vesku::platform::gui::MouseButton::kLeft, false, at);
    }

    vesku::test::FakeClock clock_;
    vesku::test::TempDir temp_;
    std::filesystem::path home_;
    std::unique_ptr<vesku::test::EnvironmentGuard> env_;
    HWND owner_ = nullptr;
    HWND browser_ = nullptr;
    std::u16string initialPath_;
    bool keepOpenOnFailure_ = false;
    char16_t displayName_[MAX_PATH] = {};
    std::deque<std::function<void()>> steps_;
    // Counts only looks at a hidden chooser and is not reset by RunStep, so a test that calls Run
    // repeatedly clears it itself.
    int waits_ = 0;
    // In order of arrival; the tests rely on the first two places.
    std::vector<std::string> heard_;
};

TEST_F(FolderChooser, StartsAtHomeTakesTheCallersSelectionAndAClickOnOkAnswersIt) {
    initialPath_ = U16(home_ / "Documents");
    int rows = -1;
    Then([&] {
        SendMessageW(browser_, BFFM_SETSTATUSTEXTW, 0, reinterpret_cast<LPARAM>(u"Choose a folder to sync"));
        clock_.Advance(2000);  // the fade-in ends
    });
    // An empty step gives the message loop one more turn between the clock's jump and the checks.
    Then([] {});
    Then([&] {
        rows = ListCount();
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(browser_, kChooserStatus))) << "BIF_STATUSTEXT shows the status line";
        vesku::test::PumpMessages();  // paints and the layered image's refresh wait behind the steps
        EXPECT_TRUE(vesku::platform::gui::WriteScreenshotPng(vesku::test::ScreenshotPath("shell/folder_chooser.png"),
                                                             browser_));
        // Goes through mouse input and hit testing, where the other tests post WM_COMMAND through
        // Press.
        Click(IDOK);
    });
    ITEMIDLIST* chosen = Run();
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(U16(home_ / "Documents"), chosen->path);
    EXPECT_EQ(std::u16string(u"Documents"), std::u16string(displayName_));
    EXPECT_EQ(2, rows) << "Photos and Work";
    // The callback's own request at its start is the first selection it hears of.
    ASSERT_GE(heard_.size(), 2u);
    EXPECT_EQ("initialized", heard_[0]);
    EXPECT_EQ("selected " + Home("Documents"), heard_[1]);
    ILFree(chosen);
}

TEST_F(FolderChooser, ATypedFolderIsAnsweredAndATypedFileFailsValidation) {
    struct Case {
        const char* what;
        std::u16string typed;
        bool keepOpen;
        std::string answer;  // "" for none
        std::vector<std::string> failures;
    };
    // Relative names are taken from home, the folder shown at the start. The trailing slash of the
    // second case must not appear in the answer.
    const Case cases[] = {
        {"relative folder", u"Documents/Work", false, "Documents/Work", {}},
        {"absolute folder with a slash", U16(home_ / "Music") + u"/", false, "Music", {}},
        {"a file, and the callback lets it end", u"notes.txt", false, "", {"validate failed notes.txt"}},
        {"a missing folder, kept open, then Cancel", u"Nowhere", true, "", {"validate failed Nowhere"}},
    };
    for (const Case& c : cases) {
        heard_.clear();
        // All cases share one fixture, so what an earlier case heard or waited would otherwise
        // count in this one.
        waits_ = 0;
        keepOpenOnFailure_ = c.keepOpen;
        Then([&] {
            Type(c.typed);
            Press(IDOK);
        });
        // Only here does the chooser outlive the failed OK; in the other cases OK ends it and a
        // second step would have nothing to act on.
        if (c.keepOpen) {
            Then([&] {
                EXPECT_TRUE(IsWindowVisible(browser_)) << c.what;
                Press(IDCANCEL);
            });
        }
        ITEMIDLIST* chosen = Run();
        std::vector<std::string> failures;
        for (const std::string& line : heard_) {
            // rfind from position 0 is a prefix test; it drops the "initialized" and "selected"
            // lines.
            if (line.rfind("validate", 0) == 0) failures.push_back(line);
        }
        EXPECT_EQ(c.failures, failures) << c.what;
        if (c.answer.empty()) {
            EXPECT_EQ(nullptr, chosen) << c.what;
        } else {
            ASSERT_NE(nullptr, chosen) << c.what;
            EXPECT_EQ(U16(home_ / c.answer), chosen->path) << c.what;
        }
        ILFree(chosen);
        // A step left over from this case would otherwise run first in the next one.
        steps_.clear();
    }
}

TEST_F(FolderChooser, UpNewFolderAndTheListMoveTheSelectionWithoutDotFolders) {
    initialPath_ = U16(home_ / "Documents");
    Then([&] { Press(kChooserUp); });
    Then([&] {
        EXPECT_EQ(2, ListCount()) << "Documents and Music; .cache is left out";
        Press(kChooserNewFolder);
    });
    // "New folder" exists by now, so this press makes "New folder (2)": two folders at the start
    // plus two new ones give the 4 rows expected below.
    Then([&] { Press(kChooserNewFolder); });
    Then([&] { clock_.Advance(2000); });
    Then([] {});
    Then([&] {
        EXPECT_EQ(4, ListCount());
        vesku::test::PumpMessages();
        EXPECT_TRUE(vesku::platform::gui::WriteScreenshotPng(
            vesku::test::ScreenshotPath("shell/folder_chooser_new_folder.png"), browser_));
        Press(IDOK);
    });
    ITEMIDLIST* chosen = Run();
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(U16(home_ / "New folder (2)"), chosen->path);
    EXPECT_TRUE(std::filesystem::is_directory(home_ / "New folder"));
    EXPECT_NE(std::find(heard_.begin(), heard_.end(), "selected " + Home("Documents")), heard_.end())
        << "Up selects the folder it came from";
    ILFree(chosen);
}

TEST_F(FolderChooser, CancelAnswersNullAndEnableOkDisablesOk) {
    Then([&] {
        // The flag travels in lParam; wParam is not used.
        SendMessageW(browser_, BFFM_ENABLEOK, 0, FALSE);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(browser_, IDOK)));
        SendMessageW(browser_, BFFM_SETOKTEXT, 0, reinterpret_cast<LPARAM>(u"Sync"));
        char16_t text[16] = {};
        GetDlgItemTextW(browser_, IDOK, text, 16);
        EXPECT_EQ(std::u16string(u"Sync"), std::u16string(text));
        Press(IDCANCEL);
    });
    // Without BIF_STATUSTEXT and BIF_VALIDATE, unlike the default flags.
    EXPECT_EQ(nullptr, Run(BIF_RETURNONLYFSDIRS));
    ASSERT_GE(heard_.size(), 2u);
    // No initialPath_ is set, so the callback asks for nothing and the first selection is the
    // chooser's own.
    EXPECT_EQ("selected " + Home(), heard_[1]) << "the chooser starts in $HOME";
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(browser_, kChooserStatus)) && IsWindow(browser_));
}

}  // namespace
}  // namespace JUX::test
