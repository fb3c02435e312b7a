// Message bubbles kept beside their anchor, and the map of open tooltip popups by anchor.
//
// Model
// - CMessageBubbleHandler lists bubble windows with their offset from an anchor point and whether
//   they hang to the left of it (align right) or above it (align bottom). It owns no window: closing
//   posts the bubble its close message and forgets it; the bubble's owner frees it.
// - CTooltipManager keeps at most one tooltip popup per anchor window, ordered by anchor; the popup
//   behaviour itself belongs to the tooltip popup.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/gui/window/window_types.h"

namespace JUX {
class IPopupWithAlphaEffect;
}

namespace vesku::app {

class CMessageBubbleHandler {
public:
    struct Entry {
        HWND bubble = nullptr;
        int32_t x = 0;
        int32_t y = 0;
        bool alignRight = false;
        bool alignBottom = false;
    };

    void AddBubble(HWND bubble, int32_t x, int32_t y, bool alignRight, bool alignBottom);
    // Moves every bubble to (x + its x offset, y + its y offset), less its width when it aligns right
    // and less its height when it aligns bottom.
    void PlaceBubbles(int32_t x, int32_t y);
    // Stops every bubble's animations and asks it to close (kMsgClose posted); the list is empty after.
    void CloseBubbles();
    void RemoveBubble(HWND bubble);
    const std::vector<Entry>& Bubbles() const { return m_entries; }

private:
    std::vector<Entry> m_entries;
};

class CTooltipManager {
public:
    using Popup = JUX::IPopupWithAlphaEffect;

    // Replaces any popup of the anchor; gives the one it replaced (null when none).
    Popup* Set(HWND anchor, Popup* popup);
    Popup* Find(HWND anchor) const;
    // Forgets the anchor's popup and gives it back (null when none).
    Popup* Take(HWND anchor);
    const std::map<HWND, Popup*>& Map() const { return m_popups; }
    bool Empty() const { return m_popups.empty(); }

private:
    std::map<HWND, Popup*> m_popups;
};

}  // namespace vesku::app
