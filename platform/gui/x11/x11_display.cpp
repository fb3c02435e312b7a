// The X display (see x11_display.h). Xlib's macros (None, Bool, Status, ...) stay in this file.
#include "platform/gui/x11/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/diagnostics.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/session_end.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"
#include "platform/gui/window/window_parts.h"
#include "platform/gui/x11/x11_internal.h"
#include "platform/process/thread.h"
#include "platform/system/environment.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui {
namespace {

constinit std::atomic<bool> g_headless{false};
X11PresenterHooks g_presenter;  // set at start-up, before a display opens

std::string Utf8(const std::u16string& text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(65001, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(65001, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::u16string TextOf(HWND window) {
    std::u16string text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, u'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::u16string ClassOf(HWND window) {
    WCHAR name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

class XDisplay : public QueueSource, public WindowObserver {
public:
    XDisplay(::Display* display, DWORD guiThread) : m_display(display), m_guiThread(guiThread) {}
    DWORD guiThread() const { return m_guiThread; }

    bool Start() {
        if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) return false;
        m_root = DefaultRootWindow(m_display);
        ReadMonitors();
        m_wmState = Intern("WM_STATE");
        m_netActiveWindow = Intern("_NET_ACTIVE_WINDOW");
        m_deleteWindow = Intern("WM_DELETE_WINDOW");
        detail::X11InputStart(m_display);
        RegisterX11EventHandler(ConfigureNotify, nullptr, &XDisplay::OnConfigure, this);
        RegisterX11EventHandler(PropertyNotify, nullptr, &XDisplay::OnProperty, this);
        RegisterX11EventHandler(ClientMessage, "WM_PROTOCOLS", &XDisplay::OnProtocols, this);
        RegisterX11EventHandler(ClientMessage, "_VESKU_ECHO", &XDisplay::OnEcho, this);
        m_previousSource = SetQueueSource(QueueSlot::kDisplay, this);
        m_previousObserver = SetWindowObserver(this);
        m_watcher = std::thread([this, fd = ConnectionNumber(m_display)] { Watch(fd); });
        // Windows already shown get their X windows now.
        for (HWND top = GetWindow(GetDesktopWindow(), GW_CHILD); top != nullptr; top = GetWindow(top, GW_HWNDNEXT)) {
            if (IsWindowVisible(top)) WindowChanged(top, WindowChange::kShown);
        }
        return true;
    }

    // Stops following windows and the descriptor; closes the connection unless it was lost.
    void Stop() {
        if (m_stopped) return;
        if (g_presenter.stopping && !m_lost) g_presenter.stopping();
        detail::X11InputStop(m_lost);
        m_stopped = true;
        SetQueueSource(QueueSlot::kDisplay, m_previousSource);
        SetWindowObserver(m_previousObserver);
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_cv.notify_all();
        const char stop = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakePipe[1], &stop, 1);
        if (m_watcher.joinable()) m_watcher.join();
        ::close(m_wakePipe[0]);
        ::close(m_wakePipe[1]);
        if (!m_lost) {
            for (const auto& [window, xid] : m_windows) XDestroyWindow(m_display, xid);
            XCloseDisplay(m_display);
        }
        // A lost connection is left as it is: closing it would write to a dead socket.
        m_windows.clear();
    }

    bool Next(DWORD threadId, const MessageFilter& filter, bool, MSG*) override {
        if (threadId != m_guiThread || m_stopped) return false;
        while (!m_lost && XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            Dispatch(event);
        }
        CheckLost();
        if (!m_lost && !m_stopped) detail::X11InputPass();
        if (!m_lost && !m_stopped && g_presenter.pass) g_presenter.pass(filter.min != 0 && filter.min == filter.max);
        if (!m_lost && !m_stopped) PublishControls();
        if (!m_lost && !m_stopped) AnswerEchoes(filter.min != 0 && filter.min == filter.max);
        {
            std::lock_guard lock(m_mutex);
            m_drained = true;
        }
        m_cv.notify_all();
        // The passes' round trips (the presenter syncs after each put) may have read events into Xlib's
        // queue: the socket is then quiet and the watcher sees nothing, so the thread's wait is told here
        // instead, or those events (a drag's next pointer move) would wait for the next timer.
        if (!m_lost && !m_stopped && XQLength(m_display) > 0) WakeThreadQueue(m_guiThread);
        return false;
    }

    uint64_t NextDueTick(DWORD threadId) override {
        if (threadId != m_guiThread || m_stopped || m_lost || !g_presenter.due) return kNoDeadline;
        return g_presenter.due();
    }

    void WindowChanged(HWND window, WindowChange change) override {
        if (m_stopped || m_lost || GetCurrentThreadId() != m_guiThread) return;
        if (change == WindowChange::kDestroyed) {
            auto it = m_windows.find(window);
            if (it != m_windows.end()) {
                if (g_presenter.destroyed) g_presenter.destroyed(window);
                detail::X11InputWindowGone(window, static_cast<uint32_t>(it->second));
                XDestroyWindow(m_display, it->second);
                m_known.erase(window);
                m_configureSerial.erase(it->second);
                m_passThrough.erase(it->second);
                auto colormap = m_colormaps.find(it->second);
                if (colormap != m_colormaps.end()) {
                    XFreeColormap(m_display, colormap->second);
                    m_colormaps.erase(colormap);
                }
                m_iconified.erase(it->second);
                m_published.erase(it->second);
                m_echoes.erase(it->second);
                m_frames.erase(it->second);
                m_windows.erase(it);
            }
            m_controlsChanged.erase(window);
            if (HWND top = GetAncestor(window, GA_ROOT); top != nullptr && top != window) {
                m_controlsChanged.insert(top);
            }
        } else if (GetAncestor(window, GA_PARENT) == GetDesktopWindow()) {
            Follow(window, change);
            m_controlsChanged.insert(window);
        } else if (HWND top = GetAncestor(window, GA_ROOT); top != nullptr) {
            m_controlsChanged.insert(top);
        }
        if (!m_lost) XFlush(m_display);
        CheckLost();
    }

    void Register(int type, const char* atomName, X11EventHandler handler, void* context) {
        const Atom atom = atomName != nullptr ? XInternAtom(m_display, atomName, False) : 0;
        if (handler == nullptr) {
            m_handlers.erase({type, atom});
        } else {
            m_handlers[{type, atom}] = {handler, context};
        }
    }

    uint32_t XidOf(HWND window) const {
        auto it = m_windows.find(window);
        return it != m_windows.end() ? static_cast<uint32_t>(it->second) : 0;
    }

    HWND WindowOfXid(::Window xid) const {
        for (const auto& [window, mine] : m_windows)
            if (mine == xid) return window;
        return nullptr;
    }

    std::vector<uint32_t> Xids() const {
        std::vector<uint32_t> xids;
        for (const auto& [window, xid] : m_windows) xids.push_back(static_cast<uint32_t>(xid));
        return xids;
    }

    void MarkLost() { m_lost = true; }
    void Sync() {
        if (m_stopped || m_lost) return;
        XSync(m_display, False);
        CheckLost();
    }
    ::Display* display() const { return m_display; }

private:
    // Wakes the GUI thread's queue whenever the connection has something to read, then waits until
    // the GUI thread has read it, so a readable descriptor wakes the queue once.
    void Watch(int fd) {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            {
                std::lock_guard lock(m_mutex);
                m_drained = false;
            }
            WakeThreadQueue(m_guiThread);
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_drained || m_stopping; });
            if (m_stopping) return;
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && m_lostSeen) return;
        }
    }

    void CheckLost() {
        if (!m_lost || m_stopped) return;
        {
            std::lock_guard lock(m_mutex);
            m_lostSeen = true;
        }
        g_headless.store(true, std::memory_order_release);
        ReportDiagnostic("The X display connection was lost; windows go on without a display.");
        // Windows shown on the display lost their user's session with it (the server going away is how
        // a logout ends an X session): they hear of it as of any session end.
        const bool shown = std::any_of(m_windows.begin(), m_windows.end(),
                                       [](const auto& entry) { return IsWindowVisible(entry.first) != FALSE; });
        Stop();
        if (shown) RequestSessionEnd(m_guiThread);
        // A wait that began before the loss was noticed must look again.
        WakeThreadQueue(m_guiThread);
    }

    void Dispatch(XEvent& event) {
        // An input method sees every event first (its own protocol travels in them too).
        if (XFilterEvent(&event, 0)) return;
        if (event.type == Expose && event.xexpose.count == 0 && g_presenter.exposed) {
            for (const auto& [window, xid] : m_windows)
                if (xid == event.xexpose.window) {
                    g_presenter.exposed(window, event.xexpose.serial);
                    break;
                }
        }
        if (event.type == ReparentNotify) OnReparent(event.xreparent);
        const Atom atom = event.type == ClientMessage ? event.xclient.message_type : 0;
        auto it = m_handlers.find({event.type, atom});
        if (it != m_handlers.end()) it->second.first(&event, it->second.second);
    }

    Atom Intern(const char* name) { return XInternAtom(m_display, name, False); }

    void Follow(HWND window, WindowChange change) {
        auto it = m_windows.find(window);
        switch (change) {
            case WindowChange::kShown:
                if (!IsWindowVisible(window)) return;
                if (it == m_windows.end()) {
                    it = m_windows.emplace(window, Create(window)).first;
                } else {
                    Replace(window, it->second);
                }
                // Before the map: a pointer already there must not cross into a window it passes through.
                FollowPointerPassage(window, it->second);
                XMapWindow(m_display, it->second);
                Restack();
                if (g_presenter.shown) g_presenter.shown(window);
                break;
            case WindowChange::kHidden:
                // Withdrawn, also from a minimised state (where there is no mapping to undo and only the
                // window manager's notice takes it off its task list).
                if (it != m_windows.end() && !m_fromX) XWithdrawWindow(m_display, it->second, DefaultScreen(m_display));
                break;
            case WindowChange::kGeometry:
                if (it != m_windows.end() && !m_fromX) {
                    // Minimised: the window manager iconifies it (its taskbar keeps it), instead of the
                    // window being moved off the screen where the user cannot find it.
                    if (IsIconic(window)) {
                        if (m_iconified.insert(it->second).second) {
                            XIconifyWindow(m_display, it->second, DefaultScreen(m_display));
                        }
                        break;
                    }
                    if (m_iconified.erase(it->second) != 0 && IsWindowVisible(window))
                        XMapWindow(m_display, it->second);
                    RECT rect{};
                    GetWindowRect(window, &rect);
                    // What X already has (the window manager moved it there) is not asked again.
                    if (auto known = m_known.find(window); known != m_known.end() && EqualRect(&known->second, &rect)) {
                        break;
                    }
                    m_known[window] = rect;
                    FollowPointerPassage(window, it->second);
                    m_configureSerial[it->second] = NextRequest(m_display);
                    XMoveResizeWindow(m_display, it->second, rect.left, rect.top,
                                      static_cast<unsigned>(std::max(1L, static_cast<long>(rect.right - rect.left))),
                                      static_cast<unsigned>(std::max(1L, static_cast<long>(rect.bottom - rect.top))));
                }
                break;
            case WindowChange::kZOrder:
                if (it != m_windows.end()) Restack();
                break;
            case WindowChange::kText:
                if (it != m_windows.end()) SetName(it->second, window);
                break;
            default:
                break;
        }
    }

    // _VESKU_CONTROLS: where a person (or a driver acting as one) finds what can be clicked inside a
    // window, which X does not know since controls and menu items are ours alone
    // (docs/formats/x11-window-properties.md). Edits never show their text: it may be a password.
    void PublishControls() {
        if (m_controlsChanged.empty()) return;
        const std::set<HWND> changed = std::move(m_controlsChanged);
        m_controlsChanged.clear();
        for (HWND window : changed) {
            auto it = m_windows.find(window);
            if (it == m_windows.end()) continue;
            std::string text = DescribeControls(window);
            auto published = m_published.find(it->second);
            if (published != m_published.end() && published->second == text) continue;
            XChangeProperty(m_display, it->second, Intern("_VESKU_CONTROLS"), Intern("UTF8_STRING"), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            m_published[it->second] = std::move(text);
        }
    }

    // _VESKU_ECHO: a driver that moved the pointer or typed asks whether the program has answered it. The
    // events before the echo's message were handled when it is read; what they set off (a posted message,
    // a paint, a row laid out anew under the pointer) is done once the thread has nothing left before it
    // would sleep, and only then does the echo go back, after the controls it may have moved are published.
    static void OnEcho(const void* raw, void* context) {
        auto* self = static_cast<XDisplay*>(context);
        const XClientMessageEvent& event = static_cast<const XEvent*>(raw)->xclient;
        if (event.format == 32 && self->WindowOfXid(event.window) != nullptr) {
            auto [it, added] = self->m_echoes.try_emplace(event.window, Echo{event.data.l[0], GetTickCount64()});
            if (!added) it->second.value = event.data.l[0];
        }
    }

    // A thread whose queue never rests (a window fed pictures without pause) still answers, a while later.
    static constexpr uint64_t kEchoLongestWaitMs = 1000;

    void AnswerEchoes(bool forOneMessage) {
        if (m_echoes.empty() || forOneMessage) return;
        const bool busy = ThreadQueueBusy(m_guiThread);
        const uint64_t now = GetTickCount64();
        const Atom atom = Intern("_VESKU_ECHO");
        bool answered = false;
        for (auto it = m_echoes.begin(); it != m_echoes.end();) {
            if (busy && now < it->second.since + kEchoLongestWaitMs) {
                ++it;
                continue;
            }
            const long item = it->second.value;
            XChangeProperty(m_display, it->first, atom, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&item), 1);
            it = m_echoes.erase(it);
            answered = true;
        }
        if (answered) XFlush(m_display);
    }

    static std::string OneLine(std::string text) {
        for (char& c : text)
            if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        return text;
    }

    static std::string DescribeControls(HWND window) {
        RECT origin{};
        GetWindowRect(window, &origin);
        std::string lines;
        const auto line = [&](const char* kind, RECT r, long id, const std::string& className,
                              const std::string& text) {
            lines += std::string(kind) + " " + std::to_string(r.left - origin.left) + " " +
                     std::to_string(r.top - origin.top) + " " + std::to_string(r.right - origin.left) + " " +
                     std::to_string(r.bottom - origin.top) + " " + std::to_string(id) + " " + className + " " +
                     OneLine(text) + "\n";
        };
        struct Walk {
            std::vector<HWND> children;
        } walk;
        EnumChildWindows(
            window,
            [](HWND child, LPARAM context) -> BOOL {
                reinterpret_cast<Walk*>(context)->children.push_back(child);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&walk));
        for (HWND child : walk.children) {
            if (!IsWindowVisible(child)) continue;
            RECT r{};
            GetWindowRect(child, &r);
            const std::string className = Utf8(ClassOf(child));
            std::string lower = className;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            const bool edit = lower.find("edit") != std::string::npos;
            line("control", r, GetWindowLongW(child, GWLP_ID), className.empty() ? "-" : className,
                 edit ? std::string() : Utf8(TextOf(child)));
            // A control's own parts (a list's cells) follow it, placed as child controls are.
            for (const WindowPart& part : DescribeWindowParts(child)) {
                POINT topLeft{part.rect.left, part.rect.top}, bottomRight{part.rect.right, part.rect.bottom};
                ClientToScreen(child, &topLeft);
                ClientToScreen(child, &bottomRight);
                std::string role = Utf8(part.role);
                std::replace(role.begin(), role.end(), ' ', '_');  // one word: the fields are blank-separated
                line("control", RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y}, static_cast<long>(part.id),
                     role.empty() ? "-" : role, Utf8(part.text));
            }
        }
        for (const TrackedMenuItem& item : TrackedMenuItems(window)) {
            RECT r = item.rect;
            OffsetRect(&r, origin.left, origin.top);
            std::u16string text;
            for (size_t i = 0; i < item.text.size(); ++i) {
                if (item.text[i] == u'&' && i + 1 < item.text.size()) ++i;  // "&&" is one '&'
                text += item.text[i];
            }
            line("item", r, static_cast<long>(item.id), item.grayed ? "grayed" : "enabled", Utf8(text));
        }
        return lines;
    }

    // The title in both properties: _NET_WM_NAME for today's window managers and panels, WM_NAME for
    // the rest, in Latin-1 (its STRING) when the text fits, else in UTF-8 as those that read no
    // _NET_WM_NAME still accept.
    void SetName(::Window xid, HWND window) {
        const std::u16string text = TextOf(window);
        const std::string name = Utf8(text);
        XChangeProperty(m_display, xid, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
        const bool latin1 = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x100; });
        if (latin1) {
            const std::string bytes(text.begin(), text.end());
            XChangeProperty(m_display, xid, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        } else {
            XChangeProperty(m_display, xid, XA_WM_NAME, Intern("UTF8_STRING"), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
        }
    }

    // Where the window is to be: a window manager maps a window where it stands only when told the
    // place was chosen (it would otherwise place it by its own rule, centred or cascaded). A window's
    // first map leaves the place to the window manager; one shown again goes where the user left it.
    void SetPlacementHints(::Window xid, const RECT& rect) {
        XSizeHints hints{};
        hints.flags = USPosition | PPosition | PSize;
        hints.x = rect.left;
        hints.y = rect.top;
        hints.width = std::max<int>(1, rect.right - rect.left);
        hints.height = std::max<int>(1, rect.bottom - rect.top);
        XSetWMNormalHints(m_display, xid, &hints);
    }

    // A window shown again goes where it was left: the window manager, which let go of it when it was
    // hidden, may have put it elsewhere meanwhile.
    void Replace(HWND window, ::Window xid) {
        RECT rect{};
        GetWindowRect(window, &rect);
        const XWindowAttributes attributes = AttributesOf(xid);
        if (attributes.map_state != IsUnmapped || attributes.override_redirect) return;
        m_known[window] = rect;
        SetPlacementHints(xid, rect);
        m_configureSerial[xid] = NextRequest(m_display);
        XMoveResizeWindow(m_display, xid, rect.left, rect.top,
                          static_cast<unsigned>(std::max(1L, static_cast<long>(rect.right - rect.left))),
                          static_cast<unsigned>(std::max(1L, static_cast<long>(rect.bottom - rect.top))));
    }

    XWindowAttributes AttributesOf(::Window xid) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(m_display, xid, &attributes)) attributes.map_state = IsUnmapped;
        return attributes;
    }

    ::Window Create(HWND window) {
        RECT rect{};
        GetWindowRect(window, &rect);
        const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
        const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE));
        const HWND owner = GetWindow(window, GW_OWNER);
        const bool unmanaged = ((style & WS_POPUP) != 0 && owner != nullptr) || (exStyle & WS_EX_TOOLWINDOW) != 0 ||
                               (exStyle & WS_EX_NOACTIVATE) != 0;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = unmanaged ? True : False;
        // The server paints nothing of its own: until the first image the window shows what lay
        // beneath it, an expose is answered from the last image presented, and a resize keeps the
        // old pixels in place until the new ones come.
        attributes.background_pixmap = None;
        attributes.bit_gravity = NorthWestGravity;
        attributes.event_mask = StructureNotifyMask | ExposureMask | detail::X11InputEventMask();
        unsigned long mask = CWOverrideRedirect | CWBackPixmap | CWBitGravity | CWEventMask;
        int depth = CopyFromParent;
        Visual* visual = CopyFromParent;
        XVisualInfo argb{};
        // Layered windows keep their alpha where a compositing manager can blend it.
        if ((exStyle & WS_EX_LAYERED) != 0 && CompositorRunning() &&
            XMatchVisualInfo(m_display, DefaultScreen(m_display), 32, TrueColor, &argb)) {
            depth = 32;
            visual = argb.visual;
            attributes.colormap = XCreateColormap(m_display, m_root, visual, AllocNone);
            attributes.border_pixel = 0;
            mask |= CWColormap | CWBorderPixel;
        }
        const ::Window xid =
            XCreateWindow(m_display, m_root, rect.left, rect.top,
                          static_cast<unsigned>(std::max(1L, static_cast<long>(rect.right - rect.left))),
                          static_cast<unsigned>(std::max(1L, static_cast<long>(rect.bottom - rect.top))), 0, depth,
                          InputOutput, visual, mask, &attributes);
        if (depth == 32) m_colormaps[xid] = attributes.colormap;
        m_known[window] = rect;
        SetName(xid, window);
        // A close asked for by the window manager comes to us as a message, not a killed connection.
        XSetWMProtocols(m_display, xid, &m_deleteWindow, 1);
        // One class for the whole program: panels group a program's windows by it and name the group after it.
        std::string resName = "vesku";
        std::string resClass = "Vesku";
        XClassHint hint{resName.data(), resClass.data()};
        XSetClassHint(m_display, xid, &hint);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(m_display, xid, Intern("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        // Drops from other clients are welcome (platform/gui/shell/xdnd.h answers them).
        const unsigned long xdndVersion = 5;
        XChangeProperty(m_display, xid, Intern("XdndAware"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&xdndVersion), 1);
        if (owner != nullptr) {
            auto ownerIt = m_windows.find(owner);
            if (ownerIt != m_windows.end()) XSetTransientForHint(m_display, xid, ownerIt->second);
        }
        if (!unmanaged) {
            // No decorations: the program draws its own frame.
            const unsigned long hints[5] = {2, 0, 0, 0, 0};
            const Atom motif = Intern("_MOTIF_WM_HINTS");
            XChangeProperty(m_display, xid, motif, motif, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(hints), 5);
        }
        return xid;
    }

    // A window that lets the pointer through (a tip, anything answering HTTRANSPARENT all over) gets
    // an empty input shape, so X delivers the pointer to what lies beneath it. Only then does a tip
    // shown under a resting pointer leave the window beneath undisturbed: X would otherwise send it
    // a leave and the tip an enter, and the hover that showed the tip would hide it again.
    void FollowPointerPassage(HWND window, ::Window xid) {
        const bool passes = PassesPointer(window);
        const bool was = m_passThrough.count(xid) != 0;
        if (passes == was) return;
        if (passes) {
            XShapeCombineRectangles(m_display, xid, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
            m_passThrough.insert(xid);
        } else {
            XShapeCombineMask(m_display, xid, ShapeInput, 0, 0, 0, ShapeSet);  // back to the whole window
            m_passThrough.erase(xid);
        }
    }

    // Layered and transparent, or HTTRANSPARENT at every point asked (the corners, the edges' middles
    // and the centre). Only the window's own thread is asked: a send to another could wait on it.
    static bool PassesPointer(HWND window) {
        const LONG ex = GetWindowLongW(window, GWL_EXSTYLE);
        if ((ex & static_cast<LONG>(WS_EX_LAYERED)) != 0 && (ex & static_cast<LONG>(WS_EX_TRANSPARENT)) != 0) {
            return true;
        }
        if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return false;
        RECT r{};
        GetWindowRect(window, &r);
        if (r.right <= r.left || r.bottom <= r.top) return false;
        const LONG xs[3] = {r.left, (r.left + r.right) / 2, r.right - 1};
        const LONG ys[3] = {r.top, (r.top + r.bottom) / 2, r.bottom - 1};
        for (LONG y : ys) {
            for (LONG x : xs) {
                const LRESULT hit = SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y));
                if (hit != HTTRANSPARENT) return false;
            }
        }
        return true;
    }

    // Whether a compositing manager owns the screen's _NET_WM_CM_S<n> selection.
    bool CompositorRunning() {
        const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(m_display));
        return XGetSelectionOwner(m_display, Intern(name.c_str())) != 0;
    }

    // Puts the X windows in the order of their windows. Without a window manager's frames they are all
    // children of the root, restacked at once. A window in a frame is restacked by the window manager
    // alone, so it is asked to (a configure request with the sibling, sent to the root as the window
    // manager conventions say), and only where the order on the screen differs from ours; a window of
    // ours that is not framed (a popup, a tip) goes right above the frame or window beneath it. A frame
    // may go at any moment (its window hidden, the window manager gone): such a request's failure is
    // expected.
    void Restack() {
        std::vector<::Window> order;  // top first
        for (HWND top = GetWindow(GetDesktopWindow(), GW_CHILD); top != nullptr; top = GetWindow(top, GW_HWNDNEXT)) {
            auto it = m_windows.find(top);
            if (it != m_windows.end()) order.push_back(it->second);
        }
        if (order.empty()) return;
        X11ExpectedErrors expected;
        if (m_frames.empty()) {
            XRestackWindows(m_display, order.data(), static_cast<int>(order.size()));
            return;
        }
        std::vector<::Window> screen = RootChildren();  // bottom first
        const auto position = [&](::Window w) {
            return static_cast<long>(std::find(screen.begin(), screen.end(), w) - screen.begin());
        };
        const auto moveAbove = [&](::Window w, ::Window sibling) {
            screen.erase(std::find(screen.begin(), screen.end(), w));
            screen.insert(std::find(screen.begin(), screen.end(), sibling) + 1, w);
        };
        ::Window below = 0;        // ours just beneath, in our order
        ::Window framedBelow = 0;  // the framed one of ours nearest beneath
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const ::Window xid = *it;
            const ::Window top = TopLevelOf(xid);
            const bool framed = top != xid;
            const ::Window sibling = framed ? framedBelow : below;
            const ::Window siblingTop = sibling != 0 ? TopLevelOf(sibling) : 0;
            const long at = position(top);
            const long siblingAt = siblingTop != 0 ? position(siblingTop) : -1;
            if (sibling != 0 && at < static_cast<long>(screen.size()) && siblingAt < static_cast<long>(screen.size()) &&
                at < siblingAt) {
                XWindowChanges changes{};
                changes.stack_mode = Above;
                if (framed) {
                    XEvent request{};
                    request.xconfigurerequest.type = ConfigureRequest;
                    request.xconfigurerequest.display = m_display;
                    request.xconfigurerequest.parent = m_root;
                    request.xconfigurerequest.window = xid;
                    request.xconfigurerequest.above = sibling;
                    request.xconfigurerequest.detail = Above;
                    request.xconfigurerequest.value_mask = CWSibling | CWStackMode;
                    XSendEvent(m_display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
                } else {
                    changes.sibling = siblingTop;
                    XConfigureWindow(m_display, xid, CWSibling | CWStackMode, &changes);
                }
                moveAbove(top, siblingTop);
            }
            below = xid;
            if (framed) framedBelow = xid;
        }
    }

    // The root's children, bottom first.
    std::vector<::Window> RootChildren() {
        std::vector<::Window> children;
        ::Window root = 0, parent = 0;
        ::Window* list = nullptr;
        unsigned count = 0;
        if (XQueryTree(m_display, m_root, &root, &parent, &list, &count)) children.assign(list, list + count);
        if (list != nullptr) XFree(list);
        return children;
    }

    // The child of the root that holds the window: a window manager's frame, else the window itself.
    ::Window TopLevelOf(::Window xid) const {
        auto frame = m_frames.find(xid);
        return frame != m_frames.end() ? frame->second : xid;
    }

    // A window manager took one of ours into its frame, or let go of it.
    void OnReparent(const XReparentEvent& event) {
        if (WindowOfXid(event.window) == nullptr) return;
        m_frames.erase(event.window);
        ::Window at = event.parent;
        X11ExpectedErrors expected;  // the frame may already be gone again
        while (at != 0 && at != m_root) {
            ::Window root = 0, parent = 0;
            ::Window* list = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, at, &root, &parent, &list, &count)) return;
            if (list != nullptr) XFree(list);
            if (parent == m_root) {
                m_frames[event.window] = at;
                return;
            }
            at = parent;
        }
    }

    void ReadMonitors() {
        DisplayRecord record = CurrentDisplay();
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(m_display, m_root, True, &count);
        if (monitors == nullptr || count <= 0) {
            if (monitors != nullptr) XRRFreeMonitors(monitors);
            return;
        }
        RECT work{};
        bool haveWork = false;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, m_root, Intern("_NET_WORKAREA"), 0, 4, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr && format == 32 && items >= 4) {
            const auto* values = reinterpret_cast<const long*>(data);
            work = RECT{static_cast<LONG>(values[0]), static_cast<LONG>(values[1]),
                        static_cast<LONG>(values[0] + values[2]), static_cast<LONG>(values[1] + values[3])};
            haveWork = true;
        }
        if (data != nullptr) XFree(data);
        record.monitors.clear();
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            MonitorRecord entry;
            entry.monitor = RECT{m.x, m.y, m.x + m.width, m.y + m.height};
            entry.work = entry.monitor;
            if (haveWork) IntersectRect(&entry.work, &entry.monitor, &work);
            if (IsRectEmpty(&entry.work)) entry.work = entry.monitor;
            entry.primary = m.primary != 0;
            record.monitors.push_back(entry);
        }
        XRRFreeMonitors(monitors);
        if (std::none_of(record.monitors.begin(), record.monitors.end(), [](const auto& m) { return m.primary; })) {
            record.monitors.front().primary = true;
        }
        SetDisplay(record);
    }

    // A move or resize that X reports (the window manager's, or the echo of ours): an echo older
    // than our last request is passed by, the rest makes our rectangle follow without being sent
    // back.
    static void OnConfigure(const void* raw, void* context) {
        auto* self = static_cast<XDisplay*>(context);
        const XConfigureEvent& event = static_cast<const XEvent*>(raw)->xconfigure;
        HWND window = self->WindowOfXid(event.window);
        if (window == nullptr || IsIconic(window)) return;
        if (auto serial = self->m_configureSerial.find(event.window);
            serial != self->m_configureSerial.end() && event.serial < serial->second) {
            return;
        }
        int x = event.x;
        int y = event.y;
        if (!event.send_event) {
            // Real events are relative to the parent, which may be a window manager's frame.
            ::Window child = 0;
            XTranslateCoordinates(self->m_display, event.window, self->m_root, 0, 0, &x, &y, &child);
        }
        const RECT fromX{x, y, x + event.width, y + event.height};
        self->m_known[window] = fromX;
        RECT ours{};
        GetWindowRect(window, &ours);
        if (EqualRect(&ours, &fromX)) return;
        SetWindowPos(window, nullptr, x, y, event.width, event.height, SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // WM_STATE from the window manager minimises or restores ours; _NET_ACTIVE_WINDOW on the root is
    // the input path's.
    static void OnProperty(const void* raw, void* context) {
        auto* self = static_cast<XDisplay*>(context);
        const XPropertyEvent& event = static_cast<const XEvent*>(raw)->xproperty;
        if (event.window == self->m_root) {
            if (event.atom == self->m_netActiveWindow) detail::X11FocusChanged();
            return;
        }
        HWND window = self->WindowOfXid(event.window);
        const Atom wmState = self->m_wmState;
        if (window == nullptr || event.atom != wmState || event.state != PropertyNewValue) return;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        long state = -1;
        if (XGetWindowProperty(self->m_display, event.window, wmState, 0, 2, False, wmState, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr && format == 32 && items >= 1) {
            state = reinterpret_cast<const long*>(data)[0];
        }
        if (data != nullptr) XFree(data);
        // The X window is already where the window manager put it: nothing goes back.
        self->m_fromX = true;
        if (state == IconicState && !IsIconic(window)) {
            self->m_iconified.insert(event.window);
            ShowWindow(window, SW_SHOWMINNOACTIVE);
        } else if (state == NormalState && IsIconic(window)) {
            self->m_iconified.erase(event.window);
            ShowWindow(window, SW_RESTORE);
        }
        self->m_fromX = false;
    }

    // The window manager's close button: the window hears SC_CLOSE as from its own system menu.
    static void OnProtocols(const void* raw, void* context) {
        auto* self = static_cast<XDisplay*>(context);
        const XClientMessageEvent& event = static_cast<const XEvent*>(raw)->xclient;
        HWND window = self->WindowOfXid(event.window);
        if (window == nullptr || event.format != 32 || static_cast<Atom>(event.data.l[0]) != self->m_deleteWindow) {
            return;
        }
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }

    ::Display* const m_display;
    const DWORD m_guiThread;
    ::Window m_root = 0;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_watcher;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_drained = true;    // under m_mutex
    bool m_stopping = false;  // under m_mutex
    bool m_lostSeen = false;  // under m_mutex
    // The GUI thread's own:
    bool m_lost = false;
    bool m_stopped = false;
    std::map<HWND, ::Window> m_windows;
    std::map<::Window, Colormap> m_colormaps;             // of the ARGB windows
    std::map<HWND, RECT> m_known;                         // the geometry X has of each window, as we know it
    std::map<::Window, unsigned long> m_configureSerial;  // the request of our last move of each
    std::set<::Window> m_iconified;                       // asked to iconify by us, not restored since
    std::set<::Window> m_passThrough;                     // those with an empty input shape
    std::set<HWND> m_controlsChanged;                     // top-level windows whose controls changed
    std::map<::Window, std::string> m_published;          // _VESKU_CONTROLS as last written
    struct Echo {
        long value = 0;
        uint64_t since = 0;  // GetTickCount64() when it was read
    };
    std::map<::Window, Echo> m_echoes;  // _VESKU_ECHO asked for, not yet answered
    std::map<::Window, ::Window> m_frames;  // the window manager's frame (a root child) of each framed one
    bool m_fromX = false;
    Atom m_wmState = 0;
    Atom m_netActiveWindow = 0;
    Atom m_deleteWindow = 0;  // applying what X did: nothing goes back
    std::map<std::pair<int, Atom>, std::pair<X11EventHandler, void*>> m_handlers;
    QueueSource* m_previousSource = nullptr;
    WindowObserver* m_previousObserver = nullptr;
};

// Set and cleared by the GUI thread; read by IsHeadless from any thread.
std::atomic<XDisplay*> g_display{nullptr};

// The requests whose failure the program expects, as ranges of request serials per connection; an
// open range ends with its scope. Ranges the server has handled are dropped on the next start of one.
struct ExpectedRange {
    ::Display* display;
    unsigned long first;
    unsigned long last;  // ULONG_MAX while the scope lives
};
std::mutex g_expectedMutex;
std::vector<ExpectedRange> g_expected;

bool Expected(::Display* display, const XErrorEvent& error) {
    if (error.error_code != BadWindow && error.error_code != BadMatch && error.error_code != BadDrawable) return false;
    std::lock_guard lock(g_expectedMutex);
    return std::any_of(g_expected.begin(), g_expected.end(), [&](const ExpectedRange& range) {
        return range.display == display && error.serial >= range.first && error.serial <= range.last;
    });
}

int OnXError(::Display* display, XErrorEvent* error) {
    if (Expected(display, *error)) return 0;
    char text[160] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    ReportDiagnostic(std::string("X error: ") + text + " (request " + std::to_string(error->request_code) + "." +
                     std::to_string(error->minor_code) + ", resource " + std::to_string(error->resourceid) + ")");
    return 0;
}

int OnIOError(::Display*) { return 0; }  // the exit handler decides what happens next

// Instead of exiting, the process goes on without the display.
void OnIOErrorExit(::Display*, void* context) { static_cast<XDisplay*>(context)->MarkLost(); }

}  // namespace

bool StartX11Display(const char* displayName) {
    if (g_headless.load(std::memory_order_acquire) || g_display.load() != nullptr) return false;
    std::string name = displayName != nullptr ? displayName : GetEnvironmentUtf8("DISPLAY").value_or("");
    if (name.empty()) return false;
    ::Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) {
        ReportDiagnostic("Cannot open the X display \"" + name + "\".");
        return false;
    }
    auto* state = new XDisplay(display, GetCurrentThreadId());
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnIOError);
    XSetIOErrorExitHandler(display, OnIOErrorExit, state);
    g_display = state;
    if (!state->Start()) {
        StopX11Display();
        return false;
    }
    return true;
}

