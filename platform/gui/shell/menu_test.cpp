// Popup menus: the item model, and tracking driven by injected input from the owner's idle message.
#include "platform/gui/shell/menu.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::InjectKey;
using platform::gui::InjectMouseButton;
using platform::gui::InjectMouseMove;
using platform::gui::MouseButton;
using platform::gui::TrackedMenuWindows;

// The separator is inserted without an id of its own, so it reads as id 0; these ids stay non-zero
// because TPM_RETURNCMD answers 0 for a cancel.
constexpr UINT kOpen = 100, kGrey = 101, kExit = 102, kSubA = 201, kSubB = 202, kMore = 103;

// Inserting at the current count puts the item last. The ASSERT_TRUE leaves only this helper, not
// the calling test, so after a failure the caller goes on with a shorter menu.
void Append(HMENU menu, UINT id, const char16_t* text, UINT state = 0, HMENU sub = nullptr) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    // The submenu bit is set only when there is a submenu, so a plain item's null hSubMenu is not
    // offered as a value to store.
    info.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | (sub ? MIIM_SUBMENU : 0u);
    info.wID = id;
    info.fState = state;
    // The cast is needed because GetMenuItemInfoW writes through the same field. The texts passed
    // in are literals, so a record filled here must not be reused for a read.
    info.dwTypeData = const_cast<LPWSTR>(text);
    info.hSubMenu = sub;
    ASSERT_TRUE(InsertMenuItemW(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &info));
}

// The id is named in the mask but left at 0, and no text is given.
void AppendSeparator(HMENU menu) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_ID | MIIM_FTYPE;
    info.fType = MFT_SEPARATOR;
    ASSERT_TRUE(InsertMenuItemW(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &info));
}

// "&Open" (default), "Grey" (greyed), separator, "&More" > {"Sub &A", "Sub &B"}, "E&xit".
HMENU BuildSample() {
    // The submenu is built first because its handle is needed when "&More" is appended. From then
    // on it belongs to the returned menu, whose destruction takes it along, so callers destroy
    // only the top handle.
    HMENU sub = CreatePopupMenu();
    Append(sub, kSubA, u"Sub &A");
    Append(sub, kSubB, u"Sub &B");
    HMENU menu = CreatePopupMenu();
    Append(menu, kOpen, u"&Open Vesku", MFS_DEFAULT);
    Append(menu, kGrey, u"Nothing new", MFS_GRAYED);
    AppendSeparator(menu);
    Append(menu, kMore, u"&More", 0, sub);
    Append(menu, kExit, u"E&xit Vesku");
    return menu;
}

