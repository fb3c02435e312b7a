/*
 * Drives the archived-versions dialog through window messages and checks what it shows while
 * waiting, after an answer and after a failure. Each test adds a share, opens the dialog on a file
 * path with Open and, where needed, hands a web answer straight to its window with Answer, so no
 * server takes part. The share has to be added before Open, because the request for versions is
 * already posted by the time Open returns. Posted requests collect in posted_, which comes from
 * the fixture's base.
 */
#include "app/windows/popups/versions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/windows/popups/panel_test_support.h"

namespace vesku::app {
namespace {

using test::kShareId;
using test::W;

class VersionsPanel : public test::PanelWindows {
protected:
    // Creation messages are already pumped on return, so a test can check the dialog at once. A
    // failed creation is recorded, but the panel is still returned.
    std::unique_ptr<CVersionListDialog> Open(const char16_t* path) {
        auto panel = std::make_unique<CVersionListDialog>(kShareId, TJUXStringW(path));
        EXPECT_TRUE(panel->CreateModeless(main_));
        vesku::test::PumpMessages();
        return panel;
    }
    // The value travels in wParam as the result code: the tests use 0 for success and 7 for
    // failure. The answer can live on the stack because SendMessageW returns only after the window
    // has handled the message.
    void Answer(CVersionListDialog& panel, int32_t value, int versions) {
        HTTPS_GetFileVersionsParams answer;
        for (int i = 0; i < versions; ++i) answer.versions.push_back(FileVersionRecord{133485408000000000ull, 1024});
        SendMessageW(panel.m_hWnd, kMessageWebResult, static_cast<WPARAM>(value),
                     reinterpret_cast<LPARAM>(&answer));
        vesku::test::PumpMessages();
    }
};

TEST_F(VersionsPanel, RequestPathIsRelativeToTheSharesFolder) {
    AddShare(u"Docs", true, u"/home/ann/Vesku");
    // The second path starts with the same characters as the share's folder, yet Vesku2 is a
    // sibling folder, so a plain prefix comparison would ask for it by mistake. The first path
    // loses the folder and its separator, which leaves dir/plan.txt.
    const struct {
        const char16_t* path;
        bool asked;
        const char16_t* relative;
    } cases[] = {
        {u"/home/ann/Vesku/dir/plan.txt", true, u"dir/plan.txt"},
        {u"/home/ann/Vesku2/plan.txt", false, u""},
        {u"/etc/passwd", false, u""},
    };
    for (const auto& c : cases) {
        // Requests of the previous case must not be counted for this one.
        posted_.clear();
        auto panel = Open(c.path);
        const auto requests = Posted<HTTPS_GetFileVersionsParams>(kHTTPSGetFileVersions);
        ASSERT_EQ(requests.size(), c.asked ? 1u : 0u) << "case " << &c - cases;
        if (c.asked) {
            EXPECT_EQ(W(requests[0]->path), c.relative);
            EXPECT_TRUE(panel->SpinnerRowShown());
            EXPECT_EQ(WindowText(panel->SpinnerText()), u"retrieving list");
        } else {
            // Nothing of the share to ask for: the no-versions text at once.
            EXPECT_TRUE(panel->NoVersionsShown());
            EXPECT_FALSE(panel->SpinnerRowShown());
        }
        panel->Close();
        vesku::test::PumpMessages();
    }
}

TEST_F(VersionsPanel, NoVersionsNamesTheFileAndOffersOnlyClose) {
    AddShare(u"Docs", true, u"/home/ann/Vesku");
    auto panel = Open(u"/home/ann/Vesku/dir/plan.txt");
    Answer(*panel, 0, 0);
    EXPECT_EQ(WindowText(panel->NoVersionsText()), u"No archived versions available for\r\n\"plan.txt\"");
    EXPECT_TRUE(panel->NoVersionsShown());
    EXPECT_TRUE(panel->ButtonRowShown());
    EXPECT_FALSE(panel->RestoreShown());
    EXPECT_FALSE(panel->VersionBoxShown());
    EXPECT_FALSE(panel->ResultRowShown());
    EXPECT_EQ(WindowText(panel->TitleWindow()), u"Archived versions of \"plan.txt\"");
}

TEST_F(VersionsPanel, AFailureShowsOnlyTheHeader) {
    AddShare(u"Docs", true, u"/home/ann/Vesku");
    auto panel = Open(u"/home/ann/Vesku/plan.txt");
    // Three records come with a failing result, so the hidden version box shows that the result
    // code decides and the records are ignored.
    Answer(*panel, 7, 3);
    EXPECT_FALSE(panel->VersionBoxShown());
    EXPECT_FALSE(panel->NoVersionsShown());
    EXPECT_FALSE(panel->ButtonRowShown());
    EXPECT_FALSE(panel->SpinnerRowShown());
}

TEST_F(VersionsPanel, EscapeLeavesItOpenCloseEndsIt) {
    AddShare(u"Docs", true, u"/home/ann/Vesku");
    auto panel = Open(u"/home/ann/Vesku/plan.txt");
    // The Windows dialog manager turns Escape into WM_COMMAND with IDCANCEL, so this stands for
    // the key press.
    SendMessageW(panel->m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    vesku::test::PumpMessages();
    EXPECT_TRUE(panel->IsLive());
    SendMessageW(panel->m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(panel->CloseButton()));
    vesku::test::PumpMessages();
    EXPECT_FALSE(panel->IsLive());
}

TEST_F(VersionsPanel, ClicksMoveTheRadioMark) {
    AddShare(u"Docs", true, u"/home/ann/Vesku");
    auto panel = Open(u"/home/ann/Vesku/plan.txt");
    Answer(*panel, 0, 3);
    HWND list = panel->ListWindow();
    ASSERT_EQ(SendMessageW(list, JUX::kGlGetRowCount, 0, 0), 3);
    auto radio = [&](int row) {
        const auto* data = reinterpret_cast<const JUX::GroupListRowInfo*>(SendMessageW(list, JUX::kGlGetRow, row, 0));
        // -9 equals neither mark value, 0 or 1, so a missing row fails the comparisons below.
        return data != nullptr ? data->cells[1].imageIndex : -9;
    };
    auto click = [&](int row) {
        JUX::GroupListNotify notify;
        notify.hdr.hwndFrom = list;
        notify.hdr.code = JUX::kGlnClick;
        notify.row = row;
        notify.cell = 1;
        SendMessageW(list, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
    };
    click(1);
    EXPECT_EQ(radio(1), 1);
    click(2);
    EXPECT_EQ(radio(2), 1);
    // The earlier mark has to go back to 0, since the rows act as one radio group.
    EXPECT_EQ(radio(1), 0);
    EXPECT_EQ(panel->SelectedRow(), 2);
    EXPECT_TRUE(panel->RestoreShown());
}

TEST_F(VersionsPanel, PicturesOfNoneAndRetrieving) {
    AddShare(u"Docs", true, u"/home/ann/Vesku");
    for (const bool answered : {false, true}) {
        auto panel = Open(u"/home/ann/Vesku/plan.txt");
        if (answered) Answer(*panel, 0, 0);
        SetWindowPos(panel->m_hWnd, nullptr, 150, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        InvalidateRect(panel->m_hWnd, nullptr, TRUE);
        vesku::test::PumpMessages();
        EXPECT_TRUE(SavePicture(panel->m_hWnd, answered ? "versions_none.png" : "versions_retrieving.png"));
        panel->Close();
        vesku::test::PumpMessages();
    }
}

}  // namespace
}  // namespace vesku::app
