/*
 * Shows what one share is transferring in a small window that repaints as little as it can. The
 * poll timer, the engine's answers and share updates all end in RefreshDevices, which reads the
 * share model, rebuilds the device picture, moves the icon and name windows and then fills the
 * texts and file rows. Animation steps only advance the segments. Both paths record the overlay's
 * look before a change and compare it afterwards, so that just the differing parts are
 * invalidated; PaintOverlay then draws the ellipse and the lines.
 */
#include "app/windows/popups/transfer_progress.h"

#include <algorithm>

#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/windows/popups/panel_rows.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "runtime/log/logger.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {

namespace {

constexpr WPARAM kPaintSelfMode = 259;
constexpr uint32_t kListOptions = JUX::kGlNotifySelf | JUX::kGlNoHScroll;
constexpr uint32_t kOpaque = 0xFFFF;
constexpr int32_t kPanelWidth = 380;

bool LogTransfers() {
    ISyncUIApp* app = GetSyncUIApp();
    return app != nullptr && app->logTransferDisplay();
}

void LogLine(const std::u16string& line) {
    // The logger may not be set yet. One load serves both the check and the call, so the two
    // cannot see different values.
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    // The line goes in as an argument and not as the format, because file names in it may contain
    // percent signs.
    JUXLog(logger, JUX_LOG_INFO, u"Quorbel", u"Vesku", u"%s", line.c_str());
}

bool SameLines(const std::vector<PictureLine>& a, const std::vector<PictureLine>& b) {
    // With both ends given for both ranges, lists of different length compare as unequal and
    // neither is read past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PictureLine& x, const PictureLine& y) {
        return x.from.x == y.from.x && x.from.y == y.from.y && x.to.x == y.to.x && x.to.y == y.to.y &&
               x.phase == y.phase;
    });
}

// The same lines between the same points, whatever their phases.
bool SameEnds(const std::vector<PictureLine>& a, const std::vector<PictureLine>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PictureLine& x, const PictureLine& y) {
        return x.from.x == y.from.x && x.from.y == y.from.y && x.to.x == y.to.x && x.to.y == y.to.y;
    });
}

// What the lines cover, with the pixel a line blends into beside it and a margin: empty without lines.
RECT LinesBox(const std::vector<PictureLine>& lines) {
    RECT box{0, 0, 0, 0};
    for (const PictureLine& line : lines) {
        // Right and bottom are exclusive, so + 3 leaves the same two spare pixels as - 2 on the
        // other side: a line from (10, 20) to (50, 20) gives {8, 18, 53, 23}.
        const RECT r{std::min(line.from.x, line.to.x) - 2, std::min(line.from.y, line.to.y) - 2,
                     std::max(line.from.x, line.to.x) + 3, std::max(line.from.y, line.to.y) + 3};
        // A box without width is replaced, not joined: joining with the initial zeros would
        // stretch the result to the panel's corner.
        if (box.right <= box.left) {
            box = r;
        } else {
            box = RECT{std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
                       std::max(box.bottom, r.bottom)};
        }
    }
    return box;
}

}  // namespace

// Copies what PaintOverlay uses of the picture, so a look taken before a change stays valid for
// the comparison after it. Anything more that PaintOverlay comes to draw belongs here too, or a
// change of it would not be repainted.
CTransferProgressDialog::OverlayLook CTransferProgressDialog::Look() const {
    return OverlayLook{m_hasPicture, m_picture.X0(), m_picture.Y0(), PanelTransfersReachable(),
                       m_picture.ActiveLines()};
}

// Picks a small repaint that still covers the change. Callers take `before` first and then change
// the picture; taken later, the look would equal the new state and nothing would be invalidated.
void CTransferProgressDialog::InvalidateChangedOverlay(const OverlayLook& before) {
    const OverlayLook after = Look();
    const bool sameFrame = before.hasPicture == after.hasPicture && before.x0 == after.x0 && before.y0 == after.y0 &&
                           before.reachable == after.reachable;
    if (sameFrame && SameLines(before.lines, after.lines)) return;
    if (!sameFrame) {
        InvalidateRect(m_hWnd, nullptr, FALSE);
        return;
    }
    // Equal ends also mean equal counts, which makes before.lines[i] valid in the loop below.
    if (SameEnds(before.lines, after.lines)) {
        // Only the segments moved: where each one was and where it is now, not the whole lines.
        for (size_t i = 0; i < after.lines.size(); ++i) {
            const PictureLine& line = after.lines[i];
            // The segment length has to be the one PaintOverlay draws with, or the boxes would not
            // match the pixels drawn.
            for (const JUXGDI::SkinRect& box : PulseLineChangedBoxes(line.from.x, line.from.y, line.to.x, line.to.y,
                                                                     before.lines[i].phase, line.phase,
                                                                     kSegmentLength)) {
                const RECT r{box.left, box.top, box.right, box.bottom};
                InvalidateRect(m_hWnd, &r, FALSE);
            }
        }
        return;
    }
    // Only the lines moved: what they covered before and what they cover now.
    for (const RECT& box : {LinesBox(before.lines), LinesBox(after.lines)}) {
        if (box.right > box.left) InvalidateRect(m_hWnd, &box, FALSE);
    }
}

