// The skin XML reader (docs/formats/skin-xml.md). The cursor consumes its lookahead explicitly:
// every rule peeks at the first unconsumed byte and reads it only when it takes it.
#include "ui/toolkit/skin/skin_xml.h"

#include <cstring>
#include <new>

#include "ui/toolkit/skin/skin_keywords.h"

namespace JUXGDI {
namespace {

// Deeper nesting than any skin needs is refused before the recursion can exhaust the stack.
constexpr int kMaxElementDepth = 256;

// Byte 0 is left out on purpose: the reader takes it as the end of the text, and it stops the loop
// in SkipWhitespace.
bool IsWhitespace(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 1 && b <= 32;
}
// ASCII letters only, so a name that starts with any other letter is a syntax error.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// A colon is an ordinary name character; prefixes get no separate handling.
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == ':'; }

// A recursive descent reader with one method per construct. Each method starts just after the
// bytes its caller has taken, consumes its own closing bytes, and passes the first error up
// unchanged. A null parent or element means the construct is not kept, yet it is still read and
// checked. Nodes are linked in as they are read, so a failed parse leaves the part built so far in
// the document.
class Reader {
public:
    Reader(SkinXmlCursor& cursor, SkinXmlDocument& document) : in_(cursor), doc_(document) {}

    HRESULT Document() {
        in_.SkipWhitespace();
        // Reached for a text of nothing but whitespace as well.
        if (!in_.Peek()) return SKINXML_E_EMPTY_DOCUMENT;
        while (in_.Peek() == '<') {
            in_.Read();
            HRESULT hr;
            char c = in_.Peek();
            if (c == '?') {
                in_.Read();
                hr = Instruction(&doc_.Root());
            } else if (c == '!') {
                in_.Read();
                // One "-" is enough to choose a comment here; Comment itself demands the second.
                if (in_.Peek() == '-') {
                    in_.Read();
                    hr = Comment(&doc_.Root());
                } else {
                    hr = Declaration(&doc_.Root());
                }
            } else {
                hr = Element(&doc_.Root(), 0);
                if (hr != S_OK) return hr;
                in_.SkipWhitespace();
                // The root element ends the document: after it only whitespace may follow, so even
                // a comment there is trailing content.
                return in_.Peek() ? SKINXML_E_TRAILING_CONTENT : S_OK;
            }
            if (hr != S_OK) return hr;
            in_.SkipWhitespace();
        }
        // Only a prologue: the text ended where the root element should start.
        return in_.Peek() ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
    }

private:
    bool Keep(uint32_t kind) const { return (doc_.keepMask & kind) != 0; }

    // Without a parent (an element that was not kept) the node is not made.
    HRESULT Append(SkinXmlNode* parent, uint32_t kind, std::string name, std::string value) {
        if (!parent) return S_OK;
        SkinXmlNode* node = doc_.NewNode(kind);
        if (!node) return SKINXML_E_OUT_OF_MEMORY;
        node->name = std::move(name);
        node->value = std::move(value);
        parent->AppendChild(node);
        return S_OK;
    }

    // After "<?": the text up to the first "?>".
    HRESULT Instruction(SkinXmlNode* parent) {
        std::string text;
        for (;;) {
            char c = in_.Read();
            if (!c) return SKINXML_E_UNEXPECTED_END;
            // A "?" cannot stand inside the text: with anything but ">" after it the instruction
            // is a syntax error.
            if (c == '?') {
                char n = in_.Read();
                if (n == '>') break;
                return n ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
            }
            text.push_back(c);
        }
        // The mask is asked only at the end, because the cursor has to get past the instruction
        // whether it is kept or not.
        return Keep(SKINXML_INSTRUCTION) ? Append(parent, SKINXML_INSTRUCTION, {}, std::move(text)) : S_OK;
    }

    // After "<!" not followed by "-": the text up to the first ">".
    HRESULT Declaration(SkinXmlNode* parent) {
        std::string text;
        for (;;) {
            char c = in_.Read();
            if (!c) return SKINXML_E_UNEXPECTED_END;
            if (c == '>') break;
            text.push_back(c);
        }
        return Keep(SKINXML_DECLARATION) ? Append(parent, SKINXML_DECLARATION, {}, std::move(text)) : S_OK;
    }

