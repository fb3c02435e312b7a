// Non-client painting: the frame strips over the nearest opaque background of an ancestor, the
// caption and its items, the scroll bars and size box (nc_scroll.cpp), and the window's background
// found by walking up through transparent backgrounds.
#include <algorithm>

#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/nc_core.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace JUX {
namespace {

using JUXGDI::SkinClipScope;
using JUXGDI::SkinPaintContext;

// Null when the window doesn't know the message, as the default handling returns 0. Callers have
// to test for it.
const SkinBkDrawInfo* BackgroundOf(HWND window) {
    return reinterpret_cast<const SkinBkDrawInfo*>(SendMessageW(window, kMsgGetBackground, 0, 0));
}

bool IsChildWindow(HWND window) { return (static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & WS_CHILD) != 0; }

// The window's inner area (margins and caption removed; its window rectangle when it does not
// answer), in the coordinates of `into`'s window.
SkinRect InnerAreaIn(HWND window, HWND into) {
    RECT inner{};
    RECT rect{}, target{};
    GetWindowRect(window, &rect);
    GetWindowRect(into, &target);
    // Filled in before the message goes out, so that a window which ignores it leaves its whole
    // rectangle standing.
    inner = RECT{0, 0, rect.right - rect.left, rect.bottom - rect.top};
    SendMessageW(window, kMsgInnerArea, 0, reinterpret_cast<LPARAM>(&inner));
    // With the window at (100,100) and the target at (110,130) on the screen, the offset is
    // (-10,-30), and an inner area of 2,23,196,145 becomes -8,-7,186,115.
    const int32_t dx = rect.left - target.left, dy = rect.top - target.top;
    return SkinRect{inner.left + dx, inner.top + dy, inner.right + dx, inner.bottom + dy};
}

// The background without its frame.
SkinBkDrawInfo WithoutFrame(const SkinBkDrawInfo& bk) {
    // Works on a copy, because the original belongs to a window or the skin and is still used with
    // its frame.
    SkinBkDrawInfo copy = bk;
    copy.frame = JUXGDI::SkinFrameDrawInfo{};
    return copy;
}

}  // namespace

// Paints the nearest opaque background above `window` (through the parents of child windows) over
// that ancestor's inner area; a top-level window without one gives the skin's dialog background.
// `shift` moves window coordinates of `window` into the surface's coordinates.
static void PaintAncestorBackground(HWND window, const CSkinData* skin, SkinPaintSurface& surface, int32_t shiftX,
                                    int32_t shiftY) {
    // The window's own background is never considered here: the loop moves to the parent before it
    // asks.
    HWND w = window;
    while (IsChildWindow(w)) {
        HWND parent = GetParent(w);
        if (parent == nullptr) break;
        w = parent;
        const SkinBkDrawInfo* bk = BackgroundOf(w);
        if (bk != nullptr && bk->kind != JUXGDI::SKIN_BK_TRANSPARENT) {
            // The background is laid out over the ancestor's full inner area and not just the
            // piece needed, so that its pattern lines up with what the ancestor itself shows.
            JUXGDI::DrawSkinDrawInfo(surface, WithoutFrame(*bk), InnerAreaIn(w, window).Offset(shiftX, shiftY));
            return;
        }
    }
    if (skin != nullptr) {
        JUXGDI::DrawSkinDrawInfo(surface, WithoutFrame(skin->DialogBkDrawInfo),
                                 InnerAreaIn(w, window).Offset(shiftX, shiftY));
    }
}

