// The skin engine's XML reader: turns the skin text (bytes, no encodings, no DTD, no namespaces,
// no mixed content) into a tree of nodes, decodes entities, normalises whitespace and walks the
// tree in pre-order for the skin parser's passes. docs/formats/skin-xml.md gives the accepted subset.
//
// Model: a SkinXmlDocument owns its nodes in an arena (freed together when the document is cleared)
// and its document node. The reader keeps only the optional node kinds named by the keep mask.
// GUI thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/base/hresult.h"

namespace JUXGDI {

class SkinKeywordMap;

inline constexpr HRESULT SKINXML_E_EMPTY_DOCUMENT = static_cast<HRESULT>(0xA0000002u);
inline constexpr HRESULT SKINXML_E_UNEXPECTED_END = static_cast<HRESULT>(0xA0000003u);
inline constexpr HRESULT SKINXML_E_TRAILING_CONTENT = static_cast<HRESULT>(0xA0000004u);
inline constexpr HRESULT SKINXML_E_SYNTAX = static_cast<HRESULT>(0xA0000005u);
inline constexpr HRESULT SKINXML_E_TAG_MISMATCH = static_cast<HRESULT>(0xA0000006u);
inline constexpr HRESULT SKINXML_E_UNKNOWN_ENTITY = static_cast<HRESULT>(0xA0000007u);
inline constexpr HRESULT SKINXML_E_BAD_CHAR_REF = static_cast<HRESULT>(0xA0000008u);
inline constexpr HRESULT SKINXML_E_OUT_OF_MEMORY = static_cast<HRESULT>(0xA0001001u);

// Node kinds are bits, so that walks take a mask.
enum SkinXmlKind : uint32_t {
    SKINXML_DOCUMENT = 1,
    SKINXML_ATTRIBUTE = 2,
    SKINXML_ELEMENT = 4,
    SKINXML_TEXT = 8,  // character data and CDATA sections
    SKINXML_INSTRUCTION = 0x10,
    SKINXML_DECLARATION = 0x20,  // "<!" other than a comment or CDATA
    SKINXML_COMMENT = 0x40,
};

// One node. An element's attributes are its first children, then its content in document order.
struct SkinXmlNode {
    int32_t nameId = 0;                      // keyword id of the name; 0 when not a keyword or not resolved
    int32_t valueId = 0;                     // keyword id of an attribute's value
    SkinXmlNode* referenceTarget = nullptr;  // a reference element's definition, after the references pass
    void* builtValue = nullptr;              // where the skin parser last stored the value built from it
    uint32_t kind = 0;
    std::string name;
    std::string value;
    SkinXmlNode* parent = nullptr;
    SkinXmlNode* previous = nullptr;
    SkinXmlNode* next = nullptr;
    SkinXmlNode* firstChild = nullptr;
    SkinXmlNode* lastChild = nullptr;

    // Makes `child` the last child of this node, unlinking it from wherever it was first.
    void AppendChild(SkinXmlNode* child);
    void Unlink();
    // The first attribute with this keyword id (or byte-equal name), or null.
    const SkinXmlNode* FindAttribute(int32_t keywordId) const;
    const SkinXmlNode* FindAttribute(std::string_view attributeName) const;
    // The first text child, or null.
    const SkinXmlNode* TextChild() const;
};

// The document node and the arena its descendants live in.
class SkinXmlDocument {
public:
    // The kinds the reader creates besides attributes and text (which come with their element).
    static constexpr uint32_t kKeepAll = SKINXML_ELEMENT | SKINXML_INSTRUCTION | SKINXML_DECLARATION | SKINXML_COMMENT;

    SkinXmlDocument();
    SkinXmlDocument(const SkinXmlDocument&) = delete;
    SkinXmlDocument& operator=(const SkinXmlDocument&) = delete;

    SkinXmlNode& Root() { return root_; }
    const SkinXmlNode& Root() const { return root_; }
    // The first element child of the document node (the root element), or null.
    SkinXmlNode* RootElement() const;

    // A new, unlinked node of the arena; null when memory runs out.
    SkinXmlNode* NewNode(uint32_t kind);
    // Drops every node but the document node.
    void Clear();

    uint32_t keepMask = kKeepAll;

private:
    SkinXmlNode root_;
    std::deque<SkinXmlNode> arena_;
};

// The input text and a read position. The text ends at its first NUL or after `length` bytes,
// whichever comes first; the reader never looks past either.
class SkinXmlCursor {
public:
    explicit SkinXmlCursor(const char* text);  // NUL-terminated (null reads as empty)
    SkinXmlCursor(const char* text, size_t length);

    // The first unconsumed byte, 0 at the end.
    char Peek() const { return position_ < length_ ? text_[position_] : '\0'; }
    char PeekAt(size_t ahead) const { return ahead < length_ - position_ ? text_[position_ + ahead] : '\0'; }
    // Returns the first unconsumed byte and consumes it; at the end returns 0 and stays.
    char Read() { return position_ < length_ ? text_[position_++] : '\0'; }
    // Consumes bytes 1..32 from the first unconsumed byte on (bytes of 128 and above are not
    // whitespace); never steps back.
    void SkipWhitespace();
    size_t Position() const { return position_; }

private:
    const char* text_;
    size_t length_;
    size_t position_ = 0;
};

// Clears the document's children and parses the text into it; 0 or a SKINXML_E_ code. On an error
// the nodes made so far stay in the tree.
HRESULT ParseSkinXmlDocument(SkinXmlCursor& cursor, SkinXmlDocument& document);

// Decodes "&amp;", "&lt;", "&gt;", "&apos;", "&quot;" and "&#N;"/"&#xH;" (1 to 127) into `out`.
HRESULT DecodeSkinXmlEntities(std::string_view text, std::string* out);

// Trims bytes 1..32 at both ends of `value` and turns every inner run of them into one space.
void NormalizeSkinXmlValue(std::string* value);

// Visits `start` (the document node when null) and all its descendants in pre-order, depth first;
// calls visit(node) for each node whose kind is in the mask. The tree must not change meanwhile.
template <typename Visit>
void WalkSkinXml(SkinXmlNode* start, uint32_t mask, Visit&& visit) {
    SkinXmlNode* node = start;
    while (node) {
        if (node->kind & mask) visit(node);
        if (node->firstChild) {
            node = node->firstChild;
            continue;
        }
        while (node != start && !node->next) node = node->parent;
        if (node == start) break;
        node = node->next;
    }
}

// Normalises the value of every node in the mask under `start` (the document node when null).
void NormalizeXmlWhitespace(SkinXmlDocument& document, uint32_t mask, SkinXmlNode* start);

// Sets the name id of every attribute and element in the mask, and an attribute's value id, from
// the keyword map (exact bytes; 0 when not a keyword).
void ResolveKeywordIds(SkinXmlDocument& document, const SkinKeywordMap& keywords, uint32_t mask);

}  // namespace JUXGDI
