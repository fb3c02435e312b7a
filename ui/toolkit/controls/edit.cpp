#include "ui/toolkit/controls/edit.h"

#include <algorithm>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/skin/skin_dib.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace JUX {
namespace {

DWORD StyleOf(HWND window) { return static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)); }

void AddUpdate(HWND window, uint32_t flags) { SendMessageW(window, kMsgAddUpdateFlags, flags, 0); }

// 0xAARRGGBB to the system's 0x00BBGGRR.
COLORREF ToColorRef(uint32_t color) { return RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF); }

std::u16string WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::clamp(copied, 0, length)));
    return text;
}

// What the edit shows: a password edit's text is never read (it stays in the edit's locked heap);
// a run of its password character of the same length stands for it.
std::u16string ShownText(HWND window) {
    if (!(StyleOf(window) & ES_PASSWORD)) return WindowText(window);
    const auto character = static_cast<WCHAR>(SendMessageW(window, EM_GETPASSWORDCHAR, 0, 0));
    return std::u16string(static_cast<size_t>(std::max(GetWindowTextLengthW(window), 0)),
                          character != 0 ? character : u'*');
}

JUXGDI::SkinPtr<JUXGDI::SkinDrawInfo> TextColorEntry(uint32_t color) {
    auto entry = JUXGDI::MakeSkinShared<JUXGDI::SkinDrawInfo>();
    entry->textColor = color;
    return entry;
}

bool IsEscapeKey(LPARAM lParam) {
    const auto* msg = reinterpret_cast<const MSG*>(lParam);
    return msg != nullptr && (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) && msg->wParam == VK_ESCAPE;
}

}  // namespace

SkinStateDrawInfo EditColorStates(uint32_t textColor) {
    SkinStateDrawInfo states;
    const uint32_t grey = (((textColor >> 16) & 0xFF) + ((textColor >> 8) & 0xFF) + (textColor & 0xFF)) / 3;
    states.slots[0] = TextColorEntry(textColor);
    states.slots[3] = TextColorEntry((textColor & 0xFF000000u) | grey << 16 | grey << 8 | grey);
    states.slots[8] = TextColorEntry(textColor ^ 0xFFFFFFu);
    return states;
}

CJuxWndClassEdit::~CJuxWndClassEdit() {
    if (brush != nullptr) DeleteObject(brush);
}

bool CJuxWndClassEdit::InCueMode(CJuxWndClassBase& self) const {
    HWND window = self.Window();
    return IsWindowEnabled(window) && !(StyleOf(window) & ES_READONLY) && !cue.empty() &&
           GetWindowTextLengthW(window) == 0 && (!focused || (cueOptions & kCueWhileFocused));
}

void CJuxWndClassEdit::PostRepaint(CJuxWndClassBase& self) const {
    if (inLayered) PostMessageW(self.Window(), kMsgChildRepaint, kEditRepaint, 0);
}

void CJuxWndClassEdit::RebuildColors() { colors = EditColorStates(drawInfo.textColor); }

// The selection shows in the skin's colours where the edit look has a selected state of its own
// (a background apart from its normal one); otherwise the system's highlight stays.
void CJuxWndClassEdit::ApplySelectionColors(CJuxWndClassBase& self) {
    const CSkinData* skin = self.Skin();
    bool own = false;
    uint32_t background = 0, text = 0;
    if (skin != nullptr) {
        const JUXGDI::SkinDrawInfo& normal = JUXGDI::GetDrawInfoListItem(skin->EditNormal, 0);
        const JUXGDI::SkinDrawInfo& selected = JUXGDI::GetDrawInfoListItem(skin->EditNormal, 8);
        own = selected.bk.kind == JUXGDI::SKIN_BK_SOLID &&
              (normal.bk.kind != JUXGDI::SKIN_BK_SOLID || normal.bk.solidColor != selected.bk.solidColor);
        background = selected.bk.solidColor;
        text = selected.textColor != JUXGDI::kSkinUnparsedColor ? selected.textColor
                                                                : JUXGDI::GetDrawInfoListItem(colors, 8).textColor;
    }
    vesku::platform::gui::SetEditSelectionColors(self.Window(), own, ToColorRef(background), ToColorRef(text));
}

