// The non-client scroll bars: their geometry from the window's scroll information, presses, thumb
// dragging, auto-repeat on timers 5001 (delay) and 5002 (repeat), scroll notifications and painting.
#include <algorithm>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/nc_core.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace JUX {
namespace {

constexpr UINT_PTR kDelayTimer = 5001;
constexpr UINT_PTR kRepeatTimer = 5002;
constexpr int kThumbTrack = 5;     // SB_THUMBTRACK
constexpr int kThumbPosition = 4;  // SB_THUMBPOSITION
constexpr int kEndScroll = 8;      // SB_ENDSCROLL
constexpr int kBottom = 7;         // SB_BOTTOM

// The page size less one, with pages 0 and 1 both giving 0. The last reachable position is nMax
// minus this: for 0 to 99 with a page of 10 it is 99 - 9 = 90.
int32_t PagePrime(const SCROLLINFO& si) { return si.nPage >= 2 ? static_cast<int32_t>(si.nPage) - 1 : 0; }

// Six pieces per bar: 14 to 19 are vertical and 21 to 26 horizontal. Number 20 between them is no
// piece, so one continuous range test would be wrong.
bool IsScrollPart(uint32_t part) { return (part >= 14 && part <= 19) || (part >= 21 && part <= 26); }

SCROLLINFO ReadScrollInfo(HWND window, bool vertical) {
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    // A failed query becomes an empty range with page 0, which CalcScrollBarGeometry turns into a
    // disabled bar.
    if (!GetScrollInfo(window, vertical ? SB_VERT : SB_HORZ, &si)) si = SCROLLINFO{sizeof si, 0, 0, 0, 0, 0, 0};
    return si;
}

}  // namespace

