/*
 * Keeps a list of windows with their offsets from an anchor, moves them when the caller gives the
 * anchor's position, and asks them to close. A listed window may be destroyed at any time, so
 * handles are checked with IsWindow before use and dead ones are skipped.
 */
#include "app/windows/controls/message_bubbles.h"

#include <algorithm>

#include "platform/gui/window/window.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {

void CMessageBubbleHandler::AddBubble(HWND bubble, int32_t x, int32_t y, bool alignRight, bool alignBottom) {
    // Adding a window again replaces its offset and alignment instead of listing it twice.
    RemoveBubble(bubble);
    m_entries.push_back(Entry{bubble, x, y, alignRight, alignBottom});
}

void CMessageBubbleHandler::PlaceBubbles(int32_t x, int32_t y) {
    for (const Entry& entry : m_entries) {
        if (entry.bubble == nullptr || !IsWindow(entry.bubble)) continue;
        RECT r{};
        GetWindowRect(entry.bubble, &r);
        int32_t left = x + entry.x;
        int32_t top = y + entry.y;
        // The offset point becomes the right edge: anchor 100, offset 5 and width 60 give left 45,
        // right 105.
        if (entry.alignRight) left -= r.right - r.left;
        if (entry.alignBottom) top -= r.bottom - r.top;
        // The zero size is ignored because of SWP_NOSIZE, and SWP_NOACTIVATE keeps the focus where
        // it is.
        SetWindowPos(entry.bubble, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void CMessageBubbleHandler::CloseBubbles() {
    // The list is emptied first: a bubble that closes at once may call RemoveBubble meanwhile.
    std::vector<Entry> closing;
    closing.swap(m_entries);
    for (const Entry& entry : closing) {
        if (entry.bubble == nullptr || !IsWindow(entry.bubble)) continue;
        JUX::CUITimerService::Instance().StopWindowAnimations(entry.bubble);
        PostMessageW(entry.bubble, JUX::kMsgClose, 0, 0);
    }
}

void CMessageBubbleHandler::RemoveBubble(HWND bubble) {
    std::erase_if(m_entries, [bubble](const Entry& entry) { return entry.bubble == bubble; });
}

}  // namespace vesku::app
