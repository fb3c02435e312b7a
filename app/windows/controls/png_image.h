// CPng: a PNG of the program's resources (type "png") as a device-independent bitmap in a memory
// context, drawn with its alpha.
//
// Model
// - Decoded with the linked libpng through the toolkit's decoder. Palette images keep their palette
//   (2-bit ones widened to 4 bits, which bitmaps have); 16-bit samples are cut to 8; grey and RGB
//   images without alpha become 24-bit; images with alpha become 32-bit with premultiplied colours
//   (c x a >> 8), ready for AlphaBlend.
// - The bitmap lives selected into its own memory context until the object goes. A failed load
//   leaves the object empty (IsLoaded false) and holds nothing.
// - GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gui/gdi/gdi_types.h"

namespace vesku::app {

class CPng {
public:
    CPng() = default;
    // Loads resource `id` of type "png" from the executable.
    explicit CPng(UINT id) { LoadResourceImage(id); }
    ~CPng();
    CPng(const CPng&) = delete;
    CPng& operator=(const CPng&) = delete;

    bool LoadResourceImage(UINT id);
    bool LoadFromMemory(const uint8_t* bytes, size_t size);
    bool IsLoaded() const { return m_dc != nullptr; }

    // Blends the image into `rect` of `target` (stretched when the sizes differ).
    bool Draw(HDC target, const RECT& rect) const;

    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int32_t BitsPerPixel() const { return m_bitsPerPixel; }
    HBITMAP Bitmap() const { return m_bitmap; }
    HDC Dc() const { return m_dc; }

private:
    void Free();

    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_bitsPerPixel = 0;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous = nullptr;
    HDC m_dc = nullptr;
};

}  // namespace vesku::app
