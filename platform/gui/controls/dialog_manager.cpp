// The dialog procedure, the dialog's record, ending a dialog, and keyboard navigation between
// controls (see dialog.h for the model).
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/controls/control_shared.h"
#include "platform/gui/gdi/gdi.h"

namespace vesku::platform::gui::detail {
namespace {

// State of one dialog, kept beside the window. BeginDialogRecord or the first message that reaches
// the default handling creates it, and WM_NCDESTROY erases it. Having a record is also what makes
// a window count as a dialog in IsDialog and DialogOf.
struct DialogRecord {
    HFONT font = nullptr;
    bool ownsFont = false;
    // Pixels per base unit; 8 by 16 are the system's units and stay in force when no font sets
    // others. MapDialogRect scales by unitX / 4 and unitY / 8.
    int unitX = 8;
    int unitY = 16;
    int defaultId = 0;  // 0: none set; the template's default push button otherwise
    // May name a control that has since been destroyed, hidden or disabled, so RestoreFocus checks
    // it before use.
    HWND savedFocus = nullptr;
    INT_PTR result = 0;
    // Set by EndDialog; from then on DM_GETDEFID reports no default, although the window still
    // exists.
    bool ended = false;
};

// Allocated once and not freed, so the table outlives static destruction and messages handled late
// in the process can still use it.
PerWindow<DialogRecord>& Dialogs() {
    static auto* table = new PerWindow<DialogRecord>;
    return *table;
}

// Creates the record on demand, but not for a handle that is no longer a window, so the result can
// be null. Code that merely asks whether a window is a dialog must use Dialogs().Get instead,
// because Make would turn it into one.
std::shared_ptr<DialogRecord> RecordOf(HWND dialog) {
    auto record = Dialogs().Get(dialog);
    if (!record && IsWindow(dialog)) record = Dialogs().Make(dialog);
    return record;
}

// With a message the control can judge that very key, as a multi-line edit does for Enter; without
// one it gives its general answer.
UINT DialogCode(HWND window, const MSG* msg = nullptr) {
    return static_cast<UINT>(
        SendMessageW(window, WM_GETDLGCODE, msg != nullptr ? msg->wParam : 0, reinterpret_cast<LPARAM>(msg)));
}

// A control's own styles decide, so a dialog that is still hidden has its stops too.
bool Usable(HWND window) { return (StyleOf(window) & (WS_VISIBLE | WS_DISABLED)) == WS_VISIBLE; }

// The dialog's controls in navigation order: z-order, top-down, going into visible and enabled
// WS_EX_CONTROLPARENT children (which are not themselves stops).
void Flatten(HWND parent, std::vector<HWND>* out) {
    // GW_CHILD is the top of the z-order, which for a fresh dialog is the template's first item.
    // Hidden and disabled controls are kept in the list, so that navigation can start from one of
    // them; callers test Usable before choosing a target.
    for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if ((GetWindowLongPtrW(child, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) != 0) {
            // The children take the panel's place in the list. A hidden or disabled panel drops
            // out together with everything inside it.
            if (Usable(child)) Flatten(child, out);
            continue;
        }
        out->push_back(child);
    }
}

// Index of `control` (or of its ancestor in the list); -1 when it is not among them.
int IndexIn(const std::vector<HWND>& list, HWND control) {
    // Climbing the parents covers a focus on an inner window of a composite control: the control
    // that contains it supplies the index. A null control gives -1 at once.
    for (HWND at = control; at != nullptr; at = GetParent(at)) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == at) return static_cast<int>(i);
        }
    }
    return -1;
}

// Goes by what the buttons currently answer, not by the recorded id, so after the focus moved it
// can return a button that holds the default only for the moment.
HWND FindDefaultButton(HWND parent) {
    std::vector<HWND> all;
    Flatten(parent, &all);
    for (HWND control : all) {
        if ((DialogCode(control) & DLGC_DEFPUSHBUTTON) != 0) return control;
    }
    return nullptr;
}

