// Helpers of the popups' tests: a popup class that runs a script inside its own modal loop, real clicks
// and key presses, and pictures of a window. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_popups.h"
#include "app/windows/popups/panel_page.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"

namespace vesku::app::test {

inline constexpr UINT kMsgRunScript = WM_APP + 41;
inline constexpr UINT_PTR kScriptTimer = 4141;

// A popup of class Base whose `script` runs once inside its modal loop, after its window is set up; the
// script may go on with Then. Or, instead of a script, a list of `steps`: each runs once the one before has
// returned and everything it queued, input included, has been handled, so a step that clicks a button
// opening a child box, even synchronously, has its successor run inside that box's loop. Every run starts
// at the first step.
template <class Base>
class Scripted : public Base {
public:
    using Base::Base;
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if ((message == WM_TIMER && wParam == kScriptTimer) || message == kMsgRunScript) {
            if (message == WM_TIMER) KillTimer(window, kScriptTimer);
            if (auto step = std::exchange(script, nullptr)) {
                step(*this);
            } else {
                RunNextStep();
            }
            result = 0;
            return true;
        }
        const bool handled = Base::ProcessWindowMessage(window, message, wParam, lParam, result);
        if (message == WM_INITDIALOG) {
            m_nextStep = 0;
            if (script || !steps.empty()) PostMessageW(window, kMsgRunScript, 0, 0);
        }
        return handled;
    }
    // Runs `next` once everything queued so far, input included, has been handled: a timer comes only when
    // no posted message and no input is waiting.
    void Then(std::function<void(Scripted&)> next) {
        script = std::move(next);
        SetTimer(this->m_hWnd, kScriptTimer, 0, nullptr);
    }
    // From inside a step: the same step runs again once everything queued meanwhile was handled (a step
    // that waits for what the loop brings about), and its successor only after that.
    void RepeatThisStep() {
        if (m_nextStep > 0) --m_nextStep;
        Then([](Scripted& self) { self.RunNextStep(); });
    }
    std::function<void(Scripted&)> script;
    std::vector<std::function<void()>> steps;

private:
    // The successor is due before the step runs, so that it also runs inside a loop the step enters.
    void RunNextStep() {
        if (m_nextStep >= steps.size()) return;
        const size_t current = m_nextStep++;
        if (m_nextStep < steps.size()) Then([](Scripted& self) { self.RunNextStep(); });
        steps[current]();
    }
    size_t m_nextStep = 0;
};

inline POINT CentreOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// A real left click at the window's centre (queued: it arrives through the running loop).
inline void Click(HWND window) {
    namespace gui = vesku::platform::gui;
    const POINT at = CentreOf(window);
    gui::InjectMouseMove(at);
    gui::InjectMouseButton(gui::MouseButton::kLeft, true, at);
    gui::InjectMouseButton(gui::MouseButton::kLeft, false, at);
}

inline void PressKey(BYTE key, std::u16string_view text = {}) {
    vesku::platform::gui::InjectKey(key, true, text);
    vesku::platform::gui::InjectKey(key, false);
}

// Writes the screen area around `window` (a margin of `margin` pixels) to <build>/screenshots/popups/`file`.
inline bool SavePicture(HWND window, const std::string& file, int margin = 20) {
    return vesku::test::SaveWindowPicture(window, "popups/" + file, margin);
}

inline std::u16string WindowText(HWND window) {
    char16_t buffer[512] = {};
    GetWindowTextW(window, buffer, 512);
    return buffer;
}

// Skin, classes and catalogue loaded, and a visible main window.
class PopupWindows : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        main_ = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 900, 700});
        SetForegroundWindow(main_);
        vesku::test::PumpMessages();
    }
    HWND main_ = nullptr;
};

// The share list page as a panel sees it: the panel in each slot, and what the panels told it.
struct RecordingPage : IPanelPage {
    struct Closed {
        ISyncPanel* panel;
        bool close;
        bool refresh;
    };
    void OnPanelClosed(ISyncPanel* panel, bool close, bool refresh) override {
        closed.push_back({panel, close, refresh});
    }
    ISyncPanel* PanelInSlot(PanelSlot slot) override {
        const auto it = slots.find(slot);
        return it == slots.end() ? nullptr : it->second;
    }
    void ClearPanelSlot(PanelSlot slot) override { slots.erase(slot); }
    void RecordGuestList(uint64_t shareId, uint32_t tick, bool shared) override {
        guestLists.emplace_back(shareId, shared);
        lastTick = tick;
    }
    void RebuildRow(uint64_t shareId) override { rebuilt.push_back(shareId); }

    std::map<PanelSlot, ISyncPanel*> slots;
    std::vector<Closed> closed;
    std::vector<std::pair<uint64_t, bool>> guestLists;
    uint32_t lastTick = 0;
    std::vector<uint64_t> rebuilt;
};

// One panel of class Panel at a time, kept in its slot of a recording page and opened at (300, 250) over
// the main window of a stand-in application (skin, classes and catalogue loaded).
template <class Panel>
class PagePanelWindows : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        app_.mainWindow = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 900, 700});
        SetSyncUIApp(&app_);
    }
    void TearDown() override {
        panel_.reset();
        vesku::test::PumpMessages();
        SetSyncUIApp(nullptr);
        DataProvider::Instance()->ResetForTesting();
        JUX::test::SkinnedWindows::TearDown();
    }
    // Takes `panel`, puts it in `slot` of the page and creates it modeless over the main window.
    Panel& OpenPanel(std::unique_ptr<Panel> panel, PanelSlot slot) {
        panel_ = std::move(panel);
        page_.slots[slot] = panel_.get();
        panel_->SetAnchor(POINT{300, 250});
        EXPECT_TRUE(panel_->CreateModeless(app_.mainWindow));
        vesku::test::PumpMessages();
        return *panel_;
    }
    // A picture of the open panel, painted afresh, with a margin of 10 px (<build>/screenshots/popups/`file`);
    // then the panel goes.
    void PictureAndClose(const std::string& file) {
        InvalidateRect(panel_->m_hWnd, nullptr, TRUE);
        vesku::test::PumpMessages();
        EXPECT_TRUE(SavePicture(panel_->m_hWnd, file, 10)) << file;
        panel_.reset();
        vesku::test::PumpMessages();
    }

    vesku::test::TestApp app_;
    RecordingPage page_;
    std::unique_ptr<Panel> panel_;
};

}  // namespace vesku::app::test