    // After "<!-": a second "-", then the text up to "--", which must close with ">".
    HRESULT Comment(SkinXmlNode* parent) {
        char c = in_.Read();
        if (c != '-') return c ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
        std::string text;
        for (;;) {
            c = in_.Read();
            if (!c) return SKINXML_E_UNEXPECTED_END;
            // The second "-" is only peeked at, so a single one, as in "a-b", stays in the text.
            // After two the next byte must be ">", which makes "--->" a syntax error.
            if (c == '-' && in_.Peek() == '-') {
                in_.Read();
                char n = in_.Read();
                if (n == '>') break;
                return n ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
            }
            text.push_back(c);
        }
        return Keep(SKINXML_COMMENT) ? Append(parent, SKINXML_COMMENT, {}, std::move(text)) : S_OK;
    }

    // After "<![": "CDATA[" and the bytes up to "]]>" as a raw text node.
    HRESULT CData(SkinXmlNode* element) {
        static constexpr char kOpen[] = "CDATA[";
        // Matching byte by byte tells a text that ends early from one with a wrong byte.
        for (const char* p = kOpen; *p; ++p) {
            char c = in_.Read();
            if (c != *p) return c ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
        }
        std::string text;
        for (;;) {
            char c = in_.Read();
            if (!c) return SKINXML_E_UNEXPECTED_END;
            // Both following bytes are checked before any is consumed. For "]]]>" the first
            // bracket therefore goes into the text and the other two close the section.
            if (c == ']' && in_.Peek() == ']' && in_.PeekAt(1) == '>') {
                in_.Read();
                in_.Read();
                break;
            }
            text.push_back(c);
        }
        // The bytes skip DecodeSkinXmlEntities, so an "&" stays as written. Text nodes are made
        // without asking the keep mask; they depend on their element alone.
        return element ? Append(element, SKINXML_TEXT, {}, std::move(text)) : S_OK;
    }

    // Appends to the string it is given, so callers pass an empty one. The first byte has the
    // stricter test: "1a" is refused, "a1" accepted.
    HRESULT Name(std::string* name) {
        char c = in_.Peek();
        if (!c) return SKINXML_E_UNEXPECTED_END;
        if (!IsNameStart(c)) return SKINXML_E_SYNTAX;
        while (IsNameChar(in_.Peek())) name->push_back(in_.Read());
        return S_OK;
    }

    HRESULT Attribute(SkinXmlNode* element) {
        std::string name;
        HRESULT hr = Name(&name);
        if (hr != S_OK) return hr;
        in_.SkipWhitespace();
        char c = in_.Read();
        if (c != '=') return c ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
        in_.SkipWhitespace();
        char quote = in_.Read();
        // The value runs to the same kind of quote, so the other kind can appear inside it.
        if (quote != '"' && quote != '\'') return quote ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
        std::string raw;
        for (;;) {
            c = in_.Read();
            if (!c) return SKINXML_E_UNEXPECTED_END;
            if (c == quote) break;
            raw.push_back(c);
        }
        // The value has been consumed by now, which keeps the cursor right for a dropped element.
        // Its entity references are not decoded, so a bad one there raises no error.
        if (!element) return S_OK;
        std::string value;
        hr = DecodeSkinXmlEntities(raw, &value);
        if (hr != S_OK) return hr;
        return Append(element, SKINXML_ATTRIBUTE, std::move(name), std::move(value));
    }

    // After "<": the element, its start tag, its content and its end tag.
    HRESULT Element(SkinXmlNode* parent, int depth) {
        // The root has depth 0, so 256 nested levels are read and the 257th is refused.
        if (depth >= kMaxElementDepth) return SKINXML_E_OUT_OF_MEMORY;
        std::string name;
        HRESULT hr = Name(&name);
        if (hr != S_OK) return hr;
        SkinXmlNode* element = nullptr;
        // When elements are not kept, the pointer stays null and everything inside this element is
        // dropped with it.
        if (Keep(SKINXML_ELEMENT) && parent) {
            element = doc_.NewNode(SKINXML_ELEMENT);
            if (!element) return SKINXML_E_OUT_OF_MEMORY;
            // Copied, not moved: Content needs the name to compare with the end tag, even where no
            // node exists.
            element->name = name;
            parent->AppendChild(element);
        }
        in_.SkipWhitespace();
        for (;;) {
            char c = in_.Peek();
            // A self-closed element has no content and no end tag, so neither Content nor EndTag
            // runs.
            if (c == '/') {
                in_.Read();
                char n = in_.Read();
                if (n == '>') return S_OK;
                return n ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
            }
            if (c == '>') {
                in_.Read();
                return Content(element, name, depth);
            }
            if (!c) return SKINXML_E_UNEXPECTED_END;
            if (!IsNameStart(c)) return SKINXML_E_SYNTAX;
            hr = Attribute(element);
            if (hr != S_OK) return hr;
            in_.SkipWhitespace();
        }
    }

