// The layout engine: a retained tree that arranges a skinned window's children.
//
// Model
// - What it owns: nothing. A node (`CAlignedWnd`) is a member of the window object that owns it; a
//   container (`CAlignedWndCont`) holds non-owning pointers to its children, in order. Destroying a node
//   takes it out of its parent; destroying a container detaches its children (never deletes them).
// - A pass: CalcSize (minimum and maximum sizes bottom-up), width distribution, height-for-width for
//   nodes whose height depends on their width, height distribution, placement. Only windows whose
//   rectangle changed are moved, without repainting; show and enable calls happen for changed bits only,
//   hidden windows first.
// - Windows: a node that wraps a window (GetHwnd) talks to it only through an ILayoutWindowProtocol:
//   the three layout messages (content size, size limits, height for width) and MoveWindow, ShowWindow,
//   EnableWindow. The real protocol sends them through the windowing layer; tests give a fake.
// - Counters: a node is visible only while its hide counter is 0 and enabled only while its disable
//   counter is 0. Attaching a child to a container passes the container's counters down (the hide
//   counter only when the container has no window of its own); detaching takes them back.
// - Threads: GUI thread only; no locks, no global state.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/window/window_types.h"

namespace JUX {

// Style bits of a layout node.
inline constexpr uint32_t AWS_VISIBLE = 0x1;           // visible (requested)
inline constexpr uint32_t AWS_ENABLED = 0x2;           // enabled (requested)
inline constexpr uint32_t AWS_OWNWINDOW = 0x4;         // children are placed relative to (0,0) of the node's own window
inline constexpr uint32_t AWS_KEEPSPACE = 0x8;         // keeps its space while hidden
inline constexpr uint32_t AWS_COLLAPSE = 0x10;         // keeps its width while hidden, height 0
inline constexpr uint32_t AWS_EXCLUDED = 0x20;         // takes no part in layout at all
inline constexpr uint32_t AWS_ALWAYSENABLED = 0x40;    // reports enabled; its window is never enabled or disabled here
inline constexpr uint32_t AWS_IGNOREMAXHEIGHT = 0x80;  // the window's maximum height is ignored
inline constexpr uint32_t AWS_IGNOREMAXWIDTH = 0x100;  // the window's maximum width is ignored
inline constexpr uint32_t AWS_STRETCHHEIGHT = 0x200;   // a weight-0 node in a vertical stack fills its cell's height
inline constexpr uint32_t AWS_STRETCHWIDTH = 0x400;    // a weight-0 node in a horizontal stack fills its cell's width
inline constexpr uint32_t AWS_HORIZONTAL = 0x10000;    // container: children side by side (else stacked vertically)
inline constexpr uint32_t AWS_GRID = 0x20000;          // container: synchronise the columns of its container children
inline constexpr uint32_t AWS_GRIDROW = 0x40000;       // container child: takes part in its parent's grid
inline constexpr uint32_t AWS_OVERLAY = 0x80000;       // container: every child gets the whole area
inline constexpr uint32_t AWS_TRANSPARENT = 0x100000;  // container: its children are laid out as its parent's
inline constexpr uint32_t AWS_CONTAINER = 0x800000;    // reported in the effective style of containers; never stored
inline constexpr uint32_t AWS_CONTAINERBITS = 0xFF0000;
inline constexpr uint32_t AWS_HALIGN_LEFT = 0x0000000;  // bits 24-27: horizontal alignment in the cell
inline constexpr uint32_t AWS_HALIGN_CENTER = 0x1000000;
inline constexpr uint32_t AWS_HALIGN_RIGHT = 0x2000000;
inline constexpr uint32_t AWS_VALIGN_BOTTOM =
    0x00000000;  // bits 28-31: vertical alignment; 0 (and unknown values) = bottom
inline constexpr uint32_t AWS_VALIGN_TOP = 0x10000000;
inline constexpr uint32_t AWS_VALIGN_CENTER = 0x20000000;

// The size limits a window reports for itself (message kMsgSizeLimits). 0 = unlimited.
struct CAWSizeLimits {
    int32_t minWidth = 0;
    int32_t minHeight = 0;
    int32_t maxWidth = 0;
    int32_t maxHeight = 0;
    uint8_t heightIndependent = 1;
};

// A control's answer to kMsgSizeLimits from the limits it keeps (`record` is the message's lParam):
// recomputed first when stale, and answered whenever a record is given. The layout takes a 0 answer as
// "no limits", so answering 0 right after a recomputation would lose the first pass's fresh limits.
template <class Compute>
LRESULT AnswerSizeLimits(bool& stale, const CAWSizeLimits& limits, LPARAM record, Compute&& compute) {
    if (stale) {
        compute();
        stale = false;
    }
    if (record == 0) return 0;
    *reinterpret_cast<CAWSizeLimits*>(record) = limits;
    return 1;
}

// The size-calculation part of a node, cleared by every CalcSize.
struct CAWSizeCalcData {
    int32_t minWidth = 0, minHeight = 0;
    int32_t maxWidth = 0, maxHeight = 0;  // 0 = unlimited
    int32_t width = 0, height = 0;        // the size the node finally gets
    int32_t cellWidth = 0, cellHeight = 0;
    int32_t gridWidth = 0, gridHeight = 0;    // 0 = not synchronised
    int32_t fixedWidth = 0, fixedHeight = 0;  // content size plus margins
    uint8_t settled = 0;
    uint8_t heightIndependent = 1;
};

inline bool SameLayoutRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// How a node reaches the window it wraps.
class ILayoutWindowProtocol {
public:
    virtual LRESULT SendLayoutMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual void MoveLayoutWindow(HWND window, const RECT& rect) = 0;  // MoveWindow without repainting
    virtual void ShowLayoutWindow(HWND window, bool show) = 0;         // ShowWindow SW_SHOW / SW_HIDE
    virtual void EnableLayoutWindow(HWND window, bool enable) = 0;     // EnableWindow

protected:
    ~ILayoutWindowProtocol() = default;
};

// The protocol over the windowing layer (SendMessageW, MoveWindow, ShowWindow, EnableWindow).
ILayoutWindowProtocol& WindowLayoutProtocol();

class CAlignedWndCont;

class CAlignedWnd {
public:
    // The hide counter starts at 1 when `style` lacks AWS_VISIBLE, the disable counter at 1 when it
    // lacks AWS_ENABLED.
    explicit CAlignedWnd(uint32_t style = AWS_VISIBLE | AWS_ENABLED);
    // Member by member (size data, style, counters, parent pointer, weights, margins, content size,
    // both rectangles). The copy is not listed in the parent's children.
    CAlignedWnd(const CAlignedWnd& other) = default;
    CAlignedWnd& operator=(const CAlignedWnd&) = delete;
    virtual ~CAlignedWnd();

