// Start-up of the display stack (the platform_gui library): the one call a GUI program, and every GUI
// test binary, makes before the runtime starts (JUXRuntimeInit), so that the runtime's tables find
// the "user32.dll" functions (and the "gdi32.dll" ones once drawing exists) this library provides and GetSystemMetrics
// answers the display metrics. Programs that do not link this library (the engine, its tools and tests) never see those
// rows. Call it on the main thread before other threads start; calling it again is harmless.
#pragma once

namespace vesku::platform::gui {

void RegisterGuiPlatform();

}  // namespace vesku::platform::gui
