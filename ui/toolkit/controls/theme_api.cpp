/*
 * Holds one process-wide record of two system modules and the entry points found in them, and uses
 * it to turn system drawing off per window. InitThemeApi has to run before DisableSystemTheming
 * has any effect, because until then both pointers are null and each call is skipped.
 */
#include "ui/toolkit/controls/theme_api.h"

#include "platform/gui/window/window.h"

namespace JUX {
namespace {

ThemeApiState& State() {
    static ThemeApiState state;
    return state;
}

}  // namespace

const ThemeApiState& ThemeApi() { return State(); }

void BindThemeApiFunctions() {
    ThemeApiState& s = State();
    s.setWindowTheme =
        s.uxtheme ? reinterpret_cast<SetWindowThemeProc>(GetProcAddress(s.uxtheme, "SetWindowTheme")) : nullptr;
    s.dwmSetWindowAttribute =
        s.dwmapi ? reinterpret_cast<DwmSetWindowAttributeProc>(GetProcAddress(s.dwmapi, "DwmSetWindowAttribute"))
                 : nullptr;
}

void InitThemeApi() {
    ThemeApiState& s = State();
    // Only the call that finds the count at 0 goes on to load; later calls just raise it.
    if (s.calls++ != 0) return;
    if (s.uxtheme) FreeLibrary(s.uxtheme);
    if (s.dwmapi) FreeLibrary(s.dwmapi);
    s.uxtheme = LoadLibraryW(u"uxtheme.dll");
    s.dwmapi = LoadLibraryW(u"dwmapi.dll");
    BindThemeApiFunctions();
}

void DisableSystemTheming(HWND window) {
    const ThemeApiState& s = State();
    if (s.setWindowTheme) s.setWindowTheme(window, u"", u"");
    if (s.dwmSetWindowAttribute) {
        DWORD policy = kDwmNcRenderingDisabled;
        s.dwmSetWindowAttribute(window, kDwmNcRenderingPolicy, &policy, sizeof policy);
    }
}

void SetWindowStyleAndRefresh(HWND window, DWORD style, UINT flags) {
    SetWindowLongW(window, GWL_STYLE, static_cast<LONG>(style));
    // With flags 0 only the stored style changes. A caller that needs the frame recalculated has
    // to pass SWP_FRAMECHANGED.
    if (flags != 0) {
        SetWindowPos(window, nullptr, 0, 0, 0, 0, flags | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

}  // namespace JUX