// Paints the border as up to four strips and leaves the middle alone.
void CJuxWcNc::PaintFrame(SkinPaintSurface& surface) {
    if (skin_ == nullptr) return;
    // Bit 0x1 is the margins part; when present, the frame sits inside the margins instead of at
    // the window's edge.
    const SkinRect area = (geometry_.mask & 0x1) ? Part(kPartMargins) : SkinRect{0, 0, width_, height_};
    if (style_ & WS_MAXIMIZE) {
        JUXGDI::DrawSkinDrawInfo(surface, skin_->NcMaximizedPopupFrame, area);
        return;
    }
    const SkinBkDrawInfo* own = BackgroundOf(m_hWnd);
    const bool child = (style_ & WS_CHILD) != 0;
    // Used only if the window's own background brings no frame: one look for children, one for
    // popups with a caption and one for those without.
    const SkinBkDrawInfo& fallback = child                                      ? skin_->NcChildBorder
                                     : (geometry_.mask & PartBit(kPartCaption)) ? skin_->NcCaptionPopupFrame
                                                                                : skin_->NcPopupFrame;
    const JUXGDI::SkinFrameDrawInfo& frame =
        own != nullptr && own->frame.kind != JUXGDI::SKIN_FRAME_NONE ? own->frame : fallback.frame;
    const SkinRect inset = JUXGDI::SkinFrameContentInsets(frame);
    const bool caption = (geometry_.mask & PartBit(kPartCaption)) != 0;
    // For an area of 0,0,200,150 and insets 2,3,4,5 the strips are 0,0,200,3, then 0,145,200,150,
    // 0,0,2,150 and 196,0,200,150. With a caption the top strip has no height and is skipped
    // below. The side strips run the full height, so corners are painted twice.
    SkinRect strips[4] = {
        {area.left, area.top, area.right, caption ? area.top : area.top + inset.top},
        {area.left, area.bottom - inset.bottom, area.right, area.bottom},
        {area.left, area.top, area.left + inset.left, area.bottom},
        {area.right - inset.right, area.top, area.right, area.bottom},
    };
    const SkinPaintContext shape = shape_.Context();
    for (const SkinRect& strip : strips) {
        if (strip.IsEmpty()) continue;
        // Both clips last for one round of the loop. Each draw below covers the whole area and the
        // clip cuts out the strip, which keeps the strips continuous with one another.
        SkinClipScope clipStrip(surface, SkinPaintContext::FromRect(strip));
        SkinClipScope clipShape(surface, shape);
        // The order matters: what lies beneath comes first, then the window's own background, and
        // the frame on top. Starting each strip from the ancestor's background also keeps corners
        // from building up over two passes.
        PaintAncestorBackground(m_hWnd, skin_, surface, 0, 0);
        if (own != nullptr && own->kind != JUXGDI::SKIN_BK_TRANSPARENT) {
            JUXGDI::DrawSkinDrawInfo(surface, WithoutFrame(*own), area);
        }
        JUXGDI::DrawSkinFrame(frame, surface, area);
    }
}

void CJuxWcNc::PaintCaption(SkinPaintSurface& surface) {
    if (skin_ == nullptr || !(geometry_.mask & PartBit(kPartCaption))) return;
    int32_t state = kStateNormal;
    // The first match wins: disabled, then active, then under the mouse. An active window thus
    // doesn't change its caption when the cursor enters.
    if (style_ & WS_DISABLED) {
        state = kStateDisabled;
    } else if (GetActiveWindow() == m_hWnd) {
        state = 1;
    } else if (mouseInClient_ || mouseInNc_) {
        state = kStateHot;
    }
    // Without a caption record the skin's general look is used, and there are no items to draw.
    const SkinStateDrawInfo& look = caption_ ? caption_->drawInfo : skin_->NcCaption;
    JUXGDI::DrawStateItem(look, state, surface, Part(kPartCaption), *skin_, SkinRect{}, JUXGDI::SkinItemContent{});
    if (!caption_) return;
    for (const auto& item : caption_->items) {
        if (item->flags & kCaptionHidden) continue;
        JUXGDI::SkinItemContent content;
        content.imageIndex = item->imageIndex;
        // The image list and font are borrowed; the item or the skin goes on owning them.
        content.imageList = item->images.get();
        content.font = item->font ? item->font.get() : skin_->GenNormalHeavy.get();
        // Text that is too long ends in an ellipsis, and an ampersand is drawn as it is.
        content.format = DT_END_ELLIPSIS | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER;
        content.text = item->text;
        // The insets of the content's frame are taken off the item's rectangle before its
        // background is drawn, so the background is smaller than the area PartAt reacts to.
        const SkinRect inner = item->rect.Deflate(JUXGDI::SkinFrameContentInsets(item->content.bk.frame));
        JUXGDI::DrawStateItem(item->background, item->state, surface, inner, *skin_, SkinRect{}, content);
    }
}

// The entry for a partial repaint: bits for parts the window doesn't have are dropped first, so
// callers may pass a wide mask.
void CJuxWcNc::PaintParts(uint32_t mask, SkinPaintSurface& surface) {
    mask &= geometry_.mask;
    if (mask == 0 || skin_ == nullptr) return;
    // Holds for everything below, so nothing is drawn outside the window's shape.
    SkinClipScope clip(surface, shape_.Context());
    if (mask & kMaskFrameParts) PaintFrame(surface);
    if (mask & PartBit(kPartCaption)) PaintCaption(surface);
    PaintBars(mask, surface);
}

