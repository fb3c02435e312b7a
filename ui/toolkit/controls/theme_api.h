// The theme binding: the visual-style and desktop-composition modules are looked up at run time, so
// the skinned windows switch the system theme and the system-drawn frame off where those modules
// exist and run unchanged where they do not (here neither exists: both entry points stay null and
// the calls are skipped). Process-wide state, GUI thread only.
#pragma once

#include "platform/base/hresult.h"
#include "platform/gui/window/window_types.h"
#include "platform/process/modules.h"

namespace JUX {

using SetWindowThemeProc = HRESULT (*)(HWND window, LPCWSTR subAppName, LPCWSTR subIdList);
using DwmSetWindowAttributeProc = HRESULT (*)(HWND window, DWORD attribute, const void* value, DWORD size);

inline constexpr DWORD kDwmNcRenderingPolicy = 2;    // DWMWA_NCRENDERING_POLICY
inline constexpr DWORD kDwmNcRenderingDisabled = 1;  // DWMNCRP_DISABLED

struct ThemeApiState {
    int calls = 0;
    HMODULE uxtheme = nullptr;
    HMODULE dwmapi = nullptr;
    SetWindowThemeProc setWindowTheme = nullptr;
    DwmSetWindowAttributeProc dwmSetWindowAttribute = nullptr;
};

// Counts calls; the first loads "uxtheme.dll" and "dwmapi.dll" (replacing handles loaded before)
// and binds their entry points. The modules stay loaded until the process ends.
void InitThemeApi();
// Resolves "SetWindowTheme" and "DwmSetWindowAttribute" from the loaded modules (null when missing).
void BindThemeApiFunctions();
const ThemeApiState& ThemeApi();

// Switches the window's visual style and system-drawn frame off, each only where its entry point
// exists.
void DisableSystemTheming(HWND window);

// Sets the window style; with flags, SetWindowPos with them plus no move, size, z-order or
// activation change.
void SetWindowStyleAndRefresh(HWND window, DWORD style, UINT flags);

}  // namespace JUX