    // Adds `delta` to the hide counter; clears AWS_VISIBLE from `changed` unless the node's visibility
    // flipped (the counter crossed zero). Containers pass the delta on (see CAlignedWndCont).
    virtual void AddHideCount(uint32_t& changed, int32_t delta);
    virtual void AddDisableCount(uint32_t& changed, int32_t delta);
    // The stored style with AWS_VISIBLE cleared while hidden, AWS_ENABLED cleared while disabled,
    // AWS_ENABLED forced by AWS_OWNWINDOW or AWS_ALWAYSENABLED; bits 16-23 only for containers.
    virtual uint32_t GetEffectiveStyle() const;
    // Zeroes `size`, then asks the window (kMsgContentSize).
    virtual void GetContentSize(SIZE& size);
    virtual bool IsContainer() const { return false; }
    virtual void CalcSize();
    // Moves the window to `rect` without repainting; nothing without a window.
    virtual void SetRect(const RECT& rect);
    // Asks the window (kMsgSizeLimits); false (and `limits` untouched) without a window or answer.
    virtual bool GetSizeLimits(CAWSizeLimits& limits);
    // `height` (content height, in/out) for the content `width`: asks the window (kMsgHeightForWidth),
    // then raises the result to at least minimum height minus fixed height.
    virtual void GetHeightForWidth(int32_t& height, int32_t width);
    virtual HWND GetHwnd() const { return nullptr; }
    // Applies changed bits AWS_VISIBLE / AWS_ENABLED to the node's window.
    virtual void ApplyState(uint32_t changed);
    virtual void ApplyStateAll(uint32_t changed) { ApplyState(changed); }
    // A plain node runs CalcSize and gives its rectangle's height; a container runs a layout pass.
    virtual int32_t GetCurrentHeight();

    // Replaces the bits in `mask` (AWS_CONTAINER is never changed) and applies what changed.
    void ModifyStyle(uint32_t mask, uint32_t value);
    // A negative argument keeps that margin.
    void SetMargins(int32_t left, int32_t top, int32_t right, int32_t bottom);
    DWORD GetWindowStyle() const;
    DWORD GetWindowExStyle() const;
    // The nearest ancestor's window.
    HWND GetParentHwnd() const;
    // For a root: stores the rectangle, runs a layout pass and moves the node's own window when the
    // rectangle changed. `height` receives the height the pass used.
    void PlaceInRect(const RECT& rect, int32_t* height = nullptr);
    // The height-for-width update of this node's size data.
    void UpdateHeightForWidth();

    // Visible (hide counter 0 and the node takes part) as layout sees it.
    bool Participates() const;

