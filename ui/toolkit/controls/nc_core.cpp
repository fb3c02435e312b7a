// The non-client core: geometry, shape, hit test, the message table, deferred updates and style
// changes. Mouse handling is in nc_mouse.cpp, scroll bars in nc_scroll.cpp, caption items in
// nc_caption.cpp, painting in nc_paint.cpp.
#include "ui/toolkit/controls/nc_core.h"

#include <algorithm>

#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "platform/process/resource.h"
#include "ui/toolkit/controls/theme_api.h"
#include "ui/toolkit/dialogs/window_utilities.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace JUX {

namespace {

SkinRect FromRect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }
RECT ToRect(const SkinRect& r) { return {r.left, r.top, r.right, r.bottom}; }
// Turns a rectangle with crossed edges into an empty one at its left and top: left 8 and right 5
// become 8 and 8.
SkinRect Normalised(SkinRect r) {
    r.right = std::max(r.right, r.left);
    r.bottom = std::max(r.bottom, r.top);
    return r;
}
UINT HoverMouseWheelMessage() {
    static const UINT message = RegisterWindowMessageW(u"JUX_VESKU_HoverMouseWheel");
    return message;
}

}  // namespace

// A shape of kind 1 follows its frame's drawing; other kinds fill the plain rectangle.
JUXGDI::SkinPaintContext ShapeRecord::Context() const {
    if (kind == 1) return JUXGDI::SkinPaintContext::FromFrame(drawInfo.frame, rect);
    return JUXGDI::SkinPaintContext::FromRect(rect);
}

bool ShapeRecord::Contains(int32_t x, int32_t y) const {
    if (!rect.Contains(x, y)) return false;
    if (kind != 1) return true;
    // A point in the rectangle still counts as outside where the frame has no coverage.
    return Context().CoverageAt(x, y) != 0;
}

// ---- Geometry ----------------------------------------------------------------------------------------

uint32_t NcFeatureMask(DWORD style, DWORD exStyle, uint32_t options) {
    // Each bit stands for a part: 0x1 margins, 0x2 border, 0x4 frame, 0x800 caption, 0x1000 and
    // 0x80000 the vertical and horizontal bars. The client is present for every style.
    uint32_t mask = PartBit(kPartClient);
    if (style & WS_CHILD) {
        // A child gets a frame or a border but no caption or sizing edges, and a frame takes the
        // place of the border.
        if ((style & WS_DLGFRAME) || (exStyle & WS_EX_CLIENTEDGE)) {
            mask |= 0x4;
        } else if (style & WS_BORDER) {
            mask |= 0x2;
        }
    } else {
        if (options & kFrameMarginsApply) mask |= 0x1;
        // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so both bits have to be compared;
        // WS_DLGFRAME alone means a frame without a caption.
        if ((style & WS_CAPTION) == WS_CAPTION || (exStyle & WS_EX_TOOLWINDOW)) {
            mask |= 0x804;
        } else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) {
            mask |= 0x4;
        }
        // 0x7FC is the frame bit 0x4 plus the eight bits of edges and corners.
        if (style & WS_THICKFRAME) mask |= 0x7FC;
        if ((style & WS_BORDER) && !(mask & 0x4)) mask |= 0x2;
    }
    if ((style & WS_VSCROLL) && (style & WS_HSCROLL)) {
        mask |= 0x4081000;
    } else if (style & WS_VSCROLL) {
        mask |= 0x1000;
    } else if (style & WS_HSCROLL) {
        mask |= 0x80000;
    }
    return mask;
}

