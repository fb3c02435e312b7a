// The skinned static: labels, separators and bitmaps drawn with the skin, measured for the layout.
// The system static underneath keeps the text and answers everything not listed here.
#include "ui/toolkit/controls/static_control.h"

#include <algorithm>
#include <string>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace JUX {
namespace {

// Paints a system static with the skin and tells the layout how large it wants to be. Window
// messages arrive in Own, which either answers them in full or returns false and leaves them to
// its caller. Changes of text, style, font, image or look set sizeDirty; kMsgSizeLimits then hands
// that flag, the cached limits and ComputeLimits to AnswerSizeLimits. Paint works from the same
// look, font and image. The look and font are first filled by kMsgLoadSkinItems, which WM_CREATE
// sends to its own window.
DWORD StyleOf(HWND window) { return static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)); }
DWORD TypeOf(DWORD style) { return style & SS_TYPEMASK; }
bool IsTextType(DWORD type) { return type <= SS_RIGHT || type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP; }
// The platform has no UI-state messages of its own; the static passes them to its base when they come.
constexpr UINT kUpdateUiState = 0x0128;  // WM_UPDATEUISTATE

void AddUpdateFlags(HWND window, uint32_t flags) { SendMessageW(window, kMsgAddUpdateFlags, flags, 0); }
// The index of the look entry to use: 0 for an enabled window, 3 for a disabled one. It is asked
// for at each use and not stored, so it cannot fall out of step with the window.
int32_t LookState(HWND window) { return IsWindowEnabled(window) ? 0 : 3; }

std::u16string WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    // One character more than the text, for the terminator: a text of 4 gets a buffer of 5, and
    // the resize below cuts it back to the 4 characters copied.
    std::u16string text(static_cast<size_t>(std::max(length, 0)) + 1, u'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(copied, 0)));
    return text;
}

// The window text measured with the static's font; `width` limits a wrapping measurement.
SIZE Measure(HWND window, const JUXGDI::SkinGdiObject* font, bool singleLine, bool wordBreak, int32_t width = 0) {
    // The width goes in through cx and the measured size comes back in the same record.
    SIZE size{width, 0};
    MeasureWindowText(window, font, &size, singleLine, wordBreak, 0, true, 0, 0, u'X', {});
    return size;
}

}  // namespace

// The type picks the base format, SS_CENTERIMAGE may replace it, and the ellipsis and prefix bits
// are added last, so they survive that replacement.
UINT StaticTextFormat(DWORD style) {
    UINT format = 0;
    switch (TypeOf(style)) {
        case SS_LEFT:
            format = DT_WORDBREAK;
            break;
        case SS_CENTER:
            format = DT_CENTER | DT_WORDBREAK;
            break;
        case SS_RIGHT:
            format = DT_RIGHT | DT_WORDBREAK;
            break;
        case SS_SIMPLE:
            format = DT_SINGLELINE;
            break;
        default:
            break;
    }
    // An assignment, not an addition: SS_CENTER with SS_CENTERIMAGE loses DT_WORDBREAK. DrawTextW
    // honours DT_VCENTER for single-line text only, so the two flags have to come together.
    if (style & SS_CENTERIMAGE) format = DT_SINGLELINE | DT_VCENTER | DT_CENTER;
    // SS_WORDELLIPSIS has both ellipsis bits set, so it serves as the mask here and as one of the
    // cases below.
    switch (style & SS_WORDELLIPSIS) {
        case SS_ENDELLIPSIS:
            format |= DT_END_ELLIPSIS;
            break;
        case SS_PATHELLIPSIS:
            format |= DT_PATH_ELLIPSIS;
            break;
        case SS_WORDELLIPSIS:
            format |= DT_WORD_ELLIPSIS;
            break;
        default:
            break;
    }
    if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
    return format;
}

