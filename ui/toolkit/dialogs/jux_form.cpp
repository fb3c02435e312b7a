// The form's share of the framework (jux_dialog.h): keyboard handling for loops that are not the
// form's own, registered children, focus restore and attached forms.
#include <algorithm>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/input.h"
#include "platform/process/thread.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/window_utilities.h"

namespace JUX {
namespace {

// Key and mouse messages that some other loop delivers to a subclassed child travel from
// ProcessSubclassMessage through ForwardChildMessage to the form's PreTranslateMessage, and a
// nonzero answer stops them before the child sees them. RegisterChild decides which children take
// that path. Attached forms live in m_attachedForms: SetOwnedPopup edits the list and keeps a
// timer running while it has entries, and each tick lets UpdateVisibleState compare the owner's
// visibility with the last known value. A change is posted to the dialog itself, comes back
// through ProcessFormMessage and is passed on to the attached forms.
bool IsKeyboardOrMouse(UINT message) {
    return (message >= WM_KEYFIRST && message <= 0x109) || (message >= WM_MOUSEFIRST && message <= 0x20E);
}

bool SameThread(HWND window) { return GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId(); }

}  // namespace

// ---- Child controls ----------------------------------------------------------------------------------------

bool CJuxChildControl::Attach() {
    // A repeated call succeeds without subclassing again, so one control never offers a message to
    // the form twice.
    if (m_attached) return true;
    if (m_window == nullptr || !SubclassWindow(m_window)) return false;
    m_attached = true;
    return true;
}

void CJuxChildControl::Detach() {
    if (m_window != nullptr && m_attached) UnsubclassWindow();
    m_window = nullptr;
    m_attached = false;
}

bool CJuxChildControl::ProcessSubclassMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (!IsKeyboardOrMouse(message)) return false;
    LRESULT answer = 0;
    ForwardChildMessage(this, message, wParam, lParam, &answer);
    // 0 means the form has no use for the message, which then goes on to the child's own
    // procedure.
    if (answer == 0) return false;
    result = 0;
    return true;
}

// m_window stays set; the cleared flag tells RegisterChild that this record may be replaced, and
// Detach that there is nothing left to unsubclass.
void CJuxChildControl::OnSubclassedWindowGone(HWND) { m_attached = false; }

LRESULT ForwardChildMessage(CJuxChildControl* child, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // A window procedure gets no MSG, so one is rebuilt from the thread's last message time and
    // position. The casts to int16_t keep the sign of screen coordinates: 0xFFF6, a point left of
    // the primary monitor, becomes -10 and not 65526.
    const DWORD position = GetMessagePos();
    MSG msg{child->Window(),
            message,
            wParam,
            lParam,
            static_cast<DWORD>(GetMessageTime()),
            {static_cast<int16_t>(LOWORD(position)), static_cast<int16_t>(HIWORD(position))}};
    // The form's verdict travels through result, while the return value is 0 in either case.
    // Without a form the verdict is 0 and the child keeps its message.
    CJuxFormImplIf* form = child->Form();
    *result = form != nullptr ? form->PreTranslateMessage(&msg) : 0;
    return 0;
}

// ---- Keyboard handling -------------------------------------------------------------------------------------