// Works from the outside inwards: margins, frame, caption, horizontal bar and vertical bar each
// cut their strip from `client`, and what remains is the client. The order of the steps therefore
// decides which part gets a shared corner. It depends on the input alone, so it can also be asked
// about a window size that does not exist.
NcGeometry ComputeNcGeometry(const NcGeometryInput& in) {
    NcGeometry g;
    g.mask = NcFeatureMask(in.style, in.exStyle, in.options);
    auto& p = g.parts;
    SkinRect client{0, 0, in.width, in.height};
    if (g.mask & 0x1) {
        client = client.Deflate(FromRect(in.margins));
        p[kPartMargins] = Normalised(client);
    }
    if (g.mask & kMaskFrameParts) {
        const SkinRect frame = Normalised(client);
        p[(g.mask & 0x4) ? kPartFrame : kPartBorder] = frame;
        client = client.Deflate(in.inset);
        if (g.mask & kMaskEdges) {
            const int32_t h = in.captionHeight;
            const int32_t c = in.frameCorner;
            const SkinRect& s = in.inset;
            const int32_t L = frame.left, T = frame.top, R = frame.right, B = frame.bottom;
            // The top corners span the caption's height and the bottom ones the frame corner, each
            // plus the inset. For 200 by 100 with insets of 4, caption 20 and corner 8, the top
            // left is 0, 0, 24, 24, the bottom left 0, 88, 12, 100, and the left edge runs from 24
            // to 88.
            p[kPartTopLeft] = {L, T, L + h + s.left, T + h + s.top};
            p[kPartTopRight] = {R - h - s.right, T, R, T + h + s.top};
            p[kPartBottomLeft] = {L, B - c - s.bottom, L + c + s.left, B};
            p[kPartBottomRight] = {R - c - s.right, B - c - s.bottom, R, B};
            p[kPartTop] = {p[kPartTopLeft].right, T, p[kPartTopRight].left, T + s.top};
            p[kPartBottom] = {p[kPartBottomLeft].right, B - s.bottom, p[kPartBottomRight].left, B};
            p[kPartLeft] = {L, p[kPartTopLeft].bottom, L + s.left, p[kPartBottomLeft].top};
            p[kPartRight] = {R - s.right, p[kPartTopRight].bottom, R, p[kPartBottomRight].top};
        }
    }
    if (g.mask & PartBit(kPartCaption)) {
        p[kPartCaption] = {client.left, client.top, client.right, client.top + in.captionHeight};
        client.top += in.captionHeight;
    }
    if (g.mask & PartBit(kPartHScroll)) {
        p[kPartHScroll] = {client.left, client.bottom - in.hScrollHeight, client.right, client.bottom};
        client.bottom -= in.hScrollHeight;
    }
    if (g.mask & PartBit(kPartVScroll)) {
        const bool left = (in.exStyle & WS_EX_LEFTSCROLLBAR) != 0;
        if (left) {
            p[kPartVScroll] = {client.left, client.top, client.left + in.vScrollWidth, client.bottom};
            client.left += in.vScrollWidth;
        } else {
            p[kPartVScroll] = {client.right - in.vScrollWidth, client.top, client.right, client.bottom};
            client.right -= in.vScrollWidth;
        }
        if (g.mask & PartBit(kPartHScroll)) {
            // The horizontal bar was cut at full width, so it gives up the column under the
            // vertical bar, and that corner becomes the size box. A 100 by 80 area with bars of 16
            // ends with a client of 84 by 64 and a size box at 84, 64, 100, 80.
            SkinRect& h = p[kPartHScroll];
            if (left) {
                h.left += in.vScrollWidth;
                p[kPartSizeBox] = {h.left - in.vScrollWidth, h.top, h.left, h.bottom};
            } else {
                h.right -= in.vScrollWidth;
                p[kPartSizeBox] = {h.right, h.top, h.right + in.vScrollWidth, h.bottom};
            }
        }
    }
    p[kPartClient] = client;
    // In a window smaller than its frame and bars the subtractions cross over; such parts become
    // empty instead of having negative sizes.
    for (SkinRect& r : p) r = Normalised(r);
    return g;
}

// Takes a point relative to the window and returns the code of the first part that holds it.
// Points outside the shape are passed through to what lies below.
int NcHitTest(const NcGeometry& g, const ShapeRecord& shape, uint32_t options, bool hasCaption, POINT pt) {
    if (!shape.Contains(pt.x, pt.y)) return HTTRANSPARENT;
    auto in = [&](int32_t id) {
        return (g.mask & PartBit(id)) && g.parts[static_cast<size_t>(id)].Contains(pt.x, pt.y);
    };
    if (in(kPartClient)) {
        if (options & kFrameClientIsCaption) return HTCAPTION;
        if (options & kFrameClientTransparent) return HTTRANSPARENT;
        return HTCLIENT;
    }
    if (in(kPartVScroll)) return 7;  // HTVSCROLL
    if (in(kPartHScroll)) return 6;  // HTHSCROLL
    if (in(kPartBorder)) return HTBORDER;
    struct Edge {
        int32_t part;
        int code;
        // The option that stops this edge from sizing; 0 means that nothing does.
        uint32_t suppressedBy;
    };
    static constexpr Edge kEdges[] = {
        {kPartTop, HTTOP, kFrameNoSizeTop},
        {kPartCaption, HTCAPTION, 0},
        {kPartTopLeft, HTTOPLEFT, kFrameNoSizeTopLeft},
        {kPartTopRight, HTTOPRIGHT, kFrameNoSizeTopRight},
        {kPartBottomLeft, HTBOTTOMLEFT, kFrameNoSizeBottomLeft},
        {kPartBottomRight, HTBOTTOMRIGHT, kFrameNoSizeBottomRight},
        {kPartBottom, HTBOTTOM, kFrameNoSizeBottom},
        {kPartLeft, HTLEFT, kFrameNoSizeLeft},
        {kPartRight, HTRIGHT, kFrameNoSizeRight},
    };
    // The caption comes before the corners because the top corners reach into it. With insets of 4
    // and a caption of 20, the point 10, 10 lies in both and moves the window, while 2, 2 sizes
    // it.
    for (const Edge& e : kEdges) {
        if (in(e.part) && !(options & e.suppressedBy)) return e.code;
    }
    // Catches points that no edge claimed above the caption's bottom, such as the top edge when
    // its sizing is suppressed, so they still move the window.
    if (hasCaption && pt.y < g.parts[kPartCaption].bottom) return HTCAPTION;
    return HTNOWHERE;
}

