#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <vector>

#include "platform/base/handle.h"
#include "platform/gui/browser/browser_window.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui::detail {

namespace {

// The _NET_WM_PID of a window; 0 when it has none.
unsigned long PidOf(Display* display, Window window, Atom pidAtom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && count == 1) {
        pid = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return pid;
}

// The browser's top-level client windows carry its pid; under a window manager they sit one level
// below a frame.
void Collect(Display* display, Window parent, Atom pidAtom, unsigned long pid, int depth, std::vector<Window>* found) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (PidOf(display, children[i], pidAtom) == pid && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && attributes.c_class == InputOutput && !attributes.override_redirect) {
            found->push_back(children[i]);
        } else if (depth > 0) {
            Collect(display, children[i], pidAtom, pid, depth - 1, found);
        }
    }
    if (children != nullptr) XFree(children);
}

class X11BrowserWindow : public BrowserWindow {
public:
    X11BrowserWindow(Display* display, DWORD pid, HWND owner) : display_(display), pid_(pid), owner_(owner) {}
    ~X11BrowserWindow() override {
        if (foreign_ != nullptr) DestroyForeignWindow(foreign_);
    }

    bool Find(DWORD timeoutMs) override {
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        for (;;) {
            std::vector<Window> found;
            Collect(display_, DefaultRootWindow(display_), pidAtom, pid_, 1, &found);
            if (!found.empty()) {
                window_ = found.front();
                break;
            }
            if (GetTickCount64() >= deadline) return false;
            Sleep(20);
        }
        Decorate();
        foreign_ = CreateForeignWindow(pid_, rect_);
        return true;
    }

    void SetBrowserWindowId(int id) override { id_ = id; }
    int BrowserWindowId() const override { return id_; }

    void Follow(const RECT& screenRect, bool visible) override {
        rect_ = screenRect;
        if (foreign_ != nullptr) MoveForeignWindow(foreign_, screenRect);
        if (window_ == 0) return;
        X11ExpectedErrors expected;  // the browser may have closed its window meanwhile
        if (visible) {
            if (withdrawn_) Reshow();
            XRaiseWindow(display_, window_);
        } else if (!withdrawn_) {
            // Withdrawn, not minimised: a minimised window stays on the window manager's task list, and
            // with none running it would stay over the dialog's other pages.
            XWithdrawWindow(display_, window_, DefaultScreen(display_));
            withdrawn_ = true;
        }
        XFlush(display_);
    }

    HWND Foreign() const override { return foreign_; }

private:
    // The page shows again: the window goes on the panel before it is mapped, told to the window manager
    // as a place chosen (it would otherwise place it as a new window, at its own spot), and still kept
    // off the task list, which a window manager forgets with the window.
    void Reshow() {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(display_, window_, &hints, &supplied)) hints = XSizeHints{};
        hints.flags |= USPosition | PPosition;
        hints.x = rect_.left;
        hints.y = rect_.top;
        XSetWMNormalHints(display_, window_, &hints);
        XMoveResizeWindow(display_, window_, rect_.left, rect_.top,
                          static_cast<unsigned>(std::max(1L, static_cast<long>(rect_.right - rect_.left))),
                          static_cast<unsigned>(std::max(1L, static_cast<long>(rect_.bottom - rect_.top))));
        // A window manager may still be letting go of the window (it then clears the states written now):
        // it is asked too, after the map, by which time it has taken the window again.
        WriteSkipStates();
        XMapWindow(display_, window_);
        AskSkipStates();
        withdrawn_ = false;
    }

    // Neither a task of its own nor on a pager: the window is part of the dialog. A window manager reads
    // these states when it takes a window (WriteSkipStates); one that manages it already is asked
    // (AskSkipStates).
    void WriteSkipStates() {
        std::vector<Atom> states;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, Intern("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && format == 32) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            states.assign(atoms, atoms + count);
        }
        if (data != nullptr) XFree(data);
        for (const char* name : kSkipStates)
            if (std::find(states.begin(), states.end(), Intern(name)) == states.end()) states.push_back(Intern(name));
        XChangeProperty(display_, window_, Intern("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    }

    void AskSkipStates() {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window_;
        event.xclient.message_type = Intern("_NET_WM_STATE");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // add
        event.xclient.data.l[1] = static_cast<long>(Intern(kSkipStates[0]));
        event.xclient.data.l[2] = static_cast<long>(Intern(kSkipStates[1]));
        event.xclient.data.l[3] = 1;  // from the application
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    }

    Atom Intern(const char* name) { return XInternAtom(display_, name, False); }
    static constexpr const char* kSkipStates[2] = {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};

    // Whether a window manager has taken the window (it marks the windows it manages with WM_STATE).
    bool Managed() {
        const Atom wmState = XInternAtom(display_, "WM_STATE", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool managed = XGetWindowProperty(display_, window_, wmState, 0, 2, False, wmState, &type, &format,
                                                &count, &after, &data) == Success &&
                             data != nullptr && count >= 1 && reinterpret_cast<const long*>(data)[0] != WithdrawnState;
        if (data != nullptr) XFree(data);
        return managed;
    }

    void Decorate() {
        // Transient for the dialog: the window manager keeps it above the dialog and moves it with it.
        const uint32_t ownerWindow = owner_ != nullptr ? X11WindowOf(owner_) : 0;
        if (ownerWindow != 0) XSetTransientForHint(display_, window_, ownerWindow);
        // No frame of its own: it is a part of the dialog.
        struct {
            unsigned long flags, functions, decorations;
            long inputMode;
            unsigned long status;
        } hints = {2, 0, 0, 0, 0};
        const Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
        XChangeProperty(display_, window_, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&hints),
                        5);
        if (Managed()) {
            AskSkipStates();
        } else {
            WriteSkipStates();
        }
        XFlush(display_);
    }

    Display* display_;
    DWORD pid_;
    HWND owner_;
    Window window_ = 0;
    int id_ = 0;
    RECT rect_{};
    HWND foreign_ = nullptr;
    bool withdrawn_ = false;  // unmapped by us while the page is hidden
};

}  // namespace

std::unique_ptr<BrowserWindow> CreateBrowserWindow(DWORD processId, HWND owner) {
    auto* display = static_cast<Display*>(X11Connection());
    if (display == nullptr) return nullptr;
    return std::make_unique<X11BrowserWindow>(display, processId, owner);
}

}  // namespace vesku::platform::gui::detail
