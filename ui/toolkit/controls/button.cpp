/*
 * Turns window messages into a small set of state flags, and those flags into a look that is
 * measured and painted. Own receives the messages: input, BM_* and enable or style changes end in
 * VisualUpdate, which works out the target look and either jumps to it or starts an animation
 * towards it. Paint draws from the from/to pairs and the animation position that VisualUpdate and
 * the animation steps leave behind. Changes to text, font, images, look or arrow set sizeDirty,
 * because ComputeSizeLimits builds on them. WM_CREATE sends kMsgLoadSkinItems, which fills look,
 * images, font and animation length before the first paint.
 */
#include "ui/toolkit/controls/button.h"

#include <algorithm>
#include <deque>
#include <string>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/dialogs/window_utilities.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_painters.h"
#include "ui/toolkit/skin/skin_progress_text.h"

namespace JUX {
namespace {

// WM_UPDATEUISTATE (the platform layer never sends it; a window may).
constexpr UINT kUpdateUiState = 0x0128;

DWORD StyleOf(HWND window) { return static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)); }
bool IsPushType(DWORD type) { return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON; }
bool IsCheckType(DWORD type) {
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
}
bool IsRadioType(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }
bool HasArrow(uint32_t arrow) { return (arrow & 0xFF) != JUXGDI::kSkinNoArrow; }

void AddUpdate(HWND window, uint32_t flags) { SendMessageW(window, kMsgAddUpdateFlags, flags, 0); }

// GetWindowTextW writes a terminator, so the buffer is one unit longer than the text and is cut
// afterwards to what was really copied. For "Push" the length is 4, the buffer 5 and the result 4
// units; a failed copy gives an empty string.
std::u16string WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::clamp(copied, 0, length)));
    return text;
}

// The size is that of one cell, not of the whole strip. A null or empty list gives 0 by 0, and
// ComputeSizeLimits reads a width of 0 as "no image".
SIZE ImageSize(const JUXGDI::CSkinImage* images) {
    if (images == nullptr || images->IsEmpty()) return SIZE{0, 0};
    return SIZE{images->cellWidth, images->height};
}

}  // namespace

// Derives the slot afresh from the window and the flags, so nothing has to be kept in step when
// the window is enabled or its style changes. With focus and hover both set, the result is 1, or 2
// under option 0x10; a push makes that 5 or 6.
int32_t CJuxWndClassButton::VisualState(CJuxWndClassBase& self) const {
    int32_t visual = 0;
    if (!IsWindowEnabled(self.Window())) {
        visual = 3;
    } else {
        const bool focused = (state & BST_FOCUS) != 0;
        if (self.FrameState().options & 0x10) {
            visual = hot ? 2 : focused ? 1 : 0;
        } else {
            visual = focused ? 1 : hot ? 2 : 0;
        }
        // The default push button shows the focused look while it rests, so that a user sees which
        // button Enter presses; hovering it still shows the hover look.
        if (visual == 0 && (StyleOf(self.Window()) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) visual = 1;
    }
    // Pushed is added last, on top of whatever was chosen, so it applies to a disabled button too:
    // 3 + 4 = 7. A resting default push button that is pressed shows 1 + 4 = 5.
    return (state & BST_PUSHED) ? visual + 4 : visual;
}

// Works out the wanted look and moves the from/to pairs towards it. Callers change state, hot or
// the window style first, because the new target is read from them here.
void CJuxWndClassButton::VisualUpdate(CJuxWndClassBase& self, bool immediate) {
    HWND window = self.Window();
    const int32_t newState = VisualState(self);
    // The low two bits of state are the check state, so with an image base of 4 a checked box uses
    // image 5 and an indeterminate one image 6.
    const int32_t newImage = static_cast<int32_t>(state & 3) + imageBase;
    CUITimerService& timers = CUITimerService::Instance();
    if (immediate) {
        fromState = toState = newState;
        fromImage = toImage = newImage;
        timers.StopAnimation(window, kButtonAnimationId);
        // Leaving the position at the end marks the animation as finished, so the next animated
        // change takes the present look as its start.
        animation.position = animation.to;
    } else if (newState != toState || newImage != toImage) {
        // A running animation is retargeted: it keeps its start and runs on to the new look.
        if (animation.position >= animation.to) {
            // The look that was reached becomes the start of the next blend. If hover starts at
            // rest, from is 0 and to is 2; if focus arrives midway, only to changes, to 1, while
            // from and the position stay as they are.
            fromState = toState;
            fromImage = toImage;
            animation.position = animation.from;
        }
        toState = newState;
        toImage = newImage;
        timers.StartAnimation(window, kButtonAnimationId, animation);
    }
    AddUpdate(window, 0x8);
}

// The early return keeps repeated calls cheap, such as those for each mouse move during a press,
// and it is what makes the XOR below correct: the bit is known to differ, so flipping it sets the
// wanted value.
void CJuxWndClassButton::SetPushed(CJuxWndClassBase& self, bool pushed) {
    if (((state & BST_PUSHED) != 0) == pushed) return;
    state ^= BST_PUSHED;
    VisualUpdate(self, false);
}

// Clicks are reported whatever the style; the focus codes need BS_NOTIFY. The send is synchronous,
// so the parent's handler runs before this returns. The click paths therefore call ClickAction
// first, and a handler that asks for the check state gets the new one.
void CJuxWndClassButton::Notify(CJuxWndClassBase& self, int code) {
    HWND window = self.Window();
    if (code != BN_CLICKED && !(StyleOf(window) & BS_NOTIFY)) return;
    HWND parent = GetParent(window);
    if (parent == nullptr) return;
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window), code), reinterpret_cast<LPARAM>(window));
}

