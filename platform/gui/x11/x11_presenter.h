// The X presenter (x11_presenter.cpp has the model): top-level windows' pixels into their X windows.
#pragma once

namespace vesku::platform::gui {

// Plugs the presenter into the X display and the painting layer (RegisterGuiPlatform does).
void InstallX11Presenter();

// Sends pixels with XPutImage even where MIT-SHM is there (tests and benchmarks compare the two).
void ForceX11PutImage(bool force);

// Whether pixels go through MIT-SHM on the open display.
bool X11PresenterUsesShm();

}  // namespace vesku::platform::gui
