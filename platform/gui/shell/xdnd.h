// The X drop target (XDND version 5): drags from other X clients reach our drop targets
// (drag_drop.h) as a file list.
//
// Model: the display's windows announce XdndAware; the first RegisterDragDrop on the GUI thread puts
// the XdndEnter, XdndPosition, XdndLeave and XdndDrop handlers on the open connection. A drag that
// offers "text/uri-list" fetches the list once, at its first position, with a bounded wait and a size
// cap; only file URIs of an empty host or "localhost" count, percent-decoded; every other entry is
// refused. Positions become DragSession moves with the left button held, a drop its Drop, and the
// source hears XdndStatus and XdndFinished with the effect as copy or move.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesku::platform::gui {

// The longest list fetched and the longest wait for it.
inline constexpr size_t kXdndMaxListBytes = 1 << 20;
inline constexpr int kXdndWaitMs = 2000;

// The local paths of a text/uri-list, in order (refused entries left out).
std::vector<std::u16string> ParseUriList(std::string_view list);

// Puts the handlers on the calling thread's open X connection (once per connection).
void EnsureXdndTarget();

}  // namespace vesku::platform::gui
