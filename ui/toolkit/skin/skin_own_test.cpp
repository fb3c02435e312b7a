// Our own skin, as the executable carries it: both variants load with every field filled, and
// skins broken from its text fail as they must.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/process/resource.h"
#include "ui/toolkit/skin/skin_builders_test_support.h"
#include "ui/toolkit/skin/skin_data.h"

namespace JUXGDI {
namespace {

constexpr HRESULT kNotParsed = static_cast<HRESULT>(0x8000FFFFu);  // fails before binding

// Gives an empty string when the text cannot be opened, besides recording a failure. Callers
// assert that it is not empty before they search in it.
std::string OwnSkinText() {
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    SkinPtr<CSkinResItemDataBase> text;
    EXPECT_EQ(S_OK, source.Open(u"skin_sync.xml", 2, &text));
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text->Data()), text->Size());
}

// Each test runs with one listener subscribed. The fixture owns the listener, so TearDown must
// unsubscribe it before the fixture is destroyed.
class OwnSkin : public testing::Test {
protected:
    void SetUp() override { SubscribeSkinEvents(&listener_); }
    void TearDown() override { UnsubscribeSkinEvents(&listener_); }
    struct Listener : ISkin_Events {
        void OnSkinChanged() override {}
    } listener_;
};

TEST_F(OwnSkin, BothVariantsLoadWithEveryFieldFilled) {
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    ASSERT_TRUE(LoadSkins(&source));
    for (int variant : {0, 1}) {
        const CSkinData* skin = GetSkin(variant);
        ASSERT_NE(nullptr, skin);
        // Walks the binding table by index, so a newly bound field is checked without a change
        // here; the group and item names serve only to tell which field was left empty.
        for (size_t i = 0; i < CSkinRawData::BindingCount(); ++i) {
            const char *group, *item;
            int32_t kind;
            CSkinRawData::BindingAt(i, &group, &item, &kind);
            EXPECT_TRUE(skin->BindingFilled(i)) << variant << " " << group << " " << item;
        }
        EXPECT_EQ(u"DejaVu Sans", skin->GenNormal->desc.faceName);
        EXPECT_EQ(3u, skin->GenArrowsStandard.lists.size());
        EXPECT_EQ(4, skin->ButtonCheck->CellCount() / 3);  // off, on, mixed in four states each
        EXPECT_EQ(SKIN_LAYOUT_STATE, skin->ButtonCheck->layout);
    }
    // The alternative look differs where the skin says so.
    EXPECT_NE(GetSkin(0)->DialogBk, GetSkin(1)->DialogBk);
    EXPECT_NE(GetSkin(0)->ButtonPushbutton.slots[0]->bk.solidColor,
              GetSkin(1)->ButtonPushbutton.slots[0]->bk.solidColor);
    // Each image file decoded once for both variants.
    EXPECT_LE(LastLoadPictureDecodes(), 70u);
}

