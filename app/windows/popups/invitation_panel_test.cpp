#include "app/windows/popups/invitation_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_popups.h"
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

std::string WindowText(HWND window) {
    WCHAR text[400] = {};
    GetWindowTextW(window, text, 400);
    return U(TJUXStringW(text));
}

InvitationInfo Entry(uint32_t status, const std::string& email, const std::string& name, int64_t guest) {
    InvitationInfo entry;
    entry.Status = status;
    entry.Email = W(email);
    entry.Name = W(name);
    entry.GuestLoginUserId = guest;
    return entry;
}

struct RecordingPage : IPanelPage {
    void OnPanelClosed(ISyncPanel*, bool, bool) override { ++closed; }
    ISyncPanel* PanelInSlot(PanelSlot slot) override { return slot == PanelSlot::kInvitations ? slot_ : nullptr; }
    void ClearPanelSlot(PanelSlot slot) override {
        if (slot == PanelSlot::kInvitations) slot_ = nullptr;
    }
    void RecordGuestList(uint64_t shareId, uint32_t tick, bool shared) override {
        guestLists.push_back({shareId, shared});
        lastTick = tick;
    }
    void RebuildRow(uint64_t shareId) override { rebuilt.push_back(shareId); }

    ISyncPanel* slot_ = nullptr;
    int closed = 0;
    std::vector<std::pair<uint64_t, bool>> guestLists;
    uint32_t lastTick = 0;
    std::vector<uint64_t> rebuilt;
};

// A request as the panel posted it.
struct Posted {
    UINT message = 0;
    uint64_t shareId = 0;
    std::string email;
    uint64_t guest = 0;
};

class InvitationPanel : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        ASSERT_EQ(
            0, vesku::test::SetUserValue(kAppRegistryKey, u"JUXAccount", REG_SZ, vesku::test::Sz(u"me@example.com")));
        app_.mainWindow = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 900, 700});
        SetSyncUIApp(&app_);
        SetShare(true, true);
    }
    void TearDown() override {
        panel_.reset();
        PumpMessages();
        SetSyncUIApp(nullptr);
        DataProvider::Instance()->ResetForTesting();
        vesku::platform::CloseRegistryHives();
        JUX::test::SkinnedWindows::TearDown();
    }

    void SetShare(bool cloud, bool owner) {
        ShareInfo share(kShare, W(std::string("Holiday photos 2026 ab")), W("/home/u/Holiday"), kShareUpToDate, cloud,
                        false);
        share.IsOwner = owner;
        DataProvider::Instance()->RebuildFromList({share});
    }

    CInvitationListDialog& Open(bool plain, const std::vector<InvitationInfo>& cached = {}) {
        DataProvider::Instance()->FindVesku(kShare)->SetInvitations(cached);
        panel_ = std::make_unique<CInvitationListDialog>(kShare, plain, plain ? nullptr : &page_);
        page_.slot_ = panel_.get();
        panel_->SetPoster([this](const HTTPSParams& request) {
            Posted p;
            p.message = request.message;
            if (request.message == kHTTPSGetInvitationInformation) {
                p.shareId = static_cast<const HTTPS_GetInvitationInformationParams&>(request).shareId;
            } else if (request.message == kHTTPSShareVesku) {
                const auto& share = static_cast<const HTTPS_ShareVeskuParams&>(request);
                p.shareId = share.shareId;
                p.email = share.email.CStr() != nullptr ? share.email.CStr() : "";
            } else if (request.message == kHTTPSStopShareVesku) {
                const auto& stop = static_cast<const HTTPS_StopShareVeskuParams&>(request);
                p.shareId = stop.shareId;
                p.guest = stop.guestLoginUserId;
            }
            EXPECT_EQ(panel_->m_hWnd, request.requester);
            posted_.push_back(p);
        });
        panel_->SetAnchor(POINT{300, 250});
        EXPECT_TRUE(panel_->CreateModeless(app_.mainWindow));
        PumpMessages();
        return *panel_;
    }

    void AnswerList(int32_t value, const std::vector<InvitationInfo>& entries) {
        HTTPS_GetInvitationInformationParams answer;
        answer.shareId = kShare;
        answer.invitations = entries;
        SendMessageW(panel_->m_hWnd, kMessageWebResult, static_cast<WPARAM>(value),
                     reinterpret_cast<LPARAM>(&answer));
    }
    void AnswerInvite(int32_t value) {
        HTTPS_ShareVeskuParams answer;
        SendMessageW(panel_->m_hWnd, kMessageWebResult, static_cast<WPARAM>(value),
                     reinterpret_cast<LPARAM>(&answer));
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

    vesku::test::TempDir dir_;
    vesku::test::EnvironmentGuard env_{vesku::test::EnvironmentGuard::HomeOnly(dir_.path().string())};
    TestApp app_;
    RecordingPage page_;
    std::vector<Posted> posted_;
    std::unique_ptr<CInvitationListDialog> panel_;
};

const std::vector<InvitationInfo> kGuests = {Entry(6, "bob@x.com", "Bob", 21),
                                             Entry(1, "ME@example.com", "Me Myself", 22),
                                             Entry(0, "owner@x.com", "", 23), Entry(7, "cy@x.com", "Cy", 24)};

