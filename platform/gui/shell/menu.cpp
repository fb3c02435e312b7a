// Popup menus: the menu table, the tracking loop and the plain look (menu.h has the model).
#include "platform/gui/shell/menu.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/last_error.h"
#include "platform/gui/controls/control_shared.h"
#include "platform/gui/controls/plain_look.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"

namespace vesku::platform::gui {
namespace {

// One row of a menu. Only the separator bit of the type is kept (see ApplyLocked), so a type other
// than MFT_SEPARATOR means a text item. An item links to its submenu by handle, and the submenu's
// Menu::parent is the matching link back; both have to change together.
struct Item {
    UINT id = 0;
    UINT type = MFT_STRING;
    UINT state = MFS_ENABLED;
    HMENU submenu = nullptr;
    ULONG_PTR data = 0;
    std::u16string text;
};

struct Menu {
    std::vector<Item> items;
    HMENU parent = nullptr;  // the menu whose item it hangs under
};

// Everything here is shared by all threads and guarded by the mutex. The mutex is not recursive,
// so no window message may be sent while it is held: a handler that called a menu function would
// deadlock.
struct MenuTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Menu> menus;
    // Odd and far above window handles, so a menu handle never names a window by mistake.
    uintptr_t next = 0x4D000001u;
    MenuPainter* painter = nullptr;
};

MenuTable& Table() {
    static auto* table = new MenuTable;  // never destroyed: threads may still ask at exit
    return *table;
}

uintptr_t Key(HMENU menu) { return reinterpret_cast<uintptr_t>(menu); }

// The Locked suffix means the caller holds table.mutex. The pointer is good only under that lock
// and until the menu is erased; adding other menus does not move it, since unordered_map keeps its
// nodes in place. A miss sets the last error, so callers can simply return failure.
Menu* FindLocked(MenuTable& table, HMENU menu) {
    auto it = table.menus.find(Key(menu));
    if (it == table.menus.end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// The item by position, or by id searched depth first into submenus.
Item* FindItemLocked(MenuTable& table, HMENU menu, UINT item, BOOL byPosition, int depth = 0) {
    Menu* found = FindLocked(table, menu);
    if (found == nullptr) return nullptr;
    if (byPosition) return item < found->items.size() ? &found->items[item] : nullptr;
    // Two passes give plain items of this menu priority: an item without a submenu wins over
    // anything deeper with the same id. The second pass then goes in order, matching the remaining
    // items by id and descending into each submenu before moving to the next item.
    for (Item& candidate : found->items) {
        if (candidate.type != MFT_SEPARATOR && candidate.id == item && candidate.submenu == nullptr) return &candidate;
    }
    for (Item& candidate : found->items) {
        if (candidate.id == item) return &candidate;
        // The depth cap bounds the recursion; a search by id looks no further than 16 submenus
        // below the starting menu.
        if (candidate.submenu != nullptr && depth < 16) {
            if (Item* inner = FindItemLocked(table, candidate.submenu, item, FALSE, depth + 1)) return inner;
        }
    }
    return nullptr;
}

// Whether `candidate` is `menu` or hangs (at any depth) under it: hanging it there would make a loop.
bool ContainsLocked(MenuTable& table, HMENU menu, HMENU candidate) {
    // The walk goes upward along the parent links, so it finds `candidate` when it is `menu`
    // itself or one of its ancestors. With A holding B and B holding C, a call with menu C and
    // candidate A steps C, B, A and answers true, which stops A from being hung under C.
    for (HMENU at = menu; at != nullptr;) {
        if (at == candidate) return true;
        auto it = table.menus.find(Key(at));
        at = it == table.menus.end() ? nullptr : it->second.parent;
    }
    return false;
}

// Copies the fields that info.fMask names into the item; the others keep their values. The submenu
// comes first because it is the one step that can fail, so a false return leaves both the item and
// the table's links unchanged. `owner` must be the menu that holds the item, as it becomes the
// submenu's parent.
bool ApplyLocked(MenuTable& table, HMENU owner, Item& item, const MENUITEMINFOW& info) {
    if (info.fMask & MIIM_SUBMENU) {
        HMENU sub = info.hSubMenu;
        if (sub != nullptr) {
            Menu* child = FindLocked(table, sub);
            if (child == nullptr) return false;
            // A menu hangs under one item at a time. A submenu that already has a parent is
            // refused unless it is the one this item holds now, so setting the same submenu again
            // succeeds.
            if ((child->parent != nullptr && sub != item.submenu) || ContainsLocked(table, owner, sub)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            child->parent = owner;
        }
        // The replaced submenu stays in the table without a parent, so it can be hung elsewhere
        // but must then be destroyed on its own. The direct lookup, unlike FindLocked, leaves the
        // last error alone if that menu is already gone.
        if (item.submenu != nullptr && item.submenu != sub) {
            auto it = table.menus.find(Key(item.submenu));
            if (it != table.menus.end()) it->second.parent = nullptr;
        }
        item.submenu = sub;
    }
    if (info.fMask & MIIM_ID) item.id = info.wID;
    if (info.fMask & MIIM_STATE) item.state = info.fState;
    if (info.fMask & (MIIM_FTYPE | MIIM_TYPE)) item.type = info.fType & MFT_SEPARATOR;
    if (info.fMask & MIIM_DATA) item.data = info.dwItemData;
    // MIIM_TYPE sets type and text together, while MIIM_FTYPE leaves the text as it was. A null
    // dwTypeData clears the text.
    if ((info.fMask & MIIM_STRING) || ((info.fMask & MIIM_TYPE) && !(info.fType & MFT_SEPARATOR))) {
        item.text = info.dwTypeData != nullptr ? std::u16string(info.dwTypeData) : std::u16string();
    }
    return true;
}

bool CheckInfo(const MENUITEMINFOW* info) {
    if (info == nullptr || info->cbSize != sizeof(MENUITEMINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// ---- The plain look ---------------------------------------------------------------------------------

constexpr COLORREF kPlainMenuBack = RGB(249, 249, 249);
constexpr COLORREF kPlainMenuBorder = RGB(160, 160, 160);
constexpr COLORREF kPlainMenuSeparator = RGB(215, 215, 215);
constexpr COLORREF kPlainMenuText = RGB(0, 0, 0);
constexpr COLORREF kPlainMenuGrey = RGB(150, 150, 150);
constexpr int kPlainGutter = 28;      // left of the text
constexpr int kPlainArrowSpace = 28;  // right of the text
constexpr int kPlainSeparatorHeight = 9;

// The GUI font, bold for the default item; the caller deletes a bold font.
HFONT ItemFont(bool bold) {
    HFONT base = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    if (!bold) return base;
    LOGFONTW logFont{};
    GetObjectW(base, sizeof(logFont), &logFont);
    logFont.lfWeight = FW_BOLD;
    return CreateFontIndirectW(&logFont);
}

class PlainPainter final : public MenuPainter {
public:
    SIZE MeasureItem(HDC dc, const MenuItemView& item) override {
        // A separator asks for little width, since Layout stretches all items to the widest one.
        if (item.separator) return SIZE{kPlainGutter, kPlainSeparatorHeight};
        HFONT font = ItemFont(item.isDefault);
        HGDIOBJ old = SelectObject(dc, font);
        RECT rect{0, 0, 0, 0};
        DrawTextW(dc, item.text.data(), static_cast<int>(item.text.size()), &rect, DT_CALCRECT | DT_SINGLELINE);
        // The old font goes back into the DC before the bold one is deleted, because GDI does not
        // delete a font that is still selected.
        SelectObject(dc, old);
        if (item.isDefault) DeleteObject(font);
        // Text 60 wide and 16 high gives 28 + 60 + 28 = 116 by max(22, 16 + 8) = 24. Text 13 high
        // would give 21 and is raised to 22. Paint takes the same gutter and arrow space off
        // again, so the two must change together.
        return SIZE{kPlainGutter + (rect.right - rect.left) + kPlainArrowSpace,
                    std::max<LONG>(22, rect.bottom - rect.top + 8)};
    }
    RECT Insets() override { return RECT{3, 3, 3, 3}; }
    void Paint(HDC dc, const RECT& client, const std::vector<MenuItemView>& items) override {
        // The whole client area is filled first, because PopupProc suppresses the background
        // erase; any pixel left out here would keep its old content.
        detail::FillColor(dc, client, kPlainMenuBack);
        detail::FrameColor(dc, client, kPlainMenuBorder);
        for (const MenuItemView& item : items) {
            if (item.separator) {
                // One pixel row at the middle of the item: for a separator from 25 to 34, y is (25
                // + 34) / 2 = 29.
                const int y = (item.rect.top + item.rect.bottom) / 2;
                detail::FillColor(dc, RECT{item.rect.left + kPlainGutter, y, item.rect.right - 4, y + 1},
                                  kPlainMenuSeparator);
                continue;
            }
            if (item.hot) {
                detail::FillColor(dc, item.rect, item.grayed ? RGB(230, 230, 230) : detail::kPlainPressed);
            }
            const COLORREF color = item.grayed ? kPlainMenuGrey : kPlainMenuText;
            HFONT font = ItemFont(item.isDefault);
            RECT text = item.rect;
            text.left += kPlainGutter;
            text.right -= kPlainArrowSpace;
            detail::DrawControlText(dc, font, item.text, text, DT_SINGLELINE | DT_VCENTER | DT_LEFT, color);
            if (item.isDefault) DeleteObject(font);
            if (item.submenu) {
                // A small right-pointing triangle, one column at a time.
                const int cx = item.rect.right - kPlainArrowSpace / 2 - 2;
                const int cy = (item.rect.top + item.rect.bottom) / 2;
                // Column i runs from cy - 3 + i up to, but not including, cy + 4 - i, so the four
                // columns are 7, 5, 3 and 1 pixels high and stay centred on cy.
                for (int i = 0; i < 4; ++i) {
                    detail::FillColor(dc, RECT{cx + i, cy - 3 + i, cx + i + 1, cy + 4 - i}, color);
                }
            }
        }
    }
};

// ---- Tracking -------------------------------------------------------------------------------------

constexpr UINT_PTR kSubmenuTimer = 0x4D31;
constexpr LPCWSTR kPopupClass = u"VeskuMenuPopup";

// One open popup. Items are copies, so the owner may change or destroy the menu while it is shown
// without upsetting painting or hit testing. The indexes `hot` and `open` count in `items`, with
// -1 for none, and `rects` runs parallel to it once Layout has run.
struct Level {
    HMENU menu = nullptr;
    HWND window = nullptr;
    std::vector<Item> items;  // as they were when the level opened
    std::vector<RECT> rects;  // client coordinates
    int hot = -1;
    int open = -1;  // the item whose submenu is the next level
};

// State of one TrackPopupMenu call, living on that call's stack. levels[0] is the root popup and
// each later level is the open submenu of the one before. The levels are held by pointer so that a
// Level& stays valid when opening a submenu grows the vector.
struct Tracker {
    HWND owner = nullptr;
    UINT flags = 0;
    MenuPainter* painter = nullptr;
    std::vector<std::unique_ptr<Level>> levels;
    bool done = false;
    // Set by a button press on a level; until then, button releases pick nothing.
    bool pressedInside = false;
    // Set while popups are being taken down, so that the capture change this causes is not taken
    // for a cancel.
    bool closing = false;
    UINT picked = 0;
};

// Non-null exactly while this thread is inside TrackPopupMenu's tracking. The functions below that
// take it as *t_tracker without a check may run only then.
thread_local Tracker* t_tracker = nullptr;

Level* LevelOf(HWND window) {
    if (t_tracker == nullptr) return nullptr;
    for (auto& level : t_tracker->levels) {
        if (level->window == window) return level.get();
    }
    return nullptr;
}

// Grayed items count as selectable: they can be highlighted by mouse or keys, and Pick and
// OpenSubmenuOf turn them down through Enabled.
bool Selectable(const Item& item) { return item.type != MFT_SEPARATOR; }
bool Enabled(const Item& item) { return (item.state & MFS_GRAYED) == 0; }

std::vector<MenuItemView> Views(const Level& level) {
    std::vector<MenuItemView> views;
    for (size_t i = 0; i < level.items.size(); ++i) {
        const Item& item = level.items[i];
        MenuItemView view;
        view.text = item.text;
        // Layout calls this before any rectangles exist, so the rectangle is filled in only when
        // there is one.
        if (i < level.rects.size()) view.rect = level.rects[i];
        view.separator = item.type == MFT_SEPARATOR;
        view.grayed = !Enabled(item);
        view.isDefault = (item.state & MFS_DEFAULT) != 0;
        view.hot = static_cast<int>(i) == level.hot;
        view.submenu = item.submenu != nullptr;
        views.push_back(view);
    }
    return views;
}

// Only marks the tracking as done with nothing picked; the loop in TrackPopupMenu sees the flag
// and closes the windows. That makes it usable from inside a window procedure. It also wipes a
// choice already made, which is why `closing` has to hold it off during teardown.
void Cancel() {
    if (t_tracker == nullptr) return;
    t_tracker->done = true;
    t_tracker->picked = 0;
}

LRESULT PopupProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // A click must not activate the popup: the owner's window stays active and keeps the
        // keyboard focus while the menu is up.
        case WM_MOUSEACTIVATE:
            return MA_NOACTIVATE;
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            // BeginPaint and EndPaint run even when the window is no longer a tracked level, since
            // without them the area stays invalid and WM_PAINT keeps coming.
            HDC dc = BeginPaint(window, &paint);
            if (Level* level = LevelOf(window)) {
                RECT client{};
                GetClientRect(window, &client);
                t_tracker->painter->Paint(dc, client, Views(*level));
            }
            EndPaint(window, &paint);
            return 0;
        }
        // Losing the capture to another window ends the menu, because clicks outside would no
        // longer reach it. Capture moves made by CloseDeeper and by the final cleanup are let
        // through by `closing`.
        case WM_CAPTURECHANGED:
            if (t_tracker != nullptr && !t_tracker->closing && LevelOf(window) != nullptr) Cancel();
            return 0;
        case WM_CANCELMODE:
            if (LevelOf(window) != nullptr) Cancel();
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

void RegisterPopupClass() {
    // The class is shared by the whole process, while menus may be tracked on several threads at
    // once, so registration is guarded to run once.
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_SAVEBITS | CS_DROPSHADOW;
        wc.lpfnWndProc = PopupProc;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = kPopupClass;
        RegisterClassExW(&wc);
    });
}

RECT WorkAreaAt(POINT point) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // The nearest monitor is used, so a point off every screen still yields a usable area.
    GetMonitorInfoW(MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcWork;
}

// Lays the level's items out; answers the popup's size.
SIZE Layout(Level& level, MenuPainter& painter) {
    HDC dc = GetDC(nullptr);
    const RECT insets = painter.Insets();
    std::vector<SIZE> sizes;
    LONG width = 0;
    // Measuring comes first and placing second, because each rectangle is as wide as the widest
    // item. With insets of 3 and items 22 and 9 high, the rows become 3 to 25 and 25 to 34, and
    // the popup is 37 high. The popup has no frame, so this size serves as both window and client
    // size.
    for (const MenuItemView& view : Views(level)) {
        const SIZE size = painter.MeasureItem(dc, view);
        sizes.push_back(size);
        width = std::max(width, size.cx);
    }
    ReleaseDC(nullptr, dc);
    LONG y = insets.top;
    level.rects.clear();
    for (const SIZE& size : sizes) {
        level.rects.push_back(RECT{insets.left, y, insets.left + width, y + size.cy});
        y += size.cy;
    }
    return SIZE{insets.left + width + insets.right, y + insets.bottom};
}

// Keeps [start, start + size) inside [low, high): moves it to `other` (the point's other side) first
// when that fits, else clamps.
LONG Fit(LONG start, LONG size, LONG other, LONG low, LONG high) {
    // Size 200 in [0, 1000): start 900 would end at 1100, so an `other` of 700 is taken. Size 600
    // with start 500 and other -100 fits neither way and is clamped to min(500, 400) = 400. A size
    // larger than the range begins at `low`, keeping the first items visible.
    if (start >= low && start + size <= high) return start;
    if (other >= low && other + size <= high) return other;
    return std::max(low, std::min(start, high - size));
}

// Opens a popup for `menu` as the new deepest level. Without parentItem it is the root, placed by
// the TPM alignment flags around the anchor; otherwise parentItem and parentWindow are screen
// rectangles it is placed beside. False means that no level was added: unknown menu, no items, or
// no window.
bool OpenLevel(HMENU menu, POINT anchor, const RECT* parentItem, const RECT* parentWindow) {
    Tracker& tracker = *t_tracker;
    auto level = std::make_unique<Level>();
    level->menu = menu;
    {
        MenuTable& table = Table();
        std::lock_guard lock(table.mutex);
        Menu* found = FindLocked(table, menu);
        if (found == nullptr) return false;
        level->items = found->items;
    }
    if (!(tracker.flags & TPM_NONOTIFY)) {
        // Sent with the mutex released, since owners commonly fill or gray items in this handler
        // through the menu functions. The new level is not in tracker.levels yet, so back() is
        // still the parent and its `hot` is the position of the item being opened.
        SendMessageW(tracker.owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu),
                     static_cast<LPARAM>(parentItem != nullptr ? tracker.levels.back()->hot : 0));
        // The owner may have changed the menu: take it as it is now.
        MenuTable& table = Table();
        std::lock_guard lock(table.mutex);
        Menu* found = FindLocked(table, menu);
        if (found == nullptr) return false;
        level->items = found->items;
    }
    if (level->items.empty()) return false;
    const SIZE size = Layout(*level, *tracker.painter);
    const RECT work = WorkAreaAt(anchor);
    LONG x = 0, y = 0;
    if (parentItem == nullptr) {
        const UINT h = tracker.flags & (TPM_CENTERALIGN | TPM_RIGHTALIGN);
        const UINT v = tracker.flags & (TPM_VCENTERALIGN | TPM_BOTTOMALIGN);
        x = h == TPM_RIGHTALIGN ? anchor.x - size.cx : h == TPM_CENTERALIGN ? anchor.x - size.cx / 2 : anchor.x;
        y = v == TPM_BOTTOMALIGN ? anchor.y - size.cy : v == TPM_VCENTERALIGN ? anchor.y - size.cy / 2 : anchor.y;
        // The fallback is the opposite side of the anchor: a right-aligned menu flips to start at
        // it, the others flip to end at it. The vertical line works the same way with bottom
        // alignment.
        x = Fit(x, size.cx, h == TPM_RIGHTALIGN ? anchor.x : anchor.x - size.cx, work.left, work.right);
        y = Fit(y, size.cy, v == TPM_BOTTOMALIGN ? anchor.y : anchor.y - size.cy, work.top, work.bottom);
    } else {
        const RECT insets = tracker.painter->Insets();
        // A submenu goes to the right of the parent popup, or to its left when there is no room.
        // Vertically, taking off the top inset lines its first item up with the parent item; the
        // fallback lines its last item up with the parent item's bottom.
        x = Fit(parentWindow->right, size.cx, parentWindow->left - size.cx, work.left, work.right);
        y = Fit(parentItem->top - insets.top, size.cy, parentItem->bottom + insets.bottom - size.cy, work.top,
                work.bottom);
    }
    RegisterPopupClass();
    Level* raw = level.get();
    tracker.levels.push_back(std::move(level));
    raw->window =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kPopupClass, u"",
                        WS_POPUP | WS_CLIPSIBLINGS, x, y, size.cx, size.cy, nullptr, nullptr, nullptr, nullptr);
    // The level was pushed before its window existed, so it has to come off again here; later code
    // expects each level to have a window.
    if (raw->window == nullptr) {
        tracker.levels.pop_back();
        return false;
    }
    // After a successful SetWindowRgn the system owns the region, so it is not deleted here. The
    // shape is set while the window is still hidden, and showing it without activation leaves the
    // focus where it was.
    if (HRGN shape = tracker.painter->Shape(size)) SetWindowRgn(raw->window, shape, FALSE);
    SetWindowPos(raw->window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    return true;
}

void Redraw(Level& level) { InvalidateRect(level.window, nullptr, FALSE); }

// Closes the levels deeper than `keep` (an index).
void CloseDeeper(size_t keep) {
    Tracker& tracker = *t_tracker;
    tracker.closing = true;
    while (tracker.levels.size() > keep + 1) {
        HWND window = tracker.levels.back()->window;
        const bool hadCapture = GetCapture() == window;
        // The level leaves the list before its window is destroyed, so messages sent during
        // destruction no longer find it through LevelOf.
        tracker.levels.pop_back();
        DestroyWindow(window);
        // The tracking loop ends as soon as the root popup lacks the capture, so a capture held by
        // the closed window is handed back to the root.
        if (hadCapture) SetCapture(tracker.levels[0]->window);
    }
    tracker.levels[keep]->open = -1;
    tracker.closing = false;
    Redraw(*tracker.levels[keep]);
}

// Opens the submenu of the level's hot item, closing whatever was open below that level. False
// when nothing is hot, the item has no submenu or is grayed, or the popup could not be opened.
// selectFirst is for the keyboard, which needs a highlighted item to go on from; the mouse leaves
// it off.
bool OpenSubmenuOf(size_t index, bool selectFirst) {
    Tracker& tracker = *t_tracker;
    Level& level = *tracker.levels[index];
    if (level.hot < 0) return false;
    const Item& item = level.items[static_cast<size_t>(level.hot)];
    if (item.submenu == nullptr || !Enabled(item)) return false;
    // Already showing: closing and reopening it would flicker and send WM_INITMENUPOPUP again.
    if (level.open == level.hot && tracker.levels.size() > index + 1) return true;
    CloseDeeper(index);
    RECT itemRect = level.rects[static_cast<size_t>(level.hot)];
    // The two corners of the rectangle are mapped as two points from client to screen coordinates,
    // which OpenLevel expects.
    MapWindowPoints(level.window, nullptr, reinterpret_cast<POINT*>(&itemRect), 2);
    RECT windowRect{};
    GetWindowRect(level.window, &windowRect);
    const int hot = level.hot;
    if (!OpenLevel(item.submenu, POINT{windowRect.right, itemRect.top}, &itemRect, &windowRect)) return false;
    tracker.levels[index]->open = hot;
    if (selectFirst) {
        Level& child = *tracker.levels.back();
        for (size_t i = 0; i < child.items.size(); ++i) {
            if (Selectable(child.items[i])) {
                child.hot = static_cast<int>(i);
                break;
            }
        }
        Redraw(child);
    }
    return true;
}

// Carries out the choice of an item. Separators and grayed items do nothing and leave the menu
// open, a submenu item opens its submenu, and a plain one records its id and ends the loop.
void Pick(size_t index, int item) {
    Tracker& tracker = *t_tracker;
    Level& level = *tracker.levels[index];
    const Item& chosen = level.items[static_cast<size_t>(item)];
    if (!Selectable(chosen) || !Enabled(chosen)) return;
    if (chosen.submenu != nullptr) {
        level.hot = item;
        OpenSubmenuOf(index, false);
        return;
    }
    tracker.picked = chosen.id;
    tracker.done = true;
}

// The level and item under a screen point: level -1 outside every level, item -1 off the items.
std::pair<int, int> HitTest(POINT screen) {
    Tracker& tracker = *t_tracker;
    // Deepest first: a submenu pushed back onto the screen by Fit may cover its parent, and the
    // one on top must win. A point on a popup's border gives {i, -1}, which still counts as inside
    // the menu.
    for (int i = static_cast<int>(tracker.levels.size()) - 1; i >= 0; --i) {
        Level& level = *tracker.levels[static_cast<size_t>(i)];
        RECT rect{};
        GetWindowRect(level.window, &rect);
        if (!PtInRect(&rect, screen)) continue;
        POINT client = screen;
        ScreenToClient(level.window, &client);
        for (size_t k = 0; k < level.rects.size(); ++k) {
            if (PtInRect(&level.rects[k], client)) return {i, static_cast<int>(k)};
        }
        return {i, -1};
    }
    return {-1, -1};
}

void SetHot(Level& level, int item) {
    if (level.hot == item) return;
    level.hot = item;
    Redraw(level);
}

void MouseMessage(const MSG& msg) {
    Tracker& tracker = *t_tracker;
    // The capture sends mouse messages to the root popup wherever the pointer is, so coordinates
    // can be negative and must be read as signed: 0xFFF6 is -10, not 65526. They are then turned
    // into screen coordinates to be tested against all levels.
    POINT screen{static_cast<int16_t>(LOWORD(msg.lParam)), static_cast<int16_t>(HIWORD(msg.lParam))};
    ClientToScreen(msg.hwnd, &screen);
    const auto [levelIndex, item] = HitTest(screen);
    const bool rightButtonPicks = (tracker.flags & TPM_RIGHTBUTTON) != 0;
    switch (msg.message) {
        case WM_MOUSEMOVE: {
            if (levelIndex < 0) {
                Level& deepest = *tracker.levels.back();
                // Off the menu, only the deepest level loses its highlight; the levels above keep
                // theirs, showing the path to the open submenu.
                if (deepest.open < 0) SetHot(deepest, -1);
                return;
            }
            Level& level = *tracker.levels[static_cast<size_t>(levelIndex)];
            const int hot = item >= 0 && Selectable(level.items[static_cast<size_t>(item)]) ? item : -1;
            if (hot == level.hot) return;
            SetHot(level, hot);
            // The submenu opens (or the deeper one closes) once the pointer rests.
            const UINT delay = std::max<UINT>(CurrentDisplay().menuShowDelay, USER_TIMER_MINIMUM);
            // Setting a timer with the same id on the same window replaces the pending one, so
            // sweeping across items restarts the delay. Moves within one item return above and let
            // it run out.
            SetTimer(level.window, kSubmenuTimer, delay, nullptr);
            return;
        }
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
            if (levelIndex < 0) {
                Cancel();
                return;
            }
            tracker.pressedInside = true;
            return;
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
            if (msg.message == WM_RBUTTONUP && !rightButtonPicks) return;
            // A release that ends the press which opened the menu picks nothing.
            if (!tracker.pressedInside || levelIndex < 0 || item < 0) return;
            {
                Level& level = *tracker.levels[static_cast<size_t>(levelIndex)];
                SetHot(level, item);
                // Anything deeper is closed before picking, so a release on an item whose submenu
                // is showing closes it and opens it anew.
                CloseDeeper(static_cast<size_t>(levelIndex));
            }
            Pick(static_cast<size_t>(levelIndex), item);
            return;
        default:
            return;
    }
}

// The next item that is not a separator, going by `step` (1 or -1) and wrapping around. With 4
// items, 3 + 1 becomes (3 + 1 + 4) % 4 = 0, and 0 - 1 becomes 3. A negative `from` starts at the
// first or last item, which is how Home and End use it. With nothing to select, `from` comes back
// unchanged.
int NextSelectable(const Level& level, int from, int step) {
    const int count = static_cast<int>(level.items.size());
    int at = from;
    for (int tries = 0; tries < count; ++tries) {
        at = at < 0 ? (step > 0 ? 0 : count - 1) : (at + step + count) % count;
        if (Selectable(level.items[static_cast<size_t>(at)])) return at;
    }
    return from;
}

// The mnemonic of a text: the letter after a single '&', folded to upper case; 0 when none.
char16_t Mnemonic(std::u16string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&') continue;
        // A doubled '&' stands for a literal one and is stepped over: "R&&D &Copy" gives 'C'. A
        // lone '&' at the very end has no letter after it and is ignored.
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        const char16_t c = text[i + 1];
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    }
    return 0;
}

// Keys act on the deepest level. Characters match mnemonics there, the first matching item
// winning; key presses move, open, close and pick. Other key messages, such as releases, are
// swallowed.
void KeyMessage(const MSG& msg) {
    Tracker& tracker = *t_tracker;
    const size_t index = tracker.levels.size() - 1;
    Level& level = *tracker.levels[index];
    if (msg.message == WM_CHAR) {
        char16_t c = static_cast<char16_t>(msg.wParam);
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        for (size_t i = 0; i < level.items.size(); ++i) {
            if (Selectable(level.items[i]) && Mnemonic(level.items[i].text) == c) {
                // A grayed item with this mnemonic gets the highlight, but the call below turns it
                // down and the menu stays open.
                SetHot(level, static_cast<int>(i));
                if (level.items[i].submenu != nullptr) {
                    OpenSubmenuOf(index, true);
                } else {
                    Pick(index, static_cast<int>(i));
                }
                return;
            }
        }
        return;
    }
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return;
    switch (msg.wParam) {
        case VK_UP:
        case VK_DOWN:
            // A timer left from an earlier mouse move would otherwise open a submenu for whatever
            // item the arrows have reached by then.
            KillTimer(level.window, kSubmenuTimer);
            if (level.open >= 0) CloseDeeper(index);
            SetHot(level, NextSelectable(level, level.hot, msg.wParam == VK_DOWN ? 1 : -1));
            return;
        case VK_HOME:
            SetHot(level, NextSelectable(level, -1, 1));
            return;
        case VK_END:
            SetHot(level, NextSelectable(level, -1, -1));
            return;
        case VK_RIGHT:
            OpenSubmenuOf(index, true);
            return;
        case VK_LEFT:
            // Left closes the deepest submenu and does nothing on the root popup; Escape does the
            // same but cancels the menu from the root.
            if (index > 0) CloseDeeper(index - 1);
            return;
        case VK_ESCAPE:
            if (index > 0) {
                CloseDeeper(index - 1);
            } else {
                Cancel();
            }
            return;
        case VK_RETURN:
            if (level.hot >= 0) {
                if (level.items[static_cast<size_t>(level.hot)].submenu != nullptr) {
                    OpenSubmenuOf(index, true);
                } else {
                    Pick(index, level.hot);
                }
            }
            return;
        case VK_MENU:
        case VK_F10:
            Cancel();
            return;
        default:
            return;
    }
}

void SubmenuTimer(HWND window) {
    // Window timers repeat, so it is stopped at its first tick.
    KillTimer(window, kSubmenuTimer);
    Tracker& tracker = *t_tracker;
    for (size_t i = 0; i < tracker.levels.size(); ++i) {
        Level& level = *tracker.levels[i];
        if (level.window != window) continue;
        // When the highlight has moved off the item whose submenu is open, that submenu goes, even
        // if the new hot item has none of its own or nothing is hot.
        if (level.open >= 0 && level.open != level.hot) CloseDeeper(i);
        if (level.hot >= 0) OpenSubmenuOf(i, false);
        return;
    }
}

bool IsMouse(UINT message) { return message >= WM_MOUSEFIRST && message <= WM_MOUSELAST; }
bool IsKey(UINT message) {
    return message == WM_KEYDOWN || message == WM_SYSKEYDOWN || message == WM_CHAR || message == WM_KEYUP ||
           message == WM_SYSKEYUP || message == WM_SYSCHAR;
}

}  // namespace

MenuPainter& PlainMenuPainter() {
    static PlainPainter painter;
    return painter;
}

// Null brings back the plain look, and a null answer means the plain look was in use. The painter
// is not owned here, and a menu already being tracked keeps the one it started with, so the old
// painter must outlive that tracking.
MenuPainter* SetMenuPainter(MenuPainter* painter) {
    MenuTable& table = Table();
    std::lock_guard lock(table.mutex);
    MenuPainter* previous = table.painter;
    table.painter = painter;
    return previous;
}

// The calling thread's open popups, root first; empty when it is not tracking a menu.
std::vector<HWND> TrackedMenuWindows() {
    std::vector<HWND> windows;
    if (t_tracker == nullptr) return windows;
    for (auto& level : t_tracker->levels) windows.push_back(level->window);
    return windows;
}

std::vector<TrackedMenuItem> TrackedMenuItems(HWND popup) {
    std::vector<TrackedMenuItem> items;
    // A level has a null window for a moment while OpenLevel creates it, so null must not be
    // looked up.
    const Level* level = popup != nullptr ? LevelOf(popup) : nullptr;
    if (level == nullptr) return items;
    for (size_t i = 0; i < level->items.size() && i < level->rects.size(); ++i) {
        const Item& item = level->items[i];
        // Separators are left out, so indexes in the answer are not item positions. Rectangles are
        // in the popup's client coordinates.
        if (!Selectable(item)) continue;
        items.push_back({item.text, item.id, level->rects[i], !Enabled(item)});
    }
    return items;
}

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;

HMENU CreatePopupMenu() {
    MenuTable& table = Table();
    std::lock_guard lock(table.mutex);
    const uintptr_t key = table.next;
    // Steps of two keep the handles odd, and the number is not reused after DestroyMenu, so a
    // stale handle does not come to name a newer menu.
    table.next += 2;
    table.menus.emplace(key, Menu{});
    return reinterpret_cast<HMENU>(key);
}

BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info) {
    if (!CheckInfo(info)) return FALSE;
    MenuTable& table = Table();
    std::lock_guard lock(table.mutex);
    Menu* found = FindLocked(table, menu);
    if (found == nullptr) return FALSE;
    // Appending is the default: a position past the end is cut to the count (10 in a menu of 3
    // becomes 3), and an id that is not found leaves the end in place. The id is looked for in
    // this menu alone, not in submenus.
    size_t at = found->items.size();
    if (byPosition) {
        at = std::min<size_t>(item, found->items.size());
    } else {
        for (size_t i = 0; i < found->items.size(); ++i) {
            if (found->items[i].id == item) {
                at = i;
                break;
            }
        }
    }
    // The item is built apart and inserted only once ApplyLocked succeeds, so a refused submenu
    // leaves the menu as it was.
    Item fresh;
    if (!ApplyLocked(table, menu, fresh, *info)) return FALSE;
    found = FindLocked(table, menu);  // the map may not move, but stay plain about it
    found->items.insert(found->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(fresh));
    return TRUE;
}