TEST_F(OwnSkin, ItemsMissingFromTheRealTextFailTheLoad) {
    const std::string text = OwnSkinText();
    ASSERT_FALSE(text.empty());
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    // Parses the text for one variant and then binds it with Load. A null result from parsing
    // becomes kNotParsed, which lets the cases tell a text refused by the parser from one that
    // parses but fails to bind.
    auto bind = [&](const std::string& t, int variant) {
        SkinPtr<CSkinData> skin = test::ParsedSkin(t, &source, variant);
        return skin ? skin->Load() : kNotParsed;
    };
    // The unbroken text must load for both variants, so that the failures below can be put down to
    // the changes.
    EXPECT_EQ(S_OK, bind(text, 0));
    EXPECT_EQ(S_OK, bind(text, 1));
    struct Case {
        const char* name;
        std::string from, to;
        HRESULT variant0;
    };
    // Each case replaces one piece of the real text and states how variant 0 must fail. An item
    // marked for the alternative look only is missing from variant 0, hence E_POINTER. In the last
    // case 288 / 11 leaves a remainder, so the picture cannot be cut into whole cells.
    const Case cases[] = {
        {"alt-only item", "<item name=\"Spinner\">", "<item name=\"Spinner\" altItem=\"yes\">", E_POINTER},
        {"broken refID", "<fontRef refID=\"fontTitle\"/>", "<fontRef refID=\"fontNowhere\"/>", kNotParsed},
        {"duplicate id", "<colorText id=\"txtMuted\">", "<colorText id=\"txt\">", kNotParsed},
        {"missing image", "<file>logo.png</file>", "<file>nowhere.png</file>", E_FAIL},
        // The cloud button's 288 pixels (eight frames) do not split into 11 cells.
        {"width not cells x cell width", "<imageName>f7</imageName>",
         "<imageName>f7</imageName><imageName>f8</imageName><imageName>f9</imageName><imageName>f10</imageName>",
         E_FAIL},
    };
    for (const Case& c : cases) {
        std::string broken = text;
        const size_t at = broken.find(c.from);
        // If the skin's text changes and the searched piece is gone, the test stops here instead
        // of running on an unbroken copy. Only the first occurrence is replaced.
        ASSERT_NE(std::string::npos, at) << c.name;
        broken.replace(at, c.from.size(), c.to);
        EXPECT_EQ(c.variant0, bind(broken, 0)) << c.name;
        test::SkinFiles files;
        files.AddText("skin_sync.xml", broken);
        // The images come from the executable; only the text differs.
        struct Mixed : CSkinDataSourceBase {
            // Two sources side by side: own reads from the executable, and text reads from the
            // module that holds the broken file. Open sends the one name skin_sync.xml to text and
            // all other names to own.
            CSkinDataDllSource own{GetModuleHandleW(nullptr)};
            CSkinDataDllSource text;
            explicit Mixed(HMODULE m) : text(m) {}
            HRESULT Open(const std::u16string& name, uint32_t extra, SkinPtr<CSkinResItemDataBase>* out) override {
                return name == u"skin_sync.xml" ? text.Open(name, extra, out) : own.Open(name, extra, out);
            }
        } mixed(files.Module());
        // LoadSkins must fail as a whole even where the break concerns a single variant, as with
        // the item left only in the alternative look.
        EXPECT_FALSE(LoadSkins(&mixed)) << c.name;
    }
    // Binds the unbroken text once more through the same source, to show that the failed loads
    // left nothing behind that spoils a good one.
    EXPECT_EQ(S_OK, bind(text, 1));
}

TEST_F(OwnSkin, OneMissingItemPerGroupAndPerKindFailsWithEPointer) {
    const std::string text = OwnSkinText();
    ASSERT_FALSE(text.empty());
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    std::set<std::string> groups;
    std::set<int32_t> kinds;
    for (size_t i = 0; i < CSkinRawData::BindingCount(); ++i) {
        const char *group, *item;
        int32_t kind;
        CSkinRawData::BindingAt(i, &group, &item, &kind);
        // insert reports true only when the value was not yet in the set, so these mark the first
        // binding of a group and the first of a kind.
        const bool newGroup = groups.insert(group).second;
        const bool newKind = kinds.insert(kind).second;
        // Only those first bindings are tried, which keeps the number of full parses to at most 12
        // + 17 = 29.
        if (!newGroup && !newKind) continue;
        // The item of that name inside its own group (names repeat across groups) gets another name.
        std::string broken = text;
        const size_t groupAt = broken.find("<group name=\"" + std::string(group) + "\">");
        ASSERT_NE(std::string::npos, groupAt) << group;
        // The closing quote is part of the search text, so a name does not match a longer one that
        // begins with it. The closing bracket is left out for named items, so further attributes
        // may follow. A binding with an empty item name is looked up as an item tag without
        // attributes.
        const std::string opening = *item ? "<item name=\"" + std::string(item) + "\"" : "<item>";
        // The search starts at the group's own tag, so an item of the same name in an earlier
        // group is not hit.
        const size_t itemAt = broken.find(opening, groupAt);
        ASSERT_NE(std::string::npos, itemAt) << group << " " << item;
        broken.replace(itemAt, opening.size(),
                       *item ? "<item name=\"Gone" + std::string(item) + "\"" : "<item name=\"Gone\">");
        SkinPtr<CSkinData> skin = test::ParsedSkin(broken, &source, 0);
        // The renamed item is still well-formed, so parsing must succeed; the gap is noticed only
        // when Load looks for the old name.
        ASSERT_TRUE(skin) << group << " " << item;
        EXPECT_EQ(E_POINTER, skin->Load()) << group << " " << item;
    }
    // Pins how many groups and kinds the loop met, so it cannot pass by visiting too few. Adding a
    // group or kind to the bindings means updating these numbers.
    EXPECT_EQ(12u, groups.size());
    EXPECT_EQ(17u, kinds.size());
}

}  // namespace
}  // namespace JUXGDI