    // Reads either a run of child items or one text, never a mix. Text after a child is a syntax
    // error here, while a child after text ends in Text as a tag mismatch.
    HRESULT Content(SkinXmlNode* element, const std::string& name, int depth) {
        bool afterChild = false;
        std::string pending;  // whitespace since the start tag: the start of a text, if one follows
        for (;;) {
            char c = in_.Peek();
            if (!c) return SKINXML_E_UNEXPECTED_END;
            if (IsWhitespace(c)) {
                // Held back because its meaning depends on what follows: before a text it belongs
                // to that text, before "<" it is just layout.
                pending.push_back(in_.Read());
                continue;
            }
            if (c == '<') {
                in_.Read();
                char n = in_.Peek();
                HRESULT hr;
                if (n == '/') {
                    in_.Read();
                    return EndTag(name);
                } else if (n == '!') {
                    in_.Read();
                    if (in_.Peek() == '-') {
                        in_.Read();
                        hr = Comment(element);
                    } else if (in_.Peek() == '[') {
                        in_.Read();
                        hr = CData(element);
                    } else {
                        return in_.Peek() ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
                    }
                } else {
                    // Everything else goes to Element, whose Name refuses it unless a name starts
                    // there; an instruction inside an element is thus a syntax error.
                    hr = Element(element, depth + 1);
                }
                if (hr != S_OK) return hr;
                // Comments and CDATA sections count as children too, even when the comment is not
                // kept.
                afterChild = true;
                pending.clear();
                continue;
            }
            if (afterChild) return SKINXML_E_SYNTAX;
            return Text(element, name, std::move(pending));
        }
    }

    // Text runs to "<", which must open the end tag; `raw` holds the whitespace before it.
    HRESULT Text(SkinXmlNode* element, const std::string& name, std::string raw) {
        for (;;) {
            char c = in_.Read();
            if (!c) return SKINXML_E_UNEXPECTED_END;
            if (c == '<') break;
            raw.push_back(c);
        }
        if (in_.Peek() != '/') return in_.Peek() ? SKINXML_E_TAG_MISMATCH : SKINXML_E_UNEXPECTED_END;
        in_.Read();
        // Decoding waits until the whole text is known. Surrounding whitespace is stored as read,
        // for NormalizeXmlWhitespace to trim later.
        if (element) {
            std::string value;
            HRESULT hr = DecodeSkinXmlEntities(raw, &value);
            if (hr != S_OK) return hr;
            hr = Append(element, SKINXML_TEXT, {}, std::move(value));
            if (hr != S_OK) return hr;
        }
        return EndTag(name);
    }

    // After "</": the name up to ">" or whitespace, then only ">".
    HRESULT EndTag(const std::string& name) {
        // Gathers any bytes without the name rules, so an odd end name is reported as a mismatch,
        // not as bad syntax. The names are compared last, after the closing ">" has been found.
        std::string endName;
        for (;;) {
            char c = in_.Peek();
            if (!c) return SKINXML_E_UNEXPECTED_END;
            if (c == '>' || IsWhitespace(c)) break;
            endName.push_back(in_.Read());
        }
        in_.SkipWhitespace();
        char c = in_.Read();
        if (c != '>') return c ? SKINXML_E_SYNTAX : SKINXML_E_UNEXPECTED_END;
        return endName == name ? S_OK : SKINXML_E_TAG_MISMATCH;
    }

    // Borrowed for the one parse; ParseSkinXmlDocument's caller owns both.
    SkinXmlCursor& in_;
    SkinXmlDocument& doc_;
};

}  // namespace

