// The skinned scroll-bar control: its own scroll numbers, the non-client bars' geometry and skin
// look, presses with auto-repeat on timers 5003 (delay) and 5004 (repeat), thumb dragging, the
// keyboard, and WM_HSCROLL / WM_VSCROLL notifications to the parent.
#include "ui/toolkit/controls/scroll_bar_control.h"

#include <algorithm>
#include <limits>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace JUX {
namespace {

// A press on an arrow or page area starts the delay timer, which runs once and then hands over to
// the repeat timer.
constexpr UINT_PTR kDelayTimer = 5003;
constexpr UINT_PTR kRepeatTimer = 5004;
constexpr int kThumbPosition = 4;  // SB_THUMBPOSITION
constexpr int kThumbTrack = 5;     // SB_THUMBTRACK
constexpr int kTop = 6;            // SB_TOP
constexpr int kBottom = 7;         // SB_BOTTOM
constexpr int kEndScroll = 8;      // SB_ENDSCROLL
// Indices into the geometry's parts: 0 and 4 are the line arrows, 1 and 3 the page areas before
// and after the thumb. Presses on part 5 are ignored.
constexpr int32_t kThumb = 2;
constexpr int32_t kTrackOnly = 5;

void AddUpdateFlags(HWND window, uint32_t flags) { SendMessageW(window, kMsgAddUpdateFlags, flags, 0); }

// A page of n units shows n positions at once, so the last n - 1 cannot be scrolled to; a page of
// 0 or 1 takes nothing away.
int32_t PagePrime(int32_t page) { return page >= 2 ? page - 1 : 0; }

// Lets sums be formed in 64 bits and brought back without wrapping.
int32_t Clamp32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Must name the same keys as Key(), since WM_GETDLGCODE claims exactly these from the dialog.
bool IsScrollKey(WPARAM key) {
    return key == VK_PRIOR || key == VK_NEXT || key == VK_END || key == VK_HOME || key == VK_UP || key == VK_DOWN;
}

}  // namespace

// For 0 to 99 with a page of 10 this is 90. It can fall below the minimum when the maximum is
// pinned at the end of the 32-bit range, so callers that clamp against it first raise it to the
// minimum.
int32_t HighestScrollPosition(const ScrollBarControlState& s) {
    return Clamp32(static_cast<int64_t>(s.maximum) - PagePrime(s.page));
}

// The order matters: the page first, then a maximum at least a page above the minimum, then the
// positions against both. Minimum 0, maximum 5 and page 10 give maximum 10 and highest position 1,
// so position 50 becomes 1. A reversed range is repaired the same way.
void NormaliseScrollState(ScrollBarControlState* s) {
    s->page = std::clamp(s->page, 0, 0x3FFFFFFF);
    s->maximum = Clamp32(std::max<int64_t>(s->maximum, static_cast<int64_t>(s->minimum) + s->page));
    const int32_t high = std::max(HighestScrollPosition(*s), s->minimum);
    s->position = std::clamp(s->position, s->minimum, high);
    s->trackPosition = std::clamp(s->trackPosition, s->minimum, high);
}

// Rebuilds the cached geometry from the client size, the enabled state and the scroll numbers. Hit
// testing and painting read only that cache, so this must run after a change to one of them.
// Without a skin the old geometry stays.
void CJuxWndClassScrollBar::Recompute(CJuxWndClassBase& self, bool tracking) {
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    RECT client{};
    GetClientRect(self.Window(), &client);
    SCROLLBARINFO barInfo{};
    barInfo.cbSize = sizeof barInfo;
    if (!IsWindowEnabled(self.Window())) barInfo.rgstate[0] = STATE_SYSTEM_UNAVAILABLE;
    SCROLLINFO si{sizeof si, SIF_ALL, minimum, maximum, static_cast<UINT>(page), position, trackPosition};
    CalcScrollBarGeometry(&geometry, vertical, *skin, SkinRect{0, 0, client.right, client.bottom}, barInfo, si,
                          tracking, dragOffset);
}

