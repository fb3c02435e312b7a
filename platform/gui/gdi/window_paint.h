// Painting: update regions, WM_PAINT, where window painting lands, layered windows and the
// compositor.
//
// Model
// - Each window has an update region (client coordinates), an erase flag and a frame flag, kept in
//   the paint table under the "paint lock" (taken after the window lock, never before it). A window
//   with something to update makes the queue's paint slot hand out WM_PAINT for it, windows in
//   pre-order; the message stays until the window is validated (BeginPaint, ValidateRect, or the
//   default WM_PAINT handling). Invalid or hidden windows take no invalidation.
// - BeginPaint sends WM_NCPAINT when the frame is pending (SWP_FRAMECHANGED, RDW_FRAME, a redrawn
//   scroll bar) and WM_ERASEBKGND when erasing is (the default fills the class brush), validates,
//   and answers a context clipped to the update area.
// - A plain (not layered) top-level window owns a backing surface of its size, the image the
//   compositor shows. Contexts of it and its descendants draw there at the client origin, clipped
//   to the clients up the chain and the window regions, less the children (WS_CLIPCHILDREN) and the
//   siblings above (WS_CLIPSIBLINGS). Under a layered window contexts draw nowhere: the toolkit
//   prints those windows itself and hands the image over with UpdateLayeredWindow.
// - A layered top-level window shows the last image given to UpdateLayeredWindow (premultiplied,
//   times its constant alpha), nothing before the first call.
// - The compositor runs on demand only (a screenshot, the presenter, a pixel read): the desktop
//   colour, then the visible top-level windows bottom to top.
// - Threads: painting calls act on the calling thread's windows; the tables are safe from any
//   thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/gui/gdi/gdi.h"

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND window, const RECT* rect);
BOOL InvalidateRgn(HWND window, HRGN region, BOOL erase);
BOOL GetUpdateRect(HWND window, RECT* rect, BOOL erase);
BOOL RedrawWindow(HWND window, const RECT* rect, HRGN region, UINT flags);
BOOL UpdateWindow(HWND window);
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
// WS_EX_LAYERED top-level windows: copies size pixels from source at sourcePoint (premultiplied
// 32-bit) as the window's image, and moves or resizes it to position and size when given.
BOOL UpdateLayeredWindow(HWND window, HDC screen, POINT* position, SIZE* size, HDC source, POINT* sourcePoint,
                         COLORREF key, const BLENDFUNCTION* blend, DWORD flags);

namespace vesku::platform::gui {

// 32-bit 0xAARRGGBB pixels, rows top-down.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    // Room for count pixels. Memory that held pixels before grows by half as much again: an image made
    // again at each step of an edge drag would otherwise take fresh pages, each faulted in, every step.
    void Reserve(size_t count) {
        const size_t had = pixels.capacity();
        if (had < count) pixels.reserve(had == 0 ? count : std::max(count, had + had / 2));
    }
};

// The colour of the desktop behind every window.
constexpr uint32_t kDesktopColor = 0xFF3A6EA5;

// The whole screen as shown (opaque).
Image ComposeDesktop();
// A part of the screen (screen coordinates) with the windows up to and including `through` (null:
// all of them), bottom to top.
Image ComposeArea(const RECT& area, HWND through);
// The same over `beneath` (the area's size, opaque) in place of the desktop colour: what a screen of
// another program's windows shows there. Into `image`, whose memory it keeps.
void ComposeAreaOver(const RECT& area, HWND through, const Image* beneath, Image& image);
// A window as it shows: a layered window's image with straight (not premultiplied) alpha; a plain
// window's surface opaque inside its region and clear outside. Empty when it shows nothing.
Image WindowImage(HWND window);
// One pixel of WindowImage(window) (window coordinates), without making the whole image: 0 outside
// it or when the window shows nothing.
uint32_t WindowPixelAt(HWND window, int x, int y);
// Writes the desktop (null window) or a window as a PNG; false when there is nothing or the file
// cannot be written.
bool WriteScreenshotPng(const std::filesystem::path& file, HWND window = nullptr);

// The paint slot's source, the painting defaults and the area provider, installed by
// RegisterGuiPlatform.
void InstallPainting();

// Calls `hook` after a window's shown pixels may have changed (a plain window's paint ended, a
// layered window got an image, a window moved, showed or hid); the X presenter listens here.
using PresentHook = void (*)(HWND topLevel);
void SetPresentHook(PresentHook hook);

}  // namespace vesku::platform::gui