TEST_F(InvitationPanel, ShowsTheCacheAtOnceRequestsTheListAndOrdersTheAnswer) {
    CInvitationListDialog& panel = Open(false, {Entry(6, "cached@x.com", "", 1)});
    EXPECT_EQ("\"Holiday photos...\" is shared with", WindowText(panel.Title()));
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
    const size_t requests = posted_.size();
    panel.HoverRow(2);
    panel.RemoveRow(2);
    ASSERT_EQ(requests + 2, posted_.size());
    EXPECT_EQ(kHTTPSStopShareVesku, posted_[requests].message);
    EXPECT_EQ(21u, posted_[requests].guest) << "the row's guest id";
    EXPECT_TRUE(panel.Spinning());
    AnswerList(-1, {});
    EXPECT_EQ(4u, panel.Entries().size());
    EXPECT_TRUE(panel.Spinning());
}

TEST_F(InvitationPanel, RemoveButtonOnlyOnAHoveredGuestRowOfAnOwnedShare) {
    for (const bool owner : {true, false}) {
        SCOPED_TRACE(owner ? "owner" : "guest");
        SetShare(true, owner);
        CInvitationListDialog& panel = Open(false);
        AnswerList(0, kGuests);  // owner@, ME@, bob@, cy@
        for (int32_t row = 0; row < 4; ++row) EXPECT_FALSE(panel.RowShowsRemove(row)) << "not hovered " << row;
        const bool expected[] = {false, false, owner, owner};
        for (int32_t row = 0; row < 4; ++row) {
            panel.HoverRow(row);
            EXPECT_EQ(expected[row], panel.RowShowsRemove(row)) << row;
        }
        panel.HoverRow(-1);
        EXPECT_FALSE(panel.RowShowsRemove(3));
    }
}

TEST_F(InvitationPanel, InviteNeedsAValidAddressAndShowsTheOutOfInvitationsText) {
    CInvitationListDialog& panel = Open(false);
    posted_.clear();
    panel.AddressEdit().SetText(u"ann@");
    EXPECT_FALSE(IsWindowEnabled(panel.InviteButton()));
    panel.OnEditReturn(panel.AddressEdit().m_hWnd);
    EXPECT_TRUE(posted_.empty()) << "Enter does nothing while invite is disabled";
    panel.AddressEdit().SetText(u"ann\u00e9@example.com");
    EXPECT_FALSE(IsWindowEnabled(panel.InviteButton())) << "non-ASCII letters are no address";
    panel.AddressEdit().SetText(u"ann@example.com");
    EXPECT_TRUE(IsWindowEnabled(panel.InviteButton()));
    panel.OnEditReturn(panel.AddressEdit().m_hWnd);
    ASSERT_EQ((std::vector<UINT>{kHTTPSShareVesku, kHTTPSGetInvitationInformation}), PostedMessages());
    EXPECT_EQ("ann@example.com", posted_[0].email);
    EXPECT_TRUE(panel.Spinning());

    AnswerInvite(kNoInvitationLeft);
    EXPECT_EQ("", U(TJUXStringW(panel.AddressEdit().GetText().c_str())));
    EXPECT_FALSE(IsWindowEnabled(panel.InviteButton()));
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
    posted_.clear();
    SetShare(true, true);
    ShareInfo share;
    DataProvider::LookupShareInfo(kShare, share);
    panel.UpdateShare(share);
    EXPECT_EQ(std::vector<UINT>{kHTTPSGetInvitationInformation}, PostedMessages());
    EXPECT_FALSE(IsWindowVisible(panel.SyncToCloudButton()));
    EXPECT_TRUE(IsWindowVisible(panel.List()));
    panel.UpdateShare(share);
    EXPECT_EQ(1u, posted_.size()) << "only the change to the cloud requests the list";
}

TEST_F(InvitationPanel, ACalloutClosesOnDeactivationAPlainPanelStays) {
    const HWND foreign = gui::CreateForeignWindow(4343, RECT{800, 100, 1000, 300});
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "callout");
        CInvitationListDialog& panel = Open(plain);
        SetForegroundWindow(panel.m_hWnd);
        PumpMessages();
        SetForegroundWindow(app_.mainWindow);
        PumpMessages();
        EXPECT_TRUE(panel.IsLive()) << "the main window keeps it";
        SetForegroundWindow(panel.m_hWnd);
        PumpMessages();
        gui::ActivateForeignWindow(foreign);
        PumpMessages();
        EXPECT_EQ(plain, panel.IsLive());
        panel_.reset();
        PumpMessages();
    }
    EXPECT_EQ(1, page_.closed) << "the callout's page slot is emptied as it goes";
    gui::DestroyForeignWindow(foreign);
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
        panel.HoverRow(2);
        InvalidateRect(panel.m_hWnd, nullptr, TRUE);
        PumpMessages();
        RECT r{};
        GetWindowRect(panel.m_hWnd, &r);
        const auto image = gui::ComposeArea(RECT{r.left - 10, r.top - 10, r.right + 10, r.bottom + 10}, nullptr);
        ASSERT_GT(image.width, 0);
        std::vector<uint8_t> rgb;
        for (uint32_t p : image.pixels) {
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
        EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath(std::string("popups/") + s.file), image.width,
                                          image.height, rgb));
        panel_.reset();
        PumpMessages();
    }
}

}  // namespace
}  // namespace vesku::app
