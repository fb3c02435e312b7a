/*
 * Drives the caption items of real windows through messages and checks what the windows report,
 * post and paint. The CaptionWindow fixture hands a window four items and an empty entry, then
 * reads the window's own copies back through Find. Clicks are worked out from those live
 * rectangles, and the posted commands are taken from the queue. The tests on SkinnedWindows build
 * their own windows to check the layout by weight and the frame of a maximised popup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/nc_core.h"

namespace JUX {
namespace {

using test::SkinnedWindows;

// The two commands differ so that a peek filtered on one number proves which item posted it.
constexpr UINT kMinimizeCommand = WM_USER + 310;
constexpr UINT kCloseCommand = WM_USER + 311;

// A weight of 0 asks for a width by need, and a maximum of 0 sets no limit.
CaptionItem Item(uint32_t id, uint32_t flags, int32_t minWidth, int32_t weight = 0, int32_t maxWidth = 0) {
    CaptionItem item;
    item.id = id;
    item.flags = flags;
    item.minWidth = minWidth;
    item.weight = weight;
    item.maxWidth = maxWidth;
    return item;
}

class CaptionWindow : public SkinnedWindows {
protected:
    void SetUp() override {
        SkinnedWindows::SetUp();
        window_ = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE,
                       {100, 100, 400, 300}, nullptr, 0, u"Title");
        // The title's weight gives it the spare width. The last id lies beyond the predefined
        // range and is there to be dropped.
        items_ = {Item(kCaptionTitle, 1, 0, 1), Item(kCaptionMinimize, 1, 20), Item(kCaptionClose, 1, 20),
                  Item(0x10000009, 1, 20)};
        items_[0].text = u"Title";
        items_[0].toolTip = u"The window";
        items_[1].command = kMinimizeCommand;
        items_[1].commandWParam = 7;
        items_[1].commandLParam = 0x1234;
        items_[2].command = kCloseCommand;
        items_[2].flags |= kCaptionReportsCursor;
        CaptionDefinition definition;
        definition.drawInfo = Skin().NcCaption;
        // The definition holds pointers into items_, so the vector must not grow before the
        // message is sent. The window copies the items while handling it.
        for (const CaptionItem& item : items_) definition.items.push_back(&item);
        definition.items.push_back(nullptr);
        ASSERT_EQ(0, SendMessageW(window_, kMsgSetCaptionItems, 0, reinterpret_cast<LPARAM>(&definition)));
    }
    // Returns the window's live item, not a copy, so later changes of state, text or flags show
    // through the same pointer. Setting the items again would end it.
    const CaptionItem* Find(uint32_t id) {
        return reinterpret_cast<const CaptionItem*>(SendMessageW(window_, kMsgGetCaptionItem, id, 0));
    }
    HWND window_ = nullptr;
    std::vector<CaptionItem> items_;
};

TEST_F(CaptionWindow, DescribingByIndexStopsAtTheCountAndCutsTextsToTheirBuffers) {
    const CaptionRecord* caption = reinterpret_cast<const CaptionRecord*>(SendMessageW(window_, kMsgGetCaption, 0, 0));
    ASSERT_NE(nullptr, caption);
    ASSERT_EQ(3u, caption->items.size()) << "ids from 0x10000008 and empty entries are dropped";
    CaptionItemDescription d;
    // Index 3 equals the count, the first value out of range.
    EXPECT_EQ(1, SendMessageW(window_, kMsgDescribeCaptionItem, 3, reinterpret_cast<LPARAM>(&d)));
    EXPECT_EQ(1, SendMessageW(window_, kMsgDescribeCaptionItem, 0, 0));
    WCHAR text[4] = {u'?', u'?', u'?', u'?'};
    WCHAR tip[32] = {};
    WCHAR guard[2] = {u'!', u'!'};
    d.text = text;
    // One less than the buffer, so the untouched last unit shows that the cut keeps to the
    // capacity.
    d.textCapacity = 3;
    d.toolTip = tip;
    d.toolTipCapacity = 32;
    EXPECT_EQ(0, SendMessageW(window_, kMsgDescribeCaptionItem, 0, reinterpret_cast<LPARAM>(&d)));
    EXPECT_EQ(kCaptionTitle, d.id);
    EXPECT_EQ(std::u16string(u"Ti"), text) << "cut and terminated";
    EXPECT_EQ(u'?', text[3]) << "nothing written past the capacity";
    EXPECT_EQ(std::u16string(u"The window"), tip);
    EXPECT_EQ(u'!', guard[0]);
    EXPECT_EQ(0, SendMessageW(window_, kMsgDescribeCaptionItem, 1, reinterpret_cast<LPARAM>(&d)));
    EXPECT_EQ(kMinimizeCommand, d.command);
    EXPECT_EQ(WPARAM{7}, d.commandWParam);
    EXPECT_EQ(LPARAM{0x1234}, d.commandLParam);
}

TEST_F(CaptionWindow, PredefinedItemsFollowTheStyle) {
    EXPECT_EQ(0u, Find(kCaptionMinimize)->flags & kCaptionHidden);
    EXPECT_EQ(0u, Find(kCaptionClose)->flags & kCaptionHidden);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(window_, GWL_STYLE));
    // SetWindowLongW sends WM_STYLECHANGED before it returns, and handling that message updates
    // the items, so the flags can be read without pumping.
    SetWindowLongW(window_, GWL_STYLE, static_cast<LONG>(style & ~(WS_MINIMIZEBOX | WS_SYSMENU)));
    EXPECT_EQ(kCaptionHidden, Find(kCaptionMinimize)->flags & kCaptionHidden);
    EXPECT_EQ(kCaptionHidden, Find(kCaptionClose)->flags & kCaptionHidden);
    SetWindowLongW(window_, GWL_STYLE, static_cast<LONG>(style));
    EXPECT_EQ(0u, Find(kCaptionMinimize)->flags & kCaptionHidden);
    // The title takes the window text.
    SetWindowTextW(window_, u"Renamed");
    // The title is updated after WM_SETTEXT has been handled, by reading the text back from the
    // window.
    EXPECT_EQ(u"Renamed", Find(kCaptionTitle)->text);
    EXPECT_EQ(0, SendMessageW(window_, kMsgSetCaptionItemText, kCaptionTitle, reinterpret_cast<LPARAM>(u"Set")));
    EXPECT_EQ(u"Set", Find(kCaptionTitle)->text);
    EXPECT_EQ(1, SendMessageW(window_, kMsgSetCaptionItemText, 0x77, reinterpret_cast<LPARAM>(u"x")));
    EXPECT_EQ(0, SendMessageW(window_, kMsgSetCaptionItemText, kCaptionTitle, 0));
    EXPECT_EQ(u"", Find(kCaptionTitle)->text);
}

TEST_F(CaptionWindow, AClickPostsTheItemsCommandWithTheCursorWhenAsked) {
    const CaptionItem* close = Find(kCaptionClose);
    // Item rectangles are relative to the window, which stands at 100, 100, while the message
    // wants screen coordinates. The small offsets keep the point inside the item.
    const POINT click{100 + close->rect.left + 3, 100 + close->rect.top + 2};
    SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(click.x, click.y));
    EXPECT_EQ(kStatePressed, close->state);
    EXPECT_EQ(window_, GetCapture());
    // Carries 0 as its position; the reported point has to come from the cursor kept at the press.
    SendMessageW(window_, WM_LBUTTONUP, 0, 0);
    EXPECT_EQ(nullptr, GetCapture());
    MSG msg{};
    // The command is posted, so it waits in the queue after the release returns.
    ASSERT_TRUE(PeekMessageW(&msg, window_, kCloseCommand, kCloseCommand, PM_REMOVE));
    EXPECT_EQ(MAKELPARAM(click.x, click.y), msg.lParam) << "window position + cursor";
    // Without the flag the item's own values go.
    const CaptionItem* minimize = Find(kCaptionMinimize);
    const POINT at{100 + minimize->rect.left + 1, 100 + minimize->rect.top + 1};
    SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
    SendMessageW(window_, WM_LBUTTONUP, 0, 0);
    ASSERT_TRUE(PeekMessageW(&msg, window_, kMinimizeCommand, kMinimizeCommand, PM_REMOVE));
    EXPECT_EQ(WPARAM{7}, msg.wParam);
    EXPECT_EQ(LPARAM{0x1234}, msg.lParam);
}

TEST_F(CaptionWindow, APressOnTheCaptionItselfIsLeftToTheSystem) {
    // An inert title (kind 0) is part of the caption, not an item to press.
    CaptionItem inert = items_[0];
    inert.flags = 0;
    EXPECT_EQ(0, SendMessageW(window_, kMsgReplaceCaptionItem, kCaptionTitle, reinterpret_cast<LPARAM>(&inert)));
    EXPECT_EQ(1, SendMessageW(window_, kMsgReplaceCaptionItem, 0x55, reinterpret_cast<LPARAM>(&inert)));
    const CaptionItem* title = Find(kCaptionTitle);
    const POINT free{100 + title->rect.left + 5, 100 + title->rect.top + 2};
    CJuxWndClassBase& object = Object(window_);
    LRESULT result = 0;
    // Called directly, because the default handling of a caption press starts the system's move
    // loop, which would hold up the test. False means that the press is left to that handling.
    EXPECT_FALSE(object.HandleMessage(WM_NCLBUTTONDOWN, HTCAPTION, window_, MAKELPARAM(free.x, free.y), &result));
    EXPECT_EQ(nullptr, GetCapture());
}

TEST_F(SkinnedWindows, CaptionItemsShareTheWidthByWeight) {
    HWND window = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_CAPTION, {0, 0, 300, 200});
    const int32_t width = Object(window).Part(kPartCaption).Width();
    ASSERT_EQ(300, width);
    std::vector<CaptionItem> items = {Item(1, 1, 20), Item(2, 1, 10, 1), Item(3, 1, 10, 3, 50), Item(4, 1, 30)};
    // The margins raise the first item's need from 20 to 24 but stay outside its rectangle, hence
    // 2 to 22 below.
    items[0].margins = RECT{2, 0, 2, 0};
    CaptionDefinition definition;
    for (const CaptionItem& item : items) definition.items.push_back(&item);
    ASSERT_EQ(0, SendMessageW(window, kMsgSetCaptionItems, 0, reinterpret_cast<LPARAM>(&definition)));
    auto span = [&](uint32_t id) {
        const auto* item = reinterpret_cast<const CaptionItem*>(SendMessageW(window, kMsgGetCaptionItem, id, 0));
        return std::make_pair(item->rect.left, item->rect.right);
    };
    // Needs 24 + 10 + 10 + 30; the 246 left: item 2 gets MulDiv(246, 1, 4) = 62, item 3 its share of
    // the rest capped at its maximum 50.
    EXPECT_EQ(std::make_pair(2, 22), span(1));
    EXPECT_EQ(std::make_pair(24, 86), span(2));
    EXPECT_EQ(std::make_pair(86, 136), span(3));
    // Ends at 166 of 300: the capped third item leaves 134 that no other weighted item follows to
    // take.
    EXPECT_EQ(std::make_pair(136, 166), span(4));
    // Without a caption the items are dropped.
    HWND plain = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 300, 200});
    EXPECT_EQ(1, SendMessageW(plain, kMsgSetCaptionItems, 0, reinterpret_cast<LPARAM>(&definition)));
    // No record exists without a caption part, so the answer is null.
    EXPECT_EQ(0, SendMessageW(plain, kMsgGetCaption, 0, 0));
}

TEST_F(SkinnedWindows, AMaximisedPopupDrawsOnlyTheMaximisedFrame) {
    // A colour put in every pixel beforehand, so any pixel that still has it was not painted.
    constexpr uint32_t kSentinel = 0xFF123456;
    auto paint = [&](DWORD extra) {
        HWND window = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_CAPTION | WS_THICKFRAME | extra, {0, 0, 120, 90});
        SkinBkDrawInfo red;
        red.kind = JUXGDI::SKIN_BK_SOLID;
        red.solidColor = 0xFFFF0000;
        red.frame = Skin().NcChildBorder.frame;
        SendMessageW(window, kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&red));
        // The background changes the frame's insets, and the reload makes the window compute its
        // parts from them.
        SendMessageW(window, kMsgReloadSkin, 0, 0);
        JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, 120, 90}, kSentinel);
        Object(window).PaintParts(kMaskFrameParts, surface);
        return surface.CopyPixels();
    };
    const std::vector<uint32_t> normal = paint(0);
    const std::vector<uint32_t> maximised = paint(WS_MAXIMIZE);
    const uint32_t maxColor = Skin().NcMaximizedPopupFrame.solidColor;
    // Row 45, column 60 is the middle of the 120 by 90 surface.
    EXPECT_EQ(kSentinel, normal[45 * 120 + 60]) << "the frame leaves the client alone";
    EXPECT_NE(Skin().NcMaximizedPopupFrame.solidColor, normal[0]);
    // The first pixel, one near the left edge, the middle and the last pixel (row 89, column 119)
    // stand for the whole surface.
    for (size_t i : {size_t{0}, size_t{45 * 120 + 1}, size_t{45 * 120 + 60}, size_t{89 * 120 + 119}}) {
        EXPECT_EQ(maxColor, maximised[i]) << i;
    }
}

}  // namespace
}  // namespace JUX
