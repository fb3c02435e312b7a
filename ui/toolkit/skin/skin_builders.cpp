/*
 * Turns parsed skin XML elements into colours, strings, rectangles, fonts, images and the
 * draw-info records nested from them. Builders call one another down the element tree: a state or
 * progress record builds draw infos, a draw info builds its font and background, and a background
 * builds its frame and that frame's images. Two pieces of state travel beside the output
 * arguments: the built-value pointer left on an element, and skin.buildSlot, which tells an image
 * reference which state is being built. An image list therefore has to be built before an image
 * reference that names it. Many builders fill a local record and assign it at the end, but
 * BuildSkinDrawInfo and BuildSkinStateDrawInfo write straight into the output, which lets later
 * elements refine values copied from earlier ones.
 */
#include "ui/toolkit/skin/skin_builders.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "ui/toolkit/skin/skin_data_source.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_values.h"

namespace JUXGDI {

namespace {

// Counts hops, not elements: a definition reached after 16 references is accepted and a
// seventeenth gives null. The limit also ends a cycle of references.
constexpr int kMaxReferenceChain = 16;

// Element children in document order.
template <typename Visit>
HRESULT ForEachChildElement(const SkinXmlNode* parent, Visit&& visit) {
    for (const SkinXmlNode* n = parent->firstChild; n; n = n->next) {
        if (n->kind != SKINXML_ELEMENT) continue;
        HRESULT hr = visit(n);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Matches the child's own name and does not follow its reference; the builder that receives the
// child resolves it.
const SkinXmlNode* FirstChildElement(const SkinXmlNode* parent, int32_t keyword) {
    for (const SkinXmlNode* n = parent->firstChild; n; n = n->next) {
        if (n->kind == SKINXML_ELEMENT && n->nameId == keyword) return n;
    }
    return nullptr;
}

// The node keeps a bare address with no type and no ownership. A reader has to infer the type from
// the element's name, as BuildSkinImageRef does, and the address is of use only while the place
// exists. The const_cast is needed because the tree is otherwise passed around as const.
void Record(const SkinXmlNode* element, void* place) { const_cast<SkinXmlNode*>(element)->builtValue = place; }

// Resolves the element and checks its kind; null when it is missing or another kind.
const SkinXmlNode* Resolve(const SkinXmlNode* element, int32_t keyword) {
    // The name is tested after following references, so what counts is the kind of the definition,
    // not the name of the element that refers to it.
    const SkinXmlNode* e = FollowSkinReference(element);
    return e && e->nameId == keyword ? e : nullptr;
}

// Also hands back the resolved element, because the caller records its result on the definition
// rather than on the reference. That way every reference to the definition finds the same record.
HRESULT ReadText(const SkinXmlNode* element, int32_t keyword, std::string_view* text, const SkinXmlNode** resolved) {
    *resolved = Resolve(element, keyword);
    if (!*resolved) return E_FAIL;
    return SkinElementText(*resolved, text);
}

// An optional attribute: S_OK without touching `out` when absent.
template <typename Parse>
HRESULT OptionalAttribute(const SkinXmlNode* element, int32_t keyword, Parse&& parse) {
    // Absence counts as success, so the value the caller put in its variable beforehand acts as
    // the default. A present but malformed attribute returns the parser's failure.
    const SkinXmlNode* attribute = element->FindAttribute(keyword);
    return attribute ? parse(std::string_view(attribute->value)) : S_OK;
}

HRESULT YesNoAttribute(const SkinXmlNode* element, int32_t keyword, bool* out) {
    return OptionalAttribute(element, keyword, [&](std::string_view v) { return ParseSkinYesNo(v, out); });
}

HRESULT UnsignedAttribute(const SkinXmlNode* element, int32_t keyword, uint32_t maximum, uint32_t* out) {
    return OptionalAttribute(element, keyword, [&](std::string_view v) { return ParseSkinUnsigned(v, maximum, out); });
}

// Converts from the system ANSI code page in two passes, the first only measuring. The length is
// passed explicitly, so no terminator is counted or written. A failed measurement gives an empty
// string rather than an error.
std::u16string WideFromAnsi(std::string_view text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(std::max(n, 0)), u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Pushed and Blink names are aliases for slots 4 to 7, so when both appear for one state the later
// element writes over the slot the earlier one filled. The result indexes SkinStateDrawInfo::slots
// and SkinStateSlotPropagation's table, so the three must keep the same numbering.
int32_t StateSlotOfDrawInfoElement(int32_t keyword) {
    struct Entry {
        int32_t keyword;
        int32_t slot;
    };
    static constexpr Entry kSlots[] = {
        {SkinKw("drawInfoNormalDefault"), 0},
        {SkinKw("drawInfoNormalFocused"), 1},
        {SkinKw("drawInfoNormalHover"), 2},
        {SkinKw("drawInfoNormalDisabled"), 3},
        {SkinKw("drawInfoPushedDefault"), 4},
        {SkinKw("drawInfoBlinkDefault"), 4},
        {SkinKw("drawInfoPushedFocused"), 5},
        {SkinKw("drawInfoBlinkFocused"), 5},
        {SkinKw("drawInfoPushedHover"), 6},
        {SkinKw("drawInfoBlinkHover"), 6},
        {SkinKw("drawInfoPushedDisabled"), 7},
        {SkinKw("drawInfoBlinkDisabled"), 7},
        {SkinKw("drawInfoSelectedNormalDefault"), 8},
        {SkinKw("drawInfoSelectedNormalFocused"), 9},
        {SkinKw("drawInfoSelectedNormalHover"), 10},
        {SkinKw("drawInfoSelectedNormalDisabled"), 11},
        {SkinKw("drawInfoSelectedPushedDefault"), 12},
        {SkinKw("drawInfoSelectedPushedFocused"), 13},
        {SkinKw("drawInfoSelectedPushedHover"), 14},
        {SkinKw("drawInfoSelectedPushedDisabled"), 15},
    };
    for (const Entry& e : kSlots)
        if (e.keyword == keyword) return e.slot;
    // Not an error: BuildSkinStateDrawInfo skips children that give a negative slot.
    return -1;
}

// The cells of one imageData child: each binaryData supplies its share of `totalCells` from one
// file; files after the first must match the first's cell size and are appended to its strip.
HRESULT LoadImageData(CSkinXmlParser& skin, const SkinXmlNode* imageData, int32_t totalCells,
                      SkinPtr<CSkinImage>* out) {
    // The two counts separate two cases. An imageData with no child elements is a valid empty
    // image, while one that has children but no binaryData fails.
    int32_t children = 0, files = 0;
    ForEachChildElement(imageData, [&](const SkinXmlNode* n) {
        ++children;
        files += n->nameId == SkinKw("binaryData");
        return S_OK;
    });
    if (children == 0) {
        *out = MakeSkinShared<CSkinImage>();
        return S_OK;
    }
    if (files == 0) return E_FAIL;
    // The share has to be known before any file is cut, hence the counting pass above. With 12
    // cells and 3 files each file supplies 4; with 4 cells and 5 files the share is 0, which is
    // refused below.
    const int32_t per = totalCells / files;
    if (per <= 0) return E_FAIL;
    SkinPictureCache localCache;
    // Uses the parser's picture cache when one is set, so lists can share it; otherwise a
    // temporary cache serves this one call.
    SkinPictureCache* cache = skin.pictureCache ? skin.pictureCache : &localCache;
    SkinPtr<CSkinImage> strip;
    HRESULT hr = ForEachChildElement(imageData, [&](const SkinXmlNode* binary) -> HRESULT {
        if (binary->nameId != SkinKw("binaryData")) return S_OK;
        const SkinXmlNode* file = FirstChildElement(binary, SkinKw("file"));
        // Base64 data is reported as not implemented only when there is no file child; if both are
        // present the file is used.
        if (!file) return FirstChildElement(binary, SkinKw("base64")) ? E_NOTIMPL : E_FAIL;
        std::string_view name;
        // Requires exactly S_OK, so a success code such as S_FALSE is refused here too.
        if (SkinElementText(file, &name) != S_OK) return E_FAIL;
        std::shared_ptr<const SkinPicture> picture;
        if (cache->Get(skin.dataSource, WideFromAnsi(name), &picture) != S_OK) return E_FAIL;
        SkinPtr<CSkinImage> cells = SkinImageFromPicture(picture->width, picture->height, picture->pixels, per);
        if (!cells) return E_FAIL;
        // The first file's image becomes the strip itself, and later files are appended to it in
        // document order, which fixes the cell numbering.
        if (!strip) {
            strip = cells;
            return S_OK;
        }
        if (cells->cellWidth != strip->cellWidth || cells->height != strip->height) return E_FAIL;
        return AppendSkinImageCells(strip.get(), *cells) ? S_OK : E_FAIL;
    });
    // Leaves the output untouched on failure, so a partly assembled strip is not handed out.
    if (FAILED(hr)) return hr;
    *out = strip;
    return S_OK;
}

// imageType and imageNameList as an image list or set reads them.
struct ImageListShape {
    // Callers start this with their own defaults, which ReadImageType and CountImageNames then
    // override. The cells to load are cellsPerName times names, so a list without an imageNameList
    // counts as one name.
    int32_t layout;
    int32_t cellsPerName;
    int32_t names = 1;
};

HRESULT ReadImageType(const SkinXmlNode* element, ImageListShape* shape) {
    const SkinXmlNode* type = element->FindAttribute(SkinKw("imageType"));
    // Without the attribute the caller's layout and cell count both stand, even where they do not
    // match each other, as with the defaults of an image list set.
    if (!type) return S_OK;
    if (type->valueId == SkinKw("simple"))
        shape->layout = SKIN_LAYOUT_SIMPLE;
    else if (type->valueId == SkinKw("state"))
        shape->layout = SKIN_LAYOUT_STATE;
    else if (type->valueId == SkinKw("button"))
        shape->layout = SKIN_LAYOUT_BUTTON;
    else
        return E_FAIL;
    // Once a type is given, the cell count is derived from it and replaces the caller's default.
    shape->cellsPerName = SkinCellsPerImage(shape->layout);
    return S_OK;
}

// Counts the names without reading their text. An empty list is refused, since zero names would
// make the cell total zero.
HRESULT CountImageNames(const SkinXmlNode* nameList, int32_t* names) {
    int32_t count = 0;
    for (const SkinXmlNode* n = nameList->firstChild; n; n = n->next)
        count += n->kind == SKINXML_ELEMENT && n->nameId == SkinKw("imageName");
    if (count == 0) return E_FAIL;
    *names = count;
    return S_OK;
}

// Builds one image list per imageData child, handing each to `take`.
template <typename Take>
HRESULT BuildImageLists(CSkinXmlParser& skin, const SkinXmlNode* element, ImageListShape shape, Take&& take) {
    // Works on a by-value copy of the shape, so the type and name count found here do not leak
    // into the next list.
    HRESULT hr = ReadImageType(element, &shape);
    if (FAILED(hr)) return hr;
    return ForEachChildElement(element, [&](const SkinXmlNode* child) -> HRESULT {
        // Children are handled in document order, so the name list has to come before the
        // imageData it describes. For example, 4 cells per name and 3 names make the next
        // imageData load 12 cells.
        if (child->nameId == SkinKw("imageNameList")) return CountImageNames(child, &shape.names);
        if (child->nameId != SkinKw("imageData")) return S_OK;
        SkinPtr<CSkinImage> list;
        HRESULT r = LoadImageData(skin, child, shape.cellsPerName * shape.names, &list);
        if (FAILED(r)) return r;
        // An empty image has no cells to rearrange, so its layout is left alone; it is still
        // handed to the caller.
        if (!list->IsEmpty()) ChangeSkinImageLayout(list.get(), shape.layout);  // stays simple unless it divides
        take(list);
        return S_OK;
    });
}

// The image cell held by an imageRef child of `holder` (bkImage, maskImage).
HRESULT BuildHeldImageRef(CSkinXmlParser& skin, const SkinXmlNode* holder, SkinImageCell* cell) {
    const SkinXmlNode* ref = FirstChildElement(holder, SkinKw("imageRef"));
    // A holder without an imageRef is an error, unlike a gap without a rect, which is accepted.
    return ref ? BuildSkinImageRef(skin, ref, cell) : E_FAIL;
}

// The position in the table is the returned part number, from 0 for "all" to 12 for "bottomright".
// Reordering or inserting entries changes the values stored in framePart.
int32_t FramePartOf(int32_t valueId) {
    static constexpr int32_t kParts[] = {
        SkinKw("all"),      SkinKw("top"),        SkinKw("bottom"),     SkinKw("left"),    SkinKw("right"),
        SkinKw("notop"),    SkinKw("nobottom"),   SkinKw("noleft"),     SkinKw("noright"), SkinKw("topleft"),
        SkinKw("topright"), SkinKw("bottomleft"), SkinKw("bottomright")};
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(kParts)); ++i)
        if (kParts[i] == valueId) return i;
    return -1;
}

HRESULT BuildGap(CSkinXmlParser& skin, const SkinXmlNode* gap, SkinRect* out) {
    const SkinXmlNode* rect = FirstChildElement(gap, SkinKw("rect"));
    // A gap element without a rect succeeds and keeps the gap the record already had.
    return rect ? BuildSkinRect(skin, rect, out) : S_OK;
}

}  // namespace

// Tests the element before each hop, so a plain definition returns at once. A null result covers
// both a null input and a chain that is too long, and callers turn it into E_FAIL.
const SkinXmlNode* FollowSkinReference(const SkinXmlNode* element) {
    for (int i = 0; element && i <= kMaxReferenceChain; ++i) {
        if (!element->referenceTarget) return element;
        element = element->referenceTarget;
    }
    return nullptr;
}

// Accepts three element names, which is why it follows the reference itself instead of using
// Resolve. Which of them it was makes no difference to the parsing.
HRESULT BuildSkinColor(CSkinXmlParser&, const SkinXmlNode* element, uint32_t* out) {
    const SkinXmlNode* e = FollowSkinReference(element);
    if (!e || (e->nameId != SkinKw("colorBk") && e->nameId != SkinKw("colorText") && e->nameId != SkinKw("colorFrame")))
        return E_FAIL;
    std::string_view text;
    HRESULT hr = SkinElementText(e, &text);
    if (SUCCEEDED(hr)) hr = ParseSkinColor(text, out);
    if (SUCCEEDED(hr)) Record(e, out);
    return hr;
}

HRESULT BuildSkinString(CSkinXmlParser&, const SkinXmlNode* element, std::u16string* out) {
    const SkinXmlNode* e;
    std::string_view text;
    HRESULT hr = ReadText(element, SkinKw("string"), &text, &e);
    if (FAILED(hr)) return hr;
    *out = WideFromAnsi(text);
    Record(e, out);
    return S_OK;
}

// Parses into a local first, so a failure leaves the output as it was. The upper limit keeps the
// cast to int32_t in range.
HRESULT BuildSkinSize(CSkinXmlParser&, const SkinXmlNode* element, int32_t* out) {
    const SkinXmlNode* e;
    std::string_view text;
    uint32_t v = 0;
    HRESULT hr = ReadText(element, SkinKw("size"), &text, &e);
    if (SUCCEEDED(hr)) hr = ParseSkinUnsigned(text, 0x7FFFFFFF, &v);
    if (FAILED(hr)) return hr;
    *out = static_cast<int32_t>(v);
    Record(e, out);
    return S_OK;
}

// Parses straight into the output over the full signed range, with no local in between as in
// BuildSkinSize.
HRESULT BuildSkinInteger(CSkinXmlParser&, const SkinXmlNode* element, int32_t* out) {
    const SkinXmlNode* e;
    std::string_view text;
    HRESULT hr = ReadText(element, SkinKw("integer"), &text, &e);
    if (SUCCEEDED(hr)) hr = ParseSkinSigned(text, INT32_MIN, INT32_MAX, out);
    if (SUCCEEDED(hr)) Record(e, out);
    return hr;
}

HRESULT BuildSkinUnsigned(CSkinXmlParser&, const SkinXmlNode* element, uint32_t* out) {
    const SkinXmlNode* e;
    std::string_view text;
    HRESULT hr = ReadText(element, SkinKw("unsignedInteger"), &text, &e);
    if (SUCCEEDED(hr)) hr = ParseSkinUnsigned(text, 0xFFFFFFFFu, out);
    if (SUCCEEDED(hr)) Record(e, out);
    return hr;
}

HRESULT BuildSkinRect(CSkinXmlParser&, const SkinXmlNode* element, SkinRect* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("rect"));
    if (!e) return E_FAIL;
    // Sides are parsed into this local and copied out together, so one bad side does not leave a
    // half-updated rectangle. A side without an attribute keeps SkinRect's initial value, and
    // negative values are refused.
    SkinRect r;
    for (auto [keyword, field] : {std::pair{SkinKw("left"), &r.left}, std::pair{SkinKw("top"), &r.top},
                                  std::pair{SkinKw("right"), &r.right}, std::pair{SkinKw("bottom"), &r.bottom}}) {
        // Captured through a copy: clang before 16 cannot capture a structured binding.
        HRESULT hr = OptionalAttribute(
            e, keyword, [target = field](std::string_view v) { return ParseSkinSigned(v, 0, 0x7FFFFFFF, target); });
        if (FAILED(hr)) return hr;
    }
    *out = r;
    Record(e, out);
    return S_OK;
}

HRESULT BuildSkinMulDiv(CSkinXmlParser&, const SkinXmlNode* element, SkinMulDiv* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("mulDiv"));
    if (!e) return E_FAIL;
    const SkinXmlNode* mul = e->FindAttribute(SkinKw("mul"));
    const SkinXmlNode* div = e->FindAttribute(SkinKw("div"));
    SkinMulDiv pair;
    // Both attributes are required and have to lie between 1 and 32767, which rules out a zero
    // divisor. The null tests come first because the parse calls dereference both nodes.
    if (!mul || !div || ParseSkinSigned(mul->value, 1, 32767, &pair.mul) != S_OK ||
        ParseSkinSigned(div->value, 1, 32767, &pair.div) != S_OK)
        return E_FAIL;
    *out = pair;
    Record(e, out);
    return S_OK;
}

