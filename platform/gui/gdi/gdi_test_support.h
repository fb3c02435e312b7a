// Helpers of the drawing tests: a fixture that checks no drawing object outlives its scenario, and
// a 32-bit top-down memory surface to draw on and read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/gui/gdi/gdi.h"

namespace vesku::test {

class GdiTest : public testing::Test {
protected:
    void SetUp() override { m_live = platform::gui::GdiLiveObjectCount(); }
    void TearDown() override { EXPECT_EQ(m_live, platform::gui::GdiLiveObjectCount()) << "drawing objects leaked"; }

private:
    size_t m_live = 0;
};

// A memory context with a 32-bit top-down DIB section selected; the pixels are 0xAARRGGBB words.
class Canvas {
public:
    Canvas(int width, int height, uint32_t fill = 0) : m_width(width), m_height(height) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        m_bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        m_pixels = static_cast<uint32_t*>(bits);
        m_dc = CreateCompatibleDC(nullptr);
        m_old = SelectObject(m_dc, m_bitmap);
        for (int i = 0; i < width * height; ++i) m_pixels[i] = fill;
    }
    ~Canvas() {
        SelectObject(m_dc, m_old);
        DeleteDC(m_dc);
        DeleteObject(m_bitmap);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    HDC dc() const { return m_dc; }
    HBITMAP bitmap() const { return m_bitmap; }
    uint32_t& at(int x, int y) { return m_pixels[y * m_width + x]; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // The bounding box of pixels that differ from `background` (empty when none).
    RECT InkBox(uint32_t background) const {
        RECT box{m_width, m_height, 0, 0};
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x)
                if (m_pixels[y * m_width + x] != background) {
                    box.left = std::min<LONG>(box.left, x);
                    box.top = std::min<LONG>(box.top, y);
                    box.right = std::max<LONG>(box.right, x + 1);
                    box.bottom = std::max<LONG>(box.bottom, y + 1);
                }
        if (box.left >= box.right) box = RECT{0, 0, 0, 0};
        return box;
    }

private:
    int m_width;
    int m_height;
    HBITMAP m_bitmap = nullptr;
    HDC m_dc = nullptr;
    HGDIOBJ m_old = nullptr;
    uint32_t* m_pixels = nullptr;
};

}  // namespace vesku::test
