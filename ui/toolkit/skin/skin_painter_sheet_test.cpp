// The painter sheet a person can look at (<build>/screenshots/skin_painters.png), painted with our
// own skin: state items in their 16 slots, progress bars at 0, 50 and 100 %, scroll bars of both
// orientations and a rounded popup with its drop shadow.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_painters.h"
#include "ui/toolkit/skin/skin_progress_text.h"
#include "ui/toolkit/skin/skin_shadow.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace JUXGDI {
namespace {

struct Listener : ISkin_Events {
    void OnSkinChanged() override {}
};

TEST(SkinPainterSheet, PaintsEveryPainterWithOurSkin) {
    Listener listener;
    SubscribeSkinEvents(&listener);
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    ASSERT_TRUE(LoadSkins(&source));
    const CSkinData& skin = *GetSkin(0);
    SkinMemorySurface sheet({0, 0, 720, 420}, 0xFFF5F6F8);

    // State items: a push button in all 16 slots, with a check box image and an arrow.
    SkinItemContent content;
    content.format = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
    content.text = u"Button";
    content.imageIndex = 1;
    content.imageList = skin.ButtonCheck.get();
    content.arrow = SKIN_ARROW_DOWN;
    for (int32_t slot = 0; slot < 16; ++slot) {
        const SkinRect r{10 + (slot % 4) * 170, 10 + (slot / 4) * 34, 170 + (slot % 4) * 170, 38 + (slot / 4) * 34};
        DrawStateItem(skin.ButtonPushbutton, slot, sheet, r, skin, {6, 0, 6, 0}, content);
    }
    // Progress at 0, 50 and 100 %.
    for (int32_t i = 0; i < 3; ++i) {
        SkinItemContent text;
        text.format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
        const std::u16string label = FormatProgressText(100, kDefaultProgressFormat, 0, i * 50);
        text.text = label;
        DrawSkinProgress(skin.ProgressNormal, sheet, {10 + i * 220, 160, 210 + i * 220, 182}, skin, text, 0, 100,
                         i * 50);
    }
    // Scroll bars: vertical and horizontal, every part.
    const SkinScrollBarLook look{
        &skin.NcVScrollBkDrawInfo,         &skin.NcVScrollButton1, &skin.NcVScrollButton2, &skin.NcVScrollPage,
        &skin.NcVScrollThumbStateDrawInfo, &skin.NcVScrollDeadarea};
    SkinScrollBarPaint vertical;
    vertical.whole = {10, 200, 22, 400};
    vertical.flags = 0x1F;
    const int32_t edges[6] = {200, 212, 260, 300, 388, 400};
    for (int part = 0; part < 5; ++part) vertical.parts[part] = {10, edges[part], 22, edges[part + 1]};
    DrawScrollBarParts(sheet, vertical, look, skin);
    SkinScrollBarPaint horizontal;
    horizontal.horizontal = true;
    horizontal.whole = {40, 200, 240, 212};
    horizontal.flags = 0x1F;
    for (int part = 0; part < 5; ++part) horizontal.parts[part] = {edges[part] - 160, 200, edges[part + 1] - 160, 212};
    DrawScrollBarParts(sheet, horizontal, look, skin);

    // A rounded popup with its drop shadow, composed on a transparent surface first.
    SkinMemorySurface popup({0, 0, 300, 180}, 0);
    DrawSkinDrawInfo(popup, skin.SyncPopupBk, {20, 16, 280, 156});
    DrawSkinText(popup, {40, 30, 260, 60}, 0xFF1F2328, skin.SyncPageTitle.get(), DT_LEFT | DT_SINGLELINE, u"A popup");
    MakeDropShadow(popup.Pixels(), skin.PPADropshadowSizePopup, skin.PPADropshadowAlpha);
    std::vector<uint32_t> pixels = popup.CopyPixels();
    BlitSkinPixels(sheet, 300, 220, pixels.data(), 300, 180, 300, kSkinNeutralAlphaRange);

    // The popup's shadow darkened the sheet (blue 0xF8) just below it.
    EXPECT_LT(sheet.Pixels().At(300 + 150, 220 + 158) & 0xFF, 0xF8u);
    EXPECT_EQ(0xF8u, sheet.Pixels().At(300 + 150, 220 + 178) & 0xFF);

    std::vector<uint32_t> out = sheet.CopyPixels();
    std::vector<uint8_t> png = test::WritePngOfPixels(out.data(), 720, 420);
    ASSERT_FALSE(png.empty());
    std::ofstream file(vesku::test::ScreenshotPath("skin_painters.png"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    EXPECT_TRUE(file.good());
    UnsubscribeSkinEvents(&listener);
}

// A plain edit of our skin is recognisable as a field on the dialog: its look fills a field of its
// own colour inside a frame, both apart from the dialog's background.
TEST(SkinLooks, APlainEditShowsAFramedFieldOnTheDialog) {
    Listener listener;
    SubscribeSkinEvents(&listener);
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    ASSERT_TRUE(LoadSkins(&source));
    const CSkinData& skin = *GetSkin(0);
    constexpr uint32_t kDialog = 0xFFF5F6F8;  // the skin's window background
    SkinMemorySurface sheet({0, 0, 200, 40}, kDialog);
    DrawSkinDrawInfo(sheet, skin.EditDrawInfo.bk, {10, 5, 190, 35});
    EXPECT_NE(kDialog, sheet.Pixels().At(100, 20)) << "the field";
    bool framed = false;
    for (int32_t y = 5; y < 35; ++y) {
        const uint32_t edge = sheet.Pixels().At(10, y);
        framed = framed || (edge != kDialog && edge != sheet.Pixels().At(100, 20));
    }
    EXPECT_TRUE(framed) << "the frame's left edge";
    UnsubscribeSkinEvents(&listener);
}

}  // namespace
}  // namespace JUXGDI
