// The folder chooser: SHBrowseForFolderW as a skinned dialog (resource 210) over the browser protocol
// of platform/shell/shell_browse.h.
//
// Model: the dialog shows one folder's subfolders (names starting with '.' left out) and keeps one
// selection, a folder path, shown in the path edit. It starts in $HOME. A click on a subfolder selects
// it; a double click or Enter opens it; Up opens the parent; New Folder makes "New folder" (or
// "New folder (n)") in the folder shown and selects it. Every change of the selection calls back with
// BFFM_SELCHANGED. OK takes the edit's text (relative to the folder shown unless it starts with '/'):
// an existing folder is the answer; anything else calls back with BFFM_VALIDATEFAILEDW (with
// BIF_VALIDATE), whose 0 ends the dialog without an answer and whose non-zero keeps it open. Cancel
// answers null. The messages a callback may send: BFFM_SETSELECTIONW and BFFM_SETEXPANDED (open that
// folder), BFFM_ENABLEOK, BFFM_SETSTATUSTEXTW (the status line, shown with BIF_STATUSTEXT) and
// BFFM_SETOKTEXT. GUI thread only.
#pragma once

#include "platform/gui/window/window_types.h"
#include "platform/shell/shell_browse.h"

using BFFCALLBACK = int (*)(HWND browser, UINT message, LPARAM lParam, LPARAM data);

#define BIF_RETURNONLYFSDIRS 0x0001u
#define BIF_DONTGOBELOWDOMAIN 0x0002u
#define BIF_STATUSTEXT 0x0004u
#define BIF_RETURNFSANCESTORS 0x0008u
#define BIF_EDITBOX 0x0010u
#define BIF_VALIDATE 0x0020u
#define BIF_NEWDIALOGSTYLE 0x0040u

#define BFFM_VALIDATEFAILEDW 4u
#define BFFM_SETSTATUSTEXTW (0x0400u + 104)
#define BFFM_SETOKTEXT (0x0400u + 105)

struct BROWSEINFOW {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;  // not used: the whole file system is offered
    LPWSTR pszDisplayName;       // MAX_PATH units: the chosen folder's name
    LPCWSTR lpszTitle;           // the instruction line
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};

// Runs the chooser modally; the chosen folder (free it with ILFree), or null.
ITEMIDLIST* SHBrowseForFolderW(BROWSEINFOW* info);
void ILFree(ITEMIDLIST* item);

namespace JUX {

inline constexpr int kFolderChooserTemplate = 210;
// Control ids of the template.
inline constexpr int kChooserInstruction = 1001;
inline constexpr int kChooserStatus = 1002;
inline constexpr int kChooserPath = 1003;
inline constexpr int kChooserList = 1004;
inline constexpr int kChooserUp = 1005;
inline constexpr int kChooserNewFolder = 1006;

// The folder list's messages (tests read it): the number of rows, and the selected row (-1 none).
inline constexpr UINT kFolderListCount = 0x0400u + 1;
inline constexpr UINT kFolderListSelection = 0x0400u + 2;

}  // namespace JUX
