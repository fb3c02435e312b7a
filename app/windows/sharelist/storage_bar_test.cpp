/*
 * Tests the storage bar in two layers: direct calls for segment widths, state choice and free
 * space, then a real bar window inside a test page. The fixture lets a test set the page's flags,
 * whether the app is online, and the quota record. Window tests change these, call SetQuota or
 * send pointer messages, then read State(), Bubble() or the notification codes the page collected.
 * Where a fade must run, the shared timer service works from a fake clock, so each step is a clock
 * advance followed by a message pump.
 */
#include "app/windows/sharelist/storage_bar.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/shell/sync_ui_app.h"
#include "app/shell/ui_utilities.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app {
namespace {

using vesku::test::PumpMessages;

QuotaRecord Quota(uint64_t total, uint64_t files, uint64_t versions, bool known = true) {
    return QuotaRecord{total, files, versions, known};
}

// In the first row 1 of 1000 over 200 pixels is 0.2 pixel, raised to 1, and the free part gives it
// up: 200 - 50 - 1 = 149. With 900 and 500 of 1000, files take 180 pixels and versions, worth 100,
// get the 20 that are left.
TEST(StorageBar, SegmentWidths) {
    struct Case {
        const char* name;
        int32_t width;
        QuotaRecord quota;
        StorageSegments expected;
    };
    const Case cases[] = {
        {"versions never vanish", 200, Quota(1000, 250, 1), {50, 1, 149}},
        {"plain thirds", 300, Quota(300, 100, 100), {100, 100, 100}},
        {"total 0 draws nothing", 200, Quota(0, 250, 1), {0, 0, 0}},
        {"files past the total fill the bar", 200, Quota(1000, 5000, 10), {200, 0, 0}},
        {"versions limited to the room left", 200, Quota(1000, 900, 500), {180, 20, 0}},
        {"empty account", 200, Quota(1000, 0, 0), {0, 0, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StorageSegments s = ComputeStorageSegments(c.width, c.quota);
        EXPECT_EQ(c.expected.used, s.used);
        EXPECT_EQ(c.expected.versions, s.versions);
        EXPECT_EQ(c.expected.free, s.free);
        // The parts may fall short of the width, as with a total of 0, but must not go past it.
        EXPECT_LE(s.used + s.versions + s.free, c.width);
    }
}

// The rows without a usable quota expect the current state back, which is why that field varies.
// In the last row UINT64_MAX + 2 wraps to 1, which a plain comparison with 1000 would take for a
// nearly empty account.
TEST(StorageBar, StateTable) {
    struct Case {
        const char* name;
        QuotaRecord quota;
        bool online, syncing, cloudFull;
        int current, expected;
    };
    const Case cases[] = {
        {"a cloud-full share, none syncing", Quota(1000, 10, 0), true, false, true, 1, kStorageFull},
        {"a cloud-full share while syncing", Quota(1000, 10, 0), true, true, true, 1, kStorageQuota},
        {"the sum reaches the total", Quota(1000, 999, 1), true, false, false, 1, kStorageFull},
        {"full even offline", Quota(1000, 1000, 0), false, false, false, 1, kStorageFull},
        {"offline, not paused", Quota(1000, 10, 0), false, false, false, 1, kStorageOffline},
        {"online with a quota", Quota(1000, 10, 0), true, false, false, 0, kStorageQuota},
        {"online, nothing known", Quota(1000, 10, 0, false), true, false, false, 2, 2},
        {"online, all sizes 0", Quota(0, 0, 0), true, false, false, 0, 0},
        {"a sum past 64 bits is full", Quota(1000, UINT64_MAX, 2), true, false, false, 1, kStorageFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, ChooseStorageBarState(c.quota, c.online, c.syncing, c.cloudFull, c.current));
    }
}

// Files and versions both count as used: 1000 - 251 leaves 749, and 1100 of 1000 gives 0 instead
// of a wrapped unsigned number. UINT64_MAX + 5 wraps to 4, so an unchecked sum would report 996
// free.
TEST(StorageBar, FreeSpaceIsNeverNegative) {
    EXPECT_EQ(749u, QuotaFreeSpace(Quota(1000, 250, 1)));
    EXPECT_EQ(0u, QuotaFreeSpace(Quota(1000, 900, 200)));
    EXPECT_EQ(0u, QuotaFreeSpace(Quota(1000, 1000, 0)));
    EXPECT_EQ(0u, QuotaFreeSpace(Quota(1000, UINT64_MAX, 5)));
    CQuotaBubble bubble(Quota(1000, 900, 200));
    TJUXStringW zero;
    FormatByteSizeFloor(&zero, 0);
    EXPECT_EQ(std::u16string(zero.CStr()), bubble.ValueText(2));
}

// Reached by the bar through the global pointer that SetUp sets. IsSyncBlocked returns the online
// flag as it is, and with false the bar must show kStorageOffline.
class TestApp : public ISyncUIApp {
public:
    bool IsUninstalling() const override { return false; }
    bool IsSyncBlocked() override { return online; }
    bool online = true;
};

struct Page : IStorageBarPage {
    void GetShareMarks(bool* syncing, bool* full) override {
        *syncing = anySyncing;
        *full = anyFull;
    }
    bool HasOpenPopups() override { return popups; }
    bool anySyncing = false, anyFull = false, popups = false;
};

// Gives the bar a container whose window is the test page; GetHwnd returns null until SetUp fills
// in the handle.
struct Root : JUX::CAlignedWndCont {
    HWND window = nullptr;
    HWND GetHwnd() const override { return window; }
};

class StorageBarWindow : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        SetSyncUIApp(&app_);
        page_ = vesku::test::CreateTestWindow(
            0, WS_OVERLAPPED | WS_VISIBLE, nullptr,
            [this](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                if (message != WM_NOTIFY) return std::nullopt;
                // Only the code is copied, because the sender's NMHDR need not outlive this call.
                notes_.push_back(reinterpret_cast<const NMHDR*>(lParam)->code);
                return 0;
            },
            RECT{100, 100, 500, 500});
        // Create gets no parent argument, so root_ must hold the page window and have the bar as
        // its child before that call.
        root_.window = page_;
        root_.AddChild(&bar_);
        ASSERT_NE(nullptr, bar_.Create());
        MoveWindow(bar_.m_hWnd, 50, 350, 300, 24, TRUE);
    }
    void TearDown() override {
        DestroyWindow(bar_.m_hWnd);
        DestroyWindow(page_);
        // app_ ends with the fixture, so the global pointer must not keep its address.
        SetSyncUIApp(nullptr);
        JUX::test::SkinnedWindows::TearDown();
    }
    // SendMessageW returns after the bar has handled the move, so Bubble() can be checked on the
    // next line.
    void Hover() { SendMessageW(bar_.m_hWnd, JUX::kMsgMouseMoveClient, 0, 0); }

    TestApp app_;
    Page pageState_;
    HWND page_ = nullptr;
    Root root_;
    // Members are destroyed in reverse order, so standing after pageState_ and root_ lets the bar
    // go before the objects it was tied to.
    CCloudProgressBar bar_{&pageState_};
    std::vector<UINT> notes_;
};

TEST_F(StorageBarWindow, OfflineShowsConnectingAndOpensNothing) {
    app_.online = false;
    bar_.SetQuota(Quota(1000, 250, 1));
    EXPECT_EQ(kStorageOffline, bar_.State());
    Hover();
    SendMessageW(bar_.m_hWnd, WM_LBUTTONDOWN, 0, 0);
    EXPECT_EQ(nullptr, bar_.Bubble());
}

TEST_F(StorageBarWindow, TheBubbleOpensOnceCentredAboveTheBarAndNotOverAPanel) {
    bar_.SetQuota(Quota(1000, 250, 1));
    ASSERT_EQ(kStorageQuota, bar_.State());

    pageState_.popups = true;
    Hover();
    EXPECT_EQ(nullptr, bar_.Bubble()) << "no bubble over an open panel";
    pageState_.popups = false;

    Hover();
    CQuotaBubble* bubble = bar_.Bubble();
    ASSERT_NE(nullptr, bubble);
    ASSERT_NE(nullptr, bubble->m_hWnd);
    RECT bar{}, r{};
    GetWindowRect(bar_.m_hWnd, &bar);
    GetWindowRect(bubble->m_hWnd, &r);
    EXPECT_EQ(bar.left + (bar.right - bar.left - (r.right - r.left)) / 2, r.left);
    // The bubble overlaps the bar: its bottom edge lies 12 pixels below the bar's top, half of the
    // 24-pixel height set in SetUp.
    EXPECT_EQ(bar.top - (r.bottom - r.top) + 12, r.top);
    EXPECT_GE(r.right - r.left, 50);

    Hover();
    EXPECT_EQ(bubble, bar_.Bubble()) << "never a second bubble";

    // A new record reaches the open bubble.
    bar_.SetQuota(Quota(1000, 900, 200));
    // 900 + 200 reaches the total of 1000, so the state changes while the same bubble object stays
    // open and takes the new record.
    EXPECT_EQ(kStorageFull, bar_.State());
    EXPECT_EQ(900u, bubble->Quota().FileSize);
}

TEST_F(StorageBarWindow, PointerNotesReachThePageAndTheFadedBubbleIsFreed) {
    vesku::test::FakeClock clock;
    JUX::CUITimerService::Instance().SetAnimationTimerInterval(10);
    bar_.SetQuota(Quota(1000, 250, 1));
    SendMessageW(bar_.m_hWnd, JUX::kMsgMouseEnterClient, 0, 0);
    Hover();
    ASSERT_NE(nullptr, bar_.Bubble());
    // 40 steps of 10 ms give the fade-in 400 ms of fake time; pumping after each advance lets the
    // timer's messages run.
    for (int i = 0; i < 40; ++i) {
        clock.Advance(10);
        PumpMessages();
    }
    SendMessageW(bar_.m_hWnd, JUX::kMsgMouseLeaveClient, 0, 0);
    // The whole list is compared, so entering and leaving give one note each, in that order, and
    // the hover between them adds none.
    EXPECT_EQ((std::vector<UINT>{1134u, 1136u}), notes_);
    // Allows up to 600 ms for the fade-out, but stops as soon as the bar has let go of the bubble.
    for (int i = 0; i < 60 && bar_.Bubble() != nullptr; ++i) {
        clock.Advance(10);
        PumpMessages();
    }
    EXPECT_EQ(nullptr, bar_.Bubble()) << "the bubble is freed once its fade-out ended";
    // The timer service is shared by the whole process, while the fake clock ends with this test.
    JUX::CUITimerService::Instance().KillAnimationTimer();
}

}  // namespace
}  // namespace vesku::app

