// The X input path: pointer and keyboard events of our X windows become input of the process-wide
// input state (input.h), from which they are routed to the target window's thread as injected input
// is; focus changes become activation; capture grabs the pointer, SetCursor shows a cursor-font
// shape and SetForegroundWindow asks the window manager (or, without one, sets the X focus).
//
// - Pointer: buttons 1-3 press and release, 4 and 5 turn the wheel; motion is compressed to the
//   newest position of a run; entering one of our windows moves the pointer there, leaving for a
//   window not ours leaves our windows (hover tracking hears it).
// - Keys: the key's unshifted keysym gives the virtual key by one table (a key the table does not
//   know that types a character is VK_PACKET); its text comes from the input context when an input
//   method opened, else from the keysym; the X keycode less 8 is the scan code. Auto-repeat is
//   detectable, so a held key repeats as presses with the previous-state bit.
// - Focus: after each pump that saw a focus event, the window manager's _NET_ACTIVE_WINDOW (or,
//   without one, the X input focus) decides: one of ours while the application is inactive
//   activates it; another client's window activates a foreign window with its _NET_WM_PID (else
//   kUnknownProcess) and its geometry. It stays at the bottom of our z-order: X alone knows what
//   covers what, and it sends us only the points that reach our windows.
// Everything runs on the GUI thread; hooks called on other threads do nothing.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include <atomic>
#include <map>
#include <string>

#include "platform/gui/window/input.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/gui/x11/x11_internal.h"
#include "platform/process/thread.h"
#include "platform/text/text.h"