// Rebuilds the limits from the current style, text, font, look and image. Text sizes get 2 added
// in both directions, and kMsgHeightForWidth adds the same 2 to its heights, so the two answers
// have to change together.
void CJuxWndClassStatic::ComputeLimits(CJuxWndClassBase& self) {
    HWND window = self.Window();
    const DWORD style = StyleOf(window);
    const DWORD type = TypeOf(style);
    // Types without a branch below, such as SS_ICON, keep these zeros and so ask for no space.
    limits = CAWSizeLimits{0, 0, 0, 0, 1};
    const JUXGDI::SkinGdiObject* f = font.get();
    if (type <= SS_RIGHT) {
        // The text is measured unwrapped to get its largest useful size. A text of 40 by 15 gives
        // a minimum of 2 by 2 and a maximum of 42 by 17; the closing 0 says that the height
        // depends on the width, which kMsgHeightForWidth then answers.
        const SIZE s = Measure(window, f, false, false);
        limits = CAWSizeLimits{2, 2, static_cast<int32_t>(s.cx) + 2, static_cast<int32_t>(s.cy) + 2, 0};
    } else if (type >= SS_BLACKRECT && type <= SS_WHITERECT) {
        // The thickness comes from the entry for the present state: from its frame image if there
        // is one, otherwise from a solid background. The upper bound on minSize also keeps the
        // cast from uint32_t to int32_t from turning negative.
        const JUXGDI::SkinDrawInfo& entry = JUXGDI::GetDrawInfoListItem(look, LookState(window));
        const JUXGDI::SkinFrameDrawInfo& frame = entry.bk.frame;
        const JUXGDI::CSkinImage* picture = frame.frameImage.background.image.get();
        if (frame.kind == JUXGDI::SKIN_FRAME_IMAGE && picture != nullptr) {
            // A separator image is a line: wider than high lies horizontally and fixes the height.
            if (picture->cellWidth >= picture->height) {
                // A square image takes this branch too. An image 10 wide and 2 high fixes the
                // height at 2 and leaves the width limits at 0.
                limits.minHeight = limits.maxHeight = picture->height;
            } else {
                limits.minWidth = limits.maxWidth = picture->cellWidth;
            }
        } else if (entry.bk.kind == JUXGDI::SKIN_BK_SOLID && entry.bk.minSize > 0 &&
                   entry.bk.minSize <= static_cast<uint32_t>(JUXGDI::kSkinMaxCellSize)) {
            // A plain coloured line: its least size is its thickness, else an unstretched line would
            // be laid out zero pixels high and never show.
            limits.minHeight = static_cast<int32_t>(entry.bk.minSize);
        }
    } else if (type == SS_SIMPLE) {
        const SIZE s = Measure(window, f, true, false);
        limits.minWidth = limits.maxWidth = static_cast<int32_t>(s.cx) + 2;
        limits.minHeight = limits.maxHeight = static_cast<int32_t>(s.cy) + 2;
    } else if (type == SS_LEFTNOWORDWRAP) {
        // Non-zero for each of the three ellipsis styles, since the mask covers both bits.
        if (style & SS_WORDELLIPSIS) {
            const SIZE s = Measure(window, f, true, false);
            // minWidth stays 0: text that can end in an ellipsis may be squeezed, while the height
            // remains fixed at one line.
            limits.maxWidth = static_cast<int32_t>(s.cx) + 2;
            limits.maxHeight = static_cast<int32_t>(s.cy) + 2;
            limits.minHeight = limits.maxHeight;
        } else {
            const SIZE s = Measure(window, f, false, false);
            limits.minWidth = limits.maxWidth = static_cast<int32_t>(s.cx) + 2;
            limits.minHeight = limits.maxHeight = static_cast<int32_t>(s.cy) + 2;
        }
    } else if (type == SS_BITMAP && image) {
        limits.minWidth = image->cellWidth;
        limits.minHeight = image->height;
        // Without this style the image sets a minimum and nothing more; with it, the size is fixed
        // to one cell of the image.
        if (style & SS_REALSIZEIMAGE) {
            limits.maxWidth = limits.minWidth;
            limits.maxHeight = limits.minHeight;
        }
    }
}

