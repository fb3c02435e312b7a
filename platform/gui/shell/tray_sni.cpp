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
// ours: ContextMenu becomes a right press, and the program's own popup menu opens at that point.
//
// Activate is a left press, two of them on one item within the double-click time (on the program's
// clock) a double click. The point of the last activation is the icon's rectangle: the host tells
// no more of where the icon shows.
#include "platform/gui/shell/tray_sni.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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
#include "platform/time/clock.h"

namespace vesku::platform::gui {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 5000;

using Pixels = TrayIconPixels;

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone half is not text the bus accepts
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

struct Command {
    enum Kind { kShow, kRemove, kStop } kind;
    HWND window = nullptr;
    UINT id = 0;
    Pixels pixels;
    std::string tip;
};

struct Item {
    std::string busName;
    Pixels pixels;
    std::string tip;
    ULONGLONG lastActivate = 0;
    bool hasLastActivate = false;
};

using Key = std::pair<HWND, UINT>;

// Appends a string as a variant.
void AppendStringVariant(DBusMessageIter* iter, const std::string& value) {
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
        for (uint32_t p : pixels.argb) {
            data.push_back(static_cast<unsigned char>(p >> 24));
            data.push_back(static_cast<unsigned char>(p >> 16));
            data.push_back(static_cast<unsigned char>(p >> 8));
            data.push_back(static_cast<unsigned char>(p));
        }
        const unsigned char* start = data.data();
        dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &bytes);
        dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &start, static_cast<int>(data.size()));
        dbus_message_iter_close_container(&entry, &bytes);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(iter, &array);
}

class StatusNotifierTray final : public TrayHost {
public:
    bool Start(const std::string& address) {
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        const char* from = address.empty() ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : address.c_str();
        if (from == nullptr || *from == '\0') return false;
        m_connection = dbus_connection_open_private(from, &error);
        if (m_connection == nullptr || !dbus_bus_register(m_connection, &error)) {
            dbus_error_free(&error);
            Close();
            return false;
        }
        dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
        const std::string owner = std::string(
                                      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                      "member='NameOwnerChanged',arg0='") +
                                  kWatcherName + "'";
        dbus_bus_add_match(m_connection, owner.c_str(), nullptr);
        dbus_bus_add_match(m_connection,
                           "type='signal',interface='org.kde.StatusNotifierWatcher',"
                           "member='StatusNotifierHostRegistered'",
                           nullptr);
        dbus_connection_add_filter(m_connection, &StatusNotifierTray::OnSignal, this, nullptr);
        static const DBusObjectPathVTable table = {nullptr, &StatusNotifierTray::OnItemCall, nullptr, nullptr, nullptr,
                                                   nullptr};
        dbus_connection_register_object_path(m_connection, kItemPath, &table, this);
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            Close();
            return false;
        }
        m_address = address;
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop() {
        Post(Command{Command::kStop, nullptr, 0, {}, {}});
        if (m_thread.joinable()) m_thread.join();
        if (m_ready) SetTrayHost(TrayHostKind::kStatusNotifier, nullptr);
        m_ready = false;
        Close();
    }