namespace vesku::platform::gui {
namespace {

using detail::X11WindowFromXid;
using detail::X11Windows;

// The process id of a foreign window whose client did not say (no _NET_WM_PID): no process's.
constexpr DWORD kUnknownProcess = 0xFFFFFFFFu;

struct KeyEntry {
    KeySym keysym;
    BYTE vk;
    bool extended;
};

// Keys by unshifted keysym; letters, digits and the punctuation keys are computed below.
constexpr KeyEntry kKeys[] = {
    {XK_BackSpace, VK_BACK, false},
    {XK_Tab, VK_TAB, false},
    {XK_ISO_Left_Tab, VK_TAB, false},
    {XK_Return, VK_RETURN, false},
    {XK_KP_Enter, VK_RETURN, true},
    {XK_Escape, VK_ESCAPE, false},
    {XK_space, VK_SPACE, false},
    {XK_Delete, VK_DELETE, true},
    {XK_Insert, VK_INSERT, true},
    {XK_Home, VK_HOME, true},
    {XK_End, VK_END, true},
    {XK_Prior, VK_PRIOR, true},
    {XK_Next, VK_NEXT, true},
    {XK_Left, VK_LEFT, true},
    {XK_Up, VK_UP, true},
    {XK_Right, VK_RIGHT, true},
    {XK_Down, VK_DOWN, true},
    {XK_KP_Home, VK_HOME, false},
    {XK_KP_End, VK_END, false},
    {XK_KP_Prior, VK_PRIOR, false},
    {XK_KP_Next, VK_NEXT, false},
    {XK_KP_Left, VK_LEFT, false},
    {XK_KP_Up, VK_UP, false},
    {XK_KP_Right, VK_RIGHT, false},
    {XK_KP_Down, VK_DOWN, false},
    {XK_KP_Insert, VK_INSERT, false},
    {XK_KP_Delete, VK_DELETE, false},
    {XK_Shift_L, VK_SHIFT, false},
    {XK_Shift_R, VK_SHIFT, false},
    {XK_Control_L, VK_CONTROL, false},
    {XK_Control_R, VK_CONTROL, true},
    {XK_Alt_L, VK_MENU, false},
    {XK_Alt_R, VK_MENU, true},
    {XK_Meta_L, VK_MENU, false},
    {XK_Caps_Lock, VK_CAPITAL, false},
    {XK_Menu, 0x5D, true},
    {XK_Super_L, 0x5B, true},
    {XK_Super_R, 0x5C, true},
    {XK_Pause, 0x13, false},
    {XK_Print, 0x2C, true},
    {XK_Num_Lock, 0x90, true},
    {XK_Scroll_Lock, 0x91, false},
    {XK_KP_Multiply, 0x6A, false},
    {XK_KP_Add, 0x6B, false},
    {XK_KP_Subtract, 0x6D, false},
    {XK_KP_Decimal, 0x6E, false},
    {XK_KP_Divide, 0x6F, true},
    {XK_semicolon, 0xBA, false},
    {XK_equal, 0xBB, false},
    {XK_comma, 0xBC, false},
    {XK_minus, 0xBD, false},
    {XK_period, 0xBE, false},
    {XK_slash, 0xBF, false},
    {XK_grave, 0xC0, false},
    {XK_bracketleft, 0xDB, false},
    {XK_backslash, 0xDC, false},
    {XK_bracketright, 0xDD, false},
    {XK_apostrophe, 0xDE, false},
    {XK_less, 0xE2, false},
};

// The character a keysym types without an input method (0: none).
char32_t KeysymCharacter(KeySym keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return static_cast<char32_t>(keysym);
    if (keysym >= 0x01000000 && keysym <= 0x0110FFFF) return static_cast<char32_t>(keysym - 0x01000000);
    if (keysym == XK_EuroSign) return U'\u20AC';
    switch (keysym) {
        case XK_BackSpace:
            return U'\b';
        case XK_Tab:
            return U'\t';
        case XK_Return:
        case XK_KP_Enter:
            return U'\r';
        case XK_Escape:
            return U'\x1B';
        default:
            return 0;
    }
}

KeyEntry KeyOf(KeySym keysym) {
    if (keysym >= XK_a && keysym <= XK_z) return {keysym, static_cast<BYTE>('A' + (keysym - XK_a)), false};
    if (keysym >= XK_A && keysym <= XK_Z) return {keysym, static_cast<BYTE>(keysym), false};
    if (keysym >= XK_0 && keysym <= XK_9) return {keysym, static_cast<BYTE>(keysym), false};
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return {keysym, static_cast<BYTE>(0x60 + (keysym - XK_KP_0)), false};
    if (keysym >= XK_F1 && keysym <= XK_F24) return {keysym, static_cast<BYTE>(VK_F1 + (keysym - XK_F1)), false};
    for (const KeyEntry& entry : kKeys) {
        if (entry.keysym == keysym) return entry;
    }
    // A key that types a character the table does not name (a letter of another alphabet).
    return {keysym, static_cast<BYTE>(KeysymCharacter(keysym) != 0 ? VK_PACKET : 0), false};
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

std::u16string FromUtf8(const char* data, int size) {
    if (size <= 0) return {};
    const int units = MultiByteToWideChar(65001, 0, data, size, nullptr, 0);
    std::u16string out(static_cast<size_t>(std::max(units, 0)), u'\0');
    MultiByteToWideChar(65001, 0, data, size, out.data(), units);
    return out;
}

// Our cursor ids to cursor-font shapes.
unsigned ShapeOf(HCURSOR cursor) {
    switch (reinterpret_cast<uintptr_t>(cursor)) {
        case 32513:
            return XC_xterm;
        case 32514:
            return XC_watch;
        case 32515:
            return XC_crosshair;
        case 32642:
            return XC_bottom_right_corner;
        case 32643:
            return XC_bottom_left_corner;
        case 32644:
            return XC_sb_h_double_arrow;
        case 32645:
            return XC_sb_v_double_arrow;
        case 32646:
            return XC_fleur;
        case 32648:
            return XC_circle;
        case 32649:
            return XC_hand2;
        default:
            return XC_left_ptr;
    }
}

class XInput {
public:
    explicit XInput(::Display* display) : m_display(display), m_root(DefaultRootWindow(display)) {
        m_thread = GetCurrentThreadId();
        m_netActive = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        m_netPid = XInternAtom(display, "_NET_WM_PID", False);
        m_netSupported = XInternAtom(display, "_NET_SUPPORTED", False);
        XkbSetDetectableAutoRepeat(display, True, nullptr);
        XSetLocaleModifiers("");
        m_im = XOpenIM(display, nullptr, nullptr, nullptr);
        // The window manager's active window is a property of the root.
        XWindowAttributes root{};
        XGetWindowAttributes(display, m_root, &root);
        XSelectInput(display, m_root, root.your_event_mask | PropertyChangeMask);
    }

    bool onGuiThread() const { return GetCurrentThreadId() == m_thread; }

    void Stop(bool lost) {
        if (!lost) {
            for (auto& [xid, ic] : m_ics) XDestroyIC(ic);
            if (m_im != nullptr) XCloseIM(m_im);
            for (auto& [shape, cursor] : m_cursors) XFreeCursor(m_display, cursor);
        }
        for (auto& [xid, foreign] : m_foreign) DestroyForeignWindow(foreign);
    }

    void WindowGone(uint32_t xid) {
        auto ic = m_ics.find(xid);
        if (ic != m_ics.end()) {
            XDestroyIC(ic->second);
            m_ics.erase(ic);
        }
        m_shapes.erase(xid);
    }

    void Button(const XButtonEvent& event) {
        if (X11WindowFromXid(static_cast<uint32_t>(event.window)) == nullptr) return;
        const POINT point{event.x_root, event.y_root};
        const bool down = event.type == ButtonPress;
        switch (event.button) {
            case Button1:
                InjectMouseButton(MouseButton::kLeft, down, point);
                break;
            case Button2:
                InjectMouseButton(MouseButton::kMiddle, down, point);
                break;
            case Button3:
                InjectMouseButton(MouseButton::kRight, down, point);
                break;
            case Button4:
            case Button5:
                if (down) InjectMouseWheel(event.button == Button4 ? WHEEL_DELTA : -WHEEL_DELTA, point);
                break;
            default:
                break;
        }
    }

    void Motion(const XMotionEvent& first) {
        XMotionEvent event = first;
        // A run of motion is handled as its newest position.
        XEvent next;
        while (XEventsQueued(m_display, QueuedAlready) > 0) {
            XPeekEvent(m_display, &next);
            if (next.type != MotionNotify || next.xmotion.window != event.window) break;
            XNextEvent(m_display, &next);
            event = next.xmotion;
        }
        if (X11WindowFromXid(static_cast<uint32_t>(event.window)) == nullptr) return;
        InjectMouseMove(POINT{event.x_root, event.y_root});
    }

    void Crossing(const XCrossingEvent& event) {
        if (event.mode != NotifyNormal || X11WindowFromXid(static_cast<uint32_t>(event.window)) == nullptr) return;
        const POINT point{event.x_root, event.y_root};
        if (event.type == EnterNotify) {
            InjectMouseMove(point);
        } else if (event.detail != NotifyInferior) {
            detail::InjectMouseLeft(point);
        }
    }

    void Key(const XKeyEvent& original) {
        if (X11WindowFromXid(static_cast<uint32_t>(original.window)) == nullptr) return;
        XKeyEvent event = original;
        const bool down = event.type == KeyPress;
        const KeyEntry key = KeyOf(XLookupKeysym(&event, 0));
        std::u16string text;
        if (down) text = TextOf(event);
        BYTE vk = key.vk;
        if (vk == 0) {
            if (text.empty()) return;
            vk = VK_PACKET;
        }
        const BYTE scan = event.keycode >= 8 && event.keycode - 8 < 0x80 ? static_cast<BYTE>(event.keycode - 8) : 0;
        InjectKey(vk, down, text, scan, key.extended);
    }

    void Pass() {
        if (!m_focusChanged) return;
        m_focusChanged = false;
        SettleFocus();
    }

    void FocusChanged() { m_focusChanged = true; }

    void Capture(HWND captor) {
        if (captor != nullptr) {
            const uint32_t xid = X11WindowOf(GetAncestor(captor, GA_ROOT));
            if (xid == 0) return;
            const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
            m_grabbed = XGrabPointer(m_display, xid, False, mask, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) ==
                        GrabSuccess;
        } else if (m_grabbed) {
            XUngrabPointer(m_display, CurrentTime);
            m_grabbed = false;
        }
        XFlush(m_display);
    }

    void Cursor(HCURSOR cursor) {
        const unsigned shape = ShapeOf(cursor);
        auto& made = m_cursors[shape];
        if (made == 0) made = XCreateFontCursor(m_display, shape);
        bool defined = false;
        for (uint32_t xid : X11Windows()) {
            auto it = m_shapes.find(xid);
            if (it != m_shapes.end() && it->second == shape) continue;
            XDefineCursor(m_display, xid, made);
            m_shapes[xid] = shape;
            defined = true;
        }
        if (defined) XFlush(m_display);
    }

    int ShapeShownBy(uint32_t xid) const {
        auto it = m_shapes.find(xid);
        return it != m_shapes.end() ? static_cast<int>(it->second) : -1;
    }

    // Asks the window manager to activate root's X window; without one, gives it the X focus.
    void Foreground(HWND root) {
        const uint32_t xid = X11WindowOf(root);
        if (xid == 0) return;
        if (WindowManagerActivates()) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = xid;
            event.xclient.message_type = m_netActive;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1;  // a request from an application
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(m_display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        } else {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(m_display, xid, &attributes) && attributes.map_state == IsViewable) {
                XSetInputFocus(m_display, xid, RevertToParent, CurrentTime);
            }
        }
        XFlush(m_display);
    }

    // An activated window of ours comes to the front of the screen: the window manager raises the
    // window it is asked to activate; without one the X window is raised directly.
    void Raise(HWND root) {
        const uint32_t xid = X11WindowOf(root);
        if (xid == 0) return;
        if (WindowManagerActivates()) {
            if (XActive() != xid) Foreground(root);
            return;
        }
        // Raised bottom-up with the windows above it in our z-order (topmost tips and popups), so
        // they stay above it.
        for (HWND window = root; window != nullptr; window = GetWindow(window, GW_HWNDPREV)) {
            const uint32_t above = X11WindowOf(window);
            if (above != 0) XRaiseWindow(m_display, above);
        }
        XFlush(m_display);
    }

private:
    std::u16string TextOf(XKeyEvent& event) {
        char buffer[64];
        KeySym keysym = 0;
        if (XIC ic = ContextOf(static_cast<uint32_t>(event.window))) {
            Status status = 0;
            const int size = Xutf8LookupString(ic, &event, buffer, sizeof buffer, &keysym, &status);
            if (status == XLookupChars || status == XLookupBoth) return Clean(FromUtf8(buffer, size));
            return {};
        }
        XLookupString(&event, buffer, sizeof buffer, &keysym, nullptr);
        std::u16string text;
        if (const char32_t c = KeysymCharacter(keysym)) AppendUtf16(text, c);
        return Clean(text);
    }

    // Delete types nothing here, as on the system we follow.
    static std::u16string Clean(std::u16string text) {
        std::erase(text, u'\x7F');
        return text;
    }

    XIC ContextOf(uint32_t xid) {
        if (m_im == nullptr) return nullptr;
        auto it = m_ics.find(xid);
        if (it != m_ics.end()) return it->second;
        XIC ic = XCreateIC(m_im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                           static_cast<::Window>(xid), XNFocusWindow, static_cast<::Window>(xid), nullptr);
        if (ic != nullptr) XSetICFocus(ic);
        m_ics[xid] = ic;
        return ic;
    }

    bool WindowManagerActivates() {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(m_display, m_root, m_netSupported, 0, 1024, False, XA_ATOM, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr && format == 32) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < items; ++i) found = found || atoms[i] == m_netActive;
        }
        if (data != nullptr) XFree(data);
        return found;
    }