CTransferProgressDialog::CTransferProgressDialog(bool plain, uint64_t shareId)
    : ISyncPanel(shareId, plain), m_height(plain ? 250 : 150) {
    m_anchorHeight = kTransferAnchorHeight;
}

CTransferProgressDialog::~CTransferProgressDialog() = default;

bool CTransferProgressDialog::CreateModeless(HWND owner) {
    if (FAILED(RunModeless(owner, SW_SHOW))) return false;
    SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return true;
}

// Also opens the panel: without a window it creates one, owned by the main window if there is an
// application object.
void CTransferProgressDialog::PlaceAtAnchor(int anchorHeight) {
    m_anchorHeight = anchorHeight;
    if (!IsLive()) {
        ISyncUIApp* app = GetSyncUIApp();
        // No placing is needed after this: OnInitDialog puts the new window at its anchor if there
        // is one.
        CreateModeless(app != nullptr ? app->GetMainWindow() : nullptr);
        return;
    }
    if (HasAnchor()) ISyncPanel::PlaceAtAnchor(m_anchor, anchorHeight);
}

void CTransferProgressDialog::UpdateShare(const ShareInfo&) {
    if (IsLive()) RefreshDevices();
}

// Creation, destruction and engine results are handled ahead of the base class. The timer,
// animation and command cases come after it and see just what the base left unhandled.
bool CTransferProgressDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                   LRESULT& result) {
    if (message == WM_INITDIALOG) {
        ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result);
        OnInitDialog();
        result = FALSE;
        return true;
    }
    if (message == WM_DESTROY) {
        // Both sources of periodic messages are stopped before the base class handles the
        // destruction, so that none goes on for a window that is going away.
        KillTimer(window, kTransferPollTimer);
        JUX::CUITimerService::Instance().StopWindowAnimations(window);
        return ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result);
    }
    if (message == kMessageEngineResult) {
        // OnEngineResult takes ownership of the packet behind lParam, so lParam must not be used
        // after this call.
        OnEngineResult(lParam);
        result = 0;
        return true;
    }
    if (ISyncPanel::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
    switch (message) {
        case WM_TIMER:
            if (wParam != kTransferPollTimer) return false;
            OnTimer();
            result = 0;
            return true;
        case JUX::kMsgAnimationStep:
            if (wParam != kTransferAnimationId) return false;
            // The counter starts at 0, so the first two steps only count and the third moves the
            // segments; from then on it swings between 1 and 2 and every second step moves them.
            // It is 0 during the move, so a step arriving nested would be counted and not move
            // them again.
            if (m_animationCounter == 2) {
                m_animationCounter = 0;
                const OverlayLook before = Look();
                m_picture.Animate();
                InvalidateChangedOverlay(before);
                m_animationCounter = 1;
            } else {
                ++m_animationCounter;
            }
            result = 0;
            return true;
        case WM_COMMAND: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            // The null test matters in the callout, which builds no header row: a command from the
            // keyboard carries no control either, and would otherwise match a close button that
            // was never made.
            const bool closeButton = control != nullptr && control == CloseButton();
            const bool escape = LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == 0;
            if (closeButton || escape) EndIfLive(-1);
            result = 0;
            return true;
        }
        default:
            return HandleCloseAndNotify(message, result);
    }
}

