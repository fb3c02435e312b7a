// The skin definition's schema: JUXGDI::CSkinXmlParser reads the skin text into its document,
// resolves keywords, enters "id" definitions, links reference elements to them, indexes the items
// by (alternative flag, group, item, value keyword) and finds value elements for the builders.
// docs/formats/skin-xml.md describes the document shape.
//
// Model: one parser per skin variant (0 normal, 1 alternative). It owns the document tree, the
// definitions map and the item index; index entries point into the tree, so they live until the
// next parse or ClearDocument. GUI thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "platform/base/hresult.h"
#include "ui/toolkit/skin/skin_keywords.h"
#include "ui/toolkit/skin/skin_records.h"
#include "ui/toolkit/skin/skin_xml.h"

namespace JUXGDI {

class CSkinDataSourceBase;
class SkinPictureCache;

class CSkinXmlParser {
public:
    // Builds the keyword map and keeps elements only (keep mask 4).
    CSkinXmlParser();
    virtual ~CSkinXmlParser() = default;
    CSkinXmlParser(const CSkinXmlParser&) = delete;
    CSkinXmlParser& operator=(const CSkinXmlParser&) = delete;

    // Parses the text (up to its first NUL or `length` bytes) into the document; on an error the
    // document is cleared and the reader's code returned.
    HRESULT ParseText(const char* text, size_t length);

    // The passes over a freshly parsed document: whitespace normalisation of attribute and text
    // values under the root element, keyword resolution, the definitions pass and, without a
    // duplicate definition, the references pass. E_FAIL for a duplicate "id", a reference without
    // "refID" or one naming no definition.
    HRESULT ResolveDefinitions();

    // Rebuilds the item index. E_FAIL for a group without child elements, a group without a
    // non-empty name or an altItem other than yes/no. A document whose root is not `skin` indexes
    // nothing and succeeds. The first element per key wins.
    HRESULT IndexSkinItems();

    // The value element of that kind in that item, a reference followed to its definition; null
    // when absent, for a null or empty group name and for a null item name. Variant 1 looks for an
    // altItem="yes" item first and falls back to the normal one; variant 0 sees normal items only.
    const SkinXmlNode* FindSkinItem(const char* group, const char* item, int32_t keyword) const;

    // Forgets the index and frees the tree.
    void ClearDocument();

    // Binds the named items (the skin data's field table); 0 or the first failure.
    virtual HRESULT Load() { return S_OK; }
    // Makes the font of a description for a DPI into a holder; false when no font exists.
    virtual bool CreateFont(SkinPtr<SkinGdiObject>* holder, const SkinFontDesc& desc, int32_t dpi) {
        (void)holder, (void)desc, (void)dpi;
        return false;
    }

    // What the builders use while a skin binds: the files, the screen DPI, the state slot being
    // built (an imageRef without a state takes it) and the load's decoded pictures.
    CSkinDataSourceBase* dataSource = nullptr;
    int32_t dpi = 96;
    int32_t buildSlot = 0;
    SkinPictureCache* pictureCache = nullptr;

    void SetVariant(int variant) { variant_ = variant; }
    int Variant() const { return variant_; }
    SkinXmlDocument& Document() { return document_; }
    const SkinKeywordMap& Keywords() const { return keywords_; }
    size_t IndexSize() const { return index_.size(); }

private:
    using IndexKey = std::tuple<bool, std::string, std::string, int32_t>;

    const SkinKeywordMap& keywords_;
    SkinXmlDocument document_;
    std::unordered_map<std::string, SkinXmlNode*> definitions_;
    std::map<IndexKey, const SkinXmlNode*> index_;
    int variant_ = 0;
};

}  // namespace JUXGDI
