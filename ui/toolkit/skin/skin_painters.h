// The composite painters skinned controls use: text through the drawing layer blended by its
// coverage (with the "$" middle ellipsis), image cells placed and cross-faded, arrows, state items
// (background, image at the left, arrow at the right, text between), their two-state blends,
// scroll-bar parts and progress bars; and the small records controls keep for painting.
// Everything paints through the surface's clip stack; painters leave it as they found it.
// GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gui/gdi/gdi_types.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_paint.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUXGDI {

// DrawTextW format bit asking for the "$" middle ellipsis.
inline constexpr UINT kSkinTextMiddleEllipsis = 0x80000000u;
// Alignment bits of image placement (otherwise centred).
enum SkinAlign : uint32_t {
    SKIN_ALIGN_LEFT = 0x10000,
    SKIN_ALIGN_RIGHT = 0x20000,
    SKIN_ALIGN_TOP = 0x40000,
    SKIN_ALIGN_BOTTOM = 0x80000
};
// Arrow word: low 4 bits the arrow image (15 none), 0x10 the Gen Arrows set, bits 16-19 alignment.
inline constexpr uint32_t kSkinNoArrow = 15;
enum SkinArrow : uint32_t { SKIN_ARROW_UP = 0, SKIN_ARROW_RIGHT = 1, SKIN_ARROW_DOWN = 2, SKIN_ARROW_LEFT = 3 };

// Renders `text` white on black with the font (the drawing layer's default for null) into a
// temporary surface of the rectangle's size, then blends the colour into the target with coverage
// (r + g + b) / 3 and the alpha range (0, colour alpha). With kSkinTextMiddleEllipsis the text is
// split at its last "$" (dropped); while prefix + suffix is wider than the rectangle the prefix is
// shortened in the middle (JUXShortenMiddle) for n = its length, length - 1, ... until it fits, the
// candidate is empty or n reaches 0; the format then loses DT_WORDBREAK and gains DT_SINGLELINE.
void DrawSkinText(SkinPaintSurface& surface, const SkinRect& rect, uint32_t color, const SkinGdiObject* font,
                  UINT format, std::u16string_view text);
// The text in colour B x w / 255 + A x (255 - w) / 255 per channel (alpha 255), w the low byte of
// `weightAndFont`, with font B when its bit 0x80 is set, else font A.
void DrawSkinTextBlended(SkinPaintSurface& surface, uint32_t weightAndFont, const SkinRect& rect, uint32_t colorA,
                         uint32_t colorB, const SkinGdiObject* fontA, const SkinGdiObject* fontB, UINT format,
                         std::u16string_view text);

// Where a w x h cell goes in `rect`: left/right/centred and top/bottom/centred by the alignment
// bits ((start + end - size) / 2); a cell larger than the rectangle starts at its left (top).
SkinRect SkinAlignedRect(const SkinRect& rect, int32_t w, int32_t h, uint32_t alignment);
// The image cell at its own size, placed in `rect`.
void DrawSkinImageAligned(const SkinRect& rect, SkinPaintSurface& surface, const SkinImageCell& cell,
                          uint32_t alignment);
void DrawSkinImageAlpha(SkinPaintSurface& surface, const SkinRect& rect, const CSkinImage* image, int32_t state,
                        uint32_t alignment, int32_t imageIndex);
// Cell (indexA, slotA) and cell (indexB, slotB) of one image mixed per byte by weight w:
// (b x w + a x (255 - w)) / 255, placed in `rect` and blended in.
void DrawSkinImageCrossFade(SkinPaintSurface& surface, const SkinRect& rect, const CSkinImage& image, int32_t indexA,
                            int32_t slotA, int32_t indexB, int32_t slotB, uint32_t weight, uint32_t alignment);
// The arrow list for the rectangle's size, image (flags & 0xF), alignment (flags & 0xF0000).
void DrawArrowImage(const SkinRect& rect, SkinPaintSurface& surface, const CSkinData& skin, uint32_t flags,
                    int32_t state);

// What a state item shows besides its background.
struct SkinItemContent {
    int32_t imageIndex = -1;  // drawn when within the list's image count
    const CSkinImage* imageList = nullptr;
    const SkinGdiObject* font = nullptr;  // used when the slot has none (then Gen Normal)
    UINT format = 0;
    std::u16string_view text;
    uint32_t arrow = kSkinNoArrow;
};

// The draw info's background over `rect`, then the content inside `rect` deflated by the frame's
// content insets and `margins`. `slot` picks the image cells' state.
void DrawStateItem(const SkinStateDrawInfo& info, int32_t slot, SkinPaintSurface& surface, const SkinRect& rect,
                   const CSkinData& skin, const SkinRect& margins, const SkinItemContent& content);
// The same for one draw info (progress bars paint their done and remaining looks this way).
void DrawDrawInfoItem(const SkinDrawInfo& info, int32_t slot, SkinPaintSurface& surface, const SkinRect& rect,
                      const CSkinData& skin, const SkinRect& margins, const SkinItemContent& content);
