// The one text layout behind DrawTextW's measuring and drawing, so a measured rectangle is exactly
// what is drawn.
//
// Rules
// - Lines break at CR, LF and CR LF unless DT_SINGLELINE (then those are control characters, drawn
//   as nothing). DT_WORDBREAK breaks at spaces: a line takes words while they fit the width; the
//   spaces at a break are dropped; a word wider than the width stands alone on its line, unbroken,
//   and widens the measured rectangle.
// - '&' underlines the next character and "&&" is one '&' unless DT_NOPREFIX (DT_HIDEPREFIX hides
//   the underline).
// - A line wider than the width ends in "..." with DT_END_ELLIPSIS (cut at any character) or
//   DT_WORD_ELLIPSIS (cut after a whole word when one fits); DT_PATH_ELLIPSIS keeps the part from
//   the last '/' or '\' on and replaces what comes before it, from its end, by "...". A cut never
//   splits a surrogate pair.
// - DT_EDITCONTROL with DT_WORDBREAK shows only whole lines (at least one) when drawing; with
//   DT_END_ELLIPSIS the last shown line then ends in "..." when text was cut below it.
// - Measuring (DT_CALCRECT) ignores the rectangle's height: every line counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/gdi/font.h"

namespace vesku::platform::gui::detail {

struct TextLine {
    std::u16string text;
    std::vector<bool> underlined;  // per UTF-16 unit of text
    int width = 0;
};

struct TextLayout {
    std::vector<TextLine> lines;
    int lineHeight = 0;
    int width = 0;  // the widest line
};

TextLayout LayoutText(FontFace& face, std::u16string_view text, int width, int height, UINT format);

// The width of text drawn in the face (advances summed).
int MeasureText(FontFace& face, std::u16string_view text);

}  // namespace vesku::platform::gui::detail
