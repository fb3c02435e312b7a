// The fixture of the X tests that drive windows as a user would: an Xvfb of the test's own, our
// display stack connected to it and a user (XTest) at it; the display in use before comes back after.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <memory>

#include "platform/gui/window/display.h"
#include "platform/gui/x11/x11_display.h"
#include "tests/e2e/x11_user.h"
#include "tests/e2e/xvfb_runner.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {

// Pumps our messages, each round after the server has handled what we sent, until `done` holds; false when it
// did not within the patience (a generous bound for another process to act, reached only when something is
// broken).
inline bool PumpX11Until(const std::function<bool()>& done, int patienceMs = 15000) {
    for (int waited = 0; waited < patienceMs; waited += 20) {
        platform::gui::SyncX11Display();
        PumpMessages();
        if (done()) return true;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 20);
    }
    return false;
}

class X11UserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.ready()) << "Xvfb did not start";
        m_previous = platform::gui::CurrentDisplay();
        ASSERT_TRUE(platform::gui::StartX11Display(m_server.display().c_str()));
        m_user = std::make_unique<XUser>(m_server.display());
        ASSERT_TRUE(m_user->ready());
    }
    void TearDown() override {
        m_user.reset();
        platform::gui::StopX11Display();
        platform::gui::SetDisplay(m_previous);
    }

    bool PumpUntil(const std::function<bool()>& done, int patienceMs = 15000) { return PumpX11Until(done, patienceMs); }

    Xvfb m_server;
    platform::gui::DisplayRecord m_previous;
    std::unique_ptr<XUser> m_user;
};

}  // namespace vesku::test
