// The drop area of the share list page that makes a folder a vesku, and the main window's drop
// callback that lights it up while a folder is dragged anywhere over the main window.
//
// Model
// - CCreateVesku owns its window's drop target (registered at creation, revoked when the window goes)
//   and the drag-feedback popup beside the pointer. A drag whose first item is a path lights the area
//   and tells the main window (30012 with 1; 0 when the drag leaves or drops); a drop of exactly one
//   folder goes to the owner's CreateShareFromFolder, anything else posts 30025 to the main window.
// - The delayed hover state: a requested state applied 200 ms later (timer 1012, restarted at every
//   request), so that a drag crossing the window does not flicker the area.
// - CMainWindowDropCallback never accepts a drop itself; it raises the main window and requests the
//   delayed highlight for a single folder, and takes it back at every leave or drop.
// - GUI thread only.
#pragma once

#include <string>

#include "app/shell/app_messages.h"
#include "app/windows/controls/app_controls.h"
#include "app/windows/controls/drop_target.h"
#include "runtime/text/ref_string.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace vesku::app {

// Main window messages of the drop area: the drop area lights up (wParam 1) or not (0), sent; a drop
// held no usable folder, posted.
inline constexpr UINT_PTR kDropAreaHoverTimer = 1012;
inline constexpr UINT kDropAreaHoverDelayMs = 200;
// Where the feedback popup sits relative to the pointer.
inline constexpr int kFeedbackOffsetX = 25;
inline constexpr int kFeedbackOffsetY = -6;
// Room between the feedback popup's frame and its text.
inline constexpr int kFeedbackPaddingX = 6;
inline constexpr int kFeedbackPaddingY = 3;
// The border's dashes: drawn for 8 pixels of every 11, at alpha 128.
inline constexpr int kDashOn = 8;
inline constexpr int kDashPeriod = 11;
inline constexpr uint32_t kDashAlpha = 128;

// What the drop area asks of its page.
class ICreateVeskuOwner {
public:
    virtual void CreateShareFromFolder(const TJUXStringW& path) = 0;

protected:
    ~ICreateVeskuOwner() = default;
};

// The feedback popup's painter. The popup is a top-level window: nothing beneath it paints its
// background, so it paints its own (the area's drag-hover colours, a one-pixel frame, the text centred)
// and shows the same over any window or desktop.
class CDropFeedbackLook : public JUX::CWindowSubclass {
public:
    static void Paint(HWND window, JUXGDI::SkinPaintSurface& surface);

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
};

class CCreateVesku : public JUX::CAlignedWnd, public JUX::CWindowSubclass, public IDNDDropTargetCallback {
public:
    explicit CCreateVesku(ICreateVeskuOwner* owner = nullptr) : m_owner(owner) {}
    ~CCreateVesku() override;
    HWND GetHwnd() const override { return m_hWnd; }

    // Creates the window under the item's parent and registers the drop target.
    HWND Create();
    // Requests the hover look, applied when timer 1012 fires 200 ms after the last request.
    void SetDelayedHover(bool on);
    bool DragHover() const { return m_dragHover; }
    HWND FeedbackPopup() const { return m_feedback; }
    const std::u16string& DisplayName() const { return m_displayName; }

    bool OnDragEnter(IDataObject* data, DWORD keyState, POINTL point) override;
    bool OnDragOver(DWORD keyState, POINTL point) override;
    void OnDragLeave() override;
    bool OnDrop(IDataObject* data, DWORD keyState, POINTL point) override;

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void OnSubclassedWindowGone(HWND window) override;

private:
    void Paint(JUXGDI::SkinPaintSurface& surface);
    void NotifyParent(UINT code);
    void TellMainWindow(bool hover);
    void CloseFeedback();
    void ShowFeedback(POINT at);
    void Repaint();

    ICreateVeskuOwner* m_owner;
    bool m_registered = false;
    bool m_dragHover = false;
    bool m_requestedHover = false;
    UINT_PTR m_timer = 0;
    std::u16string m_displayName;
    HWND m_feedback = nullptr;
    CDropFeedbackLook m_feedbackLook;
};

// Paints the drop area's dashed border one pixel inside `rect` (painter coordinates) in `color` at
// alpha 128.
void DrawDashedBorder(JUXGDI::SkinPaintSurface& surface, const JUXGDI::SkinRect& rect, uint32_t color);

class CMainWindowDropCallback : public IDNDDropTargetCallback {
public:
    CMainWindowDropCallback() = default;
    ~CMainWindowDropCallback();
    CMainWindowDropCallback(const CMainWindowDropCallback&) = delete;
    CMainWindowDropCallback& operator=(const CMainWindowDropCallback&) = delete;

    // Registers a drop target for the whole main window; false when the registration failed.
    bool Register(HWND mainWindow);
    void Revoke();
    // The share list page's drop area (null while the page is not shown).
    void SetDropArea(CCreateVesku* dropArea) { m_dropArea = dropArea; }

    bool OnDragEnter(IDataObject* data, DWORD keyState, POINTL point) override;
    bool OnDragOver(DWORD, POINTL) override { return false; }
    void OnDragLeave() override;
    bool OnDrop(IDataObject* data, DWORD keyState, POINTL point) override;
    bool WantsLeaveAlways() override { return true; }

private:
    HWND m_window = nullptr;
    CCreateVesku* m_dropArea = nullptr;
};

}  // namespace vesku::app
