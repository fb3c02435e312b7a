// The typed skin values that the builders fill and the painters read. Images, masks, fonts and
// draw infos are shared by reference count (skin_shared.h): copying a record shares them, never
// copies them deeply. GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ui/toolkit/skin/skin_image.h"
#include "ui/toolkit/skin/skin_shared.h"

namespace JUXGDI {

inline constexpr uint32_t kSkinUnparsedColor = 0xFFFF0000u;
// Alpha range: bits 0-7 minimum alpha, 8-15 maximum, 16-23 non-zero = accumulate; 0xFF00 is neutral.
inline constexpr uint32_t kSkinNeutralAlphaRange = 0xFF00u;

// Edges a frame leaves out (bits), and the part codes of the attribute framePart.
enum SkinFrameEdge : uint32_t { SKIN_EDGE_LEFT = 1, SKIN_EDGE_RIGHT = 2, SKIN_EDGE_TOP = 4, SKIN_EDGE_BOTTOM = 8 };
// The edges part code `part` leaves out: all 0, top 1, bottom 2, left 3, right 4, notop 5, nobottom 6,
// noleft 7, noright 8, topleft 9, topright 10, bottomleft 11, bottomright 12; 13 and above none.
uint32_t SkinFramePartLeftOutEdges(int32_t part);

// A scale pair (mul and div each 1 to 32767 once built).
struct SkinMulDiv {
    int32_t mul = 0;
    int32_t div = 0;
};

// Image lists by cell width, one per width (smallest first).
struct SkinImageListSet {
    std::map<int32_t, SkinPtr<CSkinImage>> lists;
};

struct SkinImageCell {
    SkinPtr<CSkinImage> image;
    int32_t imageIndex = 0;
    int32_t stateSlot = 0;  // 0-15
    uint32_t alphaRange = kSkinNeutralAlphaRange;
};

// One byte per pixel of a frame image cell: 255 inside the frame's shape, 0 outside.
struct SkinFrameMask : SkinShared {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bytes;
    uint8_t At(int32_t x, int32_t y) const { return bytes[static_cast<size_t>(y) * width + x]; }
};

struct SkinFrameImage {
    SkinImageCell background;
    SkinPtr<SkinFrameMask> mask;
    SkinRect stretchSlices;  // insets from the black markers
    SkinRect contentSlices;  // insets from the black and white markers
    uint8_t opacity = 255;
};

enum SkinFrameKind : int32_t { SKIN_FRAME_NONE = 0, SKIN_FRAME_IMAGE = 1 };

struct SkinFrameDrawInfo {
    int32_t kind = SKIN_FRAME_NONE;
    SkinRect internalGap;
    SkinRect externalGap;
    int32_t framePart = 0;
    SkinFrameImage frameImage;
    uint32_t frameColor = 0;  // 0 when none was given
};

struct SkinShadowStop {
    uint32_t colorFrom = kSkinUnparsedColor;
    uint32_t colorTo = kSkinUnparsedColor;
    uint32_t div = 0;   // proportional share
    uint32_t size = 0;  // fixed length in pixels
};

enum SkinBkKind : int32_t { SKIN_BK_TRANSPARENT = 0, SKIN_BK_SOLID = 1, SKIN_BK_STOPS = 2 };

struct SkinBkDrawInfo {
    std::vector<SkinShadowStop> stops;
    uint32_t solidColor = kSkinUnparsedColor;
    uint32_t minSize = 0;  // solidBk's minimum size, or the stops' total fixed length
    bool horizontal = false;
    int32_t kind = SKIN_BK_TRANSPARENT;
    SkinFrameDrawInfo frame;
    bool hasProportionalStops = false;
    uint32_t alphaRange = kSkinNeutralAlphaRange;
};

struct SkinFontDesc {
    std::u16string faceName = u"Times New Roman";
    int32_t size = 12;  // 1 to 65534
    int32_t weight = 400;
    bool sizeInPixels = false;
    bool underline = false;
    bool italic = false;
    bool strikeout = false;
    bool draftQuality = false;
};

// A font holder: the description and the font made from it (made by the skin's font manager); the
// last release deletes the font (null or -1 is none).
struct SkinGdiObject : SkinShared {
    SkinFontDesc desc;
    void* font = nullptr;

protected:
    ~SkinGdiObject() override;
};

struct SkinDrawInfo : SkinShared {
    SkinBkDrawInfo bk;
    uint32_t textColor = kSkinUnparsedColor;
    SkinPtr<SkinGdiObject> font;  // may be absent
};

// 16 slots by state; an empty or out-of-range slot reads as one shared empty draw info.
struct SkinStateDrawInfo {
    std::array<SkinPtr<SkinDrawInfo>, 16> slots;
};

// The slot's draw info, or the shared empty one.
const SkinDrawInfo& GetDrawInfoListItem(const SkinStateDrawInfo& info, int32_t slot);

struct SkinProgressDrawInfoItem {
    uint32_t lowLimit = 0;  // 0-100
    SkinPtr<SkinDrawInfo> done;
    SkinPtr<SkinDrawInfo> remaining;
};

struct SkinProgressDrawInfo {
    SkinPtr<SkinGdiObject> font;
    uint32_t textFlags = 0x100;
    std::vector<SkinProgressDrawInfoItem> items;  // by lower limit, highest first
};

}  // namespace JUXGDI
