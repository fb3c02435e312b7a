// The builders: one per value kind of the skin definition (docs/formats/skin-xml.md, "Builders").
// Each takes a value element (a reference is followed to its definition first), writes the typed
// value to a caller-owned place, records that place in the element's built-value field (an imageRef
// finds the image list an earlier binding built that way) and returns 0 or a failure: E_FAIL for a
// bad value, E_NOTIMPL for base64 image data, or what font creation or the image decoders report.
// Values written before a failure stay. GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/hresult.h"
#include "ui/toolkit/skin/skin_parser.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUXGDI {

// The definition a reference element names (followed through references), the element itself
// otherwise; null for a null element or a chain of more than 16 references.
const SkinXmlNode* FollowSkinReference(const SkinXmlNode* element);

HRESULT BuildSkinColor(CSkinXmlParser& skin, const SkinXmlNode* element, uint32_t* out);
HRESULT BuildSkinString(CSkinXmlParser& skin, const SkinXmlNode* element, std::u16string* out);
// size: 0 to 0x7FFFFFFF (unsigned syntax).
HRESULT BuildSkinSize(CSkinXmlParser& skin, const SkinXmlNode* element, int32_t* out);
HRESULT BuildSkinInteger(CSkinXmlParser& skin, const SkinXmlNode* element, int32_t* out);
HRESULT BuildSkinUnsigned(CSkinXmlParser& skin, const SkinXmlNode* element, uint32_t* out);
HRESULT BuildSkinRect(CSkinXmlParser& skin, const SkinXmlNode* element, SkinRect* out);
HRESULT BuildSkinMulDiv(CSkinXmlParser& skin, const SkinXmlNode* element, SkinMulDiv* out);
HRESULT BuildSkinFont(CSkinXmlParser& skin, const SkinXmlNode* element, SkinPtr<SkinGdiObject>* out);
HRESULT BuildSkinImageList(CSkinXmlParser& skin, const SkinXmlNode* element, SkinPtr<CSkinImage>* out);
HRESULT BuildSkinImageListSet(CSkinXmlParser& skin, const SkinXmlNode* element, SkinImageListSet* out);
HRESULT BuildSkinImageRef(CSkinXmlParser& skin, const SkinXmlNode* element, SkinImageCell* out);
HRESULT BuildSkinFrameImage(CSkinXmlParser& skin, const SkinXmlNode* element, SkinFrameImage* out);
HRESULT BuildSkinFrameDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinFrameDrawInfo* out);
HRESULT BuildSkinBkDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinBkDrawInfo* out);
HRESULT BuildSkinDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinDrawInfo* out);
HRESULT BuildSkinStateDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinStateDrawInfo* out);
HRESULT BuildSkinProgressDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinProgressDrawInfo* out);

// The slots a state element's draw info is also copied into, as a bit mask (bit n = slot n).
uint32_t SkinStateSlotPropagation(int32_t slot);

}  // namespace JUXGDI
