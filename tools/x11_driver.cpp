/*
 * Sends pointer and key events through XTest and reads windows and pixels back, over the
 * connection the caller passes in. MoveTo and Press leave their requests in Xlib's buffer, while
 * Click, Drag, Type and SendEcho end with XSync, which sends them and waits for the server. Typing
 * runs from DecodeUtf8 through KeysymOf and CodeOf to Press, and CodeOf may change the server's
 * keymap on the way. TopLevelNamed reads names through Property, and WritePng takes the bytes and
 * size RootRgb gives.
 */
#include "tools/x11_driver.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "platform/gui/png/png_writer.h"

namespace vesku::tools::x11 {

bool HasXTest(::Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    // The null check comes first, so a failed XOpenDisplay can be passed straight in. The four
    // results are required by the call and not used.
    return display != nullptr && XTestQueryExtension(display, &event, &error, &major, &minor);
}

// Screen -1 means the one the pointer is on. Nothing is flushed here; the caller syncs.
void MoveTo(::Display* display, int x, int y) { XTestFakeMotionEvent(display, -1, x, y, CurrentTime); }

void Click(::Display* display, int button, int x, int y, int times) {
    MoveTo(display, x, y);
    // The server has handled the move before the first press is sent. With times at 0 the call is
    // just a move.
    XSync(display, False);
    for (int i = 0; i < times; ++i) {
        XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
        XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
        XSync(display, False);
    }
}

void Drag(::Display* display, int button, int x0, int y0, int x1, int y1, int steps, int pauseMs) {
    const auto pause = [pauseMs] {
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    };
    MoveTo(display, x0, y0);
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
    XSync(display, False);
    for (int i = 1; i <= steps; ++i) {
        pause();
        // Multiplying before dividing makes the last step land exactly on x1, y1. From 10 to 20 in
        // 4 steps, x goes 12, 15, 17, 20.
        MoveTo(display, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
        XSync(display, False);
    }
    pause();
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
    XSync(display, False);
}

std::vector<char32_t> DecodeUtf8(std::string_view utf8) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        // i + extra is the index of the sequence's last byte, so the reads below stay inside the
        // text.
        if (i + static_cast<size_t>(extra) >= utf8.size()) break;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 further bytes.
        // For E2 82 AC, 2 grows to 0x82 and then to 0x20AC.
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

KeySym KeysymOf(char32_t character) {
    // The euro has a keysym of its own that keymaps carry; the Unicode keysym would need a spare key.
    if (character == U'\u20AC') return XK_EuroSign;
    // Latin-1 characters are their own keysyms; others take the Unicode range, so U+0416 becomes
    // 0x01000416.
    return character < 0x100 ? static_cast<KeySym>(character) : 0x01000000 + static_cast<KeySym>(character);
}

KeyCode CodeOf(::Display* display, KeySym keysym, bool* shift) {
    *shift = false;
    const KeyCode code = XKeysymToKeycode(display, keysym);
    if (code != 0) {
        // Levels 0 and 1 of the first group are what a plain and a shifted press type. On a usual
        // Latin keymap, A is found at level 1 and sets shift.
        const bool plain = XkbKeycodeToKeysym(display, code, 0, 0) == keysym;
        const bool shifted = !plain && XkbKeycodeToKeysym(display, code, 0, 1) == keysym;
        // A keysym only another level or group reaches (AltGr, a second layout) would type the plain one.
        if (plain || shifted) {
            *shift = shifted;
            return code;
        }
    }
    int low = 0, high = 0;
    XDisplayKeycodes(display, &low, &high);
    for (int candidate = high; candidate >= low; --candidate) {
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(candidate), 1, &perCode);
        bool empty = true;
        // A keycode is spare when none of its levels holds a symbol; one that is partly used is
        // left alone.
        for (int i = 0; syms != nullptr && i < perCode; ++i) empty = empty && syms[i] == NoSymbol;
        if (syms != nullptr) XFree(syms);
        if (!empty) continue;
        // The keysym goes on both levels, so shift can stay false. The change holds for the whole
        // server and is not undone here.
        KeySym both[2] = {keysym, keysym};
        XChangeKeyboardMapping(display, candidate, 2, both, 1);
        XSync(display, False);
        return static_cast<KeyCode>(candidate);
    }
    return 0;
}

void Press(::Display* display, KeyCode code, bool down) {
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
}

bool Type(::Display* display, std::string_view utf8) {
    const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
    bool typed = true;
    for (char32_t c : DecodeUtf8(utf8)) {
        bool shift = false;
        const KeyCode code = CodeOf(display, KeysymOf(c), &shift);
        if (code == 0) {
            typed = false;
            // Leaves the loop instead of returning, so that the XSync below still sends the keys
            // already queued.
            break;
        }
        // Shift goes down before the key and up after it, around this one character, so the next
        // starts unshifted.
        if (shift) Press(display, shiftCode, true);
        Press(display, code, true);
        Press(display, code, false);
        if (shift) Press(display, shiftCode, false);
    }
    XSync(display, False);
    return typed;
}

std::optional<std::string> Property(::Display* display, ::Window window, const char* name, size_t maxBytes) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, hence the division by 4. A longer property is cut at
    // maxBytes.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, static_cast<long>(maxBytes / 4),
                           False, AnyPropertyType, &type, &format, &items, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::string value;
    if (format == 8) {
        value.assign(reinterpret_cast<char*>(data), items);
    } else if (format == 32 && items > 0) {
        // Xlib hands 32-bit items over as longs, which are 8 bytes wide on 64-bit Linux, so
        // reading them as uint32_t would be wrong for later items.
        value = std::to_string(*reinterpret_cast<unsigned long*>(data));
    }
    XFree(data);
    return value;
}

void SendEcho(::Display* display, ::Window window, long value) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_VESKU_ECHO", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = value;
    // With an empty event mask the server sends the event to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

::Window TopLevelNamed(::Display* display, const std::string& name) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        // A child without the property gives nullopt, which equals no name. Only direct children
        // of the root are looked at.
        if (Property(display, children[i], "_NET_WM_NAME", 1024) == name) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

std::vector<uint8_t> RootRgb(::Display* display, int* width, int* height) {
    *width = DisplayWidth(display, DefaultScreen(display));
    *height = DisplayHeight(display, DefaultScreen(display));
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(*width),
                              static_cast<unsigned>(*height), AllPlanes, ZPixmap);
    // The width and height are already set when the result is empty, so callers must test the
    // bytes.
    if (image == nullptr) return {};
    std::vector<uint8_t> rgb(static_cast<size_t>(*width) * *height * 3);
    for (int y = 0; y < *height; ++y) {
        for (int x = 0; x < *width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            uint8_t* out = &rgb[(static_cast<size_t>(y) * *width + x) * 3];
            // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x112233
            // gives 11, 22, 33 in hex.
            out[0] = static_cast<uint8_t>(pixel >> 16);
            out[1] = static_cast<uint8_t>(pixel >> 8);
            out[2] = static_cast<uint8_t>(pixel);
        }
    }
    XDestroyImage(image);
    return rgb;
}

bool WritePng(const std::filesystem::path& file, const std::vector<uint8_t>& rgb, int width, int height) {
    return platform::gui::WritePngRows(file, width, height, platform::gui::PngRows::kRgb, rgb);
}

}  // namespace vesku::tools::x11
