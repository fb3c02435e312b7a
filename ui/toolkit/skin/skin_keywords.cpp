/*
 * Maps the words of the skin format to numbers and answers two questions about those numbers:
 * which definition a reference keyword stands for, and which of 16 state slots a state keyword
 * names. SkinKeywordMap turns text into an id, and the other two functions then work on ids alone.
 * The tables are built at compile time, and the map is built once and not changed afterwards.
 */
#include "ui/toolkit/skin/skin_keywords.h"

namespace JUXGDI {
namespace {

struct ReferencePair {
    int32_t reference;
    int32_t definition;
};

constexpr ReferencePair kReferences[] = {
    {SkinKw("bkDrawInfoRef"), SkinKw("bkDrawInfo")},
    {SkinKw("booleanRef"), SkinKw("boolean")},
    {SkinKw("colorBkRef"), SkinKw("colorBk")},
    {SkinKw("colorFrameRef"), SkinKw("colorFrame")},
    {SkinKw("colorTextRef"), SkinKw("colorText")},
    {SkinKw("drawInfoRef"), SkinKw("drawInfo")},
    {SkinKw("fontRef"), SkinKw("font")},
    {SkinKw("frameDrawInfoRef"), SkinKw("frameDrawInfo")},
    {SkinKw("frameImageRef"), SkinKw("frameImage")},
    {SkinKw("imageListRef"), SkinKw("imageList")},
    {SkinKw("imageListSetRef"), SkinKw("imageListSet")},
    {SkinKw("integerRef"), SkinKw("integer")},
    {SkinKw("mulDivRef"), SkinKw("mulDiv")},
    {SkinKw("multiShadowBkRef"), SkinKw("multiShadowBk")},
    {SkinKw("progressDrawInfoRef"), SkinKw("progressDrawInfo")},
    {SkinKw("rectRef"), SkinKw("rect")},
    {SkinKw("roundEllipseRef"), SkinKw("roundEllipse")},
    {SkinKw("sizeRef"), SkinKw("size")},
    {SkinKw("solidBkRef"), SkinKw("solidBk")},
    {SkinKw("stateDrawInfoRef"), SkinKw("stateDrawInfo")},
    {SkinKw("stateDrawInfoListRef"), SkinKw("stateDrawInfoList")},
    {SkinKw("stringRef"), SkinKw("string")},
    {SkinKw("unsignedIntegerRef"), SkinKw("unsignedInteger")},
};
// Guards against a pair being lost or added unnoticed; a deliberate change to the table has to
// update the number.
static_assert(std::size(kReferences) == 23);

// The position is the slot number, so the order must not change. The low two bits choose default,
// focused, hover or disabled, 4 adds pushed and 8 adds selected: stPushedHover is 4 + 2 = 6.
constexpr int32_t kStateKeywords[] = {
    SkinKw("stNormalDefault"),         SkinKw("stNormalFocused"),
    SkinKw("stNormalHover"),           SkinKw("stNormalDisabled"),
    SkinKw("stPushedDefault"),         SkinKw("stPushedFocused"),
    SkinKw("stPushedHover"),           SkinKw("stPushedDisabled"),
    SkinKw("stSelectedNormalDefault"), SkinKw("stSelectedNormalFocused"),
    SkinKw("stSelectedNormalHover"),   SkinKw("stSelectedNormalDisabled"),
    SkinKw("stSelectedPushedDefault"), SkinKw("stSelectedPushedFocused"),
    SkinKw("stSelectedPushedHover"),   SkinKw("stSelectedPushedDisabled"),
};

}  // namespace

// Searches the pairs in turn; 0 means that the keyword is not a reference.
int32_t SkinReferenceTarget(int32_t keywordId) {
    for (const ReferencePair& pair : kReferences) {
        if (pair.reference == keywordId) return pair.definition;
    }
    return 0;
}

// The two negative results differ: -1 is the keyword stAuto, which names no fixed slot, and -2 is
// a keyword that is no state at all.
int32_t SkinStateSlotOfKeyword(int32_t keywordId) {
    if (keywordId == SkinKw("stAuto")) return -1;
    for (int32_t slot = 0; slot < 16; ++slot) {
        if (kStateKeywords[slot] == keywordId) return slot;
    }
    return -2;
}

SkinKeywordMap::SkinKeywordMap() {
    ids_.reserve(kSkinKeywords.size());
    // Ids are positions in kSkinKeywords plus 1, which leaves 0 free for Lookup to report an
    // unknown word. Reordering that list renumbers the ids.
    for (size_t i = 0; i < kSkinKeywords.size(); ++i) ids_.emplace(kSkinKeywords[i], static_cast<int32_t>(i + 1));
}

int32_t SkinKeywordMap::Lookup(std::string_view text) const {
    auto it = ids_.find(text);
    return it == ids_.end() ? 0 : it->second;
}

// Built on the first call and shared from then on; the language makes that first construction
// happen once even with several threads.
const SkinKeywordMap& SkinKeywordMap::Instance() {
    static const SkinKeywordMap map;
    return map;
}

}  // namespace JUXGDI
