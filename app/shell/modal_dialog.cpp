/*
 * Modal dialogs run here in two layers. RunModalDialog marks the dialog modal, has
 * CreateModalDialogWindow build the window, raises the owner's count, blocks in the dialog's own
 * loop, and then takes the count back and destroys the window. The dialog object travels to its
 * window as the creation parameter, and ModalDialogEntryProc routes each message through the one
 * shared map. The count is raised only after creation succeeded, so a failed creation has nothing
 * to undo.
 */
#include "app/shell/modal_dialog.h"

#include "platform/gui/shell/menu.h"
#include "platform/gui/window/input.h"
#include "platform/process/resource.h"
#include "ui/toolkit/dialogs/dialog_template.h"
#include "ui/toolkit/dialogs/display_font_measurer.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"

namespace {

// Built on first use; the router and both query functions get a reference to this same object.
JUX::CJuxDialogBase::DialogMap& Map() {
    static JUX::CJuxDialogBase::DialogMap map;
    return map;
}

// The owner's count of modal dialogs over it, through its frame-state record; an owner that keeps none is
// left alone.
void AddToModalCount(HWND owner, int delta) {
    // The message's answer is itself the pointer to the owner's record, so an answer of 0 means
    // the owner keeps none.
    const auto* state = reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(owner, JUX::kMsgGetFrameState, 0, 0));
    if (state == nullptr) return;
    // The whole record goes back, so the change is made on a copy that keeps the other fields.
    // SendMessageW returns only after the owner handled it, so pointing at this local is enough.
    JUX::SkinFrameState changed = *state;
    changed.modalCount += delta;
    SendMessageW(owner, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&changed));
}

}  // namespace

INT_PTR ModalDialogEntryProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return JUX::CJuxDialogBase::RouteMessage(Map(), window, message, wParam, lParam);
}

size_t ModalDialogMapSize() { return Map().size(); }

bool IsModalDialogMapped(HWND window) { return Map().count(window) != 0; }

HRESULT CreateModalDialogWindow(const RECT* rect, HWND owner, JUX::CJuxDialogBase* dialog, LPCWSTR templateName,
                                int show) {
    if (dialog == nullptr) return E_FAIL;
    // 1: a dialog over a hidden or minimised owner starts without being shown.
    const HWND desktop = GetDesktopWindow();
    // The caller's owner-hidden bit is dropped and worked out afresh below, so a stale one cannot
    // survive.
    int showState = show & ~JUX::kShowOwnerHidden;
    if (owner == nullptr) owner = desktop;
    if (owner != desktop) {
        // The owner may be a child window; being hidden or minimised is judged on its top-level
        // window.
        const HWND root = GetAncestor(owner, GA_ROOT);
        if (!IsWindowVisible(root) || IsIconic(root)) showState |= JUX::kShowOwnerHidden;
    }
    // 2
    dialog->PrepareCreate(showState);
    // 3
    JUX::DialogTemplateBuilder builder;
    JUX::IDialogFontMeasurer& measurer = JUX::DisplayFontMeasurer();
    const HMODULE module = GetModuleHandleW(nullptr);
    if (templateName != nullptr) {
        const HRESULT loaded = JUX::LoadDialogTemplate(builder, module, templateName, measurer);
        if (FAILED(loaded)) return loaded;
    } else {
        JUX::ResetDialogTemplateReader(builder, measurer);
    }
    if (rect != nullptr) {
        POINT corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
        // A popup dialog's template position counts from its owner's client area. With that area's
        // origin at (100, 50), the screen rectangle (300, 200, 700, 500) becomes (200, 150, 600,
        // 450).
        if (owner != desktop) MapWindowPoints(nullptr, owner, corners, 2);
        builder.rect = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    }
    // The template's font flags stay: the dialog manager measures its units with the font the rectangle used.
    builder.style = kModalRunnerStyle | (builder.style & (DS_SETFONT | DS_FIXEDSYS));
    // Unlike the style, nothing of the template's extended style is kept.
    builder.exStyle = kModalRunnerExStyle;
    JUX::DialogTemplateBlock written = JUX::WriteDialogTemplate(builder);
    // Failures up to this point return before an open menu is closed.
    if (written.locked == nullptr) return E_OUTOFMEMORY;
    // 4
    JUX::SetActivePopupMenu(nullptr);
    EndMenu();
    // 5
    const HWND made = CreateDialogIndirectParamW(module, static_cast<LPCDLGTEMPLATEW>(written.locked),
                                                 owner != desktop ? owner : nullptr, &ModalDialogEntryProc,
                                                 reinterpret_cast<LPARAM>(dialog));
    // The system needs the template only during the creation call, so it is freed whether or not a
    // window was made.
    JUX::FreeDialogTemplateMemory(written);
    if (made == nullptr) return E_FAIL;
    // 6
    SendMessageW(made, JUX::kMsgApplyShowState, JUX::kShowApplyNow, JUX::kShowApplyNow);
    dialog->SetOwnerWindow(owner);
    // Posted, not sent: the owner handles it once messages are pumped, not in the middle of
    // creation.
    if (owner != desktop) PostMessageW(owner, JUX::kMsgAttachForm, 1, reinterpret_cast<LPARAM>(made));
    return S_OK;
}

int RunModalDialog(const RECT* rect, JUX::CJuxDialogBase* dialog, HWND owner, LPCWSTR templateName, int show) {
    if (dialog == nullptr) return -1;
    // 1
    dialog->SetModal(true);
    if (FAILED(CreateModalDialogWindow(rect, owner, dialog, templateName, show))) return -1;
    // 2-3
    const HWND modalOwner = owner == GetDesktopWindow() ? nullptr : owner;
    if (modalOwner != nullptr) AddToModalCount(modalOwner, +1);
    // 4
    if (GetCapture() != dialog->m_hWnd) ReleaseCapture();
    // 5
    const int result = dialog->RunModalLoop();
    // 6: an owner that went during the run has no count left to change.
    if (modalOwner != nullptr && IsWindow(modalOwner)) AddToModalCount(modalOwner, -1);
    // 7
    if (dialog->m_hWnd != nullptr && IsWindow(dialog->m_hWnd)) DestroyWindow(dialog->m_hWnd);
    // The end code was taken before the window went; the dialog object itself stays with the
    // caller.
    return result;
}
