/*
 * Checks the row rules with GoogleTest, mostly as tables: a ShareSetup goes through Facts() into a
 * ShareRowFacts, a rule is called, and the result is compared with the expected values on the same
 * line of the table. The row builder and the sharing map get step-by-step tests instead, since
 * they are checked across changes between calls. Caption checks need the message catalogue, which
 * Catalogue() loads on its first call, so those tests call it before the code under test reads a
 * text.
 */
#include "app/windows/sharelist/share_rows.h"

#include <gtest/gtest.h>

#include "runtime/text/messages.h"

namespace vesku::app {
namespace {

// The catalogue compiled into the test, loaded once.
std::u16string Catalogue(uint32_t number) {
    // A function-local static is initialised on the first call alone, so the load runs once for
    // the whole program. The check after it repeats, so a failed load shows up in each test that
    // asks for a text.
    static const bool loaded = JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"");
    EXPECT_TRUE(loaded);
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// A share in the cloud, owned, joined here, with nobody invited.
ShareInfo Plain(uint64_t id = 1, const char16_t* name = u"Docs") {
    ShareInfo share(id, TJUXStringW(name), TJUXStringW(u"/home/u/Docs"), kShareUpToDate, true, false);
    share.IsOwner = true;
    return share;
}

// The defaults describe the plain share, which is why ownership is stored negated: {} must mean
// owned. Cases use designated initialisers, which have to follow the order of these fields.
struct ShareSetup {
    bool hs = false;
    bool notOwned = false;
    bool invitation = false;
    bool links = false;
    bool inCloud = true;
    int32_t state = kShareUpToDate;
    bool cloudFull = false;
};

// Overwrites the flags and the state that Plain() set and leaves the sync indicator, the switch,
// the size and the account at their defaults; tests that need those set them afterwards.
ShareRowFacts Facts(const ShareSetup& s) {
    ShareRowFacts facts;
    facts.share = Plain();
    facts.share.IsHS = s.hs;
    facts.share.IsOwner = !s.notOwned;
    facts.share.HasInvitation = s.invitation;
    facts.share.HasPublicLinks = s.links;
    facts.share.HasStorage = s.inCloud;
    facts.share.State = s.state;
    facts.cloudFull = s.cloudFull;
    return facts;
}

TEST(ShareRows, StateIconTable) {
    struct Case {
        const char* name;
        ShareSetup share;
        bool selected;
        int32_t hotCell;
        int32_t expected;
    };
    // Expected indexes add up as base, +2 for a full cloud and +1 for hover: "hot on the gap" is 8
    // + 1 = 9, "cloud-full shared" 12 + 2 = 14. The full-cloud mark adds nothing unless the share
    // is both in the cloud and joined here, and hover nothing unless the row is selected.
    const Case cases[] = {
        {"plain", {}, false, -1, 0},
        {"public links", {.links = true}, false, -1, 20},
        {"shared by invitation", {.invitation = true}, false, -1, 12},
        {"shared as a guest", {.notOwned = true}, false, -1, 12},
        {"shared wins over links", {.notOwned = true, .links = true}, false, -1, 12},
        {"high-security", {.hs = true}, false, -1, 8},
        {"high-security and shared", {.hs = true, .invitation = true}, false, -1, 16},
        {"cloud-full joined", {.cloudFull = true}, false, -1, 2},
        {"cloud-full shared", {.notOwned = true, .cloudFull = true}, false, -1, 14},
        {"cloud-full but not joined here", {.state = kShareJoinable, .cloudFull = true}, false, -1, 0},
        {"not in the cloud", {.inCloud = false}, false, -1, 4},
        {"not in the cloud, high-security", {.hs = true, .inCloud = false}, false, -1, 6},
        {"not in the cloud ignores cloud-full", {.inCloud = false, .cloudFull = true}, false, -1, 4},
        {"selected and hot on the icon", {}, true, 4, 1},
        {"selected and hot on the gap", {.hs = true}, true, 3, 9},
        {"selected and hot on the by line", {.links = true}, true, 7, 21},
        {"selected, hot on a button", {}, true, 13, 0},
        {"hot but not selected", {}, false, 4, 0},
        {"selected hot, not in cloud but joined", {.inCloud = false}, true, 4, 5},
        {"selected hot, neither in cloud nor joined", {.inCloud = false, .state = kShareJoinable}, true, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRowView view;
        view.selected = c.selected;
        view.hotCell = c.hotCell;
        const StateIcon icon = ChooseStateIcon(Facts(c.share), view);
        EXPECT_EQ(kImagesState, icon.imageList);
        EXPECT_EQ(c.expected, icon.index);
        EXPECT_EQ(0, icon.insetLeft);
    }
}

// The share is high-security, shared and hovered in a selected row, which would give 16 + 1 = 17
// in the state list. The frame number 5 and the inset 8 show that syncing overrides all of that.
TEST(ShareRows, SyncingShowsTheSpinnerFrameInset) {
    ShareRowFacts facts = Facts({.hs = true, .invitation = true});
    facts.syncIndicatorOn = true;
    ShareRowView view;
    view.animationFrame = 5;
    view.selected = true;
    view.hotCell = 4;
    const StateIcon icon = ChooseStateIcon(facts, view);
    EXPECT_EQ(kImagesSpinner, icon.imageList);
    EXPECT_EQ(5, icon.index);
    EXPECT_EQ(8, icon.insetLeft);
}

TEST(ShareRows, FreshSharingEntryDecidesThenExpires) {
    SharingMap map;
    const uint32_t t0 = 0xFFFFF000u;  // the tick count wraps inside the window
    map.Set(1, t0, true);
    map.Set(2, t0, false);

    // Share 1 is owned with no invitation: plain, but the fresh entry says shared.
    ShareRowFacts owned = Facts({});
    ShareRowView view;
    // t0 + 14999 wraps to 0x00002A97, a smaller number than the stored tick. The age is still
    // 14999 and the entry one millisecond short of expiry, so this covers the wrap and the limit
    // together.
    view.freshShared = map.Lookup(1, t0 + 14999);
    ASSERT_NE(nullptr, view.freshShared);
    EXPECT_EQ(12, ChooseStateIcon(owned, view).index);

    // Share 2 has an invitation, but its fresh entry says nobody else is in the list...
    ShareRowFacts invited = Facts({.invitation = true});
    view.freshShared = map.Lookup(2, t0 + 100);
    ASSERT_NE(nullptr, view.freshShared);
    EXPECT_EQ(0, ChooseStateIcon(invited, view).index);
    // ...unless the share names an inviter.
    invited.share.InviterEmail = TJUXStringW(u"ann@example.com");
    EXPECT_EQ(12, ChooseStateIcon(invited, view).index);

    // At 15000 ms the entry is dropped and the record decides again.
    EXPECT_EQ(nullptr, map.Lookup(1, t0 + 15000));
    // Share 2's entry is just as old but stays: Lookup drops the entry it was asked for and no
    // other.
    EXPECT_EQ(1u, map.Size());
    // The view still points at share 2's flag here; null makes IsShareShared go by the record.
    view.freshShared = nullptr;
    EXPECT_EQ(0, ChooseStateIcon(owned, view).index);
}

TEST(ShareRows, ButtonStatesCaptionsAndStyles) {
    struct Case {
        const char* name;
        ShareSetup share;
        // The cloud button has no column because its image follows the switch position, not the
        // share; it is checked below the table.
        int32_t states[3];  // sync, share, link
        int32_t styles[4];
    };
    constexpr int32_t N = kStyleCaption, D = kStyleCaptionDisabled;
    const Case cases[] = {
        {"in the cloud", {}, {0, 0, 0}, {N, N, N, N}},
        {"not in the cloud", {.inCloud = false}, {0, 1, 1}, {N, D, D, D}},
        {"high-security", {.hs = true}, {0, 0, 1}, {N, N, D, N}},
        {"high-security, not in the cloud", {.hs = true, .inCloud = false}, {0, 1, 1}, {N, D, D, D}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShareRowFacts facts = Facts(c.share);
        for (int32_t b = 0; b < 3; ++b) EXPECT_EQ(c.states[b], ButtonState(facts, b)) << b;
        for (int32_t b = 0; b < 4; ++b) EXPECT_EQ(c.styles[b], CaptionStyle(facts.share, b)) << b;
    }
    ShareRowFacts facts = Facts({});
    facts.switchPosition = 3;
    EXPECT_EQ(3, ButtonState(facts, kButtonCloud));
    facts.switchPosition = -1;
    EXPECT_EQ(0, ButtonState(facts, kButtonCloud));

    facts.sizeText = u"150 MB";
    // Calling Catalogue() here loads the texts before ButtonCaption needs them. The literal
    // matters as well: the three comparisons below read the same catalogue on both sides and would
    // also agree on two empty texts, so one known word proves that real text was loaded.
    ASSERT_EQ(u"SYNC", Catalogue(106));
    EXPECT_EQ(Catalogue(106), ButtonCaption(facts, kButtonSync));
    EXPECT_EQ(Catalogue(81), ButtonCaption(facts, kButtonShare));
    EXPECT_EQ(Catalogue(250), ButtonCaption(facts, kButtonLink));
    EXPECT_EQ(u"SYNC", ButtonCaption(facts, kButtonSync));
    EXPECT_EQ(u"150 MB", ButtonCaption(facts, kButtonCloud));
    facts.share.State = kShareJoinable;
    EXPECT_EQ(u" ", ButtonCaption(facts, kButtonCloud));
}

TEST(ShareRows, SharedByLine) {
    struct Case {
        const char* name;
        bool owner, invitation;
        const char16_t* first;
        const char16_t* last;
        const char16_t* email;
        std::u16string expected;
    };
    // The first case has a full inviter name and must still be empty, as ownership without an
    // invitation is decided before any name. The account's e-mail is set in each case, so the last
    // one shows that it is not used for a guest.
    const Case cases[] = {
        {"own share, nobody invited", true, false, u"Ann", u"Lee", u"ann@x.org", u""},
        {"guest: inviter's name", false, false, u"Ann", u"Lee", u"ann@x.org", u"by Ann Lee"},
        {"guest: inviter's e-mail without name", false, false, u"", u"", u"ann@x.org", u"by ann@x.org"},
        {"own share with invitation, no inviter: the account", true, true, u"", u"", u"", u"by me@x.org"},
        {"guest without anything", false, false, u"", u"", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareRowFacts facts = Facts({});
        facts.share.IsOwner = c.owner;
        facts.share.HasInvitation = c.invitation;
        facts.share.InviterFirstName = TJUXStringW(c.first);
        facts.share.InviterLastName = TJUXStringW(c.last);
        facts.share.InviterEmail = TJUXStringW(c.email);
        facts.accountEmail = u"me@x.org";
        EXPECT_EQ(c.expected, SharedByText(facts));
    }
}

// Builds one row and checks it cell by cell, then changes the view or the facts and builds again.
// BuildShareRow returns a new row by value, so a row held from before does not follow later
// changes to the view.
TEST(ShareRows, BuiltRowCells) {
    ASSERT_FALSE(Catalogue(106).empty());
    ShareRowFacts facts = Facts({.hs = true, .notOwned = true});
    facts.share.InviterEmail = TJUXStringW(u"ann@x.org");
    facts.sizeText = u"2 GB";
    ShareRowView view;
    // Two open panels with opposite effects: for this high-security share the link panel enables
    // its button, while the device panel disables sync.
    view.linkPanelOpen = true;
    view.devicePanelOpen = true;

    JUX::GroupListRowInfo row = BuildShareRow(facts, view);
    ASSERT_EQ(static_cast<size_t>(kShareRowCellCount), row.cells.size());
    EXPECT_TRUE(row.rect.style & 0x2);
    // Groups balance: every start has its end, and the row closes at its last cell.
    int depth = 0;
    // Depth rises at a group start and falls at a group end. It must stay at least 1 up to cell 35
    // and reach 0 at cell 36; an end too many in the middle fails here even if starts and ends
    // balance in total.
    for (size_t i = 0; i < row.cells.size(); ++i) {
        if (row.cells[i].Kind() == JUX::kGlGroupStart) ++depth;
        if (row.cells[i].Kind() == JUX::kGlGroupEnd) --depth;
        ASSERT_GE(depth, i + 1 == row.cells.size() ? 0 : 1) << i;
    }
    EXPECT_EQ(0, depth);
    EXPECT_EQ(u"Docs", row.cells[kCellName].text);
    EXPECT_EQ(kStyleName, row.cells[kCellName].look);
    EXPECT_EQ(u"by ann@x.org", row.cells[kCellBy].text);
    EXPECT_EQ(kStyleSharedBy, row.cells[kCellBy].look);
    EXPECT_EQ(16, row.cells[kCellIcon].imageIndex);  // high-security and shared
    for (int32_t b = 0; b < kButtonCount; ++b) {
        EXPECT_EQ(JUX::kGlGroupStart, row.cells[ButtonGroupCell(b)].Kind()) << b;
        EXPECT_EQ(JUX::kGlGroupEnd, row.cells[ButtonGroupCell(b) + 4].Kind()) << b;
        EXPECT_EQ(kImagesSync + b, row.cells[ButtonImageCell(b)].imageList) << b;
        // Round trip through both cell formulas: for button 3 the image cell is 11 + 15 + 2 = 28,
        // and ButtonOfCell(28) must give 3 again.
        EXPECT_EQ(b, ButtonOfCell(ButtonImageCell(b)));
        EXPECT_EQ(b, ButtonOfCell(ButtonCaptionCell(b)));
        // Not selected, switch at rest: no captions, no caption spacer, no remove button.
        EXPECT_FALSE(row.cells[ButtonCaptionCell(b)].rect.style & JUX::AWS_VISIBLE) << b;
        EXPECT_FALSE(row.cells[ButtonGroupCell(b) + 1].rect.style & JUX::AWS_VISIBLE) << b;
    }
    EXPECT_FALSE(row.cells[kCellRemove].rect.style & JUX::AWS_VISIBLE);
    // The device panel open for the row disables sync; high-security link: enabled only with its panel open.
    EXPECT_FALSE(row.cells[ButtonGroupCell(kButtonSync)].rect.style & JUX::AWS_ENABLED);
    EXPECT_TRUE(row.cells[ButtonGroupCell(kButtonShare)].rect.style & JUX::AWS_ENABLED);
    EXPECT_TRUE(row.cells[ButtonGroupCell(kButtonLink)].rect.style & JUX::AWS_ENABLED);
    view.linkPanelOpen = false;
    EXPECT_FALSE(BuildShareRow(facts, view).cells[ButtonGroupCell(kButtonLink)].rect.style & JUX::AWS_ENABLED);
    EXPECT_EQ(kStyleBottomLine, row.cells[kCellBottomLine].look);
    EXPECT_EQ(4096u, row.cells[kCellBottomLine].flags & 4096u);
    EXPECT_EQ(3, row.cells[kCellBottomLine].rect.right);

    // Selected with a scroll bar: captions and the remove button show, insets 8.
    view.selected = true;
    view.verticalScrollBar = true;
    row = BuildShareRow(facts, view);
    EXPECT_TRUE(row.cells[ButtonCaptionCell(kButtonSync)].rect.style & JUX::AWS_VISIBLE);
    EXPECT_EQ(u"SYNC", row.cells[ButtonCaptionCell(kButtonSync)].text);
    EXPECT_EQ(u"2 GB", row.cells[ButtonCaptionCell(kButtonCloud)].text);
    // High security still counts when the captions show: the link caption has the disabled look
    // although the share is in the cloud.
    EXPECT_EQ(kStyleCaptionDisabled, row.cells[ButtonCaptionCell(kButtonLink)].look);
    EXPECT_TRUE(row.cells[kCellRemove].rect.style & JUX::AWS_VISIBLE);
    EXPECT_EQ(8, row.cells[kCellRemove].rect.right);
    EXPECT_EQ(8, row.cells[kCellBottomLine].rect.right);

    // A moving cloud switch shows the captions of a row that is not selected.
    view.selected = false;
    facts.switchMoving = true;
    EXPECT_TRUE(BuildShareRow(facts, view).cells[ButtonCaptionCell(kButtonCloud)].rect.style & JUX::AWS_VISIBLE);
}

TEST(ShareRows, SortIsCaseInsensitiveAndStable) {
    // "Beta", "beta" and "BETA" compare equal and come in as 2, 4, 5; a sort that was not stable
    // could return them in another order.
    std::vector<ShareInfo> shares = {Plain(1, u"gamma"), Plain(2, u"Beta"), Plain(3, u"alpha"), Plain(4, u"beta"),
                                     Plain(5, u"BETA")};
    SortSharesByName(shares);
    std::vector<uint64_t> ids;
    for (const ShareInfo& s : shares) ids.push_back(s.ShareId);
    EXPECT_EQ((std::vector<uint64_t>{3, 2, 4, 5, 1}), ids);
}

TEST(ShareRows, TooltipTable) {
    struct Case {
        const char* name;
        int32_t cell;
        ShareSetup share;
        TooltipTexts expected;
    };
    // The two full-cloud lines differ in the state alone: up to date gives 137 and 239, while
    // syncing falls to the joined check and gives nothing. Text 136 goes with a share outside the
    // cloud on the share and link buttons, but not on the link of a high-security share. The last
    // two lines show that the name and a group cell have no tooltip.
    const Case cases[] = {
        {"icon, cloud full and up to date", 4, {.cloudFull = true}, {137, 239, false}},
        {"icon, cloud full but syncing", 4, {.state = kShareSyncing, .cloudFull = true}, {}},
        {"icon, joined", 4, {}, {}},
        {"icon, in the cloud only", 4, {.state = kShareJoinable}, {19, 20, true}},
        {"icon, neither joined nor in the cloud", 4, {.inCloud = false, .state = kShareJoinable}, {140, 96, true}},
        {"sync image", 13, {}, {41, 0, false}},
        {"sync caption", 14, {}, {41, 0, false}},
        {"share", 18, {}, {164, 0, false}},
        {"share, not in the cloud", 19, {.inCloud = false}, {164, 136, false}},
        {"link", 23, {}, {125, 0, false}},
        {"link, high-security", 24, {.hs = true}, {221, 0, false}},
        {"link, high-security not in cloud", 24, {.hs = true, .inCloud = false}, {221, 0, false}},
        {"link, not in the cloud", 23, {.inCloud = false}, {125, 136, false}},
        {"cloud switch, owner", 28, {}, {272, 0, false}},
        {"cloud switch, guest", 29, {.notOwned = true}, {32, 0, false}},
        {"remove", 31, {}, {181, 0, false}},
        {"name", 6, {}, {}},
        {"a button's group cell", 11, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShareRowFacts facts = Facts(c.share);
        const TooltipTexts t = ChooseCellTooltip(c.cell, facts.share, facts.cloudFull);
        EXPECT_EQ(c.expected.title, t.title);
        EXPECT_EQ(c.expected.text, t.text);
        EXPECT_EQ(c.expected.nameInTitle, t.nameInTitle);
    }
}

TEST(ShareRows, CanActTable) {
    using O = CanActOutcome;
    struct Case {
        const char* name;
        bool online, paused, allowedWhilePaused, hasShareOrWindow;
        O expected;
    };
    // The two "reported offline" lines pin the order of the tests: paused without permission asks
    // to resume even when offline, paused with permission shows offline. The last two lines have
    // no share or window, so neither message may be chosen.
    const Case cases[] = {
        {"online", true, false, false, true, O::kAct},
        {"online, allowed while paused", true, false, true, true, O::kAct},
        {"paused, allowed", true, true, true, true, O::kAct},
        {"paused, not allowed: ask to resume", true, true, false, true, O::kAskResume},
        {"offline", false, false, false, true, O::kShowOffline},
        {"offline, allowed while paused", false, false, true, true, O::kShowOffline},
        {"paused but reported offline, allowed", false, true, true, true, O::kShowOffline},
        {"paused but reported offline, not allowed", false, true, false, true, O::kAskResume},
        {"offline with nothing to show it on", false, false, false, false, O::kRefuse},
        {"paused with nothing to ask on", true, true, false, false, O::kRefuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, DecideCanAct(c.online, c.paused, c.allowedWhilePaused, c.hasShareOrWindow));
    }
}

TEST(ShareRows, CellActionTable) {
    struct Case {
        int32_t cell;
        CellAction action;
        int32_t anchor;
    };
    // Both cells of a panel button expect the caption as the anchor. Cells 255 and -1 lie outside
    // the 37 cells of a row and must give kNone, while 4 and 6 are cells of the row without a
    // button and give kOpen.
    const Case cases[] = {
        {13, CellAction::kDevicePanel, 14},
        {14, CellAction::kDevicePanel, 14},
        {18, CellAction::kInvitationPanel, 19},
        {19, CellAction::kInvitationPanel, 19},
        {23, CellAction::kLinkPanel, 24},
        {24, CellAction::kLinkPanel, 24},
        {28, CellAction::kToggleCloud, -1},
        {29, CellAction::kToggleCloud, -1},
        {31, CellAction::kRemove, -1},
        {4, CellAction::kOpen, -1},
        {6, CellAction::kOpen, -1},
        {255, CellAction::kNone, -1},
        {-1, CellAction::kNone, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        // 99 is a value the function does not produce, so an expected -1 proves that it was
        // written and not left over.
        int32_t anchor = 99;
        EXPECT_EQ(c.action, ChooseCellAction(c.cell, &anchor));
        EXPECT_EQ(c.anchor, anchor);
    }
}

TEST(ShareRows, EngineResultPlanTable) {
    struct Case {
        int32_t code, result;
        bool handled, showError;
        uint32_t title;
        bool reasonText, markOnline;
    };
    // Result 5 is an ordinary failure: shown, and still online. 0 is online without an error; for
    // 23 and 24, disconnected and timed out, neither flag is set. 6001 and 6008 are codes the
    // switch does not list and must stay unhandled.
    const Case cases[] = {
        {6002, 5, true, true, 21, true, true},      {6003, 5, true, true, 22, true, true},
        {6004, 5, true, true, 156, false, true},    {6005, 5, true, true, 64, false, true},
        {6007, 5, true, true, 183, false, true},    {6000, 5, true, true, 0, false, true},
        {6002, 0, true, false, 21, true, true},     {6005, 23, true, false, 64, false, false},
        {6007, 24, true, false, 183, false, false}, {6008, 5, false, false, 0, false, false},
        {6001, 5, false, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << "/" << c.result);
        const EngineResultPlan p = PlanEngineResult(c.code, c.result);
        EXPECT_EQ(c.handled, p.handled);
        // The other fields have meaning for handled codes alone, so they are not compared here.
        if (!c.handled) continue;
        EXPECT_EQ(c.showError, p.showError);
        EXPECT_EQ(c.title, p.title);
        EXPECT_EQ(c.reasonText, p.reasonText);
        EXPECT_EQ(c.markOnline, p.markOnline);
    }
}

}  // namespace
}  // namespace vesku::app
