// The status-notifier side of a desktop, for tests: a session bus of the test's own and a watcher on it
// that also plays the host showing the items (reads their properties, activates them). Used by the tray
// host's own tests and by the application's tray walk on X.
#pragma once

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesku::test {

// A generous bound for the item's process to answer a call; reached only when something is broken.
inline constexpr int kBusPatienceMs = 15000;

// A session bus of the test's own: never the user's.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // The bus ends with the test, a crashed one too; its complaints (no fd limit raise) stay out.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], 1);
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) ::dup2(quiet, 2);
            char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                            const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
            ::execvp(argv[0], argv);
            ::_exit(127);
        }
        ::close(out[1]);
        if (m_pid < 0) {
            ::close(out[0]);
            return;
        }
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') m_address += c;
        ::close(out[0]);
    }
    ~PrivateBus() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

// A pixmap as the host reads it: width, height and the ARGB32 bytes in network order.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
};

// The watcher, and the host beside it: owns org.kde.StatusNotifierWatcher with a host registered,
// records the items that register, and reads and activates them on a connection of its own.
class TestWatcher {
public:
    explicit TestWatcher(const std::string& address) {
        m_serve = Connect(address);
        m_ask = Connect(address);
        if (m_serve == nullptr || m_ask == nullptr) return;
        static const DBusObjectPathVTable table = {nullptr, &TestWatcher::OnCall, nullptr, nullptr, nullptr, nullptr};
        dbus_connection_register_object_path(m_serve, "/StatusNotifierWatcher", &table, this);
        m_owned = dbus_bus_request_name(m_serve, "org.kde.StatusNotifierWatcher", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                        nullptr) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        m_thread = std::thread([this] {
            while (!m_stop && dbus_connection_read_write_dispatch(m_serve, 10)) {
            }
        });
    }
    ~TestWatcher() { Leave(); }

    bool owned() const { return m_owned; }

    // Gives up the watcher's name and its connection.
    void Leave() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (DBusConnection** connection : {&m_serve, &m_ask}) {
            if (*connection == nullptr) continue;
            dbus_connection_close(*connection);
            dbus_connection_unref(*connection);
            *connection = nullptr;
        }
    }

    std::vector<std::string> Items() {
        std::lock_guard lock(m_lock);
        return m_items;
    }

    // The item's property, as the reply's variant.
    DBusMessage* Get(const std::string& item, const char* property) {
        DBusMessage* ask =
            dbus_message_new_method_call(item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
        const char* interface = "org.kde.StatusNotifierItem";
        dbus_message_append_args(ask, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        return Call(ask);
    }

    std::string GetString(const std::string& item, const char* property) {
        DBusMessage* reply = Get(item, property);
        if (reply == nullptr) return "<no reply>";
        DBusMessageIter iter, variant;
        dbus_message_iter_init(reply, &iter);
        dbus_message_iter_recurse(&iter, &variant);
        std::string value = "<not a string>";
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(&variant, &text);
            value = text;
        }
        dbus_message_unref(reply);
        return value;
    }

    static std::vector<Pixmap> ReadPixmaps(DBusMessageIter* array) {
        std::vector<Pixmap> out;
        DBusMessageIter entry;
        dbus_message_iter_recurse(array, &entry);
        while (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRUCT) {
            DBusMessageIter field, bytes;
            dbus_message_iter_recurse(&entry, &field);
            Pixmap pixmap;
            dbus_message_iter_get_basic(&field, &pixmap.width);
            dbus_message_iter_next(&field);
            dbus_message_iter_get_basic(&field, &pixmap.height);
            dbus_message_iter_next(&field);
            dbus_message_iter_recurse(&field, &bytes);
            const unsigned char* data = nullptr;
            int n = 0;
            dbus_message_iter_get_fixed_array(&bytes, &data, &n);
            pixmap.bytes.assign(data, data + n);
            out.push_back(pixmap);
            dbus_message_iter_next(&entry);
        }
        return out;
    }

    std::vector<Pixmap> GetPixmaps(const std::string& item) {
        DBusMessage* reply = Get(item, "IconPixmap");
        if (reply == nullptr) return {};
        DBusMessageIter iter, variant;
        dbus_message_iter_init(reply, &iter);
        dbus_message_iter_recurse(&iter, &variant);
        std::vector<Pixmap> out;
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_ARRAY) out = ReadPixmaps(&variant);
        dbus_message_unref(reply);
        return out;
    }

    // The tooltip's title ("<bad>" when it is not a (sa(iiay)ss)).
    std::string GetToolTipTitle(const std::string& item) {
        DBusMessage* reply = Get(item, "ToolTip");
        if (reply == nullptr) return "<no reply>";
        DBusMessageIter iter, variant, tip;
        dbus_message_iter_init(reply, &iter);
        dbus_message_iter_recurse(&iter, &variant);
        std::string title = "<bad>";
        const char* signature = dbus_message_iter_get_signature(&variant);
        if (std::strcmp(signature, "(sa(iiay)ss)") == 0) {
            dbus_message_iter_recurse(&variant, &tip);
            dbus_message_iter_next(&tip);
            dbus_message_iter_next(&tip);
            const char* text = nullptr;
            dbus_message_iter_get_basic(&tip, &text);
            title = text;
        }
        dbus_free(const_cast<char*>(signature));
        dbus_message_unref(reply);
        return title;
    }

    // Activate or ContextMenu at a point; true when the item answered without an error.
    bool Press(const std::string& item, const char* method, int x, int y) {
        DBusMessage* ask =
            dbus_message_new_method_call(item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method);
        const dbus_int32_t px = x, py = y;
        dbus_message_append_args(ask, DBUS_TYPE_INT32, &px, DBUS_TYPE_INT32, &py, DBUS_TYPE_INVALID);
        DBusMessage* reply = Call(ask);
        if (reply == nullptr) return false;
        dbus_message_unref(reply);
        return true;
    }

private:
    static DBusConnection* Connect(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
        if (connection != nullptr && !dbus_bus_register(connection, &error)) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
        dbus_error_free(&error);
        if (connection != nullptr) dbus_connection_set_exit_on_disconnect(connection, FALSE);
        return connection;
    }

    DBusMessage* Call(DBusMessage* ask) {
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_ask, ask, kBusPatienceMs, &error);
        dbus_message_unref(ask);
        dbus_error_free(&error);
        return reply;
    }

    static DBusHandlerResult OnCall(DBusConnection* connection, DBusMessage* message, void* self) {
        auto* watcher = static_cast<TestWatcher*>(self);
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(message, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem")) {
            const char* service = nullptr;
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
                std::lock_guard lock(watcher->m_lock);
                watcher->m_items.push_back(service);
            }
            reply = dbus_message_new_method_return(message);
        } else if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
            const char* interface = nullptr;
            const char* property = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                  DBUS_TYPE_INVALID);
            if (property != nullptr && std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) {
                reply = dbus_message_new_method_return(message);
                DBusMessageIter iter, variant;
                dbus_message_iter_init_append(reply, &iter);
                const dbus_bool_t yes = TRUE;
                dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "b", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &yes);
                dbus_message_iter_close_container(&iter, &variant);
            } else {
                reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
            }
        } else {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection* m_serve = nullptr;
    DBusConnection* m_ask = nullptr;
    bool m_owned = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_items;
};

}  // namespace vesku::test