// Builds the panel, fills it once from the share model and starts its animation. The layout runs
// again after the refresh because the refresh sets texts and the list's size, and placing at the
// anchor comes after that pass.
void CTransferProgressDialog::OnInitDialog() {
    SetWindowTextW(m_hWnd, u"transfer progress");
    ModifyStyle(JUX::AWS_HORIZONTAL, 0);
    SendMessageW(m_hWnd, JUX::kMsgSetPaintMode, kPaintSelfMode, 0);
    SetTimer(m_hWnd, kTransferPollTimer, kTransferPollMs, nullptr);
    BuildLayout();
    // The picture's origin is the placed top of its area: place once before the first refresh.
    LayoutPass(JUX::kLayoutSizeFromLimits);
    RefreshDevices();
    LayoutPass(JUX::kLayoutSizeFromLimits);
    JUX::CUITimerService::Instance().StartAnimation(m_hWnd, kTransferAnimationId,
                                                    JUX::AnimationRecord{0, JUX::kEndlessAnimation, 0, 0});
    if (HasAnchor()) ISyncPanel::PlaceAtAnchor(m_anchor, kTransferAnchorHeight);
    if (m_plainFrame) ShowAndActivate();
    InvalidateRect(m_hWnd, nullptr, TRUE);
}

// Both forms share the same children and differ in the header row, the margins and the separator,
// which comes before the header text in the plain form and after the status in the callout.
void CTransferProgressDialog::BuildLayout() {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    const int32_t m = m_plainFrame ? 34 : 25;
    if (m_plainFrame) m_headerRow.Build(*this, RECT{34, 12, 29, 0}, RECT{8, 8, 0, 0}, RECT{0, 13, 2, 19});
    auto addSeparator = [&] {
        AddChild(&m_separator);
        Place(m_separator, CreateSkinnedSeparator(m_separator));
        // The callout's separator reaches 14 pixels further out than its texts: 25 - 14 = 11. In
        // the plain form both use 34.
        const int32_t l = m_plainFrame ? m : m - 14;
        m_separator.SetMargins(l, 10, l, 9);
    };
    if (m_plainFrame) addSeparator();
    AddChild(&m_header);
    Place(m_header, CreateSkinnedStatic(m_header, u"Sync in progress", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_header.m_wnd.m_hWnd, TextStyle::kPageContentBold);
    m_header.SetMargins(m, m_plainFrame ? 0 : 35, m, 7);
    AddChild(&m_status);
    Place(m_status, CreateSkinnedStatic(m_status, u"", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_status.m_wnd.m_hWnd, TextStyle::kPageContent);
    m_status.SetMargins(m, 0, m, 0);
    if (!m_plainFrame) addSeparator();
    // Reserves space without creating a window for it: PaintOverlay draws the ellipse and lines,
    // and SyncDevice places the icons and names by hand.
    AddChild(&m_pictureArea);
    m_pictureArea.SetMargins(20, 15, 40, 15);
    AddChild(&m_list);
    std::vector<JUXGDI::SkinStateDrawInfo> looks;
    std::vector<JUXGDI::SkinPtr<JUXGDI::CSkinImage>> images;
    if (skin != nullptr) {
        looks = {skin->SyncDeviceList, skin->SyncTextTransferListNameBold, skin->SyncTextTransferListNameNormal,
                 skin->SyncTextDeviceListNameOffline};
        images = {skin->SyncTransferArrows};
    }
    CreatePanelList(m_list, kListOptions, skin != nullptr ? &skin->SyncTransferProgressListBk : nullptr,
                    std::move(looks), std::move(images));
    m_list.SetMargins(m, 0, m, 40);
    if (m_plainFrame) AddFrameOptions(m_hWnd, JUX::kFrameClientIsCaption);
    // Asks for the share's computers right away, so that the first answer does not have to wait
    // for the sixth tick.
    PanelGetShareClients(m_hWnd, ShareId());
}

void CTransferProgressDialog::OnTimer() {
    // Ticks 1 to 5 only count; the sixth makes 6 > 5 true and starts over at 0, which at 200 ms a
    // tick is a request every 1.2 seconds.
    if (++m_ticks > 5) {
        m_ticks = 0;
        PanelGetShareClients(m_hWnd, ShareId());
    }
    RefreshDevices();
}

void CTransferProgressDialog::OnEngineResult(LPARAM lParam) {
    // Owned from the start, so that the early returns below delete the packet as well.
    std::unique_ptr<COMResultPacket> packet(reinterpret_cast<COMResultPacket*>(lParam));
    if (packet == nullptr || packet->code != kEngineCallGetShareClients || packet->result != ER_Success ||
        packet->clients == nullptr) {
        return;
    }
    CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId());
    if (vesku == nullptr) return;
    vesku->SetShareClients(*packet->clients);
    // Shows the new list without waiting for the next tick. The first answer brings the texts too,
    // since a refresh without clients stops before them.
    RefreshDevices();
}

void CTransferProgressDialog::ApplySize() {
    SetPlacement(JUX::CAWPlacement{{kPanelWidth, m_height}, {0, 0}, 1});
    SendMessageW(m_hWnd, JUX::kMsgSetShape, 0, 0);
    // The size is read back, not taken from the constants, since ApplySizeIfChanged compares it
    // with what the window really has.
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    m_appliedSize = SIZE{r.right - r.left, r.bottom - r.top};
}

void CTransferProgressDialog::ApplySizeIfChanged(bool changed) {
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    // m_appliedSize starts at {-1, -1}, which no window has, so the first call applies the size
    // whatever `changed` says. Later, a size set by someone else leads to a new pass here.
    if (changed || r.right - r.left != m_appliedSize.cx || r.bottom - r.top != m_appliedSize.cy) ApplySize();
}

void CTransferProgressDialog::RefreshDevices() {
    if (!IsLive()) return;
    const OverlayLook before = Look();
    uint64_t hostId = 0;
    const bool engine = PanelHostId(&hostId);
    const bool log = LogTransfers();
    CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId());
    std::vector<ShareClientInfo> clients;
    if (vesku != nullptr) clients = vesku->GetShareClients();
    // Without a list there is no picture to make, so the request is repeated at each refresh until
    // one arrives. The size is still checked, which also gives a panel opened this early its first
    // size.
    if (vesku == nullptr || clients.empty()) {
        PanelGetShareClients(m_hWnd, ShareId());
        ApplySizeIfChanged(false);
        return;
    }
    if (engine) {
        PictureInputs inputs;
        inputs.hostId = hostId;
        inputs.clients = std::move(clients);
        vesku->GetTransferPeers(&inputs.uploads, &inputs.downloads);
        inputs.hasStorage = vesku->GetShareInfo().HasStorage;
        inputs.pictureTop = m_pictureArea.Rect().top;
        const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
        if (skin != nullptr && skin->SyncTransferProgressEllipse) {
            inputs.ellipseWidth = skin->SyncTransferProgressEllipse->cellWidth;
            inputs.ellipseHeight = skin->SyncTransferProgressEllipse->height;
        }
        m_hasPicture = m_picture.Refresh(std::move(inputs), log ? DevicePicture::LogSink(LogLine) : nullptr);
        // The windows follow once the picture is complete: making or moving them may paint the panel.
        const std::set<int32_t> changed = m_picture.TakeChanged();
        // Items are passed on even when unchanged, because their visibility is applied each time;
        // `changed` only decides whether image, text and place are set again.
        auto sync = [&](int32_t index, const DeviceState& item) { SyncDevice(index, item, changed.count(index) != 0); };
        sync(kLocalItem, m_picture.Local());
        sync(kCloudItem, m_picture.Cloud());
        sync(kMoreItem, m_picture.More());
        for (size_t i = 0; i < m_picture.Others().size(); ++i) {
            sync(static_cast<int32_t>(i), m_picture.Others()[i]);
        }
    }
    // Runs without the engine too: texts and rows come from the share model and need no host id.
    ApplySizeIfChanged(RefreshTransfers());
    InvalidateChangedOverlay(before);
}

