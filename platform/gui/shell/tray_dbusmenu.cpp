// The exported menu's layout (tray_dbusmenu.h has the model).
#include "platform/gui/shell/tray_dbusmenu.h"

#include <algorithm>
#include <cstdint>

namespace vesku::platform::gui {
namespace {

// One property as it goes on the bus: a string, an int32 or a boolean.
struct Property {
    const char* name;
    // Selects the field AppendVariant reads: text for 's', number for 'i' and 'b'. It is also used
    // directly as the D-Bus signature character.
    char type;  // 's', 'i' or 'b'
    std::string text;
    dbus_int32_t number = 0;
};

std::vector<Property> PropertiesOf(const TrayMenuEntry* entry) {
    std::vector<Property> out;
    // A null entry stands for the root, which has no menu item of its own and only announces that
    // it has children. Callers must rule out unknown ids first, because Entry returns null for
    // those as well.
    if (entry == nullptr) {
        out.push_back({"children-display", 's', "submenu"});
        return out;
    }
    if (entry->separator) {
        out.push_back({"type", 's', "separator"});
        out.push_back({"visible", 'b', {}, 1});
        return out;
    }
    out.push_back({"label", 's', DBusMenuLabel(entry->text)});
    out.push_back({"enabled", 'b', {}, entry->grayed ? 0 : 1});
    out.push_back({"visible", 'b', {}, 1});
    // Toggle properties are left out for unchecked items, so asking AppendProperty for
    // "toggle-state" on one of them returns false.
    if (entry->checked) {
        out.push_back({"toggle-type", 's', "checkmark"});
        out.push_back({"toggle-state", 'i', {}, 1});
    }
    if (!entry->submenu.empty()) out.push_back({"children-display", 's', "submenu"});
    return out;
}

void AppendVariant(DBusMessageIter* iter, const Property& property) {
    DBusMessageIter variant;
    // libdbus wants the signature as a terminated string, here the single type character.
    const char signature[2] = {property.type, '\0'};
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, signature, &variant);
    if (property.type == 's') {
        const char* text = property.text.c_str();
        // For strings libdbus takes the address of the char pointer, not the pointer itself.
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
    } else if (property.type == 'i') {
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &property.number);
    } else {
        // D-Bus booleans are passed as a dbus_bool_t, which is wider than a C++ bool, so the value
        // needs a variable of that type.
        const dbus_bool_t value = property.number != 0;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
    }
    dbus_message_iter_close_container(iter, &variant);
}

}  // namespace

// Converts UTF-16 to UTF-8, because D-Bus strings must be valid UTF-8.
std::string BusText(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written below as F0 9F 98 80. The extra increment skips the low half.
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
            // Three bytes carry 4, 6 and 6 bits: 20AC becomes E2 82 AC.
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

// Turns '&' mnemonics into the '_' form used by exported menus: "&Open" becomes "_Open", "A&&B"
// becomes "A&B", and a literal underscore is doubled, so "a_b" becomes "a__b".
std::string DBusMenuLabel(const std::u16string& text) {
    std::u16string label;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != u'&') label += u'_';
            label += text[i];
        } else if (c == u'_') {
            label += u"__";
        } else if (c != u'&') {
            label += c;  // a lone '&' at the end marks nothing
        }
    }
    return BusText(label);
}

// Node 0 is the root and exists even without a menu. The nodes point into the shared menu's
// entries, so m_menu must be held for as long as they are used.
DBusMenuLayout::DBusMenuLayout(std::shared_ptr<const TrayMenu> menu) : m_menu(std::move(menu)) {
    m_nodes.push_back(Node{});
    if (m_menu != nullptr) Add(*m_menu, 0);
}

// Numbers entries depth first, an id being the node's index. A menu of File (Open, Save) and Quit
// gets File 1, Open 2, Save 3, Quit 4.
void DBusMenuLayout::Add(const TrayMenu& entries, int parent) {
    for (const TrayMenuEntry& entry : entries) {
        const int id = static_cast<int>(m_nodes.size());
        m_nodes.push_back(Node{&entry, {}});
        // The parent is reached by index after the push, since growing the vector may move the
        // nodes and would break a reference taken earlier.
        m_nodes[static_cast<size_t>(parent)].children.push_back(id);
        Add(entry.submenu, id);
    }
}

const TrayMenuEntry* DBusMenuLayout::Entry(int id) const {
    return Has(id) ? m_nodes[static_cast<size_t>(id)].entry : nullptr;
}

// Returns 0 where a click must do nothing: the root, an unknown id, a separator, a grayed item or
// one that opens a submenu.
UINT DBusMenuLayout::ClickCommand(int id) const {
    const TrayMenuEntry* entry = Entry(id);
    if (entry == nullptr || entry->separator || entry->grayed || !entry->submenu.empty()) return 0;
    return entry->command;
}

void DBusMenuLayout::AppendProperties(DBusMessageIter* iter, int id, const std::vector<std::string>& names) const {
    DBusMessageIter dict;
    // The dictionary is opened and closed even for an unknown id, so the message keeps its
    // expected shape with an empty dictionary.
    dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
    if (Has(id)) {
        for (const Property& property : PropertiesOf(Entry(id))) {
            // An empty name list asks for all properties.
            if (!names.empty() && std::find(names.begin(), names.end(), property.name) == names.end()) continue;
            DBusMessageIter entry;
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &property.name);
            AppendVariant(&entry, property);
            dbus_message_iter_close_container(&dict, &entry);
        }
    }
    dbus_message_iter_close_container(iter, &dict);
}

bool DBusMenuLayout::AppendProperty(DBusMessageIter* iter, int id, const std::string& name) const {
    // Both failures return before anything is written, leaving the iterator as the caller passed
    // it.
    if (!Has(id)) return false;
    for (const Property& property : PropertiesOf(Entry(id))) {
        if (name != property.name) continue;
        AppendVariant(iter, property);
        return true;
    }
    return false;
}

// Writes one (ia{sv}av) structure: id, properties, and children each wrapped in a variant. A depth
// of 0 stops at this node, 1 adds its direct children, and a negative depth takes the whole
// subtree.
bool DBusMenuLayout::AppendLayout(DBusMessageIter* iter, int id, int depth,
                                  const std::vector<std::string>& names) const {
    if (!Has(id)) return false;
    DBusMessageIter item, children;
    dbus_message_iter_open_container(iter, DBUS_TYPE_STRUCT, nullptr, &item);
    const dbus_int32_t number = id;
    dbus_message_iter_append_basic(&item, DBUS_TYPE_INT32, &number);
    AppendProperties(&item, id, names);
    // Opened even when the depth allows no children, because the structure's signature requires
    // the array.
    dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "v", &children);
    if (depth != 0) {
        for (const int child : m_nodes[static_cast<size_t>(id)].children) {
            DBusMessageIter variant;
            dbus_message_iter_open_container(&children, DBUS_TYPE_VARIANT, "(ia{sv}av)", &variant);
            // Each container must be closed before its parent is used again, so a child is written
            // completely, with its own subtree, before the next one starts.
            AppendLayout(&variant, child, depth < 0 ? -1 : depth - 1, names);
            dbus_message_iter_close_container(&children, &variant);
        }
    }
    dbus_message_iter_close_container(&item, &children);
    dbus_message_iter_close_container(iter, &item);
    return true;
}

}  // namespace vesku::platform::gui
