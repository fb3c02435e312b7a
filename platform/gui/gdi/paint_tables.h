// The paint table (window_paint.h has the model): per window its pending update, per top-level
// window its backing surface or its layered image. Guarded by its own lock, taken after the window
// lock when both are needed.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/window/message_source.h"

namespace vesku::platform::gui::detail {

struct PaintRecord {
    Region update;  // client coordinates
    bool erase = false;
    bool frame = false;
    bool internal = false;
};

struct TopRecord {
    std::shared_ptr<PixelSurface> surface;  // a plain window's backing surface
    std::shared_ptr<PixelSurface> image;    // a layered window's last image (premultiplied)
    size_t imageBytes = 0;                  // what the image's memory holds (the next images reuse it)
    BYTE alpha = 255;                       // its constant alpha
};

struct PaintTables {
    std::mutex mutex;
    std::unordered_map<HWND, PaintRecord> records;
    std::unordered_map<HWND, TopRecord> tops;
};

PaintTables& GetPaintTables();

// What a top-level window shows: its pixels (a layered window's premultiplied image or a plain
// window's surface), whether it is layered, its constant alpha, and its shape in window coordinates
// (a layered window's non-zero-alpha pixels, a plain window's region; none: all of it). False when
// it shows nothing yet.
struct ShownState {
    std::shared_ptr<PixelSurface> pixels;
    bool layered = false;
    BYTE alpha = 255;
    std::optional<Region> shape;
};
bool ShownPixels(HWND window, ShownState* state);

// Tells the present hook that the window's top-level window may show new pixels.
void NotifyPresent(HWND window);

}  // namespace vesku::platform::gui::detail
