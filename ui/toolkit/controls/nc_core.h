// The skinned non-client core CJuxWcNc: the common part of every skinned window object. It owns the
// window's non-client area as the skin draws it: 28 numbered parts (frame, resize edges, caption,
// scroll bars and their pieces, size box, client) computed from the style, the skin's metrics and
// the frame-state record; it answers WM_NCCALCSIZE, WM_NCHITTEST and WM_GETMINMAXINFO from them,
// runs its own scroll bars and caption items, tracks the mouse (hover states, the tooltip, one
// process-wide hover chain) and paints all of it into a paint target when the composition asks.
//
// Model
// - Work is deferred: handlers set update flags; PostDeferredUpdate posts one kMsgDeferredUpdate
//   carrying a sequence number, and only the message with the latest number runs the flags.
//   Update flags: 0x1 geometry (+0x8), 0x2 frame refresh and caption layout, 0x4 shape, 0x8
//   invalidate, 0x10 repaint dirty parts, 0x20 redraw now, 0x100 / 0x200 vertical / horizontal bar.
// - States of a scroll part: idle -> pressed (capture, delay timer 5001) -> repeating (timer 5002)
//   -> released; the thumb: idle -> dragging (live SB_THUMBTRACK) -> released (SB_ENDSCROLL).
// - Part ids: 1 inside margins, 2 thin border, 3 sizing frame, 4-11 edges and corners, 12 caption,
//   13 vertical bar (14-19 its pieces), 20 horizontal bar (21-26), 27 size box, 28 client; ids from
//   0x10000000 are caption items (item id + 0x10000000). Part states: 0 normal, 2 hot, 3 disabled,
//   5 pressed.
// - Threads: GUI thread only; plain counts, no locks. The hover chain's window is process-wide.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/window/window_types.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/tool_tip.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace JUX {

using JUXGDI::CSkinData;
using JUXGDI::SkinBkDrawInfo;
using JUXGDI::SkinPaintSurface;
using JUXGDI::SkinRect;
using JUXGDI::SkinStateDrawInfo;

// ---- Parts -------------------------------------------------------------------------------------------

enum NcPart : int32_t {
    kPartMargins = 1,
    kPartBorder = 2,
    kPartFrame = 3,
    kPartLeft = 4,
    kPartRight = 5,
    kPartBottom = 6,
    kPartBottomLeft = 7,
    kPartBottomRight = 8,
    kPartTop = 9,
    kPartTopLeft = 10,
    kPartTopRight = 11,
    kPartCaption = 12,
    kPartVScroll = 13,  // 14 up arrow, 15 page up, 16 thumb, 17 page down, 18 down arrow, 19 track
    kPartVThumb = 16,
    kPartHScroll = 20,  // 21 left arrow, 22 page left, 23 thumb, 24 page right, 25 right arrow, 26 track
    kPartHThumb = 23,
    kPartSizeBox = 27,
    kPartClient = 28,
};
inline constexpr int32_t kPartCount = 29;  // indexed by id; entry 0 unused
inline constexpr uint32_t kCaptionItemPartBase = 0x10000000u;
constexpr uint32_t PartBit(int32_t id) { return 1u << (id - 1); }
inline constexpr uint32_t kMaskFrameParts = 0x7FE;
inline constexpr uint32_t kMaskEdges = 0x7F8;
inline constexpr uint32_t kMaskVBarParts = 0x7E000;
inline constexpr uint32_t kMaskHBarParts = 0x3F00000;
inline constexpr uint32_t kMaskAll = 0xFFFFFFF;

enum NcPartState : int32_t { kStateNormal = 0, kStateHot = 2, kStateDisabled = 3, kStatePressed = 5 };

// ---- Records -----------------------------------------------------------------------------------------

// A scroll bar's skin look (kMsgSetScrollBarLook / kMsgGetScrollBarLook).
struct ScrollBarLook {
    SkinBkDrawInfo background;
    SkinStateDrawInfo firstButton, secondButton, page, thumb, deadArea;
    JUXGDI::SkinPtr<JUXGDI::CSkinImage> thumbImages;
};

