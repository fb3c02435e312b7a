/*
 * Turns skin text into a lookup table in three ordered calls: ParseText builds the tree,
 * ResolveDefinitions gives nodes their keyword ids and ties references to definitions, and
 * IndexSkinItems keys value elements by those ids. FindSkinItem then reads only the index and the
 * variant, so a change of variant needs no new parse. The definitions and the index hold raw
 * pointers into the tree, so both are emptied before the tree is replaced or cleared.
 */
#include "ui/toolkit/skin/skin_parser.h"

#include <new>

namespace JUXGDI {

CSkinXmlParser::CSkinXmlParser() : keywords_(SkinKeywordMap::Instance()) { document_.keepMask = SKINXML_ELEMENT; }

HRESULT CSkinXmlParser::ParseText(const char* text, size_t length) {
    index_.clear();
    definitions_.clear();
    SkinXmlCursor cursor(text, length);
    HRESULT hr = ParseSkinXmlDocument(cursor, document_);
    if (hr != S_OK) document_.Clear();
    return hr;
}

HRESULT CSkinXmlParser::ResolveDefinitions() {
    // Normalising comes before the definitions are gathered, so refID=' a ' matches id='a'.
    if (SkinXmlNode* root = document_.RootElement()) {
        NormalizeXmlWhitespace(document_, SKINXML_ATTRIBUTE | SKINXML_TEXT, root);
    }
    ResolveKeywordIds(document_, keywords_, SKINXML_ATTRIBUTE | SKINXML_ELEMENT);

    bool failed = false;
    definitions_.clear();
    WalkSkinXml(&document_.Root(), SKINXML_ATTRIBUTE, [&](SkinXmlNode* attribute) {
        if (failed || attribute->nameId != SkinKw("id")) return;
        if (!definitions_.emplace(attribute->value, attribute->parent).second) failed = true;
    });
    if (failed) return E_FAIL;

    // A second walk, after the definitions are gathered, lets a reference stand before its
    // definition in the text.
    WalkSkinXml(&document_.Root(), SKINXML_ELEMENT, [&](SkinXmlNode* element) {
        int32_t definition = SkinReferenceTarget(element->nameId);
        if (!definition) return;
        // Taking the target's keyword makes a colorBkRef index as colorBk, so callers look up one
        // kind for both forms.
        element->nameId = definition;
        const SkinXmlNode* refId = element->FindAttribute(SkinKw("refID"));
        auto it = refId ? definitions_.find(refId->value) : definitions_.end();
        if (it == definitions_.end()) {
            failed = true;
            return;
        }
        element->referenceTarget = it->second;
    });
    return failed ? E_FAIL : S_OK;
}

HRESULT CSkinXmlParser::IndexSkinItems() {
    index_.clear();
    const SkinXmlNode* root = document_.RootElement();
    if (!root || root->nameId != SkinKw("skin")) return S_OK;
    for (const SkinXmlNode* group = root->firstChild; group; group = group->next) {
        if (group->kind != SKINXML_ELEMENT || group->nameId != SkinKw("group")) continue;
        const SkinXmlNode* groupName = group->FindAttribute(SkinKw("name"));
        bool hasElements = false;
        for (const SkinXmlNode* n = group->firstChild; n; n = n->next) hasElements |= n->kind == SKINXML_ELEMENT;
        if (!hasElements || !groupName || groupName->value.empty()) return E_FAIL;

        for (const SkinXmlNode* item = group->firstChild; item; item = item->next) {
            if (item->kind != SKINXML_ELEMENT || item->nameId != SkinKw("item")) continue;
            const SkinXmlNode* itemName = item->FindAttribute(SkinKw("name"));
            const SkinXmlNode* alt = item->FindAttribute(SkinKw("altItem"));
            bool isAlt = false;
            if (alt) {
                if (alt->valueId == SkinKw("yes"))
                    isAlt = true;
                else if (alt->valueId != SkinKw("no"))
                    return E_FAIL;
            }
            for (const SkinXmlNode* value = item->firstChild; value; value = value->next) {
                if (value->kind != SKINXML_ELEMENT) continue;
                // emplace leaves an existing key alone, so of two normal items 'Both' with a
                // colorBk the first stays. An item without a name is stored under the empty
                // string, which FindSkinItem accepts.
                index_.emplace(
                    IndexKey{isAlt, groupName->value, itemName ? itemName->value : std::string(), value->nameId},
                    value);
            }
        }
    }
    return S_OK;
}

const SkinXmlNode* CSkinXmlParser::FindSkinItem(const char* group, const char* item, int32_t keyword) const {
    if (!group || !*group || !item) return nullptr;
    const SkinXmlNode* found = nullptr;
    // The fallback works per value, not per item: if the alternative item has only a colorBk, its
    // size still comes from the normal item.
    if (variant_ == 1) {
        auto it = index_.find(IndexKey{true, group, item, keyword});
        if (it != index_.end()) found = it->second;
    }
    if (!found) {
        auto it = index_.find(IndexKey{false, group, item, keyword});
        if (it != index_.end()) found = it->second;
    }
    // One step only: the definition is returned as it stands, without a look at its own
    // referenceTarget.
    if (found && found->referenceTarget) return found->referenceTarget;
    return found;
}

void CSkinXmlParser::ClearDocument() {
    index_.clear();
    definitions_.clear();
    document_.Clear();
}

}  // namespace JUXGDI
