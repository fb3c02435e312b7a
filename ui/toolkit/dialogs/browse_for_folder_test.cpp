// The folder browser's callback against a stand-in browser window: what it tells the parent, how it
// starts the browser, and when OK is allowed.
#include "ui/toolkit/dialogs/browse_for_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace JUX {
namespace {

using vesku::test::CreateTestWindow;

// The base has a protected destructor, so only a derived type can be created on the stack.
struct Popup : IPopupWithBrowseForFolder {};

// A parent and a child window that log what the callback sends them. Both handlers capture this,
// so a Browser must stay where it was constructed.
struct Browser {
    std::vector<std::pair<UINT, LPARAM>> seen;  // BFFM messages
    std::u16string selected;
    std::vector<HWND> opened;  // what the parent heard
    // Members are initialised in declaration order: the logs exist before a handler can run, and
    // the parent exists before the child that needs it.
    HWND parent =
        CreateTestWindow(0, WS_POPUP, nullptr, [this](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
            if (m == kMsgBrowseDialogOpened) opened.push_back(reinterpret_cast<HWND>(lp));
            return std::nullopt;
        });
    HWND window =
        CreateTestWindow(0, WS_CHILD, parent, [this](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
            // The string is copied because lParam points into the caller's own text.
            if (m == BFFM_SETSELECTIONW || m == BFFM_SETEXPANDED) selected = reinterpret_cast<const char16_t*>(lp);
            if (m == BFFM_SETSELECTIONW || m == BFFM_SETEXPANDED || m == BFFM_ENABLEOK) {
                seen.emplace_back(m, lp);
                // Answering here keeps these messages from default handling; anything else, such
                // as the title text, passes on.
                return 0;
            }
            return std::nullopt;
        });
    // Destroying the parent takes the child with it, and the logs are still alive while the
    // destructor's body runs.
    ~Browser() { DestroyWindow(parent); }
    std::u16string Title() const {
        char16_t text[64] = {};
        GetWindowTextW(window, text, 64);
        return text;
    }
};

TEST(BrowseForFolder, InitialisationTellsTheParentAndStartsWhereTheCallerSays) {
    Browser browser;
    SetWindowTextW(browser.window, u"Browse");
    Popup popup;
    // The popup's fields are still empty, so only the parent is told.
    IPopupWithBrowseForFolder::BrowseCallbackProc(browser.window, BFFM_INITIALIZED, 0,
                                                  reinterpret_cast<LPARAM>(&popup));
    EXPECT_EQ((std::vector<HWND>{browser.window}), browser.opened);
    EXPECT_EQ(u"Browse", browser.Title());  // no title, no path: left alone
    EXPECT_TRUE(browser.seen.empty());

    popup.m_browseTitle = u"Choose a folder";
    popup.m_browseInitialPath = u"/home/ann/Vesku";
    IPopupWithBrowseForFolder::BrowseCallbackProc(browser.window, BFFM_INITIALIZED, 0,
                                                  reinterpret_cast<LPARAM>(&popup));
    EXPECT_EQ(u"Choose a folder", browser.Title());
    // Selection comes first and expansion second, both with the same path.
    ASSERT_EQ(2u, browser.seen.size());
    EXPECT_EQ(BFFM_SETSELECTIONW, browser.seen[0].first);
    EXPECT_EQ(BFFM_SETEXPANDED, browser.seen[1].first);
    EXPECT_EQ(u"/home/ann/Vesku", browser.selected);
}

TEST(BrowseForFolder, OkIsAllowedOnExistingFoldersAndOnPlacesWithoutAPath) {
    vesku::test::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    vesku::test::WriteText(dir / "file", "x");
    // The callback looks only at the directory attribute, so the FALSE expected for this link
    // relies on GetFileAttributesW not reporting that attribute for it.
    std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
    struct Case {
        const char* name;
        std::u16string path;
        LPARAM enabled;
    };
    const Case cases[] = {
        {"a folder", vesku::test::Wide((dir / "folder").string()), TRUE},
        {"a file", vesku::test::Wide((dir / "file").string()), FALSE},
        {"nothing there", vesku::test::Wide((dir / "gone").string()), FALSE},
        {"a link to a folder", vesku::test::Wide((dir / "link").string()), FALSE},
        {"no path", u"", TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh browser for each case keeps the count of one message exact.
        Browser browser;
        ITEMIDLIST item{c.path};
        // The data argument can be 0 because a selection change never reads the caller.
        IPopupWithBrowseForFolder::BrowseCallbackProc(browser.window, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(&item),
                                                      0);
        ASSERT_EQ(1u, browser.seen.size());
        EXPECT_EQ(BFFM_ENABLEOK, browser.seen[0].first);
        EXPECT_EQ(c.enabled, browser.seen[0].second);
    }
}

}  // namespace
}  // namespace JUX