// Pieces of a bar in order: first arrow, page before, thumb, page after, second arrow, track
// without thumb; valid bits 0x1 ... 0x20 in that order.
struct ScrollBarGeometry {
    SkinRect bar;
    SkinRect parts[6];
    int32_t states[6] = {};
    uint32_t valid = 0;
    int32_t arrow = 0;   // each arrow's length
    int32_t track = 0;   // between the arrows
    int32_t thumb = 0;   // 0 without a thumb
    int32_t offset = 0;  // thumb offset in the track (the page-before length)
    bool disabled = false;
};

// Lays a bar out from its scroll information (see nc_scroll.cpp for the rules). `geometry` brings
// the part states in and takes the result; the scroll-bar control shares it.
void CalcScrollBarGeometry(ScrollBarGeometry* geometry, bool vertical, const CSkinData& skin, const SkinRect& bar,
                           const SCROLLBARINFO& barInfo, const SCROLLINFO& scrollInfo, bool tracking,
                           int32_t trackedOffset);

// The shape of a window: its rectangle (kind 0) or a rectangle shaped by a draw info's frame (1).
struct ShapeRecord {
    int32_t kind = 0;
    SkinBkDrawInfo drawInfo;
    SkinRect rect;
    JUXGDI::SkinPaintContext Context() const;
    // Inside the rectangle and, for a shaped record, where the frame's mask covers the point.
    bool Contains(int32_t x, int32_t y) const;
};

// Caption items (and the definitions kMsgSetCaptionItems / kMsgReplaceCaptionItem take, the same
// fields in the same order; a copy leaves the content draw info and the layout rectangle alone).
enum CaptionItemFlag : uint32_t {
    kCaptionKindMask = 0xF,
    kCaptionHidden = 0x100,
    kCaptionReportsCursor = 0x200,
    kCaptionWidthFollowsContent = 0x400,
    kCaptionVTop = 0x1000,
    kCaptionVCenter = 0x2000,
    kCaptionVBottom = 0x3000,
    kCaptionVMask = 0xF000,
};
inline constexpr uint32_t kCaptionSysMenu = 0x10000001u;
inline constexpr uint32_t kCaptionTitle = 0x10000002u;
inline constexpr uint32_t kCaptionMinimize = 0x10000004u;
inline constexpr uint32_t kCaptionMaximize = 0x10000005u;
inline constexpr uint32_t kCaptionRestore = 0x10000006u;
inline constexpr uint32_t kCaptionClose = 0x10000007u;
inline constexpr uint32_t kCaptionPredefinedEnd = 0x10000008u;

struct CaptionItem {
    uint32_t id = 0;
    uint32_t flags = 0;
    JUXGDI::SkinPtr<JUXGDI::SkinGdiObject> font;
    std::u16string text;
    std::u16string toolTip;
    SkinStateDrawInfo background;
    JUXGDI::SkinDrawInfo content;
    JUXGDI::SkinPtr<JUXGDI::CSkinImage> images;
    int32_t imageIndex = -1;
    UINT textFormat = 15;
    int32_t state = 0;
    int32_t weight = 0;
    int32_t minWidth = 0;
    int32_t maxWidth = 0;
    RECT margins{};
    SkinRect rect;
    UINT command = 0;
    WPARAM commandWParam = 0;
    LPARAM commandLParam = 0;
};
struct CaptionDefinition {
    uint32_t unused = 0;
    SkinStateDrawInfo drawInfo;
    std::vector<const CaptionItem*> items;
};
struct CaptionRecord {
    SkinStateDrawInfo drawInfo;
    std::vector<std::shared_ptr<CaptionItem>> items;
};
// kMsgDescribeCaptionItem fills it; texts only where a buffer and a capacity are given, cut to fit.
struct CaptionItemDescription {
    uint32_t id = 0;
    uint32_t flags = 0;
    RECT rect{};
    WCHAR* text = nullptr;
    uint32_t textCapacity = 0;
    WCHAR* toolTip = nullptr;
    uint32_t toolTipCapacity = 0;
    UINT command = 0;
    WPARAM commandWParam = 0;
    LPARAM commandLParam = 0;
};