// The push button the dialog's default should be on, given the focus: the focused push button, else
// the one DM_GETDEFID names.
void UpdateDefaultButton(HWND dialog, HWND focus) {
    const UINT kPush = DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON;
    HWND wanted = nullptr;
    if (focus != nullptr && (DialogCode(focus) & kPush) != 0) {
        wanted = focus;
    } else {
        const LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        if (HIWORD(def) == DC_HASDEFID) {
            wanted = GetDlgItem(dialog, LOWORD(def));
            // A default id may belong to something that isn't a push button, and that must not
            // receive BM_SETSTYLE.
            if (wanted != nullptr && (DialogCode(wanted) & kPush) == 0) wanted = nullptr;
        }
    }
    HWND current = FindDefaultButton(dialog);
    // Leaving early spares both buttons a needless redraw. Otherwise the old one loses the look
    // before the new one gets it, so two buttons never show it at once through this function.
    if (current == wanted) return;
    if (current != nullptr) SendMessageW(current, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    if (wanted != nullptr) SendMessageW(wanted, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

// The dialog that holds control: its nearest ancestor with a dialog record.
HWND DialogOf(HWND control) {
    // Starts at the parent, so a dialog nested in another one resolves to the outer dialog, not to
    // itself.
    for (HWND at = GetParent(control); at != nullptr; at = GetParent(at)) {
        if (Dialogs().Get(at)) return at;
    }
    return nullptr;
}

void RestoreFocus(HWND dialog, DialogRecord& record) {
    HWND focus = GetFocus();
    // A focus already on a control stays where it is. A focus on the dialog window itself doesn't
    // count and is passed on to a control.
    if (focus != nullptr && focus != dialog && IsChild(dialog, focus)) return;
    HWND target = record.savedFocus;
    if (target == nullptr || !IsChild(dialog, target) || !Usable(target)) {
        // No starting control means the search begins at the first stop. With no stop at all the
        // result is null and the focus is left alone.
        target = GetNextDlgTabItem(dialog, nullptr, FALSE);
    }
    if (target != nullptr) FocusDialogControl(dialog, target);
}

// Runs for messages the dialog procedure left unhandled. The shared pointer taken here keeps the
// record valid even if a message sent below destroys the dialog and erases its table entry.
LRESULT DefaultDialogMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto record = RecordOf(dialog);
    switch (message) {
        case WM_ERASEBKGND: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            // Sent to the dialog itself so that its procedure can pick the background; a null
            // answer falls back to the button face colour.
            auto brush = reinterpret_cast<HBRUSH>(
                SendMessageW(dialog, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(dialog)));
            RECT client{};
            GetClientRect(dialog, &client);
            FillRect(dc, &client, brush != nullptr ? brush : GetSysColorBrush(COLOR_BTNFACE));
            return 1;
        }
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) {
                // The focus is still inside the dialog when deactivation arrives, so this is the
                // moment to remember it for the next activation.
                HWND focus = GetFocus();
                if (record && focus != nullptr && IsChild(dialog, focus)) record->savedFocus = focus;
                return 0;
            }
            DefWindowProcW(dialog, message, wParam, lParam);
            // The default handling can move the focus and so run other handlers, which may have
            // destroyed the dialog by now.
            if (record && IsWindow(dialog)) RestoreFocus(dialog, *record);
            return 0;
        case WM_SETFOCUS:
            if (record) RestoreFocus(dialog, *record);
            return 0;
        case WM_NEXTDLGCTL: {
            // lParam decides what wParam means: non-zero makes it the handle of the control to
            // focus, zero makes it a direction, with non-zero for backward.
            HWND target = LOWORD(lParam) != 0 ? reinterpret_cast<HWND>(wParam)
                                              : GetNextDlgTabItem(dialog, GetFocus(), wParam != 0);
            if (target != nullptr) FocusDialogControl(dialog, target);
            return 0;
        }
        case WM_CLOSE: {
            // Closing doesn't destroy anything; it posts the same command a Cancel click gives and
            // leaves the decision to the dialog procedure. A disabled Cancel button blocks it, a
            // missing one just leaves lParam zero.
            HWND cancel = GetDlgItem(dialog, IDCANCEL);
            if (cancel == nullptr || IsWindowEnabled(cancel)) {
                PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            }
            return 0;
        }
        case DM_GETDEFID: {
            if (!record || record->ended) return 0;
            // The recorded id goes first because the buttons' look is unreliable while the focus
            // is on another push button: FindDefaultButton would then return the focused one.
            if (record->defaultId != 0) return MAKELONG(record->defaultId, DC_HASDEFID);
            HWND button = FindDefaultButton(dialog);
            return button != nullptr ? MAKELONG(GetDlgCtrlID(button), DC_HASDEFID) : 0;
        }
        case DM_SETDEFID:
            if (record) {
                record->defaultId = static_cast<int>(wParam);
                HWND focus = GetFocus();
                // A focused push button keeps the default look even now; the new id shows once the
                // focus leaves it.
                UpdateDefaultButton(dialog, focus != nullptr && IsChild(dialog, focus) ? focus : nullptr);
            }
            return TRUE;
        case WM_SETFONT:
            if (record) record->font = reinterpret_cast<HFONT>(wParam);
            return 0;
        case WM_GETFONT:
            return record ? reinterpret_cast<LRESULT>(record->font) : 0;
        case WM_INITDIALOG:
        case WM_GETDLGCODE:
            return 0;
        default:
            return DefWindowProcW(dialog, message, wParam, lParam);
    }
}

