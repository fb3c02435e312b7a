// Skin images: JUXGDI::CSkinImage (a strip of 32-bit cells side by side), the image-list
// operations the builders and painters use, the state-cell rule and the conversion of an icon's
// colour and mask bits.
//
// Pixels are 0xAARRGGBB words (in memory blue, green, red, alpha), straight alpha, rows top first.
// Images are shared and counted (skin_shared.h); GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/toolkit/skin/skin_shared.h"

namespace JUXGDI {

// A 32-bit pixel rectangle in someone's memory: `stride` is in pixels (words) per row.
struct PixelView {
    uint32_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;

    uint32_t* Row(int32_t y) const { return pixels + static_cast<std::ptrdiff_t>(y) * stride; }
    uint32_t& At(int32_t x, int32_t y) const { return Row(y)[x]; }
};

// Layout codes: how many cells one named image takes.
enum SkinImageLayout : int32_t { SKIN_LAYOUT_SIMPLE = 1, SKIN_LAYOUT_STATE = 2, SKIN_LAYOUT_BUTTON = 3 };

// Largest cell width or height, and largest picture height, the skin accepts.
inline constexpr int32_t kSkinMaxCellSize = 16384;

class CSkinImage : public SkinShared {
public:
    int32_t cellWidth = 0;
    int32_t height = 0;
    int32_t imageCount = 0;
    int32_t layout = SKIN_LAYOUT_SIMPLE;
    std::vector<uint32_t> pixels;  // StripWidth() x height

    // Missing pixels or a zero cell width or height.
    bool IsEmpty() const { return cellWidth <= 0 || height <= 0 || pixels.empty(); }
    int32_t CellCount() const;
    int32_t StripWidth() const { return cellWidth * CellCount(); }
    // The cell's pixels inside the strip; an empty view for a cell out of range.
    PixelView Cell(int32_t cell) const;
};

inline bool SkinImageIsEmpty(const CSkinImage* image) { return !image || image->IsEmpty(); }

// Cells one image takes in a layout: 4 for state, 8 for button, else 1.
int32_t SkinCellsPerImage(int32_t layout);

// The cell index of image `imageIndex` in state slot `stateSlot` (0-15), for a list of
// `imageCount` images: i (simple), 4i + (s & 3) (state), and for button 4i + (s & 3), plus 4n
// when bit 2 of s is set (all normal-state cells come first, then all pushed-state cells).
int32_t SkinImageStateCell(int32_t layout, int32_t imageIndex, int32_t stateSlot, int32_t imageCount);

// A single-layout image of `cells` cells from a decoded picture (taken over). Refused (null) when
// the cell width or height is 0 or above 16384, or the width is not cells x cell width.
SkinPtr<CSkinImage> SkinImageFromPicture(int32_t width, int32_t height, std::vector<uint32_t> pixels, int32_t cells);

// Changes the layout; false (unchanged) unless the cell count divides into whole images.
bool ChangeSkinImageLayout(CSkinImage* image, int32_t layout);

// Appends the cells of `source` to the right of `target`'s strip. Refused when the cell sizes
// differ or the new cell count does not divide into `target`'s layout. An empty target takes a copy.
bool AppendSkinImageCells(CSkinImage* target, const CSkinImage& source);

// A new image with the same cells and layout.
SkinPtr<CSkinImage> CopySkinImage(const CSkinImage& image);

// Every pixel with alpha a > 0 becomes the colour's red, green and blue with alpha colour alpha x a / 255.
void RecolorSkinImage(CSkinImage* image, uint32_t color);

// One cell as a new single-cell simple image; null for a cell out of range.
SkinPtr<CSkinImage> CutSkinImageCell(const CSkinImage& image, int32_t cell);

// The pixels of an icon, given as the 32-bit top-down DIB bits of its colour and mask bitmaps
// (bytes blue, green, red, x), as a single-cell image: 0xFF000000 | red << 16 | green << 8 | blue,
// then alpha 0 where the mask pixel's colour part is non-zero. Refused above 16384 either way or
// below 4 pixels.
SkinPtr<CSkinImage> IconBitsToSkinImage(const uint8_t* colorBits, const uint8_t* maskBits, int32_t width,
                                        int32_t height);

}  // namespace JUXGDI