BOOL SetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info) {
    if (!CheckInfo(info)) return FALSE;
    MenuTable& table = Table();
    std::lock_guard lock(table.mutex);
    if (FindLocked(table, menu) == nullptr) return FALSE;
    Item* found = FindItemLocked(table, menu, item, byPosition);
    if (found == nullptr) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // The item's own menu, for the submenu's back link.
    HMENU holder = menu;
    for (auto& [key, candidate] : table.menus) {
        if (!candidate.items.empty() && found >= candidate.items.data() &&
            found < candidate.items.data() + candidate.items.size()) {
            holder = reinterpret_cast<HMENU>(key);
        }
    }
    // The change is made on a copy and stored only on success. `found` stays valid meanwhile,
    // because ApplyLocked changes links and does not add or remove items.
    Item changed = *found;
    if (!ApplyLocked(table, holder, changed, *info)) return FALSE;
    *found = std::move(changed);
    return TRUE;
}

BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOW info) {
    if (!CheckInfo(info)) return FALSE;
    MenuTable& table = Table();
    std::lock_guard lock(table.mutex);
    if (FindLocked(table, menu) == nullptr) return FALSE;
    const Item* found = FindItemLocked(table, menu, item, byPosition);
    if (found == nullptr) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    if (info->fMask & MIIM_ID) info->wID = found->id;
    if (info->fMask & MIIM_STATE) info->fState = found->state;
    if (info->fMask & (MIIM_FTYPE | MIIM_TYPE)) info->fType = found->type;
    if (info->fMask & MIIM_SUBMENU) info->hSubMenu = found->submenu;
    if (info->fMask & MIIM_DATA) info->dwItemData = found->data;
    // On entry cch is the buffer size with room for the terminator; on return it is the full text
    // length, even if the copy was cut. For a text of 5 and a cch of 4, three characters and the
    // terminator are written and cch becomes 5. A null buffer just asks for the length.
    if (info->fMask & MIIM_STRING) {
        if (info->dwTypeData != nullptr && info->cch > 0) {
            const size_t n = std::min<size_t>(found->text.size(), info->cch - 1);
            std::memcpy(info->dwTypeData, found->text.data(), n * sizeof(char16_t));
            info->dwTypeData[n] = u'\0';
        }
        info->cch = static_cast<UINT>(found->text.size());
    }
    return TRUE;
}

