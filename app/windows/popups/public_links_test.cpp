/*
 * Tests CPublicLinkListDialog with real windows but without a web service. Opening the panel or
 * sending it a command leaves web calls in posted_, which Posted filters by message, and
 * AnswerLinks plays the service by sending kMessageWebResult with a list. Tests that count
 * requests clear posted_ before the action under test, since opening the panel has already asked
 * for a list. Messages are pumped after opening, answering and closing, so that posted work such
 * as focus and layout is done before the checks.
 */
#include "app/windows/popups/public_links.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/windows/popups/panel_test_support.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/clipboard.h"
#include "platform/gui/window/input.h"
#include "platform/memory/global_memory.h"

namespace vesku::app {
namespace {

using test::kShareId;
using test::W;

// State 2 makes a folder and 1 a file; state 2 with id 0 is the share's own link. The path is the
// same for all, as no test here looks at it.
PublicLinkInfo Link(int32_t state, uint64_t id, const char16_t* name, const char16_t* url = u"https://l/x") {
    return PublicLinkInfo(state, id, TJUXStringW(name), TJUXStringW(u"/x"), TJUXStringW(url));
}

// An owner page that records how a panel closed. Both flags start at the opposite of what a
// closing panel passes (false, then true), so a check on them fails if OnPanelClosed was never
// called.
struct RecordingPage : IPanelPage {
    void OnPanelClosed(ISyncPanel* panel, bool close, bool refresh) override {
        closed.push_back(panel);
        lastClose = close;
        lastRefresh = refresh;
    }
    // A test has to set held itself; while it is null the panel finds itself in no slot and
    // reports nothing to the page.
    ISyncPanel* PanelInSlot(PanelSlot slot) override { return slot == PanelSlot::kPublicLinks ? held : nullptr; }
    void ClearPanelSlot(PanelSlot slot) override {
        if (slot == PanelSlot::kPublicLinks) held = nullptr;
    }
    void RecordGuestList(uint64_t, uint32_t, bool) override {}
    void RebuildRow(uint64_t) override {}
    std::vector<ISyncPanel*> closed;
    ISyncPanel* held = nullptr;
    bool lastClose = true;
    bool lastRefresh = false;
};

class PublicLinksPanel : public test::PanelWindows {
protected:
    // The returned panel owns its window, so resetting it or leaving the scope takes the window
    // down. One request for the list has been posted by the time it returns.
    std::unique_ptr<CPublicLinkListDialog> Open(bool plain, IPanelPage* page = nullptr) {
        auto panel = std::make_unique<CPublicLinkListDialog>(kShareId, plain, page);
        EXPECT_TRUE(panel->CreateModeless(main_));
        vesku::test::PumpMessages();
        return panel;
    }
    // The answer can live on the stack because SendMessageW returns only after the panel has
    // handled it. A value other than 0 stands for a failed call, whose links the panel must
    // ignore.
    void AnswerLinks(CPublicLinkListDialog& panel, std::vector<PublicLinkInfo> links, int32_t value = 0) {
        HTTPS_GetPublicLinksParams answer;
        answer.shareId = kShareId;
        answer.links = std::move(links);
        SendMessageW(panel.m_hWnd, kMessageWebResult, static_cast<WPARAM>(value), reinterpret_cast<LPARAM>(&answer));
        vesku::test::PumpMessages();
    }
    // Sent to the list and not to the panel, because the list's sink takes the notification there;
    // the panel's own WM_NOTIFY case does nothing with it.
    void ClickCell(HWND list, int32_t row, int32_t cell) {
        JUX::GroupListNotify notify;
        notify.hdr.hwndFrom = list;
        notify.hdr.code = JUX::kGlnClick;
        notify.row = row;
        notify.cell = cell;
        SendMessageW(list, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
    }
    static RECT ClientBox(const CPublicLinkListDialog& panel) {
        RECT client{};
        GetClientRect(panel.m_hWnd, &client);
        return client;
    }
    // A child's rectangle in the panel's client coordinates.
    static RECT ChildBox(const CPublicLinkListDialog& panel, HWND child) {
        RECT box{};
        GetWindowRect(child, &box);
        // The rectangle is mapped as two points, its upper left and lower right corners.
        MapWindowPoints(nullptr, panel.m_hWnd, reinterpret_cast<POINT*>(&box), 2);
        return box;
    }
    std::vector<std::u16string> RowNames(HWND list) {
        std::vector<std::u16string> names;
        const auto count = SendMessageW(list, JUX::kGlGetRowCount, 0, 0);
        for (LRESULT row = 0; row < count; ++row) {
            const auto* data =
                reinterpret_cast<const JUX::GroupListRowInfo*>(SendMessageW(list, JUX::kGlGetRow, row, 0));
            // The third cell holds the name. A missing or short row gives "?", so a wrong row
            // count shows up as a mismatch instead of a crash.
            names.push_back(data != nullptr && data->cells.size() > 2 ? data->cells[2].text : u"?");
        }
        return names;
    }
};

TEST_F(PublicLinksPanel, ListOrderOwnLinkAndSevenRowsHigh) {
    AddShare(u"Docs");
    auto panel = Open(false);
    ASSERT_EQ(Posted<HTTPS_GetPublicLinksParams>(kHTTPSGetPublicLinks).size(), 1u);
    // Five entries give three rows: the folders A and b come before the file a, names are ordered
    // without regard to case, state 3 is dropped, and the entry with id 0 becomes the share's own
    // link.
    AnswerLinks(*panel, {Link(2, 5, u"b"), Link(2, 6, u"A"), Link(1, 7, u"a"), Link(3, 8, u"odd"),
                         Link(2, 0, u"Docs", u"https://l/share")});
    EXPECT_EQ(RowNames(panel->ListWindow()), (std::vector<std::u16string>{u"A", u"b", u"a"}));
    EXPECT_TRUE(panel->ShareLinked());
    EXPECT_EQ(SendMessageW(panel->CheckBox(), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(WindowText(panel->LinkEdit()), u"https://l/share");
    EXPECT_TRUE(panel->EditShown());
    EXPECT_TRUE(panel->ListShown());
    std::vector<PublicLinkInfo> eight;
    // The ids run from 1 to 8 with no 0 among them, so this list has eight rows and no link of the
    // share's own. The list stops at 7 * 28 = 196 and the callout's minimum height is 196 + 120 -
    // 65 = 251.
    for (uint64_t i = 1; i <= 8; ++i) eight.push_back(Link(1, i, u"f"));
    AnswerLinks(*panel, eight);
    RECT list{};
    GetWindowRect(panel->ListWindow(), &list);
    EXPECT_EQ(list.bottom - list.top, 7 * 28);
    EXPECT_EQ(panel->MinimumSize().cy, 7 * 28 + 120 - 65);
    EXPECT_FALSE(panel->ShareLinked()) << "the share's own link is gone from this list";
}

// The panel is as high as what it shows: a link made after it opened, and links listed later, fit inside it;
// taking them away again makes it smaller.
TEST_F(PublicLinksPanel, GrowsAndShrinksWithWhatItShows) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "callout");
        AddShare(u"Docs");
        auto panel = Open(plain);
        AnswerLinks(*panel, {});
        const RECT empty = ClientBox(*panel);
        // Only the share's own link, so there are still no rows and the minimum height is the same
        // as before. The growth must come from the link's field taking part in the layout.
        AnswerLinks(*panel, {Link(2, 0, u"Docs", u"https://l/share")});
        ASSERT_TRUE(panel->EditShown());
        const RECT linked = ClientBox(*panel);
        EXPECT_GT(linked.bottom, empty.bottom);
        EXPECT_LE(ChildBox(*panel, panel->LinkEdit()).bottom, linked.bottom) << "the link's field is cut";
        // Two rows are added while the field stays, so both the list and the field have to find
        // room.
        AnswerLinks(*panel, {Link(2, 0, u"Docs", u"https://l/share"), Link(1, 5, u"a"), Link(1, 6, u"b")});
        const RECT listed = ClientBox(*panel);
        EXPECT_GT(listed.bottom, linked.bottom);
        EXPECT_LE(ChildBox(*panel, panel->ListWindow()).bottom, listed.bottom) << "the list is cut";
        AnswerLinks(*panel, {});
        // Exactly the first height again: a margin or a list height left over from the fuller
        // state would make a difference here.
        EXPECT_EQ(ClientBox(*panel).bottom, empty.bottom);
        // Removed before the next round, so the panel of the other frame opens without this one
        // beside it.
        panel.reset();
        vesku::test::PumpMessages();
    }
}

// The link's field holds the focus once a link shows; Escape there still closes the panel, as it does anywhere in it.
TEST_F(PublicLinksPanel, EscapeInTheLinksFieldClosesThePanel) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "callout");
        AddShare(u"Docs");
        RecordingPage page;
        auto panel = Open(plain, &page);
        AnswerLinks(*panel, {Link(2, 0, u"Docs", u"https://l/share")});
        ASSERT_TRUE(panel->EditShown());
        // The focus is set and checked first, because injected keys go to the focused window. The
        // edit gets Escape and hands it on through OnEditEscape.
        SetFocus(panel->LinkEdit());
        ASSERT_EQ(GetFocus(), panel->LinkEdit());
        vesku::platform::gui::InjectKey(VK_ESCAPE, true, u"\x1b");
        vesku::platform::gui::InjectKey(VK_ESCAPE, false);
        vesku::test::PumpMessages();
        EXPECT_FALSE(panel->IsLive());
        panel.reset();
        vesku::test::PumpMessages();
    }
}

