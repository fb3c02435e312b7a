// Message bubbles kept beside their anchor.
//
// Model
// - CMessageBubbleHandler lists bubble windows with their offset from an anchor point and whether
//   they hang to the left of it (align right) or above it (align bottom). It owns no window: closing
//   posts the bubble its close message and forgets it; the bubble's owner frees it.
// - The tooltips' manager is CTooltipManager (app/windows/popups/tooltip.h).
// - GUI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/window/window_types.h"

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

}  // namespace vesku::app
