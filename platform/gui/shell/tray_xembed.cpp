// The embedding tray host: each icon of the model is a small X window docked with the owner of
// _NET_SYSTEM_TRAY_S<screen>, on a connection of its own.
//
// Why a connection of its own: the icon windows are not windows of the windowing layer (the tray
// reparents them and owns their geometry), and the display's one dispatch table already has the
// button handlers. A thread serves the connection: it docks, paints and turns presses into the
// icons' callbacks; the model's calls reach it as commands through a pipe. The thread alone makes
// Xlib calls on this connection: a round trip made on it by another thread would read the icons' events
// off the socket into the connection's queue while the thread sleeps on the socket, and a press or an
// expose would wait there for whatever came next. Other threads' questions about where an icon is go
// through a second connection that selects no events.
//
// Presses: the pointer position goes to the input state first (the menu opens at the cursor), and
// the implicit grab of the press is let go at once, so the menu's own grab can take the pointer.
// Two left presses within the double-click time on one icon give WM_LBUTTONDBLCLK.
#include "platform/gui/shell/tray_xembed.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/diagnostics.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/shell/tray_host_slot.h"
#include "platform/gui/shell/tray_icon_pixels.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"

namespace vesku::platform::gui {
namespace {

constexpr long kRequestDock = 0;
constexpr int kDefaultSide = 24;

using Pixels = TrayIconPixels;

uint32_t Blend(uint32_t over, uint32_t under) {
    const uint32_t a = over >> 24;
    auto channel = [&](int shift) {
        const uint32_t o = (over >> shift) & 0xFF, u = (under >> shift) & 0xFF;
        return ((o * a + u * (255 - a) + 127) / 255) << shift;
    };
    return channel(16) | channel(8) | channel(0);
}

struct Command {
    enum Kind { kShow, kRemove, kStop } kind;
    HWND window = nullptr;
    UINT id = 0;
    Pixels pixels;
};

struct Docked {
    ::Window xid = 0;
    Pixels pixels;
    Time lastLeftPress = 0;
    bool hasLastPress = false;
};

// The connections of hosts that lost their display (a host stops one at a time, under its slot's lock).
std::vector<::Display*>& LostConnections() {
    static auto* lost = new std::vector<::Display*>;  // never destroyed: they stay for the process's life
    return *lost;
}

class XEmbedTray final : public TrayHost {
public:
    bool Start(const std::string& displayName) {
        m_display = XOpenDisplay(displayName.c_str());
        if (m_display == nullptr) return false;
        XSetIOErrorExitHandler(m_display, &XEmbedTray::OnLost, this);
        m_queries = XOpenDisplay(displayName.c_str());
        if (m_queries != nullptr) XSetIOErrorExitHandler(m_queries, &XEmbedTray::OnLost, this);
        if (m_queries == nullptr || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (m_queries != nullptr) XCloseDisplay(m_queries);
            XCloseDisplay(m_display);
            m_queries = m_display = nullptr;
            return false;
        }
        const int screen = DefaultScreen(m_display);
        m_root = RootWindow(m_display, screen);
        m_selection = XInternAtom(m_display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        m_opcode = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
        m_manager = XInternAtom(m_display, "MANAGER", False);
        m_xembedInfo = XInternAtom(m_display, "_XEMBED_INFO", False);
        // The MANAGER announcement goes to the root with StructureNotify; this connection's mask is its own.
        XSelectInput(m_display, m_root, StructureNotifyMask);
        m_name = displayName;
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop() {
        Post(Command{Command::kStop, nullptr, 0, {}});
        if (m_thread.joinable()) m_thread.join();
        SetTrayHost(TrayHostKind::kEmbedding, nullptr);
        // Closing a connection whose loss another thread saw blocks for good (Xlib's lock stays taken), so a
        // lost one stays open until the process ends, kept where it is still reachable.
        std::lock_guard asking(m_queriesLock);
        for (::Display* display : {m_display, m_queries}) {
            if (display == nullptr) continue;
            if (m_lost) {
                LostConnections().push_back(display);
            } else {
                XCloseDisplay(display);
            }
        }
        m_display = m_queries = nullptr;
        for (int fd : m_wake) {
            if (fd >= 0) ::close(fd);
        }
        m_wake[0] = m_wake[1] = -1;
    }

    void Show(const TrayIconView& icon) override {
        Command command{Command::kShow, icon.window, icon.id, IconPixels(icon.icon)};
        Post(std::move(command));
    }
    void Remove(HWND window, UINT id) override { Post(Command{Command::kRemove, window, id, {}}); }
    bool IconRect(HWND window, UINT id, RECT* rect) override {
        ::Window xid = 0;
        {
            std::lock_guard lock(m_rectsLock);
            auto it = m_xids.find({window, id});
            if (it == m_xids.end() || m_lost) return false;
            xid = it->second;
        }
        // Asked fresh: the tray moves its sockets without telling the icons. Callers on several threads take
        // turns on the query connection.
        std::lock_guard asking(m_queriesLock);
        return ScreenRect(m_queries, xid, rect);
    }

    // The tray manager's window (tests), 0 when none.
    ::Window ManagerWindow() const { return m_managerWindow.load(); }

private:
    static void OnLost(::Display*, void* self) { static_cast<XEmbedTray*>(self)->m_lost = true; }

    void Post(Command command) {
        {
            std::lock_guard lock(m_commandsLock);
            m_commands.push_back(std::move(command));
        }
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
    }

    void Run() {
        FindManager();
        const int fd = ConnectionNumber(m_display);
        while (!m_lost) {
            while (!m_lost && XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                Handle(event);
            }
            if (m_lost) break;
            if (!RunCommands()) break;
            XFlush(m_display);
            // The commands' round trips may have read events off the socket (into Xlib's queue or the
            // transport's beneath it): the socket then stays quiet. Asking after reading sees both.
            if (XEventsQueued(m_display, QueuedAfterReading) > 0) continue;
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                while (::read(m_wake[0], buffer, sizeof buffer) > 0) {
                }
            }
        }
        if (m_lost) ReportDiagnostic("The tray's X connection was lost.");
    }

    // False on a stop.
    bool RunCommands() {
        std::deque<Command> commands;
        {
            std::lock_guard lock(m_commandsLock);
            commands.swap(m_commands);
        }
        for (Command& command : commands) {
            switch (command.kind) {
                case Command::kStop:
                    for (auto& [key, icon] : m_icons) XDestroyWindow(m_display, icon.xid);
                    m_icons.clear();
                    {
                        std::lock_guard lock(m_rectsLock);
                        m_xids.clear();
                    }
                    XFlush(m_display);
                    return false;
                case Command::kShow:
                    ShowIcon(command.window, command.id, std::move(command.pixels));
                    break;
                case Command::kRemove:
                    RemoveIcon(command.window, command.id);
                    break;
            }
        }
        return true;
    }

    void FindManager() {
        XGrabServer(m_display);
        const ::Window owner = XGetSelectionOwner(m_display, m_selection);
        if (owner != 0) XSelectInput(m_display, owner, StructureNotifyMask);
        XUngrabServer(m_display);
        XFlush(m_display);
        // The announcement of a manager already found (seen at start and announced too) is no news.
        if (owner == m_managerWindow.load()) return;
        m_managerWindow = owner;
        if (owner != 0) {
            // Icons made before the tray came dock now; the model shows them again through Show.
            for (auto& [key, icon] : m_icons) Dock(icon);
            SetTrayHost(TrayHostKind::kEmbedding, this);
        }
    }

    void ShowIcon(HWND window, UINT id, Pixels pixels) {
        auto it = m_icons.find({window, id});
        if (it == m_icons.end()) {
            Docked icon;
            XSetWindowAttributes attributes{};
            attributes.background_pixmap = ParentRelative;
            attributes.event_mask = ButtonPressMask | ExposureMask | StructureNotifyMask;
            icon.xid = XCreateWindow(m_display, m_root, 0, 0, kDefaultSide, kDefaultSide, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
            // _XEMBED_INFO: protocol version 0, mapped.
            const unsigned long info[2] = {0, 1};
            XChangeProperty(m_display, icon.xid, m_xembedInfo, m_xembedInfo, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(info), 2);
            XClassHint hint{const_cast<char*>("vesku"), const_cast<char*>("Vesku")};
            XSetClassHint(m_display, icon.xid, &hint);
            // Trays that size a slot by what the icon asks for (GTK's socket, as in trayer) read the size
            // hints; without them the slot is one pixel wide, an icon nobody can see or click.
            XSizeHints* size = XAllocSizeHints();
            if (size != nullptr) {
                size->flags = PMinSize | PBaseSize;
                size->min_width = size->min_height = size->base_width = size->base_height = kDefaultSide;
                XSetWMNormalHints(m_display, icon.xid, size);
                XFree(size);
            }
            // Whose icon it is, as for every window of ours: a tray lists it, a driver finds it.
            const unsigned long pid = static_cast<unsigned long>(::getpid());
            XChangeProperty(m_display, icon.xid, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
            it = m_icons.emplace(std::make_pair(window, id), icon).first;
            {
                std::lock_guard lock(m_rectsLock);
                m_xids[{window, id}] = icon.xid;
            }
            if (m_managerWindow.load() != 0) Dock(it->second);
        }
        it->second.pixels = std::move(pixels);
        Paint(it->second);
    }

    void RemoveIcon(HWND window, UINT id) {
        auto it = m_icons.find({window, id});
        if (it == m_icons.end()) return;
        XDestroyWindow(m_display, it->second.xid);
        m_icons.erase(it);
        std::lock_guard lock(m_rectsLock);
        m_xids.erase({window, id});
    }

    void Dock(Docked& icon) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = m_managerWindow.load();
        event.xclient.message_type = m_opcode;
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = kRequestDock;
        event.xclient.data.l[2] = static_cast<long>(icon.xid);
        XSendEvent(m_display, m_managerWindow.load(), False, NoEventMask, &event);
    }

    void Paint(Docked& icon) {
        // The tray sizes, moves and unmaps its slots as it likes: an image asked of a slot it has just
        // changed fails, and the expose that change brings paints it again.
        X11ExpectedErrors expected(m_display);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(m_display, icon.xid, &attributes) || attributes.map_state != IsViewable) return;
        const int width = attributes.width, height = attributes.height;
        XClearWindow(m_display, icon.xid);
        XImage* image = XGetImage(m_display, icon.xid, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) return;
        const Pixels& p = icon.pixels;
        if (!p.argb.empty()) {
            // The icon scaled to the slot (nearest pixel), centred in a square, over the tray's background.
            const int side = std::min(width, height);
            const int left = (width - side) / 2, top = (height - side) / 2;
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    const uint32_t over =
                        p.argb[static_cast<size_t>(y * p.height / side) * p.width + x * p.width / side];
                    const unsigned long under = XGetPixel(image, left + x, top + y);
                    XPutPixel(image, left + x, top + y, Blend(over, static_cast<uint32_t>(under)));
                }
            }
        }
        GC gc = XCreateGC(m_display, icon.xid, 0, nullptr);
        XPutImage(m_display, icon.xid, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        XFreeGC(m_display, gc);
        XDestroyImage(image);
    }

