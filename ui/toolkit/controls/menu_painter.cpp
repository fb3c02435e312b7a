// The skinned popup menu painter (menu_painter.h).
#include "ui/toolkit/controls/menu_painter.h"

#include <algorithm>

#include "platform/gui/gdi/gdi.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_dib.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace JUX {
namespace {

using JUXGDI::CSkinData;
using JUXGDI::SkinRect;
using vesku::platform::gui::MenuItemView;
using vesku::platform::gui::MenuPainter;
using vesku::platform::gui::PlainMenuPainter;

// Used both for the column Trail reserves and for the rectangle Paint gives the arrow, so the two
// stay in step.
constexpr int32_t kArrowSide = 8;
constexpr int32_t kCornerDiameter = 6;  // the popup frame's rounded corners

// Tells whether a usable handle is present; -1 counts as none. Callers pick their own fallback
// when it is false.
bool HasFont(const JUXGDI::SkinGdiObject* font) {
    return font != nullptr && font->font != nullptr && font->font != reinterpret_cast<void*>(intptr_t{-1});
}

// Keeps no state: each method that needs the skin asks for it anew, and measuring, insets and
// painting go to the plain painter when there is none. MeasureItem and Paint share Font, Lead and
// Trail, so the text is painted in the font and between the margins it was measured with. Changing
// one side alone would clip or misplace the text.
class SkinPainter final : public MenuPainter {
public:
    SIZE MeasureItem(HDC dc, const MenuItemView& item) override {
        const CSkinData* skin = JUXGDI::GetSkin(0);
        if (skin == nullptr) return PlainMenuPainter().MeasureItem(dc, item);
        const SkinRect& gap = skin->MenuItemGap;
        if (item.separator) {
            // One pixel for the line plus the gaps: gaps of 3 above and 3 below give a height of
            // 7. The floor of 1 keeps the line when the gaps are negative.
            return SIZE{gap.left + gap.right, std::max<LONG>(1, gap.top + gap.bottom + 1)};
        }
        const JUXGDI::SkinGdiObject* font = Font(*skin, item);
        HGDIOBJ old = SelectObject(
            dc, HasFont(font) ? static_cast<HFONT>(font->font) : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
        RECT text{0, 0, 0, 0};
        // DT_NOPREFIX is left out, so an ampersand marks the access key and takes no width:
        // "E&xit" measures as "Exit".
        DrawTextW(dc, item.text.data(), static_cast<int>(item.text.size()), &text, DT_CALCRECT | DT_SINGLELINE);
        SelectObject(dc, old);
        // The taller of text and check image decides: a text of 15, a check of 16 and gaps of 2
        // and 2 give a height of 20.
        const LONG height = std::max<LONG>(text.bottom - text.top, CheckHeight(*skin));
        return SIZE{Lead(*skin) + (text.right - text.left) + Trail(*skin), height + gap.top + gap.bottom};
    }

    // A skin frame with insets of 0 all round yields 1 at the left and right and 3 at the top and
    // bottom.
    RECT Insets() override {
        const CSkinData* skin = JUXGDI::GetSkin(0);
        if (skin == nullptr) return PlainMenuPainter().Insets();
        const SkinRect insets = JUXGDI::SkinFrameContentInsets(skin->MenuBkDrawInfo.frame);
        // At least the frame's line and a little air above the first item.
        return RECT{std::max(insets.left, 1), std::max(insets.top, 3), std::max(insets.right, 1),
                    std::max(insets.bottom, 3)};
    }

    // Builds the whole popup on an off-screen surface, background first and items over it, and
    // copies it to the context in one go. If the surface can't be created, nothing is painted.
    void Paint(HDC dc, const RECT& client, const std::vector<MenuItemView>& items) override {
        const CSkinData* skin = JUXGDI::GetSkin(0);
        if (skin == nullptr) return PlainMenuPainter().Paint(dc, client, items);
        const SkinRect whole{client.left, client.top, client.right, client.bottom};
        JUXGDI::SkinDibSurface surface;
        if (!surface.CreateForRect(dc, whole)) return;
        // The frame's rounded edges blend with the popup's own colour, not the surface's black.
        JUXGDI::DrawSkinDrawInfo(surface, skin->MenuBkDrawInfo, whole);
        const JUXGDI::PixelView& pixels = surface.Pixels();
        // The first drawing only serves to find the popup's colour, read from the centre pixel.
        // The surface is then flooded with it and the background drawn again, so that translucent
        // edge pixels mix with that colour.
        const uint32_t inside = pixels.At(pixels.width / 2, pixels.height / 2);
        for (int32_t y = 0; y < pixels.height; ++y) std::fill_n(pixels.Row(y), pixels.width, inside);
        JUXGDI::DrawSkinDrawInfo(surface, skin->MenuBkDrawInfo, whole);

        const SkinRect& gap = skin->MenuItemGap;
        for (const MenuItemView& item : items) {
            const SkinRect rect{item.rect.left, item.rect.top, item.rect.right, item.rect.bottom};
            if (item.separator) {
                // Same arithmetic as in MeasureItem: the line sits below the top gap and is one
                // pixel high.
                const int32_t y = rect.top + gap.top;
                JUXGDI::DrawSkinDrawInfo(surface, skin->MenuSeparator,
                                         SkinRect{rect.left + gap.left, y, rect.right - gap.right, y + 1});
                continue;
            }
            // Grayed is tested first, so an item that is both grayed and hot gets slot 3, not the
            // hover look of slot 2.
            const int32_t slot = item.grayed ? 3 : item.hot ? 2 : 0;
            const SkinRect margins{Lead(*skin), gap.top, Trail(*skin), gap.bottom};
            JUXGDI::DrawStateItem(skin->MenuItem, slot, surface, rect, *skin, margins, JUXGDI::SkinItemContent{});
            // The text by hand: a slot's own font would win over the default item's heavy one.
            uint32_t color = JUXGDI::GetDrawInfoListItem(skin->MenuItem, slot).textColor;
            // A slot without a parsed text colour borrows the one of slot 0.
            if (color == JUXGDI::kSkinUnparsedColor) color = JUXGDI::GetDrawInfoListItem(skin->MenuItem, 0).textColor;
            const SkinRect text{rect.left + margins.left, rect.top + margins.top, rect.right - margins.right,
                                rect.bottom - margins.bottom};
            JUXGDI::DrawSkinText(surface, text, color, Font(*skin, item), DT_SINGLELINE | DT_VCENTER | DT_LEFT,
                                 item.text);
            if (item.submenu) {
                const SkinRect& arrowGap = skin->MenuSubMenuImageGap;
                // Counted back from the right edge: with rect.right 200, an item gap of 2 and an
                // arrow gap of 4, the arrow spans 186 to 194. The arrow has no hover state of its
                // own; only grayed changes it.
                const int32_t right = rect.right - gap.right - arrowGap.right;
                const SkinRect arrow{right - kArrowSide, rect.top, right, rect.bottom};
                JUXGDI::DrawArrowImage(arrow, surface, *skin, JUXGDI::SKIN_ARROW_RIGHT, item.grayed ? 3 : 0);
            }
        }
        // Full constant alpha and no per-pixel alpha make this blend a plain opaque copy, whatever
        // the surface's alpha bytes hold.
        const BLENDFUNCTION copy{AC_SRC_OVER, 0, 255, 0};
        AlphaBlend(dc, client.left, client.top, whole.Width(), whole.Height(), surface.Dc(), client.left, client.top,
                   whole.Width(), whole.Height(), copy);
    }

    HRGN Shape(SIZE size) override {
        if (JUXGDI::GetSkin(0) == nullptr) return nullptr;
        // The region leaves out its right and bottom edges, hence the + 1: a popup of 100 by 50
        // passes 101 and 51. A new region is created on each call and no handle to it is kept
        // here.
        return CreateRoundRectRgn(0, 0, size.cx + 1, size.cy + 1, kCornerDiameter, kCornerDiameter);
    }

private:
    // The heavy font goes to the default item if it is usable, then comes the font of slot 0, then
    // the general one. That last one is returned unchecked, which is why MeasureItem tests the
    // result again before selecting it.
    static const JUXGDI::SkinGdiObject* Font(const CSkinData& skin, const MenuItemView& item) {
        if (item.isDefault && HasFont(skin.GenNormalHeavy.get())) return skin.GenNormalHeavy.get();
        const JUXGDI::SkinGdiObject* own = JUXGDI::GetDrawInfoListItem(skin.MenuItem, 0).font.get();
        return HasFont(own) ? own : skin.GenNormal.get();
    }
    // Without a check image the column shrinks to 0, but Lead still counts the gaps around it.
    static int32_t CheckWidth(const CSkinData& skin) { return skin.MenuCheck ? skin.MenuCheck->cellWidth : 0; }
    static int32_t CheckHeight(const CSkinData& skin) { return skin.MenuCheck ? skin.MenuCheck->height : 0; }
    // Before the text: the item gap, the check column and the gap to the text.
    static int32_t Lead(const CSkinData& skin) {
        // With an item gap of 2, check gaps of 3 and 3, a check cell of 16 and a text gap of 4,
        // the text starts 28 pixels in.
        return skin.MenuItemGap.left + skin.MenuCheckImageGap.left + CheckWidth(skin) + skin.MenuCheckImageGap.right +
               skin.MenuTextAndImageGap.left;
    }
    // After the text: the gap to the submenu column, the arrow and the item gap.
    static int32_t Trail(const CSkinData& skin) {
        // Reserved for items without a submenu too, so the text area ends at the same distance
        // from the right edge in every item.
        return skin.MenuSubTextGap.left + skin.MenuSubMenuImageGap.left + kArrowSide + skin.MenuSubMenuImageGap.right +
               skin.MenuItemGap.right;
    }
};

}  // namespace

MenuPainter& SkinMenuPainter() {
    // Created on the first call and kept until the process ends, so its address can be compared to
    // see which painter is in place.
    static SkinPainter painter;
    return painter;
}

}  // namespace JUX
