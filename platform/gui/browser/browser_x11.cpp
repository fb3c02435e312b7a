#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
        if (visible) {
            if (withdrawn_) XMapWindow(display_, window_);
            withdrawn_ = false;
            XRaiseWindow(display_, window_);
        } else if (!withdrawn_ && !WindowManagerRuns()) {
            // The browser's minimising is a request to a window manager; with none running its window
            // would stay over the dialog's other pages, so it is taken off the screen here.
            XUnmapWindow(display_, window_);
            withdrawn_ = true;
        }
        XFlush(display_);
    }

    HWND Foreign() const override { return foreign_; }

private:
    // A window manager that follows the extended hints names its check window on the root.
    bool WindowManagerRuns() {
        const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool runs = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW,
                                             &type, &format, &count, &after, &data) == Success &&
                          data != nullptr && count == 1;
        if (data != nullptr) XFree(data);
        return runs;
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