// Works along one axis: takes the arrows off both ends, sizes the thumb within the remaining
// track, then turns the lengths into rectangles. The states in g are input as well as output, so
// the caller fills them in first; the other results are overwritten.
void CalcScrollBarGeometry(ScrollBarGeometry* g, bool vertical, const CSkinData& skin, const SkinRect& bar,
                           const SCROLLBARINFO& barInfo, const SCROLLINFO& si, bool tracking, int32_t trackedOffset) {
    const int32_t length = vertical ? bar.Height() : bar.Width();
    const int32_t a = vertical ? skin.NcVScrollArrowDefault : skin.NcHScrollArrowDefault;
    const int32_t m = vertical ? skin.NcVScrollArrowMin : skin.NcHScrollArrowMin;
    const int32_t t = vertical ? skin.NcVScrollMinThumb : skin.NcHScrollMinThumb;
    const int64_t pagePrime = PagePrime(si);
    // Widened to 64 bits because nMax - nMin can exceed an int32_t when the limits lie far apart.
    const int64_t range = static_cast<int64_t>(si.nMax) - si.nMin;
    // A bar is disabled when the page covers the whole range. With 0 to 9 and a page of 10, 9 - 9
    // = 0 leaves nothing to scroll.
    const bool disabled = range - pagePrime <= 0 || si.nPage == 0 || (barInfo.rgstate[0] & STATE_SYSTEM_UNAVAILABLE);

    g->bar = bar;
    g->disabled = disabled;
    g->thumb = 0;
    g->offset = 0;
    int32_t arrow = a;
    bool thumbPossible = true;
    // One invisible arrow removes both, and the track then takes the full length. A thumb is still
    // possible here, unlike in the short-bar case below.
    if ((barInfo.rgstate[1] & STATE_SYSTEM_INVISIBLE) || (barInfo.rgstate[5] & STATE_SYSTEM_INVISIBLE)) {
        arrow = 0;
    } else if (2 * a >= length) {
        // With default arrows of 12 and a minimum of 6, a length of 21 gives arrows of 10 and a
        // track of 1. A length of 10 is not above 2 * 6, so the arrows go and the track takes all
        // 10.
        arrow = 2 * m < length ? length / 2 : 0;
        thumbPossible = false;
    }
    const int32_t track = std::max(0, length - 2 * arrow);
    if (track < t || disabled) thumbPossible = false;
    int32_t thumb = 0, offset = 0;
    if (thumbPossible) {
        // The thumb takes the page's share of the track. With a track of 76 and a range of 0 to
        // 99, a page of 50 gives 50 * 76 / 100 = 38, while a page of 10 gives 7 and is raised to
        // the minimum thumb.
        const int64_t raw = static_cast<int64_t>(si.nPage) * track / (range + 1);
        if (raw != track && range != pagePrime) {
            thumb = static_cast<int32_t>(std::max<int64_t>(raw, t));
            thumb = std::min(thumb, track);
            const int32_t rest = track - thumb;
            if (tracking) {
                // During a drag the offset comes from the mouse and not from nPos, so the thumb
                // does not snap to the pixel of a rounded position.
                offset = std::clamp(trackedOffset, 0, rest);
            } else {
                const int64_t pos = std::clamp<int64_t>(si.nPos, si.nMin, si.nMax - pagePrime);
                // Scales the position to the free track. At position 45 of 90 with 60 free pixels
                // the offset is 45 * 60 / 90 = 30.
                offset = static_cast<int32_t>((pos - si.nMin) * rest / (range - pagePrime));
            }
        }
    }
    g->arrow = arrow;
    g->track = track;
    g->thumb = thumb;
    g->offset = offset;

    // Rectangles along the axis.
    const int32_t start = vertical ? bar.top : bar.left;
    auto span = [&](int32_t from, int32_t to) {
        return vertical ? SkinRect{bar.left, from, bar.right, to} : SkinRect{from, bar.top, to, bar.bottom};
    };
    // Cleared first, because a piece present in the last layout may be missing from this one.
    for (SkinRect& r : g->parts) r = SkinRect{};
    g->valid = 0;
    if (arrow > 0) {
        g->parts[0] = span(start, start + arrow);
        g->parts[4] = span(start + length - arrow, start + length);
        g->valid |= 0x1 | 0x10;
    }
    const int32_t trackStart = start + arrow;
    if (thumb > 0) {
        const int32_t rest = track - thumb;
        const SkinRect before = span(trackStart, trackStart + offset);
        const SkinRect thumbRect = span(trackStart + offset, trackStart + offset + thumb);
        const SkinRect after = span(trackStart + offset + thumb, trackStart + track);
        // The areas before and after the thumb count as valid only when they have a length, so at
        // the start there is nothing to hit or draw before the thumb, and at the end nothing after
        // it.
        if (!before.IsEmpty()) g->parts[1] = before, g->valid |= 0x2;
        g->parts[2] = thumbRect;
        g->valid |= 0x4;
        if (rest - offset > 0) g->parts[3] = after, g->valid |= 0x8;
    } else if (track > 0) {
        // Without a thumb the whole track becomes the single piece 5, and pieces 1 to 3 stay
        // empty.
        g->parts[5] = span(trackStart, trackStart + track);
        g->valid |= 0x20;
    }
    // Disabling overrides every piece. Enabling again resets only disabled pieces to normal, so a
    // hot or pressed piece keeps its state through a new layout.
    for (int32_t& state : g->states) {
        if (disabled) {
            state = kStateDisabled;
        } else if (state == kStateDisabled) {
            state = kStateNormal;
        }
    }
}

// PaintBars takes the looks from vLook_ and hLook_, so they have to be loaded again when skin_
// changes. Without a skin they stay as they were.
void CJuxWcNc::LoadScrollBarLooks() {
    if (skin_ == nullptr) return;
    vLook_ = ScrollBarLook{skin_->NcVScrollBkDrawInfo,
                           skin_->NcVScrollButton1,
                           skin_->NcVScrollButton2,
                           skin_->NcVScrollPage,
                           skin_->NcVScrollThumbStateDrawInfo,
                           skin_->NcVScrollDeadarea,
                           skin_->NcVScrollThumbImageList};
    hLook_ = ScrollBarLook{skin_->NcHScrollBkDrawInfo,
                           skin_->NcHScrollButton1,
                           skin_->NcHScrollButton2,
                           skin_->NcHScrollPage,
                           skin_->NcHScrollThumbStateDrawInfo,
                           skin_->NcHScrollDeadarea,
                           skin_->NcHScrollThumbImageList};
}

