// The dialog manager: dialogs from extended templates, the dialog procedure protocol, keyboard
// navigation between controls, and the names the standard controls share with it.
//
// Model
// - What it owns: one record per dialog window (its font, default button id, remembered focus,
//   result and end flag) in a table under its own lock, the "dialog lock", taken for lookups only and
//   never held while a procedure runs. The record is made by CreateDialog*ParamW (or by DefDlgProcW on
//   a window of a dialog class made otherwise) and goes at WM_NCDESTROY, with the font the template
//   asked for.
// - Templates: DLGTEMPLATEEX only (docs/formats/dialog-template.md). The class is the template's
//   (a superclass of "#32770") or "#32770". Dialog units become pixels with the template font's base
//   units (the 52 letters' average width, rounded as (w / 26 + 1) / 2, and tmHeight), or
//   GetDialogBaseUnits without DS_SETFONT. Order: the dialog is made hidden, gets WM_SETFONT, each
//   control is made in template order and gets WM_SETFONT, then WM_INITDIALOG (wParam the first tab
//   stop, focused when the answer is TRUE), then the show for WS_VISIBLE. A control that cannot be
//   made fails the whole dialog: everything made is destroyed and the call answers null.
// - The procedure protocol: DefDlgProcW zeroes DWLP_MSGRESULT, calls the DLGPROC; FALSE gives the
//   default handling, TRUE answers DWLP_MSGRESULT (pointer-sized), except for the messages whose
//   answer is the DLGPROC's own return value (IsDirectDialogResult).
// - Threads: a dialog and its controls are used on their creating thread, as every window.
#pragma once

#include "platform/gui/gdi/gdi_types.h"
#include "platform/gui/window/window.h"

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// A template is read through its address; DLGTEMPLATEEX is the only form accepted.
struct DLGTEMPLATE;
using LPCDLGTEMPLATEW = const DLGTEMPLATE*;

// ---- Creating and ending dialogs --------------------------------------------------------------------------

// A modeless dialog from an extended template in memory; null when the template is not DLGTEMPLATEEX
// (ERROR_INVALID_PARAMETER), its class is unknown, or a control cannot be made. When the template is
// a global block (platform/memory/global_memory.h), reading stays within the block.
HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM initParam);
// The same from the RT_DIALOG resource `name` of the module, read within the resource's size: a
// template that ends early fails (ERROR_INVALID_DATA), a missing one fails with the lookup's error.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM initParam);
// The procedure of "#32770" and of every superclass of it.
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Stores the result, marks the dialog ended, hides it and posts WM_NULL to wake the loop that runs
// it. The window stays until its owner destroys it.
BOOL EndDialog(HWND dialog, INT_PTR result);

// ---- Controls of a dialog -----------------------------------------------------------------------------------

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
// The next (or, with previous, the preceding) WS_TABSTOP control after `control` in z-order, going into
// WS_EX_CONTROLPARENT children and passing hidden and disabled windows; wraps around. Null control:
// the first (last) one.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
// The next (preceding) visible, enabled control of control's WS_GROUP group, wrapping within it.
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);
// Tab, Shift+Tab, arrows, Enter and Escape for the dialog's controls; TRUE when the message was the
// dialog's (handled or dispatched), FALSE when it was not for this dialog.
BOOL IsDialogMessageW(HWND dialog, MSG* msg);
// MAKELONG(8, 16): the base units of a dialog without a template font, at 96 DPI.
LONG GetDialogBaseUnits();
// Dialog units to pixels with the dialog's base units.
BOOL MapDialogRect(HWND dialog, RECT* rect);
// The one rule for a template font's base units, shared by the dialog manager and every template
// rewriter: the extent of these 62 characters in the font gives cx = width / 62 (whole pixels) and
// cy = its height. A rewriter that turned pixels back into dialog units by another measure would see
// its dialogs made at another size than it computed.
inline constexpr char16_t kDialogBaseUnitSample[] = u"QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxcvbnm1234567890";
inline SIZE DialogBaseUnitsOf(SIZE sampleExtent) { return SIZE{sampleExtent.cx / 62, sampleExtent.cy}; }
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
// Checks `check` and clears the other buttons from first to last.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);

