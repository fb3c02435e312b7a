// A user at an X server, for end-to-end tests: its own connection drives the pointer and keyboard
// through XTest (tools/x11_driver.h, which vesku-walk drives the program with), and plays the other
// clients (a window of another process, a window manager's requests and properties).
//
// Threads: one test thread drives it. Include it after the test framework's headers (Xlib's macros).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/window/window_types.h"
#include "tools/x11_driver.h"

namespace vesku::test {

class XUser {
public:
    explicit XUser(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        if (m_display != nullptr && !tools::x11::HasXTest(m_display)) {
            XCloseDisplay(m_display);
            m_display = nullptr;
        }
        if (m_display != nullptr) m_root = DefaultRootWindow(m_display);
    }
    ~XUser() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    XUser(const XUser&) = delete;
    XUser& operator=(const XUser&) = delete;

    bool ready() const { return m_display != nullptr; }
    ::Display* get() const { return m_display; }
    // Waits until the server has handled everything this user did.
    void Sync() { XSync(m_display, False); }

    // ---- Pointer and keyboard (XTest) ----

    void MoveTo(int x, int y) { tools::x11::MoveTo(m_display, x, y); }
    void Button(int button, bool down) { XTestFakeButtonEvent(m_display, static_cast<unsigned>(button), down, 0); }
    void Click(int button, int x, int y) { tools::x11::Click(m_display, button, x, y); }
    // Press at `from`, `steps` moves to `to`, release there.
    void Drag(int button, POINT from, POINT to, int steps) {
        tools::x11::Drag(m_display, button, from.x, from.y, to.x, to.y, steps, 0);
    }
    void Key(KeySym keysym, bool down) {
        bool shift = false;
        tools::x11::Press(m_display, tools::x11::CodeOf(m_display, keysym, &shift), down);
    }
    // Types UTF-8 text, a key (with Shift where the keymap needs it) per character.
    void Type(std::string_view utf8) { tools::x11::Type(m_display, utf8); }

    // ---- Another client's window ----

    // Maps a window of "process" pid at rect (screen coordinates) above everything.
    uint32_t OpenWindow(RECT rect, unsigned long pid) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x202020;
        const ::Window window =
            XCreateWindow(m_display, m_root, rect.left, rect.top, static_cast<unsigned>(rect.right - rect.left),
                          static_cast<unsigned>(rect.bottom - rect.top), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
        XChangeProperty(m_display, window, Intern("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(m_display, window);
        XSync(m_display, False);
        return static_cast<uint32_t>(window);
    }
    void Focus(uint32_t window) { XSetInputFocus(m_display, window, RevertToPointerRoot, CurrentTime); }
    void CloseWindow(uint32_t window) {
        XDestroyWindow(m_display, window);
        XSync(m_display, False);
    }
    uint32_t FocusedWindow() {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return static_cast<uint32_t>(focus);
    }

    // ---- What a window manager does ----

    void SetActiveWindowProperty(uint32_t window) {
        const unsigned long value = window;
        XChangeProperty(m_display, m_root, Intern("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    void DeleteActiveWindowProperty() { XDeleteProperty(m_display, m_root, Intern("_NET_ACTIVE_WINDOW")); }
    // Says (or stops saying) that activation requests go through the manager, and listens for them.
    void AdvertiseActiveWindow(bool on) {
        if (on) {
            const unsigned long supported = Intern("_NET_ACTIVE_WINDOW");
            XChangeProperty(m_display, m_root, Intern("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&supported), 1);
            XSelectInput(m_display, m_root, SubstructureNotifyMask);
        } else {
            XDeleteProperty(m_display, m_root, Intern("_NET_SUPPORTED"));
            XSelectInput(m_display, m_root, 0);
        }
        XSync(m_display, False);
    }
    // The window of the last activation request sent to the manager (0: none came).
    uint32_t ActivationRequested() {
        XSync(m_display, False);
        uint32_t window = 0;
        XEvent event;
        while (XCheckTypedEvent(m_display, ClientMessage, &event)) {
            if (event.xclient.message_type == Intern("_NET_ACTIVE_WINDOW")) window = event.xclient.window;
        }
        return window;
    }
    void SendDeleteWindow(uint32_t window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = Intern("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(Intern("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, window, False, NoEventMask, &event);
    }
    void MoveResize(uint32_t window, RECT rect) {
        XMoveResizeWindow(m_display, window, rect.left, rect.top, static_cast<unsigned>(rect.right - rect.left),
                          static_cast<unsigned>(rect.bottom - rect.top));
    }
    void SetWmState(uint32_t window, long state) {
        const long values[2] = {state, 0};
        XChangeProperty(m_display, window, Intern("WM_STATE"), Intern("WM_STATE"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values), 2);
    }
    RECT Geometry(uint32_t window) {
        ::Window root = 0, child = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(m_display, window, &root, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(m_display, window, m_root, 0, 0, &x, &y, &child);
        return RECT{x, y, x + static_cast<int>(width), y + static_cast<int>(height)};
    }

    // The root's pixels as 8-bit RGB rows.
    std::vector<uint8_t> RootPixels(int* width, int* height) { return tools::x11::RootRgb(m_display, width, height); }

private:
    ::Atom Intern(const char* name) { return XInternAtom(m_display, name, False); }

    ::Display* m_display;
    ::Window m_root = 0;
};

}  // namespace vesku::test