// Finds the windows of a picture item and adds entries up to a new index: asking for 2 in an empty
// list makes 0, 1 and 2, with no windows in them yet. Entries are held by pointer so that they
// keep their address when the vector grows, as SyncDevice holds references into them. A negative
// index other than the fixed items gives null.
CTransferProgressDialog::DeviceWindows* CTransferProgressDialog::WindowsOf(int32_t index) {
    if (index == kLocalItem) return &m_local;
    if (index == kCloudItem) return &m_cloud;
    if (index == kMoreItem) return &m_more;
    if (index < 0) return nullptr;
    while (m_others.size() <= static_cast<size_t>(index)) m_others.push_back(std::make_unique<DeviceWindows>());
    return m_others[static_cast<size_t>(index)].get();
}

HWND CTransferProgressDialog::DeviceIcon(int32_t index) const {
    auto* self = const_cast<CTransferProgressDialog*>(this);
    // Indexes past the end are caught first, since WindowsOf would add entries for them and a view
    // must not change the panel. With two entries, index 2 gives null.
    DeviceWindows* windows =
        index >= 0 && static_cast<size_t>(index) >= m_others.size() ? nullptr : self->WindowsOf(index);
    return windows != nullptr ? windows->icon.m_wnd.m_hWnd : nullptr;
}