// The panel acts on the click before the service replies: the field goes, the box is locked, and
// one delete and one list request go out. No answer is given here, so what is seen is the panel's
// own doing.
TEST_F(PublicLinksPanel, UncheckingHidesTheEditBeforeTheAnswer) {
    AddShare(u"Docs");
    auto panel = Open(false);
    AnswerLinks(*panel, {Link(2, 0, u"Docs", u"https://l/share")});
    ASSERT_TRUE(panel->EditShown());
    posted_.clear();
    // BM_SETCHECK changes the box without notifying its parent, so the WM_COMMAND that a real
    // click would bring is sent by hand.
    SendMessageW(panel->CheckBox(), BM_SETCHECK, BST_UNCHECKED, 0);
    SendMessageW(panel->m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(panel->CheckBox()));
    EXPECT_FALSE(panel->EditShown());
    EXPECT_FALSE(IsWindowEnabled(panel->CheckBox()));
    const auto deletes = Posted<HTTPS_DeletePublicLinkParams>(kHTTPSDeletePublicLink);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]->fileId, 0u);
    EXPECT_EQ(Posted<HTTPS_GetPublicLinksParams>(kHTTPSGetPublicLinks).size(), 1u);
    // Checking again asks for the share's own link.
    posted_.clear();
    SendMessageW(panel->CheckBox(), BM_SETCHECK, BST_CHECKED, 0);
    // The box is still disabled, since no list was answered. A sent command reaches the panel all
    // the same, so the check branch can be tested at once.
    SendMessageW(panel->m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(panel->CheckBox()));
    const auto creates = Posted<HTTPS_CreatePublicLinkParams>(kHTTPSCreatePublicLink);
    ASSERT_EQ(creates.size(), 1u);
    // An empty relative path asks for a link to the share as a whole, not to an item in it.
    EXPECT_TRUE(creates[0]->relativePath.IsEmpty());
}

