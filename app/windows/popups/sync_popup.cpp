/*
 * Carries popups from creation to their final step and places and paints the panels that hang from
 * a point. Messages pass through the dialog framework first, then the popup's own handling, and
 * for panels also the frame painting. When the window is gone, OnFinalMessage either runs the
 * final step at once or, during a modal run, leaves it to RunModal. That step may delete the
 * object, so no member may be touched after it. For panels, PlaceAtAnchor computes position and
 * arrow and stores the arrow, which DrawCallout later reads to split the frame.
 */
#include "app/windows/popups/sync_popup.h"

#include "app/windows/controls/app_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/process/process.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_draw_info.h"

namespace vesku::app {
namespace {

// The callout paints itself (kMsgPaintSelf) with the traits of a single-line window.
constexpr WPARAM kPaintSelfMode = 259;
// The arrow's distance from the panel's nearer edge when it is not centred.
constexpr int32_t kArrowInset = 30;
// How far the panel's edge reaches past the anchor point towards the arrow.
constexpr int32_t kArrowOverlap = 8;

}  // namespace

// ---- ISyncPopup -------------------------------------------------------------------------------------------

ISyncPopup::ISyncPopup(uint64_t shareId) : m_shareId(shareId) { SetAlphaBase(static_cast<JUX::CPPADialogBase*>(this)); }

ISyncPopup::~ISyncPopup() {
    // Whoever deletes a popup whose window still lives: the window goes first, and no final step runs for
    // an object already being destroyed.
    m_closeHandler = nullptr;
    m_deleteSelf = false;
    // With this set, OnFinalMessage only notes that a final step is pending and returns, so
    // destroying the window below cannot reach RunFinalStep.
    m_inModalRun = true;
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

bool ISyncPopup::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (JUX::CJuxDialogImpl<ISyncPopup>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
    // For WA_INACTIVE, lParam is the window being activated. It can be null; that does not count
    // as foreign, so the popup stays open.
    if (message == WM_ACTIVATE && LOWORD(wParam) == WA_INACTIVE) {
        const HWND other = reinterpret_cast<HWND>(lParam);
        DWORD process = 0;
        if (other != nullptr) GetWindowThreadProcessId(other, &process);
        const bool foreign = other != nullptr && process != GetCurrentProcessId();
        // Sent, so the close has run its course before the call returns and the window may be gone
        // by then. The lines after it use no members.
        if (foreign && !Modal()) SendMessageW(window, WM_CLOSE, 0, 0);
        result = 0;
        return false;
    }
    return false;
}

void ISyncPopup::OnFinalMessage(HWND) {
    // DoModal is still on the stack at this point, and a final step could delete the object under
    // it.
    if (m_inModalRun) {
        m_finalPending = true;
        return;
    }
    RunFinalStep();
}

void ISyncPopup::RunFinalStep() {
    // Cleared before anything else, because both paths below may end the object's life.
    m_finalPending = false;
    // A close handler takes precedence over the delete flag: with both set, the object is left to
    // the handler. With neither, it simply stays, which is what a popup on the stack needs.
    if (IPopupOwner* owner = m_closeHandler) {
        owner->OnPopupClosed(this);  // may delete this object: nothing after it
        return;
    }
    if (m_deleteSelf) delete this;
}

// A later non-null owner does not clear the delete flag, but RunFinalStep looks at the owner
// first, so the flag then has no effect.
void ISyncPopup::SetCloseHandler(IPopupOwner* owner) {
    m_closeHandler = owner;
    if (owner == nullptr) m_deleteSelf = true;
}

int ISyncPopup::RunModal(HWND owner, int showCommand) {
    // Must be set before DoModal, as the window's final message can arrive while that call is
    // still running.
    m_inModalRun = true;
    const int code = DoModal(owner != nullptr ? owner : GetDesktopWindow(), nullptr, showCommand);
    // Reset before the final step, since the object may no longer exist afterwards.
    m_inModalRun = false;
    // The window is gone by now (or was never made): hand the object on, as the very last act. A window that
    // could not be made never sends its final message, and its owner would keep a popup that never closes.
    if (m_finalPending || !IsLive()) RunFinalStep();
    // `code` is a local, so it can still be returned when the final step has deleted the object.
    return code;
}

// m_inModalRun stays false on this path, so the final step runs directly from OnFinalMessage.
bool ISyncPopup::CreateModeless(HWND owner) {
    return SUCCEEDED(JUX::CJuxDialogBase::CreateModeless(owner, nullptr, false));
}

// A stored handle alone is not enough, because it may outlive its window; IsWindow settles that.
bool ISyncPopup::IsLive() const { return m_hWnd != nullptr && IsWindow(m_hWnd); }

void ISyncPopup::ShowAndActivate() {
    // Done before the check for a window, so the layout root is marked visible even when there is
    // nothing to show yet.
    ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
    if (!IsLive()) return;
    ShowWindow(m_hWnd, SW_RESTORE);
    SetForegroundWindow(m_hWnd);
}

// Makes Close repeatable: a second request, or one before the window exists, does nothing.
void ISyncPopup::EndIfLive(int result) {
    if (IsLive()) EndDialog(result);
}

bool ISyncPopup::HandleCloseAndNotify(UINT message, LRESULT& result) {
    if (message == WM_CLOSE) {
        // Close is virtual, so the subclass chooses the end code. Answering the message here also
        // keeps it from default handling.
        Close();
    } else if (message != WM_NOTIFY) {
        return false;
    }
    result = 0;
    return true;
}

bool ISyncPopup::CloseOnCancel(HWND control, HWND cancel) {
    // A null control passes this test and closes the popup, just as the cancel button does; only a
    // different, real control is turned away.
    if (control != nullptr && control != cancel) return false;
    Close();
    return true;
}

// ---- Placement --------------------------------------------------------------------------------------------

std::optional<AnchorPlacement> ComputeAnchorPlacement(POINT point, int32_t anchorHeight, SIZE size,
                                                      const RECT* monitor) {
    if (monitor == nullptr) return std::nullopt;
    AnchorPlacement placed;
    const int32_t width = size.cx;
    const int32_t height = size.cy;
    // With a monitor bottom of 1080, a height of 200 and an anchor height of 20, a point at y 1000
    // would need 1200, so the top becomes 1000 - 200 - 20 - 8 = 772. At y 500 the panel fits and
    // its top is 492. Ending exactly on the bottom edge still counts as fitting.
    if (point.y + height > monitor->bottom) {
        placed.topLeft.y = point.y - height - anchorHeight - kArrowOverlap;
        placed.below = false;
    } else {
        placed.topLeft.y = point.y - kArrowOverlap;
        placed.below = true;
    }
    // In all three cases the arrow lands on point.x. For a width of 300 and a monitor right edge
    // of 1920: x 1500 leaves 420, so the left edge is 1470 and the offset 30; x 1700 leaves 220,
    // giving 1550 and 150; x 1850 leaves 70, giving 1580 and -30, and 1580 + 300 - 30 is 1850
    // again.
    const int32_t room = monitor->right - point.x;
    if (room > width) {
        placed.arrowOffset = kArrowInset;
        placed.topLeft.x = point.x - kArrowInset;
    } else if (room >= width / 2) {
        placed.arrowOffset = width / 2;
        placed.topLeft.x = point.x - width / 2;
    } else {
        placed.arrowOffset = -kArrowInset;
        placed.topLeft.x = point.x - width + kArrowInset;
    }
    return placed;
}

void PaintCalloutHalves(JUXGDI::SkinPaintSurface& surface, const JUXGDI::CSkinData& skin, const RECT& rect,
                        int32_t arrowOffset, bool below) {
    const int32_t width = rect.right - rect.left;
    // Turns the signed offset into a surface coordinate: in a rectangle from 0 to 300, an offset
    // of -30 puts the arrow at 270.
    const int32_t arrow = rect.left + (arrowOffset > 0   ? arrowOffset
                                       : arrowOffset < 0 ? width + arrowOffset
                                                         : width / 2);
    const JUXGDI::SkinBkDrawInfo& left = below ? skin.SyncQuotaBubbleLeftDown : skin.SyncQuotaBubbleLeft;
    const JUXGDI::SkinBkDrawInfo& right = below ? skin.SyncQuotaBubbleRightDown : skin.SyncQuotaBubbleRight;
    // Both halves use `arrow` as their common edge, so they meet without a gap or an overlap.
    JUXGDI::DrawSkinDrawInfo(surface, left, JUXGDI::SkinRect{rect.left, rect.top, arrow, rect.bottom});
    JUXGDI::DrawSkinDrawInfo(surface, right, JUXGDI::SkinRect{arrow, rect.top, rect.right, rect.bottom});
}

// ---- ISyncPanel -------------------------------------------------------------------------------------------

ISyncPanel::ISyncPanel(uint64_t shareId, bool plainFrame) : ISyncPopup(shareId), m_plainFrame(plainFrame) {
    // The panel places itself once it is sized: the first layout pass must not move it on screen.
    m_initialLayoutFlags = 0;
}

bool ISyncPanel::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    switch (message) {
        case WM_INITDIALOG:
            // The layout root answers WM_INITDIALOG itself; the frame's skin goes on whatever it said.
            ApplyFrameSkin();
            return handled;
        case JUX::kMsgPaintSelf:
            // If the base has already answered the paint message, the frame is not drawn a second
            // time.
            if (handled) return true;
            // lParam carries the surface to paint on; without one the message is still answered,
            // but nothing is drawn.
            if (lParam != 0) {
                RECT client{};
                GetClientRect(window, &client);
                DrawCallout(*reinterpret_cast<JUXGDI::SkinPaintSurface*>(lParam), client);
            }
            result = 0;
            return true;
        default:
            return handled;
    }
}

void ISyncPanel::PlaceAtAnchor(POINT anchor, int32_t anchorHeight) {
    // Stored before the checks, so AnchorPoint reports the latest request even when there is no
    // window to move. It is separate from m_anchor, which RunModeless places the panel by.
    m_anchorPoint = anchor;
    if (!IsLive()) return;
    const HMONITOR monitor = MonitorFromPoint(anchor, MONITOR_DEFAULTTONEAREST);
    if (monitor == nullptr) return;
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const SIZE size{client.right - client.left, client.bottom - client.top};
    const std::optional<AnchorPlacement> placed = ComputeAnchorPlacement(anchor, anchorHeight, size, &info.rcMonitor);
    if (!placed) return;
    // The frame is drawn around the arrow: a new arrow needs a new frame.
    if (placed->arrowOffset != m_arrowOffset || placed->below != m_below) InvalidateRect(m_hWnd, nullptr, FALSE);
    // Updated only after the comparison above, which needs the old values. InvalidateRect merely
    // marks the window, so the later paint already sees the new arrow.
    m_arrowOffset = placed->arrowOffset;
    m_below = placed->below;
    SetWindowPos(m_hWnd, nullptr, placed->topLeft.x, placed->topLeft.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER | SWP_NOCOPYBITS);
}

HRESULT ISyncPanel::RunModeless(HWND owner, int show) {
    // Set before the window exists, because the activation check asks Modal() to decide whether
    // the popup closes itself.
    SetModal(false);
    const HRESULT made = Create(owner, nullptr, nullptr, WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU, show);
    if (FAILED(made)) return made;
    // Posted, so the placement below is done before this message is handled.
    PostMessageW(m_hWnd, JUX::kMsgApplyShowState, JUX::kShowDefault, JUX::kShowCommandMask);
    if (HasAnchor()) PlaceAtAnchor(m_anchor, m_anchorHeight);
    return made;
}

bool ISyncPanel::CreateModeless(HWND owner) { return SUCCEEDED(RunModeless(owner, SW_SHOW)); }

void ISyncPanel::ApplyFrameSkin() {
    if (m_hWnd == nullptr) return;
    if (m_plainFrame) {
        const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
        if (skin != nullptr) {
            SendMessageW(m_hWnd, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&skin->SyncFloatingWindowBk));
        }
    } else {
        // In this mode the frame comes from kMsgPaintSelf, which ProcessWindowMessage passes on to
        // DrawCallout.
        SendMessageW(m_hWnd, JUX::kMsgSetPaintMode, kPaintSelfMode, 0);
    }
}

void ISyncPanel::DrawCallout(JUXGDI::SkinPaintSurface& surface, const RECT& rect) {
    // Without a window there is none to take a skin from, so skin 0 is used.
    const JUXGDI::CSkinData* skin = m_hWnd != nullptr ? SkinOf(m_hWnd) : JUXGDI::GetSkin(0);
    if (skin != nullptr) {
        if (m_plainFrame) {
            JUXGDI::DrawSkinDrawInfo(surface, skin->SyncFloatingWindowBk,
                                     JUXGDI::SkinRect{rect.left, rect.top, rect.right, rect.bottom});
        } else {
            PaintCalloutHalves(surface, *skin, rect, m_arrowOffset, m_below);
        }
    }
    // Comes last so that it lies on top of the frame, and it runs even when no skin was found.
    PaintOverlay(surface);
}

}  // namespace vesku::app
