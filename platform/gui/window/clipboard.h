// The clipboard: one in the process, holding Unicode text in a global block.
//
// Model: one record under its own lock, the "clipboard lock" (never held while anything else runs):
// the window (and thread) that has it open, the owner (the window that last emptied it), and the
// text block. OpenClipboard fails while another window, or another thread, has it open. Data handed
// to SetClipboardData belongs to the clipboard from then on, which frees it (wiped, as every global
// block) when it is replaced or emptied. Only CF_UNICODETEXT is kept.
#pragma once

#include "platform/gui/window/window_types.h"
#include "platform/memory/global_memory.h"

#define CF_TEXT 1u
#define CF_UNICODETEXT 13u

#define ERROR_CLIPBOARD_NOT_OPEN 1418u

// FALSE with ERROR_ACCESS_DENIED while another window or thread has the clipboard open.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Needs the clipboard open: frees what it holds; the opener becomes the owner.
BOOL EmptyClipboard();
// Needs the clipboard open. CF_UNICODETEXT only (null with ERROR_INVALID_PARAMETER otherwise); the
// block passes to the clipboard. Answers the block.
HANDLE SetClipboardData(UINT format, HANDLE data);
// Needs the clipboard open; the block stays the clipboard's.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
HWND GetClipboardOwner();
HWND GetOpenClipboardWindow();
