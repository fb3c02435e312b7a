// Printing a skinned window into a paint surface: its non-client parts, its client area by its
// paint mode (1 WM_PRINTCLIENT, 2 the class's content painter, 3 kMsgPaintSelf), then its visible
// direct children that reach into the clip, each moved to its place and clipped to its rectangle and
// shape. The whole tree shares the one surface; only origin and clip change, and both are restored on
// the way out.
#include <deque>

#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/dialogs/window_utilities.h"

namespace JUX {
namespace {

using JUXGDI::SkinClipScope;
using JUXGDI::SkinPaintContext;
using JUXGDI::SkinPaintTarget;

// Makes every pixel of `rect` (painter coordinates) inside the clip opaque.
void MakeOpaque(SkinPaintSurface& surface, const SkinRect& rect) {
    const JUXGDI::PixelView& view = surface.Pixels();
    const SkinRect& r = surface.Rect();
    const SkinRect pixels = rect.Offset(-r.left, -r.top).Intersect(surface.Clip().Outer());
    for (int32_t y = pixels.top; y < pixels.bottom; ++y) {
        uint32_t* row = view.Row(y);
        for (int32_t x = pixels.left; x < pixels.right; ++x) row[x] |= 0xFF000000u;
    }
}

void PrintClient(CJuxWndClassBase& window, SkinPaintSurface& surface, const SkinRect& client) {
    const uint32_t mode = (window.PaintModeOverride() != 0 ? window.PaintModeOverride() : window.GetTraits()) & 0xFF;
    SkinPaintTarget view(surface, -client.left, -client.top, SkinRect{0, 0, client.Width(), client.Height()});
    switch (mode) {
        case 1:
            // The surface's context follows the client coordinates already.
            if (HDC dc = surface.Dc()) {
                SendMessageW(window.Window(), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc),
                             PRF_CLIENT | PRF_ERASEBKGND);
            }
            MakeOpaque(surface, SkinRect{0, 0, client.Width(), client.Height()});
            break;
        case 2:
            window.PaintContent(surface);
            break;
        case 3:
            SendMessageW(window.Window(), kMsgPaintSelf, 0, reinterpret_cast<LPARAM>(&surface));
            break;
        default:
            break;
    }
}

}  // namespace

void PrintSkinnedWindow(CJuxWndClassBase& window, SkinPaintSurface& surface, bool withChildren) {
    HWND hwnd = window.Window();
    window.PaintParts(kMaskAll, surface);
    {
        SkinClipScope shape(surface, window.Shape().Context());
        PrintClient(window, surface, window.ClientPart());
    }
    if (!withChildren) return;
    std::deque<ChildWindowEntry> children;
    ForEachChildWindow(0, hwnd, children, nullptr, 0, ChildWalk::kDirectChildren, false);
    RECT own{};
    GetWindowRect(hwnd, &own);
    for (const ChildWindowEntry& child : children) {
        if (!(child.style & WS_VISIBLE)) continue;
        RECT r{};
        GetWindowRect(child.window, &r);
        const int32_t dx = r.left - own.left, dy = r.top - own.top;
        SkinPaintTarget view(surface, -dx, -dy, SkinRect{0, 0, r.right - r.left, r.bottom - r.top});
        // A child wholly outside the clip (a part printed beside it) would draw nothing.
        if (surface.Clip().Outer().IsEmpty()) continue;
        const auto* shape = reinterpret_cast<const ShapeRecord*>(SendMessageW(child.window, kMsgGetShape, 0, 0));
        if (shape != nullptr) {
            SkinClipScope clip(surface, shape->Context());
            SendMessageW(child.window, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&surface));
        } else {
            SendMessageW(child.window, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&surface));
        }
    }
}

}  // namespace JUX
