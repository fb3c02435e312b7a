/*
 * Drives the drop area with simulated drags and checks the messages, the popup, the shares created
 * and the pixels. The fixture builds a real main window with the area as its child; that window
 * writes what it receives to seen_ and notifies_, and Owner collects the folders handed over. The
 * delay test runs on a fake clock, so the 200 ms are stepped through exactly. Posted messages show
 * up only after PumpMessages. The border test needs no window and paints into memory.
 */
#include "app/windows/controls/create_vesku.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/sync_ui_app.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/shell/drag_drop.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

using vesku::test::PumpMessages;

class TestApp : public ISyncUIApp {
public:
    bool IsUninstalling() const override { return false; }
    HWND GetMainWindow() override { return mainWindow; }
    bool HasMainWindow() override { return mainWindow != nullptr; }
    HWND mainWindow = nullptr;
};

// Keeps each path it is given, so a test can tell one share from none or two.
struct Owner : ICreateVeskuOwner {
    void CreateShareFromFolder(const TJUXStringW& path) override {
        created.emplace_back(path.CStr(), static_cast<size_t>(path.GetLength()));
    }
    std::vector<std::u16string> created;
};

struct Root : JUX::CAlignedWndCont {
    HWND window = nullptr;
    HWND GetHwnd() const override { return window; }
};

std::u16string U16(const std::filesystem::path& path) { return path.u16string(); }

// Sets up the skin, the texts, the windows and the folders that the drag tests share. app_ must
// stay registered while the area is in use, because the area finds the main window through it.
class DropArea : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        // The main window: a top-level window that records the drop area's messages to it.
        main_ = vesku::test::CreateTestWindow(
            0, WS_OVERLAPPED | WS_VISIBLE, nullptr,
            [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
                // Messages become strings in order of arrival, so one vector comparison checks
                // both their content and their order.
                if (message == kMessageDropAreaHover) seen_.push_back("30012:" + std::to_string(wParam));
                if (message == kMessageInvalidDrop) seen_.push_back("30025");
                if (message == WM_NOTIFY) {
                    // Only the code is copied out, because the header is on the sender's stack and
                    // is gone after the call.
                    notifies_.push_back(reinterpret_cast<const NMHDR*>(lParam)->code);
                    return 0;
                }
                return std::nullopt;
            },
            RECT{0, 0, 400, 300});
        ASSERT_NE(nullptr, main_);
        app_.mainWindow = main_;
        SetSyncUIApp(&app_);
        // The parent's handle must be known before Create, which makes the area's window under it.
        root_.window = main_;
        root_.AddChild(&area_);
        ASSERT_NE(nullptr, area_.Create());
        // The area covers x 50 to 250 and y 50 to 150 of the main window; InArea and BesideArea
        // depend on that placement.
        MoveWindow(area_.m_hWnd, 50, 50, 200, 100, TRUE);
        folderA_ = dir_ / "Holiday photos";
        folderB_ = dir_ / "Work";
        std::filesystem::create_directories(folderA_);
        std::filesystem::create_directories(folderB_);
        file_ = dir_ / "notes.txt";
        vesku::test::WriteText(file_, "x");
    }
    void TearDown() override {
        // The area goes first, while the main window and the app object it reports to still exist.
        DestroyWindow(area_.m_hWnd);
        DestroyWindow(main_);
        SetSyncUIApp(nullptr);
        JUX::test::SkinnedWindows::TearDown();
    }
    // A screen point inside the drop area, and one in the main window beside it.
    POINT InArea() const {
        POINT p{100, 30};
        ClientToScreen(area_.m_hWnd, &p);
        return p;
    }
    POINT BesideArea() const {
        // Client point (10, 200) lies left of and below the area, so the drag meets the main
        // window's own target.
        POINT p{10, 200};
        ClientToScreen(main_, &p);
        return p;
    }
    std::u16string Text(HWND window) const {
        WCHAR text[256] = {};
        GetWindowTextW(window, text, 256);
        return text;
    }

    vesku::test::TempDir dir_;
    std::filesystem::path folderA_, folderB_, file_;
    TestApp app_;
    HWND main_ = nullptr;
    Root root_;
    Owner owner_;
    CCreateVesku area_{&owner_};
    std::vector<std::string> seen_;
    std::vector<UINT> notifies_;
};