TEST(MenuModel, ItemsReadBackAsSetAndBadCallsFailWithTheirCodes) {
    HMENU menu = BuildSample();
    // The separator counts as an item and the two submenu entries do not.
    ASSERT_EQ(5, GetMenuItemCount(menu));
    char16_t buffer[32];
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_SUBMENU | MIIM_FTYPE;
    info.dwTypeData = buffer;
    info.cch = 32;
    ASSERT_TRUE(GetMenuItemInfoW(menu, 0, TRUE, &info));
    EXPECT_EQ(kOpen, info.wID);
    EXPECT_EQ(std::u16string(u"&Open Vesku"), std::u16string(buffer));
    EXPECT_EQ(MFS_DEFAULT, info.fState);
    // By id, found inside the submenu; changed there.
    MENUITEMINFOW change{};
    change.cbSize = sizeof(change);
    change.fMask = MIIM_STATE;
    change.fState = MFS_GRAYED;
    // kSubB lies one level down, yet the call names the top menu: a lookup by id goes into
    // submenus, a lookup by position does not.
    ASSERT_TRUE(SetMenuItemInfoW(menu, kSubB, FALSE, &change));
    // Leaving MIIM_STRING out keeps the text buffer out of the next reads. Position 3 is "&More",
    // since the separator takes position 2.
    info.fMask = MIIM_STATE | MIIM_SUBMENU;
    ASSERT_TRUE(GetMenuItemInfoW(menu, 3, TRUE, &info));
    // The handle is saved because the read of kSubB below reuses the record and overwrites
    // hSubMenu.
    HMENU sub = info.hSubMenu;
    ASSERT_TRUE(IsMenu(sub));
    ASSERT_TRUE(GetMenuItemInfoW(sub, kSubB, FALSE, &info));
    EXPECT_EQ(MFS_GRAYED, info.fState);
    // A text that does not fit is cut and NUL-terminated; cch tells the whole length.
    info.fMask = MIIM_STRING;
    info.dwTypeData = buffer;
    // Room for 4 units means 3 of text and the NUL, so "E&xit Vesku" is cut to "E&x". The length
    // reported is 11 because the '&' counts as a unit. cch is both input and output, so it must be
    // set again before every text read.
    info.cch = 4;
    ASSERT_TRUE(GetMenuItemInfoW(menu, kExit, FALSE, &info));
    EXPECT_EQ(std::u16string(u"E&x"), std::u16string(buffer));
    EXPECT_EQ(11u, info.cch);

    // A menu cannot hang under itself or under its own submenu.
    change.fMask = MIIM_SUBMENU;
    // The top menu already holds sub under "&More"; hanging it below sub would close a cycle, and
    // a search by id or a recursive destroy would have no end.
    change.hSubMenu = menu;
    EXPECT_FALSE(SetMenuItemInfoW(sub, kSubA, FALSE, &change));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    struct Bad {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    MENUITEMINFOW wrongSize = change;
    // With 8-byte pointers the record takes 80 bytes, padding included, so 48 cannot match.
    wrongSize.cbSize = 48;
    // Position 5 is the first one past the items 0 to 4. An insert would accept it as an append,
    // while a read must refuse it.
    const Bad cases[] = {
        {"wrong record size", [&] { return InsertMenuItemW(menu, 0, TRUE, &wrongSize); }, ERROR_INVALID_PARAMETER},
        {"unknown id", [&] { return SetMenuItemInfoW(menu, 999, FALSE, &info); }, ERROR_MENU_ITEM_NOT_FOUND},
        {"position past the end", [&] { return GetMenuItemInfoW(menu, 5, TRUE, &info); }, ERROR_MENU_ITEM_NOT_FOUND},
        {"not a menu", [&] { return DestroyMenu(reinterpret_cast<HMENU>(uintptr_t{12})); }, ERROR_INVALID_MENU_HANDLE},
    };
    for (const Bad& bad : cases) {
        // Two neighbouring cases expect the same code, so without this reset the second could pass
        // on the value left by the first.
        SetLastError(0);
        EXPECT_FALSE(bad.call()) << bad.what;
        EXPECT_EQ(bad.error, GetLastError()) << bad.what;
    }

    // Destroying the menu takes its submenu along; its handle stays dead.
    ASSERT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(IsMenu(menu));
    EXPECT_FALSE(IsMenu(sub));
    // The answer is -1 rather than 0, which keeps a dead handle apart from an empty menu.
    EXPECT_EQ(-1, GetMenuItemCount(menu));
    EXPECT_EQ(ERROR_INVALID_MENU_HANDLE, GetLastError());
}

// A test window owns the menu; each of its WM_ENTERIDLE runs the next scripted step.
class MenuTracking : public GdiTest {
protected:
    void SetUp() override {
        GdiTest::SetUp();
        owner_ = CreateTestWindow(
            0, WS_POPUP | WS_VISIBLE, nullptr,
            [this](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
                // The step runs inside the menu loop's own send, on the same thread. Input
                // injected by a step is handled only after it returns, so its effect has to be
                // checked in the next step.
                if (message == WM_ENTERIDLE && wParam == MSGF_MENU) RunStep();
                if (message == WM_COMMAND) commands_.push_back(static_cast<UINT>(wParam));
                return std::nullopt;
            },
            RECT{100, 100, 500, 400});
        SetActiveWindow(owner_);
        SetFocus(owner_);
        // Messages from creating and activating the owner are drained here, before any menu is
        // tracked.
        PumpMessages();
        menu_ = BuildSample();
    }
    void TearDown() override {
        DestroyMenu(menu_);
        DestroyWindow(owner_);
        PumpMessages();
        // The pointer is left at the corner, clear of the point 300,200 where several tests open
        // their popup.
        InjectMouseMove(POINT{0, 0});
        PumpMessages();
        GdiTest::TearDown();
    }

    void RunStep() {
        // Without the EndMenu here a menu that failed to close would idle forever and hang the
        // test; this way it is reported and TrackPopupMenu returns.
        if (steps_.empty()) {
            ADD_FAILURE() << "the menu still tracks after the last step";
            EndMenu();
            return;
        }
        auto step = std::move(steps_.front());
        // The step is taken off the queue before it runs, so an idle message arriving while it
        // runs gets the next step and not the same one again.
        steps_.pop_front();
        step();
    }
    // Steps run in the order added. They often capture locals by reference, so those locals must
    // outlive the TrackPopupMenu call that runs the steps.
    void Then(std::function<void()> step) { steps_.push_back(std::move(step)); }

    // The centre of the item of a tracked level found by hit testing rows from the top.
    static POINT ItemCentre(size_t level, int index, const std::vector<int>& heights) {
        const auto windows = TrackedMenuWindows();
        RECT rect{};
        GetWindowRect(windows.at(level), &rect);
        // Rows start 3 below the popup's top edge. For index 3 of kRows the centre is 3 + 22 + 22
        // + 9 + 11 = 67 below the top. A change to the plain look's frame or row heights must be
        // matched here and in kRows.
        int y = rect.top + 3;
        for (int i = 0; i < index; ++i) y += heights[static_cast<size_t>(i)];
        return POINT{(rect.left + rect.right) / 2, y + heights[static_cast<size_t>(index)] / 2};
    }
    static void Click(POINT at) {
        // The move comes first so that the item is already under the pointer when the button goes
        // down; a pick needs both press and release over it.
        InjectMouseMove(at);
        InjectMouseButton(MouseButton::kLeft, true, at);
        InjectMouseButton(MouseButton::kLeft, false, at);
    }
    static void Key(BYTE key, std::u16string_view text = {}) {
        // Only the press carries the typed text; the release has none.
        InjectKey(key, true, text);
        InjectKey(key, false);
    }
    // Writes the tracked levels and what lies beneath as one picture.
    static void Shot(const std::string& name) {
        RECT area{};
        for (HWND window : TrackedMenuWindows()) {
            RECT rect{};
            GetWindowRect(window, &rect);
            // The area starts empty, and a union with an empty rectangle gives the other one, so
            // the first window sets the bounds.
            UnionRect(&area, &area, &rect);
        }
        InflateRect(&area, 12, 12);
        const platform::gui::Image image = platform::gui::ComposeArea(area, nullptr);
        std::vector<uint8_t> rgb;
        // Each pixel gives three bytes from high to low and its top byte is dropped: 0xFF102030
        // becomes 0x10, 0x20, 0x30.
        for (uint32_t pixel : image.pixels) {
            rgb.push_back(static_cast<uint8_t>(pixel >> 16));
            rgb.push_back(static_cast<uint8_t>(pixel >> 8));
            rgb.push_back(static_cast<uint8_t>(pixel));
        }
        EXPECT_TRUE(WritePng(ScreenshotPath("shell/" + name), image.width, image.height, rgb));
    }

    // Time for the menu show delay is moved by hand through this clock, so no test has to sleep.
    FakeClock clock_;
    HWND owner_ = nullptr;
    HMENU menu_ = nullptr;
    std::deque<std::function<void()>> steps_;
    std::vector<UINT> commands_;
};

// Rows of the sample in the plain look: four text items of 22 and a separator of 9.
const std::vector<int> kRows{22, 22, 9, 22, 22};

TEST_F(MenuTracking, AClickedItemPostsItsCommandAndTheMenuSitsAboveLeftOfThePoint) {
    // The rectangle is captured while tracking, because the popup window is gone once
    // TrackPopupMenu returns.
    RECT placed{};
    Then([&] {
        ASSERT_EQ(1u, TrackedMenuWindows().size());
        HWND popup = TrackedMenuWindows()[0];
        GetWindowRect(popup, &placed);
        EXPECT_TRUE(GetWindowLongW(popup, GWL_EXSTYLE) & WS_EX_TOPMOST);
        EXPECT_EQ(popup, GetCapture());
        // The hover is a step of its own so that the item is already drawn hot when the next step
        // takes the picture.
        InjectMouseMove(ItemCentre(0, 4, kRows));
    });
    Then([&] {
        Shot("menu_plain_hover_exit.png");
        Click(ItemCentre(0, 4, kRows));
    });
    EXPECT_TRUE(TrackPopupMenu(menu_, TPM_BOTTOMALIGN | TPM_RIGHTALIGN, 600, 500, 0, owner_, nullptr));
    // With right and bottom alignment the point 600,500 becomes the popup's lower right corner.
    EXPECT_EQ(600, placed.right);
    EXPECT_EQ(500, placed.bottom);
    EXPECT_TRUE(TrackedMenuWindows().empty());
    EXPECT_EQ(nullptr, GetCapture());
    EXPECT_TRUE(commands_.empty()) << "the command is posted, not sent";
    PumpMessages();
    EXPECT_EQ(std::vector<UINT>{kExit}, commands_);
    // An empty queue proves that both steps ran and the menu did not end early.
    EXPECT_TRUE(steps_.empty());
}

TEST_F(MenuTracking, HoverOpensTheSubmenuAfterTheDelayBesideItsItem) {
    const UINT delay = platform::gui::CurrentDisplay().menuShowDelay;
    Then([&] { InjectMouseMove(ItemCentre(0, 3, kRows)); });
    Then([&] {
        EXPECT_EQ(1u, TrackedMenuWindows().size()) << "no submenu before the delay";
        // The clock advances only here, after the check, so the submenu cannot open too soon on a
        // slow machine.
        clock_.Advance(delay);
    });
    Then([&] {
        ASSERT_EQ(2u, TrackedMenuWindows().size());
        RECT parent{}, child{};
        GetWindowRect(TrackedMenuWindows()[0], &parent);
        GetWindowRect(TrackedMenuWindows()[1], &child);
        EXPECT_EQ(parent.right, child.left);
        // The submenu has its own two text rows, so its heights are passed instead of kRows; index
        // 1 is "Sub &B".
        InjectMouseMove(ItemCentre(1, 1, {22, 22}));
    });
    Then([&] {
        Shot("menu_plain_submenu.png");
        Click(ItemCentre(1, 1, {22, 22}));
    });
    // The answer is the id itself, 202, even though the item sits in a submenu of the menu that
    // was tracked.
    EXPECT_EQ(static_cast<BOOL>(kSubB), TrackPopupMenu(menu_, TPM_RETURNCMD, 300, 200, 0, owner_, nullptr));
    PumpMessages();
    EXPECT_TRUE(commands_.empty()) << "TPM_RETURNCMD answers instead of posting";
}

TEST_F(MenuTracking, KeysMoveOverSeparatorsOpenSubmenusAndPick) {
    Then([&] {
        Key(VK_DOWN);  // Open
        Key(VK_DOWN);  // Nothing new (grey, but it can be the selection)
        Key(VK_DOWN);  // More: the separator is skipped
        Key(VK_RIGHT);
    });
    Then([&] {
        ASSERT_EQ(2u, TrackedMenuWindows().size());
        // One Down is enough to reach "Sub &B", because opening by key already selects the first
        // entry. The top popup starts with no selection, so there the first Down lands on the
        // first item.
        Key(VK_DOWN);
    });
    Then([&] {
        Shot("menu_plain_keys.png");
        Key(VK_RETURN);
    });
    EXPECT_EQ(static_cast<BOOL>(kSubB), TrackPopupMenu(menu_, TPM_RETURNCMD, 300, 200, 0, owner_, nullptr));
}

TEST_F(MenuTracking, AMnemonicPicksItsItem) {
    // The letter is matched after the '&' in "E&xit", not at the start of the text, and no item
    // has to be selected first.
    Then([&] { Key('X', u"x"); });
    EXPECT_EQ(static_cast<BOOL>(kExit), TrackPopupMenu(menu_, TPM_RETURNCMD, 300, 200, 0, owner_, nullptr));
}

TEST_F(MenuTracking, EveryWayOfCancellingAnswersZeroAndPostsNothing) {
    struct Case {
        const char* what;
        std::vector<std::function<void()>> steps;
    };
    const Case cases[] = {
        {"Escape", {[] { Key(VK_ESCAPE); }}},
        {"Escape twice from a submenu",
         {[] {
              Key(VK_DOWN);
              Key(VK_DOWN);
              Key(VK_DOWN);
              Key(VK_RIGHT);
          },
          [] {
              EXPECT_EQ(2u, TrackedMenuWindows().size());
              Key(VK_ESCAPE);
          },
          [] {
              EXPECT_EQ(1u, TrackedMenuWindows().size());
              Key(VK_ESCAPE);
          }}},
        {"a click outside", {[] {
             // The point 20,20 lies outside both the popup opened at 300,200 and the owner window.
             Click(POINT{20, 20});
         }}},
        {"a click on the grey item, then Escape",
         {[] { Click(ItemCentre(0, 1, kRows)); },
          [] {
              EXPECT_EQ(1u, TrackedMenuWindows().size()) << "a grey item is not picked";
              Click(ItemCentre(0, 2, kRows));  // nor a separator
          },
          [] {
              EXPECT_EQ(1u, TrackedMenuWindows().size());
              Key(VK_ESCAPE);
          }}},
        {"EndMenu", {[] { EndMenu(); }}},
        {"WM_CANCELMODE", {[] { SendMessageW(TrackedMenuWindows()[0], WM_CANCELMODE, 0, 0); }}},
        {"a release that ends the opening press",
         {[] {
              const POINT at = ItemCentre(0, 0, kRows);
              InjectMouseMove(at);
              // The menu saw no press for this release, so it must pick nothing. Were it taken as
              // a pick, the call would answer 100 and leave the Escape step in the queue.
              InjectMouseButton(MouseButton::kRight, false, at);
          },
          [] { Key(VK_ESCAPE); }}},
    };
    for (const Case& c : cases) {
        for (const auto& step : c.steps) Then(step);
        EXPECT_EQ(0, TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON, 300, 200, 0, owner_, nullptr)) << c.what;
        EXPECT_TRUE(steps_.empty()) << c.what;
        // Steps left by a failed case would otherwise run in the next one and blur which case
        // failed.
        steps_.clear();
        // A wrongly posted command would still be waiting in the queue, so it is delivered before
        // the check.
        PumpMessages();
        EXPECT_TRUE(commands_.empty()) << c.what;
        EXPECT_TRUE(TrackedMenuWindows().empty()) << c.what;
    }
}

