/*
 * Checks the bubble list against test windows: positions are read back with GetWindowRect, and
 * close requests are counted by a message handler. The handler class owns no window, so each test
 * destroys its own.
 */
#include "app/windows/controls/message_bubbles.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"

namespace vesku::app {
namespace {

using vesku::test::CreateTestWindow;
using vesku::test::PumpMessages;

TEST(MessageBubbles, PlacedBesideTheAnchorByTheirAlignment) {
    struct Case {
        bool right, bottom;
        RECT expected;
    };
    // A 60 x 20 bubble, offset (5, 7), anchored at (100, 200).
    const Case cases[] = {
        {false, false, {105, 207, 165, 227}},
        {true, false, {45, 207, 105, 227}},
        {false, true, {105, 187, 165, 207}},
        {true, true, {45, 187, 105, 207}},
    };
    // With both alignments set, left is 100 + 5 - 60 = 45 and top is 200 + 7 - 20 = 187. The size
    // stays 60 x 20 in each case, which the right and bottom edges confirm.
    for (const Case& c : cases) {
        HWND bubble = CreateTestWindow(0, WS_POPUP, nullptr, {}, RECT{0, 0, 60, 20});
        CMessageBubbleHandler handler;
        handler.AddBubble(bubble, 5, 7, c.right, c.bottom);
        handler.PlaceBubbles(100, 200);
        RECT r{};
        GetWindowRect(bubble, &r);
        EXPECT_EQ(c.expected.left, r.left) << c.right << c.bottom;
        EXPECT_EQ(c.expected.top, r.top) << c.right << c.bottom;
        EXPECT_EQ(c.expected.right, r.right);
        EXPECT_EQ(c.expected.bottom, r.bottom);
        DestroyWindow(bubble);
    }
}

TEST(MessageBubbles, CloseAsksEveryBubbleToCloseAndForgetsThem) {
    int closes = 0;
    auto handler = [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        // Only the close message is counted, since the windows may receive others while the queue
        // is pumped.
        if (message == JUX::kMsgClose) ++closes;
        return std::nullopt;
    };
    HWND a = CreateTestWindow(0, WS_POPUP, nullptr, handler);
    HWND b = CreateTestWindow(0, WS_POPUP, nullptr, handler);
    HWND c = CreateTestWindow(0, WS_POPUP, nullptr, handler);
    CMessageBubbleHandler bubbles;
    bubbles.AddBubble(a, 0, 0, false, false);
    bubbles.AddBubble(b, 0, 0, false, false);
    bubbles.AddBubble(c, 0, 0, false, false);
    bubbles.RemoveBubble(b);
    ASSERT_EQ(2u, bubbles.Bubbles().size());
    bubbles.CloseBubbles();
    EXPECT_TRUE(bubbles.Bubbles().empty());
    // The close messages are posted, so they wait in the queue; without pumping, `closes` would
    // still be 0.
    PumpMessages();
    EXPECT_EQ(2, closes) << "the removed bubble is not closed";
    for (HWND w : {a, b, c}) DestroyWindow(w);
}

}  // namespace
}  // namespace vesku::app
