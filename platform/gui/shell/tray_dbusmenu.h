// An icon's published menu (tray.h) as the status-notifier host exports it: a com.canonical.dbusmenu
// object, for panels that show an item's menu themselves and never call its ContextMenu.
//
// Model
// - One layout per published menu: the root has id 0, the entries ids 1, 2, ... depth first, so an
//   id names the same entry for as long as the layout is the current one; a new publication is a new
//   revision (the host is told with LayoutUpdated and reads it again).
// - Properties of an entry: a separator is "type" "separator"; any other has "label" (the mnemonic
//   as '_', a literal '_' doubled), "enabled", "visible", "toggle-type" "checkmark" with
//   "toggle-state" 1 when checked, and "children-display" "submenu" when it has a submenu (so has
//   the root). A default entry looks like any other: the protocol has no such property.
// - A "clicked" event on an enabled entry without a submenu is the entry's command.
// Any thread; an object is read by the thread that serves the bus.
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gui/shell/tray.h"

namespace vesku::platform::gui {

// UTF-16 text as the bus carries it (UTF-8; a lone surrogate half becomes U+FFFD).
std::string BusText(const std::u16string& text);

// A menu label: "&x" marks the mnemonic as "_x", "&&" is "&", and a literal '_' is "__".
std::string DBusMenuLabel(const std::u16string& text);

class DBusMenuLayout {
public:
    explicit DBusMenuLayout(std::shared_ptr<const TrayMenu> menu = nullptr);

    bool Has(int id) const { return id >= 0 && static_cast<size_t>(id) < m_nodes.size(); }
    // The entry of id (null for the root and for ids the layout does not have).
    const TrayMenuEntry* Entry(int id) const;
    // The command a click on id runs; 0 when it runs none (the root, a separator, a disabled entry,
    // one with a submenu, an unknown id).
    UINT ClickCommand(int id) const;
    const std::shared_ptr<const TrayMenu>& menu() const { return m_menu; }

    // (ia{sv}av) of id with its children down to depth levels (-1: all), the properties limited to
    // names (empty: all). False for an unknown id.
    bool AppendLayout(DBusMessageIter* iter, int id, int depth, const std::vector<std::string>& names) const;
    // a{sv}: id's properties, limited to names (empty: all).
    void AppendProperties(DBusMessageIter* iter, int id, const std::vector<std::string>& names) const;
    // The property as a variant; false when id has no such property.
    bool AppendProperty(DBusMessageIter* iter, int id, const std::string& name) const;
    int size() const { return static_cast<int>(m_nodes.size()); }

private:
    struct Node {
        const TrayMenuEntry* entry = nullptr;  // null: the root
        std::vector<int> children;
    };
    void Add(const TrayMenu& entries, int parent);

    std::shared_ptr<const TrayMenu> m_menu;
    std::vector<Node> m_nodes;
};

}  // namespace vesku::platform::gui