// Collects a complete description from attributes and children first and creates the font last, so
// their order in the document does not matter.
HRESULT BuildSkinFont(CSkinXmlParser& skin, const SkinXmlNode* element, SkinPtr<SkinGdiObject>* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("font"));
    if (!e) return E_FAIL;
    SkinFontDesc desc;
    if (const SkinXmlNode* weight = e->FindAttribute(SkinKw("weight"))) {
        static constexpr std::pair<int32_t, int32_t> kWeights[] = {
            {SkinKw("fw_thin"), 100},   {SkinKw("fw_extralight"), 200}, {SkinKw("fw_light"), 300},
            {SkinKw("fw_normal"), 400}, {SkinKw("fw_medium"), 500},     {SkinKw("fw_semibold"), 600},
            {SkinKw("fw_bold"), 700},   {SkinKw("fw_extrabold"), 800},  {SkinKw("fw_heavy"), 900},
            {SkinKw("fw_dontcare"), 0}};
        // Looks up the attribute's keyword id, not its text, so a numeric weight such as "700" is
        // accepted only if it is listed here. An unlisted weight fails the font instead of falling
        // back to a default.
        auto it = std::find_if(std::begin(kWeights), std::end(kWeights),
                               [&](const auto& w) { return w.first == weight->valueId; });
        if (it == std::end(kWeights)) return E_FAIL;
        desc.weight = it->second;
    }
    for (auto [keyword, flag] :
         {std::pair{SkinKw("sizeInPixels"), &desc.sizeInPixels}, std::pair{SkinKw("underline"), &desc.underline},
          std::pair{SkinKw("italic"), &desc.italic}, std::pair{SkinKw("strikeout"), &desc.strikeout},
          std::pair{SkinKw("draftQuality"), &desc.draftQuality}}) {
        if (FAILED(YesNoAttribute(e, keyword, flag))) return E_FAIL;
    }
    HRESULT hr = ForEachChildElement(e, [&](const SkinXmlNode* child) -> HRESULT {
        if (child->nameId == SkinKw("fontFaceName")) {
            const SkinXmlNode* name = FirstChildElement(child, SkinKw("string"));
            // A fontFaceName without a string child is accepted and leaves the face name at its
            // default.
            return name ? BuildSkinString(skin, name, &desc.faceName) : S_OK;
        }
        if (child->nameId == SkinKw("size")) {
            const SkinXmlNode* size = FollowSkinReference(child);
            std::string_view text;
            uint32_t v = 0;
            // Order matters: the reference is checked before its text is read, and the text before
            // it is parsed. The lower bound is tested separately because the unsigned parser is
            // given only a maximum, so the accepted sizes are 1 to 65534.
            if (!size || SkinElementText(size, &text) != S_OK || ParseSkinUnsigned(text, 65534, &v) != S_OK || v < 1)
                return E_FAIL;
            desc.size = static_cast<int32_t>(v);
        }
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    // The description does not carry the resolution, so the parser's dpi is passed next to it.
    if (!skin.CreateFont(out, desc, skin.dpi)) return E_FAIL;
    Record(e, out);
    return S_OK;
}

HRESULT BuildSkinImageList(CSkinXmlParser& skin, const SkinXmlNode* element, SkinPtr<CSkinImage>* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("imageList"));
    if (!e) return E_FAIL;
    // Defaults to the state layout with four cells per name. If the element holds several
    // imageData children, the last one replaces those before it.
    HRESULT hr =
        BuildImageLists(skin, e, {SKIN_LAYOUT_STATE, 4}, [&](const SkinPtr<CSkinImage>& list) { *out = list; });
    if (SUCCEEDED(hr)) Record(e, out);
    return hr;
}

