// The folder chooser (folder_chooser.h has the model).
#include "ui/toolkit/dialogs/folder_chooser.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/process/modules.h"
#include "platform/system/environment.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace JUX {
namespace {

constexpr LPCWSTR kListClass = u"VeskuFolderList";
// Drawing, hit testing and the visible row count all divide the list by this height, so they stay
// in step.
constexpr int kRowHeight = 20;
constexpr COLORREF kListBack = RGB(255, 255, 255);
constexpr COLORREF kListLine = RGB(208, 213, 220);
constexpr COLORREF kListSelected = RGB(204, 228, 247);
constexpr COLORREF kListText = RGB(15, 23, 42);
// Notifications of the list to its parent (WM_COMMAND codes).
constexpr WORD kListSelChanged = 1;
// On a double click this follows the selection change, if there was one.
constexpr WORD kListOpen = 2;
// The list's private message: lParam a std::vector<std::u16string>* of names, wParam the row to select.
constexpr UINT kFolderListSetItems = 0x0400u + 3;

// ---- The subfolder list --------------------------------------------------------------------------------

struct ListState {
    // The list's own copy, in the same order as the dialog's m_names, so a row number means the
    // same folder in both.
    std::vector<std::u16string> names;
    // -1 while no row is selected.
    int selected = -1;
    // Index of the first row shown.
    int top = 0;
    // Borrowed from the sender of WM_SETFONT and not deleted here; null means the stock GUI font.
    HFONT font = nullptr;
};

// Null before WM_NCCREATE and after WM_NCDESTROY, which ListProc checks for.
ListState* StateOf(HWND window) { return reinterpret_cast<ListState*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

// Packed like a standard control's notification: id and code in wParam, the window in lParam. The
// send is synchronous, so the parent may query or refill the list before this returns.
void Notify(HWND window, WORD code) {
    SendMessageW(GetParent(window), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window), code),
                 reinterpret_cast<LPARAM>(window));
}

int VisibleRows(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    // The two frame pixels are taken off and a partly visible row does not count: a height of 115
    // gives 113 / 20 = 5 rows. At least 1, so the scrolling sums stay valid in a tiny window.
    return std::max(1, static_cast<int>((client.bottom - client.top - 2) / kRowHeight));
}

// Clamps the row to the list, scrolls just far enough to show it and reports a real change only.
// An empty list keeps its selection of -1.
void Select(HWND window, ListState& state, int row, bool notify) {
    if (state.names.empty()) return;
    row = std::clamp(row, 0, static_cast<int>(state.names.size()) - 1);
    const int rows = VisibleRows(window);
    if (row < state.top) state.top = row;
    // With 5 rows shown from 0, selecting row 7 moves top to 3, so that rows 3 to 7 are visible.
    if (row >= state.top + rows) state.top = row - rows + 1;
    const bool changed = row != state.selected;
    state.selected = row;
    InvalidateRect(window, nullptr, FALSE);
    // Comes last, because the parent answers by asking for the selection and must read the new
    // row.
    if (changed && notify) Notify(window, kListSelChanged);
}

