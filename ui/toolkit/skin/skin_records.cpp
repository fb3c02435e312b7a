/*
 * Supplies the parts of the skin records that need code: the frame edge table, the release of a
 * holder's font, and a slot read that yields a usable draw info even for an empty slot.
 */
#include "ui/toolkit/skin/skin_records.h"

#include "platform/gui/gdi/gdi.h"

namespace JUXGDI {

uint32_t SkinFramePartLeftOutEdges(int32_t part) {
    // Indexed by part code: entry 1 (top) is 0xB = 1 + 2 + 8, so left, right and bottom are left
    // out.
    static constexpr uint32_t kLeftOut[] = {0, 0xB, 0x7, 0xE, 0xD, 0x4, 0x8, 0x1, 0x2, 0xA, 0x9, 0x6, 0x5};
    if (part < 0 || part >= static_cast<int32_t>(std::size(kLeftOut))) return 0;
    return kLeftOut[part];
}

SkinGdiObject::~SkinGdiObject() {
    if (font && font != reinterpret_cast<void*>(-1)) DeleteObject(font);
}

const SkinDrawInfo& GetDrawInfoListItem(const SkinStateDrawInfo& info, int32_t slot) {
    static const SkinDrawInfo* const empty = [] {
        auto* e = new SkinDrawInfo();
        e->AddRef();  // never freed: shared by every empty slot for the process's life
        return e;
    }();
    if (slot < 0 || slot >= static_cast<int32_t>(info.slots.size()) || !info.slots[slot]) return *empty;
    return *info.slots[slot];
}

}  // namespace JUXGDI
