/*
 * Shows cloud storage use as an icon with either a segmented strip or a line of text, and pops up
 * a small bubble with the figures when the pointer moves over it or clicks it. New figures come in
 * through SetQuota, which stores them, picks the state, asks for a repaint and passes the record
 * on to an open bubble, which keeps its own copy. Painting and the bubble's rules read that stored
 * state. The bubble reports the end of its window back to the bar, which frees the object later
 * from a posted message.
 */
#include "app/windows/sharelist/storage_bar.h"

#include <algorithm>

#include "app/shell/sync_ui_app.h"
#include "app/shell/ui_utilities.h"
#include "app/windows/controls/app_controls.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi_types.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_paint.h"
#include "ui/toolkit/skin/skin_painters.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {
namespace {

constexpr uint32_t kTextConnecting = 256;
constexpr uint32_t kTextCloudFull = 18;
constexpr uint32_t kTextCloudSpace = 204;
constexpr uint32_t kRowTexts[3] = {273, 115, 108};  // files, archive, available
// Sent with kMsgSetPaintMode to both the bar and the bubble, which then draw themselves in their
// kMsgPaintSelf handlers.
constexpr WPARAM kPaintSelfMode = 259;
constexpr uint32_t kOpaque = 0xFFFF;
// The bar's own note that its bubble's window is gone (posted, so the bubble is not freed from
// inside its own message).
constexpr UINT kMsgBubbleGone = WM_APP + 0x107;
// The bubble sits this far down over the bar's top edge.
constexpr int32_t kBubbleOverlap = 12;
// The state icon sits this far below the bar's top.
constexpr int32_t kIconTop = 1;
// Room between a label and its value, so that the narrowest bubble still reads as two columns.
constexpr int32_t kValueGap = 12;

std::u16string Text(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

std::u16string Plain(const TJUXStringW& text) {
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// Caps at INT64_MAX before the cast, so a size of 2^63 or more becomes the largest positive value
// instead of a negative one.
int64_t Signed(uint64_t bytes) { return static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX)); }

}  // namespace

// The order of the tests is the priority: both "full" tests come before the offline test, so a
// full cloud is reported even without a connection. A record that is known but all zero decides
// nothing and leaves the current state in place.
int ChooseStorageBarState(const QuotaRecord& quota, bool onlineOrPaused, bool anySyncing, bool anyCloudFull,
                          int current) {
    // While some share is still syncing, a cloud-full mark does not count by itself; the figures
    // below can still give the full state.
    if (anyCloudFull && !anySyncing) return kStorageFull;
    // A total of 0 has to be kept out here, because used >= 0 always holds and an empty record
    // would read as full.
    if (quota.known && quota.TotalQuotaSize != 0) {
        // Each size is below 2^64; their sum is compared without wrapping.
        const uint64_t used = quota.FileSize + quota.PreviousVersionsSize;
        // An unsigned sum that wrapped is smaller than either term. Without this test, two huge
        // sizes could add up to a small number and look like plenty of room.
        const bool wrapped = used < quota.FileSize;
        if (wrapped || used >= quota.TotalQuotaSize) return kStorageFull;
    }
    if (!onlineOrPaused) return kStorageOffline;
    if (quota.known && (quota.TotalQuotaSize != 0 || quota.FileSize != 0 || quota.PreviousVersionsSize != 0)) {
        return kStorageQuota;
    }
    return current;
}

// Both used and versions are rounded down, and free takes whatever is left, so the three widths
// add up to the full width. With width 200, total 1000, files 500 and versions 2: used is 100,
// versions is 0.4 cut to 0 and then raised to 1, and free is 99.
StorageSegments ComputeStorageSegments(int32_t width, const QuotaRecord& quota) {
    StorageSegments s;
    if (quota.TotalQuotaSize == 0 || width <= 0) return s;
    const double total = static_cast<double>(quota.TotalQuotaSize);
    const double w = static_cast<double>(width);
    // The clamp matters when the files exceed the total: the segment then stops at the bar's width
    // and leaves no room for the others.
    s.used = static_cast<int32_t>(std::clamp(w * static_cast<double>(quota.FileSize) / total, 0.0, w));
    const int32_t room = width - s.used;
    s.versions = static_cast<int32_t>(
        std::clamp(w * static_cast<double>(quota.PreviousVersionsSize) / total, 0.0, static_cast<double>(room)));
    // The minimum pixel is taken from the free part, and is given up when the files already fill
    // the bar, so the sum never passes the width.
    if (quota.PreviousVersionsSize != 0 && s.versions == 0 && room > 0) s.versions = 1;
    s.free = std::max(width - s.used - s.versions, 0);
    return s;
}