    void Show(const TrayIconView& icon) override {
        Post(Command{Command::kShow, icon.window, icon.id, IconPixels(icon.icon), Utf8(icon.tip)});
    }
    void Remove(HWND window, UINT id) override { Post(Command{Command::kRemove, window, id, {}, {}}); }
    bool IconRect(HWND window, UINT id, RECT* rect) override {
        std::lock_guard lock(m_pointsLock);
        auto it = m_points.find({window, id});
        if (it == m_points.end()) return false;
        *rect = RECT{it->second.x, it->second.y, it->second.x + 1, it->second.y + 1};
        return true;
    }

private:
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
            std::lock_guard lock(m_commandsLock);
            m_commands.push_back(std::move(command));
        }
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
    }

    void Run() {
        int fd = -1;
        dbus_connection_get_unix_fd(m_connection, &fd);
        m_recheck = true;
        while (true) {
            while (dbus_connection_dispatch(m_connection) == DBUS_DISPATCH_DATA_REMAINS) {
            }
            if (!dbus_connection_get_is_connected(m_connection)) {
                ReportDiagnostic("The tray's bus connection was lost.");
                DropItems();
                if (m_ready) SetTrayHost(TrayHostKind::kStatusNotifier, nullptr);
                m_ready = false;
                return;
            }
            if (m_recheck) {
                m_recheck = false;
                Recheck();
                continue;  // the calls may have read messages
            }
            if (!RunCommands()) return;
            dbus_connection_flush(m_connection);
            if (dbus_connection_get_dispatch_status(m_connection) != DBUS_DISPATCH_COMPLETE) continue;
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                while (::read(m_wake[0], buffer, sizeof buffer) > 0) {
                }
            }
            if (fds[0].revents != 0) dbus_connection_read_write(m_connection, 0);
        }
    }

    // A blocking call; null when it failed.
    DBusMessage* Call(DBusMessage* message) {
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_connection, message, kCallTimeoutMs, &error);
        dbus_message_unref(message);
        dbus_error_free(&error);
        return reply;
    }

    // The watcher's unique name when it is there and a host has registered with it, else empty.
    std::string ReadyWatcher() {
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
        if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&iter, &variant);
            if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                dbus_message_iter_get_basic(&variant, &registered);
            }
        }
        dbus_message_unref(reply);
        return registered ? watcher : std::string();
    }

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
            m_ready = true;
            SetTrayHost(TrayHostKind::kStatusNotifier, this);  // the model shows its icons through Show
        }
    }

    void DropItems() {
        for (auto& [key, item] : m_items) dbus_bus_release_name(m_connection, item.busName.c_str(), nullptr);
        m_items.clear();
        std::lock_guard lock(m_pointsLock);
        m_points.clear();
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
                    DropItems();
                    dbus_connection_flush(m_connection);
                    return false;
                case Command::kShow:
                    ShowItem(command.window, command.id, std::move(command.pixels), std::move(command.tip));
                    break;
                case Command::kRemove: {
                    auto it = m_items.find({command.window, command.id});
                    if (it == m_items.end()) break;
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

    void ShowItem(HWND window, UINT id, Pixels pixels, std::string tip) {
        if (!m_ready) return;
        auto it = m_items.find({window, id});
        if (it != m_items.end()) {
            it->second.pixels = std::move(pixels);
            it->second.tip = std::move(tip);
            for (const char* signal : {"NewIcon", "NewToolTip", "NewTitle"}) {
                DBusMessage* message = dbus_message_new_signal(kItemPath, kItemInterface, signal);
                dbus_connection_send(m_connection, message, nullptr);
                dbus_message_unref(message);
            }
            return;
        }
        Item item;
        item.busName =
            std::string("org.kde.StatusNotifierItem-") + std::to_string(::getpid()) + "-" + std::to_string(++m_serial);
        item.pixels = std::move(pixels);
        item.tip = std::move(tip);
        DBusError error;
        dbus_error_init(&error);
        const int owned =
            dbus_bus_request_name(m_connection, item.busName.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        dbus_error_free(&error);
        if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            ReportDiagnostic("The tray could not own its item's bus name.");
            return;
        }
        const std::string name = item.busName;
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

    static DBusHandlerResult OnSignal(DBusConnection*, DBusMessage* message, void* self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
            const char* name = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                                      DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID) &&
                std::strcmp(name, kWatcherName) == 0) {
                tray->m_recheck = true;  // the same watcher announced late is no news: Recheck compares
            }
        } else if (dbus_message_is_signal(message, kWatcherName, "StatusNotifierHostRegistered")) {
            tray->m_recheck = true;
        }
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
        if (m_items.size() == 1 && destination != nullptr &&
            std::strcmp(destination, dbus_bus_get_unique_name(m_connection)) == 0) {
            return m_items.begin();
        }
        return m_items.end();
    }

    static DBusHandlerResult OnItemCall(DBusConnection*, DBusMessage* message, void* self) {
        return static_cast<StatusNotifierTray*>(self)->ItemCall(message);
    }

    void Reply(DBusMessage* reply) {
        dbus_connection_send(m_connection, reply, nullptr);
        dbus_message_unref(reply);
    }
    void ReplyError(DBusMessage* message, const char* name, const char* text) {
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
                Reply(dbus_message_new_method_return(message));
                Press(it, POINT{x, y}, activate);
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            if (std::strcmp(member, "SecondaryActivate") == 0 || std::strcmp(member, "Scroll") == 0) {
                Reply(dbus_message_new_method_return(message));
                return DBUS_HANDLER_RESULT_HANDLED;
            }
        } else if (std::strcmp(interface, kProperties) == 0) {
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
                if (std::strcmp(asked, kItemInterface) != 0 || !AppendProperty(&iter, it->second, property)) {
                    dbus_message_unref(reply);
                    ReplyError(message, DBUS_ERROR_UNKNOWN_PROPERTY, "No such property");
                    return DBUS_HANDLER_RESULT_HANDLED;
                }
                Reply(reply);
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            if (std::strcmp(member, "GetAll") == 0) {
                DBusMessage* reply = dbus_message_new_method_return(message);
                DBusMessageIter iter, dict;
                dbus_message_iter_init_append(reply, &iter);
                dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
                for (const char* property : {"Category", "Id", "Title", "Status", "WindowId", "IconName", "IconPixmap",
                                             "ToolTip", "ItemIsMenu"}) {
                    DBusMessageIter entry;
                    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
                    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &property);
                    AppendProperty(&entry, it->second, property);
                    dbus_message_iter_close_container(&dict, &entry);
                }
                dbus_message_iter_close_container(&iter, &dict);
                Reply(reply);
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            if (std::strcmp(member, "Set") == 0) {
                ReplyError(message, DBUS_ERROR_PROPERTY_READ_ONLY, "Read-only");
                return DBUS_HANDLER_RESULT_HANDLED;
            }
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
            AppendStringVariant(iter, "");
        } else if (name == "WindowId") {
            DBusMessageIter variant;
            const dbus_int32_t none = 0;
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "i", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &none);
            dbus_message_iter_close_container(iter, &variant);
        } else if (name == "ItemIsMenu") {
            DBusMessageIter variant;
            const dbus_bool_t no = FALSE;
            dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "b", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &no);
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
            const bool twice = item.hasLastActivate && now - item.lastActivate <= GetDoubleClickTime();
            mouseMessage = twice ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
            item.hasLastActivate = !twice;
            item.lastActivate = now;
        }
        DeliverTrayClick(it->first.first, it->first.second, mouseMessage);
    }

    std::string m_address;
    DBusConnection* m_connection = nullptr;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_commandsLock;
    std::deque<Command> m_commands;
    // The thread's:
    bool m_recheck = false;
    std::string m_watcher;  // the unique name of the watcher the items are registered with
    std::atomic<bool> m_ready{false};
    unsigned m_serial = 0;
    std::map<Key, Item> m_items;
    std::mutex m_pointsLock;
    std::map<Key, POINT> m_points;  // the last activation of each item, for IconRect
};

TrayHostSlot<StatusNotifierTray> g_tray;
std::atomic<bool> g_triedSession{false};

}  // namespace

bool StartStatusNotifierTray(const std::string& address) { return g_tray.start(address); }

void StopStatusNotifierTray() { g_tray.stop(); }

void EnsureStatusNotifierTray() {
    if (IsHeadless()) return;
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr || *session == '\0') return;
    // One try on the session bus: without a bus there the embedding tray serves alone.
    if (g_tray.running() || g_triedSession.exchange(true)) return;
    StartStatusNotifierTray("");
}

}  // namespace vesku::platform::gui
