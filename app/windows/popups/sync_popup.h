// The bases of the application's popups and panels.
//
// Model
// - ISyncPopup: a skinned dialog (dialog framework, per-pixel-alpha base, popup layout root) built in code
//   from an empty template, belonging to one share (id 0: none). It is the real object behind the share
//   model's CVeskuPopup seam. Once its window is gone (OnFinalMessage) it hands itself to its close handler,
//   or deletes itself when its delete flag is set, or stays for its owner to delete.
// - A modeless popup closes itself (WM_CLOSE) when a window of another process is activated; a modal one
//   stays.
// - ISyncPanel: a popup opened next to a point of the main window, as a callout whose arrow points at the
//   point, or as a plain floating panel. PlaceAtAnchor puts it below the point when it fits on the point's
//   monitor (the full monitor rectangle), else above; horizontally the arrow sits 30 px from the panel's
//   left edge, in its middle, or 30 px from its right edge, by the room right of the point. Nothing keeps
//   the panel right of the monitor's left edge.
// - Lifecycle: constructed (no window) -> created modally or modeless -> closed (own buttons, Close,
//   WM_CLOSE, foreign activation while modeless) -> window destroyed -> final step (owner or self-delete).
//   During a modal run the final step waits until the modal loop has returned, so that neither the loop nor
//   the caller touches a freed object.
// - Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "app/shell/vesku.h"
#include "engine/state/share_info.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/layout/popup_layout.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace JUXGDI {
class CSkinData;
}

namespace vesku::app {

// A panel's own copy of its anchor point holds this x while it has no anchor.
inline constexpr int32_t kNoAnchor = 100000000;

class ISyncPopup : public JUX::CJuxDialogImpl<ISyncPopup>,
                   public JUX::CPPADialogBase,
                   public JUX::CAlignedWndPopupDlg<ISyncPopup>,
                   public CVeskuPopup {
public:
    explicit ISyncPopup(uint64_t shareId);
    ~ISyncPopup() override;

    // The chain (per-pixel-alpha base, dialog, form, layout root), then closing on foreign activation.
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    // The window is gone: the close handler is told (it may delete this object), else the delete flag
    // deletes it. Inside a modal run this waits until the run has returned.
    void OnFinalMessage(HWND window) override;

    // The owner's request to close the popup: nothing in the base. Subclasses end their dialog here
    // (usually with -1, only while the window exists) and route WM_CLOSE here too.
    void Close() override {}
    // Drawn after a panel has painted its frame; nothing in the base.
    virtual void PaintOverlay(JUXGDI::SkinPaintSurface& /*surface*/) {}

    // CVeskuPopup. A null owner also sets the delete flag: an ownerless popup deletes itself.
    void SetCloseHandler(IPopupOwner* owner) override;
    // Runs the dialog modally over `owner` (null: the desktop); the end code, -1 when it cannot be made.
    int RunModal(HWND owner, int showCommand) override;
    // A modeless popup over `owner`; panels override this with their modeless run.
    bool CreateModeless(HWND owner) override;
    bool IsLive() const override;
    void MarkClosed() override { m_markedClosed = true; }
    // Shows the layout root, restores the window and brings it to the foreground.
    void ShowAndActivate() override;

    uint64_t ShareId() const { return m_shareId; }
    IPopupOwner* CloseHandler() const { return m_closeHandler; }
    bool DeleteFlag() const { return m_deleteSelf; }
    void SetDeleteFlag(bool deleteSelf) { m_deleteSelf = deleteSelf; }
    bool MarkedClosed() const { return m_markedClosed; }

protected:
    // Ends the dialog with `result` while its window exists (the usual Close override).
    void EndIfLive(int result);
    // The cases a popup's own message map ends with: WM_CLOSE closes the popup through its own Close,
    // WM_NOTIFY is answered 0 (nothing a popup acts on reaches it as a notification). True, with `result`
    // set, when `message` was one of them.
    bool HandleCloseAndNotify(UINT message, LRESULT& result);
    // A command from `cancel`, or from Enter or Escape with no button focused (no control window): closes
    // the popup through its own Close. True when it did.
    bool CloseOnCancel(HWND control, HWND cancel);

private:
    void RunFinalStep();

    uint64_t m_shareId;
    IPopupOwner* m_closeHandler = nullptr;
    bool m_deleteSelf = false;
    bool m_markedClosed = false;
    bool m_inModalRun = false;
    bool m_finalPending = false;
};

// Where PlaceAtAnchor puts a panel of `size` for point `point` and anchor height `anchorHeight` on a
// monitor whose full rectangle is `monitor` (null: no monitor; nothing is placed).
struct AnchorPlacement {
    POINT topLeft{0, 0};
    int32_t arrowOffset = 0;
    bool below = true;
};
std::optional<AnchorPlacement> ComputeAnchorPlacement(POINT point, int32_t anchorHeight, SIZE size,
                                                      const RECT* monitor);

// Paints a callout's frame over `rect`: the left and right halves split at the arrow (offset > 0 from the
// left edge, < 0 from the right edge, 0 centred), the "Down" halves when the callout hangs below its point.
void PaintCalloutHalves(JUXGDI::SkinPaintSurface& surface, const JUXGDI::CSkinData& skin, const RECT& rect,
                        int32_t arrowOffset, bool below);

class ISyncPanel : public ISyncPopup {
public:
    ISyncPanel(uint64_t shareId, bool plainFrame);

    // The share's refreshed record: each panel copies what it shows and refreshes its content.
    virtual void UpdateShare(const ShareInfo& share) = 0;
    // The engine answered a join (6003) or leave (6004) of the panel's share; only the device panel
    // waits for one.
    virtual void OnJoinOrLeaveAnswered(bool /*success*/) {}

    // Step 1 of the chain, the popup's map, then the frame skin at WM_INITDIALOG and the frame painting.
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    // Stores the point and moves the window next to it (see the model); a window whose monitor cannot be
    // found keeps its position.
    using CVeskuPopup::PlaceAtAnchor;
    void PlaceAtAnchor(POINT anchor, int32_t anchorHeight);
    // The modeless run: not modal, created over `owner` (WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU) with the
    // show value, shown through the show-state message, then placed at the panel's anchor when it has one.
    HRESULT RunModeless(HWND owner, int show);
    bool CreateModeless(HWND owner) override;
    // The panel's own anchor (x kNoAnchor: none) and the anchor height it is placed with.
    void SetAnchor(POINT anchor) override { m_anchor = anchor; }
    void SetAnchorHeight(int32_t height) { m_anchorHeight = height; }
    bool HasAnchor() const { return m_anchor.x != kNoAnchor; }
    POINT Anchor() const { return m_anchor; }

    // The plain frame's background, or the callout's self-painting mode.
    void ApplyFrameSkin();
    // Paints the frame over `rect` (the client area) and then the overlay.
    void DrawCallout(JUXGDI::SkinPaintSurface& surface, const RECT& rect);

    int32_t ArrowOffset() const { return m_arrowOffset; }
    bool PlacedBelow() const { return m_below; }
    POINT AnchorPoint() const { return m_anchorPoint; }
    bool PlainFrame() const { return m_plainFrame; }

protected:
    int32_t m_arrowOffset = 0;
    bool m_below = true;
    POINT m_anchorPoint{0, 0};
    bool m_plainFrame;
    bool m_versionsFlag = false;  // the versions panel's
    POINT m_anchor{kNoAnchor, 0};
    int32_t m_anchorHeight = 0;
};

}  // namespace vesku::app