// The early return covers a wrapped sum, a used size at or above the total, and a total of 0, so
// the subtraction below cannot underflow.
uint64_t QuotaFreeSpace(const QuotaRecord& quota) {
    const uint64_t used = quota.FileSize + quota.PreviousVersionsSize;
    if (used < quota.FileSize || used >= quota.TotalQuotaSize) return 0;
    return quota.TotalQuotaSize - used;
}

// ---- CQuotaBubble ----------------------------------------------------------------------------------------

CQuotaBubble::~CQuotaBubble() {
    // Destroying the window in the destructor body means that messages sent meanwhile still find
    // this class's override and live members.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

std::u16string CQuotaBubble::TotalText() const {
    TJUXStringW text;
    FormatByteSize(&text, Signed(m_quota.TotalQuotaSize));
    return Plain(text);
}

// Row numbers follow kRowTexts: 0 files, 1 earlier versions, 2 free space. Another number formats
// nothing.
std::u16string CQuotaBubble::ValueText(int row) const {
    TJUXStringW text;
    if (row == 0) FormatByteSizeAtLeastTenth(&text, Signed(m_quota.FileSize));
    if (row == 1) FormatByteSizeAtLeastTenth(&text, Signed(m_quota.PreviousVersionsSize));
    if (row == 2) FormatByteSizeFloor(&text, Signed(QuotaFreeSpace(m_quota)));
    return Plain(text);
}

// Creates the child windows, so it needs the popup's own window and runs once, from WM_INITDIALOG.
// Texts come from the m_quota given at construction; later changes go through RefreshTexts.
void CQuotaBubble::Build(HWND window) {
    const JUXGDI::CSkinData* skin = SkinOf(window);
    AddChild(&m_header);
    m_header.SetMargins(30, 29, 30, 0);
    m_header.m_hWeight = 1;
    m_header.AddChild(&m_title);
    m_header.AddChild(&m_total);
    // The title takes the spare width, as the labels do in the rows below, which pushes the
    // figures to the right edge.
    m_title.m_hWeight = 1;
    Place(m_title, CreateSkinnedStatic(m_title, Text(kTextCloudSpace), StaticAlign::kNoWrap));
    Place(m_total, CreateSkinnedStatic(m_total, TotalText(), StaticAlign::kNoWrap));
    m_total.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_RIGHT);
    m_total.SetMargins(kValueGap, -1, -1, -1);
    ApplySkinTextStyle(m_title.m_wnd.m_hWnd, TextStyle::kPageContentBold);
    ApplySkinTextStyle(m_total.m_wnd.m_hWnd, TextStyle::kPageContentBold);
    for (int i = 0; i < 3; ++i) {
        Row& row = m_rows[i];
        AddChild(&row.line);
        // Just the last row gets the large margin of 44, which keeps the text clear of the
        // bubble's lower end.
        row.line.SetMargins(30, 5, 30, i == 2 ? 44 : 0);
        row.line.m_hWeight = 1;  // as wide as the header, so the values line up at its right edge
        row.line.AddChild(&row.swatch);
        row.line.AddChild(&row.label);
        row.line.AddChild(&row.value);
        row.label.m_hWeight = 1;
        // The three rows share one skin image, and the row number selects the part for each.
        // Without a skin a null image is passed.
        Place(row.swatch,
              CreateSkinnedImage(row.swatch, skin != nullptr ? skin->SyncQuotaBubbleImage.get() : nullptr, i));
        Place(row.label, CreateSkinnedStatic(row.label, Text(kRowTexts[i]), StaticAlign::kNoWrap));
        Place(row.value, CreateSkinnedStatic(row.value, ValueText(i), StaticAlign::kNoWrap));
        row.value.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_RIGHT);
        row.value.SetMargins(kValueGap, -1, -1, -1);
        row.label.SetMargins(kValueGap / 2, -1, -1, -1);
        ApplySkinTextStyle(row.label.m_wnd.m_hWnd, TextStyle::kPageSmallText);
        ApplySkinTextStyle(row.value.m_wnd.m_hWnd, TextStyle::kPageSmallText);
    }
}

