// The toolkit's private window messages (WM_USER + n), one name per number, so senders and handlers
// never spell a bare number. Columns of the comments: who sends, who handles, wParam / lParam.
#pragma once

#include "platform/base/types.h"

namespace JUX {

// Skinned non-client: set a flag of the skinned window. value / -.
inline constexpr UINT kMsgSetSkinFlag = 1141;
// Form keyboard handling -> a control whose dialog code has 0x8000: the control handles the message
// itself and answers non-zero. - / message record.
inline constexpr UINT kMsgKeyQuery = 1142;
// Posted by the dialog to itself after WM_INITDIALOG: register every descendant window. - / -.
inline constexpr UINT kMsgRegisterChildren = 1143;
// Dialog class -> focused descendant: the dialog scrolled; no toolkit window answers. dialog / 0.
inline constexpr UINT kMsgDialogScrolled = 1144;
// Window classes -> dialog: main-window query relay. window asked for / pointer to the answer.
inline constexpr UINT kMsgMainWindowQuery = 1145;
// Create, attached-form owner, popups -> dialog: apply the show state. values / mask.
inline constexpr UINT kMsgApplyShowState = 1155;
// Posted by a form to itself: its owner's visibility changed. visible / -.
inline constexpr UINT kMsgOwnerVisibility = 1156;
// A form being created (1) or destroyed (0) -> its owner's form: attach or detach. 1 or 0 / form.
inline constexpr UINT kMsgAttachForm = 1157;
// Posted by a form to itself: the count of attached forms. count / -.
inline constexpr UINT kMsgAttachedFormsChanged = 1158;
// Framework -> form: close attached forms (bit 1: WM_CLOSE and destroy too; bit 2: forward to nested
// control parents). flags / -.
inline constexpr UINT kMsgCloseAttachedForms = 1159;
// Modal loop (PostNotify) -> nobody in the toolkit: an input message seen. message id / its lParam.
inline constexpr UINT kMsgInputSeen = 1160;
// Modal loop, posted to the owner: the modal result. result / result object.
inline constexpr UINT kMsgModalResult = 1161;
// Framework -> dialog and dialog class: focus a child (remembering it), or restore the focus (0).
inline constexpr UINT kMsgFocusChild = 1162;
// Skinned non-client: repaint the skinned window.
inline constexpr UINT kMsgRepaintSkin = 1163;
// EndDialog, PostClose, attached-form owners, popups -> dialog: destroy the window in wParam, or the
// receiver when 0. window or 0 / -.
inline constexpr UINT kMsgClose = 1165;
// Per-pixel-alpha dialog and its children: layered redraw request.
inline constexpr UINT kMsgLayeredRedraw = 1174;
// Dialog class (WM_PARENTNOTIFY) -> dialog: register (0) or unregister (1) a child. 0 or 1 / child.
inline constexpr UINT kMsgRegisterChild = 1176;
// Edit and non-client classes (posted) -> per-pixel-alpha child: child repaint request.
inline constexpr UINT kMsgChildRepaint = 1178;
// UI timer service -> animated windows: one animation step. animation id / pointer to
// {from, to, position, previous}.
inline constexpr UINT kMsgAnimationStep = 1179;
// Layout node -> windows in layout: height for a width. pointer to the height (in/out) / width.
inline constexpr UINT kMsgHeightForWidth = 1184;
// Layout node -> windows in layout: size limits. - / pointer to the limits record; non-zero when
// answered.
inline constexpr UINT kMsgSizeLimits = 1185;
// Layout roots and their users -> popup layout root: run a layout pass. flags / -.
inline constexpr UINT kMsgLayoutPass = 1186;
// Popup layout root -> nobody in the toolkit: the popup is about to move back on screen. - / pointer
// to the new rectangle.
inline constexpr UINT kMsgMovingOnScreen = 1190;
// Layout node -> skinned non-client: the extra space of the window itself. - / pointer to
// {width, height}.
inline constexpr UINT kMsgContentSize = 1196;
// Modal runner, app controls -> skinned non-client: set the frame state. - / pointer to the record.
inline constexpr UINT kMsgSetFrameState = 1198;
// Modal runner, app controls -> skinned non-client: get the frame state; result: pointer to it.
inline constexpr UINT kMsgGetFrameState = 1199;
// Skin engine -> skinned non-client: the skin variant of the window.
inline constexpr UINT kMsgSkinVariant = 1217;
// Group list (posted) -> group list: deferred notification.
inline constexpr UINT kMsgDeferredNotify = 1390;
// -> form: the number of attached forms (result).
inline constexpr UINT kMsgAttachedFormCount = 1394;
// Per-pixel-alpha base (posted) -> itself: coalesced layered refresh.
inline constexpr UINT kMsgLayeredRefresh = 1398;
// Modal loop (posted) -> main window: Ctrl+Shift+key seen. virtual key / -.
inline constexpr UINT kMsgCtrlShiftKey = 1399;

}  // namespace JUX
