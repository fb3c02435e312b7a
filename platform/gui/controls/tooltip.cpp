// The "tooltips_class32" procedure: a topmost popup that never activates, showing one tool's text in
// the info colours. It watches no mouse input: its owner says when to show it (TTM_POPUP under the
// cursor, or TTM_TRACKACTIVATE at a tracking position in screen coordinates), and it stays inside
// the work area of the monitor it shows on.
//
// States: hidden -> shown (popup or tracking) -> hidden (TTM_POP, TTM_TRACKACTIVATE FALSE,
// TTM_ACTIVATE FALSE, its tool deleted).
#include <string>
#include <vector>

#include "platform/gui/controls/control_shared.h"
#include "platform/gui/controls/plain_look.h"
#include "platform/gui/gdi/gdi.h"

namespace vesku::platform::gui::detail {
namespace {

constexpr int kPadX = 4;
constexpr int kPadY = 2;
constexpr int kBorder = 1;
// How far below the cursor's hot spot a popped-up tip starts: clear of the arrow cursor.
constexpr int kBelowCursor = 20;

struct Tool {
    UINT flags = 0;
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    RECT rect{};
    std::u16string text;
};

struct TooltipRecord {
    std::vector<Tool> tools;
    HFONT font = nullptr;
    HFONT ownFont = nullptr;
    int maxWidth = -1;
    bool active = true;
    int shown = -1;  // index of the tool shown
    bool tracking = false;
    POINT track{0, 0};
};

PerWindow<TooltipRecord>& Tips() {
    static auto* table = new PerWindow<TooltipRecord>;
    return *table;
}

int FindTool(const TooltipRecord& record, const TOOLINFOW* info) {
    if (info == nullptr) return -1;
    for (size_t i = 0; i < record.tools.size(); ++i) {
        if (record.tools[i].hwnd == info->hwnd && record.tools[i].id == info->uId) return static_cast<int>(i);
    }
    return -1;
}

// The text a tool info carries; false for a callback text, which no tool here answers.
bool ToolText(const TOOLINFOW* info, std::u16string* text) {
    if (info->lpszText == LPSTR_TEXTCALLBACKW) return false;
    text->clear();
    if (info->lpszText != nullptr && !IS_INTRESOURCE(info->lpszText)) *text = info->lpszText;
    return true;
}

UINT TextFormat(const TooltipRecord& record) {
    return DT_NOPREFIX | DT_LEFT | (record.maxWidth > 0 ? DT_WORDBREAK : DT_SINGLELINE);
}

SIZE TipSize(const TooltipRecord& record, const std::u16string& text) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, record.font);
    const int chrome = 2 * (kPadX + kBorder);
    RECT rect{0, 0, record.maxWidth > 0 ? record.maxWidth - chrome : 0, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, TextFormat(record) | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return SIZE{rect.right - rect.left + chrome, rect.bottom - rect.top + 2 * (kPadY + kBorder)};
}

void Hide(HWND tip, TooltipRecord& record) {
    record.shown = -1;
    record.tracking = false;
    ShowWindow(tip, SW_HIDE);
}

// Shows tool `index` with its top-left corner at `at` (screen), moved inside the work area.
void ShowAt(HWND tip, TooltipRecord& record, int index, POINT at, bool belowCursor) {
    if (!record.active || index < 0) return;
    const bool sameTool = record.shown == index;
    record.shown = index;
    const SIZE size = TipSize(record, record.tools[static_cast<size_t>(index)].text);
    MONITORINFO monitor{sizeof monitor, {}, {}, 0};
    GetMonitorInfoW(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT& work = monitor.rcWork;
    if (at.x + size.cx > work.right) at.x = work.right - size.cx;
    if (at.x < work.left) at.x = work.left;
    if (at.y + size.cy > work.bottom) at.y = belowCursor ? at.y - kBelowCursor - size.cy : work.bottom - size.cy;
    if (at.y < work.top) at.y = work.top;
    // Shown again where it already is (a hover repeated under a resting pointer): nothing changes on
    // the screen, so nothing is moved or painted.
    RECT now{};
    GetWindowRect(tip, &now);
    const RECT wanted{at.x, at.y, at.x + size.cx, at.y + size.cy};
    if (sameTool && IsWindowVisible(tip) && EqualRect(&now, &wanted)) return;
    SetWindowPos(tip, HWND_TOPMOST, at.x, at.y, size.cx, size.cy, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    InvalidateRect(tip, nullptr, TRUE);
}

// The tool under the cursor (its window, or its rectangle in its window), else the first one.
int ToolAtCursor(const TooltipRecord& record) {
    POINT cursor{};
    GetCursorPos(&cursor);
    HWND under = WindowFromPoint(cursor);
    for (size_t i = 0; i < record.tools.size(); ++i) {
        const Tool& tool = record.tools[i];
        if (tool.flags & TTF_IDISHWND) {
            HWND window = reinterpret_cast<HWND>(tool.id);
            if (under == window || IsChild(window, under)) return static_cast<int>(i);
            continue;
        }
        POINT local = cursor;
        ScreenToClient(tool.hwnd, &local);
        if (PtInRect(&tool.rect, local)) return static_cast<int>(i);
    }
    return record.tools.empty() ? -1 : 0;
}

void PaintTip(HWND tip, const TooltipRecord& record, HDC dc) {
    RECT client{};
    GetClientRect(tip, &client);
    FillColor(dc, client, GetSysColor(COLOR_INFOBK));
    FrameColor(dc, client, kPlainLine);
    if (record.shown < 0) return;
    RECT text = client;
    InflateRect(&text, -(kPadX + kBorder), -(kPadY + kBorder));
    DrawControlText(dc, record.font, record.tools[static_cast<size_t>(record.shown)].text, text, TextFormat(record),
                    GetSysColor(COLOR_INFOTEXT));
}

HFONT DefaultTipFont() {
    LOGFONTW logFont{};
    logFont.lfHeight = -12;
    logFont.lfWeight = FW_NORMAL;
    const std::u16string face = u"DejaVu Sans";
    face.copy(logFont.lfFaceName, face.size());
    return CreateFontIndirectW(&logFont);
}

}  // namespace

LRESULT TooltipProc(HWND tip, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto record = Tips().Make(tip);
        record->ownFont = DefaultTipFont();
        record->font = record->ownFont;
        // Always on top, never activated, whatever the creator asked.
        SetWindowLongPtrW(tip, GWL_EXSTYLE,
                          GetWindowLongPtrW(tip, GWL_EXSTYLE) | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE);
        return DefWindowProcW(tip, message, wParam, lParam);
    }
    auto record = Tips().Get(tip);
    if (!record || message == WM_NCDESTROY) {
        if (record && record->ownFont != nullptr) DeleteObject(record->ownFont);
        Tips().Erase(tip);
        return DefWindowProcW(tip, message, wParam, lParam);
    }
    TooltipRecord& r = *record;
    const auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
    switch (message) {
        case WM_NCHITTEST:
            return HTTRANSPARENT;
        case WM_MOUSEACTIVATE:
            return MA_NOACTIVATE;
        case WM_SETFONT:
            r.font = wParam != 0 ? reinterpret_cast<HFONT>(wParam) : r.ownFont;
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(r.font);
        case TTM_ADDTOOLW: {
            Tool tool;
            if (info == nullptr || info->cbSize < offsetof(TOOLINFOW, lParam) || !ToolText(info, &tool.text))
                return FALSE;
            tool.flags = info->uFlags;
            tool.hwnd = info->hwnd;
            tool.id = info->uId;
            tool.rect = info->rect;
            const int existing = FindTool(r, info);
            if (existing >= 0) {
                r.tools[static_cast<size_t>(existing)] = tool;
            } else {
                r.tools.push_back(tool);
            }
            return TRUE;
        }
        case TTM_DELTOOLW: {
            const int index = FindTool(r, info);
            if (index < 0) return 0;
            if (index == r.shown) Hide(tip, r);
            if (r.shown > index) --r.shown;
            r.tools.erase(r.tools.begin() + index);
            return 0;
        }
        case TTM_UPDATETIPTEXTW: {
            const int index = FindTool(r, info);
            std::u16string text;
            if (index < 0 || !ToolText(info, &text)) return 0;
            r.tools[static_cast<size_t>(index)].text = text;
            if (index == r.shown) {
                RECT rect{};
                GetWindowRect(tip, &rect);
                ShowAt(tip, r, index, POINT{rect.left, rect.top}, false);
                InvalidateRect(tip, nullptr, TRUE);  // a new text at the same size is painted too
            }
            return 0;
        }
        case TTM_GETTOOLCOUNT:
            return static_cast<LRESULT>(r.tools.size());
        case TTM_SETMAXTIPWIDTH: {
            const int previous = r.maxWidth;
            r.maxWidth = static_cast<int>(lParam);
            return previous;
        }
        case TTM_GETMAXTIPWIDTH:
            return r.maxWidth;
        case TTM_ACTIVATE:
            r.active = wParam != 0;
            if (!r.active) Hide(tip, r);
            return 0;
        case TTM_POPUP: {
            POINT cursor{};
            GetCursorPos(&cursor);
            ShowAt(tip, r, ToolAtCursor(r), POINT{cursor.x, cursor.y + kBelowCursor}, true);
            return 0;
        }
        case TTM_POP:
            Hide(tip, r);
            return 0;
        case TTM_TRACKACTIVATE: {
            if (wParam == 0) {
                Hide(tip, r);
                return 0;
            }
            const int index = FindTool(r, info);
            if (index < 0) return 0;
            r.tracking = true;
            ShowAt(tip, r, index, r.track, false);
            return 0;
        }
        case TTM_TRACKPOSITION:
            // Screen coordinates, as the system's control takes them.
            r.track = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            if (r.tracking && r.shown >= 0) ShowAt(tip, r, r.shown, r.track, false);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
        case WM_PRINTCLIENT:
            return PaintControl(tip, message, wParam, [&](HDC dc) { PaintTip(tip, r, dc); });
        default:
            return DefWindowProcW(tip, message, wParam, lParam);
    }
}

}  // namespace vesku::platform::gui::detail
