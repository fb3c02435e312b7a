/*
 * Drives the invitation panel as a real window and checks what it shows and what it asks for. The
 * fixture puts one share in the data provider, opens the panel on it and records each request in
 * posted_ instead of sending it; a test then plays the web service by sending the result message
 * itself. Checks read the panel's entries and child windows, the recorded requests and what page_
 * was told. The share has to be in the provider before a panel is opened, which SetUp ensures and
 * a test may redo with other flags.
 */
#include "app/windows/popups/invitation_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_popups.h"
#include "app/windows/popups/popup_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/environment_guard.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/group_list.h"

namespace vesku::app {
namespace {

using vesku::test::PumpMessages;
using vesku::test::TestApp;
namespace gui = vesku::platform::gui;

constexpr uint64_t kShare = 7;

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }
std::string U(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// Text of 400 or more characters would come back cut to 399, so expected strings must stay shorter
// than that.
std::string WindowText(HWND window) {
    WCHAR text[400] = {};
    GetWindowTextW(window, text, 400);
    return U(TJUXStringW(text));
}

// The tests rely on three status values: 0 for the owner, 6 for somebody invited and 7 for a
// refusal. guest is the id that a remove request for this entry must carry.
InvitationInfo Entry(uint32_t status, const std::string& email, const std::string& name, int64_t guest) {
    InvitationInfo entry;
    entry.Status = status;
    entry.Email = W(email);
    entry.Name = W(name);
    entry.GuestLoginUserId = guest;
    return entry;
}

// A request as the panel posted it.
struct Posted {
    // Fields that a request of this kind does not have keep their zero or empty value.
    UINT message = 0;
    uint64_t shareId = 0;
    std::string email;
    uint64_t guest = 0;
};

class InvitationPanel : public test::PagePanelWindows<CInvitationListDialog> {
protected:
    void SetUp() override {
        test::PagePanelWindows<CInvitationListDialog>::SetUp();
        ASSERT_EQ(
            0, vesku::test::SetUserValue(kAppRegistryKey, u"JUXAccount", REG_SZ, vesku::test::Sz(u"me@example.com")));
        SetShare(true, true);
    }
    // The registry hives are closed here, before the fixture's members are destroyed, so the
    // temporary home directory still exists at that moment.
    void TearDown() override {
        test::PagePanelWindows<CInvitationListDialog>::TearDown();
        vesku::platform::CloseRegistryHives();
    }

    // Replaces the provider's list by this one share. The name is longer than the panel's title
    // shows: "Holiday photos 2026 ab" appears as its first 14 characters and three dots. With a
    // panel already open, the test passes the new state on through UpdateShare.
    void SetShare(bool cloud, bool owner) {
        ShareInfo share(kShare, W(std::string("Holiday photos 2026 ab")), W("/home/u/Holiday"), kShareUpToDate, cloud,
                        false);
        share.IsOwner = owner;
        DataProvider::Instance()->RebuildFromList({share});
    }

    // Opens a panel with the given cached invitations. The cache is set before the panel is
    // constructed, and set to empty by default, so an answer cached by an earlier panel of the
    // same test does not show up in the next. A plain panel gets no page, so it has nobody to
    // report to.
    CInvitationListDialog& Open(bool plain, const std::vector<InvitationInfo>& cached = {}) {
        DataProvider::Instance()->FindVesku(kShare)->SetInvitations(cached);
        auto panel = std::make_unique<CInvitationListDialog>(kShare, plain, plain ? nullptr : &page_);
        // Installed before OpenPanel so that the list request made while opening is recorded too.
        // The message number decides which derived type the request is cast to, so the two must
        // agree.
        panel->SetPoster([this](const HTTPSParams& request) {
            Posted p;
            p.message = request.message;
            if (request.message == kHTTPSGetInvitationInformation) {
                p.shareId = static_cast<const HTTPS_GetInvitationInformationParams&>(request).shareId;
            } else if (request.message == kHTTPSShareVesku) {
                const auto& share = static_cast<const HTTPS_ShareVeskuParams&>(request);
                p.shareId = share.shareId;
                // An address that was never set may give a null pointer, from which a std::string
                // must not be built.
                p.email = share.email.CStr() != nullptr ? share.email.CStr() : "";
            } else if (request.message == kHTTPSStopShareVesku) {
                const auto& stop = static_cast<const HTTPS_StopShareVeskuParams&>(request);
                p.shareId = stop.shareId;
                p.guest = stop.guestLoginUserId;
            }
            // panel_ is read when a request arrives, not when the recorder is installed. The first
            // request comes during OpenPanel, so panel_ must hold the panel by then.
            EXPECT_EQ(panel_->m_hWnd, request.requester);
            posted_.push_back(p);
        });
        return OpenPanel(std::move(panel), PanelSlot::kInvitations);
    }

    // Plays the service's list answer: the return code travels in wParam, the answer's address in
    // lParam. A value of -1 stands for a failed call.
    void AnswerList(int32_t value, const std::vector<InvitationInfo>& entries) {
        HTTPS_GetInvitationInformationParams answer;
        answer.shareId = kShare;
        answer.invitations = entries;
        // Sent, not posted: SendMessageW returns only after the panel has handled the message, so
        // the local answer outlives its use.
        SendMessageW(panel_->m_hWnd, kMessageWebResult, static_cast<WPARAM>(value), reinterpret_cast<LPARAM>(&answer));
    }
    // Only the return code matters to these tests; the answer's share id and address stay at their
    // defaults.
    void AnswerInvite(int32_t value) {
        HTTPS_ShareVeskuParams answer;
        SendMessageW(panel_->m_hWnd, kMessageWebResult, static_cast<WPARAM>(value), reinterpret_cast<LPARAM>(&answer));
    }
    std::vector<UINT> PostedMessages() const {
        std::vector<UINT> messages;
        for (const Posted& p : posted_) messages.push_back(p.message);
        return messages;
    }
    std::vector<std::string> Order() {
        std::vector<std::string> emails;
        for (const InvitationInfo& e : panel_->Entries()) emails.push_back(U(e.Email));
        return emails;
    }

    // Declared before env_, which is built from its path. Destruction runs the other way round, so
    // the environment is restored before the directory is removed.
    vesku::test::TempDir dir_;
    vesku::test::EnvironmentGuard env_{vesku::test::EnvironmentGuard::HomeOnly(dir_.path().string())};
    std::vector<Posted> posted_;
};

// Deliberately out of order: the owner comes third and the user second. Ordered, they become rows
// 0 and 1, while bob and cy keep their relative order as rows 2 and 3; the row numbers in the
// tests below count on this.
const std::vector<InvitationInfo> kGuests = {Entry(6, "bob@x.com", "Bob", 21),
                                             Entry(1, "ME@example.com", "Me Myself", 22),
                                             Entry(0, "owner@x.com", "", 23), Entry(7, "cy@x.com", "Cy", 24)};

TEST_F(InvitationPanel, ShowsTheCacheAtOnceRequestsTheListAndOrdersTheAnswer) {
    CInvitationListDialog& panel = Open(false, {Entry(6, "cached@x.com", "", 1)});
    EXPECT_EQ("\"Holiday photos...\" is shared with", WindowText(panel.Title()));
    // No answer has arrived yet, so this row can come only from the cache.
    EXPECT_EQ(std::vector<std::string>{"cached@x.com"}, Order());
    ASSERT_EQ(std::vector<UINT>{kHTTPSGetInvitationInformation}, PostedMessages());
    EXPECT_EQ(kShare, posted_[0].shareId);
    EXPECT_TRUE(panel.Spinning());

    AnswerList(0, kGuests);
    EXPECT_EQ((std::vector<std::string>{"owner@x.com", "ME@example.com", "bob@x.com", "cy@x.com"}), Order());
    EXPECT_FALSE(panel.Spinning());
    EXPECT_EQ(4, SendMessageW(panel.List(), JUX::kGlGetRowCount, 0, 0));
    EXPECT_EQ(4u, DataProvider::Instance()->FindVesku(kShare)->GetInvitations().size()) << "cached for next time";
    ASSERT_FALSE(page_.guestLists.empty());
    EXPECT_EQ(std::make_pair(kShare, true), page_.guestLists.back()) << "bob is invited, not refused";
    EXPECT_EQ(kShare, page_.rebuilt.back());

    SCOPED_TRACE("a failed list answer keeps the rows and the spinner");
    SendMessageW(panel.m_hWnd, WM_COMMAND, MAKEWPARAM(CInvitationListDialog::kInviteId, BN_CLICKED), 0);
    // Counted after the click, so the checks below do not depend on what the click itself posted.
    const size_t requests = posted_.size();
    panel.HoverRow(2);
    panel.RemoveRow(2);
    // Removing posts two requests, the removal first and then a fresh list, so the removal is at
    // index requests.
    ASSERT_EQ(requests + 2, posted_.size());
    EXPECT_EQ(kHTTPSStopShareVesku, posted_[requests].message);
    // Row 2 is bob, the first entry of kGuests, with id 21. Taking the id by the answer's original
    // order would give the owner's 23.
    EXPECT_EQ(21u, posted_[requests].guest) << "the row's guest id";
    EXPECT_TRUE(panel.Spinning());
    AnswerList(-1, {});
    EXPECT_EQ(4u, panel.Entries().size());
    // Only a successful list answer stops the spinner that the removal's list request started.
    EXPECT_TRUE(panel.Spinning());
}

TEST_F(InvitationPanel, RemoveButtonOnlyOnAHoveredGuestRowOfAnOwnedShare) {
    for (const bool owner : {true, false}) {
        SCOPED_TRACE(owner ? "owner" : "guest");
        SetShare(true, owner);
        CInvitationListDialog& panel = Open(false);
        AnswerList(0, kGuests);  // owner@, ME@, bob@, cy@
        for (int32_t row = 0; row < 4; ++row) EXPECT_FALSE(panel.RowShowsRemove(row)) << "not hovered " << row;
        // The owner's row and the user's own row never get the button, whoever looks; bob's and
        // cy's get it only if the user owns the share.
        const bool expected[] = {false, false, owner, owner};
        for (int32_t row = 0; row < 4; ++row) {
            panel.HoverRow(row);
            EXPECT_EQ(expected[row], panel.RowShowsRemove(row)) << row;
        }
        panel.HoverRow(-1);
        EXPECT_FALSE(panel.RowShowsRemove(3));
    }
}

// The pointer resting on a row that shows a name (owner@ has none, so its row shows the address already)
// shows the address in one tooltip above the name's centre; another row replaces it.
TEST_F(InvitationPanel, APointerOnANamedRowShowsItsAddressInATooltip) {
    CInvitationListDialog& panel = Open(false);
    AnswerList(0, kGuests);  // owner@ (no name), ME@ "Me Myself", bob@ "Bob", cy@ "Cy"
    PumpMessages();
    // The list gives the cell in its own client coordinates. Only the corner is converted to the
    // screen; width and height are then added to it.
    auto nameCell = [&](int32_t row) {
        RECT cell{};
        EXPECT_EQ(
            0, SendMessageW(panel.List(), JUX::kGlGetCellRect, JUX::GlCellId(row, 4), reinterpret_cast<LPARAM>(&cell)));
        POINT corner{cell.left, cell.top};
        ClientToScreen(panel.List(), &corner);
        return RECT{corner.x, corner.y, corner.x + cell.right - cell.left, corner.y + cell.bottom - cell.top};
    };
    // Moves the real pointer instead of calling HoverRow, so the list's own hover tracking is
    // covered. The move is handled only once messages are pumped.
    auto rest = [&](int32_t row) {
        const RECT cell = nameCell(row);
        gui::InjectMouseMove(POINT{cell.left + 2, (cell.top + cell.bottom) / 2});
        PumpMessages();
    };
    // Counts just the tooltips on screen, as the manager may still hold one whose window is gone
    // or hidden.
    auto shown = [&]() -> std::vector<CTooltip*> {
        std::vector<CTooltip*> live;
        for (CTooltip* tip : panel.Tooltips().Tooltips()) {
            if (tip->m_hWnd != nullptr && IsWindowVisible(tip->m_hWnd)) live.push_back(tip);
        }
        return live;
    };

    rest(0);
    EXPECT_EQ(0, panel.HoveredRow());
    EXPECT_TRUE(shown().empty()) << "the row shows the address itself";

    rest(2);
    ASSERT_EQ(2, panel.HoveredRow());
    auto tips = shown();
    ASSERT_EQ(1u, tips.size());
    EXPECT_EQ("", U(TJUXStringW(tips[0]->LineText(0).c_str())));
    EXPECT_EQ("bob@x.com", U(TJUXStringW(tips[0]->LineText(1).c_str())));
    const RECT bob = nameCell(2);
    // The anchor is the middle of the cell's top edge: a cell from 100 to 141 would give 100 + 41
    // / 2 = 120.
    EXPECT_EQ(bob.left + (bob.right - bob.left) / 2, tips[0]->AnchorPoint().x);
    EXPECT_EQ(bob.top, tips[0]->AnchorPoint().y);
    EXPECT_EQ(kShare, tips[0]->ShareId());
    EXPECT_NE(tips[0]->m_hWnd, GetActiveWindow()) << "never activated";

    rest(3);
    ASSERT_EQ(3, panel.HoveredRow());
    tips = shown();
    ASSERT_EQ(1u, tips.size()) << "bob's tooltip given up";
    EXPECT_EQ("cy@x.com", U(TJUXStringW(tips[0]->LineText(1).c_str())));

    // The list keeps its row selected when the pointer leaves it (row selection), so the tooltip stays
    // until another row or the panel's end, which takes it along.
    const HWND last = tips[0]->m_hWnd;
    // Only the window handle was kept, because the tooltip manager is a member of the panel and
    // the pointers in tips must not be used after this.
    panel_.reset();
    PumpMessages();
    EXPECT_FALSE(IsWindow(last));
}

TEST_F(InvitationPanel, InviteNeedsAValidAddressAndShowsTheOutOfInvitationsText) {
    CInvitationListDialog& panel = Open(false);
    // Drops the list request made on opening, so the invitation will be posted_[0].
    posted_.clear();
    panel.AddressEdit().SetText(u"ann@");
    EXPECT_FALSE(IsWindowEnabled(panel.InviteButton()));
    // Enter reaches the panel without passing through the button, so the disabled state has to be
    // honoured on this path as well.
    panel.OnEditReturn(panel.AddressEdit().m_hWnd);
    EXPECT_TRUE(posted_.empty()) << "Enter does nothing while invite is disabled";
    panel.AddressEdit().SetText(u"ann\u00e9@example.com");
    EXPECT_FALSE(IsWindowEnabled(panel.InviteButton())) << "non-ASCII letters are no address";
    panel.AddressEdit().SetText(u"ann@example.com");
    EXPECT_TRUE(IsWindowEnabled(panel.InviteButton()));
    panel.OnEditReturn(panel.AddressEdit().m_hWnd);
    // The invitation goes first and the list request second, so that the new guest can be in the
    // refreshed list.
    ASSERT_EQ((std::vector<UINT>{kHTTPSShareVesku, kHTTPSGetInvitationInformation}), PostedMessages());
    EXPECT_EQ("ann@example.com", posted_[0].email);
    EXPECT_TRUE(panel.Spinning());

    AnswerInvite(kNoInvitationLeft);
    EXPECT_EQ("", U(TJUXStringW(panel.AddressEdit().GetText().c_str())));
    EXPECT_FALSE(IsWindowEnabled(panel.InviteButton()));
    // The field has just been emptied, and an edit hides this label, so emptying it must not take
    // the error down with it.
    EXPECT_TRUE(IsWindowVisible(panel.ErrorLabel()));
    EXPECT_EQ(U(OutOfInvitationsText()), WindowText(panel.ErrorLabel()));
    panel.AddressEdit().SetText(u"b");
    EXPECT_FALSE(IsWindowVisible(panel.ErrorLabel())) << "gone on the next edit";

    AnswerInvite(0);
    EXPECT_FALSE(IsWindowVisible(panel.ErrorLabel())) << "any other answer only clears the field";
}

TEST_F(InvitationPanel, OutOfTheCloudOffersSyncToCloudAndRequestsTheListWhenItComesOn) {
    SetShare(false, true);
    CInvitationListDialog& panel = Open(false);
    EXPECT_EQ("To share a vesku it must be synced\r\nto your cloud.", WindowText(panel.Title()));
    EXPECT_TRUE(IsWindowVisible(panel.SyncToCloudButton()));
    EXPECT_FALSE(IsWindowVisible(panel.List()));
    EXPECT_FALSE(IsWindowVisible(panel.AddressEdit().m_hWnd));
    // From here on, only requests caused by UpdateShare are counted.
    posted_.clear();
    SetShare(true, true);
    ShareInfo share;
    DataProvider::LookupShareInfo(kShare, share);
    panel.UpdateShare(share);
    EXPECT_EQ(std::vector<UINT>{kHTTPSGetInvitationInformation}, PostedMessages());
    EXPECT_FALSE(IsWindowVisible(panel.SyncToCloudButton()));
    EXPECT_TRUE(IsWindowVisible(panel.List()));
    // The same state again: the share was in the cloud already, so there is no change to react to.
    panel.UpdateShare(share);
    EXPECT_EQ(1u, posted_.size()) << "only the change to the cloud requests the list";
}

TEST_F(InvitationPanel, ACalloutClosesOnDeactivationAPlainPanelStays) {
    const HWND foreign = gui::CreateForeignWindow(4343, RECT{800, 100, 1000, 300});
    // Expected outcome per round: the callout is gone after the foreign activation, the plain
    // panel is still live.
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "callout");
        CInvitationListDialog& panel = Open(plain);
        SetForegroundWindow(panel.m_hWnd);
        PumpMessages();
        SetForegroundWindow(app_.mainWindow);
        PumpMessages();
        EXPECT_TRUE(panel.IsLive()) << "the main window keeps it";
        // Activation returns to the panel first, so that the foreign window takes it from the
        // panel and not from the main window.
        SetForegroundWindow(panel.m_hWnd);
        PumpMessages();
        gui::ActivateForeignWindow(foreign);
        PumpMessages();
        // A closed panel can still be asked, since panel_ owns the object until the reset below,
        // which also ends the plain panel.
        EXPECT_EQ(plain, panel.IsLive());
        panel_.reset();
        PumpMessages();
    }
    // Two panels were opened, but the plain one has no page to tell, so a single entry is right.
    EXPECT_EQ(1u, page_.closed.size()) << "the callout's page slot is emptied as it goes";
    gui::DestroyForeignWindow(foreign);
}

