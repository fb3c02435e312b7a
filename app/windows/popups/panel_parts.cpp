/*
 * Routes what the panels ask of the application and builds the window pieces they have in common.
 * Each request goes to the matching member of the shared service set when that is filled,
 * otherwise to the engine or the web-call thread, so tests can step in for both. Layout items
 * report their size limits when asked, and the header row and the group list create their windows
 * inside such items. Frame state and list options are changed by altering a copy of the current
 * record and sending it back.
 */
#include "app/windows/popups/panel_parts.h"

#include <algorithm>
#include <atomic>

#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {

namespace {
PanelServices g_services;
// PanelPostWebCall loads this once, so its null test and its call see the same pointer even if
// another is stored in between.
std::atomic<HTTPSCalls*> g_webCalls{nullptr};
}  // namespace

void SetPanelServices(PanelServices services) { g_services = std::move(services); }
void SetPanelWebCalls(HTTPSCalls* calls) { g_webCalls.store(calls); }
PanelServices& GetPanelServices() { return g_services; }

void PanelGetShareClients(HWND reply, uint64_t shareId) {
    if (g_services.getShareClients) {
        g_services.getShareClients(reply, shareId);
    } else {
        PostGetShareClients(reply, shareId);
    }
}

// When the engine is absent `hostId` is not written, so the caller must test the result before
// using it.
bool PanelHostId(uint64_t* hostId) {
    if (g_services.hostId) return g_services.hostId(hostId);
    IFSGUI* engine = GetAppGUIInterface();
    if (engine == nullptr) return false;
    *hostId = engine->GetHostId();
    return true;
}

bool PanelTransfersReachable() {
    if (g_services.transfersReachable) return g_services.transfersReachable();
    IFSGUI* engine = GetAppGUIInterface();
    if (engine == nullptr) return false;
    ISyncUIApp* app = GetSyncUIApp();
    // Blocked syncing counts as reachable before the connection is looked at, so the answer is
    // true even while disconnected; without an engine it is already false above.
    if (app != nullptr && app->IsSyncBlocked()) return true;
    return DataProvider::Instance()->IsConnected() && IsEngineStateNetworkReady(engine->GetEngineStatus().state);
}

void PanelPostWebCall(const HTTPSParams& request) {
    if (g_services.postWebCall) {
        g_services.postWebCall(request);
    } else if (HTTPSCalls* calls = g_webCalls.load()) {
        calls->Post(&request);
    }
}

// The window's own limits come first, a fixed size replaces them, and minimumHeight is applied
// last so that it wins. With fixed.cy 20 and minimumHeight 30 the minimum rises from 20 to 30 and
// the maximum follows to 30; a maximum of 0 is left alone.
bool CFixedItem::GetSizeLimits(JUX::CAWSizeLimits& limits) {
    const bool answered = CWindowItem::GetSizeLimits(limits);
    if (fixed.cx > 0) limits.minWidth = limits.maxWidth = fixed.cx;
    if (fixed.cy > 0) limits.minHeight = limits.maxHeight = fixed.cy;
    if (minimumHeight > 0) {
        limits.minHeight = std::max(limits.minHeight, minimumHeight);
        if (limits.maxHeight != 0 && limits.maxHeight < limits.minHeight) limits.maxHeight = limits.minHeight;
    }
    return answered || fixed.cx > 0 || fixed.cy > 0 || minimumHeight > 0;
}

// Equal minimum and maximum leave the layout no room to stretch or shrink the area. A 0 is stored
// as it is, where CFixedItem would keep the window's limits.
bool CAreaItem::GetSizeLimits(JUX::CAWSizeLimits& limits) {
    limits.minWidth = limits.maxWidth = m_size.cx;
    limits.minHeight = limits.maxHeight = m_size.cy;
    limits.heightIndependent = 1;
    return true;
}

void AddFrameOptions(HWND window, uint32_t options) {
    if (window == nullptr) return;
    const auto* current =
        reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(window, JUX::kMsgGetFrameState, 0, 0));
    if (current == nullptr) return;
    JUX::SkinFrameState state = *current;
    state.options |= options;
    SendMessageW(window, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&state));
}

