// The form and dialog framework (jux_dialog.h): creation, the dialog procedure, the modal loop and the
// dialog handler. The form's share (keyboard, attached forms, focus, children) is in jux_form.cpp.
#include "ui/toolkit/dialogs/jux_dialog.h"

#include <atomic>

#include "platform/gui/window/input.h"
#include "platform/gui/shell/menu.h"
#include "platform/process/resource.h"
#include "platform/process/thread.h"
#include "ui/toolkit/dialogs/dialog_template.h"
#include "ui/toolkit/dialogs/display_font_measurer.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/window_utilities.h"

namespace JUX {
namespace {

// Builds dialogs from an in-memory template, routes their messages to the C++ object and runs
// modal loops. Create passes the object to the window, WM_INITDIALOG enters it in the map, and
// from then on RouteDialogMessage finds it there until WM_NCDESTROY unbinds it. DoModal wraps
// Create, the owner's modal count and RunModalLoop. EndDialog stores the result, clears m_running
// and posts kMsgClose, whose handler destroys the window. Most follow-up work is posted, not
// called, so that it runs after the current message is finished.
std::atomic<CSkinPopupMenu*> g_activePopupMenu{nullptr};

bool IsKeyboardMessage(UINT message) { return message >= WM_KEYFIRST && message <= 0x109; }
bool IsMouseMessage(UINT message) { return message >= WM_MOUSEFIRST && message <= 0x20E; }
bool IsNonClientMouseMessage(UINT message) { return message >= WM_NCMOUSEMOVE && message <= 0xAD; }

// Button-down, double-click and key-down messages: what brings a modal dialog forward when it lands
// elsewhere.
bool IsPressMessage(UINT message) {
    // Releases, moves and the wheel fall to the default: they are kept from other windows too, but
    // do not bring the dialog forward.
    switch (message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case 0x201:
        case 0x203:
        case 0x204:
        case 0x206:
        case 0x207:
        case 0x209:
        case 0x20B:
        case 0x20D:
        case 0xA1:
        case 0xA3:
        case 0xA4:
        case 0xA6:
        case 0xA7:
        case 0xA9:
        case 0xAB:
        case 0xAD:
            return true;
        default:
            return false;
    }
}

// Changes the owner's count of running modal dialogs through its frame-state record; an owner that
// keeps none is left alone.
void AddToModalCount(HWND owner, int delta) {
    const auto* state = reinterpret_cast<const SkinFrameState*>(SendMessageW(owner, kMsgGetFrameState, 0, 0));
    if (state == nullptr) return;
    // The owner's record is read through a const pointer, so the change is made in a copy and sent
    // back for the owner to take over.
    SkinFrameState changed = *state;
    changed.modalCount += delta;
    SendMessageW(owner, kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&changed));
}

// Decides whether a window can be sent a message directly or gets it posted, so that no thread
// waits on another.
bool SameThread(HWND window) { return GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId(); }

}  // namespace

void SetActivePopupMenu(CSkinPopupMenu* menu) {
    // No menu object exists in this program: the slot goes from null to null.
    g_activePopupMenu = menu;
}

CSkinPopupMenu* ActivePopupMenu() { return g_activePopupMenu.load(); }

// Until something else is set, the owner is told of the dialog itself when a modal run ends.
CJuxDialogBase::CJuxDialogBase() : m_resultObject(this) {}

CJuxDialogBase::~CJuxDialogBase() {
    // An object going before its window: the window is unbound first, so nothing reaches the half-
    // destroyed object, then cleaned up as at WM_NCDESTROY and destroyed.
    if (m_map != nullptr && m_hWnd != nullptr) {
        const HWND window = m_hWnd;
        m_map->erase(window);
        OnDestroyed(window);
        if (IsWindow(window)) DestroyWindow(window);
    }
    m_children.clear();
}

// ---- Creation --------------------------------------------------------------------------------------------

