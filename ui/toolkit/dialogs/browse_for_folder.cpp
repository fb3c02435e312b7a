/*
 * Steers the shell's folder browser from its callback messages: setup when it opens, then an OK
 * decision for each newly selected item.
 */
#include "ui/toolkit/dialogs/browse_for_folder.h"

#include "platform/files/files.h"
#include "platform/gui/window/window.h"

namespace JUX {

int IPopupWithBrowseForFolder::BrowseCallbackProc(HWND browser, UINT message, LPARAM lParam, LPARAM data) {
    const auto* caller = reinterpret_cast<const IPopupWithBrowseForFolder*>(data);
    if (message == BFFM_INITIALIZED) {
        if (HWND parent = GetParent(browser); parent != nullptr) {
            SendMessageW(parent, kMsgBrowseDialogOpened, 0, reinterpret_cast<LPARAM>(browser));
        }
        // The parent has been told by now, so it learns of the browser even when no caller was
        // passed.
        if (caller == nullptr) return 0;
        if (!caller->m_browseTitle.empty()) SetWindowTextW(browser, caller->m_browseTitle.c_str());
        if (!caller->m_browseInitialPath.empty()) {
            const auto path = reinterpret_cast<LPARAM>(caller->m_browseInitialPath.c_str());
            SendMessageW(browser, BFFM_SETSELECTIONW, TRUE, path);
            SendMessageW(browser, BFFM_SETEXPANDED, TRUE, path);
        }
    } else if (message == BFFM_SELCHANGED) {
        char16_t path[MAX_PATH] = {};
        // Stays true when the item has no file system path, because the lookup fails and no
        // attributes are read.
        bool usable = true;
        if (SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), path)) {
            const DWORD attributes = GetFileAttributesW(path);
            // A path that does not exist and a plain file both disable OK.
            usable = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        }
        SendMessageW(browser, BFFM_ENABLEOK, 0, usable ? TRUE : FALSE);
    }
    return 0;
}

}  // namespace JUX
