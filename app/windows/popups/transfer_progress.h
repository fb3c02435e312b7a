// The transfer progress panel: what a share moves now, as a callout at the share list or as a plain floating
// window. A header and a one-line summary, the device picture (this computer, the cloud, up to five other
// computers with travelling segments on the lines of those that transfer) and up to five file rows.
//
// Model
// - Polls: timer 1 every 200 ms refreshes from the share model; every sixth tick asks the engine for the
//   share's computers again (6008). The picture's segments advance on every second animation step.
// - Until the share's first client list has arrived (or while the share is gone) a refresh only asks for
//   the list again: header and status keep their texts.
// - Without the engine's interface (no host id) the panel shows header and status only, no picture.
// - The file list only grows, up to five rows; rows left over are shown empty.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/windows/controls/pulse_line.h"
#include "app/windows/popups/panel_parts.h"
#include "app/windows/popups/panel_rows.h"
#include "app/windows/popups/sync_popup.h"
#include "app/windows/popups/transfer_devices.h"

namespace vesku::app {

inline constexpr UINT_PTR kTransferPollTimer = 1;
inline constexpr UINT kTransferPollMs = 200;
inline constexpr UINT kTransferAnimationId = 10;
inline constexpr int32_t kTransferAnchorHeight = 14;

class CTransferProgressDialog : public ISyncPanel {
public:
    CTransferProgressDialog(bool plain, uint64_t shareId);
    ~CTransferProgressDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void UpdateShare(const ShareInfo& share) override;
    void PaintOverlay(JUXGDI::SkinPaintSurface& surface) override;
    void Close() override { EndIfLive(-1); }
    // The callout: made over the main window, top-most, then placed at its anchor.
    bool CreateModeless(HWND owner) override;
    void PlaceAtAnchor(int anchorHeight) override;
    using ISyncPanel::PlaceAtAnchor;

    // Views for tests and screenshots.
    const DevicePicture& Picture() const { return m_picture; }
    int32_t RowsShown() const { return m_rowsShown; }
    HWND HeaderWindow() const { return m_header.m_wnd.m_hWnd; }
    HWND StatusWindow() const { return m_status.m_wnd.m_hWnd; }
    HWND ListWindow() const { return m_list.m_wnd.m_hWnd; }
    HWND CloseButton() const { return m_headerRow.close.m_wnd.m_hWnd; }
    // The device windows of item `index` of the picture (kLocalItem, kCloudItem, kMoreItem or an index).
    HWND DeviceIcon(int32_t index) const;
    HWND DeviceName(int32_t index) const;

private:
    struct DeviceWindows {
        CWindowItem icon;
        CWindowItem name;
    };

    // What the panel draws over its frame: the ellipse and the lines.
    struct OverlayLook {
        bool hasPicture = false;
        int32_t x0 = 0;
        int32_t y0 = 0;
        bool reachable = false;
        std::vector<PictureLine> lines;
    };
    OverlayLook Look() const;
    // Invalidates what changed since `before`: nothing, where the segments moved, the lines' boxes, or the
    // whole panel.
    void InvalidateChangedOverlay(const OverlayLook& before);

    void OnInitDialog();
    void BuildLayout();
    void RefreshDevices();
    // Whether any text or row changed.
    bool RefreshTransfers();
    void ApplySize();
    // The size again only after a change that may move the layout, or when the window's size is no
    // longer the one the last pass gave it: a pass re-prints the whole panel even when it places
    // everything where it was.
    void ApplySizeIfChanged(bool changed);
    void OnEngineResult(LPARAM packet);
    void OnTimer();
    DeviceWindows* WindowsOf(int32_t index);
    void SyncDevice(int32_t index, const DeviceState& item, bool force);

    HeaderRow m_headerRow;
    CWindowItem m_header;
    CWindowItem m_status;
    CWindowItem m_separator;
    CAreaItem m_pictureArea{SIZE{300, 150}};
    CWindowItem m_list;
    LuminanceTables m_luminance = MakeLuminanceTables();
    int32_t m_height;
    int32_t m_ticks = 0;
    int32_t m_animationCounter = 0;
    DevicePicture m_picture;
    DeviceWindows m_local;
    DeviceWindows m_cloud;
    DeviceWindows m_more;
    std::vector<std::unique_ptr<DeviceWindows>> m_others;
    bool m_hasPicture = false;
    int32_t m_rowsShown = 0;
    // What the list was last given, so that a poll finding the same files leaves its rows alone.
    std::vector<FileRow> m_sentRows;
    const JUXGDI::SkinProgressDrawInfo* m_sentBar = nullptr;
    bool m_listGiven = false;
    // The window's size after the last size pass; {-1, -1} before the first.
    SIZE m_appliedSize{-1, -1};
};

// The transfer kinds of the share model's popup factory: kTransferPopup (the plain form, run modally) and
// kTransferPanel (the callout); null for any other kind, so the application's factory can ask it first.
CVeskuPopup* MakeTransferProgressPopup(const VeskuPopupRequest& request);

}  // namespace vesku::app