BOOL CJuxDialogBase::PreTranslateMessage(MSG* msg) {
    // IsDialogMessageW below may dispatch the message to the child, whose subclass forwards it
    // here again. The flag makes that nested call answer FALSE, so the child handles the message
    // instead of the two calling each other endlessly.
    if (m_inPreTranslate || m_hWnd == nullptr || msg == nullptr || !IsKeyboardOrMouse(msg->message)) return FALSE;
    m_inPreTranslate = true;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{m_inPreTranslate};

    // The control gets the message along with the question, so its dialog code may differ from key
    // to key. The key query comes before the DLGC_WANTALLKEYS tests, so a control with both bits
    // can still consume a key here.
    const UINT code = static_cast<UINT>(SendMessageW(msg->hwnd, WM_GETDLGCODE, 0, reinterpret_cast<LPARAM>(msg)));
    if ((code & kDlgcKeyQuery) != 0 && SendMessageW(msg->hwnd, kMsgKeyQuery, 0, reinterpret_cast<LPARAM>(msg)) != 0) {
        return TRUE;
    }
    switch (msg->message) {
        case WM_KEYDOWN:
        case WM_KEYUP: {
            if ((code & DLGC_WANTALLKEYS) != 0) return FALSE;
            const bool down = msg->message == WM_KEYDOWN;
            switch (msg->wParam) {
                case VK_TAB:
                    if ((code & DLGC_WANTTAB) != 0) return FALSE;
                    return IsDialogMessageW(m_hWnd, msg);
                case VK_RETURN:
                    if (!down) return FALSE;
                    if ((code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0) {
                        // The click is posted, so its handler runs after this call has returned
                        // and the guard has cleared the flag.
                        PostMessageW(msg->hwnd, BM_CLICK, 0, 0);
                        return TRUE;
                    }
                    return OnEnterKey();
                case VK_ESCAPE:
                    return down ? OnEscapeKey() : FALSE;
                default:
                    return FALSE;
            }
        }
        // These are the characters TranslateMessage makes from Tab, Return and Escape. They are
        // consumed as their key presses are, or the child would receive the character of a key the
        // form has already acted on.
        case WM_CHAR:
            if ((code & DLGC_WANTALLKEYS) != 0) return FALSE;
            if (msg->wParam == u'\t') return (code & DLGC_WANTTAB) == 0;
            return msg->wParam == u'\r' || msg->wParam == 0x1B;
        default:
            return IsDialogMessageW(m_hWnd, msg);
    }
}

// ---- Children ---------------------------------------------------------------------------------------------

void CJuxDialogBase::RegisterChild(HWND child) {
    if (child == nullptr || !IsWindow(child)) return;
    // The alpha base is told before the checks below, so it also learns of statics and control
    // parents, which get no record here.
    if (m_alphaBase != nullptr) m_alphaBase->SubclassChild(child);
    const UINT code = static_cast<UINT>(SendMessageW(child, WM_GETDLGCODE, 0, 0));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(child, GWL_EXSTYLE));
    if ((code & DLGC_STATIC) != 0 || (exStyle & WS_EX_CONTROLPARENT) != 0) return;
    auto found = m_children.find(child);
    // A record whose window went keeps its handle until the handle is registered again.
    if (found != m_children.end() && found->second->Attached()) return;
    auto control = std::make_unique<CJuxChildControl>(child, this);
    if (!control->Attach()) return;
    m_children[child] = std::move(control);
}

void CJuxDialogBase::UnregisterChild(HWND child) {
    // Erasing the record destroys its CJuxChildControl. The alpha base is told even when there was
    // no record, since RegisterChild may have given it the child without making one.
    m_children.erase(child);
    if (m_alphaBase != nullptr) m_alphaBase->RemoveChild(child);
}

// ---- Focus ------------------------------------------------------------------------------------------------

void CJuxDialogBase::RestoreFocus() {
    const HWND dialog = m_hWnd;
    if (dialog == nullptr) return;
    // The restore is posted at activation; when it runs, the dialog may have lost the activation again,
    // and taking the focus would take the activation back (two dialogs would trade it for ever).
    if (GetActiveWindow() != GetAncestor(dialog, GA_ROOT)) return;
    const HWND focus = GetFocus();
    if (focus != nullptr && IsChild(dialog, focus)) return;
    const HWND remembered = m_focusChild;
    // The remembered handle may have been destroyed, hidden or disabled since; such a child is
    // passed over for the first usable one.
    if (remembered != nullptr && IsWindow(remembered) && IsChild(dialog, remembered) && IsWindowVisible(remembered) &&
        IsWindowEnabled(remembered)) {
        SendMessageW(dialog, kMsgFocusChild, reinterpret_cast<WPARAM>(remembered), 0);
        return;
    }
    std::deque<ChildWindowEntry> first;
    ForEachChildWindow(kChildVisible | kChildEnabled, dialog, first, nullptr, kChildControlParent | kChildStatic,
                       ChildWalk::kFirst, false);
    if (!first.empty()) {
        SendMessageW(dialog, kMsgFocusChild, reinterpret_cast<WPARAM>(first.front().window), 0);
        return;
    }
    SetFocus(dialog);
}

// ---- Attached forms ---------------------------------------------------------------------------------------