void CJuxWndClassScrollBar::LoadLook(CJuxWndClassBase& self) {
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    // The horizontal items serve both orientations; the painter turns the arrows.
    look = ScrollBarLook{
        skin->NcHScrollBkDrawInfo,         skin->NcHScrollButton1,  skin->NcHScrollButton2,       skin->NcHScrollPage,
        skin->NcHScrollThumbStateDrawInfo, skin->NcHScrollDeadarea, skin->NcHScrollThumbImageList};
}

// The message carries only the low 16 bits of the value: 70000 arrives as 4464, and a parent with
// larger ranges has to ask the control. The control's handle in lParam tells it from the parent's
// own scroll bars.
void CJuxWndClassScrollBar::Notify(CJuxWndClassBase& self, int code, int32_t value) {
    HWND window = self.Window();
    HWND parent = GetParent(window);
    if (parent == nullptr) return;
    SendMessageW(parent, vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, value), reinterpret_cast<LPARAM>(window));
}

// Thumb-position and end-scroll codes report the current position and ignore the value. The others
// clamp the value and tell the parent only if the position moves: with 0 to 99 and page 10, a page
// down from 88 stops at 90, and the next one sends nothing.
void CJuxWndClassScrollBar::ScrollToValue(CJuxWndClassBase& self, int code, int64_t value) {
    if (code == kThumbPosition || code == kEndScroll) {
        Notify(self, code, position);
        return;
    }
    const int32_t high = std::max(HighestScrollPosition(*this), minimum);
    const int32_t target = static_cast<int32_t>(std::clamp<int64_t>(value, minimum, high));
    if (target == position) return;
    // Stored before the parent hears of it, because the parent may query or set the position from
    // inside the notification.
    position = target;
    Notify(self, code, position);
}

// Parts whose valid bit is clear are skipped. Where parts overlap the lower index wins, so the
// bare track, part 5, is found last.
int32_t CJuxWndClassScrollBar::PartAt(POINT point) const {
    for (int32_t part = 0; part < 6; ++part) {
        if ((geometry.valid & (1u << part)) && geometry.parts[part].Contains(point.x, point.y)) return part;
    }
    return kScrollPartNone;
}

// Moves the hot state from the old part to the new one. Only the change between normal and hot is
// made here, so disabled and pressed parts keep their state, and nothing turns hot while a part is
// held.
void CJuxWndClassScrollBar::UpdateHovered(CJuxWndClassBase& self) {
    const int32_t part = PartAt(cursor);
    if (part == hovered) return;
    if (hovered != kScrollPartNone && hovered != pressed && geometry.states[hovered] == kStateHot) {
        geometry.states[hovered] = kStateNormal;
    }
    hovered = part;
    if (pressed == kScrollPartNone && part != kScrollPartNone && geometry.states[part] == kStateNormal) {
        geometry.states[part] = kStateHot;
    }
    AddUpdateFlags(self.Window(), 0x8);
}

// One step of a held part, used for the press itself and for the timer ticks. The thumb and the
// bare track do nothing here.
void CJuxWndClassScrollBar::PartAction(CJuxWndClassBase& self, int32_t part) {
    const int32_t before = position;
    switch (part) {
        case 0:
            ScrollToValue(self, SB_LINEUP, static_cast<int64_t>(position) - 1);
            break;
        case 1:
            ScrollToValue(self, SB_PAGEUP, static_cast<int64_t>(position) - page);
            break;
        case 3:
            ScrollToValue(self, SB_PAGEDOWN, static_cast<int64_t>(position) + page);
            break;
        case 4:
            ScrollToValue(self, SB_LINEDOWN, static_cast<int64_t>(position) + 1);
            break;
        default:
            return;
    }
    // Compared after the notification, so the geometry follows the position the parent left
    // behind, even if its handler moved it.
    if (position != before) {
        Recompute(self, false);
        AddUpdateFlags(self.Window(), 0x8);
    }
}

