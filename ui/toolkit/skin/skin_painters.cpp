/*
 * Paints the parts of skinned controls, namely text, images, arrows, whole state items, scroll
 * bars and progress bars, onto a clipped pixel surface. A slot number picks a draw info from a
 * state's list and also the image cell for that state. The item functions paint the background
 * first, shrink the rectangle by the frame's insets and the margins, and then lay image, arrow and
 * text into the rest. Text is rendered by GDI into a temporary bitmap and carried over as
 * coverage, so it obeys the surface's clip and the colour's alpha. The blended variants mix two
 * slots by a weight from 0, all A, to 255, all B, and paint no background.
 */
#include "ui/toolkit/skin/skin_painters.h"

#include <algorithm>

#include "platform/gui/gdi/gdi.h"
#include "runtime/text/ref_string.h"
#include "ui/toolkit/skin/skin_dib.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_progress_text.h"

namespace JUXGDI {

namespace {

// Treats a missing object, a null handle and the marker value -1 alike as no font. Callers then
// select nothing and the DC keeps its default font.
HFONT FontOf(const SkinGdiObject* font) {
    if (!font || !font->font || font->font == reinterpret_cast<void*>(-1)) return nullptr;
    return static_cast<HFONT>(font->font);
}

// Measures texts as DrawTextW would lay them out in the font, on one memory DC.
class SkinTextMeasure {
public:
    explicit SkinTextMeasure(const SkinGdiObject* font) : dc_(CreateCompatibleDC(nullptr)) {
        if (dc_ && FontOf(font)) old_ = SelectObject(dc_, FontOf(font));
    }
    ~SkinTextMeasure() {
        // The old font goes back before the DC is deleted, so the skin's font is never left
        // selected in a dying DC.
        if (old_) SelectObject(dc_, old_);
        if (dc_) DeleteDC(dc_);
    }
    SkinTextMeasure(const SkinTextMeasure&) = delete;
    SkinTextMeasure& operator=(const SkinTextMeasure&) = delete;
    // The width of the text (single line formats), -1 when unmeasurable.
    int32_t Width(UINT format, std::u16string_view text, const SkinRect& rect) const {
        if (!dc_) return -1;
        RECT r{0, 0, rect.Width(), rect.Height()};
        return DrawTextW(dc_, text.data(), static_cast<int>(text.size()), &r, format | DT_CALCRECT) ? r.right - r.left
                                                                                                    : -1;
    }

private:
    HDC dc_;
    HGDIOBJ old_ = nullptr;
};

// Draws white text on black into a temporary bitmap and reads the brightness back as coverage. If
// the bitmap can't be created, the text is left out silently.
void RenderSkinText(SkinPaintSurface& surface, const SkinRect& rect, uint32_t color, const SkinGdiObject* font,
                    UINT format, std::u16string_view text) {
    SkinDibSurface temp;
    if (!temp.CreateForSize(nullptr, rect.Width(), rect.Height())) return;
    HDC dc = temp.Dc();
    SetBkColor(dc, 0);
    SetTextColor(dc, RGB(255, 255, 255));
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
    HGDIOBJ oldFont = FontOf(font) ? SelectObject(dc, FontOf(font)) : nullptr;
    RECT r{0, 0, rect.Width(), rect.Height()};
    // DT_CALCRECT has to go, since with it DrawTextW would only measure and leave the bitmap
    // without text.
    DrawTextW(dc, text.data(), static_cast<int>(text.size()), &r, format & ~DT_CALCRECT);
    // The font and brush are deselected before the bitmap's DC goes away with temp at the end of
    // the function.
    if (oldFont) SelectObject(dc, oldFont);
    SelectObject(dc, oldBrush);
    const uint32_t rgb = color & 0x00FFFFFFu;
    // Colour 0x80FF0000 gives range 0x8000, so fully covered pixels reach alpha 0x80 and no more.
    // A colour with alpha 0 gives range 0 and draws nothing.
    const uint32_t range = (color >> 24) << 8;  // alpha from 0 to the colour's alpha
    const PixelView& view = temp.Pixels();
    for (int32_t y = 0; y < view.height; ++y) {
        const uint32_t* row = view.Row(y);
        for (int32_t x = 0; x < view.width; ++x) {
            const uint32_t p = row[x];
            // Averages the three channels, as smoothed text can colour them differently: (255,
            // 128, 0) gives 383 / 3 = 127. The top byte is left out because it says nothing about
            // the glyph.
            const uint32_t coverage = (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
            if (coverage) BlendMaskedPixel(surface, coverage << 24 | rgb, range, rect.left + x, rect.top + y);
        }
    }
}

// The state's own font wins over the one the caller gave, and the skin's general font comes last.
// The pointer is borrowed and can be null, which FontOf accepts.
const SkinGdiObject* PickFont(const SkinDrawInfo& info, const SkinGdiObject* given, const CSkinData& skin) {
    if (info.font) return info.font.get();
    if (given) return given;
    return skin.GenNormal.get();
}

// Also the guard for reading cellWidth: callers touch the list only after this returned true. A
// negative index means no image.
bool HasImage(const CSkinImage* list, int32_t index) {
    return list && !list->IsEmpty() && index >= 0 && index < list->imageCount;
}

// Only the low byte tells whether there is an arrow. In an arrow word bits 0 to 3 are the image
// index, bit 4 goes to the choice of the arrow list, and bits 16 to 19 hold the alignment.
bool HasArrow(uint32_t arrow) { return (arrow & 0xFF) != kSkinNoArrow; }

// The alignment bits of an arrow word with "left" turned into "right".
uint32_t RightOf(uint32_t arrow) { return ((arrow & 0xF0000u) & ~uint32_t{SKIN_ALIGN_LEFT}) | SKIN_ALIGN_RIGHT; }

// With text, the image takes the left end, the arrow the right end, and the text what remains
// between them. Without text, an image or arrow standing alone follows the alignment bits, and the
// two together go to opposite ends.
void DrawContent(const SkinDrawInfo& info, int32_t slot, SkinPaintSurface& surface, const SkinRect& content,
                 const CSkinData& skin, const SkinItemContent& item) {
    const SkinGdiObject* font = PickFont(info, item.font, skin);
    const bool image = HasImage(item.imageList, item.imageIndex);
    const bool arrow = HasArrow(item.arrow);
    // Filled without checking the list or the index, so it may be used only where image is true.
    // The slot selects the state's version of the picture.
    const SkinImageCell cell{const_cast<CSkinImage*>(item.imageList), item.imageIndex, slot, kSkinNeutralAlphaRange};
    const int32_t cellWidth = image ? item.imageList->cellWidth : 0;
    if (!item.text.empty()) {
        SkinRect textArea = content;
        if (image) {
            DrawSkinImageAligned(content, surface, cell, SKIN_ALIGN_LEFT);
            textArea.left = content.left + cellWidth + skin.GenImageTextHGap;
        }
        if (arrow) {
            // A fixed 1000 stands for the width, so beside text the list is chosen without regard
            // to how wide the content is; the branches without text pass a real width. A null list
            // leaves the text its full room.
            if (const CSkinImage* arrows = SelectArrowImageList(skin, 1000, content.Height(), item.arrow & 0x10)) {
                // The arrow is drawn before textArea.right moves, because it is aligned to that
                // very edge.
                DrawSkinImageAlpha(surface, textArea, arrows, slot, RightOf(item.arrow), item.arrow & 0xF);
                textArea.right -= skin.GenImageTextHGap + arrows->cellWidth;
            }
        }
        DrawSkinText(surface, textArea, info.textColor, font, item.format, item.text);
        return;
    }
    if (image && !arrow) {
        // The arrow word supplies the image's alignment even when its low byte says there is no
        // arrow. With no alignment bit set the image is centred.
        DrawSkinImageAligned(content, surface, cell, item.arrow & 0xF0000u);
    } else if (image && arrow) {
        DrawSkinImageAligned(content, surface, cell, SKIN_ALIGN_LEFT);
        // The list is chosen for the width beside the image, while the arrow is still drawn into
        // the whole content; right alignment puts it at the other end.
        const CSkinImage* arrows =
            SelectArrowImageList(skin, content.Width() - cellWidth, content.Height(), item.arrow & 0x10);
        if (arrows) DrawSkinImageAlpha(surface, content, arrows, slot, RightOf(item.arrow), item.arrow & 0xF);
    } else if (arrow) {
        DrawArrowImage(content, surface, skin, item.arrow, slot);
    }
}

SkinRect ContentRect(const SkinDrawInfo& info, const SkinRect& rect, const SkinRect& margins) {
    return rect.Deflate(SkinFrameContentInsets(info.bk.frame)).Deflate(margins);
}

}  // namespace

// Text flagged with kSkinTextMiddleEllipsis is cut down to the width first and then drawn by a
// second call without the flag, so the recursion is one level deep. Empty text, an empty rectangle
// or an empty surface draws nothing.
void DrawSkinText(SkinPaintSurface& surface, const SkinRect& rect, uint32_t color, const SkinGdiObject* font,
                  UINT format, std::u16string_view text) {
    if (text.empty() || rect.IsEmpty() || surface.IsEmpty()) return;
    if (!(format & kSkinTextMiddleEllipsis)) {
        RenderSkinText(surface, rect, color, font, format, text);
        return;
    }
    // Clearing the flag is what ends the recursion. Word wrap is replaced by a single line because
    // the fitting below compares widths only.
    format = (format & ~kSkinTextMiddleEllipsis & ~DT_WORDBREAK) | DT_SINGLELINE;
    // The last '$' separates the part that may be shortened from the ending that must stay whole,
    // and is not drawn itself: "report$.txt" is shown as "report.txt" if it fits. Text without one
    // is drawn unshortened.
    const size_t dollar = text.rfind(u'$');
    if (dollar == std::u16string_view::npos) {
        DrawSkinText(surface, rect, color, font, format, text);
        return;
    }
    const std::u16string_view prefix = text.substr(0, dollar), suffix = text.substr(dollar + 1);
    std::u16string candidate = std::u16string(prefix) + std::u16string(suffix);
    const SkinTextMeasure measure(font);
    if (measure.Width(format, candidate, rect) > rect.Width()) {
        const TJUXStringW whole(prefix.data(), static_cast<int64_t>(prefix.size()));
        // Counts down from the full prefix and stops at the first candidate that fits. If none
        // fits, the one for n = 1 is drawn, and with an empty prefix the loop is skipped and the
        // ending is drawn as it is.
        for (int32_t n = static_cast<int32_t>(prefix.size()); n > 0; --n) {
            const TJUXStringW shortened = JUXShortenMiddle(whole, n);
            candidate.assign(shortened.CStr() ? shortened.CStr() : u"", static_cast<size_t>(shortened.GetLength()));
            candidate += suffix;
            if (candidate.empty() || measure.Width(format, candidate, rect) <= rect.Width()) break;
        }
    }
    DrawSkinText(surface, rect, color, font, format, candidate);
}

// Mixes the two colours channel by channel; the result is opaque whatever alpha the inputs have.
// Fonts can't be mixed, so bit 7 of the same weight switches them: 127 still uses fontA and 128
// fontB.
void DrawSkinTextBlended(SkinPaintSurface& surface, uint32_t weightAndFont, const SkinRect& rect, uint32_t colorA,
                         uint32_t colorB, const SkinGdiObject* fontA, const SkinGdiObject* fontB, UINT format,
                         std::u16string_view text) {
    const uint32_t w = weightAndFont & 0xFF;
    uint32_t color = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t a = (colorA >> shift) & 0xFF, b = (colorB >> shift) & 0xFF;
        // Each half is divided and truncated separately, so the sum can come out one lower: 100
        // mixed with 100 at weight 128 gives 50 + 49 = 99. At weights 0 and 255 the pure colour
        // comes through.
        color |= (b * w / 255 + a * (255 - w) / 255) << shift;
    }
    DrawSkinText(surface, rect, color, (weightAndFont & 0x80) ? fontB : fontA, format, text);
}

// Left and top win when opposing bits are set, and no bit means centred: width 9 in 10 to 30 gives
// x = (40 - 9) / 2 = 15. Something larger than the rectangle starts at its left or top edge and
// runs past the other side, so the start stays visible.
SkinRect SkinAlignedRect(const SkinRect& rect, int32_t w, int32_t h, uint32_t alignment) {
    int32_t x, y;
    if (w > rect.Width() || (alignment & SKIN_ALIGN_LEFT))
        x = rect.left;
    else if (alignment & SKIN_ALIGN_RIGHT)
        x = rect.right - w;
    else
        x = (rect.left + rect.right - w) / 2;
    if (h > rect.Height() || (alignment & SKIN_ALIGN_TOP))
        y = rect.top;
    else if (alignment & SKIN_ALIGN_BOTTOM)
        y = rect.bottom - h;
    else
        y = (rect.top + rect.bottom - h) / 2;
    return {x, y, x + w, y + h};
}

void DrawSkinImageAligned(const SkinRect& rect, SkinPaintSurface& surface, const SkinImageCell& cell,
                          uint32_t alignment) {
    // Must come first, since the lines below read the image. A negative index means there is no
    // cell to show for this state, and nothing is drawn.
    if (SkinImageIsEmpty(cell.image.get())) return;
    const int32_t index = SkinImageCellIndex(cell);
    if (index < 0) return;
    const SkinRect at = SkinAlignedRect(rect, cell.image->cellWidth, cell.image->height, alignment);
    // The cell keeps its own size; the aligned rectangle only supplies the corner, and nothing
    // here clips the cell to rect.
    DrawSkinImageCellAt(surface, *cell.image, index, at.left, at.top, cell.alphaRange);
}

void DrawSkinImageAlpha(SkinPaintSurface& surface, const SkinRect& rect, const CSkinImage* image, int32_t state,
                        uint32_t alignment, int32_t imageIndex) {
    const SkinImageCell cell{const_cast<CSkinImage*>(image), imageIndex, state, kSkinNeutralAlphaRange};
    DrawSkinImageAligned(rect, surface, cell, alignment);
}

// Mixes two cells of one image into a temporary buffer and blits that once. Drawing both cells
// over each other with partial alpha would let the background through where both are opaque.
void DrawSkinImageCrossFade(SkinPaintSurface& surface, const SkinRect& rect, const CSkinImage& image, int32_t indexA,
                            int32_t slotA, int32_t indexB, int32_t slotB, uint32_t weight, uint32_t alignment) {
    const PixelView a = image.Cell(SkinImageStateCell(image.layout, indexA, slotA, image.imageCount));
    const PixelView b = image.Cell(SkinImageStateCell(image.layout, indexB, slotB, image.imageCount));
    // If either cell is missing nothing is drawn, not even the other one.
    if (!a.pixels || !b.pixels) return;
    // Above 255 the unsigned 255 - w would wrap around to a huge number.
    const uint32_t w = std::min<uint32_t>(weight, 255);
    std::vector<uint32_t> mixed(static_cast<size_t>(a.width) * a.height);
    for (int32_t y = 0; y < a.height; ++y)
        for (int32_t x = 0; x < a.width; ++x) {
            const uint32_t pa = a.At(x, y), pb = b.At(x, y);
            uint32_t out = 0;
            // Alpha is mixed like the colours: 0xFF in A and 0 in B at weight 64 gives 255 * 191 /
            // 255 = 191. The single division after the sum keeps equal inputs exactly equal.
            for (int shift = 0; shift < 32; shift += 8)
                out |= ((((pb >> shift) & 0xFF) * w + ((pa >> shift) & 0xFF) * (255 - w)) / 255) << shift;
            mixed[static_cast<size_t>(y) * a.width + x] = out;
        }
    const SkinRect at = SkinAlignedRect(rect, a.width, a.height, alignment);
    BlitSkinPixels(surface, at.left, at.top, mixed.data(), a.width, a.height, a.width, kSkinNeutralAlphaRange);
}

// Unlike the arrows beside text, a lone arrow uses the alignment bits of its own flags and is
// centred when there are none. If no list suits the size, nothing is drawn.
void DrawArrowImage(const SkinRect& rect, SkinPaintSurface& surface, const CSkinData& skin, uint32_t flags,
                    int32_t state) {
    const CSkinImage* arrows = SelectArrowImageList(skin, rect.Width(), rect.Height(), flags & 0x10);
    if (arrows) DrawSkinImageAlpha(surface, rect, arrows, state, flags & 0xF0000u, static_cast<int32_t>(flags & 0xF));
}

void DrawDrawInfoItem(const SkinDrawInfo& info, int32_t slot, SkinPaintSurface& surface, const SkinRect& rect,
                      const CSkinData& skin, const SkinRect& margins, const SkinItemContent& content) {
    // The background goes first, as the content is blended over it.
    DrawSkinDrawInfo(surface, info.bk, rect);
    DrawContent(info, slot, surface, ContentRect(info, rect, margins), skin, content);
}

void DrawStateItem(const SkinStateDrawInfo& info, int32_t slot, SkinPaintSurface& surface, const SkinRect& rect,
                   const CSkinData& skin, const SkinRect& margins, const SkinItemContent& content) {
    DrawDrawInfoItem(GetDrawInfoListItem(info, slot), slot, surface, rect, skin, margins, content);
}

// For callers that have painted the background themselves: content is taken as the final inner
// rectangle, with no insets or margins removed.
void DrawStateItemContent(const SkinStateDrawInfo& info, int32_t slot, SkinPaintSurface& surface,
                          const SkinRect& content, const CSkinData& skin, const SkinItemContent& item) {
    DrawContent(GetDrawInfoListItem(info, slot), slot, surface, content, skin, item);
}

// The weight has to stay within 0 to 255. The images clamp it, but the text uses its low byte, so
// 256 would show images of slot B with text of slot A.
void DrawStateItemBlended(const SkinStateDrawInfo& info, int32_t slotA, SkinPaintSurface& surface, uint32_t weight,
                          const SkinRect& content, const CSkinData& skin, int32_t slotB,
                          const SkinBlendedContent& item) {
    const SkinDrawInfo& a = GetDrawInfoListItem(info, slotA);
    const SkinDrawInfo& b = GetDrawInfoListItem(info, slotB);
    SkinRect area = content;
    // In both offsets -1 means not set and counts as 0.
    if (item.textTopOffset != -1) area.top += item.textTopOffset;
    const int32_t imageLeft = item.imageLeftOffset == -1 ? 0 : item.imageLeftOffset;
    // A fade needs both ends, so if either index is invalid no image is drawn and no room is kept
    // for one.
    const bool images = HasImage(item.imageList, item.imageIndexA) && HasImage(item.imageList, item.imageIndexB);
    const bool arrow = HasArrow(item.arrow);
    const int32_t arrowIndex = static_cast<int32_t>(item.arrow & 0xF);
    const int32_t cellWidth = images ? item.imageList->cellWidth : 0;
    // Draws the arrow and returns the width it took, or 0 if no list was found, so the text branch
    // can reserve exactly that.
    auto fadeArrows = [&](const SkinRect& where, int32_t width, uint32_t alignment) {
        const CSkinImage* arrows = SelectArrowImageList(skin, width, where.Height(), item.arrow & 0x10);
        if (arrows)
            DrawSkinImageCrossFade(surface, where, *arrows, arrowIndex, slotA, arrowIndex, slotB, weight, alignment);
        return arrows ? arrows->cellWidth : 0;
    };
    if (!item.text.empty()) {
        SkinRect textArea = area;
        if (images) {
            DrawSkinImageCrossFade(surface, area, *item.imageList, item.imageIndexA, slotA, item.imageIndexB, slotB,
                                   weight, item.arrow & 0xF0000u);
            textArea.left = area.left + imageLeft + skin.GenImageTextHGap + cellWidth;
        }
        // The call sees textArea with its right edge still in place and puts the arrow there; only
        // then is the edge moved in. The gap is taken off even if no arrow was drawn.
        if (arrow)
            textArea.right -= imageLeft + skin.GenImageTextHGap + fadeArrows(textArea, 1000, RightOf(item.arrow));
        DrawSkinTextBlended(surface, weight, textArea, a.textColor, b.textColor, PickFont(a, item.font, skin),
                            PickFont(b, item.font, skin), item.format, item.text);
        return;
    }
    if (images && !arrow) {
        DrawSkinImageCrossFade(surface, area, *item.imageList, item.imageIndexA, slotA, item.imageIndexB, slotB, weight,
                               item.arrow & 0xF0000u);
    } else if (images && arrow) {
        DrawSkinImageCrossFade(surface, area, *item.imageList, item.imageIndexA, slotA, item.imageIndexB, slotB, weight,
                               SKIN_ALIGN_LEFT);
        // The arrow gets only the part right of the image, for choosing its list as well as for
        // placing it.
        SkinRect rest = area;
        rest.left += cellWidth;
        fadeArrows(rest, rest.Width(), RightOf(item.arrow));
    } else if (arrow) {
        fadeArrows(area, area.Width(), item.arrow & 0xF0000u);
    }
}

// The frame of slotB alone sets the content rectangle, so the content stays put during the fade.
// Here slotB comes before slotA in the parameters and both are plain integers, so swapped
// arguments compile without a warning.
void DrawStateItemBlendedInRect(const CSkinData& skin, int32_t slotB, SkinPaintSurface& surface, uint32_t weight,
                                const SkinRect& rect, const SkinRect& margins, int32_t slotA,
                                const SkinStateDrawInfo& info, const SkinBlendedContent& item) {
    const SkinRect content = ContentRect(GetDrawInfoListItem(info, slotB), rect, margins);
    DrawStateItemBlended(info, slotA, surface, weight, content, skin, slotB, item);
}

void DrawStateItemArrowOnly(const SkinStateDrawInfo& info, int32_t slot, SkinPaintSurface& surface,
                            const SkinRect& rect, const CSkinData& skin, uint32_t arrow) {
    const SkinDrawInfo& drawInfo = GetDrawInfoListItem(info, slot);
    DrawSkinDrawInfo(surface, drawInfo.bk, rect);
    // The arrow sits inside the frame's insets, without further margins.
    if (HasArrow(arrow)) DrawArrowImage(ContentRect(drawInfo, rect, {}), surface, skin, arrow, slot);
}

// Each of the six low bits of flags switches on the part with the same index in parts and slots.
// 0x1F thus paints both buttons, both page areas and the thumb, but not the dead area.
void DrawScrollBarParts(SkinPaintSurface& surface, const SkinScrollBarPaint& paint, const SkinScrollBarLook& look,
                        const CSkinData& skin) {
    if (look.background) DrawSkinDrawInfo(surface, *look.background, paint.whole);
    // A horizontal bar's buttons point left and right.
    const uint32_t firstArrow = paint.horizontal ? SKIN_ARROW_LEFT : SKIN_ARROW_UP;
    const uint32_t secondArrow = paint.horizontal ? SKIN_ARROW_RIGHT : SKIN_ARROW_DOWN;
    // A look entry may be null, in which case its part is skipped.
    auto plain = [&](const SkinStateDrawInfo* info, int part, uint32_t arrow) {
        if (info) DrawStateItemArrowOnly(*info, paint.slots[part], surface, paint.parts[part], skin, arrow);
    };
    if (paint.flags & 1) plain(look.firstButton, 0, firstArrow);
    if (paint.flags & 2) plain(look.page, 1, kSkinNoArrow);
    if ((paint.flags & 4) && look.thumb) {
        const SkinRect& thumb = paint.parts[2];
        // The page is painted behind the thumb first, so that it shows where the thumb's picture
        // is translucent. Slot 0 is used for both whatever the current state, and the clip to the
        // thumb's frame shape keeps the page out of its rounded corners.
        if (look.page) {
            SkinClipScope clip(surface,
                               SkinPaintContext::FromFrame(GetDrawInfoListItem(*look.thumb, 0).bk.frame, thumb));
            DrawSkinDrawInfo(surface, GetDrawInfoListItem(*look.page, 0).bk, thumb);
        }
        const CSkinImage* grip = skin.NcVScrollThumbImageList.get();
        // The empty check comes first and guards the reads of the grip's size. Only the length
        // along the bar counts: a horizontal thumb 12 wide has no room for a grip 16 wide and is
        // drawn without it.
        const bool fits = !SkinImageIsEmpty(grip) &&
                          (paint.horizontal ? thumb.Width() >= grip->cellWidth : thumb.Height() >= grip->height);
        if (fits) {
            SkinItemContent content;
            content.imageIndex = 0;
            content.imageList = grip;
            DrawStateItem(*look.thumb, paint.slots[2], surface, thumb, skin, {}, content);
        } else {
            plain(look.thumb, 2, kSkinNoArrow);
        }
    }
    if (paint.flags & 8) plain(look.page, 3, kSkinNoArrow);
    if (paint.flags & 0x10) plain(look.secondButton, 4, secondArrow);
    if (paint.flags & 0x20) plain(look.deadArea, 5, kSkinNoArrow);
}

// Paints the remaining look over the whole bar and then the done look over its left part, both
// laid out in the same rectangle. The text therefore lines up at the boundary and changes its look
// there, even in the middle of a letter.
void DrawSkinProgress(const SkinProgressDrawInfo& info, SkinPaintSurface& surface, const SkinRect& rect,
                      const CSkinData& skin, const SkinItemContent& content, int32_t low, int32_t high,
                      int32_t position) {
    // Stand in for looks the skin leaves out. They are created once and kept for good, and the
    // info holds a reference of its own so that its count can't fall to zero.
    static const SkinProgressDrawInfoItem* const kEmptyItem = new SkinProgressDrawInfoItem();
    static const SkinDrawInfo* const kEmptyInfo = [] {
        auto* e = new SkinDrawInfo();
        e->AddRef();
        return e;
    }();
    // The arguments are in another order than this function's own low, high and position.
    const SkinProgressDone d = ProgressDonePercent(high, position, low);
    // The first item whose limit is not above the percentage wins, so the items must be sorted
    // from the highest limit down: with 80, 50 and 0, 60 % takes the 50 item. If none qualifies,
    // the first item stays chosen.
    const SkinProgressDrawInfoItem* item = info.items.empty() ? kEmptyItem : &info.items.front();
    for (const SkinProgressDrawInfoItem& candidate : info.items) {
        if (static_cast<int32_t>(candidate.lowLimit) <= d.percent) {
            item = &candidate;
            break;
        }
    }
    const SkinDrawInfo& done = item->done ? *item->done : *kEmptyInfo;
    const SkinDrawInfo& remaining = item->remaining ? *item->remaining : *kEmptyInfo;
    // Gives both halves a common fallback font, so text without a font of its own matches across
    // the boundary. PickFont still prefers a font set on the half being drawn.
    SkinItemContent withFont = content;
    withFont.font = done.font        ? done.font.get()
                    : remaining.font ? remaining.font.get()
                    : info.font      ? info.font.get()
                    : content.font   ? content.font
                                     : skin.GenNormal.get();
    int32_t doneWidth = 0;
    if (d.count > 0 && d.done >= d.count)
        doneWidth = rect.Width();
    else if (d.count > 0 && d.done > 0)
        doneWidth = static_cast<int32_t>(static_cast<int64_t>(rect.Width()) * d.done / d.count);
    const bool complete = d.count > 0 && d.done >= d.count;
    // Skipped when complete, as translucent parts of the done look would otherwise show the
    // remaining look beneath.
    if (!complete) DrawDrawInfoItem(remaining, 0, surface, rect, skin, {}, withFont);
    if (doneWidth > 0) {
        SkinClipScope clip(surface,
                           SkinPaintContext::FromRect({rect.left, rect.top, rect.left + doneWidth, rect.bottom}));
        // Given the full rectangle and cut by the clip; passing the narrower one would squeeze the
        // frame and move the text.
        DrawDrawInfoItem(done, 0, surface, rect, skin, {}, withFont);
    }
}

// At least one step is kept, so 0 or -3 becomes 1. The elapse time is stored as given.
SkinAnimationState InitAnimationState(int32_t stepCount, int32_t timerElapse) {
    SkinAnimationState state;
    state.stepCount = std::max(stepCount, 1);
    state.timerElapse = timerElapse;
    return state;
}

SkinProgressTextInfo InitProgressTextInfo() { return SkinProgressTextInfo(); }

// Overwrites the item in place with a default one, so pointers to it stay valid. The pointer
// itself must not be null.
void ResetTextItem(SkinTextItem* item) { *item = SkinTextItem(); }

// Returns an existing object to its empty state, and so may be called on data already in use;
// items and images it held are dropped.
void InitGroupListData(SkinGroupListData* data) {
    data->drawInfo = SkinDrawInfo();
    data->items.clear();
    data->images.clear();
    data->firstCounter = 0;
    data->secondCounter = 0;
}

}  // namespace JUXGDI