// Lays out the pieces of one bar inside the rectangle already stored for the whole bar, so that
// part must be placed before this runs. With tracking set, the thumb is put at dragOffset_.
void CJuxWcNc::RecomputeBar(bool vertical, bool tracking) {
    const int32_t barPart = vertical ? kPartVScroll : kPartHScroll;
    const int32_t base = barPart + 1;
    uint32_t pieces = 0;
    for (int32_t i = 0; i < 6; ++i) pieces |= PartBit(base + i);
    // The bits go before the early return, so a bar that has disappeared leaves no pieces behind
    // in the mask.
    geometry_.mask &= ~pieces;
    if (!(geometry_.mask & PartBit(barPart)) || skin_ == nullptr) return;
    SCROLLBARINFO barInfo{};
    barInfo.cbSize = sizeof barInfo;
    if (!GetScrollBarInfo(m_hWnd, vertical ? OBJID_VSCROLL : OBJID_HSCROLL, &barInfo)) {
        // A failed query disables the bar but keeps its arrows, as the invisible bit is not set.
        for (DWORD& state : barInfo.rgstate) state = STATE_SYSTEM_UNAVAILABLE;
    }
    // The window layer knows no skins: the frame state's "no arrows" is applied here.
    if (frameState_.options & kFrameNoScrollArrows) {
        barInfo.rgstate[1] |= STATE_SYSTEM_INVISIBLE;
        barInfo.rgstate[5] |= STATE_SYSTEM_INVISIBLE;
    }
    ScrollBarGeometry& g = vertical ? vBar_ : hBar_;
    // The states make a round trip: they are copied in from states_, adjusted for disabling, and
    // copied back below with the rectangles.
    for (int32_t i = 0; i < 6; ++i) g.states[i] = states_[static_cast<size_t>(base + i)];
    CalcScrollBarGeometry(&g, vertical, *skin_, Part(barPart), barInfo, ReadScrollInfo(m_hWnd, vertical), tracking,
                          dragOffset_);
    for (int32_t i = 0; i < 6; ++i) {
        geometry_.parts[static_cast<size_t>(base + i)] = g.parts[i];
        states_[static_cast<size_t>(base + i)] = g.states[i];
        if (g.valid & (1u << i)) geometry_.mask |= PartBit(base + i);
    }
}

// Stores the position and then tells the window, in that order, so a WM_VSCROLL or WM_HSCROLL
// handler that asks for the position already finds the new one. An unchanged position sends
// nothing, which keeps a drag held past the end quiet.
void CJuxWcNc::SetScrollPos(int code, int position, bool vertical) {
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_POS;
    const int bar = vertical ? SB_VERT : SB_HORZ;
    GetScrollInfo(m_hWnd, bar, &si);
    if (si.nPos == position) return;
    si.fMask = SIF_POS;
    si.nPos = position;
    // FALSE keeps the system from redrawing the bar; the callers here do the new layout and mark
    // the parts themselves.
    SetScrollInfo(m_hWnd, bar, &si, FALSE);
    // MAKEWPARAM carries only the low 16 bits of the position, so 70000 would arrive as 4464. The
    // full value is in the scroll information.
    SendMessageW(m_hWnd, vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, position), 0);
}

void CJuxWcNc::StartTimer(UINT_PTR id) {
    // Stopping both first means that the delay and the repeat timer do not run together.
    StopTimers();
    const int32_t period = skin_ == nullptr    ? 0
                           : id == kDelayTimer ? skin_->timings.keyRepeatDelay
                                               : skin_->timings.keyRepeatInterval;
    // The period is at least 1, which also covers the 0 used when there is no skin.
    SetTimer(m_hWnd, id, static_cast<UINT>(std::max(period, 1)), nullptr);
    (id == kDelayTimer ? delayTimer_ : repeatTimer_) = true;
}

// The flags record which timers were started, so repeated calls do no harm and KillTimer is called
// only for a running one.
void CJuxWcNc::StopTimers() {
    if (std::exchange(delayTimer_, false)) KillTimer(m_hWnd, kDelayTimer);
    if (std::exchange(repeatTimer_, false)) KillTimer(m_hWnd, kRepeatTimer);
}