HRESULT CJuxDialogBase::Create(HWND owner, LPCWSTR templateName, const RECT* rect, DWORD style, int show,
                               DWORD exStyle) {
    const HWND desktop = GetDesktopWindow();
    // Clears bit 0x100 of the caller's value and keeps the show command: 0x105 becomes 0x005.
    m_showState = show & 0xEFF;
    if (owner == nullptr) owner = desktop;
    if (owner != desktop) {
        // The owner may be a child control, so it is its top-level window that decides whether the
        // dialog starts hidden.
        const HWND root = GetAncestor(owner, GA_ROOT);
        if (!IsWindowVisible(root) || IsIconic(root)) m_showState |= kShowOwnerHidden;
    }

    DialogTemplateBuilder builder;
    IDialogFontMeasurer& measurer = DisplayFontMeasurer();
    if (templateName != nullptr) {
        const HRESULT loaded = LoadDialogTemplate(builder, GetModuleHandleW(nullptr), templateName, measurer);
        if (FAILED(loaded)) return loaded;
    } else {
        ResetDialogTemplateReader(builder, measurer);
    }
    if (rect != nullptr) {
        POINT corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
        // The caller's rectangle is in screen coordinates, the template's in the owner's client
        // coordinates. With the client area's origin at (100, 100), the corners (150, 160) and
        // (350, 260) become (50, 60) and (250, 160). Without an owner they stay as they are.
        if (owner != desktop) MapWindowPoints(nullptr, owner, corners, 2);
        builder.rect = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    }
    // The template's font stays: the dialog manager measures its dialog units with the same font the
    // rectangle was converted with.
    builder.style = (style & ~(WS_VISIBLE | WS_CLIPCHILDREN)) | (builder.style & (DS_SETFONT | DS_FIXEDSYS));
    builder.exStyle = exStyle != 0 ? exStyle : WS_EX_CONTROLPARENT;
    DialogTemplateBlock written = WriteDialogTemplate(builder);
    if (written.locked == nullptr) return E_OUTOFMEMORY;

    SetActivePopupMenu(nullptr);
    EndMenu();
    // The object travels as the lParam of WM_INITDIALOG, where RouteDialogMessage binds it.
    // Messages that arrive before that find no object and get default handling.
    const HWND made =
        CreateDialogIndirectParamW(GetModuleHandleW(nullptr), static_cast<LPCDLGTEMPLATEW>(written.locked),
                                   owner != desktop ? owner : nullptr, GetWindowProc(), reinterpret_cast<LPARAM>(this));
    // The template has been read by the time the call returns, so it is freed whether or not a
    // window was made.
    FreeDialogTemplateMemory(written);
    if (made == nullptr) return E_FAIL;
    // With kShowApplyNow in both value and mask, ApplyShowState takes its first branch, which goes
    // on to ShowWindow even when the state has not changed.
    SendMessageW(made, kMsgApplyShowState, kShowApplyNow, kShowApplyNow);
    // Set only now: handlers that run during creation, WM_INITDIALOG included, do not see this
    // owner yet.
    m_owner = owner;
    // wParam 1 attaches; OnDestroyed sends the matching 0.
    if (owner != desktop) PostMessageW(owner, kMsgAttachForm, 1, reinterpret_cast<LPARAM>(made));
    return S_OK;
}

HRESULT CJuxDialogBase::CreateModeless(HWND owner, const RECT* rect, bool noActivate) {
    m_modal = false;
    m_createdModeless = true;
    const int show = noActivate ? SW_SHOWNOACTIVATE : SW_SHOW;
    const HRESULT made =
        Create(owner, nullptr, rect, WS_POPUP, show, WS_EX_CONTROLPARENT | (noActivate ? WS_EX_NOACTIVATE : 0));
    if (SUCCEEDED(made)) ShowWindow(m_hWnd, show);
    return made;
}

// ---- Modal runs ------------------------------------------------------------------------------------------

