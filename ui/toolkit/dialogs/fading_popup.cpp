/*
 * Connects the fade state in fade_ to a real dialog window. Messages pass through the dialog chain
 * first, then creation, destruction and animation steps are handed to fade_. It calls back through
 * the private overrides here to query visibility, run timer animations and push a new alpha to the
 * layered window.
 */
#include "ui/toolkit/dialogs/fading_popup.h"

#include "ui/toolkit/timer/ui_timer.h"

namespace JUX {

// The cast picks the alpha base out of the several bases of this object.
IPopupWithAlphaEffect::IPopupWithAlphaEffect() { SetAlphaBase(static_cast<CPPADialogBase*>(this)); }

IPopupWithAlphaEffect::~IPopupWithAlphaEffect() {
    // A posted close would reach this object's map entry after it is gone: the window goes now.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

bool IPopupWithAlphaEffect::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                 LRESULT& result) {
    const bool handled =
        CJuxDialogImpl<IPopupWithAlphaEffect>::ProcessWindowMessage(window, message, wParam, lParam, result);
    // The layout root answers WM_INITDIALOG itself; the fade's start and stop run whatever the chain said.
    switch (message) {
        case WM_INITDIALOG:
            fade_.OnInitDialog(CreatedModeless());
            return handled;
        case WM_DESTROY:
            fade_.OnDestroy();
            return handled;
        case kMsgAnimationStep:
            // A step the chain has taken, or one with another animation's id, must not move this
            // fade.
            if (handled || (wParam != kFadeInAnimation && wParam != kFadeOutAnimation)) return handled;
            fade_.OnAnimationStep(static_cast<UINT>(wParam), reinterpret_cast<const AnimationRecord*>(lParam));
            result = 0;
            return true;
        default:
            return handled;
    }
}

void IPopupWithAlphaEffect::NotifyOwner(int value) {
    if (owner != nullptr) owner->OnPopupNotify(value, ownerCookie);
}

bool IPopupWithAlphaEffect::IsPopupVisible() { return m_hWnd != nullptr && IsWindowVisible(m_hWnd); }

void IPopupWithAlphaEffect::StopAllAnimations() {
    // Animations are keyed by window, so without one there is nothing to stop.
    if (m_hWnd != nullptr) CUITimerService::Instance().StopWindowAnimations(m_hWnd);
}

void IPopupWithAlphaEffect::StartAnimation(UINT id, const AnimationRecord& record) {
    if (m_hWnd != nullptr) CUITimerService::Instance().StartAnimation(m_hWnd, id, record);
}

void IPopupWithAlphaEffect::ApplyConstantAlpha(BYTE alpha) {
    // Stored first, so that the push below uses the new value.
    constantAlpha = alpha;
    UpdateLayered();
}

}  // namespace JUX
