// The non-client core's mouse: the part under the cursor, hover states, presses and releases, the
// tooltip's tracking, mouse tracking and the process-wide hover chain.
#include <algorithm>

#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/nc_core.h"

namespace JUX {
namespace {

// One window for the whole process, shared by all instances. It may have been destroyed since it
// was stored, so users must test it with IsWindow before relying on it.
HWND g_hoverWindow = nullptr;

// Covers the six pieces of each bar, but not the bars as wholes (13 and 20) or the size box (27).
bool IsScrollPart(uint32_t part) { return (part >= 14 && part <= 19) || (part >= 21 && part <= 26); }

// GA_ROOT follows parents and not owners, so an owned popup is its own root.
HWND RootOf(HWND window) { return window != nullptr ? GetAncestor(window, GA_ROOT) : nullptr; }

// Sends the chain message to `from` and its ancestors (through parents of child windows), stopping
// before `stopBefore` and after `from`'s root.
void SendUpTheChain(HWND from, HWND stopBefore, WPARAM enter) {
    // IsWindow is asked again on every round, because a handler of the message may destroy windows
    // further up.
    for (HWND w = from; w != nullptr && IsWindow(w);) {
        if (w == stopBefore) break;
        SendMessageW(w, kMsgHoverChain, enter, 0);
        // For a top-level popup GetParent would return the owner, so the walk has to end here or
        // it would stray into another tree.
        if (!(static_cast<DWORD>(GetWindowLongW(w, GWL_STYLE)) & WS_CHILD)) break;
        w = GetParent(w);
    }
}

}  // namespace

HWND CJuxWcNc::HoverWindow() { return g_hoverWindow; }

// Leaves go out before enters, and each walk stops before the other window's root. Moving between
// two trees therefore notifies both roots, while a move inside one tree leaves the common root
// out. Ancestors below that root which hold both windows get a 0 and then a 1.
void CJuxWcNc::HoverChain(bool enter) {
    const HWND previous = g_hoverWindow;
    if (enter) g_hoverWindow = m_hWnd;
    const HWND current = g_hoverWindow;
    // Must be taken from the old window, read before the assignment above. A destroyed one gives
    // no root, so the entering walk then runs to the top.
    const HWND previousRoot = previous != nullptr && IsWindow(previous) ? RootOf(previous) : nullptr;
    if (previous != nullptr) SendUpTheChain(previous, RootOf(current), 0);
    SendUpTheChain(current, previousRoot, 1);
}

// Part rectangles count from the window's corner, so the screen point is moved there first.
bool CJuxWcNc::PointOverClient(POINT screen) {
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    return Part(kPartClient).Contains(screen.x - r.left, screen.y - r.top);
}

// Takes window coordinates and searches from the highest id down, since parts overlap: the bar
// pieces (14 to 19) are found before their bar (13), and (10,10) in a framed window gives the
// caption (12) and not the corner (10) beneath it. Nothing hit gives 0.
uint32_t CJuxWcNc::PartAt(POINT point) {
    for (int32_t id = kPartClient; id >= 1; --id) {
        if (!(geometry_.mask & PartBit(id)) || !Part(id).Contains(point.x, point.y)) continue;
        if (id == kPartCaption && caption_) {
            for (const auto& item : caption_->items) {
                // Hidden, kindless and disabled items are passed over, so a point on one of them
                // falls through to the caption itself.
                if ((item->flags & kCaptionHidden) || (item->flags & kCaptionKindMask) == 0) continue;
                if (item->state == kStateDisabled || !item->rect.Contains(point.x, point.y)) continue;
                // The base keeps item ids apart from part ids, so that one number can name either.
                return item->id + kCaptionItemPartBase;
            }
        }
        return static_cast<uint32_t>(id);
    }
    return 0;
}

// Caption items have no bit of their own; a change in one marks the whole caption for repainting.
void CJuxWcNc::DirtyPart(uint32_t part) {
    if (part >= kCaptionItemPartBase || part == static_cast<uint32_t>(kPartCaption)) {
        dirtyParts_ |= PartBit(kPartCaption);
    } else if (part > 0 && part < kPartCount) {
        dirtyParts_ |= PartBit(static_cast<int32_t>(part));
    }
    SetUpdate(0x10);
}

// An unchanged state returns early, which saves a repaint on each repeated mouse move.
void CJuxWcNc::SetPartState(uint32_t part, int32_t state) {
    if (part >= kCaptionItemPartBase) {
        CaptionItem* item = FindCaptionItem(part - kCaptionItemPartBase);
        if (item == nullptr || item->state == state) return;
        item->state = state;
    } else if (part > 0 && part < kPartCount) {
        if (states_[part] == state) return;
        states_[part] = state;
        ScrollBarGeometry& bar = part < kPartHScroll ? vBar_ : hBar_;
        // The bar keeps its own copy of the six states, indexed from 0: parts 14 to 19 and 21 to
        // 26 both map to 0 to 5. It has to change together with states_.
        if (IsScrollPart(part)) bar.states[part - (part < kPartHScroll ? 14 : 21)] = state;
    } else {
        return;
    }
    DirtyPart(part);
}

// The reading side of SetPartState. Unknown parts and items count as normal, so callers needn't
// check first.
static int32_t StateOf(const CJuxWcNc& core, uint32_t part) {
    if (part >= kCaptionItemPartBase) {
        const CaptionRecord* caption = core.Caption();
        if (caption == nullptr) return kStateNormal;
        for (const auto& item : caption->items) {
            if (item->id + kCaptionItemPartBase == part) return item->state;
        }
        return kStateNormal;
    }
    return part > 0 && part < kPartCount ? core.PartState(static_cast<int32_t>(part)) : kStateNormal;
}

// Only a hot part goes back to normal, so a pressed or disabled one keeps its look when the cursor
// leaves. The client is tracked in hovered_ but gets no hot state.
void CJuxWcNc::SetHovered(uint32_t part) {
    if (part == hovered_) return;
    if (hovered_ != 0 && hovered_ != static_cast<uint32_t>(kPartClient) && StateOf(*this, hovered_) == kStateHot) {
        SetPartState(hovered_, kStateNormal);
    }
    hovered_ = part;
    if (part != 0 && part != static_cast<uint32_t>(kPartClient) && StateOf(*this, part) != kStateDisabled &&
        part != pressed_) {
        SetPartState(part, kStateHot);
    }
}

// Returns true when a press in progress consumed the move; the tooltip, the enter message and the
// move message are then skipped.
bool CJuxWcNc::OnClientMouseMove(WPARAM keys, POINT client) {
    if (hovered_ != 0 && hovered_ != static_cast<uint32_t>(kPartClient) && pressed_ == 0 &&
        StateOf(*this, hovered_) == kStateHot) {
        SetPartState(hovered_, kStateNormal);
    }
    // From client to window coordinates, as PartAt needs: with the client at (2,23), the client
    // point (10,10) becomes (12,33).
    cursor_ = POINT{client.x + Part(kPartClient).left, client.y + Part(kPartClient).top};
    if (pressed_ == static_cast<uint32_t>(kPartVThumb) || pressed_ == static_cast<uint32_t>(kPartHThumb)) {
        DragThumb(pressed_ == static_cast<uint32_t>(kPartVThumb));
        return true;
    }
    if (pressed_ != 0) {
        MovePressedScrollPart();
        return true;
    }
    const uint32_t part = PartAt(cursor_);
    if (part != hovered_) {
        if (hovered_ != 0 && StateOf(*this, hovered_) == kStateHot) SetPartState(hovered_, kStateNormal);
        hovered_ = part;
        if (part != static_cast<uint32_t>(kPartClient) && part != 0 && StateOf(*this, part) != kStateDisabled) {
            SetPartState(part, kStateHot);
        }
    }
    POINT screen = client;
    ClientToScreen(m_hWnd, &screen);
    // While the window has the capture, moves arrive from outside the client too, and no tip
    // should show there.
    if (GetCapture() == m_hWnd && !PointOverClient(screen)) {
        HideToolTip();
    } else {
        TrackToolTip(screen);
    }
    if (!mouseInClient_) {
        mouseInClient_ = true;
        // A tracking request is used up once its leave message comes, so it is made anew on each
        // entry.
        TRACKMOUSEEVENT track{sizeof track, TME_HOVER | TME_LEAVE, m_hWnd, 0};
        TrackMouseEvent(&track);
        SendMessageW(m_hWnd, kMsgMouseEnterClient, 0, 0);
        // Coming from the window's own frame isn't a new entry for the chain; OnNcMouseMove has
        // the matching test.
        if (!mouseInNc_) HoverChain(true);
    }
    // The pointer is to a local, so a receiver must not keep it after the call.
    SendMessageW(m_hWnd, kMsgMouseMoveClient, keys, reinterpret_cast<LPARAM>(&client));
    return false;
}

void CJuxWcNc::OnNcMouseMove(POINT screen) {
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    cursor_ = POINT{screen.x - r.left, screen.y - r.top};
    if (!mouseInNc_) {
        mouseInNc_ = true;
        // TME_NONCLIENT is needed for the hover and leave messages of the frame area, which the
        // client's request doesn't cover.
        TRACKMOUSEEVENT track{sizeof track, TME_NONCLIENT | TME_HOVER | TME_LEAVE, m_hWnd, 0};
        TrackMouseEvent(&track);
        SendMessageW(m_hWnd, kMsgMouseEnterNc, 0, 0);
        if (!mouseInClient_) HoverChain(true);
    }
    SetHovered(PartAt(cursor_));
}

// True means the press was dealt with here; false leaves it to the system, which moves the window
// from its caption.
bool CJuxWcNc::OnNcPress(int hit) {
    if (hovered_ != 0 && StateOf(*this, hovered_) == kStateHot) SetPartState(hovered_, kStateNormal);
    if (hit == HTCAPTION) {
        const uint32_t part = PartAt(cursor_);
        hovered_ = part;
        if (part < kCaptionItemPartBase) return false;  // the caption itself and the client: the system's
        if (StateOf(*this, part) == kStateDisabled) return true;
        pressed_ = part;
        SetPartState(part, kStatePressed);
        // With the capture, the release is reported here even if the button goes up outside the
        // window.
        SetCapture(m_hWnd);
        DirtyPart(part);
        return true;
    }
    if (hit == 6 || hit == 7) {  // HTHSCROLL, HTVSCROLL
        PressScrollPart(PartAt(cursor_));
        return true;
    }
    return false;
}

bool CJuxWcNc::OnRelease() {
    if (pressed_ == 0) return false;
    bool handled = false;
    if (pressed_ >= kCaptionItemPartBase) {
        handled = ReleaseCaptionItem(pressed_);
    } else if (IsScrollPart(pressed_)) {
        ReleaseScrollPart();
        handled = true;
    } else {
        return false;
    }
    // ReleaseCapture sends WM_CAPTURECHANGED before it returns, so pressed_ is still set while
    // that message is handled.
    if (GetCapture() == m_hWnd) ReleaseCapture();
    pressed_ = 0;
    return handled;
}

}  // namespace JUX