// Turns a piece into one scroll step. The piece's index within its bar selects it: part 18 gives
// 18 - 14 = 4, a line down, and part 22 gives 22 - 21 = 1, a page up on the horizontal bar.
void CJuxWcNc::ScrollAction(uint32_t part) {
    const bool vertical = part < static_cast<uint32_t>(kPartHScroll);
    const uint32_t index = part - (vertical ? 14u : 21u);
    const SCROLLINFO si = ReadScrollInfo(m_hWnd, vertical);
    // Kept in 64 bits so that adding or subtracting a large page cannot overflow before the clamp.
    int64_t position = si.nPos;
    int code = 0;
    switch (index) {
        case 0:
            position -= 1, code = SB_LINEUP;
            break;
        case 1:
            position -= si.nPage, code = SB_PAGEUP;
            break;
        case 3:
            position += si.nPage, code = SB_PAGEDOWN;
            break;
        case 4:
            position += 1, code = SB_LINEDOWN;
            break;
        default:
            return;  // the thumb and the track have no action
    }
    // The upper limit is raised to nMin if the page exceeds the range, as std::clamp needs its
    // limits in order. From 85, a page down of 10 gives 95 and is cut to 90.
    const int64_t high = std::max<int64_t>(si.nMin, static_cast<int64_t>(si.nMax) - PagePrime(si));
    SetScrollPos(code, static_cast<int>(std::clamp<int64_t>(position, si.nMin, high)), vertical);
}

void CJuxWcNc::PressScrollPart(uint32_t part) {
    if (!IsScrollPart(part) || PartState(static_cast<int32_t>(part)) == kStateDisabled) return;
    const bool vertical = part < static_cast<uint32_t>(kPartHScroll);
    SetCapture(m_hWnd);
    pressed_ = part;
    SetPartState(part, kStatePressed);
    if (part == static_cast<uint32_t>(kPartVThumb) || part == static_cast<uint32_t>(kPartHThumb)) {
        const ScrollBarGeometry& g = vertical ? vBar_ : hBar_;
        dragStart_ = g.offset;
        dragOffset_ = g.offset;
        // Remembers where along the bar the thumb was gripped. DragThumb adds only the movement
        // since then, so the thumb does not jump to the cursor. cursor_ must therefore be current
        // before the press is handled.
        dragAnchor_ = vertical ? cursor_.y - g.bar.top : cursor_.x - g.bar.left;
    } else {
        // The first step is taken at once by ScrollAction; the timer only holds back the repeats.
        StartTimer(kDelayTimer);
        ScrollAction(part);
    }
    // Laid out again because the step above may have moved the position.
    RecomputeBar(vertical, false);
    dirtyParts_ |= vertical ? kMaskVBarParts : kMaskHBarParts;
    SetUpdate(0x10);
}

// Turns the mouse movement into a pixel offset and that into a position. With 60 free pixels and a
// last position of 90, an offset of 30 gives 90 * 30 / 60 = 45.
void CJuxWcNc::DragThumb(bool vertical) {
    const ScrollBarGeometry& g = vertical ? vBar_ : hBar_;
    const int32_t along = vertical ? cursor_.y - g.bar.top : cursor_.x - g.bar.left;
    const int32_t rest = g.track - g.thumb;
    dragOffset_ = std::clamp(dragStart_ + along - dragAnchor_, 0, std::max(rest, 0));
    const SCROLLINFO si = ReadScrollInfo(m_hWnd, vertical);
    const int64_t high = static_cast<int64_t>(si.nMax) - PagePrime(si);
    int64_t position = si.nMin;
    // With no free track there is nothing to divide by, and the position stays at nMin.
    if (rest > 0) position = si.nMin + (high - si.nMin) * dragOffset_ / rest;
    position = std::clamp<int64_t>(position, si.nMin, std::max<int64_t>(si.nMin, high));
    SetScrollPos(kThumbTrack, static_cast<int>(position), vertical);
    // Tracking mode, so the thumb is drawn at the mouse's offset even where several pixels map to
    // one position.
    RecomputeBar(vertical, true);
    const int32_t base = vertical ? 14 : 21;
    // The thumb, the areas beside it and the bare track are marked; a drag does not move the
    // arrows.
    dirtyParts_ |= PartBit(base + 1) | PartBit(base + 2) | PartBit(base + 3) | PartBit(base + 5);
    SetUpdate(0x10);
}

void CJuxWcNc::MovePressedScrollPart() {
    hovered_ = PartAt(cursor_);
    if (!IsScrollPart(pressed_)) return;
    // Leaving the pressed piece only changes its look. pressed_ is kept, so coming back shows it
    // pressed again.
    SetPartState(pressed_, hovered_ == pressed_ ? kStatePressed : kStateNormal);
    // The delay timer ends if it fires while the cursor is elsewhere. The next move then starts
    // the repeat timer directly, without a second delay.
    if (!delayTimer_ && !repeatTimer_) StartTimer(kRepeatTimer);
}