// Pins the border of the cut: 16 characters stay whole, while 17 become the first 14 and three
// dots.
TEST_F(PublicLinksPanel, ShareNamesOfSixteenWholeSeventeenCut) {
    const struct {
        const char16_t* name;
        const char16_t* box;
    } cases[] = {{u"sixteen chars 16", u"public link for \"sixteen chars 16\""},
                 {u"seventeen chars17", u"public link for \"seventeen char...\""}};
    for (const auto& c : cases) {
        AddShare(c.name);
        auto panel = Open(false);
        EXPECT_EQ(WindowText(panel->CheckBox()), c.box);
        panel->Close();
    }
}

TEST_F(PublicLinksPanel, CopyAndDeleteCells) {
    AddShare(u"Docs");
    auto panel = Open(false);
    // The file is given first but shown second, so a panel that took the clicked row as an index
    // into the service's order would copy or delete the wrong link.
    AnswerLinks(*panel, {Link(1, 7, u"a.txt", u"https://l/a"), Link(2, 9, u"dir", u"https://l/dir")});
    // Row 0 is the folder, row 1 the file.
    ClickCell(panel->ListWindow(), 1, 3);
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(data, nullptr);
    const auto* text = static_cast<const char16_t*>(GlobalLock(data));
    EXPECT_EQ(std::u16string(text), u"https://l/a");
    GlobalUnlock(data);
    CloseClipboard();
    posted_.clear();
    // Cell 4 is the delete button. The request must carry the id of the folder, 9, and be followed
    // by one request for a fresh list.
    ClickCell(panel->ListWindow(), 0, 4);
    const auto deletes = Posted<HTTPS_DeletePublicLinkParams>(kHTTPSDeletePublicLink);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]->fileId, 9u);
    EXPECT_EQ(Posted<HTTPS_GetPublicLinksParams>(kHTTPSGetPublicLinks).size(), 1u);
}