    // A 32-bit property's first value.
    bool Cardinal(::Window window, Atom property, Atom kind, unsigned long* value) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(m_display, window, property, 0, 1, False, kind, &type, &format, &items, &after, &data) ==
                Success &&
            data != nullptr && format == 32 && items >= 1) {
            *value = reinterpret_cast<const unsigned long*>(data)[0];
            found = true;
        }
        if (data != nullptr) XFree(data);
        return found;
    }

    ::Window ParentOf(::Window window) {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) return 0;
        if (children != nullptr) XFree(children);
        return parent;
    }

    // Which window is active for X: the window manager's word, else the input focus.
    ::Window XActive() {
        unsigned long active = 0;
        if (Cardinal(m_root, m_netActive, XA_WINDOW, &active)) return static_cast<::Window>(active);
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return focus;
    }

    void SettleFocus() {
        const ::Window active = XActive();
        if (active == None || active == PointerRoot || active == m_root) return;  // nobody's: no change
        // Another client's window may be gone by the time it is looked at (a page's window closing as
        // it loses the focus): its geometry and tree then read as nothing, which is no error of ours.
        X11ExpectedErrors expected;
        ::Window top = active;
        unsigned long pid = kUnknownProcess;
        bool havePid = false;
        for (::Window window = active; window != 0 && window != m_root; window = ParentOf(window)) {
            if (HWND ours = X11WindowFromXid(static_cast<uint32_t>(window))) {
                // Back to us: our own idea of which window is active stands while we are active.
                if (GetActiveWindow() == nullptr) SetActiveWindow(ours);
                return;
            }
            if (!havePid) havePid = Cardinal(window, m_netPid, XA_CARDINAL, &pid);
            top = window;
        }
        const RECT rect = ScreenRectOf(top);
        HWND& foreign = m_foreign[top];
        if (foreign == nullptr || !IsWindow(foreign)) {
            foreign = CreateForeignWindow(static_cast<DWORD>(havePid ? pid : kUnknownProcess), rect);
        } else {
            MoveForeignWindow(foreign, rect);
        }
        if (GetForegroundWindow() != foreign) detail::Activate(nullptr, WA_INACTIVE, foreign);
    }

    RECT ScreenRectOf(::Window window) {
        ::Window root = 0;
        ::Window child = 0;
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        if (!XGetGeometry(m_display, window, &root, &x, &y, &width, &height, &border, &depth)) return RECT{};
        XTranslateCoordinates(m_display, window, m_root, 0, 0, &x, &y, &child);
        return RECT{x, y, x + static_cast<LONG>(width), y + static_cast<LONG>(height)};
    }

    ::Display* const m_display;
    const ::Window m_root;
    DWORD m_thread = 0;
    Atom m_netActive = 0;
    Atom m_netPid = 0;
    Atom m_netSupported = 0;
    XIM m_im = nullptr;
    std::map<uint32_t, XIC> m_ics;
    std::map<::Window, HWND> m_foreign;
    std::map<unsigned, ::Cursor> m_cursors;
    std::map<uint32_t, unsigned> m_shapes;  // the shape defined on each X window of ours
    bool m_focusChanged = false;
    bool m_grabbed = false;
};

