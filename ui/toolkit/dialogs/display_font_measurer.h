// The program's dialog font measurer: fonts from the drawing layer, extents on a "DISPLAY" context.
// GUI thread only.
#pragma once

#include "ui/toolkit/dialogs/dialog_template.h"

namespace JUX {

// The one display measurer. Its system base units are the base-unit sample's extent in the stock
// system font (average width, cell height).
IDialogFontMeasurer& DisplayFontMeasurer();

}  // namespace JUX