TEST_F(DropArea, OneFolderLightsTheAreaShowsFeedbackAndCreatesTheShare) {
    IDataObject* data = platform::gui::CreateFileDropData({U16(folderA_)});
    platform::gui::DragSession drag(data, DROPEFFECT_COPY | DROPEFFECT_MOVE);
    data->Release();
    const POINT at = InArea();
    // Entering answers nothing (drop_target_test); the first position carries the first DragOver's answer.
    EXPECT_EQ(DROPEFFECT_COPY, drag.Move(at, MK_LBUTTON));
    // The source allows copy and move; CDNDDropTarget chooses from link and copy alone, so copy is
    // left.
    const DWORD effect = drag.Move(at, MK_LBUTTON);
    EXPECT_EQ(DROPEFFECT_COPY, effect) << "never a move: the source would delete the folder";
    EXPECT_TRUE(area_.DragHover());
    EXPECT_EQ(u"Holiday photos", area_.DisplayName());
    // Two moves, yet one message: only entering reports to the main window, not the positions that
    // follow.
    EXPECT_EQ((std::vector<std::string>{"30012:1"}), seen_);

    HWND popup = area_.FeedbackPopup();
    ASSERT_NE(nullptr, popup);
    // Built from the catalogue, so the test does not depend on the wording, provided the text has
    // the marker.
    std::u16string expected = JUXLoadMessage(30).CStr();
    ASSERT_NE(std::u16string::npos, expected.find(u"{0}"));
    expected.replace(expected.find(u"{0}"), 3, u"Holiday photos");
    EXPECT_EQ(expected, Text(popup));
    RECT r{};
    GetWindowRect(popup, &r);
    // The popup's corner is the pointer plus kFeedbackOffsetX and kFeedbackOffsetY, 25 to the
    // right and 6 up.
    EXPECT_EQ(at.x + 25, r.left);
    EXPECT_EQ(at.y - 6, r.top);
    EXPECT_GT(r.right - r.left, 0);

    EXPECT_EQ(DROPEFFECT_COPY, drag.Drop(MK_LBUTTON));
    PumpMessages();
    // The drop sends the 0 itself; a successful drop must add no 30025, which would come by post.
    EXPECT_EQ((std::vector<std::string>{"30012:1", "30012:0"}), seen_);
    EXPECT_EQ((std::vector<std::u16string>{U16(folderA_)}), owner_.created);
    EXPECT_FALSE(area_.DragHover());
    EXPECT_EQ(nullptr, area_.FeedbackPopup());
    EXPECT_FALSE(IsWindow(popup));
}