void CJuxWcNc::ReleaseScrollPart() {
    StopTimers();
    const uint32_t part = pressed_;
    const bool vertical = part < static_cast<uint32_t>(kPartHScroll);
    hovered_ = PartAt(cursor_);
    // Zero while the state change and the scroll call below run, so code they reach sees no
    // pressed piece.
    pressed_ = 0;
    SetPartState(part, hovered_ == part ? kStateHot : kStateNormal);
    if ((part == static_cast<uint32_t>(kPartVThumb) || part == static_cast<uint32_t>(kPartHThumb)) &&
        !(vertical ? vBar_ : hBar_).disabled) {
        SetScrollPos(kEndScroll, ReadScrollInfo(m_hWnd, vertical).nPos, vertical);
    }
    pressed_ = part;  // the caller clears it
}

// Returns true for the two scroll timers even when no step is taken, and false for other ids,
// which are left to the caller.
bool CJuxWcNc::OnScrollTimer(UINT_PTR id) {
    if (id == kDelayTimer) {
        hovered_ = PartAt(cursor_);
        if (IsScrollPart(pressed_) && hovered_ == pressed_) {
            // StartTimer also kills the delay timer, which would otherwise keep firing, as Windows
            // timers are periodic.
            StartTimer(kRepeatTimer);
            ScrollAction(pressed_);
        } else if (std::exchange(delayTimer_, false)) {
            KillTimer(m_hWnd, kDelayTimer);
        }
        return true;
    }
    if (id == kRepeatTimer) {
        hovered_ = PartAt(cursor_);
        // Off the pressed piece the timer keeps running but does nothing, so scrolling goes on at
        // the next tick after the cursor returns.
        if (IsScrollPart(pressed_) && hovered_ == pressed_) ScrollAction(pressed_);
        return true;
    }
    return false;
}

bool CJuxWcNc::ScrollToEnd(int bar, int code) {
    if (code != kBottom || (bar != SB_HORZ && bar != SB_VERT)) return true;
    const bool vertical = bar == SB_VERT;
    SCROLLINFO si = ReadScrollInfo(m_hWnd, vertical);
    if (si.nMax - si.nMin <= 0) return true;
    si.fMask = SIF_POS;
    si.nPos = si.nMax - PagePrime(si);
    SetScrollInfo(m_hWnd, bar, &si, TRUE);
    // Sent even if the bar was already at the end, unlike in SetScrollPos, which stays silent when
    // nothing changes.
    SendMessageW(m_hWnd, vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(kThumbPosition, si.nPos), 0);
    return true;
}

// A bar is drawn when it is both requested and laid out and at least one bit of its parts mask is
// requested. It then gets all its valid pieces, not just the requested ones.
void CJuxWcNc::PaintBars(uint32_t mask, SkinPaintSurface& surface) {
    if (skin_ == nullptr) return;
    for (const bool vertical : {true, false}) {
        if (!(mask & geometry_.mask & PartBit(vertical ? kPartVScroll : kPartHScroll))) continue;
        if (!(mask & (vertical ? kMaskVBarParts : kMaskHBarParts))) continue;
        const ScrollBarGeometry& g = vertical ? vBar_ : hBar_;
        const ScrollBarLook& look = vertical ? vLook_ : hLook_;
        JUXGDI::SkinScrollBarPaint paint;
        paint.whole = g.bar;
        paint.flags = g.valid;
        paint.horizontal = !vertical;
        for (int i = 0; i < 6; ++i) {
            paint.parts[i] = g.parts[i];
            paint.slots[i] = g.states[i];
        }
        const JUXGDI::SkinScrollBarLook drawLook{&look.background, &look.firstButton, &look.secondButton,
                                                 &look.page,       &look.thumb,       &look.deadArea};
        JUXGDI::DrawScrollBarParts(surface, paint, drawLook, *skin_);
    }
    if ((mask & geometry_.mask & PartBit(kPartSizeBox))) {
        JUXGDI::DrawStateItem(skin_->NcDeadarea, (style_ & WS_DISABLED) ? kStateDisabled : kStateNormal, surface,
                              Part(kPartSizeBox), *skin_, SkinRect{}, JUXGDI::SkinItemContent{});
    }
}

}  // namespace JUX