// Create and delete answers with file id 0 concern the share's own link, so they change the link's
// field. The rows change only with a list answer.
TEST_F(PublicLinksPanel, AnswersOfCreateDeleteAndAFailedList) {
    AddShare(u"Docs");
    auto panel = Open(false);
    AnswerLinks(*panel, {Link(1, 7, u"a.txt")});
    HTTPS_CreatePublicLinkParams created;
    created.link = TJUXStringA("https://l/share");
    SendMessageW(panel->m_hWnd, kMessageWebResult, 0, reinterpret_cast<LPARAM>(&created));
    EXPECT_EQ(WindowText(panel->LinkEdit()), u"https://l/share");
    // A default request has file id 0, which makes this the answer to deleting the share's own
    // link.
    HTTPS_DeletePublicLinkParams deleted;
    SendMessageW(panel->m_hWnd, kMessageWebResult, 0, reinterpret_cast<LPARAM>(&deleted));
    EXPECT_EQ(WindowText(panel->LinkEdit()), u"");
    // A failed list keeps the rows and enables the controls again.
    EnableWindow(panel->CheckBox(), FALSE);
    // The empty list comes with the failure value 500 and must not replace the one row already
    // shown.
    AnswerLinks(*panel, {}, 500);
    EXPECT_EQ(panel->Links().size(), 1u);
    EXPECT_TRUE(IsWindowEnabled(panel->CheckBox()));
}

TEST_F(PublicLinksPanel, TheCacheFillsTheNextOpening) {
    AddShare(u"Docs");
    {
        // The inner scope destroys the first panel before the second opens, so the link can only
        // come from the cache. No list is answered for the second one.
        auto first = Open(false);
        AnswerLinks(*first, {Link(1, 7, u"a.txt")});
    }
    auto second = Open(true);
    ASSERT_EQ(second->Links().size(), 1u) << "before the service has answered";
    EXPECT_EQ(W(second->Links()[0].Name), u"a.txt");
}