void CJuxWndClassEdit::LoadLook(CJuxWndClassBase& self, const JUXGDI::SkinDrawInfo* look) {
    const CSkinData* skin = self.Skin();
    if (look != nullptr) {
        drawInfo = *look;
    } else if (skin != nullptr) {
        drawInfo = skin->EditDrawInfo;
    }
    if (!drawInfo.font && skin != nullptr) drawInfo.font = skin->GenNormal;
    RebuildColors();
    ApplySelectionColors(self);
    const JUXGDI::SkinGdiObject* f = drawInfo.font.get();
    const bool made = f != nullptr && f->font != nullptr && f->font != reinterpret_cast<void*>(-1);
    SendMessageW(self.Window(), WM_SETFONT, made ? reinterpret_cast<WPARAM>(f->font) : 0, TRUE);
}

// A solid background gives a brush of its colour; any other lets what lies beneath show (the
// printed image starts from it), so the edit must not fill its client area.
void CJuxWndClassEdit::ReplaceBrush() {
    if (brush != nullptr) DeleteObject(brush);
    brush = SolidBackground() ? CreateSolidBrush(ToColorRef(BackgroundColor())) : nullptr;
}

SIZE CJuxWndClassEdit::Margins(CJuxWndClassBase& self) const {
    HWND window = self.Window();
    RECT client{}, format{};
    GetClientRect(window, &client);
    SendMessageW(window, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    const int32_t width = (client.right - client.left) - (format.right - format.left);
    const int32_t height = (client.bottom - client.top) - (format.bottom - format.top);
    return SIZE{std::max(width, 2), std::max(height, 2)};
}

SIZE CJuxWndClassEdit::CharSize(CJuxWndClassBase& self) const {
    HWND window = self.Window();
    WCHAR filler = u'X';
    if (StyleOf(window) & ES_PASSWORD) {
        const auto character = static_cast<WCHAR>(SendMessageW(window, EM_GETPASSWORDCHAR, 0, 0));
        if (character != 0) filler = character;
    }
    SIZE size{0, 0};
    MeasureWindowText(window, font.get(), &size, true, false, 0, false, 0, 0, filler, std::u16string_view(&filler, 1));
    return size;
}

void CJuxWndClassEdit::ComputeSizeLimits(CJuxWndClassBase& self) {
    HWND window = self.Window();
    const DWORD style = StyleOf(window);
    const bool multiLine = (style & ES_MULTILINE) != 0;
    const bool scrolls = (style & (ES_AUTOHSCROLL | WS_HSCROLL)) != 0;
    const SIZE margins = Margins(self);
    const SIZE one = CharSize(self);
    limits = CAWSizeLimits{};
    auto width = [&](int32_t chars) { return margins.cx + chars * one.cx; };
    auto height = [&](int32_t lines) { return margins.cy + lines * one.cy; };
    if (!(style & ES_READONLY)) {
        limits.minWidth = width(hints.minChars);
        if (multiLine) {
            limits.minHeight = height(hints.minLines);
        } else {
            limits.maxWidth = hints.maxChars != 0 ? width(hints.maxChars) : 0;
            limits.minHeight = limits.maxHeight = height(1);
        }
        return;
    }
    if (!multiLine) {
        SIZE text{0, 0};
        MeasureWindowText(window, font.get(), &text, true, false, 0, false, 0, 0, u'X', ShownText(window));
        limits.minWidth = scrolls ? margins.cx : text.cx + margins.cx;
        limits.minHeight = limits.maxHeight = text.cy + margins.cy;
        return;
    }
    if (scrolls) {
        limits.minWidth = width(hints.minChars);
    } else {
        limits.minWidth = width(hints.minChars != 0 ? hints.minChars : 1);
        limits.heightIndependent = 0;
    }
    if (hints.maxChars != 0) limits.maxWidth = width(hints.maxChars);
    limits.minHeight = height(hints.minLines);
    if (hints.maxLines != 0) limits.maxHeight = height(hints.maxLines);
}

bool CJuxWndClassEdit::Reflected(CJuxWndClassBase& self, ReflectedMessage* record) {
    HWND window = self.Window();
    switch (record->message) {
        case WM_COMMAND: {
            const uint32_t flags = HIWORD(record->wParam) == EN_CHANGE    ? 0x300
                                   : HIWORD(record->wParam) == EN_HSCROLL ? 0x200
                                   : HIWORD(record->wParam) == EN_VSCROLL ? 0x100
                                                                          : 0;
            if (flags != 0) {
                AddUpdate(window, flags);
                PostRepaint(self);
            }
            return false;  // the parent handles the command itself
        }
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(record->wParam);
            const int32_t slot = !IsWindowEnabled(window) || InCueMode(self) ? 3 : 0;
            SetTextColor(dc, ToColorRef(JUXGDI::GetDrawInfoListItem(colors, slot).textColor));
            SetBkColor(dc, ToColorRef(BackgroundColor()));
            ReplaceBrush();
            record->result = reinterpret_cast<LRESULT>(brush != nullptr ? brush : GetStockObject(NULL_BRUSH));
            return true;
        }
        default:
            return false;
    }
}