// Image at the left, arrow at the right, the text between them in the slot's text colour; without
// text the image (aligned by the arrow word's bits) and/or the arrow.
void DrawStateItemContent(const SkinStateDrawInfo& info, int32_t slot, SkinPaintSurface& surface,
                          const SkinRect& content, const CSkinData& skin, const SkinItemContent& item);

// The two-state form of DrawStateItemContent used while a state change animates: cells and arrows
// cross-faded from slot a's to slot b's state, text blended from slot a's colour to slot b's. A
// text top offset other than -1 moves the content down; an image left offset of -1 counts as 0.
struct SkinBlendedContent {
    int32_t imageIndexA = -1;
    int32_t imageIndexB = -1;
    const CSkinImage* imageList = nullptr;
    const SkinGdiObject* font = nullptr;
    UINT format = 0;
    std::u16string_view text;
    uint32_t arrow = kSkinNoArrow;
    int32_t textTopOffset = -1;
    int32_t imageLeftOffset = -1;
};
void DrawStateItemBlended(const SkinStateDrawInfo& info, int32_t slotA, SkinPaintSurface& surface, uint32_t weight,
                          const SkinRect& content, const CSkinData& skin, int32_t slotB,
                          const SkinBlendedContent& item);
// Deflates `rect` by slot b's content insets and `margins` and paints DrawStateItemBlended there
// (no background).
void DrawStateItemBlendedInRect(const CSkinData& skin, int32_t slotB, SkinPaintSurface& surface, uint32_t weight,
                                const SkinRect& rect, const SkinRect& margins, int32_t slotA,
                                const SkinStateDrawInfo& info, const SkinBlendedContent& item);
// The slot's background and, unless the arrow word's image is 15, the arrow inside the insets.
void DrawStateItemArrowOnly(const SkinStateDrawInfo& info, int32_t slot, SkinPaintSurface& surface,
                            const SkinRect& rect, const CSkinData& skin, uint32_t arrow);

// A scroll bar's painting record: its parts (first button, first page area, thumb, second page
// area, second button, dead area) with a state slot each, drawn by flag bits 1, 2, 4, 8, 0x10, 0x20.
struct SkinScrollBarPaint {
    SkinRect whole;
    uint32_t flags = 0;
    bool horizontal = false;  // buttons show left and right arrows, else up and down
    SkinRect parts[6];
    int32_t slots[6] = {};
};
struct SkinScrollBarLook {
    const SkinBkDrawInfo* background = nullptr;
    const SkinStateDrawInfo* firstButton = nullptr;
    const SkinStateDrawInfo* secondButton = nullptr;
    const SkinStateDrawInfo* page = nullptr;
    const SkinStateDrawInfo* thumb = nullptr;
    const SkinStateDrawInfo* deadArea = nullptr;
};
void DrawScrollBarParts(SkinPaintSurface& surface, const SkinScrollBarPaint& paint, const SkinScrollBarLook& look,
                        const CSkinData& skin);

// A progress bar: the item for the done percentage (the first whose lower limit is at most it, else
// the first), the remaining look over the whole bar unless complete, then the done look clipped to
// the done part, both with the text, so the text changes colour where the bar passes.
void DrawSkinProgress(const SkinProgressDrawInfo& info, SkinPaintSurface& surface, const SkinRect& rect,
                      const CSkinData& skin, const SkinItemContent& content, int32_t low, int32_t high,
                      int32_t position);

// Records controls keep for painting.
struct SkinAnimationState {
    int32_t stepCount = 1;
    int32_t position = 0;
    int32_t direction = 1;
    int32_t timerElapse = 0;
};
SkinAnimationState InitAnimationState(int32_t stepCount, int32_t timerElapse);

struct SkinProgressTextInfo {
    std::u16string format = u"%PERCENT-DONE%%";
    int32_t low = 0;
    int32_t high = 100;
    int32_t position = 0;
    SkinProgressDrawInfo drawInfo;
    SkinPtr<SkinGdiObject> font;
};
SkinProgressTextInfo InitProgressTextInfo();

struct SkinTextItem {
    int32_t kind = 6;
    SkinRect rect;
    SkinAnimationState animation = InitAnimationState(15, 0);
    std::u16string text;
    std::u16string secondText;
    bool hasProgressText = false;
    SkinProgressTextInfo progress;
    int32_t index = -1;
};
void ResetTextItem(SkinTextItem* item);

struct SkinGroupListData {
    SkinDrawInfo drawInfo;
    std::vector<SkinTextItem> items;
    std::vector<SkinPtr<CSkinImage>> images;
    int32_t firstCounter = 0;
    int32_t secondCounter = 0;
};
void InitGroupListData(SkinGroupListData* data);

}  // namespace JUXGDI
