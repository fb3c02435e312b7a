// The main window's own popups, made from app/windows/popups.
#include "app/windows/main/main_dialog.h"
#include "app/windows/popups/confirmations.h"
#include "app/windows/popups/invitation_panel.h"
#include "app/windows/popups/message_dialog.h"
#include "app/windows/popups/proxy_popup.h"
#include "app/windows/popups/public_links.h"
#include "app/windows/popups/settings_dialog.h"
#include "app/windows/popups/versions.h"

namespace vesku::app {
namespace {

// The message box's popup placement: centred over its owner.
constexpr uint32_t kMessagePlacement = JUX::kPlaceHCenter | JUX::kPlaceVCenter;

// Captions and count share the limit of four, so a request with five buttons shows the first four
// and the count never exceeds the captions set.
void FillMessage(CSUIMessageDialog& box, const MainPopupRequest& request) {
    box.SetTitle(request.title);
    box.SetText(request.text);
    for (size_t i = 0; i < request.buttons.size() && i < 4; ++i)
        box.SetButtonText(static_cast<int>(i), request.buttons[i]);
    box.SetButtonCount(static_cast<int>(std::min<size_t>(request.buttons.size(), 4)));
    box.m_placementFlags = kMessagePlacement;
}

}  // namespace

// Turns a request into one popup plus the callbacks that fit its kind. When the pointer a kind
// depends on is null, made.popup stays unset, so the caller must check it before use.
MainPopup MakeMainPopup(const MainPopupRequest& request) {
    MainPopup made;
    switch (request.kind) {
        case MainPopupKind::kSettings: {
            // The dialog takes the settings by dereferencing this pointer, so null has to be
            // turned away first.
            if (request.settings == nullptr) break;
            auto dialog = std::make_unique<CSettingsDialog>(*request.settings, request.mainHidden);
            CSettingsDialog* raw = dialog.get();
            // The callback holds a plain pointer to the dialog that made.popup owns, so it may be
            // called only while that popup exists.
            made.settingsRecord = [raw] { return raw->Record(); };
            made.popup = std::move(dialog);
            break;
        }
        case MainPopupKind::kProxyCredentials:
            if (request.proxy != nullptr)
                made.popup = std::make_unique<CProxyConfigDialog>(request.proxy, request.mainHidden);
            break;
        case MainPopupKind::kMessage: {
            auto box = std::make_unique<CSUIMessageDialog>();
            FillMessage(*box, request);
            made.popup = std::move(box);
            break;
        }
        case MainPopupKind::kResumeSyncing: {
            // Built as its own type but filled through the same helper, so title, text, buttons
            // and placement follow the rules of an ordinary message.
            auto box = std::make_unique<CResumeSyncingDialog>();
            FillMessage(*box, request);
            made.popup = std::move(box);
            break;
        }
        case MainPopupKind::kHighSecurity:
            if (request.highSecurity != nullptr)
                made.popup = std::make_unique<CHighSecurityDialog>(request.highSecurity);
            break;
        case MainPopupKind::kInvitations:
            made.popup = std::make_unique<CInvitationListDialog>(request.shareId, true, nullptr);
            break;
        case MainPopupKind::kPublicLinks: {
            auto panel = std::make_unique<CPublicLinkListDialog>(request.shareId, true, nullptr);
            CPublicLinkListDialog* raw = panel.get();
            // Lets the caller hand over a path after the panel is made; like settingsRecord, it
            // must not outlive the popup.
            made.selectPath = [raw](const TJUXStringW& path) { raw->SetPendingPath(path); };
            made.popup = std::move(panel);
            break;
        }
        case MainPopupKind::kVersions: {
            auto panel = std::make_unique<CVersionListDialog>(request.shareId, request.path);
            CVersionListDialog* raw = panel.get();
            // Points the existing panel at another share and file, so the caller need not build a
            // new one. It too depends on the popup staying alive.
            made.retarget = [raw](uint64_t shareId, const TJUXStringW& path) { raw->SetFile(shareId, path); };
            made.popup = std::move(panel);
            break;
        }
    }
    return made;
}

}  // namespace vesku::app
