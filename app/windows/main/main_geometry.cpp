/*
 * Does the main window's size arithmetic without touching a window. The caller gathers heights
 * into AutoHeightFacts, gets a target from AutoHeightTarget and then walks towards it with
 * AutoHeightStep. A null result means leave the window as it is.
 */
#include "app/windows/main/main_geometry.h"

#include <algorithm>

namespace vesku::app {

std::optional<int32_t> AutoHeightTarget(const AutoHeightFacts& facts) {
    const int32_t h = facts.windowHeight;
    const int32_t n = facts.nonClientHeight;
    const int32_t r = facts.rememberedHeight;
    const int32_t maximum = facts.workAreaHeight ? *facts.workAreaHeight + n / 3 : kShareListMinHeight;
    if (h == r && h <= maximum) return std::nullopt;
    const int32_t available = std::max(0, h - n - facts.fixedPart);
    int32_t rows = available / kShareRowHeight;
    // A partly visible row counts only when the window grew; otherwise the division has already
    // dropped it.
    if (r < h && available % kShareRowHeight != 0) ++rows;
    int32_t target = facts.fixedPart + std::max(rows, kMinShareRows) * kShareRowHeight + n;
    // Six rows may be less than the window's minimum: more rows then, never a smaller window.
    while (target < facts.minimumHeight) target += kShareRowHeight;
    // Rounds the excess up to whole rows: one pixel over removes one row, a full row plus one
    // pixel removes two.
    if (target > maximum) target -= ((target - maximum - 1) / kShareRowHeight + 1) * kShareRowHeight;
    return target;
}

// From 100 to 200 in four steps the heights are 150, 175, 187 and 200.
int32_t AutoHeightStep(int32_t current, int32_t target, int32_t stepsLeft) {
    if (stepsLeft <= 1) return target;
    return current + (target - current) / 2;
}

std::optional<RECT> RestoredPlacement(const std::optional<RECT>& saved, bool (*onMonitor)(const RECT&)) {
    if (!saved) return std::nullopt;
    RECT rect = *saved;
    rect.right = rect.left + std::max<int32_t>(rect.right - rect.left, kShareListMinWidth);
    rect.bottom = rect.top + std::max<int32_t>(rect.bottom - rect.top, kShareListMinHeight);
    if (onMonitor == nullptr || !onMonitor(rect)) return std::nullopt;
    return rect;
}

uint32_t UpdateCheckPeriodMs(std::optional<uint32_t> minutes) { return minutes.value_or(60) * 60000u; }

}  // namespace vesku::app
