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
#include <map>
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
    // Forks the bus daemon and reads the address it prints through a pipe. After any failure
    // address() stays empty, so a test can check that before it connects.
    PrivateBus() {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the daemon. The dup2 onto descriptor 1 below
        // carries no such flag, so only that copy of the write end survives the exec.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // The bus ends with the test, a crashed one too; its complaints (no fd limit raise) stay out.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], 1);
            // The address leaves on stdout and is read through the pipe, so only stderr can be
            // sent away. If /dev/null can't be opened the daemon just keeps the test's stderr.
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) ::dup2(quiet, 2);
            char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                            const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
            ::execvp(argv[0], argv);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has to drop its own write end before it reads. Otherwise a daemon that never
        // started would leave the read below waiting instead of returning end of file.
        if (m_pid < 0) {
            ::close(out[0]);
            return;
        }
        // The address is the text up to the first newline. If the exec failed, the child exits
        // with 127, the pipe closes, the first read returns 0 and the address stays empty.
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') m_address += c;
        ::close(out[0]);
    }
    ~PrivateBus() {
        // The check matters for more than tidiness: after a failed fork m_pid is -1, and kill(-1)
        // would signal every process the user may signal. The wait reaps the child, so no zombie
        // stays behind and the bus is gone when the destructor returns.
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

// One entry of an exported menu as a panel reads it: its id, its properties (strings as they are, booleans
// "true"/"false", numbers in decimal) and its children.
struct MenuNode {
    // Stays -1 until ReadNode fills the node from a reply.
    int id = -1;
    std::map<std::string, std::string> properties;
    std::vector<MenuNode> children;
};

// A pixmap as the host reads it: width, height and the ARGB32 bytes in network order.
struct Pixmap {
    int width = 0;
    int height = 0;
    // Four bytes a pixel, so a 24 by 24 image should carry 2304 of them. ReadPixmaps doesn't
    // compare the length with the size; that is left to the test.
    std::vector<uint8_t> bytes;
};

// The watcher, and the host beside it: owns org.kde.StatusNotifierWatcher with a host registered,
// records the items that register, and reads and activates them on a connection of its own.
class TestWatcher {
public:
    // Opens two connections: m_serve is dispatched by the thread started here, m_ask carries the
    // test's own calls. An item may call the watcher while the test is blocked waiting for that
    // same item, and the separate thread and connection let both go on.
    explicit TestWatcher(const std::string& address) {
        m_serve = Connect(address);
        m_ask = Connect(address);
        // Without both connections no thread starts and m_owned stays false. Leave() copes with
        // this half-built state, since it checks the thread and each pointer.
        if (m_serve == nullptr || m_ask == nullptr) return;
        static const DBusObjectPathVTable table = {nullptr, &TestWatcher::OnCall, nullptr, nullptr, nullptr, nullptr};
        // The object is registered before the name is requested, so an item that reacts to the
        // name's appearance finds the object already there.
        dbus_connection_register_object_path(m_serve, "/StatusNotifierWatcher", &table, this);
        // With DO_NOT_QUEUE a name that is already taken gives a different reply at once, and
        // owned() is then false. The test never becomes the owner later by surprise.
        m_owned = dbus_bus_request_name(m_serve, "org.kde.StatusNotifierWatcher", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                        nullptr) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        m_thread = std::thread([this] {
            // The 10 ms timeout bounds how long an idle loop takes to notice m_stop. The call
            // returns false once the connection is lost, which ends the loop as well.
            while (!m_stop && dbus_connection_read_write_dispatch(m_serve, 10)) {
            }
        });
    }
    ~TestWatcher() { Leave(); }

    bool owned() const { return m_owned; }

    // Gives up the watcher's name and its connection.
    void Leave() {
        // The thread must be joined before the connections are closed, because it is still
        // dispatching on m_serve. Closing m_serve is what makes the bus release the name. A second
        // call, such as the destructor's after an explicit Leave(), finds nothing joinable and two
        // null pointers and does nothing. The reading methods need m_ask, so none of them may be
        // called afterwards.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (DBusConnection** connection : {&m_serve, &m_ask}) {
            if (*connection == nullptr) continue;
            // These are private connections, and libdbus requires such a connection to be closed
            // before its last reference goes.
            dbus_connection_close(*connection);
            dbus_connection_unref(*connection);
            *connection = nullptr;
        }
    }

    // Returns a copy taken under the lock, so the caller can walk it while further items register
    // on the watcher's thread. Items stand in the order they registered, and one that registers
    // twice appears twice.
    std::vector<std::string> Items() {
        std::lock_guard lock(m_lock);
        return m_items;
    }

    // The item's property, as the reply's variant.
    DBusMessage* Get(const std::string& item, const char* property) {
        // The string the item registered with is used here as the bus name to call. The reply is
        // null on an error or a timeout; otherwise the caller owns it and must unref it.
        DBusMessage* ask =
            dbus_message_new_method_call(item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
        const char* interface = "org.kde.StatusNotifierItem";
        dbus_message_append_args(ask, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        return Call(ask);
    }

    // Failures come back as marker texts instead of an exception or an empty string, so a failed
    // comparison in a test shows whether the call failed or the type was wrong, and an empty
    // property stays distinct from both.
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
            // The text points into the reply, so it has to be copied before the unref below.
            value = text;
        }
        dbus_message_unref(reply);
        return value;
    }

    // The iterator must stand on an array of (iiay) structs. The loop ends when the type is no
    // longer a struct, which is also how libdbus reports the end of an array, so an empty array
    // gives an empty vector.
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
            // The iterator has to be inside the byte array, hence the recurse just before. The
            // count is in elements, which for bytes is the length itself, and the data belongs to
            // the message, so it is copied.
            dbus_message_iter_get_fixed_array(&bytes, &data, &n);
            pixmap.bytes.assign(data, data + n);
            out.push_back(pixmap);
            dbus_message_iter_next(&entry);
        }
        return out;
    }

    // A failed call, a value that isn't an array and an empty array all give an empty vector. A
    // test that must tell them apart has to use Get().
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
        // The whole signature is compared first, so the steps below can move through the struct
        // without checking each field.
        if (std::strcmp(signature, "(sa(iiay)ss)") == 0) {
            dbus_message_iter_recurse(&variant, &tip);
            // Two steps skip the icon name and the pixmap array and land on the first of the two
            // closing strings, the title.
            dbus_message_iter_next(&tip);
            dbus_message_iter_next(&tip);
            const char* text = nullptr;
            dbus_message_iter_get_basic(&tip, &text);
            title = text;
        }
        // This signature was allocated for the caller, so it is freed here. The one that
        // dbus_message_get_signature returns in GetLayout belongs to the message and must not be.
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
        // Only the arrival of a normal reply counts. Call() turns an error reply or a timeout into
        // null, and the reply's contents are not looked at.
        DBusMessage* reply = Call(ask);
        if (reply == nullptr) return false;
        dbus_message_unref(reply);
        return true;
    }

    // The item's "Menu" object path ("" when it has none).
    std::string MenuPath(const std::string& item) {
        // A failed call and a value of another type both end as an empty path, so the result tells
        // only whether there is a menu path to use.
        DBusMessage* reply = Get(item, "Menu");
        if (reply == nullptr) return "";
        DBusMessageIter iter, variant;
        dbus_message_iter_init(reply, &iter);
        dbus_message_iter_recurse(&iter, &variant);
        std::string path;
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_OBJECT_PATH) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(&variant, &text);
            path = text;
        }
        dbus_message_unref(reply);
        return path;
    }

    // GetLayout of the whole menu; false on an error or a reply of another shape.
    bool GetLayout(const std::string& item, const std::string& path, uint32_t* revision, MenuNode* root) {
        // Writes revision and root only when the reply has the expected signature. Pass a fresh
        // root: ReadNode appends children and keeps properties that are already there, so a reused
        // node would mix two layouts.
        DBusMessage* ask =
            dbus_message_new_method_call(item.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout");
        // In the menu protocol id 0 is the root, depth -1 asks for all levels, and an empty list
        // of property names asks for every property.
        const dbus_int32_t parent = 0, depth = -1;
        const char** none = nullptr;
        dbus_message_append_args(ask, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INT32, &depth, DBUS_TYPE_ARRAY,
                                 DBUS_TYPE_STRING, &none, 0, DBUS_TYPE_INVALID);
        DBusMessage* reply = Call(ask);
        if (reply == nullptr) return false;
        bool ok = std::strcmp(dbus_message_get_signature(reply), "u(ia{sv}av)") == 0;
        if (ok) {
            DBusMessageIter iter;
            dbus_message_iter_init(reply, &iter);
            dbus_message_iter_get_basic(&iter, revision);
            dbus_message_iter_next(&iter);
            ReadNode(&iter, root);
        }
        dbus_message_unref(reply);
        return ok;
    }

    // Event(id, event, "", 0); true when the menu answered without an error.
    bool MenuEvent(const std::string& item, const std::string& path, int id, const char* event) {
        DBusMessage* ask = dbus_message_new_method_call(item.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event");
        // The arguments are built with an iterator because one of them is a variant, which
        // dbus_message_append_args can't write.
        DBusMessageIter iter, variant;
        dbus_message_iter_init_append(ask, &iter);
        const dbus_int32_t number = id;
        const char* empty = "";
        const dbus_uint32_t timestamp = 0;
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &number);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &event);
        // Until the container is closed the outer iterator must not be used, so the timestamp
        // follows only after the close.
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "s", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &empty);
        dbus_message_iter_close_container(&iter, &variant);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &timestamp);
        DBusMessage* reply = Call(ask);
        if (reply == nullptr) return false;
        dbus_message_unref(reply);
        return true;
    }

    // AboutToShow(id), sent without waiting: the item may first need this process's windows to answer.
    DBusPendingCall* AboutToShow(const std::string& item, const std::string& path, int id) {
        DBusMessage* ask =
            dbus_message_new_method_call(item.c_str(), path.c_str(), "com.canonical.dbusmenu", "AboutToShow");
        const dbus_int32_t number = id;
        dbus_message_append_args(ask, DBUS_TYPE_INT32, &number, DBUS_TYPE_INVALID);
        DBusPendingCall* pending = nullptr;
        // A null pending call comes back when the connection is already lost. Otherwise the
        // library supplies an error reply after the timeout, so NeedUpdate can't wait forever.
        dbus_connection_send_with_reply(m_ask, ask, &pending, kBusPatienceMs);
        // No thread dispatches m_ask, so the flush is what puts the call on the wire now and not
        // at the next blocking call.
        dbus_connection_flush(m_ask);
        dbus_message_unref(ask);
        return pending;
    }
    // AboutToShow's answer: 1 the menu needs reading again, 0 not, -1 an error.
    static int NeedUpdate(DBusPendingCall* pending) {
        // Takes over the pending call and releases it, so each one may be passed only once. It
        // blocks until the answer or the timeout; handle whatever the item needs from this process
        // first.
        if (pending == nullptr) return -1;
        dbus_pending_call_block(pending);
        DBusMessage* reply = dbus_pending_call_steal_reply(pending);
        dbus_pending_call_unref(pending);
        int answer = -1;
        dbus_bool_t needUpdate = FALSE;
        // An error reply carries no boolean, so reading the argument fails and the answer stays
        // -1, just as with a missing reply.
        if (reply != nullptr &&
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &needUpdate, DBUS_TYPE_INVALID)) {
            answer = needUpdate ? 1 : 0;
        }
        if (reply != nullptr) dbus_message_unref(reply);
        return answer;
    }