// The feedback popup is a window of its own beside the pointer: it shows its text on a background
// of its own, every pixel opaque and nothing of it black, whatever lies beneath it.
TEST_F(DropArea, FeedbackPopupShowsItsTextOnItsOwnBackground) {
    IDataObject* data = platform::gui::CreateFileDropData({U16(folderA_)});
    platform::gui::DragSession drag(data, DROPEFFECT_COPY);
    data->Release();
    drag.Move(InArea(), MK_LBUTTON);
    drag.Move(InArea(), MK_LBUTTON);
    HWND popup = area_.FeedbackPopup();
    ASSERT_NE(nullptr, popup);
    PumpMessages();
    EXPECT_TRUE(IsWindowVisible(popup));
    const platform::gui::Image image = platform::gui::WindowImage(popup);
    ASSERT_GT(image.width, 0);
    ASSERT_GT(image.height, 0);
    const JUXGDI::CSkinData* skin = SkinOf(popup);
    ASSERT_NE(nullptr, skin);
    const uint32_t background = 0xFF000000u | skin->SyncCreateVeskuDraggedBk;
    const uint32_t frame = 0xFF000000u | skin->SyncCreateVeskuDraggedFrame;
    size_t plain = 0, other = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint32_t p = image.at(x, y);
            ASSERT_EQ(0xFF000000u, p & 0xFF000000u) << x << "," << y;
            const bool edge = x == 0 || y == 0 || x == image.width - 1 || y == image.height - 1;
            // The outermost pixel on each side must be the frame colour exactly; text must not
            // reach into it.
            if (edge) {
                ASSERT_EQ(frame, p) << "the frame at " << x << "," << y;
            } else if (p == background) {
                ++plain;
            } else {
                ++other;
            }
        }
    }
    EXPECT_TRUE(vesku::test::SaveWindowPicture(popup, "app-controls/drop_feedback.png", 8));
    EXPECT_GT(plain, other) << "mostly its own background";
    EXPECT_GT(other, 20u) << "the text shows";
    // The text is not cut: the popup is wider and taller than the text alone.
    const JUXGDI::SkinGdiObject* font = skin->SyncPageSmallText.get();
    SIZE text{10000, 0};
    JUX::MeasureScreenText(font, &text, true, 0, 0, 0, Text(popup));
    ASSERT_GT(text.cx, 0);
    // Padding adds 12 to the content's width and 6 to its height, so the bounds of 4 and 2 leave
    // slack for small differences in measuring.
    EXPECT_GT(image.width, text.cx + 4);
    EXPECT_GT(image.height, text.cy + 2);
    drag.Cancel();
}

TEST_F(DropArea, AnythingButOneFolderPostsInvalidDrop) {
    // A plain file, two folders, and a path that does not exist: each list starts with a non-empty
    // path, so each lights the area first and is turned down only at the drop.
    const std::vector<std::vector<std::u16string>> drops = {
        {U16(file_)},
        {U16(folderA_), U16(folderB_)},
        {U16(dir_ / "gone")},
    };
    for (const auto& paths : drops) {
        SCOPED_TRACE(std::filesystem::path(paths.front()).string());
        seen_.clear();
        owner_.created.clear();
        vesku::platform::gui::DragPathsOver(paths, {InArea()}, MK_LBUTTON);
        PumpMessages();
        EXPECT_EQ((std::vector<std::string>{"30012:1", "30012:0", "30025"}), seen_);
        EXPECT_TRUE(owner_.created.empty());
    }
}

TEST_F(DropArea, LeavingTellsTheMainWindowAndClosesTheFeedback) {
    IDataObject* data = platform::gui::CreateFileDropData({U16(folderA_)});
    platform::gui::DragSession drag(data, DROPEFFECT_COPY);
    data->Release();
    drag.Move(InArea(), MK_LBUTTON);
    drag.Move(InArea(), MK_LBUTTON);
    HWND popup = area_.FeedbackPopup();
    ASSERT_NE(nullptr, popup);
    // Cancelling reaches OnDragLeave, not OnDrop, so no 30025 may appear.
    drag.Cancel();
    EXPECT_EQ((std::vector<std::string>{"30012:1", "30012:0"}), seen_);
    EXPECT_EQ(nullptr, area_.FeedbackPopup());
    EXPECT_FALSE(IsWindow(popup));
}

TEST_F(DropArea, MouseEnterAndLeaveReachTheParent) {
    // The numbers are the toolkit's enter and leave messages; the area passes each on as the code
    // of a WM_NOTIFY.
    SendMessageW(area_.m_hWnd, 1134, 0, 0);
    SendMessageW(area_.m_hWnd, 1136, 0, 0);
    EXPECT_EQ((std::vector<UINT>{1134u, 1136u}), notifies_);
    EXPECT_EQ(TRUE, SendMessageW(area_.m_hWnd, WM_SETCURSOR, 0, 0));
}

