// The skinned progress bar: range, position and step of its own, a text made from a template, the
// skin's "Normal" or "Smooth" look, and the painter that draws the done part over the remaining one.
#include "ui/toolkit/controls/progress_control.h"

#include <algorithm>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace JUX {
namespace {

// Sent to the window itself and handled before the call returns. Callers here pass 0x8 when the
// text, the numbers or the font changed, and 0x0A when the look was replaced.
void AddUpdateFlags(HWND window, uint32_t flags) { SendMessageW(window, kMsgAddUpdateFlags, flags, 0); }

// Built on first use and never deleted. The AddRef holds one count for the function itself, so a
// smart pointer that takes and drops the object cannot free it, and the pointers handed out by
// kMsgGetBackground stay valid.
const JUXGDI::SkinDrawInfo& EmptyDrawInfo() {
    static const JUXGDI::SkinDrawInfo* const empty = [] {
        auto* info = new JUXGDI::SkinDrawInfo();
        info->AddRef();
        return info;
    }();
    return *empty;
}

}  // namespace

// The table entries carry DT_NOPREFIX and DT_VCENTER; entry 1 adds DT_END_ELLIPSIS and entry 2
// DT_PATH_ELLIPSIS. For example 0x202 picks 0x4804, then gains DT_SINGLELINE and DT_RIGHT. 0x300
// equals neither alignment value, so the text stays left-aligned.
UINT ProgressTextFormat(uint32_t t) {
    static constexpr UINT kEllipsis[] = {0x804, 0x8804, 0x4804, 0x80000804u};
    UINT format = kEllipsis[t & 3];
    if (!(t & 0x10)) format |= DT_SINGLELINE;
    if ((t & 0x300) == 0x100) format |= DT_CENTER;
    if ((t & 0x300) == 0x200) format |= DT_RIGHT;
    return format;
}

// The text is derived state: it must be rebuilt after a change of range, position or template,
// since WM_GETTEXT, the measuring and the painter read it as it stands. With -50 to 150 and
// position 100 the default template gives 150 of 200, "75%".
void CJuxWndClassProgress::Reformat(CJuxWndClassBase&) {
    text = JUXGDI::FormatProgressText(maximum, format, minimum, position);
}

// Copies the skin's look, replacing one set by message. Without a skin the look has no items, a
// case kMsgGetBackground has to answer separately.
void CJuxWndClassProgress::DefaultLook(CJuxWndClassBase& self) {
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) {
        look = JUXGDI::SkinProgressDrawInfo{};
        return;
    }
    // The style is read from the window and not remembered, so a call from WM_STYLECHANGED already
    // sees the new bit.
    const bool smooth = (static_cast<DWORD>(GetWindowLongW(self.Window(), GWL_STYLE)) & PBS_SMOOTH) != 0;
    look = smooth ? skin->ProgressSmooth : skin->ProgressNormal;
}

// Adds the skin's text gap, the look's own smallest size and the measured text, which is widened
// by six filler X characters. With gaps of 2 and 2, a look of 4 and a text of 60 the width is 68.
// The local minimum hides the range member of the same name.
void CJuxWndClassProgress::ComputeLimits(CJuxWndClassBase& self) {
    SIZE textSize{0, 0};
    MeasureWindowText(self.Window(), font.get(), &textSize, true, false, 6, false, 0, 0, u'X', text);
    SkinRect insets;
    JUXGDI::SkinSize minimum;
    JUXGDI::SkinProgressDrawInfoMetrics(look, &insets, &minimum);
    const CSkinData* skin = self.Skin();
    const SkinRect gap = skin != nullptr ? skin->ProgressTextGap : SkinRect{};
    limits = CAWSizeLimits{};
    limits.minWidth = gap.left + gap.right + minimum.cx + static_cast<int32_t>(textSize.cx);
    limits.minHeight = gap.top + gap.bottom + minimum.cy + static_cast<int32_t>(textSize.cy);
    limits.heightIndependent = 1;
}