int CJuxDialogBase::DoModal(HWND owner, LPCWSTR templateName, int show) {
    m_modal = true;
    if (FAILED(Create(owner, templateName, nullptr, kModalDialogStyle, show))) return -1;
    const HWND modalOwner = (owner == GetDesktopWindow()) ? nullptr : owner;
    // Raised only once the window exists, so a failed Create leaves nothing to undo.
    if (modalOwner != nullptr) AddToModalCount(modalOwner, +1);
    // A capture held by another window would keep mouse input away from the dialog.
    if (GetCapture() != m_hWnd) ReleaseCapture();
    const int result = RunModalLoop();
    // The owner may have been destroyed during the loop.
    if (modalOwner != nullptr && IsWindow(modalOwner)) AddToModalCount(modalOwner, -1);
    // Usually needed after EndDialog: the loop stops as soon as m_running is false, often with the
    // posted kMsgClose still in the queue.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    return result;
}

int CJuxDialogBase::RunModalLoop() {
    const HWND dialog = m_hWnd;
    if (dialog == nullptr || !IsWindow(dialog)) return -1;
    // Both are set afresh for each run, so the answer comes from an EndDialog made while the loop
    // runs; otherwise it stays -1.
    m_result = -1;
    m_running = true;
    // The owner is kept here: the dialog forgets it when its window goes, before the loop ends.
    const HWND owner = (m_owner != nullptr && m_owner != GetDesktopWindow()) ? m_owner : nullptr;
    void* const resultObject = m_resultObject;
    while (m_running) {
        // Reached only while m_running is still true, so a window destroyed without EndDialog
        // answers -1, while a result set by EndDialog is kept.
        if (!IsWindow(dialog)) {
            m_result = -1;
            break;
        }
        MSG msg{};
        // Looking first without removing lets the message hooks see the message in both ways.
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            // Sleeps until something arrives; if waiting fails, the loop ends with the result as
            // it stands.
            if (!WaitMessage()) break;
            continue;
        }
        // The message seen by the first look can be gone by now; then the loop starts over.
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) continue;
        // The message is still dispatched below, which destroys the window; the loop ends after
        // this pass.
        if (msg.message == kMsgClose && msg.hwnd == dialog) m_running = false;
        // A negative key state means the key is down.
        if (msg.message == WM_KEYDOWN && GetKeyState(VK_SHIFT) < 0 && GetKeyState(VK_CONTROL) < 0) {
            PostMessageW(dialog, kMsgCtrlShiftKey, msg.wParam, 0);
        }
        if (IsKeyboardMessage(msg.message) || IsMouseMessage(msg.message) || IsNonClientMouseMessage(msg.message)) {
            // IsChild covers descendants at any depth, but not windows the dialog merely owns;
            // those count as elsewhere.
            const bool elsewhere = msg.hwnd != dialog && !IsChild(dialog, msg.hwnd);
            // This is what makes the run modal: the owner is not disabled, its input is taken from
            // the queue and dropped. Paint, timer and other messages still reach every window.
            // Without an owner nothing is held back.
            if (owner != nullptr && elsewhere) {
                if (IsPressMessage(msg.message)) SetForegroundWindow(dialog);
                PostNotify(msg);
                continue;
            }
            PostNotify(msg);
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);  // every window of this program is a Unicode window
    }
    const int result = m_result;
    // Posted after the loop, so the owner handles the result once this run has unwound to its
    // message loop.
    if (owner != nullptr)
        PostMessageW(owner, kMsgModalResult, static_cast<WPARAM>(result), reinterpret_cast<LPARAM>(resultObject));
    return result;
}

// The result is stored before the loop is told to stop. The posted message also wakes a loop that
// is waiting, and on a modeless dialog it alone closes the window.
void CJuxDialogBase::EndDialog(int result) {
    m_result = result;
    m_running = false;
    if (m_hWnd != nullptr) PostMessageW(m_hWnd, kMsgClose, 0, 0);
}

void CJuxDialogBase::PostClose() { EndDialog(-1); }

void CJuxDialogBase::PostSetFocus(HWND child) {
    if (m_hWnd != nullptr) PostMessageW(m_hWnd, kMsgFocusChild, reinterpret_cast<WPARAM>(child), 0);
}

// The dialog hears of input before it is dispatched, including input dropped for other windows.
// Only the message number and lParam travel.
void CJuxDialogBase::PostNotify(const MSG& msg) {
    if (m_hWnd != nullptr) PostMessageW(m_hWnd, kMsgInputSeen, msg.message, msg.lParam);
}

