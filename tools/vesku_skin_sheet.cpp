// vesku-skin-sheet <output folder>: loads the skin the executable carries and writes one PNG per
// variant (skin_sheet_variant0.png, skin_sheet_variant1.png) showing every bound item by name:
// fonts with sample text, colours, backgrounds and frames at two sizes, state draw infos in their
// 16 slots, image-list cells, arrows and progress at 0, 35 and 100 %.
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "platform/process/resource.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_painters.h"

using namespace JUXGDI;

namespace {

constexpr int32_t kColumns = 3;
constexpr int32_t kColumnWidth = 760;
constexpr int32_t kRowHeight = 34;
constexpr int32_t kLabelWidth = 230;
constexpr uint32_t kInk = 0xFF1F2328;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void Label(SkinPaintSurface& s, const CSkinData& skin, const SkinRect& r, const std::string& text,
           uint32_t color = kInk) {
    DrawSkinText(s, r, color, skin.GenNormal.get(), DT_LEFT | DT_VCENTER | DT_SINGLELINE, Wide(text));
}

void Cells(SkinPaintSurface& s, const CSkinImage* image, int32_t x, int32_t y, int32_t right) {
    if (SkinImageIsEmpty(image)) return;
    for (int32_t cell = 0; cell < image->CellCount() && x + image->cellWidth <= right; ++cell) {
        DrawSkinImageCellAt(s, *image, cell, x, y, kSkinNeutralAlphaRange);
        x += image->cellWidth + 2;
    }
}

SkinFrameDrawInfo FrameOf(const SkinFrameImage& image) {
    SkinFrameDrawInfo frame;
    frame.kind = SKIN_FRAME_IMAGE;
    frame.frameImage = image;
    return frame;
}

// One item's preview in `area` (the row right of its label).
void Preview(SkinPaintSurface& s, const CSkinData& skin, size_t index, const SkinRect& area) {
    const SkinRect small{area.left, area.top + 5, area.left + 50, area.top + 29};
    const SkinRect large{area.left + 60, area.top + 2, area.left + 220, area.top + 32};
    const CSkinRawData::BindingView preview = skin.BindingValue(index);
    if (preview.font) {
        DrawSkinText(s, area, kInk, preview.font, DT_LEFT | DT_VCENTER | DT_SINGLELINE,
                     u"The quick brown fox jumps over the lazy dog 0123");
    } else if (preview.color) {
        FillSkinSolid(s, small, *preview.color, kSkinNeutralAlphaRange);
        char hex[16];
        std::snprintf(hex, sizeof hex, "#%08X", *preview.color);
        Label(s, skin, {small.right + 10, area.top, area.right, area.bottom}, hex);
    } else if (preview.bk) {
        DrawSkinDrawInfo(s, *preview.bk, small);
        DrawSkinDrawInfo(s, *preview.bk, large);
    } else if (preview.frameImage) {
        const SkinFrameDrawInfo frame = FrameOf(*preview.frameImage);
        DrawSkinFrame(frame, s, small);
        DrawSkinFrame(frame, s, large);
    } else if (preview.drawInfo) {
        SkinItemContent content;
        content.format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
        content.text = u"Aa";
        DrawDrawInfoItem(*preview.drawInfo, 0, s, large, skin, {}, content);
    } else if (preview.state) {
        SkinItemContent content;
        content.format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
        content.text = u"Aa";
        for (int32_t slot = 0; slot < 16; ++slot) {
            const SkinRect cell{area.left + slot * 32, area.top + 5, area.left + slot * 32 + 30, area.top + 29};
            DrawStateItem(*preview.state, slot, s, cell, skin, {}, content);
        }
    } else if (preview.image) {
        Cells(s, preview.image, area.left, area.top + 2, area.right);
    } else if (preview.set) {
        // On a dark strip: one of the sets is drawn in white.
        FillSkinSolid(s, {area.left - 4, area.top + 1, area.left + 260, area.bottom - 1}, 0xFF6B7280,
                      kSkinNeutralAlphaRange);
        int32_t x = area.left;
        for (const auto& [width, list] : preview.set->lists) {
            Cells(s, list.get(), x, area.top + 2, area.right);
            x += list->StripWidth() + 4 * list->CellCount() + 12;
        }
    } else if (preview.progress) {
        int32_t x = area.left;
        for (int32_t percent : {0, 35, 100}) {
            SkinItemContent content;
            content.format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
            const std::u16string text = Wide(std::to_string(percent) + " %");
            content.text = text;
            DrawSkinProgress(*preview.progress, s, {x, area.top + 7, x + 150, area.top + 27}, skin, content, 0, 100,
                             percent);
            x += 165;
        }
    } else {
        Label(s, skin, area, preview.text);
    }
}

bool WritePng(const std::string& path, const SkinPaintSurface& sheet) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(sheet.Pixels().width);
    image.height = static_cast<png_uint_32>(sheet.Pixels().height);
    image.format = PNG_FORMAT_BGRA;  // the words' memory order
    return png_image_write_to_file(&image, path.c_str(), 0, sheet.Pixels().pixels, sheet.Pixels().stride * 4,
                                   nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vesku-skin-sheet <output folder>\n");
        return 2;
    }
    std::error_code error;
    std::filesystem::create_directories(argv[1], error);
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    if (!LoadSkins(&source)) {
        std::fprintf(stderr, "vesku-skin-sheet: the skin does not load\n");
        return 1;
    }
    const size_t count = CSkinRawData::BindingCount();
    const int32_t rows = static_cast<int32_t>((count + kColumns - 1) / kColumns);
    for (int variant : {0, 1}) {
        const CSkinData& skin = *GetSkin(variant);
        SkinMemorySurface sheet({0, 0, kColumns * kColumnWidth, rows * kRowHeight}, 0xFFFFFFFF);
        for (size_t i = 0; i < count; ++i) {
            const char *group, *item;
            int32_t kind;
            CSkinRawData::BindingAt(i, &group, &item, &kind);
            const int32_t x = static_cast<int32_t>(i / rows) * kColumnWidth;
            const int32_t y = static_cast<int32_t>(i % rows) * kRowHeight;
            SkinClipScope row(sheet, SkinPaintContext::FromRect({x, y, x + kColumnWidth, y + kRowHeight}));
            FillSkinSolid(sheet, {x, y, x + kColumnWidth, y + kRowHeight}, (i % 2) ? 0xFFF2F3F5 : 0xFFFFFFFF,
                          kSkinNeutralAlphaRange);
            Label(sheet, skin, {x + 6, y, x + kLabelWidth, y + kRowHeight},
                  std::string(group) + " " + (*item ? item : "(empty)") + " - " + std::string(kSkinKeywords[kind - 1]));
            Preview(sheet, skin, i, {x + kLabelWidth, y, x + kColumnWidth - 6, y + kRowHeight});
        }
        const std::string path = std::string(argv[1]) + "/skin_sheet_variant" + std::to_string(variant) + ".png";
        if (!WritePng(path, sheet)) {
            std::fprintf(stderr, "vesku-skin-sheet: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
