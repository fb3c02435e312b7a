// The script every document of the embedded page runs first: the page keeps the browser's own chrome
// out of the dialog. The context menu shows only over editable fields and selected text; the key
// combinations the dialog reserves (Backspace, Left, Right, F5, Ctrl+F5, F6, Ctrl+Tab, Ctrl+Shift+Tab,
// Escape, Ctrl+F, Ctrl+L, Ctrl+N, Ctrl+O, Ctrl+P) are swallowed when key and modifiers match exactly,
// except that Backspace, Left and Right still edit the field that has the focus (swallowing them there
// would make a typing error in the password field impossible to mend).
#pragma once

namespace vesku::platform::gui {

inline constexpr const char* kPageScript = R"JS((() => {
  const ALT = 1, CTRL = 2, SHIFT = 8;
  const reserved = [[8, 0], [37, 0], [39, 0], [116, 0], [116, CTRL], [117, 0], [9, CTRL], [9, CTRL | SHIFT],
                    [27, 0], [70, CTRL], [76, CTRL], [78, CTRL], [79, CTRL], [80, CTRL]];
  const editingKeys = [8, 37, 39];
  const editable = (node) => !!node && (node.isContentEditable ||
      (node.closest && !!node.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]')));
  window.addEventListener('keydown', (event) => {
    const modifiers = (event.altKey ? ALT : 0) | (event.ctrlKey ? CTRL : 0) | (event.shiftKey ? SHIFT : 0);
    const match = reserved.some(([key, mods]) => key === event.keyCode && mods === modifiers);
    if (!match || (modifiers === 0 && editingKeys.includes(event.keyCode) && editable(event.target))) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
  window.addEventListener('contextmenu', (event) => {
    const selection = window.getSelection ? String(window.getSelection()) : '';
    if (!editable(event.target) && selection === '') event.preventDefault();
  }, true);
})();)JS";

}  // namespace vesku::platform::gui