TEST_F(PublicLinksPanel, PendingPathsOnlyInsideTheSharesFolder) {
    AddShare(u"Docs", true, u"/home/ann/Vesku");
    {
        auto panel = std::make_unique<CPublicLinkListDialog>(kShareId, true, nullptr);
        // Without a window there is nobody to receive the answer, so the path has to wait until
        // CreateModeless.
        panel->SetPendingPath(TJUXStringW(u"/home/ann/Vesku/plan.txt"));
        EXPECT_TRUE(Posted<HTTPS_CreatePublicLinkParams>(kHTTPSCreatePublicLink).empty()) << "no window yet";
        ASSERT_TRUE(panel->CreateModeless(main_));
        const auto creates = Posted<HTTPS_CreatePublicLinkParams>(kHTTPSCreatePublicLink);
        // Exactly one request, although Refresh and OnInitDialog both look at the pending path:
        // the first to use it clears it.
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(W(creates[0]->relativePath), u"plan.txt");
        EXPECT_TRUE(panel->PendingPath().IsEmpty());
    }
    const struct {
        const char16_t* path;
        bool asked;
        const char16_t* relative;
    } cases[] = {
        {u"/home/ann/Vesku", true, u""},
        {u"/home/ann/Vesku/dir/deep.txt", true, u"dir/deep.txt"},
        {u"/home/ann/Vesku2/plan.txt", false, u""},
        {u"/home/ann/vesku/plan.txt", false, u""},
        {u"/etc/passwd", false, u""},
    };
    auto open = Open(true);
    for (const auto& c : cases) {
        posted_.clear();
        open->SetPendingPath(TJUXStringW(c.path));
        const auto creates = Posted<HTTPS_CreatePublicLinkParams>(kHTTPSCreatePublicLink);
        ASSERT_EQ(creates.size(), c.asked ? 1u : 0u) << "case " << &c - cases;
        if (c.asked) {
            EXPECT_EQ(W(creates[0]->relativePath), c.relative);
        }
        // A refused path is cleared as well; otherwise it would be tried again at the next
        // refresh.
        EXPECT_TRUE(open->PendingPath().IsEmpty());
    }
}

TEST_F(PublicLinksPanel, ACalloutClosesOnActivationElsewhereButNotForTheNotifier) {
    AddShare(u"Docs");
    RecordingPage page;
    auto panel = Open(false, &page);
    // Puts the panel into its slot, as the page that opened it would. Without this the panel would
    // skip both OnPanelClosed and ClearPanelSlot when it is destroyed.
    page.held = panel.get();
    notifier_ = Make(vesku::test::TestClassName(), WS_POPUP, {0, 0, 10, 10});
    // The notifier comes first because the panel has to survive it; the same message with the main
    // window then closes it.
    SendMessageW(panel->m_hWnd, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(notifier_));
    EXPECT_TRUE(panel->IsLive());
    SendMessageW(panel->m_hWnd, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(main_));
    // The closing is finished by pumped messages, so the page's record is looked at only after
    // this.
    vesku::test::PumpMessages();
    EXPECT_FALSE(panel->IsLive());
    ASSERT_EQ(page.closed.size(), 1u);
    EXPECT_FALSE(page.lastClose);
    EXPECT_TRUE(page.lastRefresh);
    EXPECT_EQ(page.held, nullptr);
}

// Saves the panel without cloud storage, with only its own link, with a full list in the plain
// frame, and as it stands before an answer. The long file name is there to show how a row cuts its
// text.
TEST_F(PublicLinksPanel, Pictures) {
    struct Shot {
        const char* file;
        bool storage;
        bool plain;
        std::vector<PublicLinkInfo> links;
        bool answered;
    };
    const Shot shots[] = {
        {"links_no_cloud.png", false, false, {}, true},
        {"links_own_only.png", true, false, {Link(2, 0, u"Docs", u"https://links.example/s/Docs")}, true},
        {"links_list.png",
         true,
         true,
         {Link(2, 0, u"Docs", u"https://links.example/s/Docs"), Link(2, 3, u"Photos 2026"), Link(1, 4, u"budget.xlsx"),
          Link(1, 5, u"a rather long file name that needs cutting.txt")},
         true},
        {"links_spinner.png", true, false, {}, false},
    };
    for (const Shot& s : shots) {
        AddShare(u"Docs", s.storage);
        auto panel = Open(s.plain);
        if (s.answered) AnswerLinks(*panel, s.links);
        // Every shot is taken at the same place and after a full repaint, so two runs can be
        // compared picture by picture.
        SetWindowPos(panel->m_hWnd, nullptr, 150, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        InvalidateRect(panel->m_hWnd, nullptr, TRUE);
        vesku::test::PumpMessages();
        EXPECT_TRUE(SavePicture(panel->m_hWnd, s.file)) << s.file;
        panel->Close();
        vesku::test::PumpMessages();
    }
}

}  // namespace
}  // namespace vesku::app