HWND CTransferProgressDialog::DeviceName(int32_t index) const {
    auto* self = const_cast<CTransferProgressDialog*>(this);
    DeviceWindows* windows =
        index >= 0 && static_cast<size_t>(index) >= m_others.size() ? nullptr : self->WindowsOf(index);
    return windows != nullptr ? windows->name.m_wnd.m_hWnd : nullptr;
}

void CTransferProgressDialog::SyncDevice(int32_t index, const DeviceState& item, bool force) {
    if (!IsLive()) return;
    DeviceWindows* windows = WindowsOf(index);
    if (windows == nullptr) return;
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    // References into the entry, so the handles created below are kept there and found again by
    // the next refresh.
    HWND& icon = windows->icon.m_wnd.m_hWnd;
    HWND& name = windows->name.m_wnd.m_hWnd;
    if (icon == nullptr) {
        // The items are children of the panel but no part of its layout: they are placed by hand.
        icon = CreateWindowExW(0, u"JUX_VESKU_Static", u"", WS_CHILD | SS_BITMAP, 0, 0, 0, 0, m_hWnd, nullptr, nullptr,
                               nullptr);
        if (skin != nullptr) {
            SendMessageW(icon, JUX::kMsgSetImageList, 0,
                         reinterpret_cast<LPARAM>(skin->SyncTransferProgressItems.get()));
        }
        SendMessageW(icon, JUX::kMsgSetImageIndex, static_cast<WPARAM>(item.info.image), 0);
        name = CreateWindowExW(0, u"JUX_VESKU_Static", ShortDeviceName(item.info.name).c_str(),
                               WS_CHILD | SS_LEFTNOWORDWRAP, 0, 0, 0, 0, m_hWnd, nullptr, nullptr, nullptr);
        ApplySkinTextStyle(name, TextStyle::kPageContent);
        // New windows have no size or place yet, so they take the same steps as a changed item.
        force = true;
    }
    if (force) {
        SendMessageW(icon, JUX::kMsgSetImageIndex, static_cast<WPARAM>(item.info.image), 0);
        SetWindowTextW(name, ShortDeviceName(item.info.name).c_str());
        JUX::CAWSizeLimits limits;
        SendMessageW(icon, JUX::kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
        const int32_t w = limits.minWidth;
        const int32_t h = limits.minHeight;
        // The far edges add the full size to the near ones, so an odd size loses no pixel: a width
        // of 33 around x = 100 goes from 84 to 117.
        const RECT iconRect{item.centre.x - w / 2, item.centre.y - h / 2, item.centre.x - w / 2 + w,
                            item.centre.y - h / 2 + h};
        MoveWindow(icon, iconRect.left, iconRect.top, w, h, TRUE);
        JUX::CAWSizeLimits nameLimits;
        SendMessageW(name, JUX::kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&nameLimits));
        const int32_t nw = nameLimits.minWidth;
        const int32_t nh = nameLimits.minHeight;
        MoveWindow(name, item.centre.x - nw / 2, iconRect.bottom, nw, nh, TRUE);
        RedrawWindow(name, nullptr, nullptr, RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
    }
    // SW_SHOWNA shows a window without activating it, so polls do not pull the focus.
    const int show = item.visible ? SW_SHOWNA : SW_HIDE;
    ShowWindow(icon, show);
    ShowWindow(name, show);
}

bool CTransferProgressDialog::RefreshTransfers() {
    CVesku* vesku = DataProvider::Instance()->FindVesku(ShareId());
    if (vesku == nullptr) return false;
    const TransferCounters counters = vesku->GetTransferCounters();
    if (LogTransfers()) {
        TJUXStringW line;
        line.Format(u"TPDL Transfer counters, UP: %llu files (%llu bytes), DOWN: %llu files (%llu bytes)",
                    static_cast<unsigned long long>(counters.uploadCount),
                    static_cast<unsigned long long>(counters.uploadBytes),
                    static_cast<unsigned long long>(counters.downloadCount),
                    static_cast<unsigned long long>(counters.downloadBytes));
        LogLine(std::u16string(line.CStr(), line.GetLength()));
    }
    // Taking the list marks it as read, so it is taken once per refresh and shared by the texts
    // and the rows.
    const auto files = vesku->TakeFileProgress();
    bool changed = false;
    // A static repaints on every new text, the same one included.
    auto setText = [&](HWND window, const std::u16string& text) {
        if (WindowText(window) == text) return;
        SetWindowTextW(window, text.c_str());
        changed = true;
    };
    if (StatusWindow() != nullptr) {
        const TransferTexts texts = MakeTransferTexts(vesku->GetShareInfo().Name, counters, files);
        setText(HeaderWindow(), texts.header);
        setText(StatusWindow(), texts.status);
    }
    // MakeFileRows is given m_rowsShown to update, so the old count is kept first to notice
    // growth.
    const int32_t rowsBefore = m_rowsShown;
    const std::vector<FileRow> rows = MakeFileRows(files, &m_rowsShown);
    HWND list = ListWindow();
    SendMessageW(list, JUX::kGlSetRowCount, static_cast<WPARAM>(m_rowsShown), 0);
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    // Rows are built with this look. When its address changes, the remembered rows are dropped
    // below so that they are all sent again, even with the same files.
    const JUXGDI::SkinProgressDrawInfo* bar = skin != nullptr ? &skin->GroupListProgress : nullptr;
    // The first refresh gives the list its size and layout even without rows.
    if (bar != m_sentBar || !m_listGiven) m_sentRows.clear();
    m_sentBar = bar;
    bool rowsChanged = m_rowsShown != rowsBefore || !m_listGiven;
    m_listGiven = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (LogTransfers() && !rows[i].name.empty()) {
            TJUXStringW line;
            line.Format(u"TPDL File data, name: %s, size: %llu, remaining: %llu", rows[i].name.c_str(),
                        static_cast<unsigned long long>(rows[i].size),
                        static_cast<unsigned long long>(rows[i].size - rows[i].done));
            LogLine(std::u16string(line.CStr(), line.GetLength()));
        }
        // A row given again is built, measured and repainted again: only a changed one is sent.
        if (i < m_sentRows.size() && m_sentRows[i] == rows[i]) continue;
        SetListRow(list, static_cast<int32_t>(i), MakeFileRow(rows[i], bar));
        rowsChanged = true;
    }
    // Stored after the loop, because the loop compares with the rows of the previous refresh.
    m_sentRows = rows;
    if (rowsChanged) {
        // The height is 20 pixels a row: three rows give 60, five give 100. The layout request
        // comes after both the rows and the size, so that one pass covers them.
        SIZE maxSize{1000, 20 * std::min(m_rowsShown, kMaxFileRows)};
        SendMessageW(list, JUX::kGlSetMaxSize, 0, reinterpret_cast<LPARAM>(&maxSize));
        // The list's layout repaints all of it.
        SendMessageW(list, JUX::kGlLayout, 0, 0);
    }
    return changed || rowsChanged;
}

