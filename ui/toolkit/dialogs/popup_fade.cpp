/*
 * Turns animation steps into the constant alpha of a popup window. FadeIn and FadeOut reset the
 * step counter and start an animation; OnAnimationStep then computes each alpha, has ApplyAlpha
 * push it to the window, and decides when the fade is over. The step count shapes the curve, while
 * the record's position serves only to close a fade-out.
 */
#include "ui/toolkit/dialogs/popup_fade.h"

#include <algorithm>
#include <cmath>

namespace JUX {

int32_t DefaultFadeEasing(int32_t step, int32_t count, int32_t from, int32_t to) {
    if (count == 0) return 0;
    // The power never reaches 0, so the last step falls just short: 0 to 255 gives 254.75, cut to
    // 254. OnAnimationStep sets the exact end value itself.
    const float exponent = -10.0f * static_cast<float>(step) / static_cast<float>(count);
    const float value = (1.0f - std::exp2(exponent)) * static_cast<float>(to - from) + static_cast<float>(from);
    return static_cast<int32_t>(value);
}

void CPopupFade::ApplyAlpha() {
    // Truncated, and kept in the byte's range so an odd target never wraps around.
    const BYTE alpha = static_cast<BYTE>(std::clamp(static_cast<int32_t>(current_), 0, 255));
    current_ = alpha;
    window_->ApplyConstantAlpha(alpha);
}

void CPopupFade::Start(UINT id) {
    // The start record is the last one until a step brings its own, so a step without a record
    // never reads an old fade's end.
    record_ = {0, kFadeAnimationRange, 0, 0};
    window_->StartAnimation(id, record_);
}

void CPopupFade::OnInitDialog(bool createdModeless) {
    if (createdModeless) {
        FadeIn();
        return;
    }
    current_ = 255.0f;
    ApplyAlpha();
}

void CPopupFade::FadeIn() {
    // Stopping has to come before Start, as it would also end the fade just started.
    window_->StopAllAnimations();
    step_ = 0;
    if (current_ == 0.0f) current_ = 1.0f;
    ApplyAlpha();
    Start(kFadeInAnimation);
}

bool CPopupFade::FadeOut() {
    if (!window_->IsPopupVisible() || current_ == 0.0f) return false;
    step_ = 0;
    window_->StopAllAnimations();
    ApplyAlpha();
    Start(kFadeOutAnimation);
    return true;
}

bool CPopupFade::OnAnimationStep(UINT id, const AnimationRecord* record) {
    if (id != kFadeInAnimation && id != kFadeOutAnimation) return false;
    const bool in = id == kFadeInAnimation;
    if (record != nullptr) record_ = *record;
    ++step_;
    int32_t from = 0, to = 0;
    if (in) {
        to = targetAlpha;
        // The curve rises from 0, not from the current alpha, so a popup already at its target
        // would first go dim; jumping to the last step avoids that.
        if (static_cast<float>(targetAlpha) <= current_) step_ = stepCount;
    } else {
        from = targetAlpha;
    }
    current_ = static_cast<float>(easing != nullptr ? easing(step_, stepCount, from, to) : to);
    if (in ? current_ >= static_cast<float>(to) : current_ <= 0.0f) step_ = stepCount;
    if (step_ >= stepCount) {
        current_ = static_cast<float>(to);
        if (!keepAnimation) window_->StopAllAnimations();
    }
    ApplyAlpha();
    if (!in && (current_ == 0.0f || record_.position >= record_.to)) window_->PostClose();
    return true;
}

}  // namespace JUX