void EndRecord(HWND dialog) {
    // Fetched before the erase, so the record can still be read after its table entry is gone.
    auto record = Dialogs().Get(dialog);
    Dialogs().Erase(dialog);
    // A font the template asked for dies with its dialog, unless WM_SETFONT put another one in.
    if (record && record->ownsFont) DeleteObject(record->font);
}

}  // namespace

// The dialog must be a live window, since RecordOf gives null for any other handle and the result
// is used directly.
void BeginDialogRecord(HWND dialog, HFONT font, bool ownsFont, int unitX, int unitY) {
    auto record = RecordOf(dialog);
    record->font = font;
    record->ownsFont = ownsFont;
    record->unitX = unitX;
    record->unitY = unitY;
}

// Takes effect only while no id is set, so a DM_SETDEFID that came earlier wins. Without a
// recorded id, tabbing from OK to another push button and on to an edit would leave the default on
// that other button.
void SetInitialDefaultId(HWND dialog, int id) {
    auto record = Dialogs().Get(dialog);
    if (record && record->defaultId == 0) record->defaultId = id;
}

void FocusDialogControl(HWND dialog, HWND control) {
    if (control == nullptr) return;
    // From 0 to -1 selects the whole text; only controls that report DLGC_HASSETSEL understand the
    // message.
    if ((DialogCode(control) & DLGC_HASSETSEL) != 0) SendMessageW(control, EM_SETSEL, 0, -1);
    if (auto record = Dialogs().Get(dialog)) record->savedFocus = control;
    // In a hidden dialog the control is only remembered in savedFocus; RestoreFocus gives it the
    // focus when the dialog is activated or focused.
    if (IsWindowVisible(dialog)) SetFocus(control);
    UpdateDefaultButton(dialog, control);
}

// Does the bookkeeping of FocusDialogControl for a focus that has already moved: it neither sets
// the focus nor selects text. A control outside any dialog is ignored.
void DialogFocusMoved(HWND control) {
    HWND dialog = DialogOf(control);
    if (dialog == nullptr) return;
    if (auto record = Dialogs().Get(dialog)) record->savedFocus = control;
    UpdateDefaultButton(dialog, control);
}

bool IsDialog(HWND window) { return Dialogs().Get(window) != nullptr; }

DWORD StyleOf(HWND window) { return static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)); }

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

bool vesku::platform::gui::IsDirectDialogResult(UINT message) {
    switch (message) {
        case WM_INITDIALOG:
        case WM_COMPAREITEM:
        case WM_VKEYTOITEM:
        case WM_CHARTOITEM:
        case WM_QUERYDRAGICON:
            return true;
        default:
            // The WM_CTLCOLOR messages have consecutive numbers from MSGBOX to STATIC, so one
            // range test covers them.
            return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC;
    }
}

LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC));
    LRESULT answer = 0;
    bool handled = false;
    if (proc != nullptr) {
        // Cleared so that an old answer can't leak into this message. A message the procedure
        // sends to its own dialog clears it too, so the answer has to be stored after such calls.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
        const INT_PTR result = proc(dialog, message, wParam, lParam);
        // If the procedure destroyed the dialog, the message counts as handled whatever it
        // returned, and the result is passed on directly because the stored one can't be read any
        // more.
        if (result != 0 || !IsWindow(dialog)) {
            handled = true;
            // The stored answer is pointer-sized: the toolkit answers some messages with pointers.
            answer = vesku::platform::gui::IsDirectDialogResult(message) || !IsWindow(dialog)
                         ? result
                         : GetWindowLongPtrW(dialog, DWLP_MSGRESULT);
        }
    }
    // The record goes even when the procedure claims this message, as no later message would offer
    // a chance to erase it.
    if (message == WM_NCDESTROY) {
        EndRecord(dialog);
        return DefWindowProcW(dialog, message, wParam, lParam);
    }
    return handled ? answer : DefaultDialogMessage(dialog, message, wParam, lParam);
}

// Ends the dialog without destroying it: the window is hidden and its record kept, so whoever
// created it still has to call DestroyWindow. A window without a record fails with
// ERROR_INVALID_WINDOW_HANDLE.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    auto record = Dialogs().Get(dialog);
    if (!record) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    record->result = result;
    record->ended = true;
    ShowWindow(dialog, SW_HIDE);
    PostMessageW(dialog, WM_NULL, 0, 0);  // wakes a loop waiting in GetMessageW
    return TRUE;
}

// Searches direct children in z-order and doesn't descend; with duplicate ids the topmost wins.
// The last error tells a missing control from a bad dialog handle.
HWND GetDlgItem(HWND dialog, int id) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (GetDlgCtrlID(child) == id) return child;
    }
    SetLastError(IsWindow(dialog) ? ERROR_CONTROL_ID_NOT_FOUND : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

int GetDlgCtrlID(HWND control) { return static_cast<int>(GetWindowLongPtrW(control, GWLP_ID)); }

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control != nullptr ? SetWindowTextW(control, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size) {
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        // A missing control leaves an empty string, so callers may read the buffer without testing
        // the return value.
        if (buffer != nullptr && size > 0) buffer[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(control, buffer, size));
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    return control != nullptr ? SendMessageW(control, message, wParam, lParam) : 0;
}

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> list;
    Flatten(dialog, &list);
    const int count = static_cast<int>(list.size());
    if (count == 0) return nullptr;
    int at = control != nullptr ? IndexIn(list, control) : -1;
    // Places the start just outside the list: -1 makes the first forward step 0, and count makes
    // the first backward step count - 1.
    if (at < 0) at = previous ? count : -1;
    for (int step = 1; step <= count; ++step) {
        // Adding count before the second remainder handles negative values: with 5 controls, 3
        // steps back from index 1 give -2, then 3. The last step, equal to count, returns to the
        // starting control, so a lone stop finds itself.
        const int i = ((previous ? at - step : at + step) % count + count) % count;
        HWND candidate = list[static_cast<size_t>(i)];
        if ((StyleOf(candidate) & WS_TABSTOP) != 0 && Usable(candidate)) return candidate;
    }
    return control;
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> list;
    Flatten(dialog, &list);
    const int at = IndexIn(list, control);
    if (at < 0) return control;
    // A group runs from a WS_GROUP control to the next; going into or out of a control parent starts
    // one too, since the parent's own WS_GROUP is not in the list.
    auto starts = [&](int i) {
        return i == 0 || (StyleOf(list[static_cast<size_t>(i)]) & WS_GROUP) != 0 ||
               GetParent(list[static_cast<size_t>(i)]) != GetParent(list[static_cast<size_t>(i - 1)]);
    };
    int first = at;
    while (!starts(first)) --first;
    int end = at + 1;
    while (end < static_cast<int>(list.size()) && !starts(end)) ++end;
    const int size = end - first;
    for (int step = 1; step < size; ++step) {
        // Same wrap, but inside the group: from the third of three radios one step forward gives
        // (2 + 1) % 3 = 0, the first; from the first, one step back gives -1, then 2, the third.
        // WS_TABSTOP isn't asked for, only Usable.
        const int offset = ((at - first + (previous ? -step : step)) % size + size) % size;
        HWND candidate = list[static_cast<size_t>(first + offset)];
        if (Usable(candidate)) return candidate;
    }
    return control;
}