// A given look wins over the skin's and is copied into the control. With neither a given look nor
// a skin, the present look stays.
void CJuxWndClassStatic::LoadLook(CJuxWndClassBase& self, const JUXGDI::SkinStateDrawInfo* given) {
    const CSkinData* skin = self.Skin();
    if (given != nullptr) {
        look = *given;
    } else if (skin != nullptr) {
        look = skin->StaticStateDrawInfo;
    }
}

// Returns true once *result holds the answer; false leaves *result untouched.
bool CJuxWndClassStatic::Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND window = self.Window();
    // Lets the base handle the message with redraw suspended, then asks for an update, so the
    // base's answer is kept while the skin does the painting. Suspend and resume must stay paired.
    auto aroundBase = [&] {
        self.SuspendRedraw();
        *result = self.DefaultProcessing();
        self.ResumeRedraw();
        AddUpdateFlags(window, 0x8);
        return true;
    };
    switch (message) {
        case WM_CREATE:
            // Sent before the default processing, so the look and font are already in place when
            // the base handles the creation.
            SendMessageW(window, kMsgLoadSkinItems, 0, 0);
            *result = self.DefaultProcessing();
            return true;
        case WM_SETTEXT:
        case WM_STYLECHANGED:
        case STM_SETIMAGE:
            sizeDirty = true;
            return aroundBase();
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_ENABLE:
        case kUpdateUiState:
            return aroundBase();
        case WM_SETFONT: {
            const CSkinData* skin = self.Skin();
            // A zero font goes back to the skin's normal one. Other handles count only if the skin
            // knows them; an unknown handle leaves the current font in place.
            if (wParam == 0) {
                if (skin != nullptr) font = skin->GenNormal;
            } else if (skin != nullptr) {
                JUXGDI::SkinPtr<JUXGDI::SkinGdiObject> found;
                if (skin->FindByName(reinterpret_cast<HFONT>(wParam), &found)) font = found;
            }
            AddUpdateFlags(window, 0x8);
            sizeDirty = true;
            *result = 0;
            return true;
        }
        case WM_GETFONT:
            *result = font ? reinterpret_cast<LRESULT>(font->font) : 0;
            return true;
        case kMsgHeightForWidth: {
            // wParam carries the address for the height and lParam the width on offer. Types that
            // show no text answer 0.
            auto* height = reinterpret_cast<int32_t*>(wParam);
            const DWORD type = TypeOf(StyleOf(window));
            int32_t answer = 0;
            if (type <= SS_RIGHT) {
                answer =
                    static_cast<int32_t>(Measure(window, font.get(), false, true, static_cast<int32_t>(lParam)).cy) + 2;
            } else if (type == SS_SIMPLE) {
                answer = static_cast<int32_t>(Measure(window, font.get(), true, false).cy) + 2;
            } else if (type == SS_LEFTNOWORDWRAP) {
                answer = static_cast<int32_t>(Measure(window, font.get(), false, false).cy) + 2;
            }
            if (height != nullptr) *height = answer;
            *result = 0;
            return true;
        }
        case kMsgSizeLimits:
            *result = AnswerSizeLimits(sizeDirty, limits, lParam, [&] { ComputeLimits(self); });
            return true;
        case kMsgSetImageList:
            // A null lParam leaves no image: Paint then draws no picture and a bitmap static asks
            // for no space.
            image = JUXGDI::SkinPtr<JUXGDI::CSkinImage>(reinterpret_cast<JUXGDI::CSkinImage*>(lParam));
            sizeDirty = true;
            AddUpdateFlags(window, 0x8);
            *result = 0;
            return true;
        case kMsgSetImageIndex:
            imageIndex = static_cast<int32_t>(wParam);
            AddUpdateFlags(window, 0x8);
            *result = 0;
            return true;
        // Answered here without touching the look, which changes through kMsgSetLook and
        // kMsgLoadSkinItems.
        case kMsgSetDrawInfo:
        case kMsgSetBackground:
            *result = 0;
            return true;
        case kMsgSetLook: {
            LoadLook(self, reinterpret_cast<const JUXGDI::SkinStateDrawInfo*>(lParam));
            sizeDirty = true;
            ShapeRecord shape;
            const JUXGDI::SkinDrawInfo& entry = JUXGDI::GetDrawInfoListItem(look, LookState(window));
            // Kind 1 goes with an image frame and carries the background along. Kind 0 is sent as
            // well, so the window also hears of a look without such a frame.
            shape.kind = entry.bk.frame.kind == JUXGDI::SKIN_FRAME_IMAGE ? 1 : 0;
            if (shape.kind == 1) shape.drawInfo = entry.bk;
            SendMessageW(window, kMsgSetShape, 0, reinterpret_cast<LPARAM>(&shape));
            AddUpdateFlags(window, 0x0A);
            *result = 0;
            return true;
        }
        case kMsgGetBackground:
            *result = reinterpret_cast<LRESULT>(&JUXGDI::GetDrawInfoListItem(look, LookState(window)).bk);
            return true;
        case kMsgLoadSkinItems:
            // Reloading replaces a look set by kMsgSetLook and a font set by WM_SETFONT with the
            // skin's own, provided there is a skin.
            sizeDirty = true;
            LoadLook(self, nullptr);
            if (const CSkinData* skin = self.Skin()) font = skin->GenNormal;
            *result = self.DefaultProcessing();
            return true;
        default:
            return false;
    }
}

