// Frames: the analysis of a frame image (its mask and its stretch and content slices from the
// marker row and column), the eight-piece frame drawing, and the content insets, minimum sizes and
// metrics controls derive from frames.
//
// A frame image cell carries a marker row (row 0) and a marker column (column 0): opaque black
// (0xFF000000) marks stretch slices and content slices, opaque white (0xFFFFFFFF) content slices
// only. The picture proper starts at (1, 1). GUI thread only.
#pragma once

#include <cstdint>

#include "platform/base/hresult.h"
#include "ui/toolkit/skin/skin_paint.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUXGDI {

// Insets from the markers: left = first marker's column - 1, right = (width - 1) - last marker's
// column; the same for top and bottom along column 0; a side without a marker stays 0. Stretch
// slices count black markers only, content slices black and white.
void ComputeSkinFrameSlices(const PixelView& cell, SkinRect* stretch, SkinRect* content);

// The mask as the alpha of a mask cell.
SkinPtr<SkinFrameMask> SkinFrameMaskFromAlpha(const PixelView& cell);

// The mask of the shape the opaque outline of the background cell encloses: 0 for the marker row
// and column and for every pixel connected to the border through pixels that are not fully opaque,
// 255 elsewhere.
SkinPtr<SkinFrameMask> SkinFrameMaskByFloodFill(const PixelView& cell);

// Fills a frame image from its background cell and optional mask cell (the cells the state rule
// picks); E_FAIL for an empty image, a cell out of range or a mask cell of another size.
HRESULT AnalyseSkinFrameImage(const SkinImageCell& background, const SkinImageCell* mask, SkinFrameImage* frame);

// The picked cell of an image cell record (state rule), or -1.
int32_t SkinImageCellIndex(const SkinImageCell& cell);

// Draws an image frame's corners (1:1) and edges (stretched) around `rect`; the centre and the
// left-out edges are not drawn. Nothing for other kinds.
void DrawSkinFrame(const SkinFrameDrawInfo& frame, SkinPaintSurface& surface, const SkinRect& rect);

// Internal gap plus content slices, a left-out edge's slice counted 0.
SkinRect SkinFrameContentInsets(const SkinFrameDrawInfo& frame);
// Gaps plus content slices on both sides of each direction, without left-out edges' slices.
SkinSize SkinFrameMinimumSize(const SkinFrameDrawInfo& frame);
// Component-wise maxima of the content insets and minimum sizes over all slots' frames.
void SkinStateDrawInfoMetrics(const SkinStateDrawInfo& info, SkinRect* insets, SkinSize* minimum);
// The same over the done and remaining draw infos of all items.
void SkinProgressDrawInfoMetrics(const SkinProgressDrawInfo& info, SkinRect* insets, SkinSize* minimum);

}  // namespace JUXGDI
