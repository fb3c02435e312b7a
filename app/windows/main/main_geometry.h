// The main window's sizes as plain arithmetic: the share list's whole-row height, its animated steps, where a
// saved window rectangle goes, and the update check's period. The window applies what these compute.
#pragma once

#include <cstdint>
#include <optional>

#include "app/windows/sharelist/share_rows.h"
#include "platform/gui/window/window_types.h"

namespace vesku::app {

// The share list's rows (kShareRowHeight high) and the window sizes per page.
inline constexpr int32_t kMinShareRows = 6;
inline constexpr int32_t kSetupClientWidth = 347;
inline constexpr int32_t kSetupClientHeight = 430;
inline constexpr int32_t kShareListMinWidth = 400;
inline constexpr int32_t kShareListMinHeight = 546;
// Animated resizing moves in this many halving steps; an immediate one in one.
inline constexpr int32_t kAnimatedSteps = 4;

// What the auto-height check reads off the window.
struct AutoHeightFacts {
    int32_t windowHeight = 0;               // H
    int32_t nonClientHeight = 0;            // N: H minus the client height
    int32_t rememberedHeight = 0;           // R: the height the last check left
    int32_t fixedPart = 0;                  // the client area's height but the list (page and separator included)
    std::optional<int32_t> workAreaHeight;  // the monitor's work area; none: no monitor information
    int32_t minimumHeight = 0;              // the window's least height, reached in whole rows
};

// The window height the share list should have: whole rows, at least six, and no taller than the work area
// plus a third of the non-client height (546 without a monitor), whole rows removed past it. Rows round up
// when the window grew and down otherwise. Null when nothing is to be done (H equals R within the maximum).
std::optional<int32_t> AutoHeightTarget(const AutoHeightFacts& facts);

// One step from `current` towards `target` client height with `stepsLeft` (>= 1) steps pending: half of the
// remaining distance, the target itself on the last step.
int32_t AutoHeightStep(int32_t current, int32_t target, int32_t stepsLeft);

// Where a saved window rectangle puts the share list's window: grown to at least the minimum size, and only when
// it lies on some monitor (`onMonitor` answers for the grown rectangle). Null: keep the window where it is.
std::optional<RECT> RestoredPlacement(const std::optional<RECT>& saved, bool (*onMonitor)(const RECT&));

// The update check's period from the "AutoUpdateInterval" minutes (none stored: 60).
uint32_t UpdateCheckPeriodMs(std::optional<uint32_t> minutes);

}  // namespace vesku::app
