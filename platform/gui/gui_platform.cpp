#include "platform/gui/gui_platform.h"

#include "platform/exports.h"
#include "platform/gui/window/window.h"
#include "platform/version_facts.h"

namespace vesku::platform::gui {
namespace detail {
int DisplayMetric(int index);
}  // namespace detail

namespace {

// One row per line, whatever the formatter would make of it: rows are what others add.
// clang-format off
const ExportEntry kUser32Rows[] = {
    VESKU_EXPORT(CallNextHookEx),
    VESKU_EXPORT(CallWindowProcW),
    VESKU_EXPORT(ClientToScreen),
    VESKU_EXPORT(CopyRect),
    VESKU_EXPORT(CreateWindowExW),
    VESKU_EXPORT(DefWindowProcW),
    VESKU_EXPORT(DestroyWindow),
    VESKU_EXPORT(DispatchMessageW),
    VESKU_EXPORT(EnableWindow),
    VESKU_EXPORT(EnumChildWindows),
    VESKU_EXPORT(EnumWindows),
    VESKU_EXPORT(EqualRect),
    VESKU_EXPORT(FindWindowExW),
    VESKU_EXPORT(FindWindowW),
    VESKU_EXPORT(GetAncestor),
    VESKU_EXPORT(GetClassInfoExW),
    VESKU_EXPORT(GetClassLongPtrW),
    VESKU_EXPORT(GetClassNameW),
    VESKU_EXPORT(GetClientRect),
    VESKU_EXPORT(GetDesktopWindow),
    VESKU_EXPORT(GetMessagePos),
    VESKU_EXPORT(GetMessageTime),
    VESKU_EXPORT(GetMessageW),
    VESKU_EXPORT(GetMonitorInfoW),
    VESKU_EXPORT(GetParent),
    VESKU_EXPORT(GetScrollBarInfo),
    VESKU_EXPORT(GetScrollInfo),
    VESKU_EXPORT(GetScrollPos),
    VESKU_EXPORT(GetWindow),
    VESKU_EXPORT(GetWindowLongPtrW),
    VESKU_EXPORT(GetWindowLongW),
    VESKU_EXPORT(GetWindowPlacement),
    VESKU_EXPORT(GetWindowRect),
    VESKU_EXPORT(GetWindowTextLengthW),
    VESKU_EXPORT(GetWindowTextW),
    VESKU_EXPORT(GetWindowThreadProcessId),
    VESKU_EXPORT(InSendMessage),
    VESKU_EXPORT(InflateRect),
    VESKU_EXPORT(IntersectRect),
    VESKU_EXPORT(IsChild),
    VESKU_EXPORT(IsIconic),
    VESKU_EXPORT(IsRectEmpty),
    VESKU_EXPORT(IsWindow),
    VESKU_EXPORT(IsWindowEnabled),
    VESKU_EXPORT(IsWindowUnicode),
    VESKU_EXPORT(IsWindowVisible),
    VESKU_EXPORT(IsZoomed),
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
    VESKU_EXPORT(RegisterClassExW),
    VESKU_EXPORT(RegisterWindowMessageW),
    VESKU_EXPORT(ScreenToClient),
    VESKU_EXPORT(SendMessageW),
    VESKU_EXPORT(SetClassLongPtrW),
    VESKU_EXPORT(SetRect),
    VESKU_EXPORT(SetRectEmpty),
    VESKU_EXPORT(SetScrollInfo),
    VESKU_EXPORT(SetScrollPos),
    VESKU_EXPORT(SetWindowLongPtrW),
    VESKU_EXPORT(SetWindowLongW),
    VESKU_EXPORT(SetWindowPlacement),
    VESKU_EXPORT(SetWindowPos),
    VESKU_EXPORT(SetWindowTextW),
    VESKU_EXPORT(SetWindowsHookExW),
    VESKU_EXPORT(ShowWindow),
    VESKU_EXPORT(SystemParametersInfoW),
    VESKU_EXPORT(UnhookWindowsHookEx),
    VESKU_EXPORT(UnionRect),
    VESKU_EXPORT(UnregisterClassW),
    VESKU_EXPORT(WaitMessage),
};

const ExportEntry kKernel32Rows[] = {
    VESKU_EXPORT(MulDiv),
};
// clang-format on

}  // namespace

void RegisterGuiPlatform() {
    RegisterExportRows("user32.dll", kUser32Rows);
    RegisterExportRows("kernel32.dll", kKernel32Rows);
    SetSystemMetricsProvider(&detail::DisplayMetric);
}

}  // namespace vesku::platform::gui