// Each state the list tells apart has a picture of its own in the skin: an invited guest must not look like the
// owner, nor the owner like a refusal.
TEST_F(InvitationPanel, EveryStatusIconHasItsOwnPictureInTheSkin) {
    const JUXGDI::CSkinImage* icons = Skin().SyncInvitationIcons.get();
    ASSERT_NE(nullptr, icons);
    const int32_t sent = InvitationStatusIcon(6), owner = InvitationStatusIcon(0), refused = InvitationStatusIcon(7);
    for (int32_t index : {sent, owner, refused}) {
        // The index must lie inside the strip before its cell is compared below.
        EXPECT_LT(index, icons->imageCount) << "status icon " << index;
        EXPECT_NE(nullptr, icons->Cell(index).pixels) << "status icon " << index;
    }
    // Compares two cells pixel by pixel and stops at the first difference. Both come from one
    // strip, so they share height and width.
    auto same = [&](int32_t a, int32_t b) {
        const auto x = icons->Cell(a), y = icons->Cell(b);
        for (int32_t row = 0; row < icons->height; ++row)
            for (int32_t col = 0; col < icons->cellWidth; ++col)
                if (x.At(col, row) != y.At(col, row)) return false;
        return true;
    };
    EXPECT_FALSE(same(sent, owner));
    EXPECT_FALSE(same(owner, refused));
    EXPECT_FALSE(same(sent, refused));
}

// Pictures for a person to look at: <build>/screenshots/popups/invitations_*.png.
TEST_F(InvitationPanel, PicturesInAndOutOfTheCloud) {
    struct Shot {
        const char* file;
        bool cloud;
        bool plain;
    };
    const Shot shots[] = {{"invitations_cloud.png", true, false},
                          {"invitations_no_cloud.png", false, false},
                          {"invitations_plain.png", true, true}};
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.file);
        SetShare(s.cloud, true);
        CInvitationListDialog& panel = Open(s.plain);
        AnswerList(0, kGuests);
        // Bob's row, hovered on an owned share, so the pictures that show the list include the
        // remove button.
        panel.HoverRow(2);
        PictureAndClose(s.file);
    }
}

}  // namespace
}  // namespace vesku::app
