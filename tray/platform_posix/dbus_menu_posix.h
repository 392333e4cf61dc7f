// The menu of the status-notifier tray (tray_sni_posix.cpp), exported as com.canonical.dbusmenu
// at /MenuBar on the tray's bus connection: the root (id 0) with the menu's entries as its
// children, ids 1 to n in their order.
//
// Threads: everything here runs on the tray thread, which owns the connection. The tray sets
// the menu (attachMenu() is a tray-thread call) and calls publish() from its loop once the
// menu's change listener has woken it (that listener only sets a flag under the tray's lock).
// The bus's calls come through the loop's sd_bus_process(); a click runs the entry's action
// there, before the reply, so that what the host reads next shows its effect.
//
// The layout's revision starts at 1 and grows by one with each publish() that finds a change;
// LayoutUpdated tells it, after an ItemsPropertiesUpdated for the changed entries when their
// number stayed the same. Unknown ids are InvalidArgs ("no menu entry <id>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "platform/menu.h"
#include "platform_posix/desktop_libraries.h"

namespace kb::posix {

// The object path of the menu, which the item names in its Menu property.
inline constexpr const char* kMenuPath = "/MenuBar";

// The label as dbusmenu shows it: each "_" doubled, as a single one marks the access key.
std::string escapeMenuLabel(const std::string& label);

class DbusMenuExport {
 public:
  // On the tray thread; `bus` outlives the object.
  explicit DbusMenuExport(sd_bus* bus) : bus_(bus) {}
  ~DbusMenuExport();
  DbusMenuExport(const DbusMenuExport&) = delete;
  DbusMenuExport& operator=(const DbusMenuExport&) = delete;

  // Exports the menu object.
  Status start();

  // The menu whose entries publish() reads and whose actions clicks run; none at first.
  void setMenu(std::shared_ptr<platform::Menu> menu) { menu_ = std::move(menu); }
  const std::shared_ptr<platform::Menu>& menu() const { return menu_; }

  // Reads the entries and tells the bus of what changed since the last time, if anything.
  void publish();

 private:
  // One menu entry as the bus last saw it.
  struct EntryView {
    platform::MenuItemKind kind = platform::MenuItemKind::normal;
    std::string label;
    bool checked = false;
    bool disabled = false;
    bool operator==(const EntryView&) const = default;
  };
  // One property of a menu entry: a string, a boolean or an integer.
  struct EntryProperty {
    const char* name;
    char type;  // 's', 'b' or 'i'
    std::string text;
    int number = 0;
  };
  class PropertyFilter;

  std::vector<EntryView> readEntries() const;
  bool validId(int id) const { return id >= 0 && static_cast<std::size_t>(id) <= entries_.size(); }
  std::vector<EntryProperty> entryProperties(int id) const;
  static int appendVariant(sd_bus_message* m, const EntryProperty& p);
  int appendEntryProperties(sd_bus_message* m, int id, const PropertyFilter& filter) const;
  int appendLayout(sd_bus_message* m, int id, int depth, const PropertyFilter& filter) const;
  // Runs a click on entry `id`; false when the entry does not exist.
  bool clicked(int id, const char* event);

  static int getProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                         sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onAboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onAboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error* error);

  static const sd_bus_vtable kVtable[];

  sd_bus* const bus_;
  sd_bus_slot* slot_ = nullptr;           // the exported object
  std::shared_ptr<platform::Menu> menu_;  // the attached menu
  std::vector<EntryView> entries_;        // the menu the bus was last told of
  std::uint32_t revision_ = 1;
};

}  // namespace kb::posix