// ---- The core ----------------------------------------------------------------------------------------

CJuxWcNc::CJuxWcNc() = default;
CJuxWcNc::~CJuxWcNc() = default;

SkinRect CJuxWcNc::FrameInset() {
    // Works the mask out anew instead of reading geometry_, because geometry_ is itself computed
    // from this inset and may still describe the old style.
    if (!(NcFeatureMask(style_, exStyle_, frameState_.options) & kMaskFrameParts)) return {};
    // Asked for by message, so the window's own answer decides the background; no background or no
    // frame gives an inset of zero.
    const auto* bk = reinterpret_cast<const SkinBkDrawInfo*>(SendMessageW(m_hWnd, kMsgGetBackground, 0, 0));
    if (bk == nullptr || bk->frame.kind == JUXGDI::SKIN_FRAME_NONE) return {};
    return JUXGDI::SkinFrameContentInsets(bk->frame);
}

NcGeometryInput CJuxWcNc::GeometryInput(int32_t width, int32_t height) {
    NcGeometryInput in;
    in.style = style_;
    in.exStyle = exStyle_;
    in.width = width;
    in.height = height;
    in.options = frameState_.options;
    in.margins = frameState_.margins;
    in.inset = FrameInset();
    in.captionHeight = captionHeight_;
    if (skin_ != nullptr) {
        in.frameCorner = skin_->NcFrameCorner;
        in.vScrollWidth = skin_->NcVScrollSize;
        in.hScrollHeight = skin_->NcHScrollSize;
    }
    return in;
}

void CJuxWcNc::RecomputeGeometry() {
    // Kept to tell whether the caption moved or changed size, as the items need a new layout just
    // in that case.
    const SkinRect oldCaption = Part(kPartCaption);
    geometry_ = ComputeNcGeometry(GeometryInput(width_, height_));
    if (!(geometry_.mask & PartBit(kPartCaption))) {
        // Losing the caption frees its items, which ends any pointer given out by kMsgGetCaption
        // or kMsgGetCaptionItem.
        caption_.reset();
    } else if (!(Part(kPartCaption) == oldCaption)) {
        LayoutCaption();
    }
    if (geometry_.mask & PartBit(kPartVScroll)) RecomputeBar(true, false);
    if (geometry_.mask & PartBit(kPartHScroll)) RecomputeBar(false, false);
}

void CJuxWcNc::RecomputeShape() {
    const SkinRect whole{0, 0, width_, height_};
    if (geometry_.mask & 0x1) {
        const RECT& m = frameState_.margins;
        // A window too small for its margins keeps the previous shape rectangle: a width of 10
        // cannot hold margins of 8 and 8. An empty window keeps it as well.
        if (width_ >= m.left + m.right && height_ >= m.top + m.bottom) shape_.rect = whole.Deflate(FromRect(m));
    } else if (width_ > 0 && height_ > 0) {
        shape_.rect = whole;
    }
}

// Takes kind and drawing from the given shape, or derives both from the window's background, then
// the skin's dialog background. The rectangle of a given shape is not taken over, since
// RecomputeShape sets it from the window's size.
void CJuxWcNc::SetShape(const ShapeRecord* shape) {
    if (shape != nullptr) {
        shape_.kind = shape->kind;
        shape_.drawInfo = shape->kind == 1 ? shape->drawInfo : SkinBkDrawInfo{};
    } else {
        const auto* own = reinterpret_cast<const SkinBkDrawInfo*>(SendMessageW(m_hWnd, kMsgGetBackground, 0, 0));
        const SkinBkDrawInfo* source = own != nullptr ? own : (skin_ ? &skin_->DialogBkDrawInfo : nullptr);
        // Just an image frame asks for the test by coverage.
        shape_.kind = source != nullptr && source->frame.kind == JUXGDI::SKIN_FRAME_IMAGE ? 1 : 0;
        shape_.drawInfo = source != nullptr ? *source : SkinBkDrawInfo{};
    }
    RecomputeShape();
}

void CJuxWcNc::ShapeFromBackground() { SetShape(nullptr); }

void CJuxWcNc::LoadFrameState() {
    // Starts from a blank state, so creation parent, modal count and options are lost here;
    // LoadSkin saves them around the call.
    frameState_ = SkinFrameState{};
    if (skin_ == nullptr) return;
    const bool child = (style_ & WS_CHILD) != 0;
    auto toRect = [](const SkinRect& r) { return RECT{r.left, r.top, r.right, r.bottom}; };
    frameState_.margins = toRect(child ? skin_->PPADropshadowSizeChild : skin_->PPAPopupInactiveGap);
    frameState_.shadow = toRect(child ? skin_->PPADropshadowSizeChild : skin_->PPADropshadowSizePopup);
    // Packs four values into one number, lowest byte first: 0x10, 0x20, 0x30 and 0x40 give
    // 0x40302010.
    frameState_.alphas = (skin_->PPADropshadowAlpha & 0xFF) | (skin_->PPABkAlpha & 0xFF) << 8 |
                         (skin_->PPACaptionAlpha & 0xFF) << 16 | (skin_->PPAChildAlpha & 0xFF) << 24;
}

