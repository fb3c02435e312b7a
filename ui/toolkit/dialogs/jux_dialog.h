// The form and dialog framework: the base of every skinned dialog (main window, popups, panels,
// bubbles). CJuxDialogImpl<T> on CJuxFormImpl<T> on the interface part CJuxFormImplIf.
//
// Model
// - A dialog object makes its window from a template of class "JUX_VESKU_Dialog" written into global
//   memory (dialog_template.h) and outlives it. One map per dialog class T (per thread) binds windows
//   to objects from WM_INITDIALOG to WM_NCDESTROY; before that a window gets the default handling.
// - Messages run through a chain whose first handler ends it: the per-pixel-alpha base (a slot,
//   IDialogAlphaBase, filled by the skinned dialog classes), the dialog handler, the form handler, the
//   layout root when T has one (CAlignedWndPopupDlg<T>), then the derived class, which overrides
//   ProcessWindowMessage and calls this one first.
// - Modal runs have their own loop (RunModalLoop): input to other windows of the owner's tree is
//   dropped while the dialog is owned; every input message is announced (kMsgInputSeen).
// - Dialogs whose loop is someone else's keep Enter, Escape and Tab working because every registered
//   child is subclassed by a CJuxChildControl that hands its keyboard and mouse messages to the form's
//   PreTranslateMessage first.
// - Attached forms: a form created with an owner attaches to the owner's form (kMsgAttachForm); the
//   owner polls its own visibility every 200 ms while forms are attached and shows or hides them with
//   it (kMsgOwnerVisibility, kMsgApplyShowState).
// - States of a dialog: constructed -> created (bound, attached to the owner) -> running modally or
//   modeless -> closing (kMsgClose) -> destroyed (attached forms closed, detached from the owner,
//   OnFinalMessage, unbound). It can be created again.
// - Threads: the GUI thread that made the window. Owners and attached forms of other threads are
//   reached only by posted messages. No locks.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/gui/controls/dialog.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/dialogs/window_subclass.h"
#include "ui/toolkit/layout/popup_layout.h"

namespace JUX {

class CJuxDialogBase;

// Show-state word: low byte the ShowWindow command; the bits below; 0x400 and 0x800 pass through.
inline constexpr int kShowCommandMask = 0xFF;
inline constexpr int kShowOwnerHidden = 0x100;       // the owner is hidden or minimised
inline constexpr int kShowWhileOwnerHidden = 0x200;  // show even so
inline constexpr int kShowApplyNow = 0x1000;         // in kMsgApplyShowState: take bits 0xF00 at once
inline constexpr int kShowDefault = 5;               // SW_SHOW

// Form timer: attached forms follow their owner's visibility.
inline constexpr UINT_PTR kAttachedFormsTimer = 5008;
inline constexpr UINT kAttachedFormsPeriodMs = 200;

// CloseOwnedPopups / kMsgCloseAttachedForms flags.
inline constexpr uint32_t kCloseAndDestroy = 0x1;     // then WM_CLOSE and destroy what is left
inline constexpr uint32_t kCloseNestedParents = 0x2;  // forward to nested control parents

// Dialog code bit of a control that answers kMsgKeyQuery.
inline constexpr UINT kDlgcKeyQuery = 0x8000;

// The dialog style a modal run creates with: WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX.
inline constexpr DWORD kModalDialogStyle = 0x800A0000;

// The first handler of every dialog's chain: the per-pixel-alpha base of the skinned dialogs. The
// dialog hands it every message first, and every child it registers or unregisters.
class IDialogAlphaBase {
public:
    // True when the message is handled; `result` is then its answer.
    virtual bool ProcessMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
    virtual void SubclassChild(HWND child) = 0;
    virtual void RemoveChild(HWND child) = 0;

protected:
    ~IDialogAlphaBase() = default;
};

// The interface part of a form: its keyboard handling and its attached forms.
class CJuxFormImplIf {
public:
    // Keyboard handling for a form whose message loop is not its own: non-zero when the message was
    // handled here and must not reach its window.
    virtual BOOL PreTranslateMessage(MSG* msg) = 0;
    // The dialog object this form is part of.
    virtual CJuxDialogBase* GetDialogObject() = 0;

