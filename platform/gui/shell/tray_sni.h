// The status-notifier tray host (tray_sni.cpp has the model): each icon of the model is an item
// registered with the session bus's status-notifier watcher, on a bus connection and a thread of
// its own.
#pragma once

#include <string>

namespace vesku::platform::gui {

// Connects to the bus at address (a D-Bus address; empty: the session bus of the environment) and
// follows its watcher: while a watcher with a registered host is there, this host serves the model.
// True when started or already running on that address.
bool StartStatusNotifierTray(const std::string& address);
// Drops the items and closes the connection; the model keeps the icons.
void StopStatusNotifierTray();
// Starts the host on the session bus when the program runs on a display and a session bus is
// named in the environment. The tray calls it on each change of the model.
void EnsureStatusNotifierTray();

}  // namespace vesku::platform::gui
