// The skinned look of popup menus: the skin's "Menu" group (background and frame, item states,
// separator, gaps), with the heavy general font for the default item. The skinned classes' start
// puts it in place and their stop takes it away; without a loaded skin it draws the plain look.
#pragma once

#include "platform/gui/shell/menu.h"

namespace JUX {

// The toolkit's painter (one for the process).
vesku::platform::gui::MenuPainter& SkinMenuPainter();

}  // namespace JUX
