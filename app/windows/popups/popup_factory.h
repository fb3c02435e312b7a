// The share model's popups made by the windows: the kinds built here get their real popup, every other kind
// goes to the fallback (the application's stand-ins until those windows exist).
#pragma once

#include "app/shell/vesku.h"

namespace vesku::app {

// A factory for SetVeskuPopupFactory; `fallback` (may be empty) makes the kinds not built here.
VeskuPopupFactory MakeWindowsPopupFactory(VeskuPopupFactory fallback);

}  // namespace vesku::app