HRESULT BuildSkinImageListSet(CSkinXmlParser& skin, const SkinXmlNode* element, SkinImageListSet* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("imageListSet"));
    if (!e) return E_FAIL;
    // Without an imageType a set loads one cell per name and still asks for the state layout.
    HRESULT hr = BuildImageLists(skin, e, {SKIN_LAYOUT_STATE, 1}, [&](const SkinPtr<CSkinImage>& list) {
        // Lists are keyed by cell width, so an empty image, which has no useful width, is left
        // out. Entries go directly into the caller's set, so those added before a failure remain.
        if (!list->IsEmpty()) out->lists.emplace(list->cellWidth, list);  // a width already present is dropped
    });
    if (SUCCEEDED(hr)) Record(e, out);
    return hr;
}

HRESULT BuildSkinImageRef(CSkinXmlParser& skin, const SkinXmlNode* element, SkinImageCell* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("imageRef"));
    if (!e) return E_FAIL;
    SkinImageCell cell;
    // Starts from the state being built, so an imageRef without a state attribute picks the cell
    // for its surrounding state element. BuildSkinStateDrawInfo sets buildSlot for this purpose.
    cell.stateSlot = skin.buildSlot;
    const SkinXmlNode* name = e->FindAttribute(SkinKw("imageName"));
    if (name && name->value.empty()) return E_FAIL;
    if (const SkinXmlNode* state = e->FindAttribute(SkinKw("state"))) {
        // A slot of 0 or more overrides the surrounding state. The value -2 is an error, and other
        // negative values keep the slot already chosen.
        int32_t slot = SkinStateSlotOfKeyword(state->valueId);
        if (slot == -2) return E_FAIL;
        if (slot >= 0) cell.stateSlot = slot;
    }
    if (const SkinXmlNode* listRef = FirstChildElement(e, SkinKw("imageList"))) {
        // Only a reference to a list that an earlier binding built.
        const SkinXmlNode* list = listRef->referenceTarget ? FollowSkinReference(listRef) : nullptr;
        // The name test is what justifies the cast below: BuildSkinImageList records a
        // SkinPtr<CSkinImage> address, whereas other builders record other types. A list not yet
        // built has a null record and fails here.
        if (!list || list->nameId != SkinKw("imageList") || !list->builtValue) return E_FAIL;
        // Copies the pointer, not the pixels, so each reference to the list shares one image. Code
        // that changes pixels has to work on a separate image, as BuildSkinFrameDrawInfo does when
        // recolouring.
        cell.image = *static_cast<const SkinPtr<CSkinImage>*>(list->builtValue);
        if (name) {
            if (const SkinXmlNode* names = FirstChildElement(list, SkinKw("imageNameList"))) {
                // Counts imageName elements only, so text or other nodes between them do not shift
                // the index. The third name gives index 2. A name that is not found is not an
                // error and leaves imageIndex at its default.
                int32_t index = 0;
                for (const SkinXmlNode* n = names->firstChild; n; n = n->next) {
                    if (n->kind != SKINXML_ELEMENT || n->nameId != SkinKw("imageName")) continue;
                    std::string_view text;
                    if (SkinElementText(n, &text) == S_OK && text == name->value) {
                        cell.imageIndex = index;
                        break;
                    }
                    ++index;
                }
            }
        }
    }
    *out = cell;
    Record(e, out);
    return S_OK;
}

