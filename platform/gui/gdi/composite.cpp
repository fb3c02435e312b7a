// Layered window images, the compositor and PNG screenshots.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/paint_tables.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/png/png_writer.h"
#include "platform/gui/window/window_internal.h"

namespace vesku::platform::gui {

namespace {

using detail::GetPaintTables;
using detail::PixelSurface;
using detail::Region;

// Builds pictures of what top-level windows show. UpdateLayeredWindow stores a layered window's
// premultiplied image and constant alpha in the paint tables; ShownWindows collects the visible
// windows from the bottom up, and ComposeAreaOver lays them over a backdrop for presents and
// screenshots. ShownPixels and TopPixelsOf look up a single window instead. The window tables and
// the paint tables have separate locks, which this code takes one after the other. Pixels are read
// after the locks are released, which works because the shared pointer keeps the surface alive and
// stops ReuseImage from writing into an image that is still held.
struct Shown {
    HWND window;
    RECT screen;
    std::shared_ptr<PixelSurface> pixels;
    bool layered;
    BYTE alpha;
    std::optional<Region> shape;  // window coordinates
};

// The visible top-level windows bottom to top, with what each shows.
std::vector<Shown> ShownWindows() {
    // The first pass copies what it needs from the window tables and the second adds the pixels,
    // so neither lock is held inside the other.
    std::vector<std::pair<HWND, Shown>> windows;
    {
        detail::Tables& tables = detail::GetTables();
        std::lock_guard lock(tables.mutex);
        // The children are listed topmost first, so walking backwards gives the order for painting
        // from the bottom up.
        for (auto it = tables.desktop->children.rbegin(); it != tables.desktop->children.rend(); ++it) {
            const detail::Window& window = **it;
            if ((window.style & WS_VISIBLE) == 0 || (window.style & WS_MINIMIZE) != 0 || window.messageOnly) continue;
            windows.push_back({window.handle, Shown{window.handle, detail::ScreenRectLocked(tables, window), nullptr,
                                                    (window.exStyle & WS_EX_LAYERED) != 0, 255, std::nullopt}});
        }
    }
    std::vector<Shown> out;
    {
        auto& paint = GetPaintTables();
        std::lock_guard lock(paint.mutex);
        for (auto& [handle, shown] : windows) {
            auto it = paint.tops.find(handle);
            // A window without a paint record is left out, as is one destroyed between the two
            // passes if its record has gone.
            if (it == paint.tops.end()) continue;
            shown.pixels = shown.layered ? it->second.image : it->second.surface;
            shown.alpha = it->second.alpha;
            // Only windows with pixels get through, so callers can use the pointer without testing
            // it.
            if (shown.pixels) out.push_back(std::move(shown));
        }
    }
    for (Shown& shown : out) shown.shape = detail::WindowRegionOf(shown.window);
    return out;
}

// Turns premultiplied colours back into straight ones. With alpha 128 a channel of 64 becomes (64
// * 255 + 64) / 128 = 128. Adding half the alpha rounds to the nearest value, and the cap catches
// channels larger than their alpha.
uint32_t Unpremultiply(uint32_t p) {
    const uint32_t a = p >> 24;
    // Returning here also keeps the division below from dividing by zero.
    if (a == 0) return 0;
    if (a == 255) return p;
    auto channel = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    return (a << 24) | (channel((p >> 16) & 0xFF) << 16) | (channel((p >> 8) & 0xFF) << 8) | channel(p & 0xFF);
}

// Source-over of a premultiplied pixel times a constant alpha onto an opaque one.
uint32_t Over(uint32_t dst, uint32_t src, uint32_t alpha) {
    uint32_t sa = src >> 24, sr = (src >> 16) & 0xFF, sg = (src >> 8) & 0xFF, sb = src & 0xFF;
    // The colours already contain the pixel's alpha, so the constant alpha must scale all four
    // channels alike.
    if (alpha != 255) {
        sa = detail::Mul255(sa, alpha);
        sr = detail::Mul255(sr, alpha);
        sg = detail::Mul255(sg, alpha);
        sb = detail::Mul255(sb, alpha);
    }
    // What the source does not cover stays visible: a source alpha of 128 keeps 127 of 255 parts
    // of the pixel beneath.
    const uint32_t keep = 255 - sa;
    const uint32_t r = std::min<uint32_t>(255, sr + detail::Mul255((dst >> 16) & 0xFF, keep));
    const uint32_t g = std::min<uint32_t>(255, sg + detail::Mul255((dst >> 8) & 0xFF, keep));
    const uint32_t b = std::min<uint32_t>(255, sb + detail::Mul255(dst & 0xFF, keep));
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// A layered window's premultiplied pixel times a constant alpha onto the composite.
void ComposeOne(uint32_t& out, uint32_t p, uint32_t alpha) {
    if (p == 0) return;  // clear: what is beneath stays
    // An opaque pixel at full alpha simply replaces the one beneath. A pixel with alpha 0 but some
    // colour still goes through Over, where its colour is added.
    out = (p >> 24) == 255 && alpha == 255 ? p : Over(out, p, alpha);
}

// Makes the layered window's image of the size in its own memory when that memory holds it and nobody
// holds the image (the presenter lets go of it once sent; the caller holds the tables' lock, so nobody
// can take it meanwhile): a fresh image's pages are zeroed and faulted in at every push.
bool ReuseImage(detail::TopRecord& top, int width, int height) {
    if (!top.image || top.image.use_count() != 1) return false;
    const size_t stride = static_cast<size_t>(width) * 4;
    // imageBytes is the size of the memory, not of the present picture. It stays as it is when the
    // image shrinks, so the image can grow back without an allocation.
    if (stride * static_cast<size_t>(height) > top.imageBytes) return false;
    // Only the description changes. The old pixels remain, so the caller has to overwrite every
    // row before it releases the lock.
    PixelSurface& image = *top.image;
    image.width = width;
    image.height = height;
    image.stride = stride;
    image.bpp = 32;
    image.topDown = true;
    return true;
}

}  // namespace

// Starts from the plain desktop colour. A null through takes in the whole stack of windows.
Image ComposeArea(const RECT& area, HWND through) {
    Image image;
    ComposeAreaOver(area, through, nullptr, image);
    return image;
}

// Composes into the caller's image, so its memory can serve again. Windows are drawn from the
// bottom up to and including through. An empty area still yields one pixel, and a beneath of
// another size is ignored in favour of the desktop colour.
void ComposeAreaOver(const RECT& area, HWND through, const Image* beneath, Image& image) {
    image.width = std::max<int>(1, area.right - area.left);
    image.height = std::max<int>(1, area.bottom - area.top);
    image.Reserve(static_cast<size_t>(image.width) * image.height);
    if (beneath != nullptr && beneath->width == image.width && beneath->height == image.height) {
        // Copied opaque in one pass: a layered window's present composes its whole rectangle at every step
        // of an edge drag.
        image.pixels.resize(beneath->pixels.size());
        // The alpha is forced to 255 because the blending in Over treats what lies beneath as
        // opaque.
        std::transform(beneath->pixels.begin(), beneath->pixels.end(), image.pixels.begin(),
                       [](uint32_t p) { return p | 0xFF000000u; });
    } else {
        image.pixels.assign(static_cast<size_t>(image.width) * image.height, kDesktopColor);
    }
    for (const Shown& shown : ShownWindows()) {
        const PixelSurface& pixels = *shown.pixels;
        // Converts window columns to image columns: a window at 100 in an area starting at 40
        // gives ox = 60. The offset is negative for a window that starts left of the area.
        const int ox = shown.screen.left - area.left;
        const int oy = shown.screen.top - area.top;
        // Clipping starts from the surface's own size, so nothing outside the pixels is read even
        // if the window's rectangle differs from it.
        Region visible = Region::FromRect(RECT{0, 0, pixels.width, pixels.height});
        if (shown.shape && !shown.layered) visible = Region::Combine(visible, *shown.shape, RGN_AND);
        // This is the image's rectangle in window coordinates: with ox = 60 and a width of 200 it
        // covers columns -60 to 140. The unchecked indexing below depends on this cut.
        visible = visible.Intersect(RECT{-ox, -oy, image.width - ox, image.height - oy});
        visible.ForEachRect([&](const RECT& r) {
            for (int y = r.top; y < r.bottom; ++y) {
                // The pointer is shifted by ox, so one column number x serves both out and in.
                uint32_t* out = image.pixels.data() + static_cast<size_t>(y + oy) * image.width + ox;
                // Window pixels are always 32-bit.
                const auto* in = reinterpret_cast<const uint32_t*>(pixels.Row(y));
                if (!shown.layered) {
                    // GDI drawing leaves alpha at 0, so a plain window's pixels are made opaque
                    // here.
                    for (int x = r.left; x < r.right; ++x) out[x] = in[x] | 0xFF000000u;
                    continue;
                }
                int x = r.left;
                if (shown.alpha == 255) {
                    // Runs of opaque pixels, most of a window, are copied a block at a time.
                    constexpr int kBlock = 8;
                    for (; x + kBlock <= r.right; x += kBlock) {
                        // The top byte of the combined word is 255 only if all eight alphas are
                        // 255. A single alpha of 254 is enough to send the block to the slower
                        // path.
                        uint32_t all = ~0u;
                        for (int i = 0; i < kBlock; ++i) all &= in[x + i];
                        if ((all >> 24) == 255) {
                            std::copy_n(in + x, kBlock, out + x);
                            continue;
                        }
                        for (int i = x; i < x + kBlock; ++i) ComposeOne(out[i], in[i], shown.alpha);
                    }
                }
                // Finishes the fewer than eight pixels left over, or the whole row when the
                // constant alpha is below 255.
                for (; x < r.right; ++x) ComposeOne(out[x], in[x], shown.alpha);
            }
        });
        // The caret of a plain window shows over its surface, never in it: inverted in its on phase.
        RECT caret;
        if (!shown.layered && detail::CaretShowingIn(shown.window, &caret)) {
            // Cut to the window first; without an overlap the rectangle becomes empty and the
            // loops below do not run.
            IntersectRect(&caret, &caret, &shown.screen);
            for (int y = std::max<int>(caret.top, area.top); y < std::min<int>(caret.bottom, area.bottom); ++y) {
                for (int x = std::max<int>(caret.left, area.left); x < std::min<int>(caret.right, area.right); ++x) {
                    const int sx = x - shown.screen.left, sy = y - shown.screen.top;
                    // The shape is in window coordinates while the loops run in screen
                    // coordinates, hence the conversion.
                    if (shown.shape && !shown.shape->Contains(sx, sy)) continue;
                    // The mask inverts the colour and leaves alpha at 255. This happens before the
                    // windows above are drawn, so they cover the caret as they should.
                    image.pixels[static_cast<size_t>(y - area.top) * image.width + (x - area.left)] ^= 0x00FFFFFFu;
                }
            }
        }
        // Tested after drawing, so the window itself is included. If it is not among the shown
        // windows, the whole stack is composed.
        if (shown.window == through) break;
    }
}

Image ComposeDesktop() {
    // The virtual screen can start at negative coordinates when a monitor lies left of or above
    // the main one.
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    return ComposeArea(
        RECT{left, top, left + GetSystemMetrics(SM_CXVIRTUALSCREEN), top + GetSystemMetrics(SM_CYVIRTUALSCREEN)},
        nullptr);
}

}  // namespace vesku::platform::gui

namespace vesku::platform::gui::detail {

// Fills the state with a top-level window's pixels, alpha and shape. It returns false when there
// is nothing to show, and some fields may already be set by then, so the state counts only after
// true.
bool ShownPixels(HWND window, ShownState* state) {
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto record = FindLocked(tables, window);
        if (!record || !IsTopLevelLocked(tables, *record)) return false;
        state->layered = (record->exStyle & WS_EX_LAYERED) != 0;
    }
    {
        auto& paint = GetPaintTables();
        std::lock_guard lock(paint.mutex);
        auto it = paint.tops.find(window);
        if (it == paint.tops.end()) return false;
        state->pixels = state->layered ? it->second.image : it->second.surface;
        state->alpha = it->second.alpha;
    }
    if (!state->pixels) return false;
    // A plain window's shape is its region, and the pixels are not scanned.
    if (!state->layered) {
        state->shape = WindowRegionOf(window);
        return true;
    }
    // The pixels that show: alpha above 0.
    Region shape;
    const PixelSurface& pixels = *state->pixels;
    for (int y = 0; y < pixels.height; ++y) {
        std::vector<Region::Span> spans;
        // A layered image is always 32-bit (UpdateLayeredWindow makes it so): a call per pixel here was a
        // share of every present of a layered window.
        const auto* row = reinterpret_cast<const uint32_t*>(pixels.Row(y));
        int x = 0;
        // Each round skips a clear run and then measures a showing one. Alphas 0, 0, 5, 9, 0 give
        // the single span from 2 up to, but not including, 4.
        while (x < pixels.width) {
            while (x < pixels.width && (row[x] >> 24) == 0) ++x;
            const int start = x;
            while (x < pixels.width && (row[x] >> 24) != 0) ++x;
            // When the row ends in clear pixels the second run is empty, and no span is added.
            if (start < x) spans.push_back({start, x});
        }
        shape.AppendRow(y, std::move(spans));
    }
    state->shape = std::move(shape);
    return true;
}

}  // namespace vesku::platform::gui::detail