// Applies the effect of a completed click to the check state. Push buttons and the manual check
// and radio types match no branch, so their check state stays and the parent decides what the
// click means.
void CJuxWndClassButton::ClickAction(CJuxWndClassBase& self) {
    HWND window = self.Window();
    const DWORD type = StyleOf(window) & BS_TYPEMASK;
    uint32_t check = state & 3;
    if (type == BS_AUTOCHECKBOX) {
        // An indeterminate box has the value 2, whose lowest bit is clear, so a click turns it
        // into checked rather than unchecked.
        check = (check & 1) ? BST_UNCHECKED : BST_CHECKED;
    } else if (type == BS_AUTO3STATE) {
        // Steps 0, 1, 2 and back to 0: unchecked, checked, indeterminate, unchecked.
        check = (check + 1) % 3;
    } else if (type == BS_AUTORADIOBUTTON) {
        // The group: visible, enabled radio siblings, from the nearest WS_GROUP at or before this
        // button up to the next WS_GROUP after it.
        std::deque<ChildWindowEntry> siblings;
        const int own =
            ForEachChildWindow(kChildVisible | kChildEnabled | kChildRadioButton, GetParent(window), siblings, window,
                               kChildControlParent | kChildStatic, ChildWalk::kDirectChildren, true);
        // If this button is not in the list, for instance because it is hidden or disabled when
        // BM_CLICK arrives, no sibling is touched, but the button itself still becomes checked.
        if (own >= 0 && static_cast<size_t>(own) < siblings.size()) {
            auto uncheck = [&](const ChildWindowEntry& entry) {
                // Manual radio buttons inside the group keep their check. The others are told by
                // BM_SETCHECK, so each updates its own look.
                if (entry.window != window && (entry.style & BS_TYPEMASK) == BS_AUTORADIOBUTTON) {
                    SendMessageW(entry.window, BM_SETCHECK, BST_UNCHECKED, 0);
                }
            };
            // A button that starts its group has nothing of its group before it.
            if (!(siblings[static_cast<size_t>(own)].style & WS_GROUP)) {
                // Going back, the uncheck comes before the WS_GROUP test, because the button
                // carrying that style is the first member of this group. With groups starting at 0
                // and 4 and button 2 pressed, this visits 1 and 0 and then stops.
                for (int i = own - 1; i >= 0; --i) {
                    uncheck(siblings[static_cast<size_t>(i)]);
                    if (siblings[static_cast<size_t>(i)].style & WS_GROUP) break;
                }
            }
            for (size_t i = static_cast<size_t>(own) + 1; i < siblings.size(); ++i) {
                // Going forward, the test comes first, because a button with WS_GROUP already
                // belongs to the next group. In the same example button 3 is visited and button 4
                // ends the walk untouched.
                if (siblings[i].style & WS_GROUP) break;
                uncheck(siblings[i]);
            }
        }
        check = BST_CHECKED;
    }
    if (check != (state & 3)) {
        // Just the two check bits are replaced; the pushed and focus bits in the same word have to
        // survive.
        state = (state & ~3u) | check;
        VisualUpdate(self, false);
    }
}