    const std::vector<HWND>& AttachedForms() const { return m_attachedForms; }

protected:
    ~CJuxFormImplIf() = default;

    std::vector<HWND> m_attachedForms;  // a set: no handle twice
    bool m_lastVisible = false;
};

// A registered child of a form: its keyboard and mouse messages reach the form's PreTranslateMessage
// before its own procedure.
class CJuxChildControl : public CWindowSubclass {
public:
    CJuxChildControl(HWND window, CJuxFormImplIf* form) : m_window(window), m_form(form) {}
    ~CJuxChildControl() override { Detach(); }

    // Subclasses the held window unless done already; true when subclassed.
    bool Attach();
    // Restores the held window's procedure when attached; forgets the window either way.
    void Detach();
    bool Attached() const { return m_attached; }
    HWND Window() const { return m_window; }
    CJuxFormImplIf* Form() const { return m_form; }

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void OnSubclassedWindowGone(HWND) override;

private:
    HWND m_window;
    CJuxFormImplIf* m_form;
    bool m_attached = false;
};

// Hands one message of the child's window to its form's PreTranslateMessage as a message record
// (window, message, wParam, lParam, message time and position); the form's answer goes to `result`.
// Returns 0.
LRESULT ForwardChildMessage(CJuxChildControl* child, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

// The process-wide slot of the active skinned popup menu. This program never installs a menu, so the
// slot only ever holds null: closing the active menu before a dialog is created has nothing to close.
class CSkinPopupMenu;
void SetActivePopupMenu(CSkinPopupMenu* menu);
CSkinPopupMenu* ActivePopupMenu();

// Everything of a dialog that does not depend on its class.
class CJuxDialogBase : public CJuxFormImplIf {
public:
    using DialogMap = std::unordered_map<HWND, CJuxDialogBase*>;

    CJuxDialogBase();
    CJuxDialogBase(const CJuxDialogBase&) = delete;
    CJuxDialogBase& operator=(const CJuxDialogBase&) = delete;
    // A window still there is unbound, detached from its owner and destroyed.
    virtual ~CJuxDialogBase();

    // ---- The dialog's virtual operations ----
    // The chain: alpha base, dialog handler, form handler (the template adds the layout root).
    virtual bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    virtual DLGPROC GetWindowProc() = 0;
    // The window is gone (after WM_NCDESTROY); the object may be reused or deleted here.
    virtual void OnFinalMessage(HWND) {}
    // Posts WM_COMMAND with the first existing child of IDOK, IDYES, IDRETRY, IDTRYAGAIN, IDCONTINUE
    // (its handle as lParam), or IDOK and null. Returns 1.
    virtual BOOL OnEnterKey();
    // The same with IDCANCEL, IDABORT, IDIGNORE, IDNO; default IDCANCEL. Returns 1.
    virtual BOOL OnEscapeKey();
    // Posts kMsgInputSeen (the record's message id / its lParam) to the dialog.
    virtual void PostNotify(const MSG& msg);

    // ---- Creating, running and ending ----
    // Makes the window: from the RT_DIALOG resource `templateName` of the executable (parsed and
    // rewritten), or empty without one; `rect` (screen) replaces the template's rectangle. Style
    // without WS_VISIBLE and WS_CLIPCHILDREN; ex-style WS_EX_CONTROLPARENT, or `exStyle` when non-zero.
    // 0, the template loader's error, or E_FAIL when the window cannot be made.
    HRESULT Create(HWND owner, LPCWSTR templateName = nullptr, const RECT* rect = nullptr, DWORD style = WS_POPUP,
                   int show = kShowDefault, DWORD exStyle = 0);
    // A modeless popup (WS_POPUP, shown with SW_SHOWNOACTIVATE or SW_SHOW).
    HRESULT CreateModeless(HWND owner, const RECT* rect, bool noActivate);
    // Creates and runs the dialog modally; its result, or -1 when it cannot be made or vanishes.
    int DoModal(HWND owner, LPCWSTR templateName = nullptr, int show = kShowDefault);
    // The modal loop; -1 without a window.
    int RunModalLoop();
    // Stores the result, stops the modal loop and posts kMsgClose to the dialog.
    void EndDialog(int result);
    // EndDialog(-1).
    void PostClose();
    // Posts kMsgFocusChild: focus (and remember) `child`, or restore the focus for null.
    void PostSetFocus(HWND child);

    // ---- A runner that makes the window through its own dialog procedure and window map ----
    void SetModal(bool modal) { m_modal = modal; }
    // What Create sets before making the window: the show state, and not a modeless popup.
    void PrepareCreate(int showState) {
        m_showState = showState;
        m_createdModeless = false;
    }
    // What Create sets once the window exists.
    void SetOwnerWindow(HWND owner) { m_owner = owner; }
    // The dialog procedure's work over the runner's map: binds at WM_INITDIALOG, answers 0 for a window not
    // bound there, and at WM_NCDESTROY detaches the dialog from its owner (kMsgAttachForm 0) and unbinds it.
    static INT_PTR RouteMessage(DialogMap& map, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        return RouteDialogMessage(map, window, message, wParam, lParam);
    }

    // ---- The handlers of the chain ----
    bool ProcessDialogMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    bool ProcessFormMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // The adapter the dialog procedure uses: the chain's answer, kept whole in DWLP_MSGRESULT.
    INT_PTR DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    BOOL PreTranslateMessage(MSG* msg) override;
    CJuxDialogBase* GetDialogObject() override { return this; }

    // ---- Attached forms, focus, children ----
    // Adds (true) or removes an attached form; see the model.
    void SetOwnedPopup(HWND form, bool attach);
    void UpdateVisibleState(bool force);
    // Posts kMsgApplyShowState to every attached form still there (hidden or shown with the owner).
    void PostShowToAttached(bool visible);
    void CloseOwnedPopups(uint32_t flags);
    void RestoreFocus();
    void RegisterChild(HWND child);
    void UnregisterChild(HWND child);
    bool IsChildRegistered(HWND child) const { return m_children.count(child) != 0; }

    void SetAlphaBase(IDialogAlphaBase* base) { m_alphaBase = base; }
    IDialogAlphaBase* AlphaBase() const { return m_alphaBase; }

    bool Modal() const { return m_modal; }
    bool CreatedModeless() const { return m_createdModeless; }
    int ShowState() const { return m_showState; }
    int Result() const { return m_result; }
    bool Running() const { return m_running; }
    HWND Owner() const { return m_owner; }
    HWND FocusChild() const { return m_focusChild; }

    HWND m_hWnd = nullptr;

protected:
    // The dialog procedure's work for the class map `map`.
    static INT_PTR RouteDialogMessage(DialogMap& map, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    IDialogAlphaBase* m_alphaBase = nullptr;
    std::unordered_map<HWND, std::unique_ptr<CJuxChildControl>> m_children;
    bool m_modal = false;
    bool m_createdModeless = false;
    int m_showState = kShowDefault;
    int m_result = -1;
    void* m_resultObject;
    bool m_running = false;
    HWND m_owner = nullptr;
    HWND m_focusChild = nullptr;

private:
    void ApplyShowState(WPARAM values, LPARAM mask);
    DialogMap* m_map = nullptr;  // the class map the window is bound in
    void OnDestroyed(HWND window);
    bool m_inPreTranslate = false;
    bool m_timerRunning = false;
};

// The form part of dialog class T.
template <class T>
class CJuxFormImpl : public CJuxDialogBase {};

// The dialog of class T. T derives from it (and, for a layout, from CAlignedWndPopupDlg<T>).
template <class T>
class CJuxDialogImpl : public CJuxFormImpl<T> {
public:
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (CJuxDialogBase::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
        if constexpr (std::is_base_of_v<CAlignedWndPopupRoot, T>) {
            if (static_cast<T*>(this)->ProcessLayoutMessage(window, message, wParam, lParam, result)) return true;
        }
        return false;
    }
    DLGPROC GetWindowProc() override { return &StartDialogProc; }

    // The dialog procedure of every dialog of class T.
    static INT_PTR StartDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        return CJuxDialogBase::RouteDialogMessage(Map(), window, message, wParam, lParam);
    }
    // The windows of class T bound to their objects on the calling thread.
    static CJuxDialogBase::DialogMap& Map() {
        static thread_local CJuxDialogBase::DialogMap map;
        return map;
    }
};

}  // namespace JUX
