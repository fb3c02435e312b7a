// Stacked window subclassing: order of the layers, leaving in any order, calling the layers below,
// someone else's procedure in front, and the window going while layers are attached.
#include "ui/toolkit/dialogs/window_subclass.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"

namespace JUX {
namespace {

using vesku::test::CreateTestWindow;

// Layers and window record this message alone, so other window traffic leaves no letters in the
// trace.
constexpr UINT kProbe = WM_APP + 3;

// Appends its letter to a shared trace for kProbe; consumes it when told to, or answers with what
// the layers below answer plus its own weight.
class Layer : public CWindowSubclass {
public:
    // The trace is borrowed and has to outlive the probes; null will do as long as no probe is
    // sent.
    Layer(char letter, std::string* trace) : m_letter(letter), m_trace(trace) {}
    bool consume = false;
    bool callBelow = false;
    int gone = 0;

protected:
    bool ProcessSubclassMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (message != kProbe) return false;
        // The letter is written before the lower layers are called, so the trace shows the order
        // of entry.
        m_trace->push_back(m_letter);
        // This choice comes before consume. Returning true ends the outer walk, as the lower
        // layers have already run inside CallNextProc.
        if (callBelow) {
            result = CallNextProc(message, wParam, lParam) + 100;
            return true;
        }
        if (consume) result = 7;
        return consume;
    }
    void OnSubclassedWindowGone(HWND) override { ++gone; }

private:
    char m_letter;
    std::string* m_trace;
};

// A real window whose own handler ends the trace with 'w'. The handler captures this object's
// address, so the object must stay where it was built.
struct Probed {
    // Declared before the window so that it is already constructed when creation starts sending
    // messages to the handler.
    std::string trace;
    HWND window =
        CreateTestWindow(0, WS_POPUP, nullptr, [this](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (m != kProbe) return std::nullopt;
            trace.push_back('w');
            // The base answer that the layers' results build on.
            return 1;
        });
    ~Probed() {
        if (IsWindow(window)) DestroyWindow(window);
    }
    std::string Probe() {
        // Clearing first limits the answer to this probe; the send returns after the whole chain
        // has run.
        trace.clear();
        SendMessageW(window, kProbe, 0, 0);
        return trace;
    }
};

TEST(WindowSubclass, LayersRunNewestFirstAndLeaveInAnyOrder) {
    Probed probed;
    const LONG_PTR own = GetWindowLongPtrW(probed.window, GWLP_WNDPROC);
    // Declared after the window's owner, so the layers are destroyed first, while the window still
    // exists.
    Layer a('a', &probed.trace), b('b', &probed.trace), c('c', &probed.trace);
    ASSERT_TRUE(a.SubclassWindow(probed.window));
    ASSERT_TRUE(b.SubclassWindow(probed.window));
    ASSERT_TRUE(c.SubclassWindow(probed.window));
    EXPECT_FALSE(b.SubclassWindow(probed.window));  // an object holds one window
    EXPECT_EQ("cbaw", probed.Probe());
    b.consume = true;
    EXPECT_EQ("cb", probed.Probe());
    // The 7 is b's answer; neither a nor the window is asked.
    EXPECT_EQ(7, SendMessageW(probed.window, kProbe, 0, 0));
    b.consume = false;
    EXPECT_TRUE(b.UnsubclassWindow());  // from the middle
    EXPECT_EQ("caw", probed.Probe());
    EXPECT_TRUE(c.UnsubclassWindow());
    EXPECT_TRUE(a.UnsubclassWindow());
    // The first call cleared the handle, so a second one has nothing to leave.
    EXPECT_FALSE(a.UnsubclassWindow());
    EXPECT_EQ(own, GetWindowLongPtrW(probed.window, GWLP_WNDPROC));  // the window's own procedure is back
    EXPECT_EQ("w", probed.Probe());
}

TEST(WindowSubclass, ALayerCanWorkOnTheAnswerOfTheLayersBelow) {
    Probed probed;
    Layer a('a', &probed.trace), b('b', &probed.trace);
    a.SubclassWindow(probed.window);
    b.SubclassWindow(probed.window);
    b.callBelow = true;
    // The window answers 1, a lets the message pass, and b adds 100. In the trace each letter
    // appears once, so a does not run a second time after b's nested call.
    EXPECT_EQ(101, SendMessageW(probed.window, kProbe, 0, 0));
    EXPECT_EQ("baw", probed.trace);
}

TEST(WindowSubclass, AProcedureSetInFrontOfTheLayersKeepsThemReachable) {
    Probed probed;
    Layer a('a', &probed.trace);
    a.SubclassWindow(probed.window);
    // The lambda must capture nothing to convert to a plain window procedure, so the procedure it
    // forwards to is kept in a static.
    static WNDPROC below = nullptr;
    below = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(probed.window, GWLP_WNDPROC));
    SetWindowLongPtrW(probed.window, GWLP_WNDPROC,
                      reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
                          return CallWindowProcW(below, w, m, wp, lp);
                      }));
    const LONG_PTR foreign = GetWindowLongPtrW(probed.window, GWLP_WNDPROC);
    // The foreign procedure is the current one, so the record stays with an empty stack and the
    // next probe passes through it to the window.
    a.UnsubclassWindow();
    EXPECT_EQ(foreign, GetWindowLongPtrW(probed.window, GWLP_WNDPROC));  // not pulled from under it
    EXPECT_EQ("w", probed.Probe());
    Layer b('b', &probed.trace);
    // This joins the kept record without touching the window's procedure; the foreign one still
    // leads to b.
    b.SubclassWindow(probed.window);
    EXPECT_EQ("bw", probed.Probe());
}

TEST(WindowSubclass, TheWindowGoingReleasesEveryLayer) {
    // The layers are declared outside the block so that they outlive the window. No probe is sent
    // here, so a null trace is enough.
    Layer a('a', nullptr), b('b', nullptr);
    {
        Probed probed;
        a.SubclassWindow(probed.window);
        b.SubclassWindow(probed.window);
    }
    EXPECT_EQ(nullptr, a.m_hWnd);
    EXPECT_EQ(nullptr, b.m_hWnd);
    EXPECT_EQ(1, a.gone);
    EXPECT_EQ(1, b.gone);
    // The handle was already cleared when the window went, so there is nothing left to leave.
    EXPECT_FALSE(a.UnsubclassWindow());
    EXPECT_FALSE(a.SubclassWindow(nullptr));
}

TEST(WindowSubclass, ADestroyedLayerLeavesItsWindow) {
    Probed probed;
    Layer a('a', &probed.trace);
    a.SubclassWindow(probed.window);
    {
        // The inner block ends b's life while it is still attached; its destructor takes it off
        // the top of the stack, and a stays.
        Layer b('b', &probed.trace);
        b.SubclassWindow(probed.window);
        EXPECT_EQ("baw", probed.Probe());
    }
    EXPECT_EQ("aw", probed.Probe());
}

}  // namespace
}  // namespace JUX