// Asks for the cursor position now instead of using the coordinates of the message.
// WindowFromPoint also rules out a spot where another window covers the button. The right and
// bottom edges are exclusive: a client 120 wide accepts x from 0 to 119.
bool CJuxWndClassButton::CursorOverClient(CJuxWndClassBase& self) const {
    HWND window = self.Window();
    POINT screen{};
    GetCursorPos(&screen);
    if (WindowFromPoint(screen) != window) return false;
    POINT client = screen;
    ScreenToClient(window, &client);
    RECT rect{};
    GetClientRect(window, &rect);
    return client.x >= rect.left && client.x < rect.right && client.y >= rect.top && client.y < rect.bottom;
}

// A given list wins over the skin's. With 0 the skin supplies images for check and radio types
// only, so a push button ends up without an image.
void CJuxWndClassButton::LoadImageList(CJuxWndClassBase& self, LPARAM list) {
    sizeDirty = true;
    if (list != 0) {
        images = reinterpret_cast<JUXGDI::CSkinImage*>(list);
        return;
    }
    images = nullptr;
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    const DWORD type = StyleOf(self.Window()) & BS_TYPEMASK;
    if (IsCheckType(type)) images = skin->ButtonCheck;
    if (IsRadioType(type)) images = skin->ButtonRadio;
}

// A given look is copied into the member; 0 selects one from the skin by button type. Types
// without a look of their own here keep the empty one.
void CJuxWndClassButton::LoadLook(CJuxWndClassBase& self, LPARAM given) {
    sizeDirty = true;
    if (given != 0) {
        look = *reinterpret_cast<const SkinStateDrawInfo*>(given);
        return;
    }
    look = SkinStateDrawInfo{};
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    const DWORD style = StyleOf(self.Window());
    const DWORD type = style & BS_TYPEMASK;
    if (IsPushType(type)) {
        // Icon and bitmap buttons keep the empty look, so no skin frame is drawn around their
        // image.
        if (style & (BS_ICON | BS_BITMAP)) return;
        look = (style & BS_FLAT) ? skin->ButtonPushbuttonFlat : skin->ButtonPushbutton;
    } else if (IsCheckType(type) || IsRadioType(type)) {
        look = skin->ButtonCheckAndRadio;
    }
}

// The shape is taken from slot 0, the normal state, so it does not change with hover, focus or a
// push. It has to run after LoadLook. The record is a local, which is enough because the send
// returns only when the message has been handled.
void CJuxWndClassButton::ShapeFromLook(CJuxWndClassBase& self) {
    ShapeRecord shape;
    shape.drawInfo = JUXGDI::GetDrawInfoListItem(look, 0).bk;
    shape.kind = shape.drawInfo.frame.kind == JUXGDI::SKIN_FRAME_IMAGE ? 1 : 0;
    SendMessageW(self.Window(), kMsgSetShape, 0, reinterpret_cast<LPARAM>(&shape));
}

