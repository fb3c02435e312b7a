// The embedding tray host (tray_xembed.cpp has the model): the model's icons docked with the X
// tray manager of the display, on a connection and a thread of its own.
#pragma once

#include <string>

namespace vesku::platform::gui {

// Opens the host's connection to the display and starts following its tray manager (a running one
// takes the icons at once). True when started or already running on that display.
bool StartXEmbedTray(const std::string& displayName);
// Drops the icons' windows and closes the connection; the model keeps the icons.
void StopXEmbedTray();
// Starts the host on the X display in use, when there is one and it runs elsewhere or not at all.
// The tray calls it on each change of the model.
void EnsureXEmbedTray();

}  // namespace vesku::platform::gui