void CTransferProgressDialog::PaintOverlay(JUXGDI::SkinPaintSurface& surface) {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (skin == nullptr || !m_hasPicture) return;
    if (const JUXGDI::CSkinImage* ellipse = skin->SyncTransferProgressEllipse.get()) {
        JUXGDI::DrawSkinImageCellAt(surface, *ellipse, 0, m_picture.X0(), m_picture.Y0(), kOpaque);
    }
    // While transfers cannot be reached the ellipse stays and only the lines go. The lines are
    // drawn last, so they lie over the ellipse.
    if (!PanelTransfersReachable()) return;
    for (const PictureLine& line : m_picture.ActiveLines()) {
        DrawPulseLine(surface, m_luminance, line.from.x, line.from.y, line.to.x, line.to.y, line.phase, kSegmentLength);
    }
}

CVeskuPopup* MakeTransferProgressPopup(const VeskuPopupRequest& request) {
    // Both forms need the share's id, so a request without a share makes nothing, whatever its
    // kind.
    if (request.share == nullptr) return nullptr;
    switch (request.kind) {
        case VeskuPopupKind::kTransferPopup:
            return new CTransferProgressDialog(true, request.share->ShareId);
        case VeskuPopupKind::kTransferPanel:
            return new CTransferProgressDialog(false, request.share->ShareId);
        default:
            return nullptr;
    }
}

}  // namespace vesku::app