HRESULT BuildSkinFrameImage(CSkinXmlParser& skin, const SkinXmlNode* element, SkinFrameImage* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("frameImage"));
    if (!e) return E_FAIL;
    uint32_t alphaLimit = 0;
    if (FAILED(UnsignedAttribute(e, SkinKw("alphaLimit"), 255, &alphaLimit))) return E_FAIL;
    SkinImageCell background, mask;
    // Tells a missing mask from one that was built, since the mask variable exists either way. The
    // analysis receives null when there is none.
    bool hasMask = false;
    HRESULT hr = ForEachChildElement(e, [&](const SkinXmlNode* child) -> HRESULT {
        if (child->nameId == SkinKw("bkImage")) return BuildHeldImageRef(skin, child, &background);
        if (child->nameId == SkinKw("maskImage")) {
            hasMask = true;
            return BuildHeldImageRef(skin, child, &mask);
        }
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    SkinFrameImage frame;
    // Runs after the child loop because it needs both cells together, and the mask may come before
    // or after the background.
    if (AnalyseSkinFrameImage(background, hasMask ? &mask : nullptr, &frame) != S_OK) return E_FAIL;
    *out = frame;
    Record(e, out);
    return S_OK;
}

HRESULT BuildSkinFrameDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinFrameDrawInfo* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("frameDrawInfo"));
    if (!e) return E_FAIL;
    SkinFrameDrawInfo frame;
    if (const SkinXmlNode* type = e->FindAttribute(SkinKw("frameType"))) {
        if (type->valueId == SkinKw("image"))
            frame.kind = SKIN_FRAME_IMAGE;
        else if (type->valueId == SkinKw("noframe"))
            frame.kind = SKIN_FRAME_NONE;
        // Other values ("rect") leave the kind as it is.
    }
    if (const SkinXmlNode* part = e->FindAttribute(SkinKw("framePart"))) {
        // An unknown part name fails the frame, unlike an unknown frameType, which is tolerated.
        frame.framePart = FramePartOf(part->valueId);
        if (frame.framePart < 0) return E_FAIL;
    }
    // The colour is only noted during the loop and applied afterwards, because colorFrame can come
    // before frameImage, and building the frame image later would overwrite a recoloured one.
    bool colored = false;
    uint32_t color = 0;
    HRESULT hr = ForEachChildElement(e, [&](const SkinXmlNode* child) -> HRESULT {
        if (child->nameId == SkinKw("colorFrame")) {
            colored = true;
            return BuildSkinColor(skin, child, &color);
        }
        if (child->nameId == SkinKw("frameImage")) return BuildSkinFrameImage(skin, child, &frame.frameImage);
        if (child->nameId == SkinKw("internalGap")) return BuildGap(skin, child, &frame.internalGap);
        if (child->nameId == SkinKw("externalGap")) return BuildGap(skin, child, &frame.externalGap);
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    // A colour has an effect only on image frames; for the other kinds the element is parsed and
    // checked but frameColor is not set from it.
    if (frame.kind == SKIN_FRAME_IMAGE && colored) {
        frame.frameColor = color;
        SkinImageCell& cell = frame.frameImage.background;
        if (cell.image) {
            // Recolours a cut of the selected cell instead of cell.image, which other references
            // to the same list share. The index is reset to 0 because the cut holds just the cell
            // the old index selected. If the cut fails, the image becomes null and the frame still
            // builds.
            SkinPtr<CSkinImage> cut = CutSkinImageCell(*cell.image, SkinImageCellIndex(cell));
            if (cut) RecolorSkinImage(cut.get(), color);
            cell.image = cut;
            cell.imageIndex = 0;
        }
    }
    *out = frame;
    Record(e, out);
    return S_OK;
}

HRESULT BuildSkinBkDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinBkDrawInfo* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("bkDrawInfo"));
    if (!e) return E_FAIL;
    SkinBkDrawInfo bk;
    if (FAILED(UnsignedAttribute(e, SkinKw("transparency"), 0xFFFFFFFFu, &bk.alphaRange))) return E_FAIL;
    // The first background element decides; a frame counts only from it onwards.
    const SkinXmlNode* background = nullptr;
    // The search ends at the first of the three names and ignores later ones. With none of them
    // present the default kind stays, and a frameDrawInfo in the element is not read either.
    for (const SkinXmlNode* n = e->firstChild; n && !background; n = n->next) {
        if (n->kind != SKINXML_ELEMENT) continue;
        if (n->nameId == SkinKw("transparentBk") || n->nameId == SkinKw("solidBk") ||
            n->nameId == SkinKw("multiShadowBk"))
            background = n;
    }
    if (background) {
        // The kind is decided by the resolved definition. The unresolved node is kept as well,
        // because its siblings are searched for the frame further down.
        const SkinXmlNode* b = FollowSkinReference(background);
        if (!b) return E_FAIL;
        if (b->nameId == SkinKw("solidBk")) {
            bk.kind = SKIN_BK_SOLID;
            if (FAILED(UnsignedAttribute(b, SkinKw("minSize"), 0xFFFFFFFFu, &bk.minSize))) return E_FAIL;
            if (const SkinXmlNode* color = FirstChildElement(b, SkinKw("colorBk"))) {
                if (FAILED(BuildSkinColor(skin, color, &bk.solidColor))) return E_FAIL;
            }
        } else if (b->nameId == SkinKw("multiShadowBk")) {
            if (FAILED(YesNoAttribute(b, SkinKw("horz"), &bk.horizontal))) return E_FAIL;
            // Records that a shadowData element was seen, not that a stop was kept. A background
            // without such elements fails, while one whose stops are all dropped succeeds with an
            // empty list.
            bool any = false;
            HRESULT hr = ForEachChildElement(b, [&](const SkinXmlNode* data) -> HRESULT {
                if (data->nameId != SkinKw("shadowData")) return S_OK;
                any = true;
                SkinShadowStop stop;
                auto color = [](const SkinXmlNode* d, int32_t kw, uint32_t* c) {
                    return OptionalAttribute(d, kw, [&](std::string_view v) { return ParseSkinColor(v, c); });
                };
                if (FAILED(color(data, SkinKw("colorFrom"), &stop.colorFrom)) ||
                    FAILED(color(data, SkinKw("colorTo"), &stop.colorTo)) ||
                    FAILED(UnsignedAttribute(data, SkinKw("div"), 0xFFFFFFFFu, &stop.div)) ||
                    FAILED(UnsignedAttribute(data, SkinKw("size"), 0xFFFFFFFFu, &stop.size)))
                    return E_FAIL;
                // A stop with neither a proportional share nor a fixed size takes no room and is
                // dropped.
                if (stop.div == 0 && stop.size == 0) return S_OK;
                // Adds up the fixed sizes, so stops of 3, 0 and 5 give a minimum of 8. A stop with
                // only a div adds nothing here but sets hasProportionalStops.
                bk.minSize += stop.size;
                bk.hasProportionalStops |= stop.div != 0;
                bk.stops.push_back(stop);
                return S_OK;
            });
            if (FAILED(hr) || !any) return E_FAIL;
            bk.kind = SKIN_BK_STOPS;
        }
        // Walks the siblings of the element as written, not those of the definition it refers to,
        // so a frame next to a reference is found. The first frame found ends the search.
        for (const SkinXmlNode* n = background; n; n = n->next) {
            if (n->kind == SKINXML_ELEMENT && n->nameId == SkinKw("frameDrawInfo")) {
                if (FAILED(BuildSkinFrameDrawInfo(skin, n, &bk.frame))) return E_FAIL;
                break;
            }
        }
    }
    // Has to follow the frame build, which assigns the whole frame and would erase a value set
    // earlier.
    bk.frame.frameImage.background.alphaRange = bk.alphaRange;
    *out = bk;
    Record(e, out);
    return S_OK;
}

