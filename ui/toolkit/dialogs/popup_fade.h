// The fade of popups that appear and disappear gradually (tooltips, bubbles, the tray notifier).
//
// Model
// - CPopupFade owns the fade state: the current alpha (float, 0 to 255), the target (255), the step
//   counter and the step count (15), the easing function and a copy of the last animation record.
// - The popup window itself is reached through IPopupFadeWindow: its visibility, the UI timer
//   service's animations of that window, the per-pixel-alpha base's constant alpha with its layered
//   update, and closing (PostClose). The popup window class implements it.
// - A fade runs as animation 2300 (in) or 2301 (out) over the range 0 to 1000; every animation step
//   (kMsgAnimationStep) is one fade step, whatever the position, so a fade takes `stepCount` ticks.
// - States: idle -> fading in (FadeIn) -> idle at the target; idle -> fading out (FadeOut) -> closed
//   (PostClose when the alpha reaches 0 or the animation ends).
// - Threads: GUI thread only.
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace JUX {

inline constexpr UINT kFadeInAnimation = 2300;
inline constexpr UINT kFadeOutAnimation = 2301;
inline constexpr uint32_t kFadeAnimationRange = 1000;

class IPopupFadeWindow {
public:
    virtual bool IsPopupVisible() = 0;
    // Stops every animation of the popup's window.
    virtual void StopAllAnimations() = 0;
    virtual void StartAnimation(UINT id, const AnimationRecord& record) = 0;
    // Sets the per-pixel-alpha base's constant alpha and updates the layered window.
    virtual void ApplyConstantAlpha(BYTE alpha) = 0;
    // Closes the popup (kMsgClose posted to itself).
    virtual void PostClose() = 0;

protected:
    ~IPopupFadeWindow() = default;
};

// (step, step count, from, to) -> value.
using FadeEasing = int32_t (*)(int32_t step, int32_t count, int32_t from, int32_t to);

// (1 - 2^(-10 step / count)) (to - from) + from, the exponent in single precision, truncated; 0 when
// the count is 0.
int32_t DefaultFadeEasing(int32_t step, int32_t count, int32_t from, int32_t to);

class CPopupFade {
public:
    explicit CPopupFade(IPopupFadeWindow* window) : window_(window) {}

    // WM_INITDIALOG: a popup created modeless fades in, any other becomes opaque at once.
    void OnInitDialog(bool createdModeless);
    // WM_DESTROY.
    void OnDestroy() { window_->StopAllAnimations(); }
    // Starts fading in from the current alpha (from 1 when it is 0).
    void FadeIn();
    // Starts fading out; false (and nothing changes) when the popup is hidden or already transparent.
    bool FadeOut();
    // One fade step for animation `id`; false for ids that are not a fade's.
    bool OnAnimationStep(UINT id, const AnimationRecord* record);

    float CurrentAlpha() const { return current_; }
    int32_t Step() const { return step_; }
    const AnimationRecord& LastRecord() const { return record_; }

    int32_t targetAlpha = 255;
    int32_t stepCount = 15;
    FadeEasing easing = DefaultFadeEasing;  // null: jump to the end value
    bool keepAnimation = false;             // when false, a finished fade stops the window's animations

private:
    void ApplyAlpha();
    void Start(UINT id);

    IPopupFadeWindow* window_;
    float current_ = 0.0f;
    int32_t step_ = 0;
    AnimationRecord record_;
};

}  // namespace JUX
