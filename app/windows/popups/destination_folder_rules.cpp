/*
 * Turns a folder choice into an outcome for the popup. AcceptDestination canonicalizes the path,
 * checks it on disk, asks the engine to join there, and only then creates the folder or warns
 * before a merge; the first step that fails decides the outcome. It reaches the popup and the
 * engine only through the host. The text and enabling functions keep no state, so they can be
 * called in any order.
 */
#include "app/windows/popups/destination_folder_rules.h"

#include "app/shell/ui_utilities.h"
#include "engine/state/fs_file.h"
#include "platform/gui/controls/standard_controls.h"
#include "runtime/text/messages.h"

namespace {

constexpr uint32_t kTextInvalidFolder = 246;

// A text of exactly limit characters is returned whole. A title name of 31 characters (30, 27)
// becomes 27 plus three dots, 30 in all; a browse name of 21 (20, 18) becomes 18 plus three, so 21
// again.
TJUXStringW Shortened(const TJUXStringW& text, int32_t limit, int32_t kept) {
    if (text.GetLength() <= limit) return text;
    TJUXStringW out(text.CStr(), kept);
    out.AppendText(u"...", -1);
    return out;
}

}  // namespace

int WholePathWordBreak(int code, int length) {
    return code == WB_RIGHT || code == WB_MOVEWORDRIGHT || code == WB_RIGHTBREAK ? length : 0;
}

bool DestinationAcceptEnabled(DestinationMode mode, const TJUXStringW& location, const TJUXStringW& newName) {
    return !location.IsEmpty() && (mode == DestinationMode::kMerge || !newName.IsEmpty());
}

TJUXStringW DestinationTitleName(const TJUXStringW& shareName) { return Shortened(shareName, 30, 27); }

TJUXStringW DestinationBrowseName(const TJUXStringW& name) { return Shortened(name, 20, 18); }

TJUXStringW DestinationChosenPath(DestinationMode mode, const TJUXStringW& location, const TJUXStringW& newName) {
    if (mode == DestinationMode::kMerge) return location;
    TJUXStringW path;
    path.Format(u"%s/%s", location.CStr(), newName.CStr());
    return path;
}

TJUXStringW DestinationRefusalText(ShareErrorInfo& error, int32_t reason, ResultCode result,
                                   const TJUXStringW& shareName) {
    // The engine reports the folder's reason through the out value; the detail record may not carry it.
    if (error.Reason == kFolderReasonNone || error.Reason == kFolderNoObjection) error.Reason = reason;
    // Result and kind are filled in only where the record still has none, so details the engine
    // wrote itself win. The caller's record is changed by this.
    if (error.Result == ER_Success) error.Result = result;
    if (error.Kind == ShareErrorInfo::kNone) error.Kind = ShareErrorInfo::kCreate;
    TJUXStringW text = ShareFolderReasonText(error);
    if (!text.IsEmpty()) return text;
    text = ShareErrorText(static_cast<int32_t>(result));
    if (!text.IsEmpty()) {
        text.ReplaceText(u"{0}", 3, shareName.CStr(), shareName.GetLength());
        return text;
    }
    return TJUXStringW(u"Could not create vesku.");
}

DestinationOutcome AcceptDestination(IDestinationFolderHost& host, DestinationMode mode, const TJUXStringW& chosenPath,
                                     ShareInfo share, TJUXStringW* acceptedPath) {
    TJUXStringW path;
    if (!CanonicalizePath(path, chosenPath)) {
        host.ShowErrorText(JUXLoadMessage(kTextInvalidFolder));
        return DestinationOutcome::kInvalidFolder;
    }
    // Taken before the join and used again in the add branch, so it describes the disk as it was
    // before the engine was asked.
    const bool exists = FileExists(path);
    if (exists && !IsDirectory(path)) {
        ShareErrorInfo info;
        info.Reason = kFolderIsFile;
        host.RunErrorBox(ShareFolderReasonText(info));
        return DestinationOutcome::kNotAFolder;
    }
    // The engine reads the folder from the record, so the path has to be set before the join. The
    // record is a by-value copy and the caller's own is not changed.
    share.SetPath(path);
    // Without an engine nothing was joined: closing as accepted would let the caller post a join nobody
    // checked, so the popup ends as cancelled.
    if (!host.HasEngine()) return DestinationOutcome::kNoEngine;
    int32_t reason = kFolderNoObjection;
    ShareErrorInfo error;
    // The join comes before CreateDirectoryRecursive, so a refused add does not leave behind a new
    // folder made here.
    const ResultCode result = host.JoinShareAt(share, reason, &error);
    if (result != ER_Success) {
        // Every refusal is shown with its reason and the popup stays open for another folder; closing as
        // accepted would hand the caller a folder the engine has just refused.
        host.RunErrorBox(DestinationRefusalText(error, reason, result, share.Name));
        return DestinationOutcome::kRefused;
    }
    if (mode == DestinationMode::kAdd) {
        if (exists) {
            host.RunExistingFolderBox(path);
            return DestinationOutcome::kExistingFolder;
        }
        CreateDirectoryRecursive(path);
    } else if (!IsDirectoryEmpty(path)) {
        // An owner's share without an invitation counts as not shared; a guest's share, or one
        // with an invitation, gets the shared warning and its own registry value.
        const bool shared = !share.IsOwner || share.HasInvitation;
        DWORD dontWarn = 0;
        // Only a stored 1 silences the warning: an absent value is read as 0, and a 2 still warns.
        if (!host.ReadDword(shared ? kDontWarnEmptySharedFolder : kDontWarnEmptyFolder, &dontWarn)) dontWarn = 0;
        if (dontWarn != 1 && host.RunMergeWarning(path, shared) != 0) return DestinationOutcome::kMergeDeclined;
    }
    if (acceptedPath != nullptr) *acceptedPath = path;
    return DestinationOutcome::kAccepted;
}