    bool ScreenRect(::Display* display, ::Window xid, RECT* rect) {
        X11ExpectedErrors expected(display);  // an icon just removed
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, xid, &attributes) || attributes.map_state != IsViewable) return false;
        int x = 0, y = 0;
        ::Window child = 0;
        if (!XTranslateCoordinates(display, xid, m_root, 0, 0, &x, &y, &child)) return false;
        *rect = RECT{x, y, x + attributes.width, y + attributes.height};
        return true;
    }

    std::map<std::pair<HWND, UINT>, Docked>::iterator IconOf(::Window xid) {
        return std::find_if(m_icons.begin(), m_icons.end(), [&](const auto& entry) { return entry.second.xid == xid; });
    }

    void Handle(XEvent& event) {
        switch (event.type) {
            case ClientMessage:
                if (event.xclient.message_type == m_manager &&
                    static_cast<Atom>(event.xclient.data.l[1]) == m_selection) {
                    FindManager();
                }
                return;
            case DestroyNotify:
                if (event.xdestroywindow.window == m_managerWindow.load() && m_managerWindow.load() != 0) {
                    // The tray went: its icons were reparented back to the root; they wait for the next tray.
                    m_managerWindow = 0;
                    for (auto& [key, icon] : m_icons) XUnmapWindow(m_display, icon.xid);
                    SetTrayHost(TrayHostKind::kEmbedding, nullptr);
                }
                return;
            case Expose:
                if (event.xexpose.count == 0) {
                    auto it = IconOf(event.xexpose.window);
                    if (it != m_icons.end()) Paint(it->second);
                }
                return;
            case ButtonPress:
                Press(event.xbutton);
                return;
            default:
                return;
        }
    }

