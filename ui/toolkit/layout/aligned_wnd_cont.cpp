// Layout containers: children, counter inheritance, the size calculation with grid synchronisation,
// the width and height distributions and the placement.
//
// Shares along a stack are computed in signed 64-bit arithmetic and every round starts from the
// remaining space clamped at zero: a stack narrower (or lower) than its fixed children must give its
// weighted children nothing, never a wrapped-around size.
#include <algorithm>
#include <numeric>
#include <optional>

#include "ui/toolkit/layout/aligned_wnd.h"

namespace JUX {
namespace {

int32_t AtLeastGrid(int32_t size, int32_t grid) { return grid != 0 ? std::max(size, grid) : size; }

// Horizontal factor (quarters of the free space left of the node): 0 left, 1 centre, 2 right.
int32_t HorizontalFactor(uint32_t style) {
    // The factor multiplies the free space before PlaceChildren divides by 4. With 40 units free,
    // 2 gives 20 (centre) and 4 gives 40 (right).
    switch ((style >> 24) & 0xF) {
        case 1:
            return 2;
        case 2:
            return 4;
        default:
            return 0;
    }
}

// Vertical factor: 1 top, 2 centre, 0 and anything else bottom.
int32_t VerticalFactor(uint32_t style) {
    switch ((style >> 28) & 0xF) {
        case 1:
            return 0;
        case 2:
            return 2;
        default:
            return 4;
    }
}

}  // namespace

CAlignedWndCont::CAlignedWndCont(uint32_t style) : CAlignedWnd(style) {}

CAlignedWndCont::~CAlignedWndCont() { DetachAllChildren(); }

// Visits the children in order, replacing a transparent container by its own children at that
// place, to any depth. The same fn object goes down by reference, so an index or sum the caller
// captures runs on across the nesting. Code that must reach the transparent containers themselves,
// such as the counters, loops over m_children instead.
template <typename Fn>
void CAlignedWndCont::ForEachChild(Fn&& fn) const {
    for (CAlignedWnd* child : m_children) {
        if (child->IsContainer() && (child->GetEffectiveStyle() & AWS_TRANSPARENT)) {
            static_cast<const CAlignedWndCont*>(child)->ForEachChild(fn);
        } else {
            fn(*child);
        }
    }
}

// Each step of a pass asks this, so the same nodes are measured, sized and placed. An overlay
// leaves out excluded children alone: a hidden one is still laid out over the area.
bool CAlignedWndCont::Takes(const CAlignedWnd& child) const {
    if (m_style & AWS_OVERLAY) return (child.GetEffectiveStyle() & AWS_EXCLUDED) == 0;
    return child.Participates();
}

uint32_t CAlignedWndCont::GetEffectiveStyle() const {
    const uint32_t stored = m_style | (GetHwnd() != nullptr ? AWS_OWNWINDOW : 0);
    return EffectiveFrom(stored) | (m_style & (AWS_CONTAINERBITS & ~AWS_CONTAINER)) | AWS_CONTAINER;
}

// Carries the same delta down the subtree, so that a node's hide count is its own plus those of
// its ancestors up to, but not including, the nearest one with a window. InheritCounts relies on
// this when it takes the parent's count back.
void CAlignedWndCont::AddHideCount(uint32_t& changed, int32_t delta) {
    CAlignedWnd::AddHideCount(changed, delta);
    // A window of its own hides the children with it; they keep their counters.
    if (GetEffectiveStyle() & AWS_OWNWINDOW) return;
    for (CAlignedWnd* child : m_children) {
        // In and out: the bit goes in set, and what is left after the call says whether the window
        // state has to follow. A child raised from 1 to 2 stays hidden and needs no call.
        uint32_t childChanged = AWS_VISIBLE;
        child->AddHideCount(childChanged, delta);
        if (childChanged != 0) child->ApplyState(childChanged);
    }
}

void CAlignedWndCont::AddDisableCount(uint32_t& changed, int32_t delta) {
    CAlignedWnd::AddDisableCount(changed, delta);
    for (CAlignedWnd* child : m_children) {
        uint32_t childChanged = AWS_ENABLED;
        child->AddDisableCount(childChanged, delta);
        if (childChanged != 0) child->ApplyState(childChanged);
    }
}

// ---- Children ------------------------------------------------------------------------------------

void CAlignedWndCont::InheritCounts(CAlignedWnd* child, int32_t sign) {
    // Attaching adds the parent's counts (sign 1) and detaching subtracts them (-1). The condition
    // on the own window must match the one in AddHideCount, or a child would keep a count nobody
    // takes back. Both bits are gathered first so that the child gets a single ApplyState.
    uint32_t changed = 0;
    if (m_hideCount != 0 && (GetEffectiveStyle() & AWS_OWNWINDOW) == 0) {
        uint32_t bit = AWS_VISIBLE;
        child->AddHideCount(bit, sign * m_hideCount);
        changed |= bit;
    }
    if (m_disableCount != 0) {
        uint32_t bit = AWS_ENABLED;
        child->AddDisableCount(bit, sign * m_disableCount);
        changed |= bit;
    }
    if (changed != 0) child->ApplyState(changed);
}

void CAlignedWndCont::AddChild(CAlignedWnd* node) {
    // Leaving the old parent first takes back the counts it had passed on; only then are this
    // container's added. m_listed is asked rather than m_parent, since a copied node can name a
    // parent whose list it is not in.
    if (node->m_listed.value) node->m_parent->RemoveChild(node);
    node->m_parent = this;
    node->m_listed.value = true;
    m_children.push_back(node);
    InheritCounts(node, 1);
}

size_t CAlignedWndCont::InsertChildAt(size_t index, CAlignedWnd* node) {
    // Checked before the node leaves its old parent, so a rejected index changes nothing and the
    // unchanged child count is returned.
    if (index > m_children.size()) return m_children.size();
    if (node->m_listed.value) node->m_parent->RemoveChild(node);
    // Removal from this same container shortens the list. With [a, b], moving a to index 2 leaves
    // [b], so the index becomes 1 and the result is [b, a].
    index = std::min(index, m_children.size());
    node->m_parent = this;
    node->m_listed.value = true;
    m_children.insert(m_children.begin() + static_cast<ptrdiff_t>(index), node);
    InheritCounts(node, 1);
    return index;
}

void CAlignedWndCont::RemoveChild(CAlignedWnd* node) {
    auto it = std::find(m_children.begin(), m_children.end(), node);
    if (it != m_children.end()) RemoveChildAt(static_cast<size_t>(it - m_children.begin()));
}

void CAlignedWndCont::RemoveChildAt(size_t index) {
    if (index >= m_children.size()) return;
    CAlignedWnd* node = m_children[index];
    m_children.erase(m_children.begin() + static_cast<ptrdiff_t>(index));
    // A copy's vector shares children it does not own: they stay with their real parent.
    if (node->m_parent != this) return;
    InheritCounts(node, -1);
    node->m_parent = nullptr;
    node->m_listed.value = false;
}

void CAlignedWndCont::DetachAllChildren() {
    std::vector<CAlignedWnd*> children;
    // Swapped out first, so the container lists no children while InheritCounts calls into them.
    children.swap(m_children);
    for (CAlignedWnd* child : children) {
        if (child->m_parent != this) continue;
        InheritCounts(child, -1);
        child->m_parent = nullptr;
        child->m_listed.value = false;
    }
}

void CAlignedWndCont::DetachAllChildrenRecursive() {
    // Depth first: the lists further down have to be emptied before DetachAllChildren forgets the
    // children. Nodes of another parent, as in a copy's list, are not descended into.
    for (CAlignedWnd* child : m_children) {
        if (child->m_parent == this && child->IsContainer()) {
            static_cast<CAlignedWndCont*>(child)->DetachAllChildrenRecursive();
        }
    }
    DetachAllChildren();
}

// ---- Size calculation ---------------------------------------------------------------------------------

void CAlignedWndCont::CollectColumnWidths(std::vector<uint32_t>& weights) { weights.clear(); }

// Measures from the leaves up. Each child fills its own m_calc first and SyncGrid then writes grid
// sizes into rows and cells; the order matters because a container's CalcSize resets its m_calc
// and would wipe them. A single child whose height depends on its width makes the container depend
// on it too.
void CAlignedWndCont::CalcSize() {
    uint8_t heightIndependent = 1;
    if (m_style & AWS_OVERLAY) {
        ForEachChild([&](CAlignedWnd& child) {
            if (!Takes(child)) return;
            child.CalcSize();
            if (child.m_calc.heightIndependent == 0) heightIndependent = 0;
        });
    } else {
        size_t columns = 0;
        bool grid = false;
        ForEachChild([&](CAlignedWnd& child) {
            if (!Takes(child)) return;
            // A child may be a row through this container's grid style or through its own bit; one
            // such child is enough to start the synchronisation. Rows of 2 and 3 cells give 3
            // columns, and a child that is no container counts as 1.
            if ((m_style & AWS_GRID) || (child.GetEffectiveStyle() & AWS_GRIDROW)) {
                grid = true;
                size_t count = 1;
                if (child.IsContainer()) {
                    const auto& row = static_cast<const CAlignedWndCont&>(child);
                    count = 0;
                    row.ForEachChild([&](CAlignedWnd& cell) { count += row.Takes(cell) ? 1 : 0; });
                }
                columns = std::max(columns, count);
            }
            child.CalcSize();
            if (child.m_calc.heightIndependent == 0) heightIndependent = 0;
        });
        if (grid) SyncGrid(columns);
    }
    m_calc = CAWSizeCalcData{};
    m_calc.heightIndependent = heightIndependent;
    FinishCalcSize();
}

void CAlignedWndCont::SyncGrid(size_t columns) {
    std::vector<uint32_t> weights;
    CollectColumnWidths(weights);
    weights.resize(columns, 0);
    std::vector<int32_t> sizes(columns, 0);
    std::vector<CAlignedWndCont*> rows;
    ForEachChild([&](CAlignedWnd& child) {
        if (!Takes(child) || !child.IsContainer()) return;
        if ((m_style & AWS_GRID) || (child.GetEffectiveStyle() & AWS_GRIDROW)) {
            rows.push_back(static_cast<CAlignedWndCont*>(&child));
        }
    });
    int64_t overall = 0;
    // First round over the rows: each column takes the largest minimum found in it. Rows of 30, 50
    // and 40, 20, 10 give 40, 50, 10 and an overall size of 100. The sizes only grow, so the last
    // sum covers every column.
    for (CAlignedWndCont* row : rows) {
        const bool horizontal = (row->m_style & AWS_HORIZONTAL) != 0;
        size_t i = 0;
        row->ForEachChild([&](CAlignedWnd& cell) {
            if (!row->Takes(cell) || i >= columns) return;
            if (horizontal) {
                cell.m_hWeight = weights[i];
                sizes[i] = std::max(sizes[i], cell.m_calc.minWidth);
            } else {
                cell.m_vWeight = weights[i];
                sizes[i] = std::max(sizes[i], cell.m_calc.minHeight);
            }
            ++i;
        });
        overall = std::max(overall, std::accumulate(sizes.begin(), sizes.end(), int64_t{0}));
    }
    // Second round, now that the sizes are final. The row gets the overall size as its own grid
    // size because its minimum was calculated before the columns were known and can be smaller, as
    // for a row with fewer cells.
    for (CAlignedWndCont* row : rows) {
        const bool horizontal = (row->m_style & AWS_HORIZONTAL) != 0;
        (horizontal ? row->m_calc.gridWidth : row->m_calc.gridHeight) = static_cast<int32_t>(overall);
        size_t i = 0;
        row->ForEachChild([&](CAlignedWnd& cell) {
            if (!row->Takes(cell) || i >= columns) return;
            if (horizontal) {
                cell.m_hWeight = weights[i];
                cell.m_calc.gridWidth = sizes[i];
            } else {
                cell.m_vWeight = weights[i];
                cell.m_calc.gridHeight = sizes[i];
            }
            ++i;
        });
    }
}

// Sums along the stack, takes the largest across it, and in an overlay the largest both ways. A
// maximum of 0 means unlimited, so one child without a maximum, or with a weight, lifts the limit
// for the whole axis. Minima 20 and 30 with maxima 40 and 35 give 50 to 75 along a row.
bool CAlignedWndCont::GetSizeLimits(CAWSizeLimits& limits) {
    const bool overlay = (m_style & AWS_OVERLAY) != 0;
    const bool horizontal = !overlay && (m_style & AWS_HORIZONTAL) != 0;
    int64_t minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    bool unlimitedWidth = false, unlimitedHeight = false;
    ForEachChild([&](CAlignedWnd& child) {
        if (!Takes(child)) return;
        const CAWSizeCalcData& d = child.m_calc;
        const int32_t width = overlay ? d.minWidth : std::max(d.minWidth, d.gridWidth);
        const int32_t height = overlay ? d.minHeight : std::max(d.minHeight, d.gridHeight);
        const int32_t extentWidth = d.maxWidth != 0 ? std::max(width, d.maxWidth) : width;
        const int32_t extentHeight = d.maxHeight != 0 ? std::max(height, d.maxHeight) : height;
        if (overlay) {
            minWidth = std::max<int64_t>(minWidth, width);
            minHeight = std::max<int64_t>(minHeight, height);
            maxWidth = std::max<int64_t>(maxWidth, extentWidth);
            maxHeight = std::max<int64_t>(maxHeight, extentHeight);
        } else if (horizontal) {
            minWidth += width;
            minHeight = std::max<int64_t>(minHeight, height);
            maxWidth += extentWidth;
            maxHeight = std::max<int64_t>(maxHeight, extentHeight);
        } else {
            minHeight += height;
            minWidth = std::max<int64_t>(minWidth, width);
            maxHeight += extentHeight;
            maxWidth = std::max<int64_t>(maxWidth, extentWidth);
        }
        if (d.maxWidth == 0 || child.m_hWeight != 0) unlimitedWidth = true;
        if (d.maxHeight == 0 || child.m_vWeight != 0) unlimitedHeight = true;
    });
    limits.minWidth = static_cast<int32_t>(minWidth);
    limits.minHeight = static_cast<int32_t>(minHeight);
    limits.maxWidth = unlimitedWidth ? 0 : static_cast<int32_t>(maxWidth);
    limits.maxHeight = unlimitedHeight ? 0 : static_cast<int32_t>(maxHeight);
    limits.heightIndependent = m_calc.heightIndependent;
    return true;
}

void CAlignedWndCont::GetHeightForWidth(int32_t& height, int32_t /*width*/) {
    const bool along = (m_style & (AWS_OVERLAY | AWS_HORIZONTAL)) == 0;
    int64_t result = 0;
    ForEachChild([&](CAlignedWnd& child) {
        if (!Takes(child)) return;
        result = along ? result + child.m_calc.height : std::max<int64_t>(result, child.m_calc.height);
    });
    height = static_cast<int32_t>(result);
}

// ---- Shares along a stack -------------------------------------------------------------------------------

template <typename Decide>
void CAlignedWndCont::ShareRounds(int64_t& available, uint64_t& weightSum, uint32_t CAlignedWnd::*weight,
                                  Decide&& decide) {
    // Splits the space by weight among the children not yet settled. decide either accepts a share
    // and returns the cell size, or fixes the child's size, subtracts it from available itself and
    // returns nothing. The child is then settled, its weight leaves the sum and a new round shares
    // what is left. Every repeat settles at least one child, so the loop ends.
    bool changed = true;
    while (changed) {
        changed = false;
        int64_t remaining = std::max<int64_t>(available, 0);
        uint64_t remainingWeight = weightSum;
        ForEachChild([&](CAlignedWnd& child) {
            if (!Takes(child) || child.m_calc.settled || remainingWeight == 0) return;
            const uint32_t w = child.*weight;
            // Dividing by the weight still open instead of the full sum hands rounding losses on:
            // 100 among three weights of 1 gives 33, 33 and 34. The check above for 0 keeps the
            // division valid.
            const int64_t share = static_cast<int64_t>(w) * remaining / static_cast<int64_t>(remainingWeight);
            if (std::optional<int64_t> cell = decide(child, share)) {
                remaining -= *cell;
                remainingWeight -= w;
            } else {
                child.m_calc.settled = 1;
                weightSum -= w;
                changed = true;
            }
        });
    }
}

// ---- Width -----------------------------------------------------------------------------------------

void CAlignedWndCont::DistributeWidth(int32_t available) {
    if (m_style & AWS_OVERLAY) {
        ForEachChild([&](CAlignedWnd& child) {
            if (!Takes(child)) return;
            CAWSizeCalcData& d = child.m_calc;
            d.settled = 1;
            d.minWidth = d.width = d.cellWidth = available;
            d.cellWidth = AtLeastGrid(d.cellWidth, d.gridWidth);
        });
    } else if (m_style & AWS_HORIZONTAL) {
        DistributeWidthAlong(available);
    } else {
        ForEachChild([&](CAlignedWnd& child) {
            if (!Takes(child)) return;
            CAWSizeCalcData& d = child.m_calc;
            d.width = child.m_hWeight != 0 ? available : d.minWidth;
            if (d.maxWidth != 0 && d.width > d.maxWidth) d.width = d.maxWidth;
            d.cellWidth = AtLeastGrid(available, d.gridWidth);
        });
    }
    // Containers pass on the width left inside margins and frame before heights are asked for,
    // since a height that follows the width is known only when the widths below are final.
    ForEachChild([&](CAlignedWnd& child) {
        if (!Takes(child)) return;
        if (child.IsContainer()) {
            static_cast<CAlignedWndCont&>(child).DistributeWidth(child.m_calc.width - child.m_calc.fixedWidth);
        }
        if (child.m_calc.heightIndependent == 0) child.UpdateHeightForWidth();
    });
    if (m_calc.heightIndependent == 0) UpdateHeightForWidth();
}

// Fixed children are served first and may drive available below zero; the weighted ones share the
// rest. Take a row of 200 with two equal weights, the first with minimum 150: its share of 100 is
// too small, it settles at 150, and the next round gives the other 50.
void CAlignedWndCont::DistributeWidthAlong(int64_t available) {
    uint64_t weightSum = 0;
    ForEachChild([&](CAlignedWnd& child) {
        if (!Takes(child)) return;
        CAWSizeCalcData& d = child.m_calc;
        if (child.m_hWeight != 0) {
            d.settled = 0;
            weightSum += child.m_hWeight;
            d.cellWidth = AtLeastGrid(d.cellWidth, d.gridWidth);
        } else {
            d.settled = 1;
            d.width = d.cellWidth = AtLeastGrid(d.minWidth, d.gridWidth);
            d.width = (child.GetEffectiveStyle() & AWS_STRETCHWIDTH) ? d.cellWidth : d.minWidth;
            available -= d.cellWidth;
        }
    });
    ShareRounds(available, weightSum, &CAlignedWnd::m_hWeight,
                [&](CAlignedWnd& child, int64_t share) -> std::optional<int64_t> {
                    CAWSizeCalcData& d = child.m_calc;
                    if (share < d.minWidth) {
                        d.width = d.minWidth;
                        d.cellWidth = AtLeastGrid(d.minWidth, d.gridWidth);
                        available -= d.cellWidth;
                        return std::nullopt;
                    }
                    if (d.maxWidth != 0 && d.maxWidth < share) {
                        // Only the node is cut at the maximum; the cell keeps the share, leaving
                        // room for the alignment. With two equal weights in 200 and a maximum of
                        // 60, the node is 60 wide in a cell of 100.
                        d.width = d.maxWidth;
                        d.cellWidth = static_cast<int32_t>(share);
                        available -= share;
                        return std::nullopt;
                    }
                    d.width = static_cast<int32_t>(share);
                    d.cellWidth = AtLeastGrid(d.width, d.gridWidth);
                    return d.cellWidth;
                });
}

// ---- Height ----------------------------------------------------------------------------------------

namespace {

// A container child lays out its own children in the height it was given; its height follows.
void Redistribute(CAlignedWnd& child) {
    if (!child.IsContainer()) return;
    CAWSizeCalcData& d = child.SizeData();
    // inner goes in as the height offered and comes back as the height the children took, which
    // may be larger.
    int32_t inner = d.height - d.fixedHeight;
    static_cast<CAlignedWndCont&>(child).DistributeHeight(inner, inner);
    d.height = d.fixedHeight + inner;
}

}  // namespace

void CAlignedWndCont::DistributeHeight(int32_t& height, int32_t available) {
    if ((m_style & (AWS_OVERLAY | AWS_HORIZONTAL)) == 0) {
        DistributeHeightAlong(height, available);
        return;
    }
    height = available;
    ForEachChild([&](CAlignedWnd& child) {
        if (!Takes(child)) return;
        CAWSizeCalcData& d = child.m_calc;
        d.cellHeight = height;
        d.height = d.cellHeight;
        Redistribute(child);
        if (d.maxHeight != 0 && d.height > d.maxHeight) d.height = d.maxHeight;
        if (child.m_vWeight == 0) d.height = d.minHeight;
        height = std::max(height, d.height);
    });
}

void CAlignedWndCont::DistributeHeightAlong(int32_t& height, int64_t available) {
    uint64_t weightSum = 0;
    ForEachChild([&](CAlignedWnd& child) {
        if (!Takes(child)) return;
        CAWSizeCalcData& d = child.m_calc;
        if (child.m_vWeight != 0) {
            weightSum += child.m_vWeight;
            d.settled = 0;
            return;
        }
        Redistribute(child);
        d.settled = 1;
        d.cellHeight = AtLeastGrid(d.height, d.gridHeight);
        if (child.GetEffectiveStyle() & AWS_STRETCHHEIGHT) d.height = d.cellHeight;
        available -= d.cellHeight;
    });
    ShareRounds(available, weightSum, &CAlignedWnd::m_vWeight,
                [&](CAlignedWnd& child, int64_t share) -> std::optional<int64_t> {
                    CAWSizeCalcData& d = child.m_calc;
                    // Settling children at their minimum can take more than there is. Three equal
                    // weights in 100, two of them with minimum 60: both settle, available is -20,
                    // and the last gets 0 in the next round.
                    if (share < d.minHeight) {
                        d.height = d.minHeight;
                        d.cellHeight = AtLeastGrid(d.minHeight, d.gridHeight);
                        Redistribute(child);
                        available -= d.cellHeight;
                        return std::nullopt;
                    }
                    // A child cut at its maximum keeps the whole share as its cell.
                    d.height = static_cast<int32_t>(share);
                    if (d.maxHeight != 0 && d.height > d.maxHeight) d.height = d.maxHeight;
                    Redistribute(child);
                    d.cellHeight = AtLeastGrid(static_cast<int32_t>(share), d.gridHeight);
                    return d.cellHeight;
                });
    int64_t used = 0;
    ForEachChild([&](CAlignedWnd& child) {
        if (Takes(child)) used += child.m_calc.cellHeight;
    });
    height = static_cast<int32_t>(used);
}

// ---- Placement and the pass ----------------------------------------------------------------------------

void CAlignedWndCont::PlaceChildren() {
    const bool overlay = (m_style & AWS_OVERLAY) != 0;
    const bool horizontal = (m_style & AWS_HORIZONTAL) != 0;
    const bool ownWindow = (GetEffectiveStyle() & AWS_OWNWINDOW) != 0;
    // Rectangles are relative to the nearest window, so a container with one of its own starts
    // again at 0, 0 while others go on from their own corner.
    int32_t x = ownWindow ? 0 : m_rect.left;
    int32_t y = ownWindow ? 0 : m_rect.top;
    ForEachChild([&](CAlignedWnd& child) {
        if (!Takes(child)) return;
        const CAWSizeCalcData& d = child.m_calc;
        const RECT cell{x, y, x + d.cellWidth, y + d.cellHeight};
        if (!overlay) (horizontal ? x : y) += horizontal ? d.cellWidth : d.cellHeight;
        const uint32_t style = child.GetEffectiveStyle();
        const int32_t left = cell.left + (d.cellWidth - d.width) * HorizontalFactor(style) / 4;
        const int32_t top = cell.top + (d.cellHeight - d.height) * VerticalFactor(style) / 4;
        // Alignment works on the size including margins, and the margins are cut off afterwards,
        // so they do not count as free space.
        const RECT rect{left + child.m_marginLeft, top + child.m_marginTop, left + d.width - child.m_marginRight,
                        top + d.height - child.m_marginBottom};
        child.m_cellRect = cell;
        if (!SameLayoutRect(rect, child.m_rect)) {
            child.m_rect = rect;
            child.SetRect(rect);
        }
        // Descends even when the child has not moved, as its own children may have. m_rect is set
        // by now, and a child container reads it as its origin.
        if (child.IsContainer()) static_cast<CAlignedWndCont&>(child).PlaceChildren();
    });
}

// A whole pass, which also moves the children. Widths come before heights because a height can
// depend on the width, and placement needs both. The content size is taken off for the children
// and put back on the result, which can be larger than the present rectangle.
int32_t CAlignedWndCont::GetCurrentHeight() {
    CalcSize();
    DistributeWidth(m_rect.right - m_rect.left - m_content.cx);
    int32_t height = m_rect.bottom - m_rect.top - m_content.cy;
    DistributeHeight(height, height);
    PlaceChildren();
    return height + m_content.cy;
}

// ---- State ---------------------------------------------------------------------------------------------

void CAlignedWndCont::ApplyStateAll(uint32_t changed) {
    if (changed & AWS_VISIBLE) {
        // Hidden ones first, so windows never overlap on the way.
        for (bool visible : {false, true}) {
            for (CAlignedWnd* child : m_children) {
                const uint32_t style = child->GetEffectiveStyle();
                if (((style & AWS_VISIBLE) != 0) != visible) continue;
                // A child with its own window takes its children along when shown or hidden; for
                // one without, the call goes on to its children.
                if (style & AWS_OWNWINDOW) {
                    child->ApplyState(AWS_VISIBLE);
                } else {
                    child->ApplyStateAll(AWS_VISIBLE);
                }
            }
        }
    }
    const uint32_t rest = changed & ~AWS_VISIBLE;
    if (rest == 0) return;
    for (CAlignedWnd* child : m_children) child->ApplyStateAll(rest);
    ApplyState(rest);
}

}  // namespace JUX