X11ExpectedErrors::X11ExpectedErrors(void* connection) {
    auto* display = static_cast<::Display*>(connection != nullptr ? connection : X11Connection());
    m_display = display;
    if (display == nullptr) return;
    const unsigned long handled = LastKnownRequestProcessed(display);
    std::lock_guard lock(g_expectedMutex);
    std::erase_if(g_expected, [&](const ExpectedRange& range) { return range.last < handled; });
    m_first = NextRequest(display);
    g_expected.push_back({display, m_first, ULONG_MAX});
}

X11ExpectedErrors::~X11ExpectedErrors() {
    auto* display = static_cast<::Display*>(m_display);
    if (display == nullptr) return;
    const unsigned long last = NextRequest(display) - 1;
    std::lock_guard lock(g_expectedMutex);
    for (ExpectedRange& range : g_expected)
        if (range.display == display && range.first == m_first && range.last == ULONG_MAX) range.last = last;
}

void StopX11Display() {
    XDisplay* state = g_display.exchange(nullptr);
    if (state == nullptr) return;
    state->Stop();
    delete state;
}

bool IsHeadless() { return g_headless.load(std::memory_order_acquire) || g_display.load() == nullptr; }

void SetHeadless() { g_headless.store(true, std::memory_order_release); }

void SetX11PresenterHooks(const X11PresenterHooks& hooks) { g_presenter = hooks; }

