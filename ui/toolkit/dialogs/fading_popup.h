// Fading popups: the base of the popups that fade in and out (the tooltip popup, the quota bubble,
// the tray notifier). A dialog of its own class with the popup layout root, drawn whole by the
// per-pixel-alpha base, whose constant alpha the fade (popup_fade.h) moves on the UI timer service's
// animations 2300 (in) and 2301 (out).
//
// Model
// - States: constructed (alpha 0) -> created: modal runs are opaque at once, modeless ones fade in
//   -> shown -> fading out (FadeOut, false while hidden) -> closed (kMsgClose posted at the end of the
//   fade) -> destroyed.
// - The object outlives its window; destroying the object while the window lives destroys the window
//   first, so no message can reach a freed object.
// - Threads: GUI thread only.
#pragma once

#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/popup_fade.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/layout/popup_layout.h"

namespace JUX {

class IPopupWithAlphaEffectOwner {
public:
    virtual void OnPopupNotify(int value, int cookie) = 0;

protected:
    ~IPopupWithAlphaEffectOwner() = default;
};

class IPopupWithAlphaEffect : public CJuxDialogImpl<IPopupWithAlphaEffect>,
                              public CAlignedWndPopupDlg<IPopupWithAlphaEffect>,
                              public CPPADialogBase,
                              private IPopupFadeWindow {
public:
    IPopupWithAlphaEffect();
    ~IPopupWithAlphaEffect() override;

    // The chain (per-pixel-alpha base, dialog, form, layout root), then the fade's messages.
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    void FadeIn() { fade_.FadeIn(); }
    // False (and nothing changes) while the popup is hidden or transparent.
    bool FadeOut() { return fade_.FadeOut(); }
    // Tells the owner (when set) the value with the owner's cookie.
    virtual void NotifyOwner(int value);

    CPopupFade& Fade() { return fade_; }
    IPopupWithAlphaEffectOwner* owner = nullptr;
    int ownerCookie = 0;

private:
    bool IsPopupVisible() override;
    void StopAllAnimations() override;
    void StartAnimation(UINT id, const AnimationRecord& record) override;
    void ApplyConstantAlpha(BYTE alpha) override;
    void PostClose() override { CJuxDialogBase::PostClose(); }

    CPopupFade fade_{this};
};

}  // namespace JUX