bool CJuxDialogBase::ProcessFormMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case kMsgAttachForm:
            SetOwnedPopup(reinterpret_cast<HWND>(lParam), wParam != 0);
            break;
        case kMsgOwnerVisibility:
            PostShowToAttached(wParam != 0);
            break;
        case kMsgCloseAttachedForms:
            CloseOwnedPopups(static_cast<uint32_t>(wParam));
            break;
        case kMsgAttachedFormCount:
            result = static_cast<LRESULT>(m_attachedForms.size());
            return true;
        case WM_TIMER:
            // Timers with another id are left to the rest of the message chain.
            if (wParam != kAttachedFormsTimer) return false;
            UpdateVisibleState(false);
            break;
        default:
            return false;
    }
    (void)window;
    result = 0;
    return true;
}

void CJuxDialogBase::SetOwnedPopup(HWND form, bool attach) {
    if (form == nullptr) return;
    auto found = std::find(m_attachedForms.begin(), m_attachedForms.end(), form);
    if (attach && found == m_attachedForms.end()) m_attachedForms.push_back(form);
    if (!attach && found != m_attachedForms.end()) m_attachedForms.erase(found);
    if (m_hWnd == nullptr) return;
    PostMessageW(m_hWnd, kMsgAttachedFormsChanged, m_attachedForms.size(), 0);
    if (!m_attachedForms.empty()) {
        // Forced, because a newly attached form needs the current state even when the owner's
        // visibility has not changed since the last post.
        UpdateVisibleState(true);
        if (!m_timerRunning)
            m_timerRunning = SetTimer(m_hWnd, kAttachedFormsTimer, kAttachedFormsPeriodMs, nullptr) != 0;
    } else if (m_timerRunning) {
        KillTimer(m_hWnd, kAttachedFormsTimer);
        m_timerRunning = false;
    }
}

void CJuxDialogBase::UpdateVisibleState(bool force) {
    if (m_hWnd == nullptr) return;
    // A minimised window still counts as visible for IsWindowVisible, hence the separate test,
    // made on the root because the dialog may itself be a child.
    const bool visible = IsWindowVisible(m_hWnd) && !IsIconic(GetAncestor(m_hWnd, GA_ROOT));
    if (visible == m_lastVisible && !force) return;
    m_lastVisible = visible;
    PostMessageW(m_hWnd, kMsgOwnerVisibility, visible ? 1 : 0, 0);
}

void CJuxDialogBase::PostShowToAttached(bool visible) {
    const WPARAM values = visible ? kShowApplyNow : (kShowApplyNow | kShowOwnerHidden);
    // The mask names both bits, so with visible set the owner-hidden bit is cleared in the form
    // and not merely left out.
    const LPARAM mask = kShowApplyNow | kShowOwnerHidden;
    std::erase_if(m_attachedForms, [](HWND form) { return !IsWindow(form); });
    for (HWND form : m_attachedForms) PostMessageW(form, kMsgApplyShowState, values, mask);
}

void CJuxDialogBase::CloseOwnedPopups(uint32_t flags) {
    // Walked as a copy, because a form closed by the send can detach itself and change
    // m_attachedForms during the loop.
    const std::vector<HWND> forms = m_attachedForms;
    for (HWND form : forms) {
        if (!IsWindow(form)) continue;
        if (SameThread(form)) {
            SendMessageW(form, kMsgClose, 0, 0);
        } else {
            // Another thread's form is not waited for: it is forgotten at once, so the destroy
            // pass below does not meet it.
            PostMessageW(form, kMsgClose, 0, 0);
            std::erase(m_attachedForms, form);
        }
    }
    if ((flags & kCloseAndDestroy) != 0) {
        const std::vector<HWND> left = m_attachedForms;
        for (HWND form : left) {
            if (!IsWindow(form)) continue;
            // WM_CLOSE gives the form a chance to end by itself; DestroyWindow follows only if the
            // window outlived it.
            SendMessageW(form, WM_CLOSE, 0, 0);
            if (IsWindow(form)) DestroyWindow(form);
        }
    }
    if ((flags & kCloseNestedParents) != 0 && m_hWnd != nullptr) {
        std::deque<ChildWindowEntry> parents;
        ForEachChildWindow(kChildControlParent, m_hWnd, parents, nullptr, 0, ChildWalk::kAll, false);
        for (const ChildWindowEntry& parent : parents) {
            // The nested flag is removed, so a receiver closes its own attached forms without
            // starting another walk over control parents.
            SendMessageW(parent.window, kMsgCloseAttachedForms, flags & ~kCloseNestedParents, 0);
        }
    }
}

}  // namespace JUX