// Computes the smallest size that holds text, image and arrow, then adds the insets of the look.
// The result stays in limits until something sets sizeDirty again.
void CJuxWndClassButton::ComputeSizeLimits(CJuxWndClassBase& self) {
    HWND window = self.Window();
    const DWORD style = StyleOf(window);
    const DWORD type = style & BS_TYPEMASK;
    const bool multiLine = (style & BS_MULTILINE) != 0;
    limits = CAWSizeLimits{};
    limits.heightIndependent = multiLine ? 0 : 1;
    const CSkinData* skin = self.Skin();
    const int32_t gap = skin != nullptr ? skin->GenImageTextHGap : 0;
    const SIZE image = ImageSize(images.get());
    const bool hasText = GetWindowTextLengthW(window) > 0;
    SIZE text{0, 0};
    if (hasText) {
        RECT client{};
        GetClientRect(window, &client);
        // Multi-line text is measured from the client width the window has now, which is why
        // WM_SIZE marks the size dirty. Single-line text starts from 0.
        text.cx = multiLine ? client.right : 0;
        MeasureWindowText(window, font.get(), &text, !multiLine, multiLine, hints.fillerCount, true, hints.minChars,
                          hints.maxChars, u'X', {});
    }
    auto arrowFor = [&](int32_t height) -> const JUXGDI::CSkinImage* {
        if (skin == nullptr || !HasArrow(arrow)) return nullptr;
        return JUXGDI::SelectArrowImageList(*skin, 1000, height, arrow & 0x10);
    };
    SIZE size{0, 0};
    if (IsPushType(type)) {
        if (style & (BS_ICON | BS_BITMAP)) {
            // An icon or bitmap button is held at exactly the size of its image, with minimum and
            // maximum equal and no insets added.
            limits.minWidth = limits.maxWidth = image.cx;
            limits.minHeight = limits.maxHeight = image.cy;
            limits.heightIndependent = 0;
            return;
        }
        if (hasText) {
            size = text;
            if (image.cx > 0) {
                // With text 40 by 16, an image of 16 by 20 and a gap of 4, the size becomes 40 + 4
                // + 16 = 60 wide and 20 high.
                size.cx += gap + image.cx;
                size.cy = std::max(size.cy, image.cy);
            }
            if (const JUXGDI::CSkinImage* arrows = arrowFor(size.cy)) size.cx += arrows->cellWidth + gap;
        } else {
            size = image;
            if (const JUXGDI::CSkinImage* arrows = arrowFor(image.cy)) {
                // An arrow with no image beside it is the whole content, so it takes no gap.
                if (image.cx == 0) {
                    size = SIZE{arrows->cellWidth, arrows->height};
                } else {
                    size.cx += gap + arrows->cellWidth;
                }
            }
        }
    } else if (IsCheckType(type) || IsRadioType(type)) {
        if (hasText) {
            const int32_t border = skin != nullptr ? skin->ButtonBorder : 0;
            // With a gap of 4, an image 13 by 13, text 40 by 16 and a border of 1, this gives 4 +
            // 13 + 40 + 4 = 61 wide and 16 + 2 = 18 high.
            size.cx = gap + image.cx + text.cx + 4 * border;
            size.cy = std::max(image.cy, text.cy) + 2 * border;
        } else {
            size = image;
        }
    } else {
        return;
    }
    SkinRect insets;
    JUXGDI::SkinSize minimum;
    JUXGDI::SkinStateDrawInfoMetrics(look, &insets, &minimum);
    limits.minWidth = size.cx + insets.left + insets.right;
    limits.minHeight = size.cy + insets.top + insets.bottom;
}

// The background is painted before the type is looked at, so button types without content of their
// own still get it. The rest draws the old and the new look blended by the animation's progress.
void CJuxWndClassButton::Paint(CJuxWndClassBase& self, SkinPaintSurface& surface) {
    self.PaintBackground(surface);
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    HWND window = self.Window();
    const DWORD style = StyleOf(window);
    const DWORD type = style & BS_TYPEMASK;
    const bool push = IsPushType(type);
    if (!push && !IsCheckType(type) && !IsRadioType(type)) return;
    UINT format = DT_NOPREFIX;
    if (!(style & BS_MULTILINE)) format |= DT_SINGLELINE | DT_END_ELLIPSIS;
    // BS_CENTER is BS_LEFT and BS_RIGHT together, so it serves both as the mask and as one of the
    // cases. No bit set reaches the default, where a push button without an image is centred and
    // the others stay at the left.
    switch (style & BS_CENTER) {
        case BS_RIGHT:
            format |= DT_RIGHT;
            break;
        case BS_CENTER:
            format |= DT_CENTER;
            break;
        case BS_LEFT:
            break;
        default:
            if (push && !images) format |= DT_CENTER;
            break;
    }
    switch (style & BS_VCENTER) {
        case BS_BOTTOM:
            format |= DT_BOTTOM;
            break;
        case BS_TOP:
            break;
        default:
            format |= DT_VCENTER;
            break;
    }
    // Halfway through the animation the weight is about half of 255. When nothing is animating,
    // both looks are the same and the weight makes no difference.
    const uint32_t weight = JUXGDI::ScaleProgressTo255(animation.from, animation.to, animation.position);
    RECT client{};
    GetClientRect(window, &client);
    const SkinRect rect{0, 0, client.right, client.bottom};
    const std::u16string text = WindowText(window);
    JUXGDI::SkinBlendedContent item;
    item.imageIndexA = fromImage;
    item.imageIndexB = toImage;
    item.imageList = images.get();
    item.font = font.get();
    item.format = format;
    item.arrow = arrow;
    if (!push) {
        item.text = text;
        JUXGDI::DrawStateItemBlended(look, fromState, surface, weight, rect, *skin, toState, item);
        return;
    }
    // Icon and bitmap buttons pass neither text nor offsets, so their window text is not drawn
    // even when it is set.
    if (!(style & (BS_ICON | BS_BITMAP))) {
        item.text = text;
        item.textTopOffset = textTop;
        item.imageLeftOffset = imageLeft;
    }
    JUXGDI::DrawStateItemBlendedInRect(*skin, toState, surface, weight, rect, SkinRect{}, fromState, look, item);
}