void CJuxWndClassScrollBar::StartTimer(CJuxWndClassBase& self, UINT_PTR id) {
    const CSkinData* skin = self.Skin();
    // The skin sets both periods; without a skin, or with a period below 1, the timer runs at 1
    // ms.
    const int32_t period = skin == nullptr     ? 1
                           : id == kDelayTimer ? skin->timings.keyRepeatDelay
                                               : skin->timings.keyRepeatInterval;
    SetTimer(self.Window(), id, static_cast<UINT>(std::max(period, 1)), nullptr);
    (id == kDelayTimer ? delayTimer : repeatTimer) = true;
}

void CJuxWndClassScrollBar::StopTimer(CJuxWndClassBase& self, UINT_PTR id) {
    bool& running = id == kDelayTimer ? delayTimer : repeatTimer;
    // The flag is cleared and the timer killed only if it was running, so callers may stop a timer
    // without knowing its state.
    if (std::exchange(running, false)) KillTimer(self.Window(), id);
}

// Focus is taken even if the press then hits nothing usable. Bare track, empty space and disabled
// parts leave no pressed part, and the later handlers go by that.
void CJuxWndClassScrollBar::ButtonDown(CJuxWndClassBase& self, LPARAM lParam) {
    HWND window = self.Window();
    SetFocus(window);
    cursor = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    const int32_t part = PartAt(cursor);
    if (part == kTrackOnly || part == kScrollPartNone || geometry.states[part] == kStateDisabled) return;
    pressed = part;
    // With the capture, moves and the release arrive even when the cursor has left the window.
    SetCapture(window);
    geometry.states[part] = kStatePressed;
    if (part == kThumb) {
        const SkinRect& before = geometry.parts[1];
        // The length of the page area before the thumb is the thumb's offset on the track; without
        // that area the thumb sits at 0. Drag measures from this offset and the anchor.
        dragStart = (geometry.valid & 0x2) ? (vertical ? before.Height() : before.Width()) : 0;
        dragOffset = dragStart;
        dragAnchor = vertical ? cursor.y : cursor.x;
    } else {
        // A repeat left from an earlier press is ended first. The part then acts once at once, and
        // again only after the delay.
        StopTimer(self, kRepeatTimer);
        if (!delayTimer) StartTimer(self, kDelayTimer);
        PartAction(self, part);
    }
    AddUpdateFlags(window, 0x8);
}

// Turns the cursor's way along the track into a position. With track 100, thumb 20, start 10,
// anchor 15 and cursor 55 the offset is 50 of 80; in 0 to 99 with page 10 that is 90 * 50 / 80 =
// 56. A live drag reports each new position to the parent, the other kind only stores it.
void CJuxWndClassScrollBar::Drag(CJuxWndClassBase& self, bool live) {
    const int32_t along = vertical ? cursor.y : cursor.x;
    const int32_t rest = geometry.track - geometry.thumb;
    // Measured from the press and not from the last move, so rounding does not add up and the
    // thumb keeps its place under the cursor after an overshoot.
    dragOffset = Clamp32(static_cast<int64_t>(dragStart) + along - dragAnchor);
    int64_t tracked = minimum;
    // A thumb that fills the track leaves no way to travel; the position stays at the minimum and
    // the division is avoided.
    if (rest > 0) {
        const int64_t span = static_cast<int64_t>(HighestScrollPosition(*this)) - minimum;
        tracked = minimum + span * std::clamp(dragOffset, 0, rest) / rest;
    }
    const int32_t high = std::max(HighestScrollPosition(*this), minimum);
    trackPosition = static_cast<int32_t>(std::clamp<int64_t>(tracked, minimum, high));
    if (live) {
        ScrollToValue(self, kThumbTrack, trackPosition);
    } else {
        position = trackPosition;
    }
    // Tracking places the thumb by dragOffset, so it follows the cursor between two positions as
    // well.
    Recompute(self, true);
    AddUpdateFlags(self.Window(), 0x8);
}