// Margins that apply are never smaller than the shadow they hold.
static void RaiseMarginsToShadow(SkinFrameState* state) {
    if (!(state->options & kFrameMarginsApply)) return;
    state->margins.left = std::max(state->margins.left, state->shadow.left);
    state->margins.top = std::max(state->margins.top, state->shadow.top);
    state->margins.right = std::max(state->margins.right, state->shadow.right);
    state->margins.bottom = std::max(state->margins.bottom, state->shadow.bottom);
}

void CJuxWcNc::LoadSkin() {
    // -1 means that no variant is chosen yet. A child asks its parent, other windows take 0, and
    // an answer other than 0 or 1 counts as 0.
    if (variant_ == -1) {
        HWND parent = (style_ & WS_CHILD) ? GetParent(m_hWnd) : nullptr;
        variant_ = parent != nullptr ? static_cast<int32_t>(SendMessageW(parent, kMsgSkinVariant, 0, 0)) : 0;
        if (variant_ != 0 && variant_ != 1) variant_ = 0;
    }
    skin_ = JUXGDI::GetSkin(variant_);
    // Without a skin the caption keeps the sizes it had.
    if (skin_ != nullptr) {
        captionMinWidth_ = skin_->NcCaptionMinHSize;
        captionHeight_ = skin_->NcCaptionMinVSize;
    }
    const HWND creationParent = frameState_.creationParent;
    const int32_t modalCount = frameState_.modalCount;
    const uint32_t options = frameState_.options;
    LoadFrameState();
    // A reload keeps what the application and the framework set.
    frameState_.creationParent = creationParent;
    frameState_.modalCount = modalCount;
    frameState_.options = options;
    // Has to follow the restored options, because it does nothing unless they say that margins
    // apply. The geometry comes last, as it reads the margins and sizes set above.
    RaiseMarginsToShadow(&frameState_);
    LoadScrollBarLooks();
    RecomputeGeometry();
}

// Updates the cached styles without noting any change. ApplyStyle compares with this cache, so a
// refresh just before it hides differences the refresh has already taken in.
void CJuxWcNc::RefreshStyles() {
    style_ = static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_STYLE));
    exStyle_ = static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_EXSTYLE));
}

// Compares the new style with the cached one and turns the differences into update flags for
// RunDeferredUpdate. A window that becomes visible gets every flag; another change of visibility
// or enabling asks for a repaint.
void CJuxWcNc::ApplyStyle(DWORD style) {
    const DWORD old = style_;
    if (old == style) return;
    const DWORD changed = old ^ style;
    style_ = style;
    if ((style & WS_VISIBLE) && !(old & WS_VISIBLE)) {
        pendingUpdate_ = 0xFFFFFFFFu;
    } else if (changed & (WS_VISIBLE | WS_DISABLED)) {
        SetUpdate(0x8);
    }
    if ((style & WS_VSCROLL) && !(old & WS_VSCROLL)) SetUpdate(0x100);
    if ((style & WS_HSCROLL) && !(old & WS_HSCROLL)) SetUpdate(0x200);
    // 0xCF0000 covers caption, system menu, sizing frame and the minimise and maximise boxes, the
    // styles that can change the parts or the caption items.
    if (changed & 0xCF0000u) SetUpdate(0x1);
    if (caption_) ApplyCaptionVisibility();
}

void CJuxWcNc::ApplyExStyle(DWORD exStyle) {
    if (exStyle == exStyle_) return;
    exStyle_ = exStyle;
    // New geometry (0x1), a repaint (0x8) and both scroll bars (0x300).
    SetUpdate(0x309);
}

void CJuxWcNc::OnNcCreate(const CREATESTRUCTW* create) {
    DisableSystemTheming(m_hWnd);
    // Style and size have to be stored before LoadSkin, which uses them to choose the variant and
    // margins and to compute the geometry.
    style_ = static_cast<DWORD>(create->style);
    exStyle_ = create->dwExStyle;
    width_ = create->cx;
    height_ = create->cy;
    position_ = POINT{create->x, create->y};
    LoadSkin();
    frameState_.creationParent = create->hwndParent;
    // A parent that answers with a frame state handles these messages itself. Its child then drops
    // the clipping styles, in the cache first, so the style change message that follows finds
    // nothing new to apply.
    if ((style_ & WS_CHILD) && create->hwndParent != nullptr &&
        SendMessageW(create->hwndParent, kMsgGetFrameState, 0, 0) != 0) {
        style_ &= ~(WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
        SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(style_));
    }
    pendingUpdate_ = 0xFFFFFFFFu;
    RecomputeShape();
}

