/*
 * Makes the GUI layer available to the rest of the platform: it publishes the window, drawing and
 * shell functions under the Windows library names programs look them up by, and connects the parts
 * that work behind them. The constant tables pair each library with its functions, and
 * RegisterGuiPlatform hands them over one library at a time. It then supplies the display metrics
 * and installs painting, timers, input and the X11 presenter. Nothing here runs by itself, so the
 * registration has to be called before a program looks up these functions or makes its first
 * window.
 */
#include "platform/gui/gui_platform.h"

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_presenter.h"
#include "platform/process/exports.h"
#include "platform/system/version_facts.h"

namespace vesku::platform::gui {
namespace detail {
// Declared here because only its address is needed, to pass it on as the metrics provider. The
// signature must match the definition, or the program will not link.
int DisplayMetric(int index);
}  // namespace detail

namespace {

// One row per line, whatever the formatter would make of it: rows are what others add.
// clang-format off
const ExportEntry kUser32Rows[] = {
    VESKU_EXPORT(BeginPaint),
    VESKU_EXPORT(CallNextHookEx),
    VESKU_EXPORT(CallWindowProcW),
    VESKU_EXPORT(ClientToScreen),
    VESKU_EXPORT(CopyRect),
    VESKU_EXPORT(CreatePopupMenu),
    VESKU_EXPORT(CreateWindowExW),
    VESKU_EXPORT(DefWindowProcW),
    VESKU_EXPORT(DestroyMenu),
    VESKU_EXPORT(DestroyWindow),
    VESKU_EXPORT(DispatchMessageW),
    VESKU_EXPORT(DrawTextW),
    VESKU_EXPORT(EnableWindow),
    VESKU_EXPORT(EndMenu),
    VESKU_EXPORT(EndPaint),
    VESKU_EXPORT(EnumChildWindows),
    VESKU_EXPORT(EnumWindows),
    VESKU_EXPORT(EqualRect),
    VESKU_EXPORT(FillRect),
    VESKU_EXPORT(FindWindowExW),
    VESKU_EXPORT(FindWindowW),
    VESKU_EXPORT(GetAncestor),
    VESKU_EXPORT(GetCapture),
    VESKU_EXPORT(GetClassInfoExW),
    VESKU_EXPORT(GetClassLongPtrW),
    VESKU_EXPORT(GetClassNameW),
    VESKU_EXPORT(GetClientRect),
    VESKU_EXPORT(GetCursor),
    VESKU_EXPORT(GetCursorPos),
    VESKU_EXPORT(GetDC),
    VESKU_EXPORT(GetDesktopWindow),
    VESKU_EXPORT(GetDoubleClickTime),
    VESKU_EXPORT(GetLastInputInfo),
    VESKU_EXPORT(GetMenuItemCount),
    VESKU_EXPORT(GetMenuItemInfoW),
    VESKU_EXPORT(GetMessagePos),
    VESKU_EXPORT(GetMessageTime),
    VESKU_EXPORT(GetMessageW),
    VESKU_EXPORT(GetMonitorInfoW),
    VESKU_EXPORT(GetParent),
    VESKU_EXPORT(GetScrollBarInfo),
    VESKU_EXPORT(GetScrollInfo),
    VESKU_EXPORT(GetScrollPos),
    VESKU_EXPORT(GetSysColor),
    VESKU_EXPORT(GetSysColorBrush),
    VESKU_EXPORT(GetUpdateRect),
    VESKU_EXPORT(GetWindow),
    VESKU_EXPORT(GetWindowDC),
    VESKU_EXPORT(GetWindowLongPtrW),
    VESKU_EXPORT(GetWindowLongW),
    VESKU_EXPORT(GetWindowPlacement),
    VESKU_EXPORT(GetWindowRect),
    VESKU_EXPORT(GetWindowRgn),
    VESKU_EXPORT(GetWindowTextLengthW),
    VESKU_EXPORT(GetWindowTextW),
    VESKU_EXPORT(GetWindowThreadProcessId),
    VESKU_EXPORT(InSendMessage),
    VESKU_EXPORT(InflateRect),
    VESKU_EXPORT(InsertMenuItemW),
    VESKU_EXPORT(IntersectRect),
    VESKU_EXPORT(InvalidateRect),
    VESKU_EXPORT(InvalidateRgn),
    VESKU_EXPORT(IsChild),
    VESKU_EXPORT(IsIconic),
    VESKU_EXPORT(IsMenu),
    VESKU_EXPORT(IsRectEmpty),
    VESKU_EXPORT(IsWindow),
    VESKU_EXPORT(IsWindowEnabled),
    VESKU_EXPORT(IsWindowUnicode),
    VESKU_EXPORT(IsWindowVisible),
    VESKU_EXPORT(IsZoomed),
    VESKU_EXPORT(KillTimer),
    VESKU_EXPORT(LoadCursorW),
    VESKU_EXPORT(MapWindowPoints),
    VESKU_EXPORT(MonitorFromPoint),
    VESKU_EXPORT(MonitorFromRect),
    VESKU_EXPORT(MonitorFromWindow),
    VESKU_EXPORT(MoveWindow),
    VESKU_EXPORT(OffsetRect),
    VESKU_EXPORT(PeekMessageW),
    VESKU_EXPORT(PostMessageW),
    VESKU_EXPORT(PostQuitMessage),
    VESKU_EXPORT(PostThreadMessageW),
    VESKU_EXPORT(PtInRect),
    VESKU_EXPORT(RedrawWindow),
    VESKU_EXPORT(RegisterClassExW),
    VESKU_EXPORT(RegisterWindowMessageW),
    VESKU_EXPORT(ReleaseCapture),
    VESKU_EXPORT(ReleaseDC),
    VESKU_EXPORT(ScreenToClient),
    VESKU_EXPORT(SendMessageW),
    VESKU_EXPORT(SetCapture),
    VESKU_EXPORT(SetClassLongPtrW),
    VESKU_EXPORT(SetCursor),
    VESKU_EXPORT(SetMenuItemInfoW),
    VESKU_EXPORT(SetRect),
    VESKU_EXPORT(SetRectEmpty),
    VESKU_EXPORT(SetScrollInfo),
    VESKU_EXPORT(SetScrollPos),
    VESKU_EXPORT(SetTimer),
    VESKU_EXPORT(SetWindowLongPtrW),
    VESKU_EXPORT(SetWindowLongW),
    VESKU_EXPORT(SetWindowPlacement),
    VESKU_EXPORT(SetWindowPos),
    VESKU_EXPORT(SetWindowRgn),
    VESKU_EXPORT(SetWindowTextW),
    VESKU_EXPORT(SetWindowsHookExW),
    VESKU_EXPORT(ShowWindow),
    VESKU_EXPORT(SystemParametersInfoW),
    VESKU_EXPORT(TrackPopupMenu),
    VESKU_EXPORT(UnhookWindowsHookEx),
    VESKU_EXPORT(UnionRect),
    VESKU_EXPORT(UnregisterClassW),
    VESKU_EXPORT(UpdateLayeredWindow),
    VESKU_EXPORT(UpdateWindow),
    VESKU_EXPORT(ValidateRect),
    VESKU_EXPORT(WaitMessage),
    VESKU_EXPORT(WindowFromPoint),
};

// The table a row stands in decides which library the function is found under, so a new function
// goes into the table of the library that programs expect it from. Rows are kept in byte order,
// where capitals sort before small letters: GetDIBits comes before GetDeviceCaps. Functions that
// take text are present in their UTF-16 form, the one ending in W.
const ExportEntry kGdi32Rows[] = {
    VESKU_EXPORT(AlphaBlend),
    VESKU_EXPORT(CombineRgn),
    VESKU_EXPORT(CreateCompatibleBitmap),
    VESKU_EXPORT(CreateCompatibleDC),
    VESKU_EXPORT(CreateDCW),
    VESKU_EXPORT(CreateDIBSection),
    VESKU_EXPORT(CreateFontIndirectW),
    VESKU_EXPORT(CreateRectRgn),
    VESKU_EXPORT(CreateRectRgnIndirect),
    VESKU_EXPORT(CreateRoundRectRgn),
    VESKU_EXPORT(CreateSolidBrush),
    VESKU_EXPORT(DeleteDC),
    VESKU_EXPORT(DeleteObject),
    VESKU_EXPORT(EqualRgn),
    VESKU_EXPORT(ExcludeClipRect),
    VESKU_EXPORT(GetBkColor),
    VESKU_EXPORT(GetBkMode),
    VESKU_EXPORT(GetClipBox),
    VESKU_EXPORT(GetCurrentObject),
    VESKU_EXPORT(GetDIBits),
    VESKU_EXPORT(GetDeviceCaps),
    VESKU_EXPORT(GetObjectType),
    VESKU_EXPORT(GetObjectW),
    VESKU_EXPORT(GetPixel),
    VESKU_EXPORT(GetRgnBox),
    VESKU_EXPORT(GetStockObject),
    VESKU_EXPORT(GetTextColor),
    VESKU_EXPORT(GetTextExtentPoint32W),
    VESKU_EXPORT(GetTextMetricsW),
    VESKU_EXPORT(GetWindowOrgEx),
    VESKU_EXPORT(IntersectClipRect),
    VESKU_EXPORT(OffsetRgn),
    VESKU_EXPORT(OffsetWindowOrgEx),
    VESKU_EXPORT(PtInRegion),
    VESKU_EXPORT(RestoreDC),
    VESKU_EXPORT(SaveDC),
    VESKU_EXPORT(SelectClipRgn),
    VESKU_EXPORT(SelectObject),
    VESKU_EXPORT(SetBkColor),
    VESKU_EXPORT(SetBkMode),
    VESKU_EXPORT(SetDCBrushColor),
    VESKU_EXPORT(SetPixel),
    VESKU_EXPORT(SetRectRgn),
    VESKU_EXPORT(SetTextColor),
    VESKU_EXPORT(SetWindowOrgEx),
};

// The same byte order puts SHAppBarMessage before the Shell_ names, as 'H' sorts before 'h'.
const ExportEntry kShell32Rows[] = {
    VESKU_EXPORT(SHAppBarMessage),
    VESKU_EXPORT(Shell_NotifyIconGetRect),
    VESKU_EXPORT(Shell_NotifyIconW),
};
// MulDiv belongs to kernel32 in Windows, although it is mostly used for font and drawing sizes, so
// it needs a table apart from the gdi32 one.
const ExportEntry kKernel32Rows[] = {
    VESKU_EXPORT(MulDiv),
};
// clang-format on

}  // namespace

// Does the whole set-up in one call: first the function tables, then the services behind them.
void RegisterGuiPlatform() {
    // The name has to be the library programs ask for. The tables are constants that last as long
    // as the process, so rows stay valid after this function returns.
    RegisterExportRows("user32.dll", kUser32Rows);
    RegisterExportRows("gdi32.dll", kGdi32Rows);
    RegisterExportRows("kernel32.dll", kKernel32Rows);
    RegisterExportRows("shell32.dll", kShell32Rows);
    // Passes a function and not a set of values, so a metric can be worked out when it is asked
    // for.
    SetSystemMetricsProvider(&detail::DisplayMetric);
    // Connects the queue's paint slot, the contexts' drawing area and the observer of window
    // changes. Backing surfaces are made from that observer, so a window created earlier would
    // have none until its next change.
    InstallPainting();
    InstallTimers();
    InstallInput();
    // Painting works without a presenter: until a present hook is set, finished painting stays in
    // the backing surfaces and is not announced to anyone.
    InstallX11Presenter();
}

}  // namespace vesku::platform::gui
