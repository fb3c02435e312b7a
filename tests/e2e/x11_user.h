// A user at an X server, for end-to-end tests: its own connection drives the pointer and keyboard
// through XTest, and plays the other clients (a window of another process, a window manager's
// requests and properties). Keys the server's keymap lacks are put on a spare keycode first, as a
// keyboard layout would have them.
//
// Threads: one test thread drives it. Include it after the test framework's headers (Xlib's macros).
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/window/window_types.h"

namespace vesku::test {

class XUser {
public:
    explicit XUser(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        int event = 0, error = 0, major = 0, minor = 0;
        if (m_display != nullptr && !XTestQueryExtension(m_display, &event, &error, &major, &minor)) {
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

    void MoveTo(int x, int y) { XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime); }
    void Button(int button, bool down) { XTestFakeButtonEvent(m_display, static_cast<unsigned>(button), down, 0); }
    void Click(int button, int x, int y) {
        MoveTo(x, y);
        Button(button, true);
        Button(button, false);
    }
    // Press at `from`, `steps` moves to `to`, release there.
    void Drag(int button, POINT from, POINT to, int steps) {
        MoveTo(from.x, from.y);
        Button(button, true);
        for (int i = 1; i <= steps; ++i) {
            MoveTo(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
        }
        Button(button, false);
    }
    void Key(KeySym keysym, bool down) {
        bool shift = false;
        const KeyCode code = CodeOf(keysym, &shift);
        XTestFakeKeyEvent(m_display, code, down, 0);
    }
    // Types UTF-8 text, a key (with Shift where the keymap needs it) per character.
    void Type(std::string_view utf8) {
        for (char32_t c : Decode(utf8)) {
            const KeySym keysym = c == U'\u20AC' ? XK_EuroSign : c < 0x100 ? c : 0x01000000 + c;
            bool shift = false;
            const KeyCode code = CodeOf(keysym, &shift);
            const KeyCode shiftCode = XKeysymToKeycode(m_display, XK_Shift_L);
            if (shift) XTestFakeKeyEvent(m_display, shiftCode, True, 0);
            XTestFakeKeyEvent(m_display, code, True, 0);
            XTestFakeKeyEvent(m_display, code, False, 0);
            if (shift) XTestFakeKeyEvent(m_display, shiftCode, False, 0);
        }
    }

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
    std::vector<uint8_t> RootPixels(int* width, int* height) {
        *width = DisplayWidth(m_display, DefaultScreen(m_display));
        *height = DisplayHeight(m_display, DefaultScreen(m_display));
        std::vector<uint8_t> rgb(static_cast<size_t>(*width) * *height * 3);
        XImage* image = XGetImage(m_display, m_root, 0, 0, static_cast<unsigned>(*width),
                                  static_cast<unsigned>(*height), AllPlanes, ZPixmap);
        if (image == nullptr) return {};
        for (int y = 0; y < *height; ++y) {
            for (int x = 0; x < *width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                uint8_t* out = &rgb[(static_cast<size_t>(y) * *width + x) * 3];
                out[0] = static_cast<uint8_t>(pixel >> 16);
                out[1] = static_cast<uint8_t>(pixel >> 8);
                out[2] = static_cast<uint8_t>(pixel);
            }
        }
        XDestroyImage(image);
        return rgb;
    }

private:
    ::Atom Intern(const char* name) { return XInternAtom(m_display, name, False); }

    static std::vector<char32_t> Decode(std::string_view utf8) {
        std::vector<char32_t> out;
        for (size_t i = 0; i < utf8.size();) {
            const auto b = static_cast<unsigned char>(utf8[i]);
            const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
            char32_t c = extra == 0 ? b : b & (0x3F >> extra);
            for (int k = 1; k <= extra && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
            out.push_back(c);
            i += static_cast<size_t>(extra) + 1;
        }
        return out;
    }

    // The keycode that types keysym (shift: at the shifted level); a spare keycode takes keysyms the
    // keymap lacks.
    KeyCode CodeOf(KeySym keysym, bool* shift) {
        KeyCode code = XKeysymToKeycode(m_display, keysym);
        if (code != 0) {
            *shift = XkbKeycodeToKeysym(m_display, code, 0, 0) != keysym &&
                     XkbKeycodeToKeysym(m_display, code, 0, 1) == keysym;
            return code;
        }
        int low = 0, high = 0;
        XDisplayKeycodes(m_display, &low, &high);
        for (int candidate = high; candidate >= low; --candidate) {
            int perCode = 0;
            KeySym* syms = XGetKeyboardMapping(m_display, static_cast<KeyCode>(candidate), 1, &perCode);
            bool empty = true;
            for (int i = 0; i < perCode; ++i) empty = empty && syms[i] == NoSymbol;
            if (syms != nullptr) XFree(syms);
            if (!empty) continue;
            KeySym both[2] = {keysym, keysym};
            XChangeKeyboardMapping(m_display, candidate, 2, both, 1);
            XSync(m_display, False);
            *shift = false;
            return static_cast<KeyCode>(candidate);
        }
        return 0;
    }

    ::Display* m_display;
    ::Window m_root = 0;
};

}  // namespace vesku::test