void CJuxWndClassStatic::Paint(CJuxWndClassBase& self, SkinPaintSurface& surface) {
    HWND window = self.Window();
    self.PaintBackground(surface);
    const CSkinData* skin = self.Skin();
    // The background is painted before this test, so a window without a skin still gets that much.
    if (skin == nullptr) return;
    RECT client{};
    GetClientRect(window, &client);
    const SkinRect area{0, 0, client.right, client.bottom};
    const DWORD style = StyleOf(window);
    const DWORD type = TypeOf(style);
    const int32_t state = LookState(window);
    const JUXGDI::SkinDrawInfo& entry = JUXGDI::GetDrawInfoListItem(look, state);
    if (IsTextType(type)) {
        // The state item goes first so that the text lands on top of it.
        JUXGDI::DrawStateItem(look, state, surface, area, *skin, SkinRect{}, JUXGDI::SkinItemContent{});
        const std::u16string text = WindowText(window);
        if (!text.empty()) {
            // The skin's normal font stands in while the control has none of its own.
            const JUXGDI::SkinGdiObject* f = font ? font.get() : skin->GenNormal.get();
            JUXGDI::DrawSkinText(surface, area, entry.textColor, f, StaticTextFormat(style), text);
        }
    } else if (type >= SS_BLACKRECT && type <= SS_WHITERECT) {
        JUXGDI::DrawStateItem(look, state, surface, area, *skin, SkinRect{}, JUXGDI::SkinItemContent{});
    } else if (type == SS_BITMAP) {
        JUXGDI::DrawStateItem(look, state, surface, area, *skin, SkinRect{}, JUXGDI::SkinItemContent{});
        if (image) {
            JUXGDI::SkinImageCell cell;
            cell.image = image;
            cell.imageIndex = imageIndex;
            // Taken from the entry for the present state, so a disabled static draws its picture
            // with the disabled entry's alpha range.
            cell.alphaRange = entry.bk.alphaRange;
            JUXGDI::DrawSkinImageAligned(area, surface, cell, 0x50000);
        }
    }
}

}  // namespace JUX
