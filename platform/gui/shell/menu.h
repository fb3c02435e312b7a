// Popup menus: menu objects with their items, and the tracking of a popup on screen.
//
// Model
// - Menus live in one table under their own lock, the "menu lock"; handles are rising and never
//   reused, so a destroyed menu's handle stays invalid (ERROR_INVALID_MENU_HANDLE). Any thread may
//   build and change menus; a menu is tracked on the thread that calls TrackPopupMenu.
// - Tracking runs a modal loop on the caller's thread: every message that is not the menu's own
//   input is dispatched as usual, so timers, sends and the owner's painting go on. Each open level
//   (the popup and its open submenus) is a top-most tool window without activation; under X such a
//   window is override-redirect, and the loop holds the capture, which grabs the pointer. Input:
//   hovering makes an item hot and opens its submenu after the menu show delay; a press and release
//   over an enabled item picks it; a press outside every level cancels; Up/Down/Home/End move, Right
//   and Return open a submenu, Left and Escape close one level (the last one cancels), Return picks,
//   a letter after '&' picks its item. Losing the capture, WM_CANCELMODE, the owner going or EndMenu
//   cancels. When the loop has nothing to do it sends WM_ENTERIDLE (MSGF_MENU, the popup window) to
//   the owner, which is where a test scripts its input.
// - A pick posts WM_COMMAND (id, lParam 0) to the owner, or is the answer with TPM_RETURNCMD; a cancel
//   answers 0 then.
// - The popup is placed by the alignment flags at the point and kept inside the work area of the
//   monitor at that point (moved to the point's other side when it does not fit, then clamped).
// - Drawing goes through one MenuPainter for the process: the plain look until a painter is set (the
//   toolkit sets its skinned one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/gdi/gdi_types.h"
#include "platform/gui/window/window_types.h"

#define ERROR_INVALID_MENU_HANDLE 1401u
#define ERROR_POPUP_ALREADY_ACTIVE 1446u
#define ERROR_MENU_ITEM_NOT_FOUND 1456u

#define MIIM_STATE 0x00000001u
#define MIIM_ID 0x00000002u
#define MIIM_SUBMENU 0x00000004u
#define MIIM_CHECKMARKS 0x00000008u
#define MIIM_TYPE 0x00000010u
#define MIIM_DATA 0x00000020u
#define MIIM_STRING 0x00000040u
#define MIIM_BITMAP 0x00000080u
#define MIIM_FTYPE 0x00000100u

#define MFT_STRING 0x00000000u
#define MFT_SEPARATOR 0x00000800u

#define MFS_ENABLED 0x00000000u
#define MFS_GRAYED 0x00000003u
#define MFS_DISABLED MFS_GRAYED
#define MFS_CHECKED 0x00000008u
#define MFS_HILITE 0x00000080u
#define MFS_DEFAULT 0x00001000u

#define TPM_LEFTBUTTON 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_LEFTALIGN 0x0000u
#define TPM_CENTERALIGN 0x0004u
#define TPM_RIGHTALIGN 0x0008u
#define TPM_TOPALIGN 0x0000u
#define TPM_VCENTERALIGN 0x0010u
#define TPM_BOTTOMALIGN 0x0020u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u

#define WM_ENTERIDLE 0x0121u
#define WM_INITMENUPOPUP 0x0117u
#define MSGF_MENU 2

struct MENUITEMINFOW {
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    HBITMAP hbmpChecked;
    HBITMAP hbmpUnchecked;
    ULONG_PTR dwItemData;
    LPWSTR dwTypeData;
    UINT cch;
    HBITMAP hbmpItem;
};
using LPMENUITEMINFOW = MENUITEMINFOW*;
using LPCMENUITEMINFOW = const MENUITEMINFOW*;

// cbSize must be sizeof(MENUITEMINFOW) (ERROR_INVALID_PARAMETER otherwise).
HMENU CreatePopupMenu();
// Inserts before `item` (a position, or the id of an item; an unknown id or a position past the end
// appends). A submenu may hang under one item only.
BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info);
// Changes the fields the mask names of the item (by position or by id, searched into submenus).
BOOL SetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info);
// Reads the fields the mask names; MIIM_STRING copies at most cch - 1 units and NUL and sets cch to the
// text's length (no copy when dwTypeData is null).
BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOW info);
int GetMenuItemCount(HMENU menu);
BOOL IsMenu(HMENU menu);
// Destroys the menu and, as the system does, the submenus hanging under its items.
BOOL DestroyMenu(HMENU menu);
// Shows the popup and tracks it until a pick or a cancel (the model above). `owner` must be a window
// of the calling thread. Only one menu is tracked per thread: a nested call fails.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* ignored);
// Cancels the menu the calling thread tracks; TRUE also when there is none.
BOOL EndMenu();

namespace vesku::platform::gui {

// One item as the painter sees it; rectangles are in the popup's client coordinates.
struct MenuItemView {
    std::u16string_view text;  // '&' marks the mnemonic ("&&" is one '&')
    RECT rect{};
    bool separator = false;
    bool grayed = false;
    bool isDefault = false;  // drawn bold
    bool hot = false;        // under the pointer or the keyboard's selection
    bool submenu = false;    // has an arrow
};

// Measures and draws popups. Both calls run on the tracking thread with a DC of the popup.
class MenuPainter {
public:
    virtual ~MenuPainter() = default;
    // The size of an item (rect unset); the popup stacks items at their height and gives all the
    // widest width.
    virtual SIZE MeasureItem(HDC dc, const MenuItemView& item) = 0;
    // The popup's frame: the space between its edge and the items.
    virtual RECT Insets() = 0;
    // The whole popup: its background and frame over `client`, then every item.
    virtual void Paint(HDC dc, const RECT& client, const std::vector<MenuItemView>& items) = 0;
    // The popup's window region for its size (window coordinates), or null for the full rectangle;
    // the window owns the region.
    virtual HRGN Shape(SIZE) { return nullptr; }
};

// The plain look's painter (always there).
MenuPainter& PlainMenuPainter();
// Sets the painter of popups opened from now on (null: the plain look); answers the previous one.
MenuPainter* SetMenuPainter(MenuPainter* painter);

// The popup windows of the calling thread's tracked menu, the top level first (tests look at them).
std::vector<HWND> TrackedMenuWindows();

// The items of `popup`, a window of the calling thread's tracked menu, as they are laid out (client
// coordinates, text with its '&'s); separators left out. Empty for any other window.
struct TrackedMenuItem {
    std::u16string text;
    UINT id = 0;
    RECT rect{};
    bool grayed = false;
};
std::vector<TrackedMenuItem> TrackedMenuItems(HWND popup);

}  // namespace vesku::platform::gui
