// The share list page as its panels see it. The page keeps one slot per kind of panel it opens at a share's
// row (at most one panel is open at a time) and a map share id -> {tick of the last guest list, shared} that
// decides a fresh row's "shared" look. Panels reach the page only through this interface, so they can be
// built and tested before the page (tests pass a recording page).
//
// Threads: GUI thread only, like the panels.
#pragma once

#include <cstdint>

namespace vesku::app {

class ISyncPanel;

// The page's panel slots.
enum class PanelSlot { kDeviceList, kInvitations, kPublicLinks };

class IPanelPage {
public:
    // What closing the panels does for one panel, without emptying its slot: the list back to its normal
    // edit state (with `refresh` also no selection posted); with `close` the panel is closed first; either
    // way the page owns the panel from here and queues it for deletion; the list is redrawn and laid out.
    // Panels call it as their window is destroyed, with close false, and then empty the slot themselves.
    virtual void OnPanelClosed(ISyncPanel* panel, bool close, bool refresh) = 0;
    // The panel in the slot (null: empty).
    virtual ISyncPanel* PanelInSlot(PanelSlot slot) = 0;
    // Empties the slot without touching the panel; the row of the panel's share shows its buttons as usual.
    virtual void ClearPanelSlot(PanelSlot slot) = 0;
    // The invitation panel received a share's guest list: replace the share's sharing-map entry with the
    // tick count and whether a guest other than the owner is listed, and rebuild the share's row.
    virtual void RecordGuestList(uint64_t shareId, uint32_t tickCount, bool shared) = 0;
    // Rebuilds the row of the share (nothing when it is not listed).
    virtual void RebuildRow(uint64_t shareId) = 0;

protected:
    ~IPanelPage() = default;
};

}  // namespace vesku::app