namespace vesku::platform::gui {

namespace {

// What a top-level window shows: its premultiplied picture when layered, else its painted surface
// cut by its shape. Null for a window that is not top level or has nothing painted.
struct TopPixels {
    std::shared_ptr<PixelSurface> pixels;
    bool layered = false;
    std::optional<Region> shape;

    // The coordinates must lie inside the surface, as the callers see to. A layered pixel comes
    // back with straight colours but without the window's constant alpha; a plain one is opaque,
    // or 0 where the shape cuts it away.
    uint32_t At(int x, int y) const {
        const uint32_t p = pixels->Read(x, y);
        if (layered) return Unpremultiply(p);
        return !shape || shape->Contains(x, y) ? (p | 0xFF000000u) : 0;
    }
};

TopPixels TopPixelsOf(HWND window) {
    TopPixels top;
    {
        detail::Tables& tables = detail::GetTables();
        std::lock_guard lock(tables.mutex);
        auto record = detail::FindLocked(tables, window);
        if (!record || !detail::IsTopLevelLocked(tables, *record)) return top;
        top.layered = (record->exStyle & WS_EX_LAYERED) != 0;
    }
    {
        auto& paint = GetPaintTables();
        std::lock_guard lock(paint.mutex);
        auto it = paint.tops.find(window);
        // Looked up with find, so asking about a window does not create a paint record for it.
        if (it != paint.tops.end()) top.pixels = top.layered ? it->second.image : it->second.surface;
    }
    if (top.pixels && !top.layered) top.shape = detail::WindowRegionOf(window);
    return top;
}

}  // namespace

// Gives 0 for a point outside the surface or a window with nothing painted, the same value as for
// a clear pixel.
uint32_t WindowPixelAt(HWND window, int x, int y) {
    const TopPixels top = TopPixelsOf(window);
    if (!top.pixels || x < 0 || y < 0 || x >= top.pixels->width || y >= top.pixels->height) return 0;
    return top.At(x, y);
}

// Returns an image without pixels when the window has nothing to show.
Image WindowImage(HWND window) {
    Image image;
    const TopPixels top = TopPixelsOf(window);
    if (!top.pixels) return image;
    image.width = top.pixels->width;
    image.height = top.pixels->height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) image.pixels[static_cast<size_t>(y) * image.width + x] = top.At(x, y);
    return image;
}