void* X11Connection() {
    XDisplay* state = g_display.load();
    return state != nullptr && !IsHeadless() ? state->display() : nullptr;
}

DWORD X11GuiThread() {
    XDisplay* state = g_display.load();
    return state != nullptr ? state->guiThread() : 0;
}

std::string X11DisplayName() {
    XDisplay* state = g_display.load();
    return state != nullptr ? DisplayString(state->display()) : "";
}

void SyncX11Display() {
    if (XDisplay* state = g_display.load()) state->Sync();
}

namespace detail {

HWND X11WindowFromXid(uint32_t xid) {
    XDisplay* state = g_display.load();
    return state != nullptr && xid != 0 ? state->WindowOfXid(xid) : nullptr;
}

std::vector<uint32_t> X11Windows() {
    XDisplay* state = g_display.load();
    return state != nullptr ? state->Xids() : std::vector<uint32_t>{};
}

}  // namespace detail

uint32_t X11WindowOf(HWND window) {
    XDisplay* state = g_display.load();
    return state != nullptr ? state->XidOf(window) : 0;
}

void RegisterX11EventHandler(int type, const char* clientMessageAtom, X11EventHandler handler, void* context) {
    if (XDisplay* state = g_display.load()) state->Register(type, clientMessageAtom, handler, context);
}

}  // namespace vesku::platform::gui