// What the geometry is computed from.
struct NcGeometryInput {
    DWORD style = 0;
    DWORD exStyle = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t options = 0;
    RECT margins{};
    SkinRect inset;  // the frame's content insets
    int32_t captionHeight = 0;
    int32_t frameCorner = 0;
    int32_t vScrollWidth = 0;
    int32_t hScrollHeight = 0;
};
struct NcGeometry {
    uint32_t mask = 0;
    std::array<SkinRect, kPartCount> parts{};
};
// The feature mask of a style (bits as part ids; the client is always there).
uint32_t NcFeatureMask(DWORD style, DWORD exStyle, uint32_t options);
// The part rectangles of a window of that size (window coordinates), bars' pieces not included.
NcGeometry ComputeNcGeometry(const NcGeometryInput& in);
// The hit code of a point (window coordinates), first match wins.
int NcHitTest(const NcGeometry& geometry, const ShapeRecord& shape, uint32_t options, bool hasCaption, POINT point);

// ---- The core ----------------------------------------------------------------------------------------

class CJuxWcNc : public CJuxToolTip {
public:
    CJuxWcNc();
    ~CJuxWcNc() override;

    // Virtual operations of the window object in slot order (GetHwnd comes from the tooltip part).
    virtual LRESULT CallBaseProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual LRESULT DefaultProcessing() = 0;
    virtual uint32_t GetTraits() = 0;
    // Moves a bar's position and tells the window (nothing when unchanged).
    virtual void SetScrollPos(int code, int position, bool vertical);

    // Before the control's own handling; true when the result stands.
    bool HandleMessage(UINT message, WPARAM wParam, HWND window, LPARAM lParam, LRESULT* result);
    // After the control's own handling.
    void AfterMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // Posts kMsgDeferredUpdate when pending flags hold a bit not yet announced.
    void PostDeferredUpdate();
    // Non-client parts (of `mask`, restricted to the valid ones) into a surface in window coordinates.
    void PaintParts(uint32_t mask, SkinPaintSurface& surface);
    // The window's background into a surface in client coordinates.
    void PaintBackground(SkinPaintSurface& surface);

    // Redraw suspension for controls that rebuild many children.
    void SuspendRedraw();
    void ResumeRedraw();