// The main window's callback over the same window tree: the area lights up 200 ms after a single
// folder enters the main window, never for two, and goes dark 200 ms after the drag leaves.
TEST_F(DropArea, MainWindowCallbackHighlightsAfterTheDelay) {
    vesku::test::FakeClock clock;
    CMainWindowDropCallback callback;
    ASSERT_TRUE(callback.Register(main_));
    callback.SetDropArea(&area_);
    // Another window takes the foreground, so that the drag raising the main window can be seen.
    HWND other = vesku::test::CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, {}, RECT{500, 0, 600, 100});
    SetForegroundWindow(other);

    {
        IDataObject* data = platform::gui::CreateFileDropData({U16(folderA_)});
        platform::gui::DragSession drag(data, DROPEFFECT_COPY | DROPEFFECT_MOVE);
        data->Release();
        EXPECT_EQ(DROPEFFECT_NONE, drag.Move(BesideArea(), MK_LBUTTON)) << "the main window accepts no drop";
        EXPECT_EQ(main_, GetForegroundWindow());
        // One millisecond short of kDropAreaHoverDelayMs: the request is made but not applied yet.
        clock.Advance(199);
        PumpMessages();
        EXPECT_FALSE(area_.DragHover());
        clock.Advance(1);
        PumpMessages();
        EXPECT_TRUE(area_.DragHover());
        // The callback refused the drag, but WantsLeaveAlways still gets it the leave, which
        // starts a new 200 ms wait.
        drag.Cancel();
        PumpMessages();
        EXPECT_TRUE(area_.DragHover()) << "the leave is delayed as well";
        clock.Advance(200);
        PumpMessages();
        EXPECT_FALSE(area_.DragHover());
    }
    {
        SetForegroundWindow(other);
        IDataObject* data = platform::gui::CreateFileDropData({U16(folderA_), U16(folderB_)});
        platform::gui::DragSession drag(data, DROPEFFECT_COPY | DROPEFFECT_MOVE);
        data->Release();
        drag.Move(BesideArea(), MK_LBUTTON);
        EXPECT_EQ(main_, GetForegroundWindow()) << "two folders still raise the window";
        // Well past the delay, so a timer set by mistake would have fired by now.
        clock.Advance(500);
        PumpMessages();
        EXPECT_FALSE(area_.DragHover());
        drag.Cancel();
    }
    callback.SetDropArea(nullptr);
    callback.Revoke();
    DestroyWindow(other);
}

TEST(DropAreaBorder, DashesOfEightEveryElevenAtHalfAlpha) {
    // White at alpha 128 over black makes a lit pixel 0x80 in each colour channel, so a test of
    // the lowest byte tells lit from dark.
    JUXGDI::SkinMemorySurface surface(JUXGDI::SkinRect{0, 0, 30, 20}, 0xFF000000u);
    DrawDashedBorder(surface, JUXGDI::SkinRect{0, 0, 30, 20}, 0xFFFFFFFFu);
    const JUXGDI::PixelView& px = surface.Pixels();
    auto lit = [&](int x, int y) { return (px.At(x, y) & 0xFF) != 0; };
    // Top edge, one pixel inside: from x = 1, 8 on, 3 off, ...
    std::string top, left;
    for (int x = 0; x < 30; ++x) top += lit(x, 1) ? '#' : '.';
    // The inset width is 28, so offsets 0 to 7, 11 to 18 and 22 to 27 are lit; the last dash is
    // cut to 6 pixels by the corner.
    EXPECT_EQ(".########...########...######.", top);
    for (int y = 0; y < 20; ++y) left += lit(1, y) ? '#' : '.';
    // The inset height is 18. Offset 0 is drawn by the top edge and offset 17 by the bottom edge;
    // the side loop fills 1 to 7 and 11 to 16.
    EXPECT_EQ(".########...#######.", left);
    // The bottom and right edges follow the same pattern; nothing outside or on the outer edge.
    EXPECT_TRUE(lit(1, 18));
    // Column 28 is offset 27 on the top edge, and 27 % 11 = 5 falls within a dash.
    EXPECT_TRUE(lit(28, 1));
    EXPECT_FALSE(lit(0, 0));
    EXPECT_FALSE(lit(5, 0));
    EXPECT_FALSE(lit(5, 5));
    // Alpha 128 over black: the colour at half strength.
    EXPECT_EQ(0x80u, px.At(1, 1) & 0xFFu);
    EXPECT_EQ(0x80u, (px.At(1, 1) >> 16) & 0xFFu);
}

}  // namespace
}  // namespace vesku::app