// Writes into the existing record without clearing it, so a missing child keeps the earlier value.
// Overriding one state depends on this: a slot first filled by a copy keeps its font when a later
// element gives only a text colour. A bkDrawInfo is different, since its builder replaces the
// whole background.
HRESULT BuildSkinDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinDrawInfo* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("drawInfo"));
    if (!e) return E_FAIL;
    HRESULT hr = ForEachChildElement(e, [&](const SkinXmlNode* child) -> HRESULT {
        if (child->nameId == SkinKw("colorText")) return BuildSkinColor(skin, child, &out->textColor);
        if (child->nameId == SkinKw("font")) return BuildSkinFont(skin, child, &out->font);
        if (child->nameId == SkinKw("bkDrawInfo")) return BuildSkinBkDrawInfo(skin, child, &out->bk);
        return S_OK;
    });
    if (SUCCEEDED(hr)) Record(e, out);
    return hr;
}

// Each mask names only higher slots and leaves out its own, so a copy does not overwrite its
// source. For example, slot 3 is copied to 7, 11 and 15.
uint32_t SkinStateSlotPropagation(int32_t slot) {
    static constexpr uint32_t kCopies[16] = {
        0xFFFE,  // 0: 1-15
        1u << 2 | 1u << 5 | 1u << 6 | 1u << 9 | 1u << 10 | 1u << 13 | 1u << 14,
        1u << 6 | 1u << 10 | 1u << 14,  // 2
        1u << 7 | 1u << 11 | 1u << 15,  // 3
        1u << 5 | 1u << 6 | 1u << 7 | 1u << 12 | 1u << 13 | 1u << 14 | 1u << 15,
        1u << 6 | 1u << 13 | 1u << 14,   // 5
        1u << 14,                        // 6
        1u << 15,                        // 7
        0xFE00,                          // 8: 9-15
        1u << 10 | 1u << 13 | 1u << 14,  // 9
        1u << 14,                        // 10
        1u << 15,                        // 11
        1u << 13 | 1u << 14 | 1u << 15,  // 12
        1u << 14,                        // 13
        0,                               // 14
        0,                               // 15
    };
    // An out-of-range slot gives an empty mask, meaning no copies.
    return slot >= 0 && slot < 16 ? kCopies[slot] : 0;
}