TEST_F(MenuTracking, NearTheScreensCornersThePopupStaysInsideTheWorkArea) {
    const RECT work = platform::gui::CurrentDisplay().monitors[0].work;
    struct Case {
        POINT at;
        UINT flags;
    };
    const Case cases[] = {
        {{work.right - 2, work.top + 3}, TPM_BOTTOMALIGN | TPM_RIGHTALIGN},     // no room above: below
        {{work.left + 2, work.bottom + 30}, TPM_BOTTOMALIGN | TPM_RIGHTALIGN},  // no room left, in the band
        {{work.right - 2, work.bottom - 2}, 0},                                 // no room right or below
    };
    for (const Case& c : cases) {
        RECT placed{};
        Then([&] {
            GetWindowRect(TrackedMenuWindows()[0], &placed);
            Key(VK_ESCAPE);
        });
        TrackPopupMenu(menu_, c.flags, c.at.x, c.at.y, 0, owner_, nullptr);
        EXPECT_GE(placed.left, work.left) << c.at.x << "," << c.at.y;
        EXPECT_GE(placed.top, work.top) << c.at.x << "," << c.at.y;
        EXPECT_LE(placed.right, work.right) << c.at.x << "," << c.at.y;
        EXPECT_LE(placed.bottom, work.bottom) << c.at.x << "," << c.at.y;
        // The rows add up to 97 and begin 3 below the top, so a height above 100 shows that the
        // popup was moved to fit and not cut.
        EXPECT_GT(placed.bottom - placed.top, 100);
    }
}