namespace {

BOOL PostFirstExisting(HWND dialog, std::initializer_list<int> ids, int fallback) {
    // The order of the ids is their priority. A dialog with just IDYES and IDNO gets IDYES for
    // Enter and IDNO for Escape; one with none of the ids gets the fallback command with no
    // control handle.
    for (int id : ids) {
        if (HWND child = GetDlgItem(dialog, id); child != nullptr) {
            PostMessageW(dialog, WM_COMMAND, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(child));
            return 1;
        }
    }
    PostMessageW(dialog, WM_COMMAND, static_cast<WPARAM>(fallback), 0);
    return 1;
}

}  // namespace

BOOL CJuxDialogBase::OnEnterKey() {
    return PostFirstExisting(m_hWnd, {IDOK, IDYES, IDRETRY, IDTRYAGAIN, IDCONTINUE}, IDOK);
}

BOOL CJuxDialogBase::OnEscapeKey() { return PostFirstExisting(m_hWnd, {IDCANCEL, IDABORT, IDIGNORE, IDNO}, IDCANCEL); }

// ---- The dialog procedure ------------------------------------------------------------------------------

INT_PTR CJuxDialogBase::RouteDialogMessage(DialogMap& map, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* object = reinterpret_cast<CJuxDialogBase*>(lParam);
        if (object == nullptr) return 0;
        map[window] = object;
        object->m_map = &map;
        object->m_hWnd = window;
        // The handlers get 0 as lParam, since the object pointer was meant for the binding alone.
        return object->DialogProc(window, message, wParam, 0);
    }
    const auto found = map.find(window);
    if (found == map.end()) return 0;
    CJuxDialogBase* const object = found->second;
    if (message != WM_NCDESTROY) return object->DialogProc(window, message, wParam, lParam);
    // The handlers see WM_NCDESTROY while the object is still bound. Clearing m_map then keeps the
    // destructor from cleaning up a second time, and OnFinalMessage comes last: after it the
    // object is not touched, and the answer is a local.
    const INT_PTR answer = object->DialogProc(window, message, wParam, lParam);
    object->OnDestroyed(window);
    map.erase(window);
    object->m_map = nullptr;
    object->OnFinalMessage(window);
    return answer;
}

void CJuxDialogBase::OnDestroyed(HWND window) {
    CloseOwnedPopups(kCloseNestedParents);
    // Killing the timer needs the window handle, which is still valid here.
    if (m_timerRunning) KillTimer(window, kAttachedFormsTimer);
    m_timerRunning = false;
    const HWND owner = m_owner;
    if (owner != nullptr && owner != GetDesktopWindow() && IsWindow(owner)) {
        // On the same thread the owner detaches the form before this returns; an owner on another
        // thread is told by a posted message, so this thread does not wait for it.
        if (SameThread(owner)) {
            SendMessageW(owner, kMsgAttachForm, 0, reinterpret_cast<LPARAM>(window));
        } else {
            PostMessageW(owner, kMsgAttachForm, 0, reinterpret_cast<LPARAM>(window));
        }
    }
    // The children went before the dialog; their subclass objects only remain as records.
    m_children.clear();
    m_hWnd = nullptr;
    m_owner = nullptr;
}

INT_PTR CJuxDialogBase::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // 0 tells the dialog manager that the message was not handled and gets its default treatment.
    if (!ProcessWindowMessage(window, message, wParam, lParam, result)) return 0;
    if (vesku::platform::gui::IsDirectDialogResult(message)) return static_cast<INT_PTR>(result);
    // The whole answer is kept: a handle or pointer answer does not fit in 32 bits.
    if (IsWindow(window)) SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
    return TRUE;
}

bool CJuxDialogBase::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // The first handler to return true ends the search, so the alpha base can take a message
    // before the dialog, and the dialog before the form.
    if (m_alphaBase != nullptr && m_alphaBase->ProcessMessage(window, message, wParam, lParam, result)) return true;
    if (ProcessDialogMessage(window, message, wParam, lParam, result)) return true;
    return ProcessFormMessage(window, message, wParam, lParam, result);
}