    void Press(const XButtonEvent& press) {
        auto it = IconOf(press.window);
        if (it == m_icons.end()) return;
        XUngrabPointer(m_display, CurrentTime);
        XFlush(m_display);
        InjectMouseMove(POINT{press.x_root, press.y_root});
        Docked& icon = it->second;
        UINT message = 0;
        if (press.button == Button1) {
            const bool twice = icon.hasLastPress && press.time - icon.lastLeftPress <= GetDoubleClickTime();
            message = twice ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
            icon.hasLastPress = !twice;
            icon.lastLeftPress = press.time;
        } else if (press.button == Button3) {
            message = WM_RBUTTONDOWN;
        } else {
            return;
        }
        DeliverTrayClick(it->first.first, it->first.second, message);
    }

    std::string m_name;
    ::Display* m_display = nullptr;
    ::Display* m_queries = nullptr;  // IconRect's, for any thread
    std::mutex m_queriesLock;
    std::atomic<bool> m_lost{false};
    ::Window m_root = 0;
    std::atomic<::Window> m_managerWindow{0};
    Atom m_selection = 0, m_opcode = 0, m_manager = 0, m_xembedInfo = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_commandsLock;
    std::deque<Command> m_commands;
    std::map<std::pair<HWND, UINT>, Docked> m_icons;  // the thread's
    std::mutex m_rectsLock;
    std::map<std::pair<HWND, UINT>, ::Window> m_xids;  // what IconRect may ask X about
};

TrayHostSlot<XEmbedTray> g_tray;

}  // namespace

bool StartXEmbedTray(const std::string& displayName) { return g_tray.start(displayName); }

void StopXEmbedTray() { g_tray.stop(); }

void EnsureXEmbedTray() {
    if (IsHeadless()) return;
    const std::string name = X11DisplayName();
    if (name.empty() || g_tray.runningFor(name)) return;
    StartXEmbedTray(name);
}

}  // namespace vesku::platform::gui