bool CJuxWndClassEdit::Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND window = self.Window();
    *result = 0;
    switch (message) {
        case WM_CREATE:
            ReplaceBrush();
            SendMessageW(window, kMsgLoadSkinItems, 0, 0);
            return false;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
            focused = message == WM_SETFOCUS;
            AddUpdate(window, 0x8);
            PostRepaint(self);
            return false;
        case WM_KEYDOWN:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            PostRepaint(self);
            return false;
        case WM_MOUSEMOVE:
            if (GetCapture() == window) PostRepaint(self);
            return false;
        case WM_SETTEXT:
            if (StyleOf(window) & ES_READONLY) sizeDirty = true;
            AddUpdate(window, 0x301);
            return false;
        case WM_SETFONT: {
            sizeDirty = true;
            font = nullptr;
            if (CSkinData* skin = self.Skin()) skin->FindByName(reinterpret_cast<HFONT>(wParam), &font);
            return false;
        }
        case WM_STYLECHANGED:
            sizeDirty = true;
            return false;
        case WM_GETDLGCODE:
            // Escape goes to the dialog (its IDCANCEL), whatever the base edit wants.
            *result = IsEscapeKey(lParam) ? 0 : self.DefaultProcessing();
            return true;
        case EM_SETSEL:
        case EM_SCROLL:
        case EM_LINESCROLL:
        case EM_REPLACESEL:
        case EM_UNDO:
        case EM_FMTLINES:
        case EM_SETMARGINS:
            AddUpdate(window, 0x301);
            PostRepaint(self);
            return false;
        case kMsgInLayeredDialog:
            inLayered = wParam != 0;
            return true;
        case kMsgHeightForWidth: {
            if (wParam == 0) return true;
            const SIZE margins = Margins(self);
            SIZE text{static_cast<LONG>(lParam) - margins.cx, 0};
            MeasureWindowText(window, font.get(), &text, false, true, 1, false, 0, 0, u'X', ShownText(window));
            *reinterpret_cast<int32_t*>(wParam) = text.cy + margins.cy;
            return true;
        }
        case kMsgSizeLimits:
            *result = AnswerSizeLimits(sizeDirty, limits, lParam, [&] { ComputeSizeLimits(self); });
            return true;
        case kMsgTextSizeHints:
            if (lParam != 0) hints = *reinterpret_cast<const TextSizeHints*>(lParam);
            sizeDirty = true;
            return true;
        case kMsgSetEditLook:
            LoadLook(self, reinterpret_cast<const JUXGDI::SkinDrawInfo*>(lParam));
            AddUpdate(window, 0x0A);
            return true;
        case kMsgSetLook:
            if (lParam != 0) {
                colors = *reinterpret_cast<const SkinStateDrawInfo*>(lParam);
            } else {
                RebuildColors();
            }
            AddUpdate(window, 0x8);
            return true;
        case kMsgSetBackground:
            drawInfo.bk = lParam != 0 ? *reinterpret_cast<const SkinBkDrawInfo*>(lParam) : SkinBkDrawInfo{};
            AddUpdate(window, 0x0A);
            return true;
        case kMsgGetBackground:
            *result = reinterpret_cast<LRESULT>(&drawInfo.bk);
            return true;
        case kMsgSetCueText:
            cue = lParam != 0 ? std::u16string(reinterpret_cast<const WCHAR*>(lParam)) : std::u16string();
            cueOptions = static_cast<uint32_t>(wParam);
            AddUpdate(window, 0x8);
            return true;
        case kMsgLoadSkinItems:
            sizeDirty = true;
            LoadLook(self, nullptr);
            AddUpdate(window, 0x300);
            return false;
        default:
            return false;
    }
}