// Ends a press in a fixed order: timers stop, the parent gets the final thumb position and then
// the end of scrolling, and only then is the pressed state cleared.
void CJuxWndClassScrollBar::ButtonUp(CJuxWndClassBase& self, LPARAM lParam) {
    HWND window = self.Window();
    cursor = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    UpdateHovered(self);
    // A release without a press that began on a usable part only refreshes the hovered part.
    if (pressed == kScrollPartNone) return;
    StopTimer(self, kDelayTimer);
    StopTimer(self, kRepeatTimer);
    if (pressed == kThumb && geometry.states[kThumb] != kStateDisabled) ScrollToValue(self, kThumbPosition, position);
    Notify(self, kEndScroll, position);
    geometry.states[pressed] = kStateNormal;
    if (GetCapture() == window) ReleaseCapture();
    pressed = kScrollPartNone;
    // With tracking off the thumb goes from the cursor's offset to the place that belongs to its
    // position.
    Recompute(self, false);
    AddUpdateFlags(window, 0x8);
}

// End passes the maximum and relies on ScrollToValue to cut it to the highest position. A handled
// key sends the end of scrolling even when the position did not move; other keys send nothing.
void CJuxWndClassScrollBar::Key(CJuxWndClassBase& self, WPARAM key) {
    int code = 0;
    int64_t value = 0;
    switch (key) {
        case VK_PRIOR:
            code = SB_PAGEUP, value = static_cast<int64_t>(position) - page;
            break;
        case VK_NEXT:
            code = SB_PAGEDOWN, value = static_cast<int64_t>(position) + page;
            break;
        case VK_END:
            code = kBottom, value = maximum;
            break;
        case VK_HOME:
            code = kTop, value = minimum;
            break;
        case VK_UP:
            code = SB_LINEUP, value = static_cast<int64_t>(position) - 1;
            break;
        case VK_DOWN:
            code = SB_LINEDOWN, value = static_cast<int64_t>(position) + 1;
            break;
        default:
            return;
    }
    ScrollToValue(self, code, value);
    Recompute(self, false);
    AddUpdateFlags(self.Window(), 0x8);
    Notify(self, kEndScroll, position);
}

// Takes only the fields named in the mask; their order does not matter, since normalising follows
// once all are in. A null info just normalises and recomputes. The answer is the position after
// clamping, which may differ from the one asked for.
LRESULT CJuxWndClassScrollBar::SetScrollInfoFrom(CJuxWndClassBase& self, const SCROLLINFO* info, bool redraw) {
    if (info != nullptr) {
        // Capped while still unsigned; a page of 0xFFFFFFFF would otherwise turn into -1.
        if (info->fMask & SIF_PAGE) page = static_cast<int32_t>(std::min<UINT>(info->nPage, 0x3FFFFFFF));
        if (info->fMask & SIF_POS) position = info->nPos;
        if (info->fMask & SIF_RANGE) {
            minimum = info->nMin;
            maximum = info->nMax;
        }
    }
    NormaliseScrollState(this);
    Recompute(self, false);
    if (redraw) AddUpdateFlags(self.Window(), 0x8);
    return position;
}

// Writes through the pointer despite its const type, and only the fields the caller's mask names.
// The answer is 1 if at least one known field was asked for; a null pointer gets the position
// instead.
LRESULT CJuxWndClassScrollBar::GetScrollInfoInto(const SCROLLINFO* info) const {
    if (info == nullptr) return position;
    auto* out = const_cast<SCROLLINFO*>(info);
    if (out->fMask & SIF_PAGE) out->nPage = static_cast<UINT>(page);
    if (out->fMask & SIF_POS) out->nPos = position;
    if (out->fMask & SIF_TRACKPOS) out->nTrackPos = trackPosition;
    if (out->fMask & SIF_RANGE) {
        out->nMin = minimum;
        out->nMax = maximum;
    }
    return (out->fMask & SIF_ALL) != 0 ? 1 : 0;
}

