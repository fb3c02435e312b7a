// The skinned button: the own part of every "JUX_VESKU_Button" window. It replaces the system
// button completely: push and default push buttons, check boxes (two- and three-state, manual and
// automatic) and radio buttons (manual and automatic) keep their check, push and focus state here,
// answer BM_*, notify the parent with BN_*, measure themselves for the layout and paint with the
// skin's state looks. Group boxes, owner-draw and user buttons only get the common part.
//
// Model
// - Visual state (a slot of the look): 3 disabled; else 1 focused, 2 hot (mouse in the client
//   area), 0 normal (frame-state option 0x10 puts hot before focused); pushed adds 4.
// - A change of visual state or check image is not shown at once: it animates (animation id
//   kButtonAnimationId on the UI timer service) from the old look to the new one, the painter
//   blending the two by the animation's position. A look, image list or skin change shows at once.
// - Pushed: set while the space key is down or the mouse is pressed over the button; cleared on
//   release, WM_CANCELMODE and when the pressed mouse leaves the button. A completed click runs the
//   click action and sends one BN_CLICKED.
// - Threads: GUI thread only; no locks.
#pragma once

#include <cstdint>

#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/layout/aligned_wnd.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace JUX {

// The button's own messages (senders: the application's controls and dialogs).
// Image list (null: the skin's check or radio images by type). - / CSkinImage*.
inline constexpr UINT kMsgSetImageList = 1204;
// Base added to the check state to pick the image. base / -.
inline constexpr UINT kMsgSetImageIndexBase = 1205;
// The painter's arrow word (low 4 bits the arrow image, 15 none). word / -.
inline constexpr UINT kMsgSetArrow = 1219;
// Push-button painter offsets (-1 none). text top / image left.
inline constexpr UINT kMsgSetPushOffsets = 1400;

inline constexpr UINT kButtonAnimationId = 0x80000002u;

struct CJuxWndClassButton {
    static SkinnedClassInfo& Class();
    uint32_t Traits(DWORD) const { return 0x102; }
    bool Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    void Paint(CJuxWndClassBase& self, SkinPaintSurface& surface);

    // The visual state the button shows now (slot of its look).
    int32_t VisualState(CJuxWndClassBase& self) const;

    bool sizeDirty = true;
    CAWSizeLimits limits;
    TextSizeHints hints;
    SkinStateDrawInfo look;
    JUXGDI::SkinPtr<JUXGDI::SkinGdiObject> font;
    JUXGDI::SkinPtr<JUXGDI::CSkinImage> images;
    int32_t imageBase = 0;
    int32_t textTop = -1;
    int32_t imageLeft = -1;
    AnimationRecord animation;
    int32_t fromState = 0;
    int32_t toState = 0;
    int32_t fromImage = 0;
    int32_t toImage = 0;
    uint32_t arrow = 0x1000F;
    uint32_t state = 0;  // BST_* bits: check state, pushed, focus
    bool spaceDown = false;
    bool mousePressed = false;
    bool hot = false;

private:
    void VisualUpdate(CJuxWndClassBase& self, bool immediate);
    void ClickAction(CJuxWndClassBase& self);
    void Notify(CJuxWndClassBase& self, int code);
    void SetPushed(CJuxWndClassBase& self, bool pushed);
    void LoadImageList(CJuxWndClassBase& self, LPARAM list);
    void LoadLook(CJuxWndClassBase& self, LPARAM given);
    void ShapeFromLook(CJuxWndClassBase& self);
    void ComputeSizeLimits(CJuxWndClassBase& self);
    bool CursorOverClient(CJuxWndClassBase& self) const;
};

}  // namespace JUX