    // Views for the class procedures, printing and tests.
    HWND Window() const { return m_hWnd; }
    const NcGeometry& Geometry() const { return geometry_; }
    const SkinRect& Part(int32_t id) const { return geometry_.parts[static_cast<size_t>(id)]; }
    int32_t PartState(int32_t id) const { return states_[static_cast<size_t>(id)]; }
    const SkinFrameState& FrameState() const { return frameState_; }
    const ShapeRecord& Shape() const { return shape_; }
    const CaptionRecord* Caption() const { return caption_.get(); }
    int32_t CaptionHeight() const { return captionHeight_; }
    const ScrollBarGeometry& Bar(bool vertical) const { return vertical ? vBar_ : hBar_; }
    uint32_t PendingUpdate() const { return pendingUpdate_; }
    uint32_t UpdateSequence() const { return sequence_; }
    uint32_t PaintModeOverride() const { return paintMode_; }
    CSkinData* Skin() const { return skin_; }
    SkinRect ClientPart() const { return Part(kPartClient); }
    // The process-wide hover window.
    static HWND HoverWindow();

protected:
    HWND m_hWnd = nullptr;

private:
    // nc_core.cpp
    void OnNcCreate(const CREATESTRUCTW* create);
    void RefreshStyles();
    void ApplyStyle(DWORD style);
    void ApplyExStyle(DWORD exStyle);
    void LoadSkin();
    void LoadFrameState();
    void RecomputeGeometry();
    void RecomputeShape();
    NcGeometryInput GeometryInput(int32_t width, int32_t height);
    SkinRect FrameInset();
    void OnNcCalcSize(WPARAM wParam, LPARAM lParam);
    void OnGetMinMaxInfo(MINMAXINFO* info);
    void RunDeferredUpdate();
    void OnWindowPosChanged(const WINDOWPOS* pos);
    void SetUpdate(uint32_t flags) { pendingUpdate_ |= flags; }
    void SetShape(const ShapeRecord* shape);
    void ShapeFromBackground();
    // nc_mouse.cpp
    uint32_t PartAt(POINT point);
    bool OnClientMouseMove(WPARAM keys, POINT client);
    void OnNcMouseMove(POINT screen);
    bool OnNcPress(int hit);
    bool OnRelease();
    void SetHovered(uint32_t part);
    void SetPartState(uint32_t part, int32_t state);
    void DirtyPart(uint32_t part);
    void HoverChain(bool enter);
    bool PointOverClient(POINT screen);
    // nc_scroll.cpp
    void RecomputeBar(bool vertical, bool tracking);
    void LoadScrollBarLooks();
    void PressScrollPart(uint32_t part);
    void DragThumb(bool vertical);
    void MovePressedScrollPart();
    void ReleaseScrollPart();
    void ScrollAction(uint32_t part);
    bool OnScrollTimer(UINT_PTR id);
    void StartTimer(UINT_PTR id);
    void StopTimers();
    bool ScrollToEnd(int bar, int code);
    void PaintBars(uint32_t mask, SkinPaintSurface& surface);
    // nc_caption.cpp
    LRESULT SetCaptionItems(const CaptionDefinition* definition);
    LRESULT ReplaceCaptionItem(uint32_t id, const CaptionItem* definition);
    LRESULT DescribeCaptionItem(WPARAM index, CaptionItemDescription* description);
    LRESULT SetCaptionItemText(uint32_t id, const WCHAR* text);
    CaptionItem* FindCaptionItem(uint32_t id);
    void MeasureCaptionItem(CaptionItem& item);
    void LayoutCaption();
    void ApplyCaptionVisibility();
    bool ReleaseCaptionItem(uint32_t part);
    void RepaintCaption();
    void PaintCaption(SkinPaintSurface& surface);
    // nc_paint.cpp
    void PaintFrame(SkinPaintSurface& surface);

    DWORD style_ = 0;
    DWORD exStyle_ = 0;
    uint32_t sequence_ = 0;
    uint32_t pendingUpdate_ = 0;
    uint32_t announcedUpdate_ = 0;
    uint32_t dirtyParts_ = 0;
    int32_t variant_ = -1;
    CSkinData* skin_ = nullptr;
    uint32_t paintMode_ = 0;
    NcGeometry geometry_;
    SkinFrameState frameState_;
    ScrollBarLook vLook_, hLook_;
    ScrollBarGeometry vBar_, hBar_;
    bool mouseInClient_ = false;
    bool mouseInNc_ = false;
    bool mouseWheel_ = false;
    bool delayTimer_ = false;
    bool repeatTimer_ = false;
    int32_t dragStart_ = 0;
    int32_t dragAnchor_ = 0;
    int32_t dragOffset_ = 0;
    uint32_t hovered_ = 0;
    uint32_t pressed_ = 0;
    POINT cursor_{0, 0};
    std::unique_ptr<CaptionRecord> caption_;
    int32_t captionMinWidth_ = 0;
    int32_t captionHeight_ = 0;
    ShapeRecord shape_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    POINT position_{0, 0};
    std::array<int32_t, kPartCount> states_{};
    int32_t redrawSuspensions_ = 0;
    bool redrawSuspended_ = false;
};

// The window object behind a skinned window (null for other windows), for printing and tests.
CJuxWcNc* FindSkinnedWindow(HWND window);

}  // namespace JUX
