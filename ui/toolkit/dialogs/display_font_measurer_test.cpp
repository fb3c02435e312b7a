// The display measurer over the drawing layer's pinned fonts: the system base units, template fonts
// that grow with their point size, and resource 200's frame in pixels.
#include "ui/toolkit/dialogs/display_font_measurer.h"

#include <gtest/gtest.h>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/gdi/gdi.h"
#include "tests/support/dialog_template_bytes.h"

namespace JUX {
namespace {

using Bytes = vesku::test::DialogTemplateBytes;

SIZE Extent(const void* font, std::u16string_view text) {
    SIZE extent{0, 0};
    EXPECT_TRUE(DisplayFontMeasurer().MeasureText(font, text, &extent));
    return extent;
}

// A template without a font is converted with the dialog manager's own units, so a rectangle the
// framework writes comes back as the same pixels (JuxDialog.CreationTakesTheCallersStyle... checks the
// window).
TEST(DisplayFontMeasurer, SystemBaseUnitsAreTheDialogManagers) {
    EXPECT_EQ(GetDialogBaseUnits(), DisplayFontMeasurer().DialogBaseUnits());
}

TEST(DisplayFontMeasurer, TemplateFontsGrowWithTheirCellHeight) {
    SIZE previous{0, 0};
    for (int32_t points : {8, 12, 20}) {
        Bytes fixture;
        fixture.Header(DS_SETFONT, 0, 1, 0, 0, 40, 16).W(0).W(0).W(0).Font(points, 400, 0, 0, u"Tahoma");
        fixture.Item(WS_CHILD, 0, 4, 4, 20, 8, 1).W(0xFFFF).W(0x81).W(0).W(0);
        DialogTemplateBuilder builder;
        ASSERT_EQ(ParseDialogTemplate(builder, fixture.b.data(), fixture.b.size(), DisplayFontMeasurer()), S_OK);
        ASSERT_EQ(1u, builder.items.size()) << points;
        EXPECT_GT(builder.baseUnits.cx, previous.cx) << points;
        EXPECT_GT(builder.baseUnits.cy, previous.cy) << points;
        // The font's cell height is the template's number taken as pixels.
        const SIZE sample = Extent(builder.fontHandle.get(), kBaseUnitSample);
        EXPECT_EQ(sample.cy, builder.baseUnits.cy) << points;
        EXPECT_EQ(sample.cx / 62, builder.baseUnits.cx) << points;
        previous = builder.baseUnits;
    }
}

TEST(DisplayFontMeasurer, ResourceTwoHundredTakesTheStockFontsUnits) {
    DialogTemplateBuilder builder;
    ASSERT_EQ(LoadDialogTemplate(builder, nullptr, MAKEINTRESOURCEW(200), DisplayFontMeasurer()), S_OK);
    EXPECT_EQ(GetStockObject(DEFAULT_GUI_FONT), builder.fontHandle.get());
    const SIZE sample = Extent(GetStockObject(DEFAULT_GUI_FONT), kBaseUnitSample);
    EXPECT_EQ(sample.cx / 62, builder.baseUnits.cx);
    EXPECT_EQ(sample.cy, builder.baseUnits.cy);
    // 255 x 322 dialog units at the pinned stock font's 6 x 13: 382.5 -> 383, 523.25 -> 523.
    EXPECT_EQ(6, builder.baseUnits.cx);
    EXPECT_EQ(13, builder.baseUnits.cy);
    EXPECT_EQ(383, builder.rect.right - builder.rect.left);
    EXPECT_EQ(523, builder.rect.bottom - builder.rect.top);
}

}  // namespace
}  // namespace JUX
