/*
 * Turns a folder dropped on the area into a share, with a popup beside the pointer, and lets the
 * main window's callback switch the area's highlight. OnDragEnter stores the folder's display
 * name, OnDragOver shows it through ShowFeedback, and OnDragLeave or OnDrop closes the popup. The
 * look hangs on m_dragHover, which OnDragEnter and OnDrop change at once and the timer changes
 * late, from m_requestedHover. Create must run before the area can take drops, and WM_DESTROY
 * undoes the registration, the timer and the popup.
 */
#include "app/windows/controls/create_vesku.h"

#include <vector>

#include "app/shell/sync_ui_app.h"
#include "app/shell/ui_utilities.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi_types.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "runtime/log/logger.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_dib.h"
#include "ui/toolkit/skin/skin_paint.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace vesku::app {
namespace {

// Catalogue texts: the area under a drag, at rest, and the feedback beside the pointer.
constexpr uint32_t kTextDropHere = 102;
constexpr uint32_t kTextCreateVesku = 169;
constexpr uint32_t kTextMakeVesku = 30;
// Paint through kMsgPaintSelf (mode 3), with the traits of a single-line control.
constexpr WPARAM kPaintSelfMode = 259;

HWND MainWindow() {
    ISyncUIApp* app = GetSyncUIApp();
    return app != nullptr ? app->GetMainWindow() : nullptr;
}

std::u16string Text(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// Replaces the top byte and keeps the rest: 0xFFFFFFFF with alpha 128 gives 0x80FFFFFF. The alpha
// must fit in 8 bits, since higher bits are lost in the shift.
uint32_t WithAlpha(uint32_t color, uint32_t alpha) { return (color & 0x00FFFFFFu) | (alpha << 24); }

}  // namespace

// The dashes run on a rectangle inset by one pixel, so a 30 by 20 `rect` gives edges at x 1 and 28
// and at y 1 and 18. A pixel is lit when its distance from the edge's start, modulo 11, is below
// 8. For that rectangle the top edge is lit at x 1 to 8, 12 to 19 and 23 to 28.
void DrawDashedBorder(JUXGDI::SkinPaintSurface& surface, const JUXGDI::SkinRect& rect, uint32_t color) {
    const JUXGDI::SkinRect in{rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1};
    if (in.IsEmpty()) return;
    const uint32_t dash = WithAlpha(color, kDashAlpha);
    auto dot = [&](int32_t x, int32_t y) {
        JUXGDI::BlendMaskedPixel(surface, dash, JUXGDI::kSkinNeutralAlphaRange, x, y);
    };
    // Each edge counts its own pattern from its start, so the corners are always drawn.
    for (int32_t i = 0; i < in.Width(); ++i) {
        if (i % kDashPeriod >= kDashOn) continue;
        dot(in.left + i, in.top);
        // A single row would be both top and bottom, and blending it twice at half alpha would
        // make it stronger.
        if (in.Height() > 1) dot(in.left + i, in.bottom - 1);
    }
    // Rows 0 and Height() - 1 belong to the loop above; leaving them out keeps the corners from
    // being blended twice.
    for (int32_t i = 1; i < in.Height() - 1; ++i) {
        if (i % kDashPeriod >= kDashOn) continue;
        dot(in.left, in.top + i);
        if (in.Width() > 1) dot(in.right - 1, in.top + i);
    }
}

CCreateVesku::~CCreateVesku() {
    CloseFeedback();
    // Done here, while the object is still a CCreateVesku, so that WM_DESTROY reaches this class's
    // handler and revokes the drop target.
    if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
}

HWND CCreateVesku::Create() {
    // Without SS_NOTIFY a static control answers hit tests as transparent, and the mouse would go
    // to the parent instead.
    HWND window = CreateSubclassedStatic(*this, *this, SS_NOTIFY);
    if (window == nullptr) return nullptr;
    if (const JUXGDI::CSkinData* skin = SkinOf(window)) {
        SendMessageW(window, JUX::kMsgSetLook, 0, reinterpret_cast<LPARAM>(&skin->SyncCreateVeskuStateDrawInfo));
    }
    SendMessageW(window, JUX::kMsgSetPaintMode, kPaintSelfMode, 0);
    // RegisterDragDrop fails on a thread where OLE has not been initialized.
    OleInitialize(nullptr);
    auto* target = new CDNDDropTarget(this);
    // Our own reference keeps the target alive through the registration call, whatever that call
    // takes and gives back.
    target->AddRef();
    m_registered = RegisterDragDrop(window, target) == S_OK;
    target->Release();  // the registration holds it, or nothing does
    // A failed registration is only logged: the window is still returned, but gets no drags of its
    // own.
    if (!m_registered) {
        JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_ERROR, u"Quorbel", u"Vesku",
               u"Failed to register control as drop target (main page)");
    }
    return window;
}