// Made and ended on the GUI thread; the hooks look at it from whichever thread calls them.
std::atomic<XInput*> g_input{nullptr};

void OnButton(const void* event, void*) { g_input.load()->Button(static_cast<const XEvent*>(event)->xbutton); }
void OnMotion(const void* event, void*) { g_input.load()->Motion(static_cast<const XEvent*>(event)->xmotion); }
void OnCrossing(const void* event, void*) { g_input.load()->Crossing(static_cast<const XEvent*>(event)->xcrossing); }
void OnKey(const void* event, void*) { g_input.load()->Key(static_cast<const XEvent*>(event)->xkey); }
void OnFocus(const void*, void*) { g_input.load()->FocusChanged(); }
void OnMapping(const void* event, void*) {
    XEvent copy = *static_cast<const XEvent*>(event);
    if (copy.xmapping.request == MappingKeyboard || copy.xmapping.request == MappingModifier) {
        XRefreshKeyboardMapping(&copy.xmapping);
    }
}

// The GUI thread alone touches the connection (and ends the input path, so it cannot go meanwhile).
XInput* OnGuiThread() {
    XInput* input = g_input.load();
    return input != nullptr && input->onGuiThread() ? input : nullptr;
}
void CaptureHook(HWND captor) {
    if (XInput* input = OnGuiThread()) input->Capture(captor);
}
void CursorHook(HCURSOR cursor) {
    if (XInput* input = OnGuiThread()) input->Cursor(cursor);
}
void ForegroundHook(HWND root) {
    if (XInput* input = OnGuiThread()) input->Foreground(root);
}
void RaiseHook(HWND root) {
    if (XInput* input = OnGuiThread()) input->Raise(root);
}

}  // namespace