// Takes the node and its subtree out of the parent's list without freeing anything, as the
// document's arena owns the nodes. The parent's ends and the neighbours are mended first, while
// the links are still set. Calling it on a node that is not linked changes nothing.
void SkinXmlNode::Unlink() {
    if (parent) {
        if (parent->firstChild == this) parent->firstChild = next;
        if (parent->lastChild == this) parent->lastChild = previous;
    }
    if (previous) previous->next = next;
    if (next) next->previous = previous;
    parent = previous = next = nullptr;
}

void SkinXmlNode::AppendChild(SkinXmlNode* child) {
    // Has to come before lastChild is read: if the child is already the last one here, Unlink
    // moves lastChild back, and the child would otherwise be linked to itself.
    child->Unlink();
    child->parent = this;
    child->previous = lastChild;
    if (lastChild) {
        lastChild->next = child;
    } else {
        firstChild = child;
    }
    lastChild = child;
}

// Stops at the first child that is not an attribute, which works because the reader appends
// attributes before any content. Of duplicates the first one wins. The ids compared here are set
// by ResolveKeywordIds, so that has to run first.
const SkinXmlNode* SkinXmlNode::FindAttribute(int32_t keywordId) const {
    for (const SkinXmlNode* n = firstChild; n && n->kind == SKINXML_ATTRIBUTE; n = n->next) {
        if (n->nameId == keywordId) return n;
    }
    return nullptr;
}

// Compares the spelling itself, case included, so it also works before keyword ids are resolved.
const SkinXmlNode* SkinXmlNode::FindAttribute(std::string_view attributeName) const {
    for (const SkinXmlNode* n = firstChild; n && n->kind == SKINXML_ATTRIBUTE; n = n->next) {
        if (n->name == attributeName) return n;
    }
    return nullptr;
}

// Looks past attributes, comments and child elements, and gives null when the element has no text.
const SkinXmlNode* SkinXmlNode::TextChild() const {
    for (const SkinXmlNode* n = firstChild; n; n = n->next) {
        if (n->kind == SKINXML_TEXT) return n;
    }
    return nullptr;
}

SkinXmlDocument::SkinXmlDocument() { root_.kind = SKINXML_DOCUMENT; }

SkinXmlNode* SkinXmlDocument::RootElement() const {
    // Instructions, declarations and comments kept from before the root element may come first in
    // the list.
    for (SkinXmlNode* n = root_.firstChild; n; n = n->next) {
        if (n->kind == SKINXML_ELEMENT) return n;
    }
    return nullptr;
}