// A null window means the whole desktop. Returns false without writing when there is no picture.
bool WriteScreenshotPng(const std::filesystem::path& file, HWND window) {
    const Image image = window ? WindowImage(window) : ComposeDesktop();
    if (image.width <= 0) return false;
    std::vector<uint8_t> rgba;
    rgba.reserve(image.pixels.size() * 4);
    for (const uint32_t p : image.pixels) {
        // The bytes are spelled out in PNG order: 0xFF112233 becomes 11, 22, 33, FF. PNG wants
        // straight alpha, which At has already restored for layered windows.
        rgba.insert(rgba.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p),
                                 static_cast<uint8_t>(p >> 24)});
    }
    return WritePngRows(file, image.width, image.height, PngRows::kRgba, rgba);
}

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;

// Replaces a layered window's picture, alpha, position and size, as far as they are given. Without
// a size the window keeps its own, and without a source the stored picture stays. Bad arguments
// are refused before the image or the window is changed.
BOOL UpdateLayeredWindow(HWND window, HDC, POINT* position, SIZE* size, HDC source, POINT* sourcePoint, COLORREF,
                         const BLENDFUNCTION* blend, DWORD flags) {
    RECT rect{};
    {
        detail::Tables& tables = detail::GetTables();
        std::lock_guard lock(tables.mutex);
        auto record = detail::FindLocked(tables, window);
        if (!record) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Colour keys are not supported, and child windows are refused even if they carry the
        // layered style.
        if ((record->exStyle & WS_EX_LAYERED) == 0 || !detail::IsTopLevelLocked(tables, *record) ||
            (flags & ULW_COLORKEY) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Copied under the lock; the later tests for moving and resizing compare with this
        // rectangle.
        rect = record->rect;
    }
    const int width = size ? size->cx : rect.right - rect.left;
    const int height = size ? size->cy : rect.bottom - rect.top;
    if (width <= 0 || height <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE alpha = blend && (flags & ULW_ALPHA) != 0 ? blend->SourceConstantAlpha : 255;
    if (source) {
        auto dc = detail::FindDc(source);
        PixelSurface* from = dc ? detail::SurfaceOf(*dc) : nullptr;
        // Without a point the copy starts at the source's corner. The sums below are made in 64
        // bits, so a huge offset cannot overflow and slip past the check.
        const POINT at = sourcePoint ? *sourcePoint : POINT{0, 0};
        // A source smaller than the asked size changes nothing.
        if (!from || at.x < 0 || at.y < 0 || static_cast<int64_t>(at.x) + width > from->width ||
            static_cast<int64_t>(at.y) + height > from->height) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto& paint = GetPaintTables();
        std::lock_guard lock(paint.mutex);
        // The index operator creates the record at a window's first push.
        detail::TopRecord& top = paint.tops[window];
        if (!ReuseImage(top, width, height)) {
            // An edge drag pushes a slightly larger image at every step: memory for half as much again
            // spares the next steps fresh zeroed pages.
            const size_t bytes = static_cast<size_t>(width) * 4 * static_cast<size_t>(height);
            // The first image gets its exact size; only one that outgrows its memory gets spare
            // rows. Growing from 400 x 200 to 400 x 210 allocates 315 rows, so later steps up to
            // that height fit.
            const bool growing = top.image && bytes > top.imageBytes;
            std::shared_ptr<PixelSurface> image;
            if (growing) image = PixelSurface::Make(width, height + height / 2, 32, true);
            // Falls back to the exact size if the roomier request fails, for example because the
            // extra rows pass the side limit.
            if (!image) image = PixelSurface::Make(width, height, 32, true);
            if (!image) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            // The capacity is taken while the height still counts the spare rows, and only then is
            // the height cut to the asked one. In the other order the spare memory would be
            // forgotten.
            top.imageBytes = image->stride * static_cast<size_t>(image->height);
            image->height = height;
            // Whoever still holds the previous image keeps it unchanged, as only the record's
            // pointer is replaced.
            top.image = std::move(image);
        }
        // Written under the lock: a reader takes the image under it, so it never sees half of it.
        PixelSurface& image = *top.image;
        // Depths below 32 bits carry no alpha, so they are treated as opaque even without the
        // flag.
        const bool opaque = (flags & ULW_OPAQUE) != 0 || from->bpp != 32;
        for (int y = 0; y < height; ++y) {
            auto* out = reinterpret_cast<uint32_t*>(image.Row(y));
            if (from->bpp == 32 && !opaque) {
                // Pixels with alpha are taken over as they are, so the source must already hold
                // premultiplied colours.
                std::memcpy(out, from->Row(at.y + y) + static_cast<size_t>(at.x) * 4, static_cast<size_t>(width) * 4);
                continue;
            }
            for (int x = 0; x < width; ++x) out[x] = from->Read(at.x + x, at.y + y) | 0xFF000000u;
        }
        // Stored under the same lock as the pixels, so a reader gets an alpha that belongs to the
        // picture.
        top.alpha = alpha;
    } else {
        auto& paint = GetPaintTables();
        std::lock_guard lock(paint.mutex);
        paint.tops[window].alpha = alpha;
    }
    const bool moved = position && (position->x != rect.left || position->y != rect.top);
    const bool resized = width != rect.right - rect.left || height != rect.bottom - rect.top;
    if (moved || resized) {
        // Called after the locks are released, because it can send messages to the window's own
        // code. The zeros standing in for a missing position are ignored through SWP_NOMOVE.
        SetWindowPos(window, nullptr, position ? position->x : 0, position ? position->y : 0, width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE | (moved ? 0 : SWP_NOMOVE) | (resized ? 0 : SWP_NOSIZE));
    }
    // Comes last, when the picture, alpha and place are all up to date.
    detail::NotifyPresent(window);
    return TRUE;
}
