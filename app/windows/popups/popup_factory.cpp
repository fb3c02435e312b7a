/*
 * Turns a popup request into a newly allocated dialog, chosen by the request's kind.
 * MakeWindowsPopupFactory returns a closure that owns the fallback; a case that can build its
 * dialog returns it at once, while one that lacks its share breaks out of the switch to the
 * fallback call at the end. The caller receives a raw pointer.
 */
#include "app/windows/popups/popup_factory.h"

#include <utility>

#include "app/windows/popups/confirmations.h"
#include "app/windows/popups/message_dialog.h"
#include "app/windows/popups/select_destination_folder.h"
#include "app/windows/popups/share_confirmations.h"
#include "app/windows/popups/transfer_progress.h"

namespace vesku::app {

VeskuPopupFactory MakeWindowsPopupFactory(VeskuPopupFactory fallback) {
    return [fallback = std::move(fallback)](const VeskuPopupRequest& request) -> CVeskuPopup* {
        switch (request.kind) {
            case VeskuPopupKind::kRemoveShare:
                if (request.share != nullptr) return new CRemoveSyncDialog(request.share->ShareId);
                break;
            case VeskuPopupKind::kRemoveCloud:
                if (request.share != nullptr) return new CRemoveCloudDialog(*request.share);
                break;
            case VeskuPopupKind::kTurnOffCloud:
                if (request.share != nullptr) return new CTurnOffCloudDialog(*request.share);
                break;
            case VeskuPopupKind::kSelectDestination:
                // The chosen folder reaches the share list through LastChosenShareFolder.
                if (request.share != nullptr) {
                    return new CSelectDestinationFolderDialog(request.share->ShareId, request.share->Name, nullptr);
                }
                break;
            case VeskuPopupKind::kMessage:
                return new CSUIMessageDialog();
            case VeskuPopupKind::kResumeSyncing:
                return new CResumeSyncingDialog();
            case VeskuPopupKind::kTransferPopup:
            case VeskuPopupKind::kTransferPanel:
                // May yield null; the request then goes on to the fallback, like one without its
                // share.
                if (CVeskuPopup* panel = MakeTransferProgressPopup(request)) return panel;
                break;
            default:
                break;
        }
        // With an empty fallback the result is null, so a caller must be ready for no popup.
        return fallback ? fallback(request) : nullptr;
    };
}

}  // namespace vesku::app