namespace vesku::app {
namespace {

// The bar's three states and an open bubble, for a person to look at:
// <build>/screenshots/share-list/storage_bar.png.
TEST_F(StorageBarWindow, PictureOfTheThreeStatesAndTheBubble) {
    // The first two records are equal; only the online flag separates state 0 from state 1. The
    // third is full, state 2.
    const QuotaRecord records[] = {Quota(1000, 250, 1), Quota(1000, 250, 1), Quota(1000, 1000, 0)};
    const bool online[] = {false, true, true};
    const int width = 300, rowHeight = 24;
    // The sheet is 320 x 112: three rows of 24 pixels, each with a gap of 10, start at y = 10, 44
    // and 78.
    JUXGDI::SkinMemorySurface sheet(JUXGDI::SkinRect{0, 0, width + 20, 3 * (rowHeight + 10) + 10}, 0xFFFFFFFFu);
    for (int i = 0; i < 3; ++i) {
        app_.online = online[i];
        bar_.SetQuota(records[i]);
        EXPECT_EQ(i, bar_.State());
        JUXGDI::SkinMemorySurface one(JUXGDI::SkinRect{0, 0, width, rowHeight}, 0xFFFFFFFFu);
        SendMessageW(bar_.m_hWnd, JUX::kMsgPaintSelf, 0, reinterpret_cast<LPARAM>(&one));
        JUXGDI::BlitSkinPixels(sheet, 10, 10 + i * (rowHeight + 10), one.Pixels().pixels, width, rowHeight,
                               one.Pixels().stride, JUXGDI::kSkinNeutralAlphaRange);
    }
    // The PNG gets three bytes a pixel: 0xFF336699 becomes 33, 66, 99 and the top byte is dropped.
    auto save = [](const std::string& name, int w, int h, const std::vector<uint32_t>& pixels) {
        std::vector<uint8_t> rgb;
        for (uint32_t p : pixels) {
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
        return vesku::test::WritePng(vesku::test::ScreenshotPath("share-list/" + name), w, h, rgb);
    };
    EXPECT_TRUE(save("storage_bar.png", sheet.Pixels().width, sheet.Pixels().height, sheet.CopyPixels()));

    vesku::test::FakeClock clock;
    JUX::CUITimerService::Instance().SetAnimationTimerInterval(10);
    app_.online = true;
    // 50 GiB in total with 12 GiB of files and 1.5 GiB of versions (3 << 29), which leaves 36.5
    // GiB free.
    bar_.SetQuota(Quota(50ull << 30, 12ull << 30, 3ull << 29));
    Hover();
    ASSERT_NE(nullptr, bar_.Bubble());
    for (int i = 0; i < 40; ++i) {
        clock.Advance(10);
        PumpMessages();
    }
    RECT r{};
    GetWindowRect(bar_.Bubble()->m_hWnd, &r);
    // The 40 pixels below the bubble take in the rest of the bar, of which 12 pixels show under
    // the bubble's bottom edge.
    const RECT area{r.left - 10, r.top - 10, r.right + 10, bar_.Bubble() ? r.bottom + 40 : r.bottom};
    const auto image = vesku::platform::gui::ComposeArea(area, bar_.Bubble()->m_hWnd);
    ASSERT_GT(image.width, 0);
    EXPECT_TRUE(save("quota_bubble.png", image.width, image.height, image.pixels));
    JUX::CUITimerService::Instance().KillAnimationTimer();
}

}  // namespace
}  // namespace vesku::app
