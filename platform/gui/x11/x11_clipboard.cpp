// The clipboard on X: setting the clipboard takes the CLIPBOARD selection and answers TARGETS and
// UTF8_STRING requests from the clipboard's text; reading while another client owns CLIPBOARD asks
// it for UTF8_STRING and waits a bounded time. Incremental transfers (INCR) and texts above the size
// cap are refused: the paste is then empty.
//
// Everything runs on the thread that opened the X connection; elsewhere the clipboard stays local.
#include <poll.h>

#include <cstring>
#include <string>

#include "platform/gui/window/clipboard_internal.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/process/thread.h"
#include "platform/text/text.h"
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vesku::platform::gui::detail {
namespace {

// Selections are answered and read up to this size; a bigger text would need INCR.
constexpr size_t kSizeCap = 256 * 1024;
// The wait for another client's answer: this many polls of at most 10 ms each.
constexpr int kWaitSlices = 100;

struct XClipboard {
    ::Display* display = nullptr;  // the connection the window and handlers belong to
    Window window = 0;
    bool owned = false;
    Atom clipboard = 0, targets = 0, utf8 = 0, incr = 0, property = 0;
};

XClipboard& State() {
    static XClipboard state;  // GUI thread only
    return state;
}

std::string ToUtf8(const std::u16string& text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::u16string FromUtf8(const char* data, size_t length) {
    if (length == 0) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(length), nullptr, 0);
    std::u16string text(static_cast<size_t>(std::max(size, 0)), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(length), text.data(), size);
    return text;
}

void OnSelectionRequest(const void* raw, void*) {
    XClipboard& state = State();
    const XSelectionRequestEvent& request = static_cast<const XEvent*>(raw)->xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = None;
    reply.time = request.time;
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == state.clipboard && state.owned) {
        if (request.target == state.targets) {
            const Atom offered[] = {state.targets, state.utf8};
            XChangeProperty(state.display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
            reply.property = property;
        } else if (request.target == state.utf8) {
            std::u16string text;
            ClipboardTextCopy(&text);
            const std::string utf8 = ToUtf8(text);
            if (utf8.size() <= kSizeCap) {
                XChangeProperty(state.display, request.requestor, property, state.utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
                reply.property = property;
            }
        }
    }
    XSendEvent(state.display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(state.display);
}

void OnSelectionClear(const void* raw, void*) {
    XClipboard& state = State();
    if (static_cast<const XEvent*>(raw)->xselectionclear.selection == state.clipboard) state.owned = false;
}

// The connection of this thread with our hidden window and handlers, or null.
XClipboard* Ready() {
    auto* display = static_cast<::Display*>(X11Connection());
    if (display == nullptr || X11GuiThread() != GetCurrentThreadId()) return nullptr;
    XClipboard& state = State();
    if (state.display != display) {
        state = XClipboard{};
        state.display = display;
        state.window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        state.clipboard = XInternAtom(display, "CLIPBOARD", False);
        state.targets = XInternAtom(display, "TARGETS", False);
        state.utf8 = XInternAtom(display, "UTF8_STRING", False);
        state.incr = XInternAtom(display, "INCR", False);
        state.property = XInternAtom(display, "VESKU_CLIPBOARD", False);
        RegisterX11EventHandler(SelectionRequest, nullptr, OnSelectionRequest, nullptr);
        RegisterX11EventHandler(SelectionClear, nullptr, OnSelectionClear, nullptr);
    }
    return &state;
}

// Another client's CLIPBOARD, or false when it does not answer in time, refuses, or sends INCR or
// too much.
bool Fetch(XClipboard& state, std::u16string* text) {
    XDeleteProperty(state.display, state.window, state.property);
    XConvertSelection(state.display, state.clipboard, state.utf8, state.property, state.window, CurrentTime);
    XFlush(state.display);
    XEvent event;
    bool answered = false;
    for (int slice = 0; slice < kWaitSlices && !answered; ++slice) {
        if (XCheckTypedWindowEvent(state.display, state.window, SelectionNotify, &event)) {
            answered = true;
            break;
        }
        pollfd descriptor{ConnectionNumber(state.display), POLLIN, 0};
        ::poll(&descriptor, 1, 10);
    }
    if (!answered || event.xselection.property == None) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(state.display, state.window, state.property, 0, kSizeCap / 4, True,
                                          AnyPropertyType, &type, &format, &count, &after, &data);
    bool ok = status == Success && data != nullptr && format == 8 && after == 0 &&
              (type == state.utf8 || type == XA_STRING) && type != state.incr;
    if (ok) *text = FromUtf8(reinterpret_cast<const char*>(data), count);
    if (data != nullptr) XFree(data);
    return ok;
}

}  // namespace

void X11ClipboardChanged(bool hasText) {
    XClipboard* state = Ready();
    if (state == nullptr) return;
    XSetSelectionOwner(state->display, state->clipboard, hasText ? state->window : None, CurrentTime);
    state->owned = hasText && XGetSelectionOwner(state->display, state->clipboard) == state->window;
    XFlush(state->display);
}

bool X11ClipboardForeignText(std::u16string* text, bool* foreign) {
    *foreign = false;
    XClipboard* state = Ready();
    if (state == nullptr) return false;
    const Window owner = XGetSelectionOwner(state->display, state->clipboard);
    if (owner == None || owner == state->window) return false;
    *foreign = true;
    text->clear();
    Fetch(*state, text);
    return true;
}

}  // namespace vesku::platform::gui::detail