void CJuxWcNc::PaintBackground(SkinPaintSurface& surface) {
    if (skin_ == nullptr) return;
    // The surface is in client coordinates; window coordinates move by the client's origin.
    const int32_t toClientX = -Part(kPartClient).left, toClientY = -Part(kPartClient).top;
    // The client part moved to (0,0), with its size unchanged.
    const SkinRect target{0, 0, Part(kPartClient).Width(), Part(kPartClient).Height()};
    const SkinBkDrawInfo* own = BackgroundOf(m_hWnd);
    // 1. A shaped child without frame parts: the corners outside its frame show what lies beneath.
    if ((style_ & WS_CHILD) && !(geometry_.mask & kMaskFrameParts) && shape_.kind == 1 && own != nullptr &&
        own->frame.kind != JUXGDI::SKIN_FRAME_NONE) {
        SkinRect inside = target.Deflate(JUXGDI::SkinFrameContentInsets(own->frame));
        // Insets larger than the client leave no inside. Collapsing it to the top left corner
        // gives the second strip the whole client: a 5 by 5 client with insets 2,3,4,5 yields
        // 0,0,5,5 there, while the other three are empty.
        if (inside.IsEmpty()) inside = SkinRect{target.left, target.top, target.left, target.top};
        // Unlike those in PaintFrame, these strips don't overlap. A 100 by 40 client with insets
        // 2,3,4,5 has the inside 2,3,96,35, so the left strip is 0,3,2,35 and the right one
        // 96,3,100,35.
        const SkinRect strips[4] = {
            {target.left, target.top, target.right, inside.top},
            {target.left, inside.bottom, target.right, target.bottom},
            {target.left, inside.top, inside.left, inside.bottom},
            {inside.right, inside.top, target.right, inside.bottom},
        };
        for (const SkinRect& strip : strips) {
            if (strip.IsEmpty()) continue;
            SkinClipScope clipStrip(surface, SkinPaintContext::FromRect(strip));
            PaintAncestorBackground(m_hWnd, skin_, surface, toClientX, toClientY);
        }
    }
    // 2. The walk up through transparent backgrounds.
    HWND w = m_hWnd;
    // False on the first round, so the window never sends the paint message below to itself; only
    // an ancestor seen through a transparent background gets it.
    bool sawTransparent = false;
    while (w != nullptr) {
        const SkinBkDrawInfo* bk = BackgroundOf(w);
        if (sawTransparent && (SendMessageW(w, kMsgGetPaintMode, 0, 0) & 0xFF) == 3) {
            RECT client{};
            GetClientRect(w, &client);
            POINT origin{0, 0};
            // Gives the ancestor's client origin in this window's client coordinates, usually
            // negative, as the ancestor starts further up and left.
            MapWindowPoints(w, m_hWnd, &origin, 1);
            // Not used by name, but it must stay in scope until the message returns: it is set up
            // on the surface that the ancestor then paints into.
            JUXGDI::SkinPaintTarget view(surface, -origin.x, -origin.y, SkinRect{0, 0, client.right, client.bottom});
            SendMessageW(w, kMsgPaintSelf, 0, reinterpret_cast<LPARAM>(&surface));
            return;
        }
        const SkinRect area = InnerAreaIn(w, m_hWnd).Offset(toClientX, toClientY);
        // A window that gives no background ends the walk, with the skin's dialog background over
        // its area.
        if (bk == nullptr) {
            JUXGDI::DrawSkinDrawInfo(surface, WithoutFrame(skin_->DialogBkDrawInfo), area);
            return;
        }
        if (bk->kind != JUXGDI::SKIN_BK_TRANSPARENT) {
            // 3. Its own background carries its frame only when the frame parts do not.
            const bool withFrame = w == m_hWnd && !(geometry_.mask & kMaskFrameParts);
            // Leaving the frame out when frame parts exist keeps it from being drawn a second time
            // inside the client, since PaintFrame draws it. An ancestor's frame is always left
            // out.
            JUXGDI::DrawSkinDrawInfo(surface, withFrame ? *bk : WithoutFrame(*bk), area);
            return;
        }
        sawTransparent = true;
        // A transparent top-level window ends the walk with nothing painted. The test also has to
        // come before GetParent, which would return a popup's owner.
        if (!IsChildWindow(w)) return;
        w = GetParent(w);
    }
}

}  // namespace JUX