void HeaderRow::Build(JUX::CAlignedWndCont& parent, const RECT& rowMargins, const RECT& logoMargins,
                      const RECT& closeMargins) {
    parent.AddChild(&row);
    row.m_hWeight = 1;
    row.SetMargins(rowMargins.left, rowMargins.top, rowMargins.right, rowMargins.bottom);
    row.AddChild(&logo);
    row.AddChild(&close);
    const JUXGDI::CSkinData* skin = JUXGDI::GetSkin(0);
    const JUXGDI::CSkinImage* image = skin != nullptr ? skin->SyncVeskuLogoSmallImage.get() : nullptr;
    Place(logo, CreateSkinnedImage(logo, image, 0));
    // The skin is asked for again through the logo's window, so this must follow its creation.
    // Without a skin `fixed` stays 0 by 0 and the window's own limits decide.
    skin = SkinOf(logo.m_wnd.m_hWnd);
    if (skin != nullptr) {
        const JUXGDI::SkinRect& r = skin->SyncVeskuLogoSmallRect;
        logo.fixed = SIZE{r.right - r.left, r.bottom - r.top};
    }
    logo.m_hWeight = 1;
    logo.ModifyStyle(0xFF000000u, JUX::AWS_HALIGN_CENTER | JUX::AWS_VALIGN_TOP);
    logo.SetMargins(logoMargins.left, logoMargins.top, logoMargins.right, logoMargins.bottom);
    Place(close, CreateSkinnedImageButton(close, true));
    close.ModifyStyle(0xF0000000u, JUX::AWS_VALIGN_TOP);
    close.SetMargins(closeMargins.left, closeMargins.top, closeMargins.right, closeMargins.bottom);
}

HWND CreatePanelList(CWindowItem& item, uint32_t options, const JUXGDI::SkinBkDrawInfo* background,
                     std::vector<JUXGDI::SkinStateDrawInfo> looks,
                     std::vector<JUXGDI::SkinPtr<JUXGDI::CSkinImage>> imageLists, DWORD extraStyle, uint32_t mask) {
    HWND list = CreateWindowExW(item.GetWindowExStyle(), u"JUX_VESKU_GroupList", u"",
                                item.GetWindowStyle() | WS_CHILD | WS_VISIBLE | extraStyle, 0, 0, 1000, 1000,
                                item.GetParentHwnd(), nullptr, nullptr, nullptr);
    Place(item, list);
    if (list == nullptr) return nullptr;
    item.m_hWeight = 1;
    if (background != nullptr) SendMessageW(list, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(background));
    AddFrameOptions(list, JUX::kFrameNoScrollArrows);
    JUX::GroupListOptions record =
        *reinterpret_cast<const JUX::GroupListOptions*>(SendMessageW(list, JUX::kGlGetOptions, 0, 0));
    record.options = options;
    record.mask = mask != 0 ? mask : options;
    record.looks = std::move(looks);
    record.imageLists = std::move(imageLists);
    SendMessageW(list, JUX::kGlSetOptions, JUX::kGlChangeOptions | JUX::kGlChangeLooks | JUX::kGlChangeImageLists,
                 reinterpret_cast<LPARAM>(&record));
    return list;
}

void SetListRow(HWND list, int32_t index, const JUX::GroupListRowInfo& row) {
    SendMessageW(list, JUX::kGlSetRow, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&row));
}

std::u16string WindowText(HWND window) {
    if (window == nullptr) return {};
    const int length = GetWindowTextLengthW(window);
    // One character more than the text, since GetWindowTextW also writes a terminating null; the
    // resize below drops it again. A text of 4 characters needs a buffer of 5.
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace vesku::app

namespace vesku::app {

// Notifications sent to the list by another window, such as a child, are passed on by returning
// false. The list's own are marked handled with result 0, even when no callback is set.
bool CListNotifySink::ProcessSubclassMessage(HWND window, UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
    if (message != WM_NOTIFY || lParam == 0) return false;
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->hwndFrom != window) return false;
    if (onNotify) onNotify(*reinterpret_cast<const JUX::GroupListNotify*>(lParam));
    result = 0;
    return true;
}

}  // namespace vesku::app