bool CJuxDialogBase::ProcessDialogMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_INITDIALOG:
            // Posted, so the children are registered after initialization is finished. Returning
            // false lets the form see the message as well.
            PostMessageW(window, kMsgRegisterChildren, 0, 0);
            return false;
        case WM_ACTIVATE:
            // The high word carries the minimized state, so only the low word is compared. Posting
            // lets the activation finish before the focus is restored.
            if (LOWORD(wParam) != WA_INACTIVE) PostMessageW(window, kMsgFocusChild, 0, 0);
            return false;
        case kMsgRegisterChildren: {
            std::deque<ChildWindowEntry> children;
            // The children are collected first and registered afterwards, so registering does not
            // take place in the middle of the walk.
            ForEachChildWindow(0, window, children, nullptr, 0, ChildWalk::kAll, false);
            for (const ChildWindowEntry& child : children) {
                SendMessageW(window, kMsgRegisterChild, 0, reinterpret_cast<LPARAM>(child.window));
            }
            result = 0;
            return true;
        }
        case kMsgRegisterChild:
            // Here 0 adds and anything else removes, the reverse of kMsgAttachForm.
            if (wParam == 0) {
                RegisterChild(reinterpret_cast<HWND>(lParam));
            } else {
                UnregisterChild(reinterpret_cast<HWND>(lParam));
            }
            result = 0;
            return true;
        case kMsgFocusChild:
            // A given child is only remembered; the zero that WM_ACTIVATE posts is what restores
            // the focus.
            if (wParam != 0) {
                m_focusChild = reinterpret_cast<HWND>(wParam);
            } else {
                RestoreFocus();
            }
            result = 0;
            return true;
        case kMsgClose:
            // EndDialog passes 0, meaning this dialog. A handle in wParam names another window to
            // destroy.
            DestroyWindow(wParam != 0 ? reinterpret_cast<HWND>(wParam) : window);
            result = 0;
            return true;
        case kMsgApplyShowState:
            ApplyShowState(wParam, lParam);
            result = 0;
            return true;
        case kMsgMainWindowQuery:
            // A dialog answers only for itself; for any other window the question climbs to the
            // owner with the same parameters. It is sent, not posted, because the answer is
            // written through the pointer in lParam.
            if (reinterpret_cast<HWND>(wParam) == window) {
                if (lParam != 0) *reinterpret_cast<HWND*>(lParam) = window;
            } else if (m_owner != nullptr && m_owner != GetDesktopWindow()) {
                static const UINT kGetMainWindow = RegisterWindowMessageW(u"JUX_VESKU_GetMainWindow");
                SendMessageW(m_owner, kGetMainWindow, wParam, lParam);
            }
            result = 0;
            return true;
        default:
            return false;
    }
}

void CJuxDialogBase::ApplyShowState(WPARAM values, LPARAM mask) {
    const int value = static_cast<int>(values);
    const int bits = static_cast<int>(mask);
    if ((bits & kShowApplyNow) != 0 && (value & kShowApplyNow) != 0) {
        // Applied at once: the masked bits of 0xF00 come from the values, the others stay.
        const int taken = bits & 0xF00;
        // The show command in the low byte cannot change on this path.
        m_showState = (m_showState & ~taken) | (value & taken);
    } else {
        const int taken = bits & 0xFFF;
        // Only masked bits are replaced: state 0x005 with value 0x008 and mask 0x00F becomes
        // 0x008. An unchanged state returns without touching the window.
        const int next = (m_showState & ~taken) | (value & taken);
        if (next == m_showState) return;
        m_showState = next;
    }
    // Without a window the state is only remembered.
    if (m_hWnd == nullptr) return;
    // Hiding leaves the stored show command alone, so once kShowOwnerHidden is cleared the window
    // comes back with the command it was given.
    const bool hide = (m_showState & kShowOwnerHidden) != 0 && (m_showState & kShowWhileOwnerHidden) == 0;
    ShowWindow(m_hWnd, hide ? SW_HIDE : (m_showState & kShowCommandMask));
}

}  // namespace JUX