namespace vesku::platform::gui {

// Whether the DLGPROC's own return value is the answer to `message` (not DWLP_MSGRESULT).
bool IsDirectDialogResult(UINT message);

}  // namespace vesku::platform::gui

// ---- Dialog styles, messages and answers ------------------------------------------------------------------

#define DS_ABSALIGN 0x0001u
#define DS_SYSMODAL 0x0002u
#define DS_3DLOOK 0x0004u
#define DS_FIXEDSYS 0x0008u
#define DS_NOFAILCREATE 0x0010u
#define DS_LOCALEDIT 0x0020u
#define DS_SETFONT 0x0040u
#define DS_MODALFRAME 0x0080u
#define DS_NOIDLEMSG 0x0100u
#define DS_SETFOREGROUND 0x0200u
#define DS_CONTROL 0x0400u
#define DS_CENTER 0x0800u
#define DS_CENTERMOUSE 0x1000u
#define DS_CONTEXTHELP 0x2000u
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

#define WM_NEXTDLGCTL 0x0028u
#define WM_DRAWITEM 0x002Bu
#define WM_MEASUREITEM 0x002Cu
#define WM_DELETEITEM 0x002Du
#define WM_VKEYTOITEM 0x002Eu
#define WM_CHARTOITEM 0x002Fu
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_QUERYDRAGICON 0x0037u
#define WM_COMPAREITEM 0x0039u
#define WM_GETDLGCODE 0x0087u
#define WM_INITDIALOG 0x0110u
#define WM_CTLCOLORMSGBOX 0x0132u
#define WM_CTLCOLOREDIT 0x0133u
#define WM_CTLCOLORLISTBOX 0x0134u
#define WM_CTLCOLORBTN 0x0135u
#define WM_CTLCOLORDLG 0x0136u
#define WM_CTLCOLORSCROLLBAR 0x0137u
#define WM_CTLCOLORSTATIC 0x0138u
#define WM_CUT 0x0300u
#define WM_COPY 0x0301u
#define WM_PASTE 0x0302u
#define WM_CLEAR 0x0303u
#define WM_UNDO 0x0304u
#define WM_PRINT 0x0317u
#define WM_PRINTCLIENT 0x0318u

#define PRF_CHECKVISIBLE 0x00000001u
#define PRF_NONCLIENT 0x00000002u
#define PRF_CLIENT 0x00000004u
#define PRF_ERASEBKGND 0x00000008u
#define PRF_CHILDREN 0x00000010u

#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DM_REPOSITION (WM_USER + 2)
#define DC_HASDEFID 0x534B

// Extra bytes of a dialog window: the stored answer, the DLGPROC and the user value.
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16

// WM_GETDLGCODE answers.
#define DLGC_WANTARROWS 0x0001u
#define DLGC_WANTTAB 0x0002u
#define DLGC_WANTALLKEYS 0x0004u
#define DLGC_WANTMESSAGE 0x0004u
#define DLGC_HASSETSEL 0x0008u
#define DLGC_DEFPUSHBUTTON 0x0010u
#define DLGC_UNDEFPUSHBUTTON 0x0020u
#define DLGC_RADIOBUTTON 0x0040u
#define DLGC_WANTCHARS 0x0080u
#define DLGC_STATIC 0x0100u
#define DLGC_BUTTON 0x2000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

#define ERROR_CONTROL_ID_NOT_FOUND 1421u

// Owner-drawn controls.
#define ODT_BUTTON 4u
#define ODT_STATIC 5u
#define ODA_DRAWENTIRE 0x0001u
#define ODA_SELECT 0x0002u
#define ODA_FOCUS 0x0004u
#define ODS_SELECTED 0x0001u
#define ODS_GRAYED 0x0002u
#define ODS_DISABLED 0x0004u
#define ODS_CHECKED 0x0008u
#define ODS_FOCUS 0x0010u

struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
};