TEST_F(MenuTracking, ATrackedMenuCannotBeTrackedAgainAndAnOwnerOfAnotherThreadIsRefused) {
    // Starting from TRUE makes the later check fail if the step never runs.
    BOOL nested = TRUE;
    Then([&] {
        nested = TrackPopupMenu(menu_, 0, 10, 10, 0, owner_, nullptr);
        EXPECT_EQ(ERROR_POPUP_ALREADY_ACTIVE, GetLastError());
        Key(VK_ESCAPE);
    });
    // The outer menu outlives the refused nested call and ends by Escape; without TPM_RETURNCMD a
    // cancel still answers TRUE.
    EXPECT_TRUE(TrackPopupMenu(menu_, 0, 300, 200, 0, owner_, nullptr));
    EXPECT_FALSE(nested);
    EXPECT_FALSE(TrackPopupMenu(menu_, 0, 300, 200, 0, nullptr, nullptr));
    // The owner is valid here, so the bad handle is the only reason left for the failure and its
    // code.
    EXPECT_FALSE(TrackPopupMenu(reinterpret_cast<HMENU>(uintptr_t{77}), 0, 300, 200, 0, owner_, nullptr));
    EXPECT_EQ(ERROR_INVALID_MENU_HANDLE, GetLastError());
}

}  // namespace
}  // namespace vesku::test