void CQuotaBubble::RefreshTexts() {
    // The total's window exists once Build has run, so this also covers a call made before the
    // children are there.
    if (m_hWnd == nullptr || m_total.m_wnd.m_hWnd == nullptr) return;
    SetWindowTextW(m_total.m_wnd.m_hWnd, TotalText().c_str());
    for (int i = 0; i < 3; ++i) SetWindowTextW(m_rows[i].value.m_wnd.m_hWnd, ValueText(i).c_str());
    // New figures can be wider or narrower, so the shape, layout and placement steps from
    // WM_INITDIALOG are repeated in the same order.
    SendMessageW(m_hWnd, JUX::kMsgSetShape, 0, 0);
    LayoutPass(JUX::kLayoutSizeFromLimits);
    SetPlacement(JUX::CAWPlacement{{50, 30}, {0, 0}, 1});
}

void CQuotaBubble::Paint(JUXGDI::SkinPaintSurface& surface) {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (skin == nullptr) return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    // The right half starts where the left one ends and runs to the client edge, so an odd width
    // leaves no gap: 301 gives 0 to 150 and 150 to 301.
    const int32_t half = client.right / 2;
    JUXGDI::DrawSkinDrawInfo(surface, skin->SyncQuotaBubbleLeft, JUXGDI::SkinRect{0, 0, half, client.bottom});
    JUXGDI::DrawSkinDrawInfo(surface, skin->SyncQuotaBubbleRight,
                             JUXGDI::SkinRect{half, 0, client.right, client.bottom});
}

bool CQuotaBubble::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_MOUSEACTIVATE:
            // A click on the bubble must not take activation away from the window the user is
            // working in.
            result = MA_NOACTIVATE;
            return true;
        // Swallowed here so that the base popup class does not act on them.
        case WM_COMMAND:
        case WM_LBUTTONDOWN:
            result = 0;
            return true;
        case JUX::kMsgPaintSelf:
            if (lParam != 0) Paint(*reinterpret_cast<JUXGDI::SkinPaintSurface*>(lParam));
            result = 0;
            return true;
        default:
            break;
    }
    // The base class goes first; building and the owner's notice follow it, and its result is
    // returned unchanged.
    const bool handled = JUX::IPopupWithAlphaEffect::ProcessWindowMessage(window, message, wParam, lParam, result);
    if (message == WM_INITDIALOG) {
        SendMessageW(window, JUX::kMsgSetShape, 0, 0);
        SendMessageW(window, JUX::kMsgSetPaintMode, kPaintSelfMode, 0);
        Build(window);
        LayoutPass(JUX::kLayoutSizeFromLimits);
        SetPlacement(JUX::CAWPlacement{{50, 30}, {0, 0}, 1});
    } else if (message == WM_DESTROY) {
        NotifyOwner(0);
    }
    return handled;
}

// ---- CCloudProgressBar -----------------------------------------------------------------------------------