// Returns true when the message is answered, with the answer in *result, and false to leave it to
// the caller. Handlers that alter what is measured set sizeDirty; those that alter what is drawn
// add update flags.
bool CJuxWndClassProgress::Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND window = self.Window();
    // Shared ending of the range and position messages. It leaves sizeDirty alone, so a moving
    // position does not cause a new measurement.
    auto changed = [&] {
        Reformat(self);
        AddUpdateFlags(window, 0x8);
        *result = 0;
        return true;
    };
    switch (message) {
        case WM_CREATE:
            // Loads font, look and text through the same message that a later skin load uses, so
            // the bar is complete before creation ends.
            SendMessageW(window, kMsgLoadSkinItems, 0, 0);
            *result = DefWindowProcW(window, message, wParam, lParam);
            return true;
        case WM_SETTEXT:
            // The string is kept as the template and not as the text: after "%POS% of %HIGH%" at
            // position 400 and maximum 20, WM_GETTEXT answers "400 of 20". Null clears the
            // template.
            format = lParam != 0 ? std::u16string(reinterpret_cast<const WCHAR*>(lParam)) : std::u16string();
            Reformat(self);
            sizeDirty = true;
            AddUpdateFlags(window, 0x8);
            *result = 1;
            return true;
        case WM_GETTEXT: {
            auto* buffer = reinterpret_cast<WCHAR*>(lParam);
            *result = 0;
            // A zero length has to leave here, because wParam - 1 below would wrap to a huge
            // count.
            if (buffer == nullptr || wParam == 0) return true;
            // A one-character buffer still gets its terminator: the caller reads a string.
            const size_t copied = std::min(text.size(), static_cast<size_t>(wParam) - 1);
            // The count excludes the terminator: "100%" read into three characters stores "10" and
            // answers 2.
            std::copy_n(text.data(), copied, buffer);
            buffer[copied] = u'\0';
            *result = static_cast<LRESULT>(copied);
            return true;
        }
        case WM_GETTEXTLENGTH:
            *result = static_cast<LRESULT>(text.size());
            return true;
        case WM_SETFONT: {
            const CSkinData* skin = self.Skin();
            JUXGDI::SkinPtr<JUXGDI::SkinGdiObject> found;
            // A font is taken only if the skin knows the handle, so the control holds a counted
            // reference and not a bare HFONT. An unknown or null handle selects the skin's
            // GenNormal; without a skin the current font stays.
            if (skin != nullptr && wParam != 0 && skin->FindByName(reinterpret_cast<HFONT>(wParam), &found)) {
                font = found;
            } else if (skin != nullptr) {
                font = skin->GenNormal;
            }
            AddUpdateFlags(window, 0x8);
            sizeDirty = true;
            *result = 0;
            return true;
        }
        case WM_GETFONT:
            *result = font ? reinterpret_cast<LRESULT>(font->font) : 0;
            return true;
        case WM_STYLECHANGED: {
            // Only a flip of PBS_SMOOTH reloads the look, and that also drops a look set by
            // message. Other style changes leave it alone.
            const auto* change = reinterpret_cast<const STYLESTRUCT*>(lParam);
            if (static_cast<int>(wParam) == GWL_STYLE && change != nullptr &&
                ((change->styleOld ^ change->styleNew) & PBS_SMOOTH)) {
                DefaultLook(self);
            }
            *result = DefWindowProcW(window, message, wParam, lParam);
            return true;
        }
        case WM_GETDLGCODE:
            *result = DLGC_STATIC;
            return true;
        case PBM_SETRANGE:
            // Both words are unsigned, so this message reaches 0 to 65535; negative limits need
            // PBM_SETRANGE32.
            minimum = static_cast<int32_t>(LOWORD(lParam));
            maximum = static_cast<int32_t>(HIWORD(lParam));
            return changed();
        case PBM_SETPOS:
            position = static_cast<int32_t>(wParam);
            return changed();
        case PBM_DELTAPOS:
            // Added as unsigned, so an overflow wraps instead of being undefined. A negative delta
            // works the same way: 100 plus 0xFFFFFFE7 (-25) gives 75.
            position = static_cast<int32_t>(static_cast<uint32_t>(position) + static_cast<uint32_t>(wParam));
            return changed();
        case PBM_SETSTEP:
            step = static_cast<int32_t>(wParam);
            *result = 0;
            return true;
        case PBM_STEPIT:
            position = static_cast<int32_t>(static_cast<uint32_t>(position) + static_cast<uint32_t>(step));
            return changed();
        case PBM_SETRANGE32:
            minimum = static_cast<int32_t>(wParam);
            maximum = static_cast<int32_t>(lParam);
            return changed();
        case PBM_GETRANGE:
            // With a PBRANGE both limits go there and the answer is 0; without one, a nonzero
            // wParam asks for the low limit and zero for the high one.
            if (lParam != 0) {
                *reinterpret_cast<PBRANGE*>(lParam) = PBRANGE{minimum, maximum};
                *result = 0;
            } else {
                *result = wParam != 0 ? minimum : maximum;
            }
            return true;
        case PBM_GETPOS:
            *result = position;
            return true;
        case kMsgSizeLimits:
            *result = AnswerSizeLimits(sizeDirty, limits, lParam, [&] { ComputeLimits(self); });
            return true;
        case kMsgSetLook: {
            // Slot 1 becomes the done part and slot 0 the remaining one, in a single item that
            // then serves at any percentage. Null goes back to the skin's look.
            const auto* state = reinterpret_cast<const JUXGDI::SkinStateDrawInfo*>(lParam);
            if (state == nullptr) {
                DefaultLook(self);
            } else {
                look = JUXGDI::SkinProgressDrawInfo{};
                JUXGDI::SkinProgressDrawInfoItem item;
                item.done = state->slots[1];
                item.remaining = state->slots[0];
                look.items.push_back(item);
            }
            AddUpdateFlags(window, 0x0A);
            sizeDirty = true;
            *result = 0;
            return true;
        }
        case kMsgSetProgressLook:
            if (lParam != 0) {
                // Copied, so the sender's record need not outlive the message.
                look = *reinterpret_cast<const JUXGDI::SkinProgressDrawInfo*>(lParam);
            } else {
                DefaultLook(self);
            }
            AddUpdateFlags(window, 0x0A);
            sizeDirty = true;
            *result = 0;
            return true;
        case kMsgGetBackground: {
            if (look.items.empty()) {
                *result = reinterpret_cast<LRESULT>(&EmptyDrawInfo().bk);
                return true;
            }
            const int32_t level = JUXGDI::ProgressDonePercent(maximum, position, minimum).percent;
            const JUXGDI::SkinProgressDrawInfoItem* item = &look.items.front();
            // The first item whose limit is reached wins, so items must run from the highest limit
            // down. With limits 50 and 0, a level of 70 takes the first and 30 the second. Below
            // all limits the front item stays chosen.
            for (const auto& candidate : look.items) {
                if (static_cast<int32_t>(candidate.lowLimit) <= level) {
                    item = &candidate;
                    break;
                }
            }
            *result = reinterpret_cast<LRESULT>(item->done ? &item->done->bk : &EmptyDrawInfo().bk);
            return true;
        }
        case kMsgLoadSkinItems:
            sizeDirty = true;
            // A skin load replaces a font set by WM_SETFONT as well as a look set by message.
            if (const CSkinData* skin = self.Skin()) font = skin->GenNormal;
            DefaultLook(self);
            Reformat(self);
            *result = DefWindowProcW(window, message, wParam, lParam);
            return true;
        default:
            return false;
    }
}

// The background is drawn even without a skin; the bar and its text need one. Range and position
// go to the painter as given, together with the text that Reformat last made.
void CJuxWndClassProgress::Paint(CJuxWndClassBase& self, SkinPaintSurface& surface) {
    self.PaintBackground(surface);
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    RECT client{};
    GetClientRect(self.Window(), &client);
    JUXGDI::SkinItemContent content;
    content.font = font.get();
    content.format = ProgressTextFormat(look.textFlags);
    content.text = text;
    JUXGDI::DrawSkinProgress(look, surface, SkinRect{0, 0, client.right, client.bottom}, *skin, content, minimum,
                             maximum, position);
}

}  // namespace JUX
