/*
 * Runs a small tray popup from creation to close. The notice text is stored first; WM_INITDIALOG
 * then finds the taskbar's edge, creates the child controls, lays them out and starts the close
 * timer. Position is a separate call on the made window: it gathers the monitor, taskbar and icon
 * rectangles, lets plain geometry functions choose the spot, and keeps the resulting side and
 * arrow offset. Paint draws from those two values, so they must change together. Messages not
 * settled here go on to the fading base class, and the destroy message stops the timer and informs
 * the owner.
 */
#include "app/shell/tray_notifier.h"

#include <algorithm>

#include "app/shell/ui_utilities.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/window/input.h"
#include "platform/shell/shell_execute.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_paint.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace {

constexpr WPARAM kPaintSelfMode = 259;
constexpr DWORD kButtonImageOnly = 0xA0;
constexpr int kMinArrowOffset = 20;

// Falls back to skin 0 both for a null window and for a window without a skin of its own. The
// result can still be null, so callers test it.
const JUXGDI::CSkinData* SkinOf(HWND window) {
    const JUXGDI::CSkinData* skin = window != nullptr ? JUXGDI::GetWindowSkin(window) : nullptr;
    return skin != nullptr ? skin : JUXGDI::GetSkin(0);
}

// The control is made with zero position and size, because the layout pass run after Build
// arranges it. For a child window the menu parameter carries the control id, widened through
// intptr_t to pointer size.
HWND CreateChild(const JUX::CAlignedWnd& item, LPCWSTR className, DWORD style, const std::u16string& text, int id) {
    return CreateWindowExW(item.GetWindowExStyle(), className, text.c_str(), item.GetWindowStyle() | style, 0, 0, 0, 0,
                           item.GetParentHwnd(), reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

void SetTextLook(HWND window, const JUXGDI::SkinPtr<JUXGDI::SkinGdiObject>& font,
                 const JUXGDI::SkinStateDrawInfo& look) {
    if (window == nullptr) return;
    const JUXGDI::SkinGdiObject* f = font.get();
    // A null handle or the value -1 is not a usable font: the control then keeps the font it has,
    // and the look below is still sent.
    if (f != nullptr && f->font != nullptr && f->font != reinterpret_cast<void*>(-1))
        SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(f->font), TRUE);
    SendMessageW(window, JUX::kMsgSetLook, 0, reinterpret_cast<LPARAM>(&look));
}

// Half-open test: the left and top edges belong to the rectangle, the right and bottom edges do
// not. Rectangles that share an edge therefore do not both claim a point on it.
bool PointIn(const RECT& rect, LONG x, LONG y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

bool IsEmptyRect(const RECT& rect) { return rect.right <= rect.left || rect.bottom <= rect.top; }

}  // namespace

int FindNotifierEdge(const RECT& taskbar, const RECT& monitor) {
    // A monitor's right and bottom coordinates lie just outside a taskbar that touches them, since
    // PointIn excludes those edges. Growing by one pixel brings them in: a bar {0,1040,1920,1080}
    // becomes {-1,1039,1921,1081}, which holds both (0,1080) and (1920,1080), so the edge is
    // bottom.
    const RECT grown{taskbar.left - 1, taskbar.top - 1, taskbar.right + 1, taskbar.bottom + 1};
    const auto holds = [&](LONG x1, LONG y1, LONG x2, LONG y2) {
        return PointIn(grown, x1, y1) && PointIn(grown, x2, y2);
    };
    if (holds(monitor.left, monitor.bottom, monitor.right, monitor.bottom)) return kNotifierBottom;
    if (holds(monitor.left, monitor.top, monitor.left, monitor.bottom)) return kNotifierLeft;
    if (holds(monitor.left, monitor.top, monitor.right, monitor.top)) return kNotifierTop;
    if (holds(monitor.right, monitor.top, monitor.right, monitor.bottom)) return kNotifierRight;
    return kNotifierBottom;
}

namespace {

bool Holds(const RECT& rect, LONG x, LONG y) { return !IsEmptyRect(rect) && PointIn(rect, x, y); }

// The arrow's place along a side of `length` pixels for a tip at `tip` (from the side's start): at least
// kMinArrowOffset from either end, where the frame's corners are.
int ArrowAlong(int tip, int length) {
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow. For length 300 the range is 20 to 280; for length 30 it shrinks to 20 alone. The
    // result is at least 20, so it cannot be mistaken for the 0 that means no arrow.
    return std::clamp(tip, kMinArrowOffset, std::max(kMinArrowOffset, length - kMinArrowOffset));
}

}  // namespace

NotifierPlacement PlaceNotifier(int edge, int width, int height, const RECT& monitor, const RECT& taskbar,
                                const RECT& icon) {
    NotifierPlacement place;
    place.edge = edge;
    // This branch leaves arrowOffset at 0, which Paint reads as a plain body without an arrow.
    if (IsEmptyRect(icon)) {
        // Nothing to point at: at the taskbar's edge, in the monitor's far corner along it.
        switch (edge) {
            case kNotifierTop:
            case kNotifierBottom:
                place.x = monitor.right - width;
                place.y = edge == kNotifierTop ? taskbar.bottom : taskbar.top - height - 2;
                break;
            default:
                place.x =
                    edge == kNotifierLeft ? monitor.left + 1 : monitor.right - (taskbar.right - taskbar.left) - width;
                place.y = monitor.bottom - height;
                break;
        }
        return place;
    }
    // The popup goes beside the icon, on the screen's side of it: the taskbar's edge when the icon is in the
    // taskbar, else below an icon in the monitor's upper half and above one in its lower half (a panel the
    // work area does not leave out, or a host that only told where it was clicked).
    const LONG cx = icon.left + (icon.right - icon.left) / 2;
    const LONG cy = icon.top + (icon.bottom - icon.top) / 2;
    const bool inTaskbar = Holds(taskbar, cx, cy);
    // Comparing twice the centre with top + bottom avoids a division: on a monitor from 0 to 1080,
    // cy = 300 gives 600 < 1080, so the popup goes below the icon. A left or right edge is
    // overwritten here too, so the side branch of the switch runs only when the icon's centre is
    // inside the taskbar.
    if (!inTaskbar) edge = 2 * cy < monitor.top + monitor.bottom ? kNotifierTop : kNotifierBottom;
    place.edge = edge;
    switch (edge) {
        case kNotifierTop:
        case kNotifierBottom: {
            // Right-aligned with the monitor unless the arrow would then miss the icon.
            place.x = monitor.right - width;
            // With a monitor ending at 1920 and a width of 300, x starts at 1620. An icon centre
            // at 1700 leaves it there with the arrow at 80; a centre at 1630 would give only 10,
            // so x moves to 1610 and the arrow lands at 20. The popup stops at the monitor's left
            // edge.
            if (cx - place.x < kMinArrowOffset) place.x = std::max<LONG>(monitor.left, cx - kMinArrowOffset);
            place.arrowOffset = ArrowAlong(cx - place.x, width);
            // Clear of the icon, and of the taskbar when the icon is in it: a click point lies inside the bar.
            if (edge == kNotifierTop) {
                place.y = std::max(icon.bottom, inTaskbar ? taskbar.bottom : icon.bottom);
            } else {
                // The higher of the two tops counts: icon top 1050, taskbar top 1040 and height
                // 100 give y = 938, so the popup ends at 1038, two pixels above the bar.
                place.y = std::min(icon.top, inTaskbar ? taskbar.top : icon.top) - height - 2;
            }
            break;
        }
        default: {
            if (edge == kNotifierLeft) {
                place.x = std::max(icon.right, taskbar.right) + 1;
            } else {
                place.x = std::min(icon.left, taskbar.left) - width;
            }
            // Centred on the icon, then pushed back onto the monitor. The inner max covers a popup
            // taller than the monitor, which is then placed at the monitor's top.
            place.y =
                std::clamp<LONG>(cy - height / 2, monitor.top, std::max<LONG>(monitor.top, monitor.bottom - height));
            // Measured after the clamp, so the tip still follows the icon when the popup was
            // shifted. On a monitor from 0 to 1080 with height 100 and cy = 1060, y is 980 and the
            // offset 80.
            place.arrowOffset = ArrowAlong(cy - place.y, height);
            break;
        }
    }
    return place;
}

RECT NotifierIconRect(HWND trayWindow, UINT iconId) {
    NOTIFYICONIDENTIFIER identifier{28, trayWindow, iconId};
    RECT rect{};
    // Success with an empty rectangle counts as failure, so callers need to test only for
    // emptiness.
    if (Shell_NotifyIconGetRect(&identifier, &rect) == S_OK && !IsEmptyRect(rect)) return rect;
    return RECT{};
}

RECT GuessNotifierIconRect(int edge, const RECT& monitor, const RECT& taskbar) {
    // A notification area usually ends the taskbar: its right end, or the bottom of a side bar. Without a
    // taskbar there is nothing to guess by.
    if (IsEmptyRect(taskbar) || IsEmptyRect(monitor)) return RECT{};
    if (edge == kNotifierLeft || edge == kNotifierRight) {
        // The max keeps the 40-pixel guess inside a taskbar shorter than that; the other branch
        // does the same along the width. A bottom bar from 0 to 1920 gives 1880 to 1920, with its
        // centre at 1900.
        return RECT{taskbar.left, std::max(taskbar.top, taskbar.bottom - 40), taskbar.right, taskbar.bottom};
    }
    return RECT{std::max(taskbar.left, taskbar.right - 40), taskbar.top, taskbar.right, taskbar.bottom};
}

CSystrayNotifier::CSystrayNotifier() = default;

CSystrayNotifier::~CSystrayNotifier() {
    // Destroying the window here, while the members still exist, lets the WM_DESTROY sent during
    // the call reach this class's handler. IsWindow skips a handle whose window is already gone.
    // DestroyWindow works only on the thread that created the window.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

// Call this before the window is made: Build copies the title and text into the labels once. A
// later call changes what a click opens but not the text on display.
void CSystrayNotifier::SetNotice(const TrayNotificationRecord& notice) {
    m_title = notice.title.CStr();
    m_text = notice.text.CStr();
    m_path = notice.path.CStr();
    m_selectFile = notice.value != 0;
}

// Both rectangles are filled when a taskbar is found; without one, only the monitor's is. A
// replacement function must also set the monitor on a false return, because Position builds its
// fallback band from it.
bool CSystrayNotifier::Taskbar(RECT* taskbarRect, RECT* monitorRect) {
    if (taskbar) return taskbar(taskbarRect, monitorRect);
    APPBARDATA data{};
    data.cbSize = sizeof data;
    const bool found = SHAppBarMessage(ABM_GETTASKBARPOS, &data) != 0;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // Without a taskbar the point is (0,0), which lies on the primary monitor.
    const POINT corner{found ? data.rc.left : 0, found ? data.rc.bottom : 0};
    GetMonitorInfoW(MonitorFromPoint(corner, MONITOR_DEFAULTTONEAREST), &info);
    *monitorRect = info.rcMonitor;
    if (found) *taskbarRect = data.rc;
    return found;
}

void CSystrayNotifier::Position(HWND trayWindow, UINT iconId) {
    if (m_hWnd == nullptr) return;
    RECT taskbarRect{}, monitorRect{};
    if (!Taskbar(&taskbarRect, &monitorRect)) {
        // No taskbar: a band of no height along the monitor's bottom, so the popup stays on screen.
        taskbarRect = RECT{monitorRect.left, monitorRect.bottom, monitorRect.right, monitorRect.bottom};
    }
    RECT client{};
    // The client size serves as the popup's size, so layout must have run before this call.
    GetClientRect(m_hWnd, &client);
    RECT icon = NotifierIconRect(trayWindow, iconId);
    // The band used when there is no taskbar has no height, so the guess comes back empty as well
    // and the popup is placed without an arrow.
    if (IsEmptyRect(icon)) icon = GuessNotifierIconRect(m_edge, monitorRect, taskbarRect);
    const NotifierPlacement place = PlaceNotifier(m_edge, client.right, client.bottom, monitorRect, taskbarRect, icon);
    // PlaceNotifier may have chosen another side than the taskbar's edge; Paint needs the chosen
    // one to draw the matching triangle.
    m_edge = place.edge;
    m_arrowOffset = place.arrowOffset;
    SetWindowPos(m_hWnd, HWND_TOPMOST, place.x, place.y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    // Moving the window does not by itself redraw it, yet the arrow's side and offset may have
    // changed.
    InvalidateRect(m_hWnd, nullptr, TRUE);
}

// The layout is a row of picture, text column and close button, with the title above the text in
// the column. The items are linked into this tree before their windows are created, as CreateChild
// asks each item for its parent window.
void CSystrayNotifier::Build(HWND window) {
    const JUXGDI::CSkinData* skin = SkinOf(window);
    AddChild(&m_row);
    m_row.SetMargins(28, 0, 22, 8);
    m_row.AddChild(&m_picture);
    m_row.AddChild(&m_column);
    m_row.AddChild(&m_close);
    m_column.SetMargins(10, 0, 0, 18);
    m_column.AddChild(&m_titleLine);
    m_column.AddChild(&m_textLine);
    m_column.m_hWeight = 1;

    m_picture.m_wnd.m_hWnd = CreateChild(m_picture, u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_BITMAP, u"", 0);
    if (skin != nullptr && m_picture.m_wnd.m_hWnd != nullptr && skin->SyncSystrayLogoImage.get() != nullptr) {
        SendMessageW(m_picture.m_wnd.m_hWnd, JUX::kMsgSetImageList, 0,
                     reinterpret_cast<LPARAM>(skin->SyncSystrayLogoImage.get()));
        SendMessageW(m_picture.m_wnd.m_hWnd, JUX::kMsgSetImageIndex, 0, 0);
    }
    m_picture.SetMargins(-1, 28, -1, -1);

    m_titleLine.m_wnd.m_hWnd =
        CreateChild(m_titleLine, u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, m_title, 0);
    m_titleLine.SetMargins(-1, 28, -1, -1);
    m_textLine.m_wnd.m_hWnd =
        CreateChild(m_textLine, u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, m_text, 0);
    if (skin != nullptr) {
        SetTextLook(m_titleLine.m_wnd.m_hWnd, skin->SyncPageContentBold, skin->SyncTextPageContentBold);
        SetTextLook(m_textLine.m_wnd.m_hWnd, skin->SyncPageSmallText, skin->SyncTextPageSmallText);
    }

    m_close.m_wnd.m_hWnd =
        CreateChild(m_close, u"JUX_VESKU_Button", WS_CHILD | WS_VISIBLE | kButtonImageOnly, u"", IDCANCEL);
    if (skin != nullptr && m_close.m_wnd.m_hWnd != nullptr) {
        SendMessageW(m_close.m_wnd.m_hWnd, JUX::kMsgSetImageList, 0,
                     reinterpret_cast<LPARAM>(skin->SyncNetworkListDeleteRenameImages.get()));
        SendMessageW(m_close.m_wnd.m_hWnd, JUX::kMsgSetImageIndex, 0, 0);
    }
    m_close.SetMargins(-1, 22, -1, -1);
    for (JUX::CAlignedWnd* item :
         {static_cast<JUX::CAlignedWnd*>(&m_picture), static_cast<JUX::CAlignedWnd*>(&m_titleLine),
          static_cast<JUX::CAlignedWnd*>(&m_textLine), static_cast<JUX::CAlignedWnd*>(&m_close)})
        item->ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
}

void CSystrayNotifier::Paint(JUXGDI::SkinPaintSurface& surface) {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (skin == nullptr) return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const JUXGDI::CSkinImage* arrow = nullptr;
    uint32_t alignment = 0;
    switch (m_edge) {
        case kNotifierTop:
            arrow = skin->SyncSystrayUpTriangle.get();
            alignment = JUXGDI::SKIN_ALIGN_LEFT | JUXGDI::SKIN_ALIGN_TOP;
            break;
        case kNotifierLeft:
            arrow = skin->SyncSystrayLeftTriangle.get();
            alignment = JUXGDI::SKIN_ALIGN_LEFT | JUXGDI::SKIN_ALIGN_TOP;
            break;
        case kNotifierRight:
            arrow = skin->SyncSystrayRightTriangle.get();
            alignment = JUXGDI::SKIN_ALIGN_RIGHT | JUXGDI::SKIN_ALIGN_TOP;
            break;
        default:
            arrow = skin->SyncSystrayDownTriangle.get();
            alignment = JUXGDI::SKIN_ALIGN_LEFT | JUXGDI::SKIN_ALIGN_BOTTOM;
            break;
    }
    // With no offset or no usable triangle image, the background fills the whole client area.
    if (m_arrowOffset == 0 || arrow == nullptr || arrow->IsEmpty()) {
        JUXGDI::DrawSkinDrawInfo(surface, skin->SyncNotificationBk,
                                 JUXGDI::SkinRect{0, 0, client.right, client.bottom});
        return;
    }
    // The arrow sticks out of the body, in the surface's colour: the body leaves it a band on its side.
    JUXGDI::SkinRect body{0, 0, client.right, client.bottom};
    // Area starts as the whole client, not the reduced body, so aligning the image to its outer
    // edge puts the arrow in the band left free.
    JUXGDI::SkinRect area = body;
    switch (m_edge) {
        case kNotifierTop:
            body.top += arrow->height;
            // Half the cell width is taken off to put the triangle's middle at the offset: a
            // 16-pixel cell at offset 80 starts at 72. The side edges do the same with the height.
            area.left = m_arrowOffset - arrow->cellWidth / 2;
            break;
        case kNotifierLeft:
        case kNotifierRight:
            if (m_edge == kNotifierLeft) {
                body.left += arrow->cellWidth;
            } else {
                body.right -= arrow->cellWidth;
            }
            area.top = m_arrowOffset - arrow->height / 2;
            break;
        default:
            body.bottom -= arrow->height;
            area.left = m_arrowOffset - arrow->cellWidth / 2;
            break;
    }
    JUXGDI::DrawSkinDrawInfo(surface, skin->SyncNotificationBk, body);
    const JUXGDI::SkinRect at = JUXGDI::SkinAlignedRect(area, arrow->cellWidth, arrow->height, alignment);
    JUXGDI::DrawSkinImageCellAt(surface, *arrow, 0, at.left, at.top, JUXGDI::kSkinNeutralAlphaRange);
}

void CSystrayNotifier::OpenTarget() {
    // A notice without a path has nothing to open, so the click has no effect.
    if (m_path.empty()) return;
    if (m_selectFile) {
        if (showInExplorer) {
            showInExplorer(m_path);
        } else {
            ShowInExplorer(TJUXStringW(m_path.c_str()));
        }
    } else if (explore) {
        explore(m_path);
    } else {
        // Our shell opens the file it is given: the folder is both file and working folder.
        ShellExecuteW(GetDesktopWindow(), u"explore", m_path.c_str(), u"", m_path.c_str(), SW_SHOWNORMAL);
    }
}

// The first switch runs before the base class, and a branch that returns true keeps the message
// from it. Branches that break are passed on with their work done. Setup and teardown come after
// the base call, and its return value is what the caller gets.
bool CSystrayNotifier::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_MOUSEACTIVATE:
            // The click does not activate the popup, so the user's current window keeps the focus,
            // but the mouse message is still delivered and can open the target.
            result = MA_NOACTIVATE;
            return true;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDCANCEL) {
                JUX::CJuxDialogBase::PostClose();
                result = 0;
                return true;
            }
            break;
        case WM_RBUTTONDOWN:
            JUX::CJuxDialogBase::PostClose();
            result = 0;
            return true;
        case WM_LBUTTONDOWN:
            // Opening the target does not close the popup here; the timer goes on deciding that.
            OpenTarget();
            result = 0;
            return true;
        case WM_TIMER:
            if (wParam == kNotifierCloseTimer) {
                // A window timer repeats until killed, so without this the close would be
                // triggered again during the fade. Timers with other ids go on to the base class.
                KillTimer(window, kNotifierCloseTimer);
                m_timer = 0;
                // The fade ends with the popup closed; a hidden popup cannot fade and closes at once.
                if (!FadeOut()) JUX::CJuxDialogBase::PostClose();
                result = 0;
                return true;
            }
            break;
        case JUX::kMsgMouseEnterClient:
            // The zero in m_timer marks the countdown as stopped, and the later WM_DESTROY then
            // has no timer to kill.
            if (m_timer != 0) KillTimer(window, kNotifierCloseTimer);
            m_timer = 0;
            break;
        case JUX::kMsgMouseLeaveClient:
            // Setting a timer with an id already in use on the window replaces it, so this gives
            // the full delay again and does not add a second timer.
            m_timer = SetTimer(window, kNotifierCloseTimer, m_closeDelay, nullptr);
            break;
        case JUX::kMsgPaintSelf:
            // The message carries the drawing surface as a pointer in lParam; with zero nothing is
            // drawn, but the message still counts as handled.
            if (lParam != 0) Paint(*reinterpret_cast<JUXGDI::SkinPaintSurface*>(lParam));
            result = 0;
            return true;
        default:
            break;
    }
    const bool handled = JUX::IPopupWithAlphaEffect::ProcessWindowMessage(window, message, wParam, lParam, result);
    if (message == WM_INITDIALOG) {
        SendMessageW(window, JUX::kMsgSetPaintMode, kPaintSelfMode, 0);
        SetWindowTextW(window, u"notification");
        Fade().targetAlpha = kNotifierOpacity;
        RECT taskbarRect{}, monitorRect{};
        // Only the edge is kept from this query. Position asks for the rectangles again, so it
        // works with their current values.
        m_edge = Taskbar(&taskbarRect, &monitorRect) ? FindNotifierEdge(taskbarRect, monitorRect) : kNotifierBottom;
        SendMessageW(window, JUX::kMsgSetShape, 0, 0);
        Build(window);
        // Must follow Build, which leaves the controls at zero size.
        LayoutPass(JUX::kLayoutSizeFromLimits);
        SetPlacement(JUX::CAWPlacement{{100, 50}, {0, 0}, 1});
        // The delay counts from creation, so the time spent fading in is part of it.
        m_timer = SetTimer(window, kNotifierCloseTimer, m_closeDelay, nullptr);
    } else if (message == WM_DESTROY) {
        if (m_timer != 0) KillTimer(window, kNotifierCloseTimer);
        m_timer = 0;
        NotifyOwner(0);
    }
    return handled;
}
