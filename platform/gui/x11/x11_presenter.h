// The X presenter (x11_presenter.cpp has the model): top-level windows' pixels into their X windows.
#pragma once

#include <cstdint>

namespace vesku::platform::gui {

// Plugs the presenter into the X display and the painting layer (RegisterGuiPlatform does).
void InstallX11Presenter();

// Sends pixels with XPutImage even where MIT-SHM is there (tests and benchmarks compare the two).
void ForceX11PutImage(bool force);

// Whether pixels go through MIT-SHM on the open display.
bool X11PresenterUsesShm();

// How many images the presenter has sent to X windows so far. On the GUI thread.
uint64_t X11PresentCount();

}  // namespace vesku::platform::gui