CCloudProgressBar::~CCloudProgressBar() {
    // The bubble goes first because its WM_DESTROY notifies this object, which must still be whole
    // and have its window handle at that point.
    m_bubble.reset();
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

HWND CCloudProgressBar::Create() {
    // A static control without SS_NOTIFY is transparent to the mouse, so the hover and click
    // handling depends on this style.
    HWND window = CreateSubclassedStatic(*this, *this, SS_NOTIFY);
    if (window == nullptr) return nullptr;
    if (const JUXGDI::CSkinData* skin = SkinOf(window)) {
        SendMessageW(window, JUX::kMsgSetLook, 0, reinterpret_cast<LPARAM>(&skin->SyncCloudProgressBar));
    }
    SendMessageW(window, JUX::kMsgSetPaintMode, kPaintSelfMode, 0);
    return window;
}

bool CCloudProgressBar::GetSizeLimits(JUX::CAWSizeLimits& limits) {
    const bool answered = JUX::CAlignedWnd::GetSizeLimits(limits);
    const JUXGDI::CSkinData* skin = m_hWnd != nullptr ? SkinOf(m_hWnd) : nullptr;
    const JUXGDI::CSkinImage* logo = skin != nullptr ? skin->SyncCloudLogo.get() : nullptr;
    if (logo == nullptr) return answered;
    // The bar's own limits are those of a line of text, which would cut the icon.
    limits.minHeight = std::max(limits.minHeight, kIconTop + logo->height);
    // A maximum of 0 is left alone as "no limit"; any other is raised so it never falls below the
    // new minimum. With a logo 20 high, limits of 16 and 16 become 21 and 21.
    if (limits.maxHeight != 0) limits.maxHeight = std::max(limits.maxHeight, limits.minHeight);
    return true;
}

void CCloudProgressBar::SetQuota(const QuotaRecord& quota) {
    m_quota = quota;
    ISyncUIApp* app = GetSyncUIApp();
    const bool online = app != nullptr && app->IsSyncBlocked();
    bool anySyncing = false, anyCloudFull = false;
    if (m_page != nullptr) m_page->GetShareMarks(&anySyncing, &anyCloudFull);
    // The present state goes in as the fallback, so a record that decides nothing does not make
    // the bar jump.
    m_state = ChooseStorageBarState(quota, online, anySyncing, anyCloudFull, m_state);
    if (m_hWnd != nullptr) InvalidateRect(m_hWnd, nullptr, TRUE);
    if (m_bubble) {
        // The record must be set before RefreshTexts, which formats from the bubble's own copy.
        m_bubble->SetQuota(quota);
        m_bubble->RefreshTexts();
    }
}

// Passes a message number to the parent as a WM_NOTIFY code. The header lives on the stack, which
// is fine because SendMessageW returns after the parent has handled it.
void CCloudProgressBar::NotifyParent(UINT code) {
    HWND parent = GetParent(m_hWnd);
    if (parent == nullptr) return;
    NMHDR header{m_hWnd, static_cast<UINT_PTR>(GetDlgCtrlID(m_hWnd)), code};
    SendMessageW(parent, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

void CCloudProgressBar::OpenBubble() {
    if (m_hWnd == nullptr || m_state == kStorageOffline) return;
    if (m_quota.TotalQuotaSize == 0 && m_quota.FileSize == 0 && m_quota.PreviousVersionsSize == 0) return;
    // This runs on every mouse move over the bar, so an existing bubble ends the call. One that is
    // fading still counts until kMsgBubbleGone has freed it.
    if ((m_page != nullptr && m_page->HasOpenPopups()) || m_bubble) return;
    m_bubble = std::make_unique<CQuotaBubble>(m_quota);
    // Set before the window is created, so that a notice sent during creation already has a
    // receiver.
    m_bubble->owner = this;
    if (m_bubble->CreateModeless(GetParent(m_hWnd), nullptr, true) != S_OK) {
        m_bubble.reset();
        return;
    }
    RECT bar{}, bubble{};
    GetWindowRect(m_hWnd, &bar);
    GetWindowRect(m_bubble->m_hWnd, &bubble);
    const int32_t width = bubble.right - bubble.left, height = bubble.bottom - bubble.top;
    // Centres the bubble over the bar, which may put its left edge outside the bar. For a bar from
    // x 100 to 300 with top 500 and a bubble of 260 by 120, x is 100 + (200 - 260) / 2 = 70 and y
    // is 500 - 120 + 12 = 392.
    SetWindowPos(m_bubble->m_hWnd, nullptr, bar.left + (bar.right - bar.left - width) / 2,
                 bar.top - height + kBubbleOverlap, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Called while the bubble is still handling its WM_DESTROY, so m_bubble must not be reset here.
void CCloudProgressBar::OnPopupNotify(int, int) {
    if (m_hWnd != nullptr) PostMessageW(m_hWnd, kMsgBubbleGone, 0, 0);
}

void CCloudProgressBar::Paint(JUXGDI::SkinPaintSurface& surface) {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (skin == nullptr) return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    int32_t left = 0;
    if (const JUXGDI::CSkinImage* logo = skin->SyncCloudLogo.get()) {
        // Icon cells are in a different order from the state values: quota is cell 0, full is 1
        // and offline is 2.
        const int32_t cell = m_state == kStorageQuota ? 0 : m_state == kStorageFull ? 1 : 2;
        JUXGDI::DrawSkinImageCellAt(surface, *logo, cell, 0, kIconTop, kOpaque);
        m_iconRight = logo->cellWidth;
        m_iconBottom = kIconTop + logo->height;
        left = logo->cellWidth;
    }
    left += 14;
    if (m_state == kStorageQuota && m_quota.TotalQuotaSize != 0) {
        // On a very narrow bar this width can be zero or negative; the segments are then all 0
        // wide.
        const StorageSegments s = ComputeStorageSegments(client.right - left, m_quota);
        const int32_t top = 8, bottom = 13;
        JUXGDI::FillSkinSolid(surface, JUXGDI::SkinRect{left, top, left + s.used, bottom}, skin->SyncCloudFiles,
                              JUXGDI::kSkinNeutralAlphaRange);
        // Moving left along by each width makes the segments adjoin without gaps or overlap.
        left += s.used;
        JUXGDI::FillSkinSolid(surface, JUXGDI::SkinRect{left, top, left + s.versions, bottom}, skin->SyncCloudArchive,
                              JUXGDI::kSkinNeutralAlphaRange);
        left += s.versions;
        JUXGDI::FillSkinSolid(surface, JUXGDI::SkinRect{left, top, left + s.free, bottom}, skin->SyncCloudFree,
                              JUXGDI::kSkinNeutralAlphaRange);
        return;
    }
    // A quota state with a total of 0 has no proportions to show, so the icon stands alone without
    // any text.
    if (m_state == kStorageQuota) return;
    JUXGDI::DrawSkinText(surface, JUXGDI::SkinRect{left, 3, client.right, client.bottom}, skin->SyncFontColor,
                         skin->SyncPageSmallBold.get(), DT_LEFT | DT_SINGLELINE,
                         Text(m_state == kStorageFull ? kTextCloudFull : kTextConnecting));
}

bool CCloudProgressBar::ProcessSubclassMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case JUX::kMsgPaintSelf:
            if (lParam != 0) Paint(*reinterpret_cast<JUXGDI::SkinPaintSurface*>(lParam));
            result = 0;
            return true;
        case WM_SETCURSOR:
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
            result = 0;
            return true;
        case JUX::kMsgMouseEnterClient:
            // The next procedure sees the message before the parent is told or the bubble changes.
            result = CallNextProc(message, wParam, lParam);
            NotifyParent(JUX::kMsgMouseEnterClient);
            return true;
        case JUX::kMsgMouseLeaveClient:
            result = CallNextProc(message, wParam, lParam);
            NotifyParent(JUX::kMsgMouseLeaveClient);
            // This just starts the fade; the object stays until its window is gone and the posted
            // notice arrives.
            if (m_bubble && m_bubble->m_hWnd != nullptr && IsWindowVisible(m_bubble->m_hWnd)) m_bubble->FadeOut();
            return true;
        case JUX::kMsgMouseMoveClient:
        case WM_LBUTTONDOWN:
            result = CallNextProc(message, wParam, lParam);
            OpenBubble();
            return true;
        case kMsgBubbleGone:
            // The notice is posted and may arrive late, so the window is checked again: a bubble
            // opened since then is kept.
            if (m_bubble && (m_bubble->m_hWnd == nullptr || !IsWindow(m_bubble->m_hWnd))) m_bubble.reset();
            result = 0;
            return true;
        case WM_DESTROY:
            // Closes the bubble along with the bar's window, then returns false so that normal
            // WM_DESTROY handling continues.
            m_bubble.reset();
            return false;
        default:
            return false;
    }
}

}  // namespace vesku::app
