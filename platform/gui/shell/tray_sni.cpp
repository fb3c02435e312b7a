// The status-notifier tray host: each icon of the model is an item on the session bus, registered
// with the bus's status-notifier watcher, on a connection of its own.
//
// A thread serves the connection: it follows the watcher (its name coming and going, a host
// registering with it), registers the items, answers their properties and turns the host's
// activations into the icons' callbacks; the model's calls reach it as commands through a pipe. The
// thread alone sends and dispatches on this connection.
//
// Each item owns a well-known name of its own ("org.kde.StatusNotifierItem-<pid>-<n>") and answers
// at "/StatusNotifierItem"; a call is matched to its item by the name it was sent to. The menu is
// there twice: ContextMenu becomes a right press, and the program's own popup menu opens at that
// point; and the icon's published menu is the item's "Menu", a com.canonical.dbusmenu object at
// "/MenuBar/<n>" (tray_dbusmenu.h), for the panels that show the menu themselves and never call
// ContextMenu. Its AboutToShow on the whole menu asks the icon's window for a fresh one and is
// answered when that comes (or after kMenuWaitMs, with what there is); a click on an entry is the
// entry's command, posted to the window as WM_COMMAND.
//
// Activate is a left press, two of them on one item within the double-click time (on the program's
// clock) a double click. The point of the last activation is the icon's rectangle: the host tells
// no more of where the icon shows.
#include "platform/gui/shell/tray_sni.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/diagnostics.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/shell/tray_dbusmenu.h"
#include "platform/gui/shell/tray_host_slot.h"
#include "platform/gui/shell/tray_icon_pixels.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Every item answers at this one path, so the path alone does not tell items apart; ItemFor does
// that by the destination name.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Registered as a fallback, so one handler gets the calls for every path below it; each item's own
// path adds its serial, as in "/MenuBar/3".
constexpr const char* kMenuPath = "/MenuBar";
// The longest that one blocking call may hold the serving thread; meanwhile no item call is
// answered and no command is run.
constexpr int kCallTimeoutMs = 5000;
// How long AboutToShow waits for the window's fresh menu before it answers with the one there is.
constexpr ULONGLONG kMenuWaitMs = 500;

using Pixels = TrayIconPixels;

// One request from the model's threads to the serving thread. It owns all it carries (the pixels
// are already read from the icon, the tip already UTF-8), so nothing in it depends on the icon
// handle once it is queued. A remove uses the window and id alone, a stop uses none of the fields.
struct Command {
    enum Kind { kShow, kRemove, kStop } kind;
    HWND window = nullptr;
    UINT id = 0;
    Pixels pixels;
    std::string tip;
    std::shared_ptr<const TrayMenu> menu;
};

// What the bus sees of one icon. Items live in m_items and are touched by the serving thread
// alone, so they need no lock. An item must not be erased while menuWaits holds messages:
// AnswerMenuWaits has to run first, or the callers get no reply and the message references leak.
struct Item {
    std::string busName;
    std::string menuPath;
    Pixels pixels;
    std::string tip;
    // Tick count of the last left press. It counts only while hasLastActivate is set, which Press
    // clears after a double click.
    ULONGLONG lastActivate = 0;
    bool hasLastActivate = false;
    DBusMenuLayout menu;
    // Sent with every GetLayout reply and raised by SetItemMenu for each menu that differs, so a
    // host can tell whether the layout it has read is still the current one.
    dbus_uint32_t revision = 1;
    // AboutToShow calls waiting for the window's fresh menu, and when they are answered anyway.
    std::vector<DBusMessage*> menuWaits;
    // One deadline for all the calls in menuWaits, set when the first of them arrives; it has no
    // meaning while the list is empty.
    ULONGLONG menuWaitEnd = 0;
};

// Compares the sizes as well as the data, since a 16 x 64 and a 32 x 32 picture have equally many
// pixels.
bool SamePixels(const Pixels& a, const Pixels& b) {
    return a.width == b.width && a.height == b.height && a.argb == b.argb;
}

using Key = std::pair<HWND, UINT>;

// Appends a string as a variant.
void AppendStringVariant(DBusMessageIter* iter, const std::string& value) {
    // The variant has to be closed before the outer iterator is used again; libdbus allows one
    // open child container at a time. The text must be valid UTF-8, which is why tips go through
    // BusText first.
    DBusMessageIter variant;
    const char* text = value.c_str();
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "s", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
    dbus_message_iter_close_container(iter, &variant);
}

// a(iiay): the pixels as ARGB32 in network byte order (none: an empty array).
void AppendPixmaps(DBusMessageIter* iter, const Pixels& pixels) {
    DBusMessageIter array;
    dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "(iiay)", &array);
    if (!pixels.argb.empty()) {
        DBusMessageIter entry, bytes;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
        const dbus_int32_t width = pixels.width, height = pixels.height;
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &width);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &height);
        std::vector<unsigned char> data;
        data.reserve(pixels.argb.size() * 4);
        // Shifting instead of copying memory gives the same byte order on any machine: 0x80FF0010
        // is sent as 80 FF 00 10, alpha first.
        for (uint32_t p : pixels.argb) {
            data.push_back(static_cast<unsigned char>(p >> 24));
            data.push_back(static_cast<unsigned char>(p >> 16));
            data.push_back(static_cast<unsigned char>(p >> 8));
            data.push_back(static_cast<unsigned char>(p));
        }
        // libdbus takes the address of a pointer to the block, not the block itself, and copies
        // the bytes, so the vector may go at the end of this scope.
        const unsigned char* start = data.data();
        dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &bytes);
        dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &start, static_cast<int>(data.size()));
        dbus_message_iter_close_container(&entry, &bytes);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(iter, &array);
}

