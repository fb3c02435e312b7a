// The application's modal dialog runner: makes a skinned dialog from an in-memory template with the runner's own
// dialog procedure, tells the owner about the modal nesting and runs the toolkit's modal loop until the dialog
// ends. The main window runs through it for the whole life of the process.
//
// Model
// - One process-wide map binds each window this runner made to its dialog object, from WM_INITDIALOG to
//   WM_NCDESTROY; a message for a window not in it is answered 0 and reaches no dialog.
// - The owner's frame-state record (kMsgGetFrameState / kMsgSetFrameState) counts the modal dialogs running over
//   it; the desktop (or no owner) is no owner: it is told nothing.
// - The caller keeps and deletes the dialog object; its window is gone when RunModalDialog returns.
//
// Threads: the user interface's thread only; the map takes no lock.
#pragma once

#include <cstddef>

#include "platform/base/hresult.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/dialogs/jux_dialog.h"

// The window style and extended style of a dialog made here.
inline constexpr DWORD kModalRunnerStyle = 0x804E0000;
inline constexpr DWORD kModalRunnerExStyle = 0x10000;

// Creates the dialog's window and runs it modally over `owner` (null or the desktop: none); the end code, or -1
// when the window could not be made. `rect` (screen co-ordinates, may be null) replaces the template's
// rectangle; `templateName` (may be null) names the dialog resource of the executable.
int RunModalDialog(const RECT* rect, JUX::CJuxDialogBase* dialog, HWND owner, LPCWSTR templateName, int show);

// Only creates the window: 0, the template loader's error, E_OUTOFMEMORY when the template cannot be written,
// or E_FAIL when the window cannot be made.
HRESULT CreateModalDialogWindow(const RECT* rect, HWND owner, JUX::CJuxDialogBase* dialog, LPCWSTR templateName,
                                int show);

// The dialog procedure of every window made here.
INT_PTR ModalDialogEntryProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The number of windows bound in the map, and whether `window` is one (tests).
size_t ModalDialogMapSize();
bool IsModalDialogMapped(HWND window);
