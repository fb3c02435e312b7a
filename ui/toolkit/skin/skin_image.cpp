/*
 * Builds, joins, copies and recolours images stored as one strip of equal cells side by side. A
 * pixel row spans all cells, so the row stride is StripWidth(), which follows from imageCount and
 * layout; a change to either must still match the pixels held. Cell turns an index, such as one
 * from SkinImageStateCell, into a view of the strip. Functions that take a non-const image change
 * it for everyone who shares it.
 */
#include "ui/toolkit/skin/skin_image.h"

#include <cstring>

namespace JUXGDI {

int32_t SkinCellsPerImage(int32_t layout) {
    switch (layout) {
        case SKIN_LAYOUT_STATE:
            return 4;
        case SKIN_LAYOUT_BUTTON:
            return 8;
        default:
            return 1;
    }
}

int32_t CSkinImage::CellCount() const { return imageCount * SkinCellsPerImage(layout); }

// The view borrows the strip: it keeps no reference to the image and dangles once the vector is
// replaced, as AppendSkinImageCells does. PixelView has only a mutable pointer, so writing through
// a view of a const image changes that image.
PixelView CSkinImage::Cell(int32_t cell) const {
    if (IsEmpty() || cell < 0 || cell >= CellCount()) return {};
    int32_t stride = StripWidth();
    // The fields are public and may claim more pixels than the vector holds; such an image yields
    // an empty view.
    if (static_cast<int64_t>(stride) * height > static_cast<int64_t>(pixels.size())) return {};
    return {const_cast<uint32_t*>(pixels.data()) + static_cast<ptrdiff_t>(cell) * cellWidth, cellWidth, height, stride};
}

int32_t SkinImageStateCell(int32_t layout, int32_t imageIndex, int32_t stateSlot, int32_t imageCount) {
    switch (layout) {
        case SKIN_LAYOUT_STATE:
            return 4 * imageIndex + (stateSlot & 3);
        case SKIN_LAYOUT_BUTTON:
            // With 3 images, image 1 in slot 6 is cell 4 + 2 + 12 = 18, in the second half of the
            // 24 cells. Bit 3 of the slot is ignored, and the result is not range-checked here.
            return 4 * imageIndex + (stateSlot & 3) + ((stateSlot & 4) ? 4 * imageCount : 0);
        default:
            return imageIndex;
    }
}

SkinPtr<CSkinImage> SkinImageFromPicture(int32_t width, int32_t height, std::vector<uint32_t> pixels, int32_t cells) {
    if (cells <= 0 || width <= 0 || height <= 0) return {};
    int32_t cellWidth = width / cells;
    if (cellWidth <= 0 || cellWidth > kSkinMaxCellSize || height > kSkinMaxCellSize) return {};
    // Refuses a remainder: width 10 in 3 cells gives cell width 3, and 3 x 3 = 9 is not 10.
    if (static_cast<int64_t>(cellWidth) * cells != width) return {};
    if (pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return {};
    auto image = MakeSkinShared<CSkinImage>();
    image->cellWidth = cellWidth;
    image->height = height;
    image->imageCount = cells;
    image->layout = SKIN_LAYOUT_SIMPLE;
    image->pixels = std::move(pixels);
    return image;
}

bool ChangeSkinImageLayout(CSkinImage* image, int32_t layout) {
    int32_t cells = image->CellCount();
    int32_t per = SkinCellsPerImage(layout);
    // The pixels need no change, as the cell count and so the stride stay the same: 8 simple cells
    // become 2 state images or 1 button image, while 6 cells fit neither.
    if (cells % per != 0) return false;
    image->imageCount = cells / per;
    image->layout = layout;
    return true;
}

bool AppendSkinImageCells(CSkinImage* target, const CSkinImage& source) {
    if (target->IsEmpty()) {
        *target = CSkinImage();
        target->cellWidth = source.cellWidth;
        target->height = source.height;
        target->imageCount = source.CellCount() / SkinCellsPerImage(target->layout);
        target->pixels = source.pixels;
        return source.CellCount() % SkinCellsPerImage(target->layout) == 0;
    }
    if (source.cellWidth != target->cellWidth || source.height != target->height) return false;
    int32_t per = SkinCellsPerImage(target->layout);
    // Counts cells rather than images, because the source may have another layout: a state target
    // of 1 image plus 4 simple cells gives 8 / 4 = 2 images.
    int32_t cells = target->CellCount() + source.CellCount();
    if (cells % per != 0) return false;
    size_t oldWidth = static_cast<size_t>(target->StripWidth());
    size_t addWidth = static_cast<size_t>(source.StripWidth());
    // Longer rows shift every later row, so a new strip is built. With 32 and 16 words per row,
    // row y starts at 48y and its appended part at 48y + 32.
    std::vector<uint32_t> strip((oldWidth + addWidth) * static_cast<size_t>(target->height));
    for (int32_t y = 0; y < target->height; ++y) {
        uint32_t* row = strip.data() + static_cast<size_t>(y) * (oldWidth + addWidth);
        std::memcpy(row, target->pixels.data() + y * oldWidth, oldWidth * 4);
        std::memcpy(row + oldWidth, source.pixels.data() + y * addWidth, addWidth * 4);
    }
    target->pixels = std::move(strip);
    target->imageCount = cells / per;
    return true;
}

SkinPtr<CSkinImage> CopySkinImage(const CSkinImage& image) {
    auto copy = MakeSkinShared<CSkinImage>();
    copy->cellWidth = image.cellWidth;
    copy->height = image.height;
    copy->imageCount = image.imageCount;
    copy->layout = image.layout;
    copy->pixels = image.pixels;
    return copy;
}

void RecolorSkinImage(CSkinImage* image, uint32_t color) {
    uint32_t rgb = color & 0x00FFFFFFu;
    uint32_t colorAlpha = color >> 24;
    for (uint32_t& p : image->pixels) {
        uint32_t a = p >> 24;
        // Clear pixels keep their colour bits. The division truncates: colour alpha 128 on pixel
        // alpha 128 gives 16384 / 255 = 64.
        if (a) p = (colorAlpha * a / 255) << 24 | rgb;
    }
}

SkinPtr<CSkinImage> CutSkinImageCell(const CSkinImage& image, int32_t cell) {
    PixelView view = image.Cell(cell);
    if (!view.pixels) return {};
    auto out = MakeSkinShared<CSkinImage>();
    out->cellWidth = view.width;
    out->height = view.height;
    out->imageCount = 1;
    out->pixels.resize(static_cast<size_t>(view.width) * static_cast<size_t>(view.height));
    // Goes row by row, since the source rows lie a whole strip apart and the new rows are packed.
    for (int32_t y = 0; y < view.height; ++y) {
        std::memcpy(out->pixels.data() + static_cast<size_t>(y) * view.width, view.Row(y),
                    static_cast<size_t>(view.width) * 4);
    }
    return out;
}

SkinPtr<CSkinImage> IconBitsToSkinImage(const uint8_t* colorBits, const uint8_t* maskBits, int32_t width,
                                        int32_t height) {
    if (!colorBits || !maskBits || width <= 0 || height <= 0 || width > kSkinMaxCellSize || height > kSkinMaxCellSize ||
        static_cast<int64_t>(width) * height < 4) {
        return {};
    }
    auto image = MakeSkinShared<CSkinImage>();
    image->cellWidth = width;
    image->height = height;
    image->imageCount = 1;
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    image->pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* c = colorBits + i * 4;
        const uint8_t* m = maskBits + i * 4;
        uint32_t rgb = static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[0];
        // The fourth byte of both bitmaps is ignored; alpha comes from the mask alone. Colour
        // bytes 10 20 30 (hex) give 0xFF302010, or 0x00302010 where the mask is white.
        bool transparent = (m[0] | m[1] | m[2]) != 0;
        image->pixels[i] = (transparent ? 0u : 0xFF000000u) | rgb;
    }
    return image;
}

}  // namespace JUXGDI