// A true return means the message is answered with *result. False is also returned by messages
// that are merely observed here, such as WM_SIZE, WM_SETTEXT and WM_SETFOCUS, whose usual handling
// still has to happen.
bool CJuxWndClassButton::Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND window = self.Window();
    *result = 0;
    switch (message) {
        case WM_CREATE: {
            imageBase = 0;
            animation = AnimationRecord{};
            const DWORD type = StyleOf(window) & BS_TYPEMASK;
            // The last number is the count of filler characters added to the measured text: five
            // for push buttons, two for radio buttons. Check boxes keep the default hints.
            if (IsPushType(type)) hints = TextSizeHints{1, 0, 1, 0, 5};
            if (IsRadioType(type)) hints = TextSizeHints{1, 0, 1, 0, 2};
            // This comes after the animation record is reset, because loading the skin items sets
            // the animation's length in that record.
            SendMessageW(window, kMsgLoadSkinItems, 0, 0);
            return true;
        }
        case WM_SIZE:
        case WM_SETTEXT:
            AddUpdate(window, 0x8);
            sizeDirty = true;
            return false;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
            state = message == WM_SETFOCUS ? (state | BST_FOCUS) : (state & ~uint32_t{BST_FOCUS});
            VisualUpdate(self, false);
            Notify(self, message == WM_SETFOCUS ? BN_SETFOCUS : BN_KILLFOCUS);
            return false;
        case WM_ENABLE:
        case WM_STYLECHANGED:
        case kUpdateUiState:
            VisualUpdate(self, false);
            return false;
        case WM_CANCELMODE:
            // With both flags cleared, a key or mouse release that arrives later finds no press in
            // progress and makes no click.
            spaceDown = mousePressed = false;
            SetPushed(self, false);
            return false;
        case WM_SETFONT: {
            font = nullptr;
            if (CSkinData* skin = self.Skin()) {
                // A font the skin does not know is replaced by the skin's normal font. Without a
                // skin the font stays null.
                if (!skin->FindByName(reinterpret_cast<HFONT>(wParam), &font)) font = skin->GenNormal;
            }
            AddUpdate(window, 0x8);
            sizeDirty = true;
            return true;
        }
        case WM_GETFONT:
            *result = font && font->font != reinterpret_cast<void*>(-1) ? reinterpret_cast<LRESULT>(font->font) : 0;
            return true;
        case WM_GETDLGCODE: {
            const DWORD type = StyleOf(window) & BS_TYPEMASK;
            *result = DLGC_BUTTON;
            if (type == BS_PUSHBUTTON) *result |= DLGC_UNDEFPUSHBUTTON;
            if (type == BS_DEFPUSHBUTTON) *result |= DLGC_DEFPUSHBUTTON;
            if (IsRadioType(type)) *result |= DLGC_RADIOBUTTON;
            return true;
        }
        case BM_GETCHECK:
            *result = state & 3;
            return true;
        case BM_SETCHECK:
            if ((wParam & 3) != (state & 3)) {
                state = (state & ~3u) | static_cast<uint32_t>(wParam & 3);
                VisualUpdate(self, false);
            }
            return true;
        case BM_GETSTATE:
            *result = state;
            return true;
        case BM_SETSTATE:
            SetPushed(self, wParam != 0);
            return true;
        case BM_SETSTYLE: {
            const DWORD style = StyleOf(window);
            // Only the type bits come from wParam; alignment, BS_NOTIFY and the window's own style
            // bits are kept.
            const DWORD wanted = (style & ~BS_TYPEMASK) | (static_cast<DWORD>(wParam) & BS_TYPEMASK);
            if (wanted != style) {
                sizeDirty = true;
                SetWindowLongW(window, GWL_STYLE, static_cast<LONG>(wanted));
                if (lParam != 0) AddUpdate(window, 0x8);
                VisualUpdate(self, false);  // becoming or ceasing to be the default changes the look
            }
            return true;
        }
        case BM_CLICK:
            ClickAction(self);
            Notify(self, BN_CLICKED);
            return true;
        case BM_GETIMAGE:
        case BM_SETIMAGE:
            *result = -1;
            return true;
        case WM_KEYDOWN:
            if (wParam != VK_SPACE) return false;
            // A held key repeats WM_KEYDOWN. The flag makes the repeats do nothing, so a push
            // taken back by BM_SETSTATE in the meantime is not set again.
            if (!spaceDown) {
                spaceDown = true;
                SetPushed(self, true);
            }
            return true;
        case WM_KEYUP:
            if (wParam != VK_SPACE) return false;
            if (spaceDown) {
                spaceDown = false;
                // If the push was taken back while the key was down, releasing the key ends the
                // press without a click.
                if (state & BST_PUSHED) {
                    SetPushed(self, false);
                    ClickAction(self);
                    Notify(self, BN_CLICKED);
                }
            }
            return true;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            if (!mousePressed) {
                SetFocus(window);
                // Capture brings moves and the release here even when the cursor is outside, which
                // the drag-off behaviour depends on.
                SetCapture(window);
                mousePressed = true;
                SetPushed(self, true);
            }
            return true;
        case WM_MOUSEMOVE:
            if (mousePressed) SetPushed(self, CursorOverClient(self));
            return false;
        case WM_LBUTTONUP:
            if (mousePressed) {
                if (GetCapture() == window) ReleaseCapture();
                mousePressed = false;
                // The pushed look is dropped before the click is reported, so the parent's handler
                // sees a released button. The cursor position decides about the click, not the
                // pushed bit.
                SetPushed(self, false);
                if (CursorOverClient(self)) {
                    ClickAction(self);
                    Notify(self, BN_CLICKED);
                }
            }
            return true;
        case kMsgMouseEnterClient:
        case kMsgMouseLeaveClient:
            hot = message == kMsgMouseEnterClient;
            VisualUpdate(self, false);
            return true;
        case kMsgAnimationStep:
            if (wParam != kButtonAnimationId || lParam == 0) return false;
            animation = *reinterpret_cast<const AnimationRecord*>(lParam);
            // At the end the target becomes the start and the position goes back, so both sides of
            // the blend show the same look and the next change starts from it.
            if (animation.position >= animation.to) {
                fromState = toState;
                fromImage = toImage;
                animation.position = animation.from;
            }
            AddUpdate(window, 0x8);
            return true;
        case kMsgHeightForWidth:
            if (wParam != 0) *reinterpret_cast<int32_t*>(wParam) = limits.minHeight;
            return true;
        case kMsgSizeLimits:
            *result = AnswerSizeLimits(sizeDirty, limits, lParam, [&] { ComputeSizeLimits(self); });
            return true;
        case kMsgTextSizeHints:
            if (lParam != 0) hints = *reinterpret_cast<const TextSizeHints*>(lParam);
            sizeDirty = true;
            return true;
        case kMsgSetImageList:
            LoadImageList(self, lParam);
            // There is one image list for both sides of the blend, so a new list cannot fade in
            // from the old one and is shown at once.
            VisualUpdate(self, true);
            return true;
        case kMsgSetImageIndexBase:
            imageBase = static_cast<int32_t>(wParam);
            VisualUpdate(self, false);
            return true;
        case kMsgSetLook:
            LoadLook(self, lParam);
            ShapeFromLook(self);
            AddUpdate(window, 0x0A);
            return true;
        case kMsgGetBackground:
            *result = reinterpret_cast<LRESULT>(&JUXGDI::GetDrawInfoListItem(look, toState).bk);
            return true;
        case kMsgSetArrow:
            arrow = static_cast<uint32_t>(wParam);
            AddUpdate(window, 0x8);
            sizeDirty = true;
            return true;
        case kMsgLoadSkinItems: {
            sizeDirty = true;
            LoadImageList(self, 0);
            LoadLook(self, 0);
            const CSkinData* skin = self.Skin();
            font = skin != nullptr ? skin->GenNormal : nullptr;
            ShapeFromLook(self);
            // A negative step count is treated as 0. This has to be set before VisualUpdate below,
            // which puts the position at the end of the animation.
            animation.to = skin != nullptr ? static_cast<uint32_t>(std::max(skin->AnimationStepCount, 0)) : 0;
            animation.position = animation.from;
            VisualUpdate(self, true);
            return true;
        }
        case kMsgSetPushOffsets:
            textTop = static_cast<int32_t>(wParam);
            imageLeft = static_cast<int32_t>(lParam);
            return true;
        default:
            return false;
    }
}

}  // namespace JUX
