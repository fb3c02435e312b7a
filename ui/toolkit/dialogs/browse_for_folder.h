// Dialogs that open the folder browser: the callback that titles it, starts it at the caller's folder,
// tells the dialog which window the browser is, and allows OK only on folders that exist (or on
// places without a path, which the browser resolves itself). GUI thread only.
#pragma once

#include <string>

#include "platform/gui/window/window_types.h"
#include "platform/shell/shell_browse.h"

namespace JUX {

// The application's message to the browser's parent when the browser opens: - / the browser window.
inline constexpr UINT kMsgBrowseDialogOpened = 30004;

class IPopupWithBrowseForFolder {
public:
    // The folder browser's callback; `data` is the IPopupWithBrowseForFolder that opened it. Returns 0.
    static int BrowseCallbackProc(HWND browser, UINT message, LPARAM lParam, LPARAM data);

    std::u16string m_browseTitle;        // empty: the browser keeps its own
    std::u16string m_browseInitialPath;  // empty: the browser starts where it likes

protected:
    ~IPopupWithBrowseForFolder() = default;
};

}  // namespace JUX
