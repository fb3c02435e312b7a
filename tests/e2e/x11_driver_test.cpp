// The X driver the walk tool and the tests' users share, against an Xvfb of the test's own: which key
// types a keysym, the text decoded for typing, windows found by name and their properties read.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

#include "tests/e2e/xvfb_runner.h"
#include "tools/x11_driver.h"

namespace vesku::test {
namespace {

namespace x11 = tools::x11;

class X11Driver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.ready()) << "Xvfb did not start";
        m_display = XOpenDisplay(m_server.display().c_str());
        ASSERT_NE(nullptr, m_display);
        ASSERT_TRUE(x11::HasXTest(m_display));
    }
    void TearDown() override {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    KeySym At(KeyCode code, int level) { return XkbKeycodeToKeysym(m_display, code, 0, level); }

    Xvfb m_server;
    ::Display* m_display = nullptr;
};

TEST_F(X11Driver, AKeysymIsTypedAtItsPlainOrShiftedLevel) {
    bool shift = true;
    const KeyCode e = x11::CodeOf(m_display, XK_e, &shift);
    ASSERT_NE(0, e);
    EXPECT_FALSE(shift);
    EXPECT_EQ(static_cast<KeySym>(XK_e), At(e, 0));
    EXPECT_EQ(e, x11::CodeOf(m_display, XK_E, &shift));
    EXPECT_TRUE(shift);
}

// A keysym the key holds beyond its plain and shifted levels (AltGr, another layout) would type the key's plain
// character: it goes on a spare key.
TEST_F(X11Driver, AKeysymBeyondThePlainAndShiftedLevelsGoesOnASpareKey) {
    const KeyCode e = XKeysymToKeycode(m_display, XK_e);
    ASSERT_NE(0, e);
    KeySym levels[4] = {XK_e, XK_E, XK_EuroSign, XK_EuroSign};
    XChangeKeyboardMapping(m_display, e, 4, levels, 1);
    XSync(m_display, False);
    ASSERT_EQ(e, XKeysymToKeycode(m_display, XK_EuroSign));
    ASSERT_EQ(static_cast<KeySym>(XK_e), At(e, 0));

    bool shift = true;
    const KeyCode euro = x11::CodeOf(m_display, XK_EuroSign, &shift);
    ASSERT_NE(0, euro);
    EXPECT_NE(e, euro);
    EXPECT_FALSE(shift);
    EXPECT_EQ(static_cast<KeySym>(XK_EuroSign), At(euro, 0));
    // Asked again, the spare key now holds it.
    EXPECT_EQ(euro, x11::CodeOf(m_display, XK_EuroSign, &shift));
}

TEST_F(X11Driver, TextIsDecodedIntoTheCharactersTyped) {
    struct Case {
        const char* utf8;
        std::vector<char32_t> characters;
    };
    const Case cases[] = {
        {"", {}},
        {"Ab", {U'A', U'b'}},
        {"A\xc3\xb1\xe2\x82\xac", {U'A', U'\u00f1', U'\u20ac'}},
        {"\xf0\x9f\x99\x82.", {U'\U0001F642', U'.'}},
        {"a\xe2\x82", {U'a'}},  // cut off in the middle of a character
        {"\xf0", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.characters, x11::DecodeUtf8(c.utf8)) << c.utf8;
    EXPECT_EQ(static_cast<KeySym>(XK_EuroSign), x11::KeysymOf(U'\u20ac'));
    EXPECT_EQ(static_cast<KeySym>(XK_ntilde), x11::KeysymOf(U'\u00f1'));
    EXPECT_EQ(static_cast<KeySym>(0x0100263A), x11::KeysymOf(U'\u263a'));
}

TEST_F(X11Driver, AWindowIsFoundByItsNameAndItsPropertiesRead) {
    const ::Window root = DefaultRootWindow(m_display);
    const ::Window window = XCreateSimpleWindow(m_display, root, 10, 10, 50, 40, 0, 0, 0);
    const std::string name = "Walked \xc3\xa9";
    XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_NAME", False),
                    XInternAtom(m_display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    const unsigned long pid = 4321;
    XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(m_display, False);

    EXPECT_EQ(window, x11::TopLevelNamed(m_display, name));
    EXPECT_EQ(0u, x11::TopLevelNamed(m_display, "Walked"));
    EXPECT_EQ("4321", x11::Property(m_display, window, "_NET_WM_PID").value_or("none"));
    EXPECT_FALSE(x11::Property(m_display, window, "_VESKU_CONTROLS").has_value());
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
    EXPECT_EQ(0u, x11::TopLevelNamed(m_display, name));
}

TEST_F(X11Driver, TheRootIsCapturedAsRgbRows) {
    int width = 0, height = 0;
    const std::vector<uint8_t> rgb = x11::RootRgb(m_display, &width, &height);
    EXPECT_EQ(1280, width);
    EXPECT_EQ(1024, height);
    EXPECT_EQ(static_cast<size_t>(width) * height * 3, rgb.size());
}

}  // namespace
}  // namespace vesku::test
