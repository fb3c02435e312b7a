// Painting a background (`SkinBkDrawInfo`): nothing for transparent ones, a solid colour, or colour
// stops, clipped to the shape of its frame, then the frame over it. GUI thread only: the colour
// table of the stops is one process-wide buffer reused between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/toolkit/skin/skin_paint.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUXGDI {

// Visible runs up to this many pixels use the shared colour table; longer ones get a buffer of
// their own.
inline constexpr size_t kSkinSharedColorTableEntries = 4194304;

// The pixels each stop gets of a run: fixed stops their size, proportional stops (div > 0) their
// share of what the fixed ones leave, rounded so the shares add up exactly. The run is
// max(length, total fixed length).
std::vector<uint32_t> SkinStopLengths(const SkinBkDrawInfo& bk, int64_t length);

// The colour at step i of n of a stop: per channel from x (n - i) / n + to x i / n.
uint32_t SkinStopColor(uint32_t from, uint32_t to, uint32_t i, uint32_t n);

// Paints the background and its frame into `rect`.
void DrawSkinDrawInfo(SkinPaintSurface& surface, const SkinBkDrawInfo& bk, const SkinRect& rect);

}  // namespace JUXGDI
