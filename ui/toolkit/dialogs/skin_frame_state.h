// The frame-state record of a skinned window: read with kMsgGetFrameState (the answer points at the
// window's record), changed in a copy and written back with kMsgSetFrameState. The skinned
// non-client area owns the record; the dialog framework keeps the modal count, application code the
// options.
#pragma once

#include "platform/gui/window/window_types.h"

namespace JUX {

// Options bits.
inline constexpr uint32_t kFrameClientIsCaption = 0x1;      // dragged by its client area
inline constexpr uint32_t kFrameClientTransparent = 0x2;    // HTTRANSPARENT when 0x1 is clear
inline constexpr uint32_t kFrameMarginsApply = 0x4;         // transparent margins (shadow area)
inline constexpr uint32_t kFrameNoScrollArrows = 0x8;       // scroll bars without arrow buttons
inline constexpr uint32_t kFrameHoverWinsOverFocus = 0x10;  // a button's hover state wins
inline constexpr uint32_t kFrameNoSizeLeft = 0x10000;       // no resizing at the left edge
inline constexpr uint32_t kFrameNoSizeRight = 0x20000;
inline constexpr uint32_t kFrameNoSizeBottom = 0x40000;
inline constexpr uint32_t kFrameNoSizeBottomLeft = 0x80000;
inline constexpr uint32_t kFrameNoSizeBottomRight = 0x100000;
inline constexpr uint32_t kFrameNoSizeTop = 0x200000;
inline constexpr uint32_t kFrameNoSizeTopLeft = 0x400000;
inline constexpr uint32_t kFrameNoSizeTopRight = 0x800000;

// Drop-shadow, background, caption and child alpha (bytes 0 to 3).
inline constexpr uint32_t kFrameInitialAlphas = 0xFFE04080;

struct SkinFrameState {
    uint32_t options = 0;
    HWND creationParent = nullptr;  // the parent given at WM_NCCREATE
    int32_t modalCount = 0;         // owned modal dialogs running now
    RECT margins{0, 0, 0, 0};       // transparent margins around the visible window
    RECT shadow{0, 0, 0, 0};        // drop-shadow size
    uint32_t alphas = kFrameInitialAlphas;
};

}  // namespace JUX