int GetMenuItemCount(HMENU menu) {
    MenuTable& table = Table();
    std::lock_guard lock(table.mutex);
    Menu* found = FindLocked(table, menu);
    // An unknown menu gives -1, with the last error set by FindLocked, to tell it from an empty
    // one.
    return found == nullptr ? -1 : static_cast<int>(found->items.size());
}

BOOL IsMenu(HMENU menu) {
    MenuTable& table = Table();
    std::lock_guard lock(table.mutex);
    return table.menus.count(Key(menu)) != 0 ? TRUE : FALSE;
}

BOOL DestroyMenu(HMENU menu) {
    MenuTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.menus.find(Key(menu));
    if (it == table.menus.end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // Unhook it from its parent's item, then take it and everything under it out.
    if (HMENU parent = it->second.parent) {
        if (Menu* holder = FindLocked(table, parent)) {
            for (Item& item : holder->items) {
                if (item.submenu == menu) item.submenu = nullptr;
            }
        }
    }
    // Uses a list of handles instead of recursion. The submenu handles are collected before the
    // menu is erased, since erasing destroys its items, and handles no longer in the table are
    // skipped.
    std::vector<HMENU> pending{menu};
    while (!pending.empty()) {
        HMENU next = pending.back();
        pending.pop_back();
        auto found = table.menus.find(Key(next));
        if (found == table.menus.end()) continue;
        for (const Item& item : found->second.items) {
            if (item.submenu != nullptr) pending.push_back(item.submenu);
        }
        table.menus.erase(found);
    }
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    if (!IsMenu(menu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // The owner must belong to the calling thread, as the loop below pumps this thread's messages
    // and sends the owner its notifications.
    if (owner == nullptr || !IsWindow(owner) || GetWindowThreadProcessId(owner, nullptr) != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (t_tracker != nullptr) {
        SetLastError(ERROR_POPUP_ALREADY_ACTIVE);
        return FALSE;
    }
    Tracker tracker;
    tracker.owner = owner;
    tracker.flags = flags;
    {
        MenuTable& table = Table();
        std::lock_guard lock(table.mutex);
        // Chosen once under the lock, so measuring and painting use the same painter for the whole
        // run.
        tracker.painter = table.painter != nullptr ? table.painter : &PlainMenuPainter();
    }
    // Must be set before OpenLevel, which works on t_tracker, and cleared on each way out, or the
    // next call would fail with ERROR_POPUP_ALREADY_ACTIVE.
    t_tracker = &tracker;
    if (!OpenLevel(menu, POINT{x, y}, nullptr, nullptr)) {
        t_tracker = nullptr;
        return FALSE;
    }
    SetCapture(tracker.levels[0]->window);
    while (!tracker.done) {
        // Checked on each round, since any handler run by the loop may have destroyed the owner or
        // taken the capture.
        if (!IsWindow(owner) || GetCapture() != tracker.levels[0]->window) {
            Cancel();
            break;
        }
        MSG msg{};
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            SendMessageW(owner, WM_ENTERIDLE, MSGF_MENU, reinterpret_cast<LPARAM>(tracker.levels[0]->window));
            // The owner's idle handler may have ended the menu; waiting now could block with
            // nothing left to do.
            if (tracker.done) break;
            // WaitMessage does not wake for messages an earlier peek has already seen, so the
            // queue is looked at once more right before sleeping.
            if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) WaitMessage();
            continue;
        }
        if (msg.message == WM_QUIT) {
            // The quit message was taken out of the queue here, so it is posted again for the
            // caller's own message loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            Cancel();
            break;
        }
        if (IsMouse(msg.message) && LevelOf(msg.hwnd) != nullptr) {
            MouseMessage(msg);
            continue;
        }
        // Key messages are taken whichever window they are meant for: the popups do not have the
        // focus, and the focused window must not act on them.
        if (IsKey(msg.message)) {
            TranslateMessage(&msg);  // a letter's WM_CHAR picks by mnemonic
            KeyMessage(msg);
            continue;
        }
        if (msg.message == WM_TIMER && msg.wParam == kSubmenuTimer && LevelOf(msg.hwnd) != nullptr) {
            SubmenuTimer(msg.hwnd);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Releasing the capture sends WM_CAPTURECHANGED to the root popup; without this flag it would
    // call Cancel and wipe the picked id.
    tracker.closing = true;
    if (GetCapture() == tracker.levels[0]->window) ReleaseCapture();
    while (!tracker.levels.empty()) {
        HWND window = tracker.levels.back()->window;
        tracker.levels.pop_back();
        DestroyWindow(window);
    }
    t_tracker = nullptr;
    const UINT picked = tracker.picked;
    // With TPM_RETURNCMD the answer is the picked id, or 0 for none, so an item with id 0 looks
    // like a cancel. Otherwise the id is posted, not sent, and reaches the owner after this call
    // has returned.
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(picked);
    if (picked != 0) PostMessageW(owner, WM_COMMAND, picked, 0);
    return TRUE;
}

BOOL EndMenu() {
    if (t_tracker != nullptr) {
        Cancel();
        // The loop may be asleep in WaitMessage, and setting a flag does not wake it; an empty
        // message does. The tracker is per thread, so a menu open on another thread is not
        // affected.
        PostMessageW(t_tracker->levels[0]->window, WM_NULL, 0, 0);
    }
    return TRUE;
}
