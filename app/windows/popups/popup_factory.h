// The share model's popups made by the windows: every kind gets its real popup; a request this factory cannot
// serve (the share it needs missing) goes to the fallback (the application's popups that decline).
#pragma once

#include "app/shell/vesku.h"

namespace vesku::app {

// A factory for SetVeskuPopupFactory; `fallback` (may be empty) makes the kinds not built here.
VeskuPopupFactory MakeWindowsPopupFactory(VeskuPopupFactory fallback);

}  // namespace vesku::app