// The host for one bus address. Start opens the connection and starts the thread; from then on the
// thread works the connection until it ends, and other threads reach it through Post. What both
// sides touch is guarded: the command queue by m_commandsLock, the points by m_pointsLock, and
// m_ready is atomic. Stop joins the thread before it closes the connection.
class StatusNotifierTray final : public TrayHost {
public:
    bool Start(const std::string& address) {
        // Has to come before the connection is made, because the connection is set up on this
        // thread and then used by the serving one.
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        // An empty address stands for the session bus of the environment; with neither there is
        // nothing to connect to and Start fails before it has opened anything.
        const char* from = address.empty() ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : address.c_str();
        if (from == nullptr || *from == '\0') return false;
        // A private connection is not shared with other libdbus users in the process, and it is
        // the kind that Close may close; libdbus forbids closing a shared one.
        m_connection = dbus_connection_open_private(from, &error);
        if (m_connection == nullptr || !dbus_bus_register(m_connection, &error)) {
            dbus_error_free(&error);
            Close();
            return false;
        }
        // Registering with the bus turns on libdbus's habit of ending the process when the
        // connection drops. With it off, Run sees the loss itself and withdraws the host.
        dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
        const std::string owner = std::string(
                                      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                      "member='NameOwnerChanged',arg0='") +
                                  kWatcherName + "'";
        // With a null error libdbus sends the match rule without waiting for the bus to confirm
        // it, so a bad rule would go unnoticed here. The arg0 part limits the signal to changes of
        // the watcher's name; otherwise each program joining or leaving the bus would wake the
        // thread.
        dbus_bus_add_match(m_connection, owner.c_str(), nullptr);
        dbus_bus_add_match(m_connection,
                           "type='signal',interface='org.kde.StatusNotifierWatcher',"
                           "member='StatusNotifierHostRegistered'",
                           nullptr);
        // Filters run before the object path handlers and see every message, so OnSignal passes
        // each one on after looking at it.
        dbus_connection_add_filter(m_connection, &StatusNotifierTray::OnSignal, this, nullptr);
        static const DBusObjectPathVTable table = {nullptr, &StatusNotifierTray::OnItemCall, nullptr, nullptr, nullptr,
                                                   nullptr};
        dbus_connection_register_object_path(m_connection, kItemPath, &table, this);
        static const DBusObjectPathVTable menus = {nullptr, &StatusNotifierTray::OnMenuCall, nullptr, nullptr, nullptr,
                                                   nullptr};
        // A fallback also receives calls for paths below its own, so items can come and go without
        // registering a path for each menu; MenuCall sorts them out by path.
        dbus_connection_register_fallback(m_connection, kMenuPath, &menus, this);
        // Both ends are non-blocking: Run empties the pipe by reading until nothing is left, and
        // Post must not hang the caller when the pipe is full.
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            Close();
            return false;
        }
        m_address = address;
        // The thread starts last, when the connection, the handlers and the pipe are all in place;
        // from here on this function must not touch the connection.
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // Needs a Start that succeeded, as Post writes to the pipe. The stop is queued behind earlier
    // commands, so those are still carried out. The thread drops its items and ends; if it had
    // already ended with a lost connection, the command stays unread and the join returns at once.
    void Stop() {
        Post(Command{Command::kStop, nullptr, 0, {}, {}, {}});
        if (m_thread.joinable()) m_thread.join();
        // On a stop the thread leaves m_ready set, so the model is told here that the host is
        // gone. After a lost connection Run has already done both and this is skipped.
        if (m_ready) SetTrayHost(TrayHostKind::kStatusNotifier, nullptr);
        m_ready = false;
        // Comes after the join, since the thread uses the connection up to its last step.
        Close();
    }

    void Show(const TrayIconView& icon) override {
        // The icon is read and the tip converted on the calling thread, before queueing, so the
        // serving thread never deals with the icon handle.
        Post(Command{Command::kShow, icon.window, icon.id, IconPixels(icon.icon), BusText(icon.tip), icon.menu});
    }
    void Remove(HWND window, UINT id) override { Post(Command{Command::kRemove, window, id, {}, {}, {}}); }
    bool IconRect(HWND window, UINT id, RECT* rect) override {
        std::lock_guard lock(m_pointsLock);
        // False until the item has been activated once, and again after it is removed or the
        // watcher changes. The rectangle is one pixel in size: a point of (100, 20) gives 100, 20,
        // 101, 21.
        auto it = m_points.find({window, id});
        if (it == m_points.end()) return false;
        *rect = RECT{it->second.x, it->second.y, it->second.x + 1, it->second.y + 1};
        return true;
    }

private:
    // Works from any stage of Start and may be called twice: a null connection and descriptors of
    // -1 are passed over, and both are put back to those values here.
    void Close() {
        if (m_connection != nullptr) {
            dbus_connection_close(m_connection);
            dbus_connection_unref(m_connection);
            m_connection = nullptr;
        }
        for (int& fd : m_wake) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    void Post(Command command) {
        {
            // The queue is filled before the byte is written, so a thread woken by the byte finds
            // the command. The lock is let go first, so the woken thread does not run into it.
            std::lock_guard lock(m_commandsLock);
            m_commands.push_back(std::move(command));
        }
        const char byte = 1;
        // The write may fail because the pipe is full. That loses nothing: the bytes already in it
        // wake the thread, and RunCommands takes the whole queue whatever the number of bytes.
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
    }

    // The serving loop. Each round dispatches what has been read, follows up a change of the
    // watcher, runs the commands, and sleeps in poll only when no message is left to dispatch. It
    // ends on a stop, on a lost connection or on a failing poll.
    void Run() {
        int fd = -1;
        dbus_connection_get_unix_fd(m_connection, &fd);
        // A watcher that was there before this connection sends no signal about itself, so the
        // first round asks without being told.
        m_recheck = true;
        while (true) {
            // One call handles at most one message, hence the loop. The handlers OnSignal,
            // OnItemCall and OnMenuCall run inside it, on this thread.
            while (dbus_connection_dispatch(m_connection) == DBUS_DISPATCH_DATA_REMAINS) {
            }
            // Tested after the dispatching, so that messages which arrived before the loss have
            // been handled.
            if (!dbus_connection_get_is_connected(m_connection)) {
                ReportDiagnostic("The tray's bus connection was lost.");
                DropItems();
                if (m_ready) SetTrayHost(TrayHostKind::kStatusNotifier, nullptr);
                m_ready = false;
                return;
            }
            if (m_recheck) {
                // OnSignal merely sets the flag and the blocking questions are asked here, outside
                // the dispatching. Several signals in one round cost one check.
                m_recheck = false;
                Recheck();
                continue;  // the calls may have read messages
            }
            if (!RunCommands()) return;
            dbus_connection_flush(m_connection);
            // Running the commands may include blocking calls, and those read other messages into
            // libdbus's own queue. Poll would not report them, as the socket is already empty, so
            // they are dispatched before sleeping.
            if (dbus_connection_get_dispatch_status(m_connection) != DBUS_DISPATCH_COMPLETE) continue;
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            // An interrupted poll is treated like a timeout: revents stay at the 0 they were set
            // to, and the round goes on.
            if (::poll(fds, 2, MenuWaitTimeout()) < 0 && errno != EINTR) return;
            AnswerLateMenuWaits();
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                // The pipe is emptied before the next round takes the queue. In the other order a
                // command posted between the two would lose its wake-up and lie there until
                // something else happened.
                while (::read(m_wake[0], buffer, sizeof buffer) > 0) {
                }
            }
            // Any event counts, not just POLLIN: a hang-up has to reach libdbus too, so that the
            // test for a lost connection sees it. The timeout of 0 reads what is there without
            // waiting.
            if (fds[0].revents != 0) dbus_connection_read_write(m_connection, 0);
        }
    }

