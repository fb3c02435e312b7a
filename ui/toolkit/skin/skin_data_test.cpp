// Binding and loading: a complete skin generated from the binding table over fixture PNGs, broken
// variants of it, the module-wide state, the timings and the arrow choice.
#include "ui/toolkit/skin/skin_data.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/skin/skin_builders_test_support.h"

namespace JUXGDI {
namespace {

using test::SkinFiles;

// Differs from the E_POINTER and E_FAIL that the tests expect of a failed binding, so Bind's
// result tells the two stages apart.
constexpr HRESULT kNotParsed = static_cast<HRESULT>(0x8000FFFFu);  // fails before binding

// A value element of each kind that builds against the fixture files.
std::string ValueOf(int32_t kind, bool firstList) {
    // One draw info serves three kinds: it is returned as it is for drawInfo and nested inside the
    // state and progress elements.
    const std::string state =
        "<drawInfo><colorText>#202020</colorText><bkDrawInfo><solidBk><colorBk>#F4F4F4</colorBk>"
        "</solidBk></bkDrawInfo></drawInfo>";
    // The face name is a reference to the string with id "face", which SkinTextOf puts into its
    // Palette group; a font used without that group would not resolve.
    if (kind == SkinKw("font"))
        return "<font weight=\"fw_normal\"><fontFaceName><stringRef "
               "refID=\"face\"/></fontFaceName><size>12</size></font>";
    if (kind == SkinKw("string")) return "<string>DejaVu Sans</string>";
    if (kind == SkinKw("size")) return "<size>3</size>";
    if (kind == SkinKw("integer")) return "<integer>-2</integer>";
    if (kind == SkinKw("unsignedInteger")) return "<unsignedInteger>200</unsignedInteger>";
    if (kind == SkinKw("colorBk")) return "<colorBk>#102030</colorBk>";
    if (kind == SkinKw("colorText")) return "<colorText>#102030</colorText>";
    if (kind == SkinKw("colorFrame")) return "<colorFrame>#102030</colorFrame>";
    if (kind == SkinKw("rect")) return "<rect left=\"1\" top=\"2\" right=\"3\" bottom=\"4\"/>";
    if (kind == SkinKw("mulDiv")) return "<mulDiv mul=\"2\" div=\"3\"/>";
    // Only one list may carry the id, because a repeated id fails the parse. The frame images and
    // the framed backgrounds below refer to this id.
    if (kind == SkinKw("imageList"))
        return std::string("<imageList") + (firstList ? " id=\"frameList\"" : "") +
               " imageType=\"simple\"><imageData><binaryData><file>frame.png</file></binaryData></imageData></"
               "imageList>";
    // Four names go with the four cells of each arrow file. The two files have cells of different
    // widths, 8 and 12, so the set ends up with two lists.
    if (kind == SkinKw("imageListSet"))
        return "<imageListSet imageType=\"simple\"><imageNameList><imageName>up</imageName><imageName>right</imageName>"
               "<imageName>down</imageName><imageName>left</imageName></imageNameList>"
               "<imageData><binaryData><file>arrows8.png</file></binaryData></imageData>"
               "<imageData><binaryData><file>arrows12.png</file></binaryData></imageData></imageListSet>";
    if (kind == SkinKw("frameImage"))
        return "<frameImage><bkImage><imageRef><imageListRef refID=\"frameList\"/></imageRef></bkImage></frameImage>";
    if (kind == SkinKw("bkDrawInfo"))
        return "<bkDrawInfo><solidBk><colorBk>#F0F0F0</colorBk></solidBk><frameDrawInfo frameType=\"image\">"
               "<frameImage><bkImage><imageRef><imageListRef refID=\"frameList\"/></imageRef></bkImage></frameImage>"
               "</frameDrawInfo></bkDrawInfo>";
    if (kind == SkinKw("drawInfo")) return state;
    if (kind == SkinKw("stateDrawInfo"))
        return "<stateDrawInfo><drawInfoNormalDefault>" + state + "</drawInfoNormalDefault></stateDrawInfo>";
    if (kind == SkinKw("progressDrawInfo"))
        return "<progressDrawInfo><progressDrawInfoItem><drawInfoDone>" + state + "</drawInfoDone><drawInfoRemaining>" +
               state + "</drawInfoRemaining></progressDrawInfoItem></progressDrawInfo>";
    // A kind without a branch above gets an item with no value in it, so a new kind of binding
    // needs its own element here.
    return "";
}

struct SkinItem {
    std::string group, name, values;
    bool alt = false;
};

// Every binding's item in binding order (two kinds of one name share their item); `skip` leaves
// one binding out.
std::vector<SkinItem> FullSkinItems(size_t skip = SIZE_MAX) {
    // The vector keeps binding order, while the map gives the position of each group and name
    // already added. Positions are stored because growing the vector would invalidate pointers to
    // its items.
    std::vector<SkinItem> items;
    std::map<std::pair<std::string, std::string>, size_t> where;
    bool firstList = true;
    for (size_t i = 0; i < CSkinRawData::BindingCount(); ++i) {
        const char *group, *item;
        int32_t kind;
        CSkinRawData::BindingAt(i, &group, &item, &kind);
        // Skips before firstList is touched: when the left-out binding is the first image list,
        // the next list takes over the id. Otherwise the frame references would break and the test
        // would see that failure instead of the missing item.
        if (i == skip) continue;
        // The first list present carries the id the frame images refer to.
        std::string value = ValueOf(kind, firstList && kind == SkinKw("imageList"));
        if (kind == SkinKw("imageList")) firstList = false;
        auto key = std::make_pair(std::string(group), std::string(item));
        auto it = where.find(key);
        if (it == where.end()) {
            where.emplace(key, items.size());
            items.push_back({group, item, value});
        } else {
            // A second kind under the same group and name adds its element to the existing item
            // rather than making a duplicate item.
            items[it->second].values += value;
        }
    }
    return items;
}

// Writes the items as a skin document. A group is closed and a new one opened whenever the group
// name changes, so items of one group should stand together. `extra` goes in after the last group
// and must therefore consist of whole groups.
std::string SkinTextOf(const std::vector<SkinItem>& items, const std::string& extra = "") {
    std::string text =
        "<?xml version=\"1.0\"?>\n<skin version=\"1.0\">\n<group name=\"Palette\"><item name=\"face\">"
        "<string id=\"face\">DejaVu Sans</string></item></group>\n";
    std::string group;
    for (const SkinItem& item : items) {
        if (item.group != group) {
            if (!group.empty()) text += "</group>\n";
            group = item.group;
            text += "<group name=\"" + group + "\">\n";
        }
        text +=
            "<item name=\"" + item.name + "\"" + (item.alt ? " altItem=\"yes\"" : "") + ">" + item.values + "</item>\n";
    }
    // Closes the last group without a check, so the list needs at least one item for the document
    // to be well formed.
    return text + "</group>\n" + extra + "</skin>\n";
}

// Holds the fixture files and one subscribed listener. Load goes through the module-wide state and
// notifies the listener on success; Bind builds a single variant on its own and leaves that state
// alone, which gives the exact HRESULT.
class SkinLoading : public testing::Test {
protected:
    void SetUp() override {
        SkinPtr<CSkinImage> frame = test::MakeRoundedFrameCell(12, 3, 4, 0xFF202020, 0xFFE0E0E0);
        files_.Add("frame.png", test::WritePngOfPixels(frame->pixels.data(), frame->cellWidth, frame->height));
        files_.AddCells("arrows8.png", 4, 8, 8, {0xFF000008});
        files_.AddCells("arrows12.png", 4, 12, 12, {0xFF00000C});
        // Keeps the loaded skins alive through the test, since they are released with the last
        // listener.
        SubscribeSkinEvents(&listener_);
    }
    // Normally the last listener out, so the next test starts without skins.
    void TearDown() override { UnsubscribeSkinEvents(&listener_); }
    bool Load(const std::string& text) {
        files_.AddText("skin_sync.xml", text);
        CSkinDataDllSource source(files_.Module());
        return LoadSkins(&source);
    }
    // Binds one variant of `text` directly: the HRESULT of its binding.
    HRESULT Bind(const std::string& text, int variant) {
        // Declared before the skin so that it outlives it: binding still opens image files through
        // the source.
        CSkinDataDllSource source(files_.Module());
        SkinPtr<CSkinData> skin = test::ParsedSkin(text, &source, variant);
        if (!skin) return kNotParsed;
        return skin->Load();
    }
    struct Listener : ISkin_Events {
        void OnSkinChanged() override { ++changes; }
        int changes = 0;
    } listener_;
    SkinFiles files_;
};

// The extra Dialog group adds an alternative item beside the normal one, so the two variants must
// agree on everything checked in the loop and differ in DialogBk.
TEST_F(SkinLoading, ACompleteSkinLoadsBothVariantsDecodingEachFileOnce) {
    std::vector<SkinItem> items = FullSkinItems();
    // An alternative look for the dialog background.
    std::string alt =
        "<group name=\"Dialog\"><item name=\"Bk\" altItem=\"yes\"><colorBk>#0A0B0C</colorBk></item></group>\n";
    ASSERT_TRUE(Load(SkinTextOf(items, alt)));
    EXPECT_EQ(1, listener_.changes);
    EXPECT_EQ(3u, LastLoadPictureDecodes());  // frame and both arrow sets, shared by the variants
    for (int variant : {0, 1}) {
        CSkinData* skin = GetSkin(variant);
        ASSERT_NE(nullptr, skin);
        EXPECT_EQ(variant, skin->Variant());
        EXPECT_EQ(0u, skin->IndexSize());  // the document is gone after binding
        EXPECT_TRUE(skin->GenNormal);
        EXPECT_EQ(u"DejaVu Sans", skin->GenNormal->desc.faceName);
        EXPECT_EQ(2u, skin->GenArrows.lists.size());
        EXPECT_TRUE(skin->GenFrameRounded1w1r[3].mask);
        EXPECT_EQ(SKIN_BK_SOLID, skin->SyncMainDialog.kind);
        EXPECT_EQ(SKIN_FRAME_IMAGE, skin->SyncMainDialog.frame.kind);
        // The fixture gives only drawInfoNormalDefault, so a filled slot 15 shows that the default
        // also serves states the definition leaves out.
        EXPECT_TRUE(skin->SyncCloudProgressBar.slots[15]);
        EXPECT_EQ(1u, skin->GroupListProgress.items.size());
        // The negative fixture value shows that the sign survives parsing.
        EXPECT_EQ(-2, skin->AnimationStepCount);
        EXPECT_EQ((SkinRect{1, 2, 3, 4}), skin->ProgressTextGap);
        EXPECT_EQ(200u, skin->PPABkAlpha);
        EXPECT_EQ(3, skin->NcFrameSize);
        // The text #102030 has no alpha; the bound color is opaque, with 0xFF in the top byte.
        EXPECT_EQ(0xFF102030u, skin->NcFrameColorFrame);
    }
    EXPECT_EQ(0xFF102030u, GetSkin(0)->DialogBk);
    EXPECT_EQ(0xFF0A0B0Cu, GetSkin(1)->DialogBk);
    // Both variants share the cached fonts of one description within a skin.
    EXPECT_EQ(GetSkin(0)->GenNormal.get(), GetSkin(0)->SyncPageContent.get());
}

// Leaving out each of the 290 bindings in turn would be slow. A binding is tried only when it
// brings a new group or a new kind; the first brings both, so there are at most 17 + 12 - 1 = 28
// skins to bind.
TEST_F(SkinLoading, AMissingItemOfAnyGroupOrKindFailsWithEPointer) {
    // One binding left out per group and per kind.
    std::set<std::string> groups;
    std::set<int32_t> kinds;
    for (size_t i = 0; i < CSkinRawData::BindingCount(); ++i) {
        const char *group, *item;
        int32_t kind;
        CSkinRawData::BindingAt(i, &group, &item, &kind);
        // Both inserts run before the check. Joined in one short-circuiting condition, a new group
        // would leave its kind unrecorded.
        bool newGroup = groups.insert(group).second;
        bool newKind = kinds.insert(kind).second;
        if (!newGroup && !newKind) continue;
        std::vector<SkinItem> items = FullSkinItems(i);
        EXPECT_EQ(E_POINTER, Bind(SkinTextOf(items), 0)) << group << " " << item;
    }
    // These counts fail when a kind or group is added or removed, a sign that ValueOf may need a
    // change as well.
    EXPECT_EQ(17u, kinds.size());
    EXPECT_EQ(12u, groups.size());
    // The same kind of gap through LoadSkins: the call reports failure and the listener is not
    // told.
    std::vector<SkinItem> items = FullSkinItems(5);
    EXPECT_FALSE(Load(SkinTextOf(items)));
    EXPECT_EQ(0, listener_.changes);
}

// Variant 1 accepts the alternative item, but variant 0 finds nothing under that name. LoadSkins
// needs both variants, so one failing is enough to fail the load.
TEST_F(SkinLoading, AnAltOnlyItemServesVariantOneButNotVariantZero) {
    std::vector<SkinItem> items = FullSkinItems();
    for (SkinItem& item : items)
        if (item.group == "Sync" && item.name == "Spinner") item.alt = true;
    const std::string text = SkinTextOf(items);
    EXPECT_EQ(E_POINTER, Bind(text, 0));
    EXPECT_EQ(S_OK, Bind(text, 1));
    EXPECT_FALSE(Load(text));
}

TEST_F(SkinLoading, BrokenDefinitionsAndImagesFailTheLoad) {
    const std::string full = SkinTextOf(FullSkinItems());
    struct Case {
        const char* name;
        std::string text;
        HRESULT bind;  // kNotParsed: fails before binding
    };
    // Changes the first occurrence only. The text searched for must be present, because replace
    // throws when find returns npos; the strings below therefore have to match the output of
    // ValueOf character for character.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = full;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // One cell 10 pixels wide. A set with four image names needs a width divisible by 4, and 10
    // leaves a remainder of 2.
    files_.AddCells("odd.png", 1, 10, 10, {0xFF000001});
    const Case cases[] = {
        {"duplicate id", full + "", kNotParsed},
        {"broken refID", replace("<stringRef refID=\"face\"/>", "<stringRef refID=\"nothing\"/>"), kNotParsed},
        {"missing image", replace("<file>arrows8.png</file>", "<file>gone.png</file>"), E_FAIL},
        {"width not cells x cell width",
         replace("<imageName>left</imageName></imageNameList><imageData><binaryData><file>arrows8.png",
                 "<imageName>left</imageName></imageNameList><imageData><binaryData><file>odd.png"),
         E_FAIL},
    };
    std::string duplicate = full;
    // The 7 is the length of "</skin>", which the inserted text puts back after a group that
    // defines the id "face" a second time.
    duplicate.replace(duplicate.find("</skin>"), 7,
                      "<group name=\"X\"><item><string id=\"face\">again</string></item></group></skin>");
    for (const Case& c : cases) {
        // The table holds the intact skin for the duplicate id case, so the altered text is
        // substituted here.
        const std::string& text = std::string(c.name) == "duplicate id" ? duplicate : c.text;
        // Bind shows at which stage the definition fails; Load can only show that it does.
        EXPECT_EQ(c.bind, Bind(text, 0)) << c.name;
        EXPECT_FALSE(Load(text)) << c.name;
    }
    EXPECT_EQ(0, listener_.changes);
}

TEST_F(SkinLoading, WindowsPickTheirVariantAndHearTheChangeChildrenFirst) {
    ASSERT_TRUE(Load(SkinTextOf(FullSkinItems())));
    // Makes a window procedure that answers the variant query with a fixed value, captured by
    // copy, and returns nullopt for other messages.
    auto answering = [](LRESULT answer) {
        return [answer](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (message == WM_USER + 193) return answer;
            return std::nullopt;
        };
    };
    HWND one = vesku::test::CreateTestWindow(0, WS_OVERLAPPED, nullptr, answering(1));
    HWND zero = vesku::test::CreateTestWindow(0, WS_OVERLAPPED, nullptr, answering(0));
    // An answer that is neither 0 nor 1 shows that variant 1 needs exactly 1, not just a nonzero
    // result.
    HWND seven = vesku::test::CreateTestWindow(0, WS_OVERLAPPED, nullptr, answering(7));
    EXPECT_EQ(GetSkin(1), GetWindowSkin(one));
    EXPECT_EQ(GetSkin(0), GetWindowSkin(zero));
    EXPECT_EQ(GetSkin(0), GetWindowSkin(seven));
    EXPECT_EQ(GetSkin(0), GetWindowSkin(nullptr));

    HWND top = vesku::test::CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    HWND a = vesku::test::CreateTestWindow(0, WS_CHILD, top);
    HWND a1 = vesku::test::CreateTestWindow(0, WS_CHILD, a);
    HWND b = vesku::test::CreateTestWindow(0, WS_CHILD, top);
    RegisterSkinnedWindow(top);
    {
        // The spy's scope ends before the windows are destroyed, so it records the broadcast
        // alone.
        vesku::test::MessageSpy spy({WM_USER + 197, WM_USER + 198, WM_USER + 199});
        BroadcastSkinChanged();
        std::vector<std::pair<HWND, UINT>> seen;
        for (const auto& e : spy.Entries()) seen.emplace_back(e.window, e.message);
        // Three messages to each of the four windows in the tree.
        ASSERT_EQ(12u, seen.size());
        // Each message must reach the whole tree before the next one starts, so message m fills
        // entries 4m to 4m + 3; for m = 1 these are entries 4 to 7, all WM_USER+198.
        for (size_t m = 0; m < 3; ++m) {
            std::vector<HWND> order;
            for (size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(WM_USER + 197 + m, seen[m * 4 + i].second);
                order.push_back(seen[m * 4 + i].first);
            }
            // Only children before parents is required; the order of the siblings a and b is left
            // open.
            auto pos = [&](HWND w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
            EXPECT_LT(pos(a1), pos(a));
            EXPECT_LT(pos(a), pos(top));
            EXPECT_LT(pos(b), pos(top));
            EXPECT_EQ(3, pos(top));
        }
    }
    // Done before the windows go, so that no later broadcast is sent to a destroyed handle.
    UnregisterSkinnedWindow(top);
    // Destroying top also destroys its children a, a1 and b.
    for (HWND w : {one, zero, seven, top}) DestroyWindow(w);
}

TEST_F(SkinLoading, TheLastListenerOutReleasesTheSkins) {
    ASSERT_TRUE(Load(SkinTextOf(FullSkinItems())));
    struct Other : ISkin_Events {
        void OnSkinChanged() override {}
    } other, never;
    SubscribeSkinEvents(&other);
    // Removing a listener that was never added must not count as the last one leaving, so the
    // skins stay.
    EXPECT_FALSE(UnsubscribeSkinEvents(&never));
    EXPECT_NE(nullptr, GetSkin(0));
    EXPECT_TRUE(UnsubscribeSkinEvents(&other));
    EXPECT_NE(nullptr, GetSkin(0));
    EXPECT_TRUE(UnsubscribeSkinEvents(&listener_));
    EXPECT_EQ(nullptr, GetSkin(0));
    EXPECT_EQ(nullptr, GetSkin(1));
    SubscribeSkinEvents(&listener_);  // TearDown's
}

// The expected values rely on integer division at each step. For delay 1, 750 / 4 gives 187 and
// the result is 437. For speed 15, 825 / 31 gives 26, plus 5 is 31, and 2000 / 31 gives 64;
// keeping the fraction would give 63. The last case has wheelRead false, so the 5 lines are
// ignored and 3 is used.
TEST(SkinTimings, FollowTheSystemParameters) {
    struct Case {
        int32_t delay;
        uint32_t speed;
        bool wheelRead;
        int32_t keyDelay, keyInterval;
        uint32_t wheel;
    };
    const Case cases[] = {
        {0, 0, true, 250, 400, 5},
        {1, 31, true, 437, 33, 5},
        {2, 15, true, 625, 64, 5},
        {3, 16, false, 812, 2000 / (16 * 55 / 31 + 5), 3},
    };
    for (const Case& c : cases) {
        SkinSystemParameters p;
        p.keyboardDelay = c.delay;
        p.keyboardSpeed = c.speed;
        p.wheelLinesRead = c.wheelRead;
        p.wheelLines = 5;
        // Not a multiple of ten, so the check for 40 shows that the tenth is cut off, not rounded
        // up.
        p.menuShowDelay = 405;
        const SkinSystemTimings t = ComputeSkinSystemTimings(p);
        EXPECT_EQ(c.keyDelay, t.keyRepeatDelay) << c.delay;
        EXPECT_EQ(c.keyInterval, t.keyRepeatInterval) << c.speed;
        EXPECT_EQ(c.wheel, t.wheelScrollLines);
        EXPECT_EQ(40u, t.menuShowDelayTenth);
    }
}

TEST(SkinArrows, TheScaledSizePicksTheWidestListThatFits) {
    auto skin = MakeSkinShared<CSkinData>();
    auto list = [](int32_t width, int32_t height) {
        // A picture of four square cells side by side for the calls below, hence the total width
        // of width * 4.
        std::vector<uint32_t> pixels(static_cast<size_t>(width) * 4 * height, 0xFF000000u | width);
        return SkinImageFromPicture(width * 4, height, pixels, 4);
    };
    for (int32_t w : {6, 10, 14}) skin->GenArrowsStandard.lists.emplace(w, list(w, w));
    // The width 9 occurs only in this set, so the case with flag 0x10 cannot pass with a list from
    // the other one.
    skin->GenArrows.lists.emplace(9, list(9, 9));
    skin->GenArrowSize = {2, 3};
    struct Case {
        int32_t width, height;
        uint32_t flags;
        int32_t cellWidth;
    };
    // In the third case 21 x 12 scales to 14 x 8. The width admits the 14 list, but 14 and 10 are
    // both higher than 8, so the walk ends at 6. In the fourth, 3 scales to 2, which no list fits.
    const Case cases[] = {
        {15, 15, 0, 10},    // 15 x 2 / 3 = 10
        {21, 21, 0, 14},    // 14
        {21, 12, 0, 6},     // width 14 fits, its height does not: walk down to 8 high -> 6
        {3, 3, 0, 6},       // none fits: the smallest
        {30, 30, 0x10, 9},  // the other set
    };
    for (const Case& c : cases) {
        const CSkinImage* chosen = SelectArrowImageList(*skin, c.width, c.height, c.flags);
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(c.cellWidth, chosen->cellWidth) << c.width << "x" << c.height;
    }
}

}  // namespace
}  // namespace JUXGDI