// Replaces the proposed window rectangle with the client rectangle. Parts are relative to the
// window, so its origin is added back: 100, 100, 500, 400 with a client of 4, 24, 396, 296 becomes
// 104, 124, 496, 396.
void CJuxWcNc::OnNcCalcSize(WPARAM wParam, LPARAM lParam) {
    RefreshStyles();
    RECT* proposed = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
    width_ = proposed->right - proposed->left;
    height_ = proposed->bottom - proposed->top;
    RecomputeGeometry();
    const SkinRect& client = Part(kPartClient);
    const RECT origin = *proposed;
    proposed->left = origin.left + client.left;
    proposed->top = origin.top + client.top;
    // Keeps the client from ending before it starts when the window is smaller than its frame.
    proposed->right = std::max(origin.left + client.right, proposed->left);
    proposed->bottom = std::max(origin.top + client.bottom, proposed->top);
}

void CJuxWcNc::OnGetMinMaxInfo(MINMAXINFO* info) {
    RECT work{};
    GetMonitorWorkAreaForWindow(m_hWnd, &work);
    const SkinRect inset = FrameInset();
    info->ptMaxSize =
        POINT{work.right - work.left + inset.left + inset.right, work.bottom - work.top + inset.top + inset.bottom};
    // Moves the frame just outside the work area, so the inside fills it. A work area of 1920 by
    // 1040 at 0, 0 with insets of 4 gives 1928 by 1048 at -4, -4.
    info->ptMaxPosition = POINT{work.left - inset.left, work.top - inset.top};
    const bool caption = (geometry_.mask & PartBit(kPartCaption)) != 0;
    info->ptMinTrackSize = POINT{inset.left + inset.right + (caption ? captionMinWidth_ : 0),
                                 inset.top + inset.bottom + (caption ? captionHeight_ : 0)};
}

void CJuxWcNc::PostDeferredUpdate() {
    // Posts when a flag is waiting that the last message did not cover. Adding 0x1 to an announced
    // 0x8 posts a second message with a new sequence number; the first is then ignored on arrival,
    // and the second does both.
    if ((pendingUpdate_ & ~announcedUpdate_) == 0) return;
    ++sequence_;
    announcedUpdate_ = pendingUpdate_;
    PostMessageW(m_hWnd, kMsgDeferredUpdate, sequence_, 0);
}

void CJuxWcNc::RunDeferredUpdate() {
    // Both fields are cleared before the work, so flags raised by the work itself are announced
    // again and not lost.
    announcedUpdate_ = 0;
    uint32_t flags = std::exchange(pendingUpdate_, 0);
    if (flags & 0x2) {
        RefreshFrame(m_hWnd);
        LayoutCaption();
    }
    if (flags & 0x1) {
        RecomputeGeometry();
        // Earlier steps add flags for later ones: geometry asks for a repaint, and the bars and
        // 0x20 ask for 0x10. The checks for 0x8 and 0x10 therefore have to stay last.
        flags |= 0x8;
    }
    if (flags & 0x4) RecomputeShape();
    if (flags & 0x300) {
        uint32_t dirty = 0;
        if (flags & 0x100) {
            RecomputeBar(true, false);
            // Covers 0x2000 to 0x40000, the bits after the vertical bar's own, and 0x4000000,
            // which the feature mask sets when both bars exist. The horizontal mask below likewise
            // runs from 0x100000 to 0x4000000.
            dirty |= 0x407E000;
        }
        if (flags & 0x200) {
            RecomputeBar(false, false);
            dirty |= 0x7F00000;
        }
        dirtyParts_ |= dirty;
        flags |= 0x10;
    }
    if (flags & 0x20) {
        RedrawWindow(m_hWnd, nullptr, nullptr, RDW_ERASENOW | RDW_UPDATENOW | RDW_ALLCHILDREN);
        flags |= 0x10;
    }
    if (flags & 0x8) InvalidateRect(m_hWnd, nullptr, TRUE);
    if (flags & 0x10) {
        if ((dirtyParts_ & geometry_.mask) && IsWindowVisible(m_hWnd)) PostMessageW(m_hWnd, kMsgChildRepaint, 1, 0);
        // Parts that are not in the geometry, or belong to a hidden window, are dropped here
        // without a repaint message.
        dirtyParts_ = 0;
    }
}

void CJuxWcNc::OnWindowPosChanged(const WINDOWPOS* pos) {
    if (pos->flags & SWP_FRAMECHANGED) SetUpdate(0x318);
    // With both flags set neither size nor position changed, for instance when just the stacking
    // order did.
    if ((pos->flags & (SWP_NOSIZE | SWP_NOMOVE)) != (SWP_NOSIZE | SWP_NOMOVE)) {
        bool sized = false;
        if (!(pos->flags & SWP_NOSIZE)) {
            RECT r{};
            GetWindowRect(m_hWnd, &r);
            // Compared before the new size is stored, as the old one is overwritten next.
            sized = r.right - r.left != width_ || r.bottom - r.top != height_;
            width_ = r.right - r.left;
            height_ = r.bottom - r.top;
            RecomputeGeometry();
            RecomputeShape();
            dirtyParts_ = kMaskAll;
            SetUpdate(0x10);
        }
        const bool moved = !(pos->flags & SWP_NOMOVE);
        // A child is repainted after a move as well as a new size; other windows just after a new
        // size.
        if (IsWindowVisible(m_hWnd) && (((style_ & WS_VISIBLE) && sized) || ((style_ & WS_CHILD) && moved))) {
            SetUpdate(0x8);
        }
    }
    SetUpdate(0x300);
}

