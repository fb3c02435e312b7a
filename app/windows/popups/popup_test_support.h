// Helpers of the popups' tests: a popup class that runs a script inside its own modal loop, real clicks
// and key presses, and pictures of a window. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
// script may go on with Then.
template <class Base>
class Scripted : public Base {
public:
    using Base::Base;
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (message == WM_TIMER && wParam == kScriptTimer) {
            KillTimer(window, kScriptTimer);
            if (auto step = std::exchange(script, nullptr)) step(*this);
            result = 0;
            return true;
        }
        if (message == kMsgRunScript) {
            if (auto step = std::exchange(script, nullptr)) step(*this);
            result = 0;
            return true;
        }
        const bool handled = Base::ProcessWindowMessage(window, message, wParam, lParam, result);
        if (message == WM_INITDIALOG && script) PostMessageW(window, kMsgRunScript, 0, 0);
        return handled;
    }
    // Runs `next` once everything queued so far, input included, has been handled: a timer comes only when
    // no posted message and no input is waiting.
    void Then(std::function<void(Scripted&)> next) {
        script = std::move(next);
        SetTimer(this->m_hWnd, kScriptTimer, 0, nullptr);
    }
    std::function<void(Scripted&)> script;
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
    RECT r{};
    GetWindowRect(window, &r);
    const RECT area{r.left - margin, r.top - margin, r.right + margin, r.bottom + margin};
    const auto image = vesku::platform::gui::ComposeArea(area, nullptr);
    if (image.width <= 0) return false;
    std::vector<uint8_t> rgb;
    rgb.reserve(image.pixels.size() * 3);
    for (uint32_t p : image.pixels) {
        rgb.insert(rgb.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
    }
    return vesku::test::WritePng(vesku::test::ScreenshotPath("popups/" + file), image.width, image.height, rgb);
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

}  // namespace vesku::app::test
