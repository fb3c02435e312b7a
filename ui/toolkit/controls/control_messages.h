// The private messages of the skinned window classes and their non-client core (WM_USER + n), one
// name per number. Columns of the comments: who sends, who handles, wParam / lParam. The dialog
// framework's own messages are in ui/toolkit/dialogs/toolkit_messages.h.
#pragma once

#include "platform/gui/window/window_types.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"

// The notification header WM_NOTIFY carries.
#ifndef VESKU_NMHDR_DEFINED
#define VESKU_NMHDR_DEFINED
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
#endif

namespace JUX {

// Core -> its own window: the mouse entered, moved in (key state / POINT* client position), left the
// client area; entered, hovers over (- / cursor in window coordinates), left the non-client area.
inline constexpr UINT kMsgMouseEnterClient = 1134;
inline constexpr UINT kMsgMouseMoveClient = 1135;
inline constexpr UINT kMsgMouseLeaveClient = 1136;
inline constexpr UINT kMsgMouseEnterNc = 1137;
inline constexpr UINT kMsgMouseHoverNc = 1138;
inline constexpr UINT kMsgMouseLeaveNc = 1139;
// Hover chain -> the windows it leaves (0) and enters (1).
inline constexpr UINT kMsgHoverChain = 1140;
// Skinned window -> the control that caused a message: handle it for me. 0 / ReflectedMessage*.
inline constexpr UINT kMsgReflect = 1166;
// Paint mode override (traits word) / the override as result.
inline constexpr UINT kMsgSetPaintMode = 1169;
inline constexpr UINT kMsgGetPaintMode = 1170;
// Printing -> windows in paint mode 3: paint yourself. 0 / SkinPaintSurface* at the client area.
inline constexpr UINT kMsgPaintSelf = 1171;
// Composition -> skinned windows: the client content, background and frame, the whole window
// (with its children). 0 / SkinPaintSurface* (client coordinates for 1172, window coordinates else).
inline constexpr UINT kMsgPaintContent = 1172;
inline constexpr UINT kMsgPaintBackground = 1173;
inline constexpr UINT kMsgPrintWindow = 1175;
// Per-pixel-alpha dialog -> its children: you live in a layered dialog (1) or no longer (0).
inline constexpr UINT kMsgInLayeredDialog = 1177;
// Layout users -> controls: the text-size hints. - / TextSizeHints*.
inline constexpr UINT kMsgTextSizeHints = 1187;
// Core (posted) -> itself: run the pending update when wParam is the current sequence.
inline constexpr UINT kMsgDeferredUpdate = 1194;
// Add update flags (lParam non-null: post them to that window). flags / window.
inline constexpr UINT kMsgAddUpdateFlags = 1195;
// Core: area inside the margins below the caption. - / RECT*.
inline constexpr UINT kMsgInnerArea = 1197;
// Controls: set the look (button: SkinStateDrawInfo*; edit: the colour states; null: the skin's).
inline constexpr UINT kMsgSetLook = 1207;
// Dialog class: set and get the background (SkinBkDrawInfo*).
inline constexpr UINT kMsgSetBackground = 1209;
inline constexpr UINT kMsgGetBackground = 1210;
// Core: set and get a scroll bar's look. bar / ScrollBarLook*.
inline constexpr UINT kMsgSetScrollBarLook = 1211;
inline constexpr UINT kMsgGetScrollBarLook = 1212;
// Core: set the shape (- / ShapeRecord* or null), get a pointer to it.
inline constexpr UINT kMsgSetShape = 1213;
inline constexpr UINT kMsgGetShape = 1214;
// Core: the tooltip text (a string, or below 0x10000 a string resource id).
inline constexpr UINT kMsgSetToolTipText = 1216;
// Core: set the skin variant. variant / -.
inline constexpr UINT kMsgSetSkinVariant = 1218;
// Skin engine -> skinned windows: reload the skin, load the skin items, skin changed.
inline constexpr UINT kMsgReloadSkin = 1221;
inline constexpr UINT kMsgLoadSkinItems = 1222;
inline constexpr UINT kMsgSkinChanged = 1223;
// Caption items: set all, get the record, replace one, get one, describe one, set a text.
inline constexpr UINT kMsgSetCaptionItems = 1224;
inline constexpr UINT kMsgGetCaption = 1225;
inline constexpr UINT kMsgReplaceCaptionItem = 1226;
inline constexpr UINT kMsgGetCaptionItem = 1227;
inline constexpr UINT kMsgDescribeCaptionItem = 1228;
inline constexpr UINT kMsgSetCaptionItemText = 1229;
// Core: scroll a bar to its end. bar / SB_BOTTOM.
inline constexpr UINT kMsgScrollToEnd = 1392;

// What a control's text measuring asks for (kMsgTextSizeHints): characters and lines, and how
// many filler characters to add to the text.
struct TextSizeHints {
    int32_t minChars = 1;
    int32_t maxChars = 0;
    int32_t minLines = 1;
    int32_t maxLines = 0;
    int32_t fillerCount = 0;
};

// The record a reflection (kMsgReflect) carries. Pointer-sized fields: a reflected WM_NOTIFY's
// NMHDR*, a WM_CTLCOLOR*'s device context and brush, and pointer results pass through whole.
struct ReflectedMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
};

}  // namespace JUX