void CJuxWcNc::SuspendRedraw() {
    // Calls nest, and the outermost one stops drawing. redrawSuspended_ records whether the
    // message was sent, because WM_SETREDRAW with TRUE can show a window that was hidden.
    if (redrawSuspensions_++ == 0 && IsWindowVisible(m_hWnd)) {
        SendMessageW(m_hWnd, WM_SETREDRAW, FALSE, 0);
        redrawSuspended_ = true;
    }
}

void CJuxWcNc::ResumeRedraw() {
    // A resume without a matching suspend is ignored, so the count cannot wrap below zero.
    if (redrawSuspensions_ == 0 || --redrawSuspensions_ != 0) return;
    if (std::exchange(redrawSuspended_, false)) SendMessageW(m_hWnd, WM_SETREDRAW, TRUE, 0);
}

// True ends the message with *result as its answer. False leaves it to further handling, even
// where some work was done here, as for creation, destruction and style changes.
bool CJuxWcNc::HandleMessage(UINT message, WPARAM wParam, HWND /*window*/, LPARAM lParam, LRESULT* result) {
    *result = 0;
    // The number of a registered message is known at run time, so it cannot be a case label below.
    if (message == HoverMouseWheelMessage()) {
        *result = mouseWheel_ ? 1 : 0;
        return true;
    }
    switch (message) {
        case WM_NCCREATE:
            OnNcCreate(reinterpret_cast<const CREATESTRUCTW*>(lParam));
            return false;
        case WM_DESTROY:
            CUITimerService::Instance().StopWindowAnimations(m_hWnd);
            HideToolTip();
            return false;
        case WM_ENABLE:
            RefreshStyles();
            ApplyStyle(wParam ? (style_ & ~WS_DISABLED) : (style_ | WS_DISABLED));
            return false;
        case WM_STYLECHANGED: {
            const auto* change = reinterpret_cast<const STYLESTRUCT*>(lParam);
            // GWL_STYLE and GWL_EXSTYLE are negative, hence the cast of wParam back to a signed
            // number.
            if (static_cast<int>(wParam) == GWL_STYLE) ApplyStyle(change->styleNew);
            if (static_cast<int>(wParam) == GWL_EXSTYLE) ApplyExStyle(change->styleNew);
            return false;
        }
        case WM_NCCALCSIZE:
            OnNcCalcSize(wParam, lParam);
            return true;
        case WM_NCHITTEST: {
            RECT r{};
            GetWindowRect(m_hWnd, &r);
            // The macros keep the sign, which matters on a monitor left of or above the primary
            // one.
            const POINT pt{GET_X_LPARAM(lParam) - r.left, GET_Y_LPARAM(lParam) - r.top};
            *result = NcHitTest(geometry_, shape_, frameState_.options,
                                caption_ != nullptr || (geometry_.mask & PartBit(kPartCaption)), pt);
            return true;
        }
        case WM_GETMINMAXINFO:
            OnGetMinMaxInfo(reinterpret_cast<MINMAXINFO*>(lParam));
            return true;
        case WM_NCMOUSEMOVE:
            OnNcMouseMove(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            return false;
        case WM_NCLBUTTONDOWN:
        case WM_NCLBUTTONDBLCLK: {
            RECT r{};
            GetWindowRect(m_hWnd, &r);
            // Kept relative to the window; releasing a caption item later reads this point.
            cursor_ = POINT{GET_X_LPARAM(lParam) - r.left, GET_Y_LPARAM(lParam) - r.top};
            return OnNcPress(static_cast<int>(wParam));
        }
        case WM_MOUSEMOVE:
            return OnClientMouseMove(wParam, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        case WM_LBUTTONUP:
            return OnRelease();
        case WM_TIMER:
            return OnScrollTimer(static_cast<UINT_PTR>(wParam));
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC: {
            HWND control = reinterpret_cast<HWND>(lParam);
            if (control == nullptr || control == m_hWnd) return false;
            ReflectedMessage record{message, wParam, lParam, 0};
            // The control is asked for its own colours first. An answer of 0 leaves the message to
            // the usual handling; otherwise the control's result is in the record.
            if (SendMessageW(control, kMsgReflect, 0, reinterpret_cast<LPARAM>(&record)) == 0) return false;
            *result = record.result;
            return true;
        }
        case WM_NCMOUSEHOVER: {
            if (wParam != 0) return false;
            TRACKMOUSEEVENT track{sizeof track, TME_NONCLIENT | TME_HOVER | TME_LEAVE, m_hWnd, 0};
            // One tracking request yields one hover message, so it is renewed for the next.
            TrackMouseEvent(&track);
            SendMessageW(m_hWnd, kMsgMouseHoverNc, 0, MAKELPARAM(cursor_.x, cursor_.y));
            return true;
        }
        case WM_MOUSEHOVER: {
            TRACKMOUSEEVENT track{sizeof track, TME_HOVER | TME_LEAVE, m_hWnd, 0};
            TrackMouseEvent(&track);
            POINT screen{};
            GetCursorPos(&screen);
            if (GetCapture() == m_hWnd && !PointOverClient(screen)) {
                HideToolTip();
            } else {
                ShowToolTip(screen);
            }
            return true;
        }
        case WM_NCMOUSELEAVE:
            mouseInNc_ = false;
            SendMessageW(m_hWnd, kMsgMouseLeaveNc, 0, 0);
            // The hover chain ends once the mouse is in neither area; passing from the frame into
            // the client does not end it.
            if (!mouseInClient_) HoverChain(false);
            if (hovered_ != 0 && hovered_ != static_cast<uint32_t>(kPartClient)) {
                // Caption items have part numbers beyond the part table, so 0 stands in to keep
                // the lookup in range. An ordinary part that is not hot, such as a pressed one,
                // keeps its state.
                if (PartState(static_cast<int32_t>(hovered_ < kPartCount ? hovered_ : 0)) == kStateHot ||
                    hovered_ >= kCaptionItemPartBase) {
                    SetPartState(hovered_, kStateNormal);
                }
            }
            hovered_ = 0;
            return false;
        case WM_MOUSELEAVE:
            mouseInClient_ = false;
            HideToolTip();
            SendMessageW(m_hWnd, kMsgMouseLeaveClient, 0, 0);
            if (!mouseInNc_) HoverChain(false);
            return true;
        case WM_CAPTURECHANGED:
            if (reinterpret_cast<HWND>(lParam) != m_hWnd) HideToolTip();
            return false;
        case kMsgSetSkinFlag:
            mouseWheel_ = wParam != 0;
            return true;
        case kMsgRepaintSkin:
            InvalidateRect(m_hWnd, nullptr, TRUE);
            dirtyParts_ = 0;
            return true;
        case kMsgClose:
            // The window may be gone after this call, so the case returns at once without touching
            // a member.
            DestroyWindow(wParam != 0 ? reinterpret_cast<HWND>(wParam) : m_hWnd);
            return true;
        case kMsgSetPaintMode:
            paintMode_ = static_cast<uint32_t>(wParam);
            SetUpdate(0x8);
            return true;
        case kMsgGetPaintMode:
            *result = paintMode_;
            return true;
        case kMsgDeferredUpdate:
            if (static_cast<uint32_t>(wParam) == sequence_) RunDeferredUpdate();
            return true;
        case kMsgAddUpdateFlags:
            if (lParam != 0) {
                // Forwards the flags with an lParam of 0, so the receiving window adds them itself
                // and does not pass them on.
                PostMessageW(reinterpret_cast<HWND>(lParam), kMsgAddUpdateFlags, wParam, 0);
            } else {
                SetUpdate(static_cast<uint32_t>(wParam));
            }
            return true;
        case kMsgContentSize: {
            if (lParam == 0) {
                *result = -1;
                return true;
            }
            // Lays out a sample window of 300 by 300 and reports what the frame takes from it: a
            // client of 292 by 272 gives 8 and 28.
            const NcGeometry g = ComputeNcGeometry(GeometryInput(300, 300));
            auto* size = reinterpret_cast<SIZE*>(lParam);
            size->cx = 300 - g.parts[kPartClient].Width();
            size->cy = 300 - g.parts[kPartClient].Height();
            return true;
        }
        case kMsgInnerArea: {
            SkinRect inner{0, 0, width_, height_};
            if (geometry_.mask & 0x1) inner = inner.Deflate(FromRect(frameState_.margins));
            if (geometry_.mask & PartBit(kPartCaption)) inner.top = Part(kPartCaption).bottom;
            if (lParam != 0) *reinterpret_cast<RECT*>(lParam) = ToRect(Normalised(inner));
            return true;
        }
        case kMsgSetFrameState:
            if (lParam != 0) {
                frameState_ = *reinterpret_cast<const SkinFrameState*>(lParam);
            } else {
                LoadFrameState();
            }
            // The margins have to be raised before the geometry and the shape are computed from
            // them.
            RaiseMarginsToShadow(&frameState_);
            RecomputeGeometry();
            RecomputeShape();
            RefreshFrame(m_hWnd);
            SetUpdate(0x8);
            return true;
        case kMsgGetFrameState:
            *result = reinterpret_cast<LRESULT>(&frameState_);
            return true;
        case kMsgSetScrollBarLook:
            if (wParam > 1) return false;
            if (lParam == 0) {
                *result = -1;
                return true;
            }
            (wParam == 1 ? vLook_ : hLook_) = *reinterpret_cast<const ScrollBarLook*>(lParam);
            SetUpdate(0x0A);
            return true;
        case kMsgGetScrollBarLook:
            if (wParam > 1) return false;
            *result = reinterpret_cast<LRESULT>(wParam == 1 ? &vLook_ : &hLook_);
            return true;
        case kMsgSetShape:
            SetShape(reinterpret_cast<const ShapeRecord*>(lParam));
            return true;
        case kMsgGetShape:
            *result = reinterpret_cast<LRESULT>(&shape_);
            return true;
        case kMsgSetToolTipText: {
            std::u16string text;
            // A value that fits in 16 bits is the id of a string resource; a larger one points to
            // the text.
            if (lParam != 0 && (static_cast<uintptr_t>(lParam) >> 16) == 0) {
                const WCHAR* direct = nullptr;
                // With a buffer size of 0, LoadStringW returns a pointer into the resource itself.
                // That text need not be terminated, so the returned length has to be used.
                const int length = LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(lParam),
                                               reinterpret_cast<LPWSTR>(&direct), 0);
                if (length > 0) text.assign(direct, static_cast<size_t>(length));
            } else if (lParam != 0) {
                text = reinterpret_cast<const WCHAR*>(lParam);
            }
            SetText(text, true);
            return true;
        }
        case kMsgSkinVariant:
            *result = variant_;
            return true;
        case kMsgSetSkinVariant:
            // Just stores the choice; the skin changes with the next kMsgReloadSkin.
            variant_ = static_cast<int32_t>(wParam);
            return true;
        case kMsgReloadSkin:
            LoadSkin();
            SetUpdate(0x0A);
            return true;
        case kMsgSetCaptionItems:
            *result = SetCaptionItems(reinterpret_cast<const CaptionDefinition*>(lParam));
            return true;
        case kMsgGetCaption:
            *result = reinterpret_cast<LRESULT>(caption_.get());
            return true;
        case kMsgReplaceCaptionItem:
            *result = ReplaceCaptionItem(static_cast<uint32_t>(wParam), reinterpret_cast<const CaptionItem*>(lParam));
            return true;
        case kMsgGetCaptionItem:
            *result = reinterpret_cast<LRESULT>(FindCaptionItem(static_cast<uint32_t>(wParam)));
            return true;
        case kMsgDescribeCaptionItem:
            *result = DescribeCaptionItem(wParam, reinterpret_cast<CaptionItemDescription*>(lParam));
            return true;
        case kMsgSetCaptionItemText:
            *result = SetCaptionItemText(static_cast<uint32_t>(wParam), reinterpret_cast<const WCHAR*>(lParam));
            return true;
        case kMsgScrollToEnd:
            return ScrollToEnd(static_cast<int>(wParam), static_cast<int>(lParam));
        default:
            return false;
    }
}

// Does the work that needs a message's effect to be in place already, such as reading the new
// window text or the final size.
void CJuxWcNc::AfterMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            ShapeFromBackground();
            break;
        case WM_MOVE:
            RefreshStyles();
            // The position in WM_MOVE is signed and may be negative.
            position_ = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            if ((style_ & WS_VISIBLE) && IsWindowVisible(m_hWnd)) SetUpdate(0x8);
            break;
        case WM_SIZE:
            // Leaves out the two higher codes, which report that some other window was maximised
            // or restored.
            if (wParam <= SIZE_MAXIMIZED && caption_) {
                ApplyCaptionVisibility();
                RepaintCaption();
            }
            break;
        case WM_SETTEXT:
            if (caption_) {
                if (CaptionItem* title = FindCaptionItem(kCaptionTitle)) {
                    const int length = GetWindowTextLengthW(m_hWnd);
                    // One unit more than the text for the terminator GetWindowTextW writes; the
                    // resize below takes it off again.
                    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
                    GetWindowTextW(m_hWnd, text.data(), length + 1);
                    text.resize(static_cast<size_t>(length));
                    title->text = text;
                    // Measuring has to come before the layout, which uses the new minimum width.
                    MeasureCaptionItem(*title);
                }
                LayoutCaption();
            }
            break;
        case WM_SHOWWINDOW:
            RefreshStyles();
            if (wParam) {
                ApplyStyle(style_ | WS_VISIBLE);
            } else {
                // The cached style already dropped the bit the window still has.
                style_ |= WS_VISIBLE;
                ApplyStyle(style_ & ~WS_VISIBLE);
                HideToolTip();
            }
            break;
        case WM_WINDOWPOSCHANGED:
            OnWindowPosChanged(reinterpret_cast<const WINDOWPOS*>(lParam));
            break;
        case WM_HSCROLL:
            SetUpdate(0x200);
            break;
        case WM_VSCROLL:
            SetUpdate(0x100);
            break;
        case kMsgLayeredRedraw:
            // A wParam of 0 asks for all parts; without a surface nothing is painted.
            if (lParam != 0)
                PaintParts(wParam != 0 ? static_cast<uint32_t>(wParam) : kMaskAll,
                           *reinterpret_cast<SkinPaintSurface*>(lParam));
            break;
        default:
            break;
    }
}

}  // namespace JUX