namespace detail {

long X11InputEventMask() {
    return ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask | KeyPressMask |
           KeyReleaseMask | FocusChangeMask | PropertyChangeMask;
}

void X11InputStart(void* connection) {
    auto* display = static_cast<::Display*>(connection);
    g_input = new XInput(display);
    for (int type : {ButtonPress, ButtonRelease}) RegisterX11EventHandler(type, nullptr, OnButton, nullptr);
    RegisterX11EventHandler(MotionNotify, nullptr, OnMotion, nullptr);
    for (int type : {EnterNotify, LeaveNotify}) RegisterX11EventHandler(type, nullptr, OnCrossing, nullptr);
    for (int type : {KeyPress, KeyRelease}) RegisterX11EventHandler(type, nullptr, OnKey, nullptr);
    for (int type : {FocusIn, FocusOut}) RegisterX11EventHandler(type, nullptr, OnFocus, nullptr);
    RegisterX11EventHandler(MappingNotify, nullptr, OnMapping, nullptr);
    InputDisplayHooks hooks;
    hooks.capture = CaptureHook;
    hooks.cursor = CursorHook;
    hooks.foreground = ForegroundHook;
    hooks.raise = RaiseHook;
    SetInputDisplayHooks(hooks);
}

void X11InputPass() {
    if (XInput* input = OnGuiThread()) input->Pass();
}

void X11InputWindowGone(HWND, uint32_t xid) {
    if (XInput* input = OnGuiThread()) input->WindowGone(xid);
}

void X11InputStop(bool lost) {
    SetInputDisplayHooks(InputDisplayHooks{});
    XInput* input = g_input.exchange(nullptr);
    if (input == nullptr) return;
    input->Stop(lost);
    delete input;
}

void X11FocusChanged() {
    if (XInput* input = OnGuiThread()) input->FocusChanged();
}

int X11CursorShapeOf(uint32_t xid) {
    XInput* input = OnGuiThread();
    return input != nullptr ? input->ShapeShownBy(xid) : -1;
}

}  // namespace detail
}  // namespace vesku::platform::gui
