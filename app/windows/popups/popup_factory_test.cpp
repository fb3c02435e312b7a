/*
 * Checks which dialog class the factory builds for a kind of request, and when it turns to the
 * fallback. The fallback is a lambda making StandInPopup objects that share one journal, so the
 * journal tells whether it ran: empty after the requests that can be served, two entries after two
 * that lack their share. A last request goes to a factory with no fallback and must give null.
 */
#include "app/windows/popups/popup_factory.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/shell/test_popups.h"
#include "app/windows/popups/confirmations.h"
#include "app/windows/popups/message_dialog.h"
#include "app/windows/popups/select_destination_folder.h"
#include "app/windows/popups/share_confirmations.h"
#include "app/windows/popups/transfer_progress.h"

namespace vesku::app {
namespace {

TEST(PopupFactory, EveryKindGetsItsPopupAndARequestWithoutItsRecordTheFallback) {
    vesku::test::PopupJournal journal;
    const VeskuPopupFactory factory = MakeWindowsPopupFactory(
        [&journal](const VeskuPopupRequest& request) { return new vesku::test::StandInPopup(journal, request.kind); });
    ShareInfo share;
    share.ShareId = 12;
    // The factory returns a raw pointer; the unique_ptr takes it, so a popup made inside an
    // expectation is deleted at the end of that statement.
    auto make = [&](VeskuPopupKind kind, const ShareInfo* record) {
        return std::unique_ptr<CVeskuPopup>(factory(VeskuPopupRequest{kind, record, {}}));
    };
    auto remove = make(VeskuPopupKind::kRemoveShare, &share);
    // Fatal on a mismatch, because the static_cast below relies on the type.
    ASSERT_NE(nullptr, dynamic_cast<CRemoveSyncDialog*>(remove.get()));
    EXPECT_EQ(12u, static_cast<CRemoveSyncDialog*>(remove.get())->ShareId());
    EXPECT_NE(nullptr, dynamic_cast<CRemoveCloudDialog*>(make(VeskuPopupKind::kRemoveCloud, &share).get()));
    EXPECT_NE(nullptr, dynamic_cast<CTurnOffCloudDialog*>(make(VeskuPopupKind::kTurnOffCloud, &share).get()));
    EXPECT_NE(nullptr, dynamic_cast<CResumeSyncingDialog*>(make(VeskuPopupKind::kResumeSyncing, nullptr).get()));
    auto message = make(VeskuPopupKind::kMessage, nullptr);
    EXPECT_NE(nullptr, dynamic_cast<CSUIMessageDialog*>(message.get()));
    EXPECT_EQ(nullptr, dynamic_cast<CResumeSyncingDialog*>(message.get()));
    auto folder = make(VeskuPopupKind::kSelectDestination, &share);
    ASSERT_NE(nullptr, dynamic_cast<CSelectDestinationFolderDialog*>(folder.get()));
    EXPECT_EQ(12u, static_cast<CSelectDestinationFolderDialog*>(folder.get())->ShareId());
    for (VeskuPopupKind transfer : {VeskuPopupKind::kTransferPopup, VeskuPopupKind::kTransferPanel}) {
        EXPECT_NE(nullptr, dynamic_cast<CTransferProgressDialog*>(make(transfer, &share).get()));
    }
    EXPECT_TRUE(journal.made.empty());
    // A share's popup asked for without its record goes to the fallback.
    for (VeskuPopupKind kind : {VeskuPopupKind::kRemoveCloud, VeskuPopupKind::kTransferPanel}) {
        // kRemoveCloud is turned away by the null check in the switch, kTransferPanel by
        // MakeTransferProgressPopup returning null.
        EXPECT_NE(nullptr, dynamic_cast<vesku::test::StandInPopup*>(make(kind, nullptr).get()));
    }
    EXPECT_EQ(2u, journal.made.size());
    EXPECT_EQ(nullptr, MakeWindowsPopupFactory({})(VeskuPopupRequest{VeskuPopupKind::kTransferPanel, nullptr, {}}));
}

}  // namespace
}  // namespace vesku::app