    uint32_t Style() const { return m_style; }
    int32_t HideCount() const { return m_hideCount; }
    int32_t DisableCount() const { return m_disableCount; }
    CAlignedWndCont* Parent() const { return m_parent; }
    const RECT& Rect() const { return m_rect; }
    const RECT& CellRect() const { return m_cellRect; }
    const CAWSizeCalcData& SizeData() const { return m_calc; }
    CAWSizeCalcData& SizeData() { return m_calc; }
    void SetWindowProtocol(ILayoutWindowProtocol* protocol) { m_protocol = protocol; }
    ILayoutWindowProtocol* WindowProtocol() const { return m_protocol; }

    uint32_t m_hWeight = 0;  // 0 = keeps its minimum width
    uint32_t m_vWeight = 0;  // 0 = keeps its minimum height
    int32_t m_marginLeft = 0, m_marginTop = 0, m_marginRight = 0, m_marginBottom = 0;

protected:
    friend class CAlignedWndCont;
    // CalcSize steps after the clear: fixed size, limits, collapse, clamps.
    void FinishCalcSize();
    // The style word the effective style is computed from (containers add AWS_OWNWINDOW).
    uint32_t EffectiveFrom(uint32_t stored) const;
    void SetStoredRect(const RECT& rect) { m_rect = rect; }

    CAWSizeCalcData m_calc;
    uint32_t m_style;
    int32_t m_disableCount = 0;
    int32_t m_hideCount = 0;
    CAlignedWndCont* m_parent = nullptr;
    // Whether the parent lists this node; a copy is never listed, so it never touches a parent that
    // may be gone by the time the copy is destroyed.
    struct Listed {
        bool value = false;
        Listed() = default;
        Listed(const Listed&) {}
        Listed& operator=(const Listed&) = delete;
    } m_listed;
    SIZE m_content{0, 0};
    RECT m_rect{0, 0, 0, 0};
    RECT m_cellRect{0, 0, 0, 0};
    ILayoutWindowProtocol* m_protocol;
};

class CAlignedWndCont : public CAlignedWnd {
public:
    explicit CAlignedWndCont(uint32_t style = AWS_VISIBLE | AWS_ENABLED);
    // Shares the children: the copy's vector holds the same pointers, which keep their parent.
    CAlignedWndCont(const CAlignedWndCont& other) = default;
    // Detaches the children that still name this container as their parent.
    ~CAlignedWndCont() override;

    void AddHideCount(uint32_t& changed, int32_t delta) override;
    void AddDisableCount(uint32_t& changed, int32_t delta) override;
    uint32_t GetEffectiveStyle() const override;
    bool IsContainer() const override { return true; }
    void CalcSize() override;
    bool GetSizeLimits(CAWSizeLimits& limits) override;
    void GetHeightForWidth(int32_t& height, int32_t width) override;
    void ApplyStateAll(uint32_t changed) override;
    int32_t GetCurrentHeight() override;
    // One weight per grid column; the base container has none (every column weight 0).
    virtual void CollectColumnWidths(std::vector<uint32_t>& weights);

    // Takes the node from its current parent, appends it and passes the counters down.
    void AddChild(CAlignedWnd* node);
    // As AddChild at `index`; an index beyond the child count inserts nothing. Returns the count
    // before the insertion when nothing was inserted, else the index.
    size_t InsertChildAt(size_t index, CAlignedWnd* node);
    void RemoveChild(CAlignedWnd* node);
    void RemoveChildAt(size_t index);
    void DetachAllChildren();
    void DetachAllChildrenRecursive();
    const std::vector<CAlignedWnd*>& Children() const { return m_children; }

    // Width distribution over the children; `available` is the width minus the fixed width.
    void DistributeWidth(int32_t available);
    // Height distribution; `height` receives the height the children use.
    void DistributeHeight(int32_t& height, int32_t available);
    void PlaceChildren();

private:
    // Calls `fn` for every child in order, entering transparent containers in their place.
    template <typename Fn>
    void ForEachChild(Fn&& fn) const;
    // Whether a child takes part here: overlays take every child without AWS_EXCLUDED.
    bool Takes(const CAlignedWnd& child) const;
    void InheritCounts(CAlignedWnd* child, int32_t sign);
    void SyncGrid(size_t columns);
    // Rounds of weighted shares of `available` until none settles a child. Every round starts from the
    // remaining space clamped at zero; `decide` (child, share) sizes one unsettled child and gives the
    // cell it took, or nothing when it settled the child (and charged `available` itself).
    template <typename Decide>
    void ShareRounds(int64_t& available, uint64_t& weightSum, uint32_t CAlignedWnd::*weight, Decide&& decide);
    void DistributeWidthAlong(int64_t available);
    void DistributeHeightAlong(int32_t& height, int64_t available);

    std::vector<CAlignedWnd*> m_children;
};

}  // namespace JUX
