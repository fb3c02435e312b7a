// Pieces the transfer, public-link and versions panels share: the services they reach the rest of the
// application through (replaceable by tests), layout items of a fixed size, the plain form's header row
// (logo and close button) and the skinned group list with its options.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "app/shell/https_calls.h"
#include "app/shell/public_link_cache.h"
#include "app/windows/controls/app_controls.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/layout/popup_layout.h"

namespace vesku::app {

// What the panels ask of the application. Empty members fall back to the application's own: the engine-call
// thread for 6008, the engine's interfaces for the host id and its state.
struct PanelServices {
    // Hands a web-service request on (copied there); empty: to the call thread of SetPanelWebCalls.
    std::function<void(const HTTPSParams& request)> postWebCall;
    PublicLinkCache* linkCache = nullptr;
    // Engine call 6008 for the share, answered to the window.
    std::function<void(HWND reply, uint64_t shareId)> getShareClients;
    // This computer's id; false without the engine's interface.
    std::function<bool(uint64_t* hostId)> hostId;
    // Whether lines may be drawn: the engine exists and is connected past its network wait, or syncing is
    // paused.
    std::function<bool()> transfersReachable;
    // Whether `window` is the tray notifier's popup (a public-link callout stays open for it).
    std::function<bool(HWND window)> isNotifierPopup;
};
void SetPanelServices(PanelServices services);
// The application's web-service call thread, where the panels' requests go; null: they are dropped.
void SetPanelWebCalls(HTTPSCalls* calls);
PanelServices& GetPanelServices();
// The fallbacks above, for one call each.
void PanelGetShareClients(HWND reply, uint64_t shareId);
bool PanelHostId(uint64_t* hostId);
bool PanelTransfersReachable();
void PanelPostWebCall(const HTTPSParams& request);

// A window item whose size is fixed (0 in a dimension: the window's own limits).
class CFixedItem : public JUX::CAlignedWndDlgItem<JUX::CPlainWindow> {
public:
    bool GetSizeLimits(JUX::CAWSizeLimits& limits) override;
    SIZE fixed{0, 0};
    int32_t minimumHeight = 0;  // raises the window's own minimum
};

// An area without a window that keeps a fixed size in the layout.
class CAreaItem : public JUX::CAlignedWnd {
public:
    explicit CAreaItem(SIZE size) : JUX::CAlignedWnd(JUX::AWS_VISIBLE | JUX::AWS_ENABLED), m_size(size) {}
    bool GetSizeLimits(JUX::CAWSizeLimits& limits) override;

private:
    SIZE m_size;
};

using CWindowItem = JUX::CAlignedWndDlgItem<JUX::CPlainWindow>;

// Adds options to a window's frame state.
void AddFrameOptions(HWND window, uint32_t options);

// The plain form's header row: the small logo and the close button.
struct HeaderRow {
    JUX::CAlignedWndCont row{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    CFixedItem logo;
    CWindowItem close;
    // Builds both windows; margins of the row, the logo and the button.
    void Build(JUX::CAlignedWndCont& parent, const RECT& rowMargins, const RECT& logoMargins, const RECT& closeMargins);
};

// A skinned group list in `item` (created at 0, 0, 1000, 1000, without scroll arrows) with its options record:
// `mask` names the options `options` sets (0: exactly those in `options`; all bits: every other one cleared).
HWND CreatePanelList(CWindowItem& item, uint32_t options, const JUXGDI::SkinBkDrawInfo* background,
                     std::vector<JUXGDI::SkinStateDrawInfo> looks,
                     std::vector<JUXGDI::SkinPtr<JUXGDI::CSkinImage>> imageLists, DWORD extraStyle = 0,
                     uint32_t mask = 0);
// Replaces row `index` of the list.
void SetListRow(HWND list, int32_t index, const JUX::GroupListRowInfo& row);

std::u16string WindowText(HWND window);

}  // namespace vesku::app

namespace vesku::app {

// Receives the WM_NOTIFY a group list with the notify-to-itself option sends to its own window.
class CListNotifySink : public JUX::CWindowSubclass {
public:
    std::function<void(const JUX::GroupListNotify& notify)> onNotify;

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
};

}  // namespace vesku::app
