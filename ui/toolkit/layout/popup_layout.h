// Layout wrappers: the leaf that wraps one child window and the layout root of a popup dialog.
//
// Model
// - CAlignedWndDlgItem<T>: a leaf node (visible, enabled) that owns its window object T (anything with
//   an `m_hWnd`); the node's window is T's.
// - CAlignedWndPopupRoot: a container whose window is the dialog itself. Its message handler
//   (ProcessLayoutMessage, part of the dialog's chain) sizes the dialog to its content, keeps the
//   height equal to the height needed for the width, holds the user's border drags within the size
//   limits, places the dialog once (centred, at a point, against an anchor window or in the corner of
//   a work area) and keeps it on screen. The root never moves or shows the dialog through the layout
//   protocol: it sizes and moves it with SetWindowPos itself.
// - CAlignedWndPopupDlg<T>: the root for dialog class T, which derives from it and has an `m_hWnd`.
// - States of a dialog's root: constructed (placement pending) -> first pass with sizing (placed) ->
//   later passes (resize only; keep-on-screen may move it). WM_NCCREATE returns to the first state.
// - Threads: GUI thread only; no locks.
#pragma once

#include "platform/gui/controls/dialog.h"
#include "platform/gui/window/window_types.h"
#include "ui/toolkit/layout/aligned_wnd.h"

namespace JUX {

// Placement flags of a popup root.
inline constexpr uint32_t kPlaceLeft = 0x1;
inline constexpr uint32_t kPlaceHCenter = 0x2;
inline constexpr uint32_t kPlaceRight = 0x4;
inline constexpr uint32_t kPlaceTop = 0x10;
inline constexpr uint32_t kPlaceVCenter = 0x20;
inline constexpr uint32_t kPlaceBottom = 0x40;
inline constexpr uint32_t kPlaceAtPoint = 0x100;
inline constexpr uint32_t kPlaceWorkAreaCorner = 0x1000;  // bottom-right corner of the anchor's work area

// Flags of a layout pass (kMsgLayoutPass wParam).
inline constexpr uint32_t kLayoutSizeFromLimits = 0x1;
inline constexpr uint32_t kLayoutKeepOnScreen = 0x2;
inline constexpr uint32_t kLayoutPlace = 0x4;
inline constexpr uint32_t kLayoutNotifyMove = 0x8;  // kMsgMovingOnScreen before a keep-on-screen move

// Size constraints a dialog sets on its root; 0 = none.
struct CAWPlacement {
    SIZE minSize{0, 0};
    SIZE maxSize{0, 0};
    uint8_t heightIndependent = 1;
};

// A plain window for CAlignedWndDlgItem.
struct CPlainWindow {
    HWND m_hWnd = nullptr;
};

template <class T>
class CAlignedWndDlgItem : public CAlignedWnd {
public:
    CAlignedWndDlgItem() : CAlignedWnd(AWS_VISIBLE | AWS_ENABLED) {}
    HWND GetHwnd() const override { return m_wnd.m_hWnd; }

    T m_wnd;
};

class CAlignedWndPopupRoot : public CAlignedWndCont {
public:
    CAlignedWndPopupRoot() : CAlignedWndCont(AWS_VISIBLE | AWS_ENABLED) {}

    // Takes the configured sizes, forgets the saved size and runs a sizing pass (kMsgLayoutPass 1
    // sent to the dialog).
    void SetPlacement(const CAWPlacement& placement);
    // The root's part of the dialog's message chain; true when it handled the message.
    bool ProcessLayoutMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // One layout pass with kLayout* flags.
    void LayoutPass(uint32_t flags);

    // The dialog is placed and sized through SetWindowPos only.
    void SetRect(const RECT&) override {}
    void ApplyState(uint32_t) override {}

    bool PlacementPending() const { return m_pendingPlacement; }
    bool Busy() const { return m_busy; }
    const CAWSizeLimits& ComputedLimits() const { return m_limits; }
    const CAWPlacement& Placement() const { return m_placement; }
    bool HasSavedSize() const { return m_hasSavedSize; }
    SIZE SavedSize() const { return m_savedSize; }

    uint32_t m_placementFlags = kPlaceHCenter | kPlaceVCenter;
    uint32_t m_initialLayoutFlags = kLayoutKeepOnScreen | kLayoutNotifyMove;
    POINT m_placementPoint{0, 0};
    HWND m_anchor = nullptr;  // when not a window at a pass: the dialog's owner, else the desktop

private:
    void Reset();
    void SizeFromLimits(HWND dialog);
    void PlaceInitially(HWND dialog);
    void KeepOnScreen(HWND dialog, uint32_t flags);
    void OnSize(HWND dialog, LPARAM lParam);
    void OnSizing(UINT edge, RECT* rect);

    bool m_pendingPlacement = true;
    bool m_busy = false;
    CAWSizeLimits m_limits;
    CAWPlacement m_placement;
    SIZE m_savedSize{0, 0};
    bool m_hasSavedSize = false;
};

// The layout root of dialog class T (which derives from it and has an `m_hWnd`).
template <class T>
class CAlignedWndPopupDlg : public CAlignedWndPopupRoot {
public:
    HWND GetHwnd() const override { return static_cast<const T*>(this)->m_hWnd; }
};

}  // namespace JUX