// Returns null when memory runs out, which the reader turns into its own error code. The tree
// keeps these addresses while more nodes are added, so arena_ must be a container that does not
// move its elements when it grows.
SkinXmlNode* SkinXmlDocument::NewNode(uint32_t kind) {
    try {
        SkinXmlNode& node = arena_.emplace_back();
        node.kind = kind;
        return &node;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void SkinXmlDocument::Clear() {
    arena_.clear();
    // The root node lives outside the arena and survives, so its child links must be reset or they
    // would point at destroyed nodes. Any node pointer a caller still holds is invalid from here
    // on.
    root_.firstChild = root_.lastChild = nullptr;
}

SkinXmlCursor::SkinXmlCursor(const char* text) : text_(text ? text : ""), length_(text ? std::strlen(text) : 0) {}

// The text also ends at a zero byte within the given length, in line with the reader's use of 0 as
// its end mark.
SkinXmlCursor::SkinXmlCursor(const char* text, size_t length)
    : text_(text ? text : ""), length_(text ? ::strnlen(text, length) : 0) {}

void SkinXmlCursor::SkipWhitespace() {
    while (IsWhitespace(Peek())) ++position_;
}

HRESULT ParseSkinXmlDocument(SkinXmlCursor& cursor, SkinXmlDocument& document) {
    // The old nodes are gone even if the new text then fails to parse. The keep mask is not reset,
    // so it can be set before this call.
    document.Clear();
    try {
        return Reader(cursor, document).Document();
    } catch (const std::bad_alloc&) {
        // NewNode handles its own failures; this catches the strings that the reader grows for
        // names and values.
        return SKINXML_E_OUT_OF_MEMORY;
    }
}

HRESULT DecodeSkinXmlEntities(std::string_view text, std::string* out) {
    out->clear();
    // One reservation is enough, since even the shortest reference, four bytes for "lt", becomes a
    // single character. On an error the part decoded so far stays in out.
    out->reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '&') {
            out->push_back(c);
            ++i;
            continue;
        }
        // The reference runs to the next ";" however far away: "a & b; c" looks up " b" and fails
        // as unknown, while an "&" with no ";" behind it is a syntax error.
        size_t end = text.find(';', i + 1);
        if (end == std::string_view::npos) return SKINXML_E_SYNTAX;
        std::string_view ref = text.substr(i + 1, end - i - 1);
        i = end + 1;
        if (ref.empty()) return SKINXML_E_UNKNOWN_ENTITY;
        if (ref[0] != '#') {
            if (ref == "amp")
                out->push_back('&');
            else if (ref == "lt")
                out->push_back('<');
            else if (ref == "gt")
                out->push_back('>');
            else if (ref == "apos")
                out->push_back('\'');
            else if (ref == "quot")
                out->push_back('"');
            else
                return SKINXML_E_UNKNOWN_ENTITY;
            continue;
        }
        std::string_view digits = ref.substr(1);
        uint32_t base = 10;
        if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty()) return SKINXML_E_SYNTAX;
        // Saturates above the largest allowed value, so no count of digits can wrap it back.
        uint32_t value = 0;
        for (char d : digits) {
            uint32_t v;
            if (d >= '0' && d <= '9')
                v = static_cast<uint32_t>(d - '0');
            else if (base == 16 && d >= 'a' && d <= 'f')
                v = static_cast<uint32_t>(d - 'a' + 10);
            else if (base == 16 && d >= 'A' && d <= 'F')
                v = static_cast<uint32_t>(d - 'A' + 10);
            else
                return SKINXML_E_SYNTAX;
            // For the digits 1280 the value goes 1, 12, 128 and then stays at 128. Later
            // characters must still be digits of the base.
            value = value > 127 ? 128 : value * base + v;
        }
        // The result is a single byte, so only 1 to 127 are accepted: "#65" and "#x41" both give
        // "A".
        if (value == 0 || value > 127) return SKINXML_E_BAD_CHAR_REF;
        out->push_back(static_cast<char>(value));
    }
    return S_OK;
}

// Trims both ends and turns each inner run of whitespace into one space, in place. Writing cannot
// overtake reading, because a space is written only after at least one whitespace byte was
// skipped. "  a   b " becomes "a b".
void NormalizeSkinXmlValue(std::string* value) {
    std::string& s = *value;
    size_t out = 0;
    bool pendingSpace = false;
    for (char c : s) {
        if (IsWhitespace(c)) {
            // Stays false while nothing has been written, which drops leading whitespace; a
            // trailing run sets it, but no character follows to write the space.
            pendingSpace = out > 0;
            continue;
        }
        if (pendingSpace) s[out++] = ' ';
        pendingSpace = false;
        s[out++] = c;
    }
    s.resize(out);
}

// A null start means the whole document. This changes values only, so keyword ids resolved earlier
// are not updated; normalise first and resolve afterwards.
void NormalizeXmlWhitespace(SkinXmlDocument& document, uint32_t mask, SkinXmlNode* start) {
    WalkSkinXml(start ? start : &document.Root(), mask, [](SkinXmlNode* n) { NormalizeSkinXmlValue(&n->value); });
}

// Stores ids beside the strings so that later code can compare numbers. An element gets just a
// name id, since its text sits in a child node; other kinds are skipped even if the mask includes
// them.
void ResolveKeywordIds(SkinXmlDocument& document, const SkinKeywordMap& keywords, uint32_t mask) {
    WalkSkinXml(&document.Root(), mask, [&](SkinXmlNode* n) {
        if (n->kind != SKINXML_ATTRIBUTE && n->kind != SKINXML_ELEMENT) return;
        n->nameId = keywords.Lookup(n->name);
        if (n->kind == SKINXML_ATTRIBUTE) n->valueId = keywords.Lookup(n->value);
    });
}

}  // namespace JUXGDI
