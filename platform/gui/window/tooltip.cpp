/*
 * Supplies the tooltip window class's procedure, which hands each message unchanged to
 * DefWindowProcW.
 */
#include "platform/gui/window/controls_internal.h"
namespace vesku::platform::gui::detail {
LRESULT TooltipProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}
}  // namespace vesku::platform::gui::detail