private:
    // (ia{sv}av) into node.
    static void ReadNode(DBusMessageIter* at, MenuNode* node) {
        DBusMessageIter fields, dict, children;
        dbus_message_iter_recurse(at, &fields);
        dbus_message_iter_get_basic(&fields, &node->id);
        dbus_message_iter_next(&fields);
        dbus_message_iter_recurse(&fields, &dict);
        while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry, value;
            dbus_message_iter_recurse(&dict, &entry);
            const char* name = nullptr;
            dbus_message_iter_get_basic(&entry, &name);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &value);
            std::string text;
            switch (dbus_message_iter_get_arg_type(&value)) {
                case DBUS_TYPE_STRING: {
                    const char* s = nullptr;
                    dbus_message_iter_get_basic(&value, &s);
                    text = s;
                    break;
                }
                case DBUS_TYPE_BOOLEAN: {
                    dbus_bool_t b = FALSE;
                    dbus_message_iter_get_basic(&value, &b);
                    text = b ? "true" : "false";
                    break;
                }
                case DBUS_TYPE_INT32: {
                    dbus_int32_t i = 0;
                    dbus_message_iter_get_basic(&value, &i);
                    text = std::to_string(i);
                    break;
                }
                // Other types keep their key with a marker text, so a test can still see that the
                // property was sent.
                default:
                    text = "<other>";
            }
            node->properties[name] = text;
            dbus_message_iter_next(&dict);
        }
        dbus_message_iter_next(&fields);
        dbus_message_iter_recurse(&fields, &children);
        while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
            DBusMessageIter child;
            dbus_message_iter_recurse(&children, &child);
            // The child is added first and filled in place. The reference stays valid during the
            // recursion, which grows only the child's own vectors and never this one.
            node->children.emplace_back();
            ReadNode(&child, &node->children.back());
            dbus_message_iter_next(&children);
        }
    }

    static DBusConnection* Connect(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
        // Opening only reaches the daemon. The bus accepts calls after the registration, which
        // also gives the connection its unique name.
        if (connection != nullptr && !dbus_bus_register(connection, &error)) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
        dbus_error_free(&error);
        // Losing the bus must not end the test process, so the library's exit on disconnect is
        // kept off.
        if (connection != nullptr) dbus_connection_set_exit_on_disconnect(connection, FALSE);
        return connection;
    }

    // Consumes the request, whatever the outcome, and blocks the calling thread for up to
    // kBusPatienceMs. An error reply also ends as null, and its text is dropped, so callers see
    // only success or failure. A reply that is returned belongs to the caller.
    DBusMessage* Call(DBusMessage* ask) {
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_ask, ask, kBusPatienceMs, &error);
        dbus_message_unref(ask);
        dbus_error_free(&error);
        return reply;
    }

    // Runs on m_thread, called from the dispatch loop. It answers registration and the one
    // property an item needs to see that a host is present; self is the pointer given when the
    // path was registered.
    static DBusHandlerResult OnCall(DBusConnection* connection, DBusMessage* message, void* self) {
        auto* watcher = static_cast<TestWatcher*>(self);
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(message, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem")) {
            const char* service = nullptr;
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
                // Items() reads the same vector from the test's thread.
                std::lock_guard lock(watcher->m_lock);
                watcher->m_items.push_back(service);
            }
            reply = dbus_message_new_method_return(message);
        } else if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
            const char* interface = nullptr;
            const char* property = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                  DBUS_TYPE_INVALID);
            // The property stays null when the arguments aren't two strings, and such a call gets
            // the same error as an unknown name.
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
            // Leaves the message to libdbus, which answers an unhandled method call with an error,
            // so the caller doesn't have to wait for its timeout.
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // The queue holds its own reference, so the reply can be released at once. The dispatch
        // loop writes it out.
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection* m_serve = nullptr;
    DBusConnection* m_ask = nullptr;
    // Set before the thread starts and not changed later, so it needs no lock, unlike m_items.
    bool m_owned = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_items;
};

}  // namespace vesku::test
