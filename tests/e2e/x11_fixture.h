// The fixture of the X tests that drive windows as a user would: an Xvfb of the test's own, our
// display stack connected to it and a user (XTest) at it; the display in use before comes back after.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/gui/window/display.h"
#include "platform/gui/x11/x11_display.h"
#include "tests/e2e/x11_user.h"
#include "tests/e2e/xvfb_runner.h"

namespace vesku::test {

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

    Xvfb m_server;
    platform::gui::DisplayRecord m_previous;
    std::unique_ptr<XUser> m_user;
};

}  // namespace vesku::test