// Draws the list over `client` of dc: by WM_PAINT alone, or into the layered dialog's image.
void DrawList(HWND window, HDC dc, const RECT& client, ListState& state) {
    // The stock DC brush takes its colour from the context, so no brush has to be created or
    // deleted; the colour is set again before each different fill.
    SetDCBrushColor(dc, kListBack);
    FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    HGDIOBJ old = SelectObject(dc, state.font != nullptr ? state.font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kListText);
    const int rows = VisibleRows(window);
    for (int i = 0; i < rows && state.top + i < static_cast<int>(state.names.size()); ++i) {
        const int index = state.top + i;
        // Rows start one pixel inside the frame: the first covers 1 to 21, the second 21 to 41.
        RECT row{client.left + 1, client.top + 1 + i * kRowHeight, client.right - 1,
                 client.top + 1 + (i + 1) * kRowHeight};
        if (index == state.selected) {
            SetDCBrushColor(dc, kListSelected);
            FillRect(dc, &row, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
        }
        // Indented after the highlight is filled, so the highlight still spans the full row.
        row.left += 8;
        const std::u16string& name = state.names[static_cast<size_t>(index)];
        // DT_NOPREFIX keeps an ampersand in a folder name from turning into an underline.
        DrawTextW(dc, name.c_str(), static_cast<int>(name.size()), &row,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    // The context belongs to the caller and gets its own font back.
    SelectObject(dc, old);
    // A one-pixel frame in the skin's line colour.
    SetDCBrushColor(dc, kListLine);
    HBRUSH line = static_cast<HBRUSH>(GetStockObject(DC_BRUSH));
    const RECT sides[] = {{client.left, client.top, client.right, client.top + 1},
                          {client.left, client.bottom - 1, client.right, client.bottom},
                          {client.left, client.top, client.left + 1, client.bottom},
                          {client.right - 1, client.top, client.right, client.bottom}};
    for (const RECT& side : sides) FillRect(dc, &side, line);
}

void PaintList(HWND window, ListState& state) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    DrawList(window, dc, client, state);
    EndPaint(window, &paint);
}

// The first switch creates and frees the state; the second one needs it. Messages that arrive
// outside that span go to the default procedure.
LRESULT ListProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ListState* state = StateOf(window);
    switch (message) {
        case WM_NCCREATE:
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new ListState));
            return TRUE;
        case WM_NCDESTROY:
            // The state lives as long as the window. Clearing the slot makes StateOf return null
            // for anything that comes later.
            delete state;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            return 0;
        default:
            break;
    }
    if (state == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
        case WM_SETFONT:
            state->font = reinterpret_cast<HFONT>(wParam);
            return 0;
        case WM_GETDLGCODE:
            // Asks the dialog manager to leave the arrow keys to the list instead of moving the
            // focus. Enter is not asked for, so it reaches the dialog as a command.
            return DLGC_WANTARROWS;
        case kFolderListSetItems:
            // Copied, so the sender's vector only has to live for the length of the send.
            state->names = *reinterpret_cast<const std::vector<std::u16string>*>(lParam);
            state->selected = -1;
            state->top = 0;
            // A wParam of -1 comes back from the cast as "no row". The selection is not notified,
            // because the dialog's Open reports it itself.
            if (static_cast<int>(wParam) >= 0) Select(window, *state, static_cast<int>(wParam), false);
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        case kFolderListCount:
            return static_cast<LRESULT>(state->names.size());
        case kFolderListSelection:
            return state->selected;
        case WM_ERASEBKGND:
            // Claims the erase as done: DrawList fills the whole client area, and erasing first
            // would flicker.
            return 1;
        case WM_PAINT:
            PaintList(window, *state);
            return 0;
        case kMsgPrintWindow: {
            // The layered dialog composes its image from its children's prints.
            auto* surface = reinterpret_cast<JUXGDI::SkinPaintSurface*>(lParam);
            if (surface != nullptr && surface->Dc() != nullptr) {
                RECT client{};
                GetClientRect(window, &client);
                DrawList(window, surface->Dc(), client, *state);
                // GDI leaves alpha 0: the list is opaque.
                const JUXGDI::PixelView& pixels = surface->Pixels();
                // Sets the alpha byte of each pixel and leaves the colours as drawn; without it
                // the list would be transparent in the composed dialog.
                for (int32_t y = 0; y < pixels.height; ++y) {
                    for (int32_t x = 0; x < pixels.width; ++x) pixels.At(x, y) |= 0xFF000000u;
                }
            }
            return 0;
        }
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK: {
            SetFocus(window);
            // Takes off the frame pixel before dividing: y = 45 with top = 3 gives 44 / 20 = 2, so
            // row 5. At y = 0 the division truncates to 0 and still hits the top row.
            const int row = state->top + (GET_Y_LPARAM(lParam) - 1) / kRowHeight;
            // A click below the last name changes nothing but the focus.
            if (row >= 0 && row < static_cast<int>(state->names.size())) {
                Select(window, *state, row, true);
                if (message == WM_LBUTTONDBLCLK) Notify(window, kListOpen);
            }
            return 0;
        }
        case WM_MOUSEWHEEL: {
            // Only the sign of the wheel delta counts, so one message scrolls three rows whatever
            // its size. The selection stays where it is, even out of view.
            const int step = static_cast<int16_t>(HIWORD(wParam)) > 0 ? -3 : 3;
            // The highest top that still fills the list: 12 names with 5 rows visible give 7, and
            // a list that fits gives 0.
            const int last = std::max(0, static_cast<int>(state->names.size()) - VisibleRows(window));
            state->top = std::clamp(state->top + step, 0, last);
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        }
        case WM_KEYDOWN:
            switch (wParam) {
                case VK_UP:
                    // With nothing selected this asks for row -2, which Select clamps to the first
                    // row; down from -1 reaches row 0 as well.
                    Select(window, *state, state->selected - 1, true);
                    return 0;
                case VK_DOWN:
                    Select(window, *state, state->selected + 1, true);
                    return 0;
                case VK_HOME:
                    Select(window, *state, 0, true);
                    return 0;
                case VK_END:
                    Select(window, *state, static_cast<int>(state->names.size()) - 1, true);
                    return 0;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void RegisterListClass() {
    static std::once_flag once;
    // The class is registered once per process, however often the chooser is opened.
    std::call_once(once, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        // Without this style the second click would come as another WM_LBUTTONDOWN and no folder
        // would open on a double click.
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = ListProc;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = kListClass;
        RegisterClassExW(&wc);
    });
}

// ---- Paths ---------------------------------------------------------------------------------------------

bool IsFolder(const std::u16string& path) {
    // A path whose attributes cannot be read counts as no folder, just like a plain file.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Adds a slash only where one is needed: "/" and "a" give "/a", "/home" and "a" give "/home/a".
std::u16string Join(const std::u16string& folder, const std::u16string& name) {
    if (folder.empty() || folder.back() == u'/') return folder + name;
    return folder + u"/" + name;
}

// "/home/ann" gives "/home"; "/home", "/" and a name without a slash all give "/".
std::u16string Parent(const std::u16string& path) {
    const size_t slash = path.find_last_of(u'/');
    if (slash == std::u16string::npos || slash == 0) return u"/";
    return path.substr(0, slash);
}

// "/home/ann" gives "ann". A path ending in a slash comes back whole, so the root keeps "/" as its
// name.
std::u16string LastName(const std::u16string& path) {
    const size_t slash = path.find_last_of(u'/');
    return slash == std::u16string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// The subfolders of a folder, without dot folders, in name order.
std::vector<std::u16string> Subfolders(const std::u16string& folder) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(Join(folder, u"*").c_str(), &found);
    // A folder that cannot be listed looks the same as one without subfolders.
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::u16string name = found.cFileName;
        // Also drops "." and "..". The continue jumps to the loop condition, so the search still
        // moves on.
        if (name.empty() || name[0] == u'.') continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    // Compares code units, so "Zeta" sorts before "alpha".
    std::sort(names.begin(), names.end());
    return names;
}

std::u16string HomeFolder() {
    char16_t buffer[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(u"HOME", buffer, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, which is not below
    // MAX_PATH; such a value falls back to the root, as a missing one does.
    std::u16string home = length > 0 && length < MAX_PATH ? std::u16string(buffer, length) : u"/";
    return IsFolder(home) ? home : u"/";
}

std::u16string ItemText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    // One extra unit for the terminator; the text is then cut to what was really copied.
    std::u16string text(static_cast<size_t>(std::max(length, 0)) + 1, u'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(copied, 0)));
    return text;
}

// ---- The dialog ----------------------------------------------------------------------------------------

class CFolderChooser : public CJuxDialogImpl<CFolderChooser>, public CPPADialogBase {
public:
    // The structure is copied but the pointers in it stay the caller's, so they must remain valid
    // while the dialog runs.
    explicit CFolderChooser(const BROWSEINFOW& info) : m_info(info) {
        SetAlphaBase(static_cast<CPPADialogBase*>(this));
    }
    ~CFolderChooser() override {
        // The window must not outlive the object that handles its messages.
        if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        // The chain goes first; only messages it leaves unhandled reach the chooser's own cases.
        if (CJuxDialogImpl<CFolderChooser>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
        switch (message) {
            case WM_INITDIALOG:
                Initialize(window);
                return false;
            case WM_COMMAND:
                return Command(LOWORD(wParam), HIWORD(wParam));
            case BFFM_SETSELECTIONW:
            // Both messages are handled alike: a nonzero wParam means lParam is path text, zero
            // means it is an item list. A null lParam leaves the path empty.
            case BFFM_SETEXPANDED: {
                std::u16string path;
                if (wParam != 0) {
                    if (lParam != 0) path = reinterpret_cast<LPCWSTR>(lParam);
                } else if (lParam != 0) {
                    path = reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam)->path;
                }
                // Open notifies, so a callback that sends this message is called again with
                // BFFM_SELCHANGED before its send returns. A path that is no folder leaves the
                // dialog as it was.
                if (IsFolder(path)) Open(path);
                result = 0;
                return true;
            }
            case BFFM_ENABLEOK:
                // The wanted state is in lParam here, not in wParam.
                EnableWindow(GetDlgItem(window, IDOK), lParam != 0 ? TRUE : FALSE);
                result = 0;
                return true;
            case BFFM_SETSTATUSTEXTW:
                SetDlgItemTextW(window, kChooserStatus, reinterpret_cast<LPCWSTR>(lParam));
                result = 0;
                return true;
            case BFFM_SETOKTEXT:
                SetDlgItemTextW(window, IDOK, reinterpret_cast<LPCWSTR>(lParam));
                result = 0;
                return true;
            default:
                return false;
        }
    }

    bool Chosen() const { return m_chosen; }
    const std::u16string& Answer() const { return m_answer; }

private:
    int Callback(UINT message, LPARAM lParam) {
        // Without a callback the answer is 0, which Accept takes as leave to close.
        return m_info.lpfn != nullptr ? m_info.lpfn(m_hWnd, message, lParam, m_info.lParam) : 0;
    }

    void Initialize(HWND window) {
        // Set before anything else, since Open and Callback below work on m_hWnd.
        m_hWnd = window;
        // The toolkit's template reader keeps no titles: the texts come from here.
        SetWindowTextW(window, u"Browse For Folder");
        SetDlgItemTextW(window, kChooserUp, u"Up");
        SetDlgItemTextW(window, kChooserNewFolder, u"New Folder");
        SetDlgItemTextW(window, IDOK, u"OK");
        SetDlgItemTextW(window, IDCANCEL, u"Cancel");
        SetDlgItemTextW(window, kChooserInstruction, m_info.lpszTitle != nullptr ? m_info.lpszTitle : u"");
        ShowWindow(GetDlgItem(window, kChooserStatus), (m_info.ulFlags & BIF_STATUSTEXT) ? SW_SHOWNA : SW_HIDE);
        CentreOnOwner(window);
        // Opens silently, so that the callback hears BFFM_INITIALIZED before any selection change.
        // It may pick another folder during that call, and SelectionChanged then reports whatever
        // is selected by now.
        Open(HomeFolder(), false);
        Callback(BFFM_INITIALIZED, 0);
        SelectionChanged();
    }

    void CentreOnOwner(HWND window) {
        RECT own{}, area{};
        GetWindowRect(window, &own);
        HWND owner = m_info.hwndOwner;
        // Without an owner, or when its rectangle cannot be read, the dialog is centred in the
        // monitor's work area.
        if (owner == nullptr || !GetWindowRect(owner, &area)) {
            MONITORINFO info{};
            info.cbSize = sizeof(info);
            GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
            area = info.rcWork;
        }
        const int w = own.right - own.left, h = own.bottom - own.top;
        // An area from 0 to 1000 and a width of 400 give a left edge of 300.
        SetWindowPos(window, nullptr, (area.left + area.right - w) / 2, (area.top + area.bottom - h) / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // Shows a folder's subfolders and selects the folder itself (or `select`, one of them).
    void Open(const std::u16string& folder, bool notify = true, const std::u16string& select = {}) {
        // Folder, names and list are all replaced before the selection is reported, so a callback
        // that reacts to it meets a consistent dialog.
        m_folder = folder;
        m_names = Subfolders(folder);
        // Stays -1 when the wanted name is not among the subfolders; the folder itself is then the
        // selection.
        int row = -1;
        if (!select.empty()) {
            auto it = std::find(m_names.begin(), m_names.end(), select);
            if (it != m_names.end()) row = static_cast<int>(it - m_names.begin());
        }
        SendDlgItemMessageW(m_hWnd, kChooserList, kFolderListSetItems, static_cast<WPARAM>(row),
                            reinterpret_cast<LPARAM>(&m_names));
        // The root has no parent to go up to.
        EnableWindow(GetDlgItem(m_hWnd, kChooserUp), folder != u"/" ? TRUE : FALSE);
        SetSelection(row >= 0 ? Join(folder, m_names[static_cast<size_t>(row)]) : folder, notify);
    }

    void SetSelection(const std::u16string& path, bool notify = true) {
        // The path box gets the same text, but the user can edit it. Accept therefore reads the
        // box and uses m_selection only when the box is empty.
        m_selection = path;
        SetDlgItemTextW(m_hWnd, kChooserPath, path.c_str());
        if (notify) SelectionChanged();
    }

    void SelectionChanged() {
        // Lives on the stack, so the callback may use the pointer only until it returns.
        ITEMIDLIST item{m_selection};
        Callback(BFFM_SELCHANGED, reinterpret_cast<LPARAM>(&item));
    }

    bool Command(int id, int code) {
        switch (id) {
            case kChooserList: {
                const int row = static_cast<int>(SendDlgItemMessageW(m_hWnd, kChooserList, kFolderListSelection, 0, 0));
                // The list can be without a selection, for example right after a folder has been
                // opened.
                if (row < 0 || row >= static_cast<int>(m_names.size())) return true;
                // Built as a separate string before Open replaces m_names and m_folder.
                const std::u16string path = Join(m_folder, m_names[static_cast<size_t>(row)]);
                if (code == kListSelChanged) SetSelection(path);
                if (code == kListOpen) Open(path);
                return true;
            }
            case kChooserUp:
                // Keeps the user's place: going up from "/home/ann" shows "/home" with "ann"
                // selected.
                if (m_folder != u"/") Open(Parent(m_folder), true, LastName(m_folder));
                return true;
            case kChooserNewFolder:
                NewFolder();
                return true;
            case IDOK:
                Accept();
                return true;
            case IDCANCEL:
                EndDialog(IDCANCEL);
                return true;
            default:
                return false;
        }
    }

    // Tries "New folder", then "New folder (2)" up to "New folder (999)". Creating is itself the
    // test for a free name. Any error other than an existing name ends the attempt with the dialog
    // unchanged.
    void NewFolder() {
        for (int n = 1; n < 1000; ++n) {
            const std::u16string name = n == 1 ? u"New folder" : u"New folder (" + ToText(n) + u")";
            if (CreateDirectoryW(Join(m_folder, name).c_str(), nullptr)) {
                Open(m_folder, true, name);
                return;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS) return;
        }
    }

    static std::u16string ToText(int n) {
        const std::string digits = std::to_string(n);
        // Decimal digits are plain ASCII, so each char widens directly to one UTF-16 unit.
        return std::u16string(digits.begin(), digits.end());
    }

    void Accept() {
        // Enter in the list opens the selected folder rather than ending the dialog.
        if (GetFocus() == GetDlgItem(m_hWnd, kChooserList)) {
            const int row = static_cast<int>(SendDlgItemMessageW(m_hWnd, kChooserList, kFolderListSelection, 0, 0));
            if (row >= 0 && row < static_cast<int>(m_names.size())) {
                Open(Join(m_folder, m_names[static_cast<size_t>(row)]));
                return;
            }
        }
        std::u16string typed = ItemText(GetDlgItem(m_hWnd, kChooserPath));
        // A typed path starting with a slash is used as it is, any other is taken from the open
        // folder: "ann" in "/home" means "/home/ann". Trailing slashes are then removed, except
        // for the root's own, so LastName can find a name in the answer.
        std::u16string path = typed.empty() ? m_selection : typed[0] == u'/' ? typed : Join(m_folder, typed);
        while (path.size() > 1 && path.back() == u'/') path.pop_back();
        if (IsFolder(path)) {
            m_answer = path;
            m_chosen = true;
            EndDialog(IDOK);
            return;
        }
        if (!(m_info.ulFlags & BIF_VALIDATE)) return;  // nothing to answer: the dialog stays
        // The callback gets the text as typed, not the joined path. A nonzero answer keeps the
        // dialog open; zero closes it without a choice.
        if (Callback(BFFM_VALIDATEFAILEDW, reinterpret_cast<LPARAM>(typed.c_str())) == 0) EndDialog(IDCANCEL);
    }

    BROWSEINFOW m_info;
    // The folder whose subfolders are listed; m_selection is either this folder or one inside it.
    std::u16string m_folder;
    std::u16string m_selection;
    std::vector<std::u16string> m_names;
    std::u16string m_answer;
    // Set only by Accept, together with m_answer.
    bool m_chosen = false;
};

}  // namespace
}  // namespace JUX

// Runs the dialog and returns a new item that the caller must release with ILFree, or null when no
// folder was chosen.
ITEMIDLIST* SHBrowseForFolderW(BROWSEINFOW* info) {
    if (info == nullptr) return nullptr;
    // Must come before DoModal, because a window of this class can only be created once the class
    // is registered.
    JUX::RegisterListClass();
    JUX::CFolderChooser chooser(*info);
    chooser.DoModal(info->hwndOwner, MAKEINTRESOURCEW(JUX::kFolderChooserTemplate));
    // Covers a cancelled dialog and also one that could not be created, since m_chosen is false in
    // both cases.
    if (!chooser.Chosen()) return nullptr;
    if (info->pszDisplayName != nullptr) {
        const std::u16string name = JUX::LastName(chooser.Answer());
        // The caller's buffer must hold MAX_PATH units. One is kept for the terminator, which is
        // written by hand because copy adds none.
        const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
        name.copy(info->pszDisplayName, n);
        info->pszDisplayName[n] = u'\0';
    }
    return new ITEMIDLIST{chooser.Answer()};
}

// Matches the new in SHBrowseForFolderW; null is allowed.
void ILFree(ITEMIDLIST* item) { delete item; }
