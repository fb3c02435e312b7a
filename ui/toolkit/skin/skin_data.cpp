/*
 * Fills a skin's fields from its parsed XML through a table of bindings, and keeps the
 * process-wide pair of skins with the windows and listeners that depend on them. LoadSkins
 * replaces both skins, then has LoadVariant parse, resolve, index and bind each one while they
 * share a picture cache. Once both have loaded, the registered windows get their messages first
 * and the listeners are called after them. The binding accessors read the same table, so a caller
 * can list what was bound without knowing the fields. When the last listener leaves, both skins
 * are released.
 */
#include "ui/toolkit/skin/skin_data.h"

#include <cstdio>
#include <set>
#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/skin/skin_builders.h"

namespace JUXGDI {

namespace {

// Builds a value of `kind` into `place` (the field's type follows the kind).
template <int32_t kind, typename Place>
HRESULT BuildInto(CSkinXmlParser& skin, const SkinXmlNode* element, Place* place) {
    // Each instantiation keeps just the branch of its kind, so `place` has to fit that one builder
    // and no other. A new kind needs a branch here, and its field type needs a Filled and a See
    // overload.
    if constexpr (kind == SkinKw("font")) return BuildSkinFont(skin, element, place);
    if constexpr (kind == SkinKw("string")) return BuildSkinString(skin, element, place);
    if constexpr (kind == SkinKw("size")) return BuildSkinSize(skin, element, place);
    if constexpr (kind == SkinKw("integer")) return BuildSkinInteger(skin, element, place);
    if constexpr (kind == SkinKw("unsignedInteger")) return BuildSkinUnsigned(skin, element, place);
    if constexpr (kind == SkinKw("colorBk") || kind == SkinKw("colorText") || kind == SkinKw("colorFrame"))
        return BuildSkinColor(skin, element, place);
    if constexpr (kind == SkinKw("rect")) return BuildSkinRect(skin, element, place);
    if constexpr (kind == SkinKw("mulDiv")) return BuildSkinMulDiv(skin, element, place);
    if constexpr (kind == SkinKw("imageList")) return BuildSkinImageList(skin, element, place);
    if constexpr (kind == SkinKw("imageListSet")) return BuildSkinImageListSet(skin, element, place);
    if constexpr (kind == SkinKw("frameImage")) return BuildSkinFrameImage(skin, element, place);
    if constexpr (kind == SkinKw("bkDrawInfo")) return BuildSkinBkDrawInfo(skin, element, place);
    if constexpr (kind == SkinKw("drawInfo")) return BuildSkinDrawInfo(skin, element, place);
    if constexpr (kind == SkinKw("stateDrawInfo")) return BuildSkinStateDrawInfo(skin, element, place);
    if constexpr (kind == SkinKw("progressDrawInfo")) return BuildSkinProgressDrawInfo(skin, element, place);
}

// Whether a bound field holds a value: scalars always do; shared values, texts, images, sets and
// records once something was built into them.
bool Filled(int32_t) { return true; }
bool Filled(uint32_t) { return true; }
bool Filled(const SkinRect&) { return true; }
// Zero in either part means unset, which fits the builder, as it refuses a mul of 0.
bool Filled(const SkinMulDiv& v) { return v.mul > 0 && v.div > 0; }
bool Filled(const std::u16string& v) { return !v.empty(); }
// A description without a created font does not count.
bool Filled(const SkinPtr<SkinGdiObject>& v) { return v && v->font; }
bool Filled(const SkinPtr<CSkinImage>& v) { return !SkinImageIsEmpty(v.get()); }
bool Filled(const SkinImageListSet& v) { return !v.lists.empty(); }
bool Filled(const SkinFrameImage& v) { return !SkinImageIsEmpty(v.background.image.get()) && v.mask; }
// A background that the skin explicitly declares transparent also reads as not filled, although it
// was built without an error.
bool Filled(const SkinBkDrawInfo& v) { return v.kind != SKIN_BK_TRANSPARENT; }
// One of the three is enough: a parsed text colour, a font or a visible background.
bool Filled(const SkinDrawInfo& v) { return v.textColor != kSkinUnparsedColor || v.font || Filled(v.bk); }
bool Filled(const SkinStateDrawInfo& v) { return static_cast<bool>(v.slots[0]); }
bool Filled(const SkinProgressDrawInfo& v) { return !v.items.empty(); }

using View = CSkinRawData::BindingView;
void See(int32_t kind, const int32_t& v, View* view) {
    (void)kind;
    view->text = std::to_string(v);
}
// Plain numbers and colours share the type uint32_t, so the kind has to tell them apart. The view
// gets a pointer to the skin's own colour, not a copy.
void See(int32_t kind, const uint32_t& v, View* view) {
    if (kind == SkinKw("unsignedInteger"))
        view->text = std::to_string(v);
    else
        view->color = &v;
}
void See(int32_t, const SkinRect& v, View* view) {
    // Four 32-bit numbers of at most 11 characters, three separators and two braces come to 44 + 6
    // + 2 = 52, so 64 bytes are enough.
    char text[64];
    std::snprintf(text, sizeof text, "{%d, %d, %d, %d}", v.left, v.top, v.right, v.bottom);
    view->text = text;
}
void See(int32_t, const SkinMulDiv& v, View* view) {
    view->text = std::to_string(v.mul) + " / " + std::to_string(v.div);
}
void See(int32_t, const std::u16string& v, View* view) {
    for (char16_t c : v) view->text += c < 128 ? static_cast<char>(c) : '?';
}
void See(int32_t, const SkinPtr<SkinGdiObject>& v, View* view) { view->font = v.get(); }
void See(int32_t, const SkinPtr<CSkinImage>& v, View* view) { view->image = v.get(); }
void See(int32_t, const SkinImageListSet& v, View* view) { view->set = &v; }
void See(int32_t, const SkinFrameImage& v, View* view) { view->frameImage = &v; }
void See(int32_t, const SkinBkDrawInfo& v, View* view) { view->bk = &v; }
void See(int32_t, const SkinDrawInfo& v, View* view) { view->drawInfo = &v; }
void See(int32_t, const SkinStateDrawInfo& v, View* view) { view->state = &v; }
void See(int32_t, const SkinProgressDrawInfo& v, View* view) { view->progress = &v; }

// One row of the table: where the value stands in the document, and three functions that build,
// test and show the field it belongs to.
struct Binding {
    const char* group;
    const char* item;
    int32_t kind;
    HRESULT (*build)(CSkinRawData& skin, const SkinXmlNode* element);
    bool (*filled)(const CSkinRawData& skin);
    void (*see)(const CSkinRawData& skin, View* view);
};

// Group and kind are written as bare words and turned into strings here, while item is already a
// string. The lambdas capture nothing, so they convert to the plain function pointers of Binding.
#define SKIN_BINDING(group, kind, item, field)                        \
    {#group,                                                          \
     item,                                                            \
     SkinKw(#kind),                                                   \
     [](CSkinRawData& skin, const SkinXmlNode* element) {             \
         return BuildInto<SkinKw(#kind)>(skin, element, &skin.field); \
     },                                                               \
     [](const CSkinRawData& skin) { return Filled(skin.field); },     \
     [](const CSkinRawData& skin, View* view) { See(SkinKw(#kind), skin.field, view); }},
// Load walks the rows from top to bottom. An imageRef fails until its list has been built, so the
// rows of image lists must stand before the rows that refer to them.
const Binding kBindings[] = {
#include "ui/toolkit/skin/skin_bindings.inc"
};
#undef SKIN_BINDING

}  // namespace

// Stops at the first row that fails: E_POINTER when the document lacks the element, otherwise the
// builder's own code. Fields bound before that row keep their values.
HRESULT CSkinRawData::Load() {
    for (const Binding& b : kBindings) {
        const SkinXmlNode* element = FindSkinItem(b.group, b.item, b.kind);
        if (!element) return E_POINTER;
        HRESULT hr = b.build(*this, element);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

size_t CSkinRawData::BindingCount() { return std::size(kBindings); }

// The index is not checked here or in the next two methods; it must be below BindingCount().
bool CSkinRawData::BindingFilled(size_t index) const { return kBindings[index].filled(*this); }

// The pointers in the view lead into this skin's fields, so the view must not be used after the
// skin is gone.
CSkinRawData::BindingView CSkinRawData::BindingValue(size_t index) const {
    View view;
    kBindings[index].see(*this, &view);
    return view;
}

void CSkinRawData::BindingAt(size_t index, const char** group, const char** item, int32_t* keyword) {
    *group = kBindings[index].group;
    *item = kBindings[index].item;
    *keyword = kBindings[index].kind;
}

SkinSystemTimings ComputeSkinSystemTimings(const SkinSystemParameters& p) {
    SkinSystemTimings t;
    // Multiplies before dividing to keep the fraction: a setting of 3 gives 250 + 2250 / 4 = 812,
    // and 0 gives 250.
    t.keyRepeatDelay = 250 + p.keyboardDelay * 750 / 4;
    // The added 5 keeps the divisor above zero. Speed 0 gives 2000 / 5 = 400 and speed 31 gives
    // 2000 / (55 + 5) = 33.
    t.keyRepeatInterval = 2000 / (static_cast<int32_t>(p.keyboardSpeed) * 55 / 31 + 5);
    t.menuShowDelay = p.menuShowDelay;
    t.menuShowDelayTenth = p.menuShowDelay / 10;
    t.dragWidth = p.dragWidth;
    t.dragHeight = p.dragHeight;
    // A setting of 0 that was really read is kept; 3 stands in when the call failed.
    t.wheelScrollLines = p.wheelLinesRead ? p.wheelLines : 3;
    return t;
}

SkinSystemParameters ReadSkinSystemParameters() {
    SkinSystemParameters p;
    // Apart from the wheel lines, the results of these calls are not checked; after a failure the
    // field keeps the value it was constructed with.
    SystemParametersInfoW(SPI_GETKEYBOARDDELAY, 0, &p.keyboardDelay, 0);
    SystemParametersInfoW(SPI_GETKEYBOARDSPEED, 0, &p.keyboardSpeed, 0);
    SystemParametersInfoW(SPI_GETMENUSHOWDELAY, 0, &p.menuShowDelay, 0);
    p.dragWidth = GetSystemMetrics(SM_CXDRAG);
    p.dragHeight = GetSystemMetrics(SM_CYDRAG);
    p.wheelLinesRead = SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &p.wheelLines, 0) != FALSE;
    return p;
}

// ---- module-wide state ----------------------------------------------------------------------------

namespace {

struct SkinModuleState {
    std::array<SkinPtr<CSkinData>, 2> skins;
    int32_t dpi = 96;
    CSkinDataSourceBase* source = nullptr;
    std::set<ISkin_Events*> listeners;
    std::set<HWND> windows;
    size_t lastDecodes = 0;
};

SkinModuleState& State() {
    static SkinModuleState* state = new SkinModuleState();  // lives for the process, like the GUI thread
    return *state;
}

// Parses, resolves, indexes and binds one variant.
bool LoadVariant(CSkinData& skin, CSkinDataSourceBase* source) {
    SkinPtr<CSkinResItemDataBase> text;
    if (source->Open(u"skin_sync.xml", 2, &text) != S_OK) return false;
    if (skin.ParseText(reinterpret_cast<const char*>(text->Data()), text->Size()) != S_OK) return false;
    text = {};
    if (skin.ResolveDefinitions() != S_OK || skin.IndexSkinItems() != S_OK) return false;
    // The builders open their files through dataSource, so it is set just for the bind. Both
    // pointers are cleared before the result is looked at, because the source and the cache belong
    // to the caller.
    skin.dataSource = source;
    HRESULT hr = skin.Load();
    skin.dataSource = nullptr;
    skin.pictureCache = nullptr;
    if (FAILED(hr)) return false;
    // Must follow Load, which looks its elements up in the document. From here on the skin lives
    // from its bound fields.
    skin.ClearDocument();
    skin.LoadSystemUiTimings(ReadSkinSystemParameters());
    return true;
}

}  // namespace

bool LoadSkins(CSkinDataSourceBase* source) {
    SkinModuleState& state = State();
    // The old skins are given up before anything is read. After a failed load GetSkin returns
    // these new objects, filled as far as loading came.
    for (auto& slot : state.skins) slot = MakeSkinShared<CSkinData>();
    state.source = source;
    HDC screen = GetDC(GetDesktopWindow());
    state.dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(GetDesktopWindow(), screen);
    // Shared by both variants, so its decode count, kept in lastDecodes, covers the whole load.
    SkinPictureCache pictures;
    bool ok = source != nullptr;
    for (int variant = 0; ok && variant < 2; ++variant) {
        CSkinData& skin = *state.skins[variant];
        skin.SetVariant(variant);
        skin.dpi = state.dpi;
        skin.buildSlot = 0;
        skin.pictureCache = &pictures;
        ok = LoadVariant(skin, source);
    }
    state.source = nullptr;
    state.lastDecodes = pictures.Decodes();
    if (!ok) return false;
    BroadcastSkinChanged();
    // Iterates over a copy, so a listener may subscribe or unsubscribe from inside its callback
    // without disturbing the loop. One added during the round is not called until the next load.
    const std::set<ISkin_Events*> listeners = state.listeners;
    for (ISkin_Events* listener : listeners) listener->OnSkinChanged();
    return true;
}

CSkinData* GetSkin(int variant) {
    if (variant < 0 || variant > 1) return nullptr;
    // Null as well before the first load and after the last listener has left.
    return State().skins[variant].get();
}

CSkinData* GetWindowSkin(HWND window) {
    int variant = 0;
    // The window itself says which variant it wants: a reply of 1 selects variant 1, while another
    // reply or a null window gives variant 0.
    if (window && SendMessageW(window, WM_USER + 193, 0, 0) == 1) variant = 1;
    return GetSkin(variant);
}

size_t LastLoadPictureDecodes() { return State().lastDecodes; }

void SubscribeSkinEvents(ISkin_Events* listener) { State().listeners.insert(listener); }

bool UnsubscribeSkinEvents(ISkin_Events* listener) {
    SkinModuleState& state = State();
    // An unknown listener returns false here, before the release below, so a stray call cannot
    // drop the skins.
    if (!state.listeners.erase(listener)) return false;
    if (state.listeners.empty())
        for (auto& slot : state.skins) slot = {};
    return true;
}

void RegisterSkinnedWindow(HWND window) { State().windows.insert(window); }
void UnregisterSkinnedWindow(HWND window) { State().windows.erase(window); }

namespace {

BOOL CollectChild(HWND child, LPARAM param) {
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(child);
    return TRUE;
}

// Children first (each one's subtree before it), then the window.
void SendToTree(HWND window, UINT message) {
    // EnumChildWindows also reports grandchildren, so the loop keeps direct children and leaves
    // deeper windows to the recursion. Without the GetParent test a grandchild would get the
    // message twice, once from here and once through its parent.
    std::vector<HWND> all;
    EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&all));
    for (HWND child : all)
        if (GetParent(child) == window) SendToTree(child, message);
    SendMessageW(window, message, 0, 0);
}

}  // namespace

void BroadcastSkinChanged() {
    // A copy again, because the messages run window code that may register or unregister windows.
    const std::set<HWND> windows = State().windows;
    for (HWND window : windows) {
        // Each message goes through the whole tree before the next one starts, so no window sees
        // the second before all of them have had the first.
        for (UINT message : {WM_USER + 197, WM_USER + 198, WM_USER + 199}) SendToTree(window, message);
        InvalidateRect(window, nullptr, TRUE);
    }
}

const CSkinImage* SelectArrowImageList(const CSkinData& skin, int32_t width, int32_t height, uint32_t flags) {
    const SkinImageListSet& set = (flags & 0x10) ? skin.GenArrows : skin.GenArrowsStandard;
    // The fallback at the end takes the first list, so the set must not be empty beyond this
    // point.
    if (set.lists.empty()) return nullptr;
    if (skin.GenArrowSize.div > 0) {
        // Scales the space on offer before the search: with mul 2 and div 3, a width of 12 looks
        // for a list of at most 8.
        width = MulDiv(width, skin.GenArrowSize.mul, skin.GenArrowSize.div);
        height = MulDiv(height, skin.GenArrowSize.mul, skin.GenArrowSize.div);
    }
    // The map is ordered by cell width, so this starts at the widest list, skips those too wide
    // and then those too tall. With widths 2 and 3 and 2 pixels on offer, it passes 3 and takes 2
    // if its height fits.
    auto it = set.lists.rbegin();
    while (it != set.lists.rend() && it->first > width) ++it;
    while (it != set.lists.rend() && it->second->height > height) ++it;
    // When nothing fits, the narrowest list is returned even though it is larger than asked for.
    return it != set.lists.rend() ? it->second.get() : set.lists.begin()->second.get();
}

}  // namespace JUXGDI