void CJuxWndClassEdit::PaintWithSkin(CJuxWndClassBase& self, SkinPaintSurface& surface, bool cueMode) {
    const CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    HWND window = self.Window();
    const DWORD style = StyleOf(window);
    std::u16string text = ShownText(window);
    if (text.empty()) text = cue;
    UINT format = DT_NOPREFIX | DT_EDITCONTROL;
    if (!(style & ES_MULTILINE)) {
        format |= DT_SINGLELINE;
        if (cueMode) format |= DT_END_ELLIPSIS;
        if (cueMode && (cueOptions & kCueCentred)) format |= DT_CENTER;
    } else if (!(style & (ES_AUTOHSCROLL | WS_HSCROLL))) {
        format |= DT_WORDBREAK;
    }
    RECT rect{};
    SendMessageW(window, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&rect));
    JUXGDI::SkinItemContent content;
    content.font = font ? font.get() : skin->GenNormal.get();
    content.format = format;
    content.text = text;
    // The formatting rectangle already lies inside the field's frame and background: only the text goes there, a
    // second background and frame inset would box the text in and cut off its lower part.
    JUXGDI::DrawStateItemContent(colors, 3, surface, SkinRect{rect.left, rect.top, rect.right, rect.bottom}, *skin,
                                 content);
    if (cueMode && focused) SetCaretPos(rect.left, rect.top);
}

void CJuxWndClassEdit::PaintPrinted(CJuxWndClassBase& self, SkinPaintSurface& surface) {
    HWND window = self.Window();
    RECT client{};
    GetClientRect(window, &client);
    const int32_t width = client.right - client.left, height = client.bottom - client.top;
    if (width <= 0 || height <= 0 || width > kEditMaxImageSide || height > kEditMaxImageSide) return;
    JUXGDI::SkinDibSurface image;
    if (!image.CreateForSize(nullptr, width, height)) return;
    const JUXGDI::PixelView& pixels = image.Pixels();
    if (SolidBackground()) {
        JUXGDI::FillSkinRaw(image, SkinRect{0, 0, width, height}, BackgroundColor());
    } else {
        // What the background step painted beneath the edit.
        const JUXGDI::PixelView& target = surface.Pixels();
        const SkinRect& at = surface.Rect();
        for (int32_t y = 0; y < height; ++y) {
            const int32_t ty = y - at.top;
            if (ty < 0 || ty >= target.height) continue;
            for (int32_t x = 0; x < width; ++x) {
                const int32_t tx = x - at.left;
                if (tx >= 0 && tx < target.width) pixels.Row(y)[x] = target.Row(ty)[tx];
            }
        }
    }
    SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(image.Dc()), PRF_CLIENT | PRF_ERASEBKGND);
    const uint32_t alpha = JUXGDI::GetDrawInfoListItem(colors, 0).textColor & 0xFF000000u;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = pixels.Row(y);
        for (int32_t x = 0; x < width; ++x) row[x] = (row[x] & 0x00FFFFFFu) | alpha;
    }
    // The printed edit erases its whole client area; the background's frame stays visible around it.
    const SkinRect inside = FrameInterior(SkinRect{0, 0, width, height});
    if (inside.IsEmpty()) return;
    JUXGDI::BlitSkinPixels(surface, inside.left, inside.top, pixels.Row(inside.top) + inside.left, inside.Width(),
                           inside.Height(), pixels.stride, JUXGDI::kSkinNeutralAlphaRange);
}

SkinRect CJuxWndClassEdit::FrameInterior(const SkinRect& client) const {
    const JUXGDI::SkinFrameDrawInfo& frame = drawInfo.bk.frame;
    if (frame.kind != JUXGDI::SKIN_FRAME_IMAGE) return client;
    // The frame's own content slices, without the gap the frame keeps for the text.
    const SkinRect insets = JUXGDI::SkinFrameContentInsets(frame);
    const SkinRect& gap = frame.internalGap;
    SkinRect inside{client.left + insets.left - gap.left, client.top + insets.top - gap.top,
                    client.right - (insets.right - gap.right), client.bottom - (insets.bottom - gap.bottom)};
    if (inside.right < inside.left) inside.right = inside.left;
    if (inside.bottom < inside.top) inside.bottom = inside.top;
    return inside;
}

void CJuxWndClassEdit::Paint(CJuxWndClassBase& self, SkinPaintSurface& surface) {
    self.PaintBackground(surface);
    const bool cueMode = InCueMode(self);
    if (!IsWindowEnabled(self.Window()) || cueMode) {
        PaintWithSkin(self, surface, cueMode);
    } else {
        PaintPrinted(self, surface);
    }
}

}  // namespace JUX