void CCreateVesku::OnSubclassedWindowGone(HWND) {
    m_registered = false;
    m_timer = 0;
    CloseFeedback();
}

// Each request replaces the one before and starts the wait again: true at 0 ms and false at 150 ms
// lead to a single change, to false, at about 350 ms. Without a window only the request is stored,
// and no timer runs to apply it.
void CCreateVesku::SetDelayedHover(bool on) {
    m_requestedHover = on;
    if (m_hWnd == nullptr) return;
    if (m_timer != 0) KillTimer(m_hWnd, m_timer);
    m_timer = SetTimer(m_hWnd, kDropAreaHoverTimer, kDropAreaHoverDelayMs, nullptr);
}

void CCreateVesku::Repaint() {
    if (m_hWnd != nullptr) InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CCreateVesku::NotifyParent(UINT code) {
    HWND parent = GetParent(m_hWnd);
    if (parent == nullptr) return;
    NMHDR header{m_hWnd, static_cast<UINT_PTR>(GetDlgCtrlID(m_hWnd)), code};
    SendMessageW(parent, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

void CCreateVesku::TellMainWindow(bool hover) {
    if (HWND main = MainWindow()) SendMessageW(main, kMessageDropAreaHover, hover ? 1 : 0, 0);
}

void CCreateVesku::CloseFeedback() {
    if (m_feedback == nullptr) return;
    // The member is cleared before the window is destroyed, so a nested call during the
    // destruction finds nothing left to close. IsWindow covers a popup that the system already
    // destroyed along with its owner.
    HWND popup = m_feedback;
    m_feedback = nullptr;
    if (IsWindow(popup)) DestroyWindow(popup);
}

void CCreateVesku::ShowFeedback(POINT at) {
    std::u16string text = Text(kTextMakeVesku);
    const size_t slot = text.find(u"{0}");
    // Replaces the three characters of "{0}" with the folder name; a text without the marker is
    // shown as it is.
    if (slot != std::u16string::npos) text.replace(slot, 3, m_displayName);
    if (m_feedback == nullptr || !IsWindow(m_feedback)) {
        // Owned, so it has no taskbar entry and no window manager's frame; not a tool window, which
        // the skinned frame would give a caption that takes its whole height.
        m_feedback = CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE, u"JUX_VESKU_Static", text.c_str(),
                                     WS_POPUP | SS_LEFTNOWORDWRAP, 0, 0, 0, 0, m_hWnd, nullptr, nullptr, nullptr);
        if (m_feedback == nullptr) return;
        ApplySkinTextStyle(m_feedback, TextStyle::kPageSmallText);
        if (!m_feedbackLook.SubclassWindow(m_feedback)) {
            // Without its subclass the popup could not paint its own look, so it is not kept; the
            // cleared handle makes the next OnDragOver try again.
            DestroyWindow(m_feedback);
            m_feedback = nullptr;
            return;
        }
    } else {
        SetWindowTextW(m_feedback, text.c_str());
        InvalidateRect(m_feedback, nullptr, FALSE);
    }
    // Laid out again for the new text: the popup takes its content's size.
    JUX::CAWSizeLimits limits;
    SendMessageW(m_feedback, JUX::kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    // The floor of 1 applies when no content size is reported. A content of 100 by 14 gives 112 by
    // 20, with 6 pixels added left and right and 3 above and below.
    const int width = std::max(limits.minWidth, 1) + 2 * kFeedbackPaddingX;
    const int height = std::max(limits.minHeight, 1) + 2 * kFeedbackPaddingY;
    SetWindowPos(m_feedback, HWND_TOPMOST, at.x + kFeedbackOffsetX, at.y + kFeedbackOffsetY, width, height,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void CDropFeedbackLook::Paint(HWND window, JUXGDI::SkinPaintSurface& surface) {
    const JUXGDI::CSkinData* skin = SkinOf(window);
    if (skin == nullptr) return;
    RECT client{};
    GetClientRect(window, &client);
    const JUXGDI::SkinRect rect{0, 0, client.right, client.bottom};
    if (rect.IsEmpty()) return;
    // Opaque whatever the skin's colours carry: an X server without compositing shows the pixels as
    // they stand, and a clear one is black there.
    JUXGDI::FillSkinRaw(surface, rect, 0xFF000000u | skin->SyncCreateVeskuDraggedFrame);
    // At 2 pixels or less in either direction nothing is left inside the frame, so the frame
    // colour fills it all.
    if (rect.Width() > 2 && rect.Height() > 2) {
        JUXGDI::FillSkinRaw(surface, JUXGDI::SkinRect{1, 1, rect.right - 1, rect.bottom - 1},
                            0xFF000000u | skin->SyncCreateVeskuDraggedBk);
    }
    WCHAR text[512] = {};
    const int length = GetWindowTextW(window, text, 512);
    JUXGDI::DrawSkinText(surface, rect, skin->SyncCreateVeskuColorText, skin->SyncPageSmallText.get(),
                         DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX,
                         std::u16string_view(text, static_cast<size_t>(std::max(length, 0))));
}

bool CDropFeedbackLook::ProcessSubclassMessage(HWND window, UINT message, WPARAM, LPARAM, LRESULT& result) {
    switch (message) {
        case WM_ERASEBKGND:
            // Claims the background as erased, since Paint fills the whole client and a separate
            // erase would only flicker.
            result = 1;
            return true;
        case WM_PAINT: {
            // A skinned control paints through the window that holds it; this one stands alone as a
            // top-level window, so it paints its whole client here.
            PAINTSTRUCT paint{};
            HDC dc = BeginPaint(window, &paint);
            RECT client{};
            GetClientRect(window, &client);
            JUXGDI::SkinDibSurface surface;
            if (dc != nullptr && surface.CreateForRect(dc, JUXGDI::SkinRect{0, 0, client.right, client.bottom})) {
                Paint(window, surface);
                // With no AC_SRC_ALPHA and a constant alpha of 255 this is a plain copy: the alpha
                // bytes of the surface play no part.
                const BLENDFUNCTION copy{AC_SRC_OVER, 0, 255, 0};
                AlphaBlend(dc, 0, 0, client.right, client.bottom, surface.Dc(), 0, 0, client.right, client.bottom,
                           copy);
            }
            EndPaint(window, &paint);
            result = 0;
            return true;
        }
        default:
            return false;
    }
}

bool CCreateVesku::OnDragEnter(IDataObject* data, DWORD, POINTL) {
    std::vector<TJUXStringW> paths;
    // Only the first path is looked at, so a file or two folders also light the area; OnDrop makes
    // the strict check. Returning false makes CDNDDropTarget skip the later OnDragOver and OnDrop
    // calls.
    if (!GetDroppedPaths(data, &paths) || paths.empty() || paths.front().IsEmpty()) return false;
    TJUXStringW name;
    GetFolderDisplayName(paths.front(), &name);
    m_displayName.assign(name.CStr(), static_cast<size_t>(name.GetLength()));
    m_dragHover = true;
    Repaint();
    TellMainWindow(true);
    return true;
}

bool CCreateVesku::OnDragOver(DWORD, POINTL point) {
    ShowFeedback(POINT{point.x, point.y});
    return true;
}

void CCreateVesku::OnDragLeave() {
    TellMainWindow(false);
    CloseFeedback();
}

bool CCreateVesku::OnDrop(IDataObject* data, DWORD, POINTL) {
    TellMainWindow(false);
    CloseFeedback();
    m_dragHover = false;
    Repaint();
    std::vector<TJUXStringW> paths;
    if (GetDroppedPaths(data, &paths) && PathListIsSingleFolder(paths)) {
        if (m_owner != nullptr) m_owner->CreateShareFromFolder(paths.front());
        return true;
    }
    // Posted, not sent, so the drag source is not kept waiting while the main window responds.
    if (HWND main = MainWindow()) PostMessageW(main, kMessageInvalidDrop, 0, 0);
    return false;
}

void CCreateVesku::Paint(JUXGDI::SkinPaintSurface& surface) {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (skin == nullptr) return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const JUXGDI::SkinRect rect{0, 0, client.right, client.bottom};
    JUXGDI::FillSkinSolid(surface, rect, m_dragHover ? skin->SyncCreateVeskuDraggedBk : skin->SyncCreateVeskuNormalBk,
                          JUXGDI::kSkinNeutralAlphaRange);
    DrawDashedBorder(surface, rect, m_dragHover ? skin->SyncCreateVeskuDraggedFrame : skin->SyncCreateVeskuNormalFrame);
    const JUXGDI::SkinDrawInfo& look = JUXGDI::GetDrawInfoListItem(skin->SyncCreateVeskuStateDrawInfo, 0);
    const JUXGDI::SkinGdiObject* font = look.font ? look.font.get() : skin->SyncPageContentBold.get();
    JUXGDI::DrawSkinText(surface, rect, skin->SyncCreateVeskuColorText, font, DT_CENTER | DT_VCENTER | DT_SINGLELINE,
                         Text(m_dragHover ? kTextDropHere : kTextCreateVesku));
}

bool CCreateVesku::ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case JUX::kMsgPaintSelf:
            if (lParam != 0) Paint(*reinterpret_cast<JUXGDI::SkinPaintSurface*>(lParam));
            result = 0;
            return true;
        case JUX::kMsgMouseEnterClient:
            result = CallNextProc(message, wParam, lParam);
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
            NotifyParent(JUX::kMsgMouseEnterClient);
            return true;
        case JUX::kMsgMouseLeaveClient:
            result = CallNextProc(message, wParam, lParam);
            NotifyParent(JUX::kMsgMouseLeaveClient);
            return true;
        case WM_SETCURSOR:
            // Stops the default handling, which would put the class cursor back over the hand set
            // on entering.
            result = TRUE;
            return true;
        case WM_TIMER:
            if (wParam != kDropAreaHoverTimer) return false;
            // A window timer repeats until it is killed; this one must fire once per request.
            KillTimer(window, kDropAreaHoverTimer);
            m_timer = 0;
            m_dragHover = m_requestedHover;
            Repaint();
            result = 0;
            return true;
        case WM_DESTROY:
            // The target must be revoked while the window handle is still valid.
            if (m_registered) RevokeDragDrop(window);
            m_registered = false;
            if (m_timer != 0) KillTimer(window, m_timer);
            m_timer = 0;
            CloseFeedback();
            return false;
        default:
            return false;
    }
}

// ---- The main window's callback ---------------------------------------------------------------------------

CMainWindowDropCallback::~CMainWindowDropCallback() { Revoke(); }

bool CMainWindowDropCallback::Register(HWND mainWindow) {
    // RegisterDragDrop refuses a window that already has a target, so an earlier registration goes
    // first.
    Revoke();
    OleInitialize(nullptr);
    auto* target = new CDNDDropTarget(this);
    target->AddRef();
    const bool registered = RegisterDragDrop(mainWindow, target) == S_OK;
    target->Release();
    // Set only on success, so Revoke never touches a registration made by someone else.
    if (registered) m_window = mainWindow;
    return registered;
}

void CMainWindowDropCallback::Revoke() {
    if (m_window != nullptr && IsWindow(m_window)) RevokeDragDrop(m_window);
    m_window = nullptr;
}

bool CMainWindowDropCallback::OnDragEnter(IDataObject* data, DWORD, POINTL) {
    // The window is raised for any drag that reaches here, even one with several folders; only the
    // highlight asks for a single one.
    if (m_window != nullptr) {
        SetForegroundWindow(m_window);
        BringWindowToTop(m_window);
    }
    if (m_dropArea != nullptr && DropIsSingleFolder(data)) m_dropArea->SetDelayedHover(true);
    // Refusing means that OnDragOver and OnDrop are not called for this drag; WantsLeaveAlways
    // still brings the leave, which takes the highlight back.
    return false;
}

void CMainWindowDropCallback::OnDragLeave() {
    if (m_dropArea != nullptr) m_dropArea->SetDelayedHover(false);
}

bool CMainWindowDropCallback::OnDrop(IDataObject*, DWORD, POINTL) {
    if (m_dropArea != nullptr) m_dropArea->SetDelayedHover(false);
    return false;
}

}  // namespace vesku::app