// FALSE means the message belongs to another window and the caller must dispatch it. In all other
// cases it has been turned into navigation or dispatched here, and the caller must not touch it
// again.
BOOL IsDialogMessageW(HWND dialog, MSG* msg) {
    if (dialog == nullptr || msg == nullptr || (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd))) return FALSE;
    const bool key = msg->message == WM_KEYDOWN || msg->message == WM_CHAR || msg->message == WM_SYSCHAR;
    if (key) {
        const UINT code = DialogCode(msg->hwnd, msg);
        // DLGC_WANTMESSAGE puts the control before all navigation, and it is the one way to keep
        // Enter and Escape, which have no flag of their own below.
        if ((code & DLGC_WANTMESSAGE) == 0 && msg->message == WM_KEYDOWN) {
            HWND focus = GetFocus();
            switch (msg->wParam) {
                case VK_TAB:
                    if ((code & DLGC_WANTTAB) != 0) break;
                    // Sent to the dialog rather than done here, so that the dialog procedure can
                    // step in. The negative key state means Shift is down.
                    SendMessageW(dialog, WM_NEXTDLGCTL, GetKeyState(VK_SHIFT) < 0 ? 1 : 0, 0);
                    return TRUE;
                case VK_LEFT:
                case VK_UP:
                case VK_RIGHT:
                case VK_DOWN: {
                    if ((code & DLGC_WANTARROWS) != 0) break;
                    const bool back = msg->wParam == VK_LEFT || msg->wParam == VK_UP;
                    HWND next = GetNextDlgGroupItem(dialog, focus, back);
                    if (next != nullptr && next != focus) {
                        SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(next), TRUE);
                        // The focus moves first and the click follows, so the radio is focused by
                        // the time its click is reported. Other kinds of control get the focus
                        // alone.
                        if ((DialogCode(next) & DLGC_RADIOBUTTON) != 0) SendMessageW(next, BM_CLICK, 0, 0);
                    }
                    return TRUE;
                }
                case VK_RETURN: {
                    // A focused push button answers for itself, ahead of whatever id DM_GETDEFID
                    // would name.
                    if (focus != nullptr && IsChild(dialog, focus) && (DialogCode(focus) & DLGC_DEFPUSHBUTTON) != 0 &&
                        IsWindowEnabled(focus)) {
                        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(focus), BN_CLICKED),
                                     reinterpret_cast<LPARAM>(focus));
                        return TRUE;
                    }
                    const LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
                    if (HIWORD(def) == DC_HASDEFID) {
                        HWND button = GetDlgItem(dialog, LOWORD(def));
                        // A disabled default button swallows Enter without a command. An id with
                        // no control still sends one, with a null handle.
                        if (button == nullptr || IsWindowEnabled(button)) {
                            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(LOWORD(def), BN_CLICKED),
                                         reinterpret_cast<LPARAM>(button));
                        }
                        return TRUE;
                    }
                    // With no default at all Enter means IDOK; the bare id has a zero high word,
                    // which equals BN_CLICKED.
                    SendMessageW(dialog, WM_COMMAND, IDOK, reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
                    return TRUE;
                }
                case VK_ESCAPE:
                    SendMessageW(dialog, WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
                    return TRUE;
                default:
                    break;
            }
        }
    }
    // Reached by everything navigation didn't take. TranslateMessage is what makes the characters
    // for a control that kept its key.
    TranslateMessage(msg);
    DispatchMessageW(msg);
    return TRUE;
}

BOOL MapDialogRect(HWND dialog, RECT* rect) {
    auto record = Dialogs().Get(dialog);
    if (!record || rect == nullptr) return FALSE;
    // MulDiv rounds to the nearest pixel instead of cutting off: with unitX 7, 10 units are 17.5
    // and become 18.
    rect->left = MulDiv(rect->left, record->unitX, 4);
    rect->right = MulDiv(rect->right, record->unitX, 4);
    rect->top = MulDiv(rect->top, record->unitY, 8);
    rect->bottom = MulDiv(rect->bottom, record->unitY, 8);
    return TRUE;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND button = GetDlgItem(dialog, id);
    if (button == nullptr) return FALSE;
    SendMessageW(button, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    return button != nullptr ? static_cast<UINT>(SendMessageW(button, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
    // Ids without a control are skipped, and a check outside the range clears every button in it.
    for (int id = first; id <= last; ++id) {
        HWND button = GetDlgItem(dialog, id);
        if (button != nullptr) SendMessageW(button, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}
