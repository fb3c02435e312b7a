// The instance endpoint: how other processes of the same user reach this process's message-only
// window "VeskuTrayWindow", and how this process reaches theirs (docs/formats/instance-endpoint.md).
//
// Model
// - Publishing: creating a message-only window named "VeskuTrayWindow" publishes a Unix socket for
//   this process; a server thread of its own accepts connections, checks each peer's user and turns
//   requests into PostMessageW (message 30001) and SendMessageW (WM_COPYDATA) to the window, so the
//   window's procedure runs on its own thread as for any send. Destroying the window (or the end of
//   its thread) removes the socket; the server thread then ends by itself, never joined, since it may
//   be waiting for a send that the destroying thread serves later.
// - Finding: FindWindowExW under HWND_MESSAGE by that name also connects to the other processes'
//   sockets; each that answers, from a process of this user, is a foreign message-only window whose
//   process id comes from SO_PEERCRED. A socket that refuses connections is stale and removed. Posts
//   and sends to a foreign handle travel over the socket: PostMessageW carries only 30001 (wParam 1 or
//   2, lParam 0) and SendMessageW only WM_COPYDATA; anything else fails with
//   ERROR_INVALID_WINDOW_HANDLE. A sender waiting for its answer serves the sends made to its thread.
// - Locks: one lock over the servers and the known peers, never held across a socket call that waits
//   or a window call. A peer keeps idle connections; a request takes one for itself, so two threads
//   (or a send nested in a served send) never share a connection.
#pragma once

#include <string>

#include "platform/gui/window/window.h"

namespace vesku::platform::gui {

// The folder of the endpoints, made or checked: "quorbel-vesku" in $XDG_RUNTIME_DIR when that holds an
// absolute path, else "run" in the data folder (made with the folders above it when missing). Empty with
// *error when refused or not makeable; *tried is the folder looked at (empty when none is known).
std::string EndpointFolder(DWORD* error = nullptr, std::string* tried = nullptr);

}  // namespace vesku::platform::gui

namespace vesku::platform::gui::detail {

// The window layer's calls: a message-only window was made (it publishes when named so), a window
// is gone (its endpoint, if any, is withdrawn).
void EndpointWindowCreated(HWND window, const std::u16string& name);
void EndpointWindowGone(HWND window);

// Refreshes the foreign endpoint windows (FindWindowExW under HWND_MESSAGE by the endpoint's name).
void RefreshForeignEndpoints();

// Posts and sends to a foreign endpoint window.
BOOL PostToEndpoint(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendToEndpoint(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The name that publishes, compared without case.
bool IsEndpointName(std::u16string_view name);

}  // namespace vesku::platform::gui::detail