// True means answered, with *result preset to 0. False passes the message on, even where a case
// has already updated its own state.
bool CJuxWndClassScrollBar::Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND window = self.Window();
    *result = 0;
    switch (message) {
        case WM_CREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            // Set before the skin items are loaded, because the geometry computed there depends on
            // the orientation.
            vertical = create != nullptr && (static_cast<DWORD>(create->style) & SBS_VERT) != 0;
            pressed = hovered = kScrollPartNone;
            SendMessageW(window, kMsgLoadSkinItems, 0, 0);
            return true;
        }
        case WM_SIZE:
            // During a thumb drag the thumb stays at the drag offset instead of jumping to its
            // position.
            Recompute(self, pressed == kThumb);
            AddUpdateFlags(window, 0x8);
            return true;
        case WM_ENABLE:
            // The parts show disabled (or no longer) at once, not at the next change of size or numbers.
            Recompute(self, false);
            AddUpdateFlags(window, 0x8);
            // Passed on, so the base handling of the enabled state still takes place.
            return false;
        case WM_GETDLGCODE: {
            const auto* msg = reinterpret_cast<const MSG*>(lParam);
            // Only the scroll keys are claimed, with DLGC_WANTMESSAGE and DLGC_WANTCHARS; for
            // other keys the answer is 0 and the dialog keeps its navigation.
            if (msg != nullptr && (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) &&
                IsScrollKey(msg->wParam)) {
                *result = 0x84;
            }
            return true;
        }
        case SBM_SETPOS: {
            // The old position is answered only if it changed. In 0 to 100 without a page, setting
            // 500 from 10 stores 100 and answers 10; repeating it answers 0.
            const int32_t old = position;
            position = static_cast<int32_t>(wParam);
            NormaliseScrollState(this);
            Recompute(self, false);
            if (lParam != 0) AddUpdateFlags(window, 0x8);
            *result = position != old ? old : 0;
            return true;
        }
        case SBM_GETPOS:
            *result = position;
            return true;
        case SBM_SETRANGE:
        case SBM_SETRANGEREDRAW: {
            const int32_t old = position;
            minimum = static_cast<int32_t>(wParam);
            maximum = static_cast<int32_t>(lParam);
            NormaliseScrollState(this);
            Recompute(self, false);
            if (message == SBM_SETRANGEREDRAW || lParam != 0) AddUpdateFlags(window, 0x8);
            *result = position != old ? old : 0;
            return true;
        }
        case SBM_GETRANGE:
            // Either pointer may be null if the caller wants only one limit.
            if (wParam != 0) *reinterpret_cast<int*>(wParam) = minimum;
            if (lParam != 0) *reinterpret_cast<int*>(lParam) = maximum;
            return true;
        case SBM_ENABLE_ARROWS:
        case 229:
        case 231:
        case 232:
        case SBM_GETSCROLLBARINFO:
            *result = -1;
            return true;
        case SBM_SETSCROLLINFO:
            *result = SetScrollInfoFrom(self, reinterpret_cast<const SCROLLINFO*>(lParam), wParam != 0);
            return true;
        case SBM_GETSCROLLINFO:
            *result = GetScrollInfoInto(reinterpret_cast<const SCROLLINFO*>(lParam));
            return true;
        case WM_KEYDOWN:
            Key(self, wParam);
            return true;
        case WM_LBUTTONDOWN:
            ButtonDown(self, lParam);
            return true;
        case WM_MOUSEMOVE:
            cursor = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            // Hover is brought up to date first; a move changes the position only while the thumb
            // is held.
            UpdateHovered(self);
            if (pressed == kThumb) Drag(self, true);
            return true;
        case WM_LBUTTONUP:
            ButtonUp(self, lParam);
            return true;
        case WM_TIMER:
            if (wParam == kDelayTimer) {
                UpdateHovered(self);
                // The delay runs once: it is stopped here, and the repeat starts only if the
                // cursor is still on the held part.
                StopTimer(self, kDelayTimer);
                if (pressed != kScrollPartNone && hovered == pressed) {
                    StartTimer(self, kRepeatTimer);
                    PartAction(self, pressed);
                }
                return true;
            }
            if (wParam == kRepeatTimer) {
                UpdateHovered(self);
                // The repeat pauses while the cursor is off the held part and goes on when it
                // returns. Paging thus stops once the thumb has moved under the cursor, because
                // the part found there is then the thumb.
                if (pressed != kScrollPartNone && hovered == pressed) PartAction(self, pressed);
                return true;
            }
            *result = DefWindowProcW(window, message, wParam, lParam);
            return true;
        case kMsgMouseLeaveClient:
            // A held part keeps its pressed look when the cursor leaves; only a hot one falls back
            // to normal.
            if (hovered != kScrollPartNone && hovered != pressed && geometry.states[hovered] == kStateHot) {
                geometry.states[hovered] = kStateNormal;
            }
            hovered = kScrollPartNone;
            AddUpdateFlags(window, 0x8);
            return true;
        case kMsgSizeLimits:
            if (lParam != 0) {
                const CSkinData* skin = self.Skin();
                CAWSizeLimits limits{0, 0, 0, 0, 1};
                if (skin != nullptr) limits.minWidth = vertical ? skin->NcVScrollSize : skin->NcHScrollSize;
                *reinterpret_cast<CAWSizeLimits*>(lParam) = limits;
            }
            *result = 1;
            return true;
        case kMsgSetBackground:
            // Kept as a copy, since kMsgGetBackground hands out a pointer to this member. Null
            // resets it.
            background = lParam != 0 ? *reinterpret_cast<const SkinBkDrawInfo*>(lParam) : SkinBkDrawInfo{};
            AddUpdateFlags(window, 0x0A);
            return true;
        case kMsgGetBackground:
            *result = reinterpret_cast<LRESULT>(&background);
            return true;
        case kMsgSetScrollBarLook:
            // Only SB_CTL means this control's own bar; looks for other bars go on to the base.
            if (wParam != SB_CTL) return false;
            if (lParam != 0) {
                look = *reinterpret_cast<const ScrollBarLook*>(lParam);
            } else {
                LoadLook(self);
            }
            AddUpdateFlags(window, 0x8);
            return true;
        case kMsgGetScrollBarLook:
            if (wParam != SB_CTL) return false;
            *result = reinterpret_cast<LRESULT>(&look);
            return true;
        case kMsgLoadSkinItems:
            LoadLook(self);
            Recompute(self, false);
            return true;
        default:
            return false;
    }
}

// Draws from the cached geometry and states without computing them, so a handler must call
// Recompute before its change can show.
void CJuxWndClassScrollBar::Paint(CJuxWndClassBase& self, SkinPaintSurface& surface) {
    self.PaintBackground(surface);
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    JUXGDI::SkinScrollBarPaint paint;
    paint.whole = geometry.bar;
    paint.flags = geometry.valid;
    paint.horizontal = !vertical;
    for (int i = 0; i < 6; ++i) {
        paint.parts[i] = geometry.parts[i];
        paint.slots[i] = geometry.states[i];
    }
    // Holds pointers into the look member and is meant for this one call only.
    const JUXGDI::SkinScrollBarLook drawLook{&look.background, &look.firstButton, &look.secondButton,
                                             &look.page,       &look.thumb,       &look.deadArea};
    JUXGDI::DrawScrollBarParts(surface, paint, drawLook, *skin);
}

}  // namespace JUX