HRESULT BuildSkinStateDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinStateDrawInfo* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("stateDrawInfo"));
    if (!e) return E_FAIL;
    // Kept so that the slot can be put back after each state, leaving references outside this
    // element unaffected.
    const int32_t savedSlot = skin.buildSlot;
    // Document order decides the result, since each state is copied onward as soon as it is built.
    // A NormalDefault element (slot 0) fills slots 1 to 15, and a later NormalHover (slot 2)
    // refines its copy and passes it to 6, 10 and 14. In the reverse order, NormalDefault would
    // overwrite the hover settings.
    HRESULT hr = ForEachChildElement(e, [&](const SkinXmlNode* state) -> HRESULT {
        const int32_t slot = StateSlotOfDrawInfoElement(state->nameId);
        if (slot < 0) return S_OK;
        const SkinXmlNode* info = FirstChildElement(state, SkinKw("drawInfo"));
        if (!info) return E_FAIL;
        // Reuses a record left by an earlier copy, so the values in it serve as defaults for this
        // element. A new one is made only for an empty slot.
        if (!out->slots[slot]) out->slots[slot] = MakeSkinShared<SkinDrawInfo>();
        skin.buildSlot = slot;
        HRESULT r = BuildSkinDrawInfo(skin, info, out->slots[slot].get());
        // Restored before the result is checked, so a failed build does not leave the parser set
        // to this state.
        skin.buildSlot = savedSlot;
        if (FAILED(r)) return r;
        const uint32_t copies = SkinStateSlotPropagation(slot);
        for (int32_t t = 0; t < 16; ++t) {
            if (!(copies & (1u << t))) continue;
            // Each target gets a record of its own, so refining one state later does not change
            // the slot it was copied from.
            if (!out->slots[t]) out->slots[t] = MakeSkinShared<SkinDrawInfo>();
            *out->slots[t] = *out->slots[slot];  // fields copied, images and font shared
        }
        return S_OK;
    });
    if (SUCCEEDED(hr)) Record(e, out);
    return hr;
}

