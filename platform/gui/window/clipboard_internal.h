// What the clipboard and its X side share.
#pragma once

#include <string>

namespace vesku::platform::gui::detail {

// A copy of the clipboard's text (empty when none), without opening it.
void ClipboardTextCopy(std::u16string* text);

// The clipboard's text was set (hasText) or emptied: on the X connection's thread, CLIPBOARD is taken
// (or given up).
void X11ClipboardChanged(bool hasText);
// When another X client owns CLIPBOARD (foreign set): its text, empty when it gave none in time.
// False without an X connection on this thread or without a foreign owner.
bool X11ClipboardForeignText(std::u16string* text, bool* foreign);

}  // namespace vesku::platform::gui::detail
