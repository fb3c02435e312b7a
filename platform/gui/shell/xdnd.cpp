// The X drop target (xdnd.h has the model).
#include "platform/gui/shell/xdnd.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <memory>

#include "platform/base/diagnostics.h"
#include "platform/gui/shell/drag_drop.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/gui/x11/x11_internal.h"
#include "platform/process/thread.h"
#include "platform/registry/registry_hive.h"

namespace vesku::platform::gui {
namespace {

// Gives 0 to 15 for a hex digit of either case, so 'F' is 70 - 65 + 10 = 15. The -1 for anything
// else is what LocalPath tests to refuse a broken escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One URI as a local path; false when it is not a local file URI or does not decode cleanly.
bool LocalPath(std::string_view uri, std::string* path) {
    constexpr std::string_view kScheme = "file://";
    if (uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme) return false;
    uri.remove_prefix(kScheme.size());
    const size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return false;
    path->clear();
    for (size_t i = slash; i < uri.size(); ++i) {
        char c = uri[i];
        if (c == '%') {
            // Both digits must lie inside the string: an escape cut off at the end, as in "/a%4",
            // refuses the whole URI.
            if (i + 2 >= uri.size()) return false;
            const int hi = HexValue(uri[i + 1]), lo = HexValue(uri[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return false;  // a NUL would cut the path short further on
        path->push_back(c);
    }
    return !path->empty();
}

// Atoms belong to one X server, so EnsureXdndTarget interns them anew for each connection it takes
// up.
struct Atoms {
    Atom aware, enter, position, status, leave, drop, finished, selection, typeList, uriList, copy, move, property;
};

// One drag from its enter to its leave or drop. The source is the key: position, leave and drop
// messages that name another window are ignored.
struct Drag {
    ::Window source = 0;
    ::Window target = 0;  // our X window the source talks to
    bool offersUris = false;
    // Set once the list was asked for, whatever came of it, so later positions do not ask again.
    bool fetched = false;
    std::unique_ptr<DragSession> session;
    IDataObject* data = nullptr;
    // The answer to the latest position; OnDrop goes by it.
    DWORD effect = DROPEFFECT_NONE;
};

struct XdndState {
    ::Display* display = nullptr;
    Atoms atoms{};
    Drag drag;
};

XdndState g_state;

// Also fine with no drag under way. The session was built on the data object, so it goes first and
// the reference held here is released after it.
void EndDrag() {
    g_state.drag.session.reset();
    if (g_state.drag.data != nullptr) g_state.drag.data->Release();
    g_state.drag = Drag{};
}

// Reads the source and target from the drag, so a reply has to go out before EndDrag clears them.
// The flush matters because the source is waiting for the message, which could otherwise sit in
// Xlib's output buffer.
void SendToSource(Atom type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = g_state.drag.source;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(g_state.drag.target);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(g_state.display, g_state.drag.source, False, NoEventMask, &event);
    XFlush(g_state.display);
}

// Fetches the source's uri list into a data object (empty list when anything goes wrong).
void Fetch(Time time) {
    Drag& drag = g_state.drag;
    // Marked before the outcome is known: a source that never answers costs one full wait, not one
    // for each position.
    drag.fetched = true;
    ::Display* display = g_state.display;
    const Atoms& a = g_state.atoms;
    std::vector<std::u16string> paths;
    XConvertSelection(display, a.selection, a.uriList, a.property, drag.target, time);
    XFlush(display);
    XEvent reply{};
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXdndWaitMs);
    while (!answered) {
        // Takes only the SelectionNotify of the target window; other events stay queued for the
        // normal dispatch.
        if (XCheckTypedWindowEvent(display, drag.target, SelectionNotify, &reply)) {
            answered = true;
            break;
        }
        // The time left is worked out again on each pass, so unrelated events that wake the poll
        // cannot stretch the wait beyond the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
        XEventsQueued(display, QueuedAfterReading);
    }
    if (!answered) ReportDiagnostic("A dropped list did not come in time.");
    // A source that cannot convert the selection answers with property None, which fails this test
    // and leaves the list empty.
    if (answered && reply.xselection.property == a.property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* bytes = nullptr;
        // The length is counted in 4-byte units, hence the division: 1048576 / 4 = 262144 units. A
        // longer list shows up as a nonzero count in after.
        if (XGetWindowProperty(display, drag.target, a.property, 0, kXdndMaxListBytes / 4, True, AnyPropertyType, &type,
                               &format, &count, &after, &bytes) == Success &&
            bytes != nullptr) {
            // Too long, or handed over in parts (INCR): refused whole.
            if (format == 8 && after == 0 && type != XInternAtom(display, "INCR", False)) {
                for (const std::u16string& path :
                     ParseUriList(std::string_view(reinterpret_cast<const char*>(bytes), count))) {
                    paths.push_back(path);
                }
            } else {
                ReportDiagnostic("A dropped list was refused: too long or in parts.");
            }
        }
        if (bytes != nullptr) XFree(bytes);
    }
    drag.data = CreateFileDropData(paths);
    // Made for an empty list too, so a session exists after the first fetch and the drop target's
    // reply to Move decides the effect.
    drag.session = std::make_unique<DragSession>(drag.data, DROPEFFECT_COPY | DROPEFFECT_MOVE);
}

// Copy wins when both bits are set. 0 means refused, and both callers turn it into the refusing
// flag of their message.
Atom ActionOf(DWORD effect) {
    if (effect & DROPEFFECT_COPY) return g_state.atoms.copy;
    if (effect & DROPEFFECT_MOVE) return g_state.atoms.move;
    return 0;
}

void OnEnter(const void* raw, void*) {
    const XClientMessageEvent& event = static_cast<const XEvent*>(raw)->xclient;
    // A source may have gone without a leave or a drop; whatever it left behind is cleared before
    // the new drag is recorded.
    EndDrag();
    Drag& drag = g_state.drag;
    drag.source = static_cast<::Window>(event.data.l[0]);
    drag.target = event.window;
    const Atoms& a = g_state.atoms;
    // The low bit says that the source offers more than three types and keeps them in a property
    // on its window; otherwise the message itself carries up to three.
    if (event.data.l[1] & 1) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* bytes = nullptr;
        if (XGetWindowProperty(g_state.display, drag.source, a.typeList, 0, 64, False, XA_ATOM, &type, &format, &count,
                               &after, &bytes) == Success &&
            bytes != nullptr) {
            const auto* atoms = reinterpret_cast<const Atom*>(bytes);
            for (unsigned long i = 0; i < count; ++i) drag.offersUris |= atoms[i] == a.uriList;
        }
        if (bytes != nullptr) XFree(bytes);
    } else {
        for (int i = 2; i < 5; ++i) drag.offersUris |= static_cast<Atom>(event.data.l[i]) == a.uriList;
    }
}

void OnPosition(const void* raw, void*) {
    const XClientMessageEvent& event = static_cast<const XEvent*>(raw)->xclient;
    Drag& drag = g_state.drag;
    if (drag.source != static_cast<::Window>(event.data.l[0])) return;
    // Cleared first, so an effect accepted at an earlier position cannot outlast a later one that
    // is refused.
    drag.effect = DROPEFFECT_NONE;
    if (drag.offersUris) {
        // The fetch waits for a position because the selection request needs the timestamp this
        // message carries.
        if (!drag.fetched) Fetch(static_cast<Time>(event.data.l[3]));
        // Root coordinates packed in one value, x in the high half: 0x00640032 is (100, 50).
        const POINT point{static_cast<LONG>((event.data.l[2] >> 16) & 0xFFFF),
                          static_cast<LONG>(event.data.l[2] & 0xFFFF)};
        if (drag.session) drag.effect = drag.session->Move(point, MK_LBUTTON);
    }
    const Atom action = ActionOf(drag.effect);
    // Bit 0 accepts the drop and bit 1 asks for further positions, so 3 accepts and 2 refuses but
    // keeps listening. The empty rectangle names no area where the source could stay silent.
    SendToSource(g_state.atoms.status, action != 0 ? 3 : 2, 0, 0, static_cast<long>(action));
}

void OnLeave(const void* raw, void*) {
    const XClientMessageEvent& event = static_cast<const XEvent*>(raw)->xclient;
    if (g_state.drag.source != static_cast<::Window>(event.data.l[0])) return;
    EndDrag();
}

void OnDrop(const void* raw, void*) {
    const XClientMessageEvent& event = static_cast<const XEvent*>(raw)->xclient;
    Drag& drag = g_state.drag;
    if (drag.source != static_cast<::Window>(event.data.l[0])) return;
    DWORD effect = DROPEFFECT_NONE;
    // Drops only if the latest position was accepted. A refused drop still gets its finished
    // message, with 0, so the source is not left waiting.
    if (drag.session && drag.effect != DROPEFFECT_NONE) effect = drag.session->Drop(MK_LBUTTON);
    const Atom action = ActionOf(effect);
    SendToSource(g_state.atoms.finished, action != 0 ? 1 : 0, static_cast<long>(action), 0, 0);
    EndDrag();
}

}  // namespace

std::vector<std::u16string> ParseUriList(std::string_view list) {
    std::vector<std::u16string> paths;
    while (!list.empty()) {
        const size_t end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        std::string path;
        if (LocalPath(line, &path)) paths.push_back(registry::Utf8ToUtf16(path));
    }
    return paths;
}

void EnsureXdndTarget() {
    auto* display = static_cast<::Display*>(X11Connection());
    // The thread is compared before g_state is read, so a call from another thread never touches
    // the state.
    if (display == nullptr || X11GuiThread() != GetCurrentThreadId() || display == g_state.display) return;
    // Done before the display changes: the old drag's window ids mean nothing on the new
    // connection.
    EndDrag();
    g_state.display = display;
    Atoms& a = g_state.atoms;
    a.aware = XInternAtom(display, "XdndAware", False);
    a.enter = XInternAtom(display, "XdndEnter", False);
    a.position = XInternAtom(display, "XdndPosition", False);
    a.status = XInternAtom(display, "XdndStatus", False);
    a.leave = XInternAtom(display, "XdndLeave", False);
    a.drop = XInternAtom(display, "XdndDrop", False);
    a.finished = XInternAtom(display, "XdndFinished", False);
    a.selection = XInternAtom(display, "XdndSelection", False);
    a.typeList = XInternAtom(display, "XdndTypeList", False);
    a.uriList = XInternAtom(display, "text/uri-list", False);
    a.copy = XInternAtom(display, "XdndActionCopy", False);
    a.move = XInternAtom(display, "XdndActionMove", False);
    a.property = XInternAtom(display, "VESKU_XDND_DATA", False);
    RegisterX11EventHandler(ClientMessage, "XdndEnter", OnEnter, nullptr);
    RegisterX11EventHandler(ClientMessage, "XdndPosition", OnPosition, nullptr);
    RegisterX11EventHandler(ClientMessage, "XdndLeave", OnLeave, nullptr);
    RegisterX11EventHandler(ClientMessage, "XdndDrop", OnDrop, nullptr);
    // Windows already shown announce themselves too (new ones do from their creation).
    const unsigned long version = 5;
    // Xlib takes format 32 data as an array of longs, whatever their size, which is why the
    // version is an unsigned long.
    for (uint32_t xid : detail::X11Windows()) {
        XChangeProperty(display, xid, a.aware, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&version), 1);
    }
    XFlush(display);
}

}  // namespace vesku::platform::gui