HRESULT BuildSkinProgressDrawInfo(CSkinXmlParser& skin, const SkinXmlNode* element, SkinProgressDrawInfo* out) {
    const SkinXmlNode* e = Resolve(element, SkinKw("progressDrawInfo"));
    if (!e) return E_FAIL;
    SkinProgressDrawInfo progress;
    // Makes a fresh record each time, so nothing is inherited between parts, unlike the state
    // slots. The holder must contain a drawInfo, but an item may leave out either holder and keep
    // its default pointer.
    auto part = [&](const SkinXmlNode* holder, SkinPtr<SkinDrawInfo>* info) -> HRESULT {
        const SkinXmlNode* drawInfo = FirstChildElement(holder, SkinKw("drawInfo"));
        if (!drawInfo) return E_FAIL;
        *info = MakeSkinShared<SkinDrawInfo>();
        return BuildSkinDrawInfo(skin, drawInfo, info->get());
    };
    HRESULT hr = ForEachChildElement(e, [&](const SkinXmlNode* child) -> HRESULT {
        if (child->nameId == SkinKw("font")) return BuildSkinFont(skin, child, &progress.font);
        if (child->nameId != SkinKw("progressDrawInfoItem")) return S_OK;
        SkinProgressDrawInfoItem item;
        // Limits above 100 fail the whole build; without the attribute the item keeps its initial
        // limit.
        if (FAILED(UnsignedAttribute(child, SkinKw("lowLimit"), 100, &item.lowLimit))) return E_FAIL;
        HRESULT r = ForEachChildElement(child, [&](const SkinXmlNode* p) -> HRESULT {
            if (p->nameId == SkinKw("drawInfoDone")) return part(p, &item.done);
            if (p->nameId == SkinKw("drawInfoRemaining")) return part(p, &item.remaining);
            return S_OK;
        });
        if (FAILED(r)) return r;
        // Kept sorted by lower limit, highest first; equal limits keep document order.
        auto at = std::upper_bound(progress.items.begin(), progress.items.end(), item.lowLimit,
                                   [](uint32_t low, const SkinProgressDrawInfoItem& i) { return low > i.lowLimit; });
        // With limits 80, 50 and 20 present, a new 50 goes in just before the 20, behind the
        // existing 50. The search relies on the list already being in descending order, so items
        // should be added only through this insert.
        progress.items.insert(at, item);
        return S_OK;
    });
    // Items and font are gathered in a local, so a failure in a late item leaves the caller's
    // record unchanged.
    if (FAILED(hr)) return hr;
    *out = progress;
    Record(e, out);
    return S_OK;
}

}  // namespace JUXGDI