    // A blocking call; null when it failed.
    DBusMessage* Call(DBusMessage* message) {
        DBusError error;
        dbus_error_init(&error);
        // Messages that arrive while this waits are queued and not dispatched, so no handler
        // changes m_items in the middle of a caller. Callers have to go back to the dispatching
        // afterwards.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_connection, message, kCallTimeoutMs, &error);
        // Takes over the caller's reference, whether the call worked or not. The reply, when there
        // is one, belongs to the caller.
        dbus_message_unref(message);
        dbus_error_free(&error);
        return reply;
    }

    // The watcher's unique name when it is there and a host has registered with it, else empty.
    std::string ReadyWatcher() {
        // The bus itself is asked for the owner first. The answer is the unique name, which is
        // different for each new owner, so Recheck can tell a restarted watcher from the same one.
        DBusMessage* ask = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetNameOwner");
        const char* name = kWatcherName;
        dbus_message_append_args(ask, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusMessage* reply = Call(ask);  // an error when nobody owns the name
        if (reply == nullptr) return {};
        const char* owner = nullptr;
        std::string watcher;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) watcher = owner;
        dbus_message_unref(reply);
        if (watcher.empty()) return {};

        ask = dbus_message_new_method_call(kWatcherName, kWatcherPath, kProperties, "Get");
        const char* interface = kWatcherName;
        const char* property = "IsStatusNotifierHostRegistered";
        dbus_message_append_args(ask, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        reply = Call(ask);
        if (reply == nullptr) return {};
        dbus_bool_t registered = FALSE;
        DBusMessageIter iter, variant;
        // The reply comes from another program, so its types are checked before reading; a reply
        // of another shape leaves registered FALSE and counts as no host.
        if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&iter, &variant);
            if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                dbus_message_iter_get_basic(&variant, &registered);
            }
        }
        dbus_message_unref(reply);
        return registered ? watcher : std::string();
    }

    // Compares the watcher of now with the one the items are registered with. Going from ":1.5" to
    // ":1.9" does both steps, drop and set up anew; from ":1.5" to none only the first; from none
    // to ":1.9" only the second; and with the same name nothing happens, so needless checks do no
    // harm.
    void Recheck() {
        const std::string watcher = ReadyWatcher();
        if (m_ready && watcher != m_watcher) {
            // A watcher that went (or was replaced) forgot our items: they are registered anew with the next.
            DropItems();
            m_ready = false;
            SetTrayHost(TrayHostKind::kStatusNotifier, nullptr);
        }
        if (!watcher.empty() && !m_ready) {
            m_watcher = watcher;
            // Set before the model is told, because ShowItem ignores whatever comes while it is
            // false. The model's Show calls only queue commands, which the next round of Run
            // carries out.
            m_ready = true;
            SetTrayHost(TrayHostKind::kStatusNotifier, this);  // the model shows its icons through Show
        }
    }

    // Withdraws all the items at once: on a stop, a lost connection or a change of the watcher.
    // The waiting calls are answered before the map is cleared, since the items hold the
    // references to them.
    void DropItems() {
        for (auto& [key, item] : m_items) {
            AnswerMenuWaits(item, false);
            dbus_bus_release_name(m_connection, item.busName.c_str(), nullptr);
        }
        m_items.clear();
        // Only the points are read by other threads, through IconRect, so the lock covers them
        // alone and not the bus calls above.
        std::lock_guard lock(m_pointsLock);
        m_points.clear();
    }

    // False on a stop.
    bool RunCommands() {
        std::deque<Command> commands;
        {
            std::lock_guard lock(m_commandsLock);
            // The whole queue is taken in one step and worked through without the lock, so a slow
            // bus call does not hold up threads that post meanwhile. Their commands come in the
            // next round, in order.
            commands.swap(m_commands);
        }
        for (Command& command : commands) {
            switch (command.kind) {
                case Command::kStop:
                    DropItems();
                    // Run returns right after this and flushes no more, so the last replies are
                    // pushed out here. Commands behind the stop in this batch are discarded.
                    dbus_connection_flush(m_connection);
                    return false;
                case Command::kShow:
                    ShowItem(command.window, command.id, std::move(command.pixels), std::move(command.tip),
                             std::move(command.menu));
                    break;
                case Command::kRemove: {
                    auto it = m_items.find({command.window, command.id});
                    // A remove for an icon without an item is normal: its bus name may have been
                    // refused, or the item went with its watcher.
                    if (it == m_items.end()) break;
                    // The waiting calls are answered first, as erasing the item would lose the
                    // messages it holds.
                    AnswerMenuWaits(it->second, false);
                    dbus_bus_release_name(m_connection, it->second.busName.c_str(), nullptr);
                    m_items.erase(it);
                    std::lock_guard lock(m_pointsLock);
                    m_points.erase({command.window, command.id});
                    break;
                }
            }
        }
        return true;
    }

    // For signals without arguments. Sending takes its own reference, so the one from creating the
    // message is dropped here.
    void Signal(const char* path, const char* interface, const char* name) {
        DBusMessage* message = dbus_message_new_signal(path, interface, name);
        dbus_connection_send(m_connection, message, nullptr);
        dbus_message_unref(message);
    }

    // Creates the item of a window and id, or updates the one there is. An update signals only
    // what differs, and the host then asks for the properties again; a new item gets its bus name
    // first and is registered with the watcher after that.
    void ShowItem(HWND window, UINT id, Pixels pixels, std::string tip, std::shared_ptr<const TrayMenu> menu) {
        // Commands queued while a watcher was there may be run after it has gone. They can be
        // dropped, because the model shows its icons again when the next host is set.
        if (!m_ready) return;
        auto it = m_items.find({window, id});
        if (it != m_items.end()) {
            Item& item = it->second;
            if (!SamePixels(item.pixels, pixels)) {
                item.pixels = std::move(pixels);
                Signal(kItemPath, kItemInterface, "NewIcon");
            }
            if (item.tip != tip) {
                // The tip is served as the title as well as the tooltip, so a change is announced
                // as both.
                item.tip = std::move(tip);
                Signal(kItemPath, kItemInterface, "NewToolTip");
                Signal(kItemPath, kItemInterface, "NewTitle");
            }
            SetItemMenu(item, std::move(menu));
            return;
        }
        Item item;
        // The serial goes up with every attempt and is not taken back, so an icon removed and
        // shown again gets a new name and menu path. In process 4321 the first item is
        // "org.kde.StatusNotifierItem-4321-1" with its menu at "/MenuBar/1".
        const std::string serial = std::to_string(++m_serial);
        item.busName = std::string("org.kde.StatusNotifierItem-") + std::to_string(::getpid()) + "-" + serial;
        item.menuPath = std::string(kMenuPath) + "/" + serial;
        item.pixels = std::move(pixels);
        item.tip = std::move(tip);
        item.menu = DBusMenuLayout(std::move(menu));
        DBusError error;
        dbus_error_init(&error);
        // Without queueing, a name held by another connection is refused at once. Waiting in line
        // for it would leave an item that calls sent to the name do not reach.
        const int owned =
            dbus_bus_request_name(m_connection, item.busName.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        dbus_error_free(&error);
        if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            ReportDiagnostic("The tray could not own its item's bus name.");
            return;
        }
        // Copied because the item is moved into the map on the next line, while the name is still
        // needed for the registration.
        const std::string name = item.busName;
        // The item is in the map before the watcher hears of it, so a host's questions find it
        // when they are dispatched. It stays there when the registration fails.
        m_items.emplace(Key{window, id}, std::move(item));
        DBusMessage* ask =
            dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem");
        const char* service = name.c_str();
        dbus_message_append_args(ask, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID);
        DBusMessage* reply = Call(ask);
        if (reply == nullptr) {
            ReportDiagnostic("The status-notifier watcher did not take the tray's item.");
            return;
        }
        dbus_message_unref(reply);
    }

    // A menu published anew: a new revision when it differs, and the AboutToShow calls that waited for it
    // are answered.
    void SetItemMenu(Item& item, std::shared_ptr<const TrayMenu> menu) {
        const std::shared_ptr<const TrayMenu>& before = item.menu.menu();
        // True for one and the same menu, for two with equal contents and for two nulls. The
        // window publishes a menu each time it is asked, often an unchanged one, and this
        // comparison keeps such a menu from causing a new revision.
        const bool same = before == menu || (before != nullptr && menu != nullptr && *before == *menu);
        if (!same) {
            // Replacing the layout numbers the entries afresh, so ids the host has read may now
            // name other entries; the raised revision and the signal tell it so. From here on the
            // reference called before refers to the new menu.
            item.menu = DBusMenuLayout(std::move(menu));
            ++item.revision;
            DBusMessage* message = dbus_message_new_signal(item.menuPath.c_str(), kMenuInterface, "LayoutUpdated");
            const dbus_uint32_t revision = item.revision;
            // Entry 0 is the root, so the signal says that the whole layout is to be read again.
            const dbus_int32_t parent = 0;
            dbus_message_append_args(message, DBUS_TYPE_UINT32, &revision, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INVALID);
            dbus_connection_send(m_connection, message, nullptr);
            dbus_message_unref(message);
        }
        // Runs for an unchanged menu too: the window has answered, and without this the host would
        // sit out the rest of kMenuWaitMs. The value is then FALSE, so it keeps the layout it has.
        AnswerMenuWaits(item, !same);
    }

    // Sends each waiting call its reply and drops the reference WaitForFreshMenu took. Clearing
    // the list afterwards also ends the deadline, since menuWaitEnd is looked at only while calls
    // wait.
    void AnswerMenuWaits(Item& item, bool changed) {
        for (DBusMessage* call : item.menuWaits) {
            DBusMessage* reply = dbus_message_new_method_return(call);
            const dbus_bool_t needUpdate = changed ? TRUE : FALSE;
            dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &needUpdate, DBUS_TYPE_INVALID);
            Reply(reply);
            dbus_message_unref(call);
        }
        item.menuWaits.clear();
    }

    // Poll's timeout: until the first waiting AboutToShow is due (-1: none waits).
    int MenuWaitTimeout() {
        int timeout = -1;
        const ULONGLONG now = GetTickCount64();
        for (auto& [key, item] : m_items) {
            if (item.menuWaits.empty()) continue;
            // Compared before subtracting, as the unsigned difference would wrap round for a
            // deadline already past. With a deadline of 1500, 300 are left at 1200 and 0 at 1600.
            const int left = item.menuWaitEnd > now ? static_cast<int>(item.menuWaitEnd - now) : 0;
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        return timeout;
    }

    void AnswerLateMenuWaits() {
        const ULONGLONG now = GetTickCount64();
        for (auto& [key, item] : m_items) {
            // Takes in the moment of the deadline itself, for which MenuWaitTimeout returns 0;
            // with a strict comparison Run would spin until the clock moved on. The answer is
            // FALSE, as the layout has not changed; a menu that comes later is announced by
            // LayoutUpdated.
            if (!item.menuWaits.empty() && now >= item.menuWaitEnd) AnswerMenuWaits(item, false);
        }
    }

    // libdbus takes a plain function, so the object travels as the user data given at
    // registration.
    static DBusHandlerResult OnMenuCall(DBusConnection*, DBusMessage* message, void* self) {
        return static_cast<StatusNotifierTray*>(self)->MenuCall(message);
    }

    // The ids of an "ai" argument.
    static std::vector<int> ReadIds(DBusMessageIter* iter) {
        std::vector<int> ids;
        DBusMessageIter array;
        dbus_message_iter_recurse(iter, &array);
        // The type reads as invalid at the end of the array, which ends the loop; an empty array
        // gives an empty list.
        while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_INT32) {
            dbus_int32_t id = 0;
            dbus_message_iter_get_basic(&array, &id);
            ids.push_back(id);
            dbus_message_iter_next(&array);
        }
        return ids;
    }
    // The names of an "as" argument.
    static std::vector<std::string> ReadNames(DBusMessageIter* iter) {
        std::vector<std::string> names;
        DBusMessageIter array;
        dbus_message_iter_recurse(iter, &array);
        while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
            const char* name = nullptr;
            dbus_message_iter_get_basic(&array, &name);
            // Copied, since the text libdbus returns belongs to the message.
            names.push_back(name);
            dbus_message_iter_next(&array);
        }
        return names;
    }

    // A click on an entry of the item's menu: its command, posted to the icon's window. False for an id
    // the layout does not have.
    bool MenuEvent(const Key& key, const Item& item, int id, const char* event) {
        if (!item.menu.Has(id)) return false;
        // Events such as "hovered" are valid and need no action, so they count as taken.
        if (std::strcmp(event, "clicked") != 0) return true;
        if (const UINT command = item.menu.ClickCommand(id); command != 0) {
            // Posted, so the bus thread does not wait for the window to carry out the command.
            PostMessageW(key.first, WM_COMMAND, command, 0);
        }
        return true;
    }

    // The window is asked for its menu as it stands; the call is answered once it comes.
    void WaitForFreshMenu(const Key& key, Item& item, DBusMessage* call) {
        // The first waiting call sets the deadline and later ones share it, so repeated calls
        // cannot push it back. With one at 1000 and another at 1300, both are answered by 1500 at
        // the latest.
        if (item.menuWaits.empty()) item.menuWaitEnd = GetTickCount64() + kMenuWaitMs;
        // The handler returns without a reply, and libdbus then lets go of the message; the extra
        // reference keeps it until AnswerMenuWaits. A null call asks for the menu with nobody
        // waiting.
        if (call != nullptr) item.menuWaits.push_back(dbus_message_ref(call));
        // The fresh menu does not come back from this call: it arrives as a Show command, and
        // SetItemMenu answers the waiting calls then.
        DeliverTrayClick(key.first, key.second, WM_INITMENU);
    }

    // Finds the item by the path, then serves either the properties or the menu's methods. It runs
    // on the serving thread like SetItemMenu, so the layout cannot change while a reply is being
    // built.
    DBusHandlerResult MenuCall(DBusMessage* message) {
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        const char* path = dbus_message_get_path(message);
        auto it = m_items.end();
        // The fallback also brings calls for "/MenuBar" itself and for menus already removed; they
        // match no item and get an error.
        for (auto candidate = m_items.begin(); candidate != m_items.end(); ++candidate) {
            if (path != nullptr && candidate->second.menuPath == path) it = candidate;
        }
        if (it == m_items.end()) {
            ReplyError(message, DBUS_ERROR_UNKNOWN_OBJECT, "No such menu");
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        Item& item = it->second;
        const DBusMenuLayout& menu = item.menu;
        const char* interface = dbus_message_get_interface(message);
        const char* member = dbus_message_get_member(message);
        // Each method is matched together with its signature, so its branch can read the arguments
        // without checking their types again. A known method with other arguments ends up at the
        // unknown-method reply.
        const std::string signature = dbus_message_get_signature(message);
        if (member == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const std::string name = member;
        DBusMessageIter args;
        dbus_message_iter_init(message, &args);
        if (interface != nullptr && std::strcmp(interface, kProperties) == 0) {
            // Plain arrays: nothing to destroy at exit while this thread may still answer.
            static constexpr const char* kAll[] = {"Version", "TextDirection", "Status", "IconThemePath"};
            return PropertiesCall(message, kMenuInterface, kAll, &AppendMenuProperty);
        }
        // D-Bus allows a call without an interface; such a call is tried against the menu's own
        // methods.
        if (interface != nullptr && std::strcmp(interface, kMenuInterface) != 0) {
            ReplyError(message, DBUS_ERROR_UNKNOWN_INTERFACE, "No such interface");
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        if (name == "GetLayout" && signature == "iias") {
            dbus_int32_t parent = 0, depth = 0;
            dbus_message_iter_get_basic(&args, &parent);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &depth);
            dbus_message_iter_next(&args);
            const std::vector<std::string> names = ReadNames(&args);
            if (!menu.Has(parent)) {
                ReplyError(message, DBUS_ERROR_INVALID_ARGS, "No such menu entry");
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            DBusMessage* reply = dbus_message_new_method_return(message);
            DBusMessageIter out;
            dbus_message_iter_init_append(reply, &out);
            // The revision and the layout come from the same item in one go, so the host can trust
            // that they belong together.
            dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &item.revision);
            menu.AppendLayout(&out, parent, depth, names);
            Reply(reply);
        } else if (name == "GetGroupProperties" && signature == "aias") {
            std::vector<int> ids = ReadIds(&args);
            dbus_message_iter_next(&args);
            const std::vector<std::string> names = ReadNames(&args);
            if (ids.empty()) {
                // No ids means all entries, the root included. For a menu with three plain entries
                // these are 0, 1, 2 and 3.
                for (int id = 0; id < menu.size(); ++id) ids.push_back(id);
            }
            DBusMessage* reply = dbus_message_new_method_return(message);
            DBusMessageIter out, array;
            dbus_message_iter_init_append(reply, &out);
            dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(ia{sv})", &array);
            for (const int id : ids) {
                // Unknown ids are left out without an error, so a host asking with ids of an older
                // layout still gets the rest.
                if (!menu.Has(id)) continue;
                DBusMessageIter entry;
                dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
                const dbus_int32_t number = id;
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &number);
                menu.AppendProperties(&entry, id, names);
                dbus_message_iter_close_container(&array, &entry);
            }
            dbus_message_iter_close_container(&out, &array);
            Reply(reply);
        } else if (name == "GetProperty" && signature == "is") {
            dbus_int32_t id = 0;
            const char* property = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &id, DBUS_TYPE_STRING, &property,
                                  DBUS_TYPE_INVALID);
            DBusMessage* reply = dbus_message_new_method_return(message);
            DBusMessageIter out;
            dbus_message_iter_init_append(reply, &out);
            // The reply has to exist before the property can be written into it, so on a miss it
            // is thrown away unsent and an error goes out in its place.
            if (!menu.AppendProperty(&out, id, property)) {
                dbus_message_unref(reply);
                ReplyError(message, DBUS_ERROR_INVALID_ARGS, "No such property");
            } else {
                Reply(reply);
            }
        } else if (name == "Event" && signature == "isvu") {
            // Only the id and the kind of event are read; the event's data and time, the "v" and
            // "u" of the signature, play no part.
            dbus_int32_t id = 0;
            const char* event = nullptr;
            dbus_message_iter_get_basic(&args, &id);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &event);
            if (!MenuEvent(it->first, item, id, event)) {
                ReplyError(message, DBUS_ERROR_INVALID_ARGS, "No such menu entry");
            } else {
                Reply(dbus_message_new_method_return(message));
            }
        } else if (name == "EventGroup" && signature == "a(isvu)") {
            // One unknown id does not stop the others: clicks on 2 and 99 in a menu with ids up to
            // 4 run the command of 2 and return 99 as unknown. A single Event reports the same
            // case as an error.
            std::vector<dbus_int32_t> unknown;
            DBusMessageIter array, event;
            dbus_message_iter_recurse(&args, &array);
            while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
                dbus_message_iter_recurse(&array, &event);
                dbus_int32_t id = 0;
                const char* kind = nullptr;
                dbus_message_iter_get_basic(&event, &id);
                dbus_message_iter_next(&event);
                dbus_message_iter_get_basic(&event, &kind);
                if (!MenuEvent(it->first, item, id, kind)) unknown.push_back(id);
                dbus_message_iter_next(&array);
            }
            DBusMessage* reply = dbus_message_new_method_return(message);
            const dbus_int32_t* errors = unknown.data();
            dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &errors, static_cast<int>(unknown.size()),
                                     DBUS_TYPE_INVALID);
            Reply(reply);
        } else if (name == "AboutToShow" && signature == "i") {
            dbus_int32_t id = 0;
            dbus_message_iter_get_basic(&args, &id);
            if (!menu.Has(id)) {
                ReplyError(message, DBUS_ERROR_INVALID_ARGS, "No such menu entry");
            } else if (id == 0) {
                // No reply is sent from here; the call is kept with the item until the menu comes
                // or the time is up.
                WaitForFreshMenu(it->first, item, message);
            } else {
                DBusMessage* reply = dbus_message_new_method_return(message);
                const dbus_bool_t needUpdate = FALSE;  // the whole menu was fresh when it opened
                dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &needUpdate, DBUS_TYPE_INVALID);
                Reply(reply);
            }
        } else if (name == "AboutToShowGroup" && signature == "ai") {
            // Answered at once: a fresh menu that differs comes as LayoutUpdated.
            std::vector<dbus_int32_t> unknown;
            for (const int id : ReadIds(&args)) {
                if (!menu.Has(id)) unknown.push_back(id);
                if (id == 0) WaitForFreshMenu(it->first, item, nullptr);
            }
            DBusMessage* reply = dbus_message_new_method_return(message);
            const std::vector<dbus_int32_t> none;
            // The reply is two arrays, the ids to update and the unknown ids. The first is sent
            // empty, as whether the menu changed is not known yet.
            const dbus_int32_t* updates = none.data();
            const dbus_int32_t* errors = unknown.data();
            dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &updates, 0, DBUS_TYPE_ARRAY,
                                     DBUS_TYPE_INT32, &errors, static_cast<int>(unknown.size()), DBUS_TYPE_INVALID);
            Reply(reply);
        } else {
            ReplyError(message, DBUS_ERROR_UNKNOWN_METHOD, "No such method");
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // The menu object's own properties (Version 3 of the protocol, left to right, shown as usual).
    static bool AppendMenuProperty(DBusMessageIter* iter, const char* name) {
        // On an unknown name it returns before writing anything, and PropertiesCall then discards
        // the reply it had begun.
        const std::string property = name;
        if (property == "Version") {
            DBusMessageIter variant;
            const dbus_uint32_t version = 3;
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "u", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &version);
            dbus_message_iter_close_container(iter, &variant);
        } else if (property == "TextDirection") {
            AppendStringVariant(iter, "ltr");
        } else if (property == "Status") {
            AppendStringVariant(iter, "normal");
        } else if (property == "IconThemePath") {
            DBusMessageIter variant, array;
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "as", &variant);
            // An empty array still has to be opened and closed, or the variant would lack the
            // value its signature promises.
            dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &array);
            dbus_message_iter_close_container(&variant, &array);
            dbus_message_iter_close_container(iter, &variant);
        } else {
            return false;
        }
        return true;
    }

    // org.freedesktop.DBus.Properties of an object whose properties (all read-only) are `all` of
    // `interface`, each appended as a variant by `append` (false: no such property).
    DBusHandlerResult PropertiesCall(DBusMessage* message, const char* interface, std::span<const char* const> all,
                                     const std::function<bool(DBusMessageIter*, const char*)>& append) {
        // Serves the menu object and the item alike. Both callers have made sure that the member
        // is not null, which the comparisons here rely on.
        const char* member = dbus_message_get_member(message);
        if (std::strcmp(member, "Get") == 0) {
            const char* asked = nullptr;
            const char* property = nullptr;
            if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &asked, DBUS_TYPE_STRING, &property,
                                       DBUS_TYPE_INVALID)) {
                ReplyError(message, DBUS_ERROR_INVALID_ARGS, "Expected (ss)");
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            DBusMessage* reply = dbus_message_new_method_return(message);
            DBusMessageIter iter;
            dbus_message_iter_init_append(reply, &iter);
            // The interface is compared first, so a property is looked up only on the object's own
            // interface. The begun reply is dropped before the error is sent, so the caller gets
            // one answer.
            if (std::strcmp(asked, interface) != 0 || !append(&iter, property)) {
                dbus_message_unref(reply);
                ReplyError(message, DBUS_ERROR_UNKNOWN_PROPERTY, "No such property");
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            Reply(reply);
        } else if (std::strcmp(member, "GetAll") == 0) {
            DBusMessage* reply = dbus_message_new_method_return(message);
            DBusMessageIter iter, dict;
            dbus_message_iter_init_append(reply, &iter);
            dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
            // Every name in the list must be one that append knows: the key is already written
            // when append runs, and a dictionary entry without its value is not a valid message. A
            // property added to a list therefore needs its branch in the append function too.
            for (const char* property : all) {
                DBusMessageIter entry;
                dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &property);
                append(&entry, property);
                dbus_message_iter_close_container(&dict, &entry);
            }
            dbus_message_iter_close_container(&iter, &dict);
            Reply(reply);
        } else if (std::strcmp(member, "Set") == 0) {
            ReplyError(message, DBUS_ERROR_PROPERTY_READ_ONLY, "Read-only");
        } else {
            ReplyError(message, DBUS_ERROR_UNKNOWN_METHOD, "No such method");
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    static DBusHandlerResult OnSignal(DBusConnection*, DBusMessage* message, void* self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
            const char* name = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            // All three strings are read because the arguments are taken in order, but the name
            // alone decides. The new owner is not used: Recheck asks the bus for the current one,
            // which may have changed again since.
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                                      DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID) &&
                std::strcmp(name, kWatcherName) == 0) {
                tray->m_recheck = true;  // the same watcher announced late is no news: Recheck compares
            }
        } else if (dbus_message_is_signal(message, kWatcherName, "StatusNotifierHostRegistered")) {
            // A watcher may be there before any host shows its items. ReadyWatcher reports none
            // until then, and this signal is what prompts the next look.
            tray->m_recheck = true;
        }
        // Returned for the signals acted on as well, so that other handlers on the connection
        // still get them.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    // The item a call is for: by the name it was sent to; sent to our unique name, the only item.
    std::map<Key, Item>::iterator ItemFor(DBusMessage* message) {
        const char* destination = dbus_message_get_destination(message);
        if (destination != nullptr) {
            for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                if (it->second.busName == destination) return it;
            }
        }
        // A call to the unique name does not say which item is meant. With one item the answer is
        // clear; with two or more it would be a guess, so the caller gets an error.
        if (m_items.size() == 1 && destination != nullptr &&
            std::strcmp(destination, dbus_bus_get_unique_name(m_connection)) == 0) {
            return m_items.begin();
        }
        return m_items.end();
    }

    static DBusHandlerResult OnItemCall(DBusConnection*, DBusMessage* message, void* self) {
        return static_cast<StatusNotifierTray*>(self)->ItemCall(message);
    }

    // Takes over the reference to the reply, so callers must not use or release it afterwards.
    void Reply(DBusMessage* reply) {
        dbus_connection_send(m_connection, reply, nullptr);
        dbus_message_unref(reply);
    }
    void ReplyError(DBusMessage* message, const char* name, const char* text) {
        // The message answered stays the caller's; only the new error message is released, by
        // Reply.
        Reply(dbus_message_new_error(message, name, text));
    }

    DBusHandlerResult ItemCall(DBusMessage* message) {
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        auto it = ItemFor(message);
        if (it == m_items.end()) {
            ReplyError(message, DBUS_ERROR_UNKNOWN_OBJECT, "No such item");
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        const char* interface = dbus_message_get_interface(message);
        const char* member = dbus_message_get_member(message);
        if (member == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // A call without an interface is taken as one for the item's own methods.
        if (interface == nullptr || std::strcmp(interface, kItemInterface) == 0) {
            dbus_int32_t x = 0, y = 0;
            const bool activate = std::strcmp(member, "Activate") == 0;
            const bool context = std::strcmp(member, "ContextMenu") == 0;
            if (activate || context) {
                if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y,
                                           DBUS_TYPE_INVALID)) {
                    ReplyError(message, DBUS_ERROR_INVALID_ARGS, "Expected (ii)");
                    return DBUS_HANDLER_RESULT_HANDLED;
                }
                // Answered before the press is handed on, so the reply does not depend on what the
                // window does with it.
                Reply(dbus_message_new_method_return(message));
                Press(it, POINT{x, y}, activate);
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            // Accepted without any effect, so that a host which sends a middle click or a wheel
            // turn gets no error.
            if (std::strcmp(member, "SecondaryActivate") == 0 || std::strcmp(member, "Scroll") == 0) {
                Reply(dbus_message_new_method_return(message));
                return DBUS_HANDLER_RESULT_HANDLED;
            }
        } else if (std::strcmp(interface, kProperties) == 0) {
            static constexpr const char* kAll[] = {"Category", "Id",         "Title",   "Status",     "WindowId",
                                                   "IconName", "IconPixmap", "ToolTip", "ItemIsMenu", "Menu"};
            const Item& item = it->second;
            // The item is captured by reference, which holds because PropertiesCall uses the
            // function before it returns and does not keep it.
            return PropertiesCall(message, kItemInterface, kAll, [&item](DBusMessageIter* iter, const char* property) {
                return AppendProperty(iter, item, property);
            });
        }
        ReplyError(message, DBUS_ERROR_UNKNOWN_METHOD, "No such method");
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // Appends the property as a variant; false for one the item does not have.
    static bool AppendProperty(DBusMessageIter* iter, const Item& item, const char* property) {
        const std::string name = property;
        if (name == "Category") {
            AppendStringVariant(iter, "ApplicationStatus");
        } else if (name == "Id") {
            AppendStringVariant(iter, "quorbel-vesku");
        } else if (name == "Title") {
            AppendStringVariant(iter, item.tip);
        } else if (name == "Status") {
            AppendStringVariant(iter, "Active");
        } else if (name == "IconName") {
            // No icon name is given; the picture is in IconPixmap.
            AppendStringVariant(iter, "");
        } else if (name == "WindowId") {
            DBusMessageIter variant;
            const dbus_int32_t none = 0;
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "i", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &none);
            dbus_message_iter_close_container(iter, &variant);
        } else if (name == "ItemIsMenu") {
            DBusMessageIter variant;
            // Tells the host that the item has an action of its own, so that a left click comes as
            // Activate and does not just open the menu.
            const dbus_bool_t no = FALSE;
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "b", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &no);
            dbus_message_iter_close_container(iter, &variant);
        } else if (name == "Menu") {
            DBusMessageIter variant;
            const char* path = item.menuPath.c_str();
            // The type is an object path and not a plain string; the path is also the one by which
            // MenuCall finds the item again.
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "o", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_OBJECT_PATH, &path);
            dbus_message_iter_close_container(iter, &variant);
        } else if (name == "IconPixmap") {
            DBusMessageIter variant;
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "a(iiay)", &variant);
            AppendPixmaps(&variant, item.pixels);
            dbus_message_iter_close_container(iter, &variant);
        } else if (name == "ToolTip") {
            // (icon name, icon pixmaps, title, text): the tip is the title; the icon is the item's own.
            DBusMessageIter variant, tip;
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "(sa(iiay)ss)", &variant);
            dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &tip);
            const char* empty = "";
            const char* title = item.tip.c_str();
            dbus_message_iter_append_basic(&tip, DBUS_TYPE_STRING, &empty);
            AppendPixmaps(&tip, Pixels{});
            dbus_message_iter_append_basic(&tip, DBUS_TYPE_STRING, &title);
            dbus_message_iter_append_basic(&tip, DBUS_TYPE_STRING, &empty);
            dbus_message_iter_close_container(&variant, &tip);
            dbus_message_iter_close_container(iter, &variant);
        } else {
            return false;
        }
        return true;
    }

    // Turns the host's activation into a mouse message to the icon's window. The point is stored
    // first, so that a window asking for the icon's rectangle while it handles the click gets the
    // new one.
    void Press(std::map<Key, Item>::iterator it, POINT point, bool left) {
        {
            std::lock_guard lock(m_pointsLock);
            m_points[it->first] = point;
        }
        // The menu a right press opens shows at the pointer: the host's point stands for it.
        InjectMouseMove(point);
        UINT mouseMessage = WM_RBUTTONDOWN;
        if (left) {
            Item& item = it->second;
            const ULONGLONG now = GetTickCount64();
            // The flag covers the first press, when lastActivate is still 0 and the difference
            // would mean nothing.
            const bool twice = item.hasLastActivate && now - item.lastActivate <= GetDoubleClickTime();
            mouseMessage = twice ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
            // A double click uses up both presses, so a third quick one starts anew. With a limit
            // of 500, presses at 1000, 1300 and 1500 come as down, double click and down.
            item.hasLastActivate = !twice;
            item.lastActivate = now;
        }
        DeliverTrayClick(it->first.first, it->first.second, mouseMessage);
    }

    std::string m_address;
    DBusConnection* m_connection = nullptr;
    // The read end is polled by Run, the write end is used by Post; -1 marks an end that is not
    // open.
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_commandsLock;
    std::deque<Command> m_commands;
    // The thread's:
    bool m_recheck = false;
    std::string m_watcher;  // the unique name of the watcher the items are registered with
    // Set while the model has this object as its host. The thread writes it, and Stop reads and
    // clears it after the join.
    std::atomic<bool> m_ready{false};
    unsigned m_serial = 0;
    std::map<Key, Item> m_items;
    // Guards m_points alone, which the serving thread writes and IconRect reads from other
    // threads.
    std::mutex m_pointsLock;
    std::map<Key, POINT> m_points;  // the last activation of each item, for IconRect
};

TrayHostSlot<StatusNotifierTray> g_tray;
// Set by the first try on the session bus and not cleared again, so a try that failed is not
// repeated at every call.
std::atomic<bool> g_triedSession{false};

}  // namespace

bool StartStatusNotifierTray(const std::string& address) { return g_tray.start(address); }

void StopStatusNotifierTray() { g_tray.stop(); }

// May be called again and again: it does nothing in a headless run, without a session bus address,
// while a tray is running or after the first try.
void EnsureStatusNotifierTray() {
    if (IsHeadless()) return;
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr || *session == '\0') return;
    // One try on the session bus: without a bus there the embedding tray serves alone.
    if (g_tray.running() || g_triedSession.exchange(true)) return;
    StartStatusNotifierTray("");
}

}  // namespace vesku::platform::gui
