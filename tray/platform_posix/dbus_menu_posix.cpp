// The menu of the status-notifier tray as com.canonical.dbusmenu (dbus_menu_posix.h), and the
// label escaping it needs (tray_sni_posix.h).
#include "platform_posix/dbus_menu_posix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform_posix/sd_bus_owner.h"
#include "platform_posix/util_posix.h"

namespace kb::posix {

using platform::Menu;
using platform::MenuItemKind;

namespace {

// Keeps a snapshot of the attached menu and serves it to the desktop's menu host over D-Bus. The
// tray's loop calls publish(), which reads the live entries, compares them with the snapshot,
// replaces it and signals the difference. Layout and property requests are answered from that
// snapshot, so a host sees the state the last signals announced, even if a label has changed
// since. Clicks go the other way: the id is checked against the snapshot, then the action of the
// live menu's entry at that position runs. Handlers get the object back through the userdata
// pointer that start() registers.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Reads an "as" argument.
int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = lib().sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  // Points into the message's own memory, so each string is copied into `out` while the message is
  // alive.
  const char* s = nullptr;
  while ((r = lib().sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
  // The read gives 0 at the end of the array and a negative value on failure; only the latter
  // stops here.
  if (r < 0) return r;
  return lib().sd_bus_message_exit_container(m);
}

}  // namespace

// "Save_as" becomes "Save__as". Going byte by byte leaves UTF-8 intact, since no byte of a
// multi-byte character equals '_'.
std::string escapeMenuLabel(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  for (const char c : label) {
    if (c == '_') out += '_';  // a single underscore marks the access key in dbusmenu
    out += c;
  }
  return out;
}

// The property names a caller asked for; none means all.
class DbusMenuExport::PropertyFilter {
 public:
  explicit PropertyFilter(std::vector<std::string> names) : names_(std::move(names)) {}
  bool wants(const char* name) const {
    // Names are compared by content. A requested name that no entry has simply matches nothing and
    // is not an error.
    return names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<std::string> names_;
};

// The slot is null when start() was not called or failed. Otherwise it must go before the object
// does, because sd-bus holds `this` as the userdata of every handler.
DbusMenuExport::~DbusMenuExport() {
  // Calls that come later find no object: no callback runs after the tray.
  if (slot_ != nullptr) lib().sd_bus_slot_unref(slot_);
}

Status DbusMenuExport::start() {
  // Asking for a slot ties the registration to this object's lifetime. The vtable and `this` are
  // kept by pointer, so both must stay in place as long as the slot exists.
  const int r =
      lib().sd_bus_add_object_vtable(bus_, &slot_, kMenuPath, kMenuInterface, kVtable, this);
  // sd-bus returns negative errno values, hence the sign change.
  if (r < 0) return posixError("tray: export the menu", -r);
  return Status::Ok();
}

// Copies plain values out of the live entries, in menu order. Without a menu the list is empty,
// which leaves a root with no children.
std::vector<DbusMenuExport::EntryView> DbusMenuExport::readEntries() const {
  std::vector<EntryView> views;
  if (!menu_) return views;
  for (const auto& item : menu_->items()) {
    views.push_back({item->kind(), item->label(), item->checked(), item->disabled()});
  }
  return views;
}

// One LayoutUpdated and one ItemsPropertiesUpdated for the entries that changed.
void DbusMenuExport::publish() {
  std::vector<EntryView> now = readEntries();
  // The comparison covers count, order and every field, so a change that was undone before the
  // loop came round sends nothing and keeps the revision.
  if (now == entries_) return;
  std::vector<int> changed;
  for (std::size_t i = 0; i < now.size(); ++i) {
    // An index past the old snapshot counts as changed, and the bound is tested first so that
    // entries_[i] is not read out of range. Index 0 is id 1, as id 0 is the root.
    if (i >= entries_.size() || !(now[i] == entries_[i]))
      changed.push_back(static_cast<int>(i) + 1);
  }
  const bool layoutChanged = now.size() != entries_.size();
  // Must come before the signal is built: appendEntryProperties() reads entries_, and would
  // otherwise send the old values.
  entries_ = std::move(now);
  ++revision_;
  // With an equal count the changed entries are sent directly: a new label on the second of three
  // entries gives changed = {2}. When entries were added or removed, LayoutUpdated alone tells the
  // host to read the layout again.
  if (!changed.empty() && !layoutChanged) {
    sd_bus_message* raw = nullptr;
    if (lib().sd_bus_message_new_signal(bus_, &raw, kMenuPath, kMenuInterface,
                                        "ItemsPropertiesUpdated") >= 0) {
      MessagePtr m(raw);
      // An empty filter wants everything, so a changed entry is sent with all its properties, not
      // just the one that differs.
      const PropertyFilter all({});
      int r = lib().sd_bus_message_open_container(raw, 'a', "(ia{sv})");
      for (const int id : changed) {
        // From here each step runs only if the previous ones succeeded; after a failure the
        // half-built signal is not sent.
        if (r >= 0) r = lib().sd_bus_message_open_container(raw, 'r', "ia{sv}");
        if (r >= 0) r = lib().sd_bus_message_append(raw, "i", id);
        if (r >= 0) r = appendEntryProperties(raw, id, all);
        if (r >= 0) r = lib().sd_bus_message_close_container(raw);
      }
      if (r >= 0) r = lib().sd_bus_message_close_container(raw);
      // The signal's second argument lists removed properties; the 0 is the array's element count,
      // so it is empty.
      if (r >= 0) r = lib().sd_bus_message_append(raw, "a(ias)", 0);
      if (r >= 0) lib().sd_bus_send(bus_, raw, nullptr);
    }
  }
  // Sent for every change, even if the property signal could not be built. The final 0 names the
  // root as the parent whose layout changed.
  lib().sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
}

// The properties of entry `id` (0: the root).
std::vector<DbusMenuExport::EntryProperty> DbusMenuExport::entryProperties(int id) const {
  if (id == 0) return {{"children-display", 's', "submenu"}};
  // There is no range check here: callers pass ids that validId() accepted or that come from
  // counting entries_. Id 3 reads entries_[2].
  const EntryView& e = entries_[static_cast<std::size_t>(id) - 1];
  if (e.kind == MenuItemKind::separator) return {{"type", 's', "separator"}};
  // The label is escaped only on its way out; the snapshot keeps the raw text, so publish()
  // compares like with like. The `{}` leaves the text empty for properties that carry a number.
  std::vector<EntryProperty> props = {{"type", 's', "standard"},
                                      {"label", 's', escapeMenuLabel(e.label)},
                                      {"enabled", 'b', {}, e.disabled ? 0 : 1},
                                      {"visible", 'b', {}, 1}};
  // Only checkboxes get the toggle properties, so a host draws no check mark beside normal
  // entries.
  if (e.kind == MenuItemKind::checkbox) {
    props.push_back({"toggle-type", 's', "checkmark"});
    props.push_back({"toggle-state", 'i', {}, e.checked ? 1 : 0});
  }
  return props;
}

// A variant needs its content type as a string, hence the two-character array. Booleans and
// integers share one branch because sd-bus takes both as an int argument.
int DbusMenuExport::appendVariant(sd_bus_message* m, const EntryProperty& p) {
  const char type[2] = {p.type, '\0'};
  return p.type == 's' ? lib().sd_bus_message_append(m, "v", type, p.text.c_str())
                       : lib().sd_bus_message_append(m, "v", type, p.number);
}

// The a{sv} of entry `id`.
int DbusMenuExport::appendEntryProperties(sd_bus_message* m, int id,
                                          const PropertyFilter& filter) const {
  int r = lib().sd_bus_message_open_container(m, 'a', "{sv}");
  for (const EntryProperty& p : entryProperties(id)) {
    // After a failure the remaining properties are passed over and r keeps the first error. If the
    // filter rejects everything, the result is still a valid, empty dictionary.
    if (r < 0 || !filter.wants(p.name)) continue;
    r = lib().sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = lib().sd_bus_message_append(m, "s", p.name);
    if (r >= 0) r = appendVariant(m, p);
    if (r >= 0) r = lib().sd_bus_message_close_container(m);
  }
  if (r >= 0) r = lib().sd_bus_message_close_container(m);
  return r;
}

// (ia{sv}av) of entry `id` with its children down to `depth` (-1: all).
int DbusMenuExport::appendLayout(sd_bus_message* m, int id, int depth,
                                 const PropertyFilter& filter) const {
  // The opening order has to follow the signature: id, properties, then the array of children,
  // which is written even when empty.
  int r = lib().sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = lib().sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendEntryProperties(m, id, filter);
  if (r >= 0) r = lib().sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children, so the recursion goes one level down. Depth 0 stops at the root; 1
  // and -1 both give all entries, as the child's own depth (0 or -2) is not looked at for a
  // non-zero id.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 1; r >= 0 && i <= entries_.size(); ++i) {
      r = lib().sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, static_cast<int>(i), depth - 1, filter);
      if (r >= 0) r = lib().sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = lib().sd_bus_message_close_container(m);
  if (r >= 0) r = lib().sd_bus_message_close_container(m);
  return r;
}

bool DbusMenuExport::clicked(int id, const char* event) {
  if (id <= 0 || !validId(id)) return false;
  // Other event names, such as "hovered", are accepted for an existing entry but do nothing.
  if (std::strcmp(event, "clicked") != 0) return true;
  const EntryView& e = entries_[static_cast<std::size_t>(id) - 1];
  // Judged by the published state, which is what the host was showing when the user clicked.
  if (e.kind == MenuItemKind::separator || e.disabled) return true;
  // A copy: the action may attach another menu.
  const std::shared_ptr<Menu> menu = menu_;
  // The live menu may be shorter than the snapshot until the next publish(). With five published
  // entries and two live ones, a click on id 4 runs nothing.
  if (menu && static_cast<std::size_t>(id) <= menu->items().size()) {
    menu->items()[static_cast<std::size_t>(id) - 1]->click();
  }
  return true;
}

// ---- What the bus calls, on the tray thread ----

int DbusMenuExport::getProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                                const char* property, sd_bus_message* reply, void* /*userdata*/,
                                sd_bus_error* error) {
  // One getter serves all four properties of the vtable, told apart by name. Their values are
  // constants, so it needs no userdata.
  const std::string_view p = property;
  if (p == "Version") return lib().sd_bus_message_append(reply, "u", 3u);
  if (p == "TextDirection") return lib().sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return lib().sd_bus_message_append(reply, "s", "normal");
  if (p == "IconThemePath") return lib().sd_bus_message_append(reply, "as", 0);
  return lib().sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
}

int DbusMenuExport::onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<DbusMenuExport*>(userdata);
  int parent = 0;
  int depth = 0;
  std::vector<std::string> names;
  // Arguments have to be read in the order of the signature "iias": the two integers first, then
  // the names.
  int r = lib().sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  // The root passes even without a menu, since validId(0) holds for an empty snapshot.
  if (!self->validId(parent)) {
    return lib().sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", parent);
  }
  sd_bus_message* raw = nullptr;
  r = lib().sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  MessagePtr reply(raw);
  // The revision and the layout come from the same snapshot, so the host can match this reply to a
  // LayoutUpdated signal.
  r = lib().sd_bus_message_append(raw, "u", self->revision_);
  if (r >= 0) r = self->appendLayout(raw, parent, depth, PropertyFilter(std::move(names)));
  // With a null bus the reply goes out on the connection its message belongs to.
  if (r >= 0) r = lib().sd_bus_send(nullptr, raw, nullptr);
  return r;
}

int DbusMenuExport::onGetGroupProperties(sd_bus_message* m, void* userdata,
                                         sd_bus_error* /*error*/) {
  auto* self = static_cast<DbusMenuExport*>(userdata);
  const void* data = nullptr;
  std::size_t size = 0;
  std::vector<std::string> names;
  int r = lib().sd_bus_message_read_array(m, 'i', &data, &size);
  if (r >= 0) r = readStrings(m, names);
  if (r < 0) return r;
  // The size is in bytes: 12 bytes give three ids. They are copied out of the message, and the
  // copy is skipped for an empty array, where `data` may be null.
  std::vector<int> ids(size / sizeof(std::int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(std::int32_t));
  sd_bus_message* raw = nullptr;
  r = lib().sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  MessagePtr reply(raw);
  const PropertyFilter filter(std::move(names));
  r = lib().sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  for (const int id : ids) {
    if (!self->validId(id)) continue;  // entries that don't exist are left out
    if (r >= 0) r = lib().sd_bus_message_open_container(raw, 'r', "ia{sv}");
    if (r >= 0) r = lib().sd_bus_message_append(raw, "i", id);
    if (r >= 0) r = self->appendEntryProperties(raw, id, filter);
    if (r >= 0) r = lib().sd_bus_message_close_container(raw);
  }
  if (r >= 0) r = lib().sd_bus_message_close_container(raw);
  if (r >= 0) r = lib().sd_bus_send(nullptr, raw, nullptr);
  return r;
}

int DbusMenuExport::onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<DbusMenuExport*>(userdata);
  int id = 0;
  const char* name = nullptr;
  int r = lib().sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  if (!self->validId(id)) {
    return lib().sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
  }
  // Searches the same list GetLayout sends, so a property that does not apply to the entry, such
  // as the label of a separator, ends in the error below.
  for (const EntryProperty& p : self->entryProperties(id)) {
    if (std::strcmp(p.name, name) != 0) continue;
    sd_bus_message* raw = nullptr;
    r = lib().sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    MessagePtr reply(raw);
    r = appendVariant(raw, p);
    if (r >= 0) r = lib().sd_bus_send(nullptr, raw, nullptr);
    return r;
  }
  return lib().sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu entry %d has no %s", id,
                                 name);
}

int DbusMenuExport::onEvent(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<DbusMenuExport*>(userdata);
  int id = 0;
  const char* event = nullptr;
  int r = lib().sd_bus_message_read(m, "is", &id, &event);
  // Steps over the event's data and timestamp, which are not used here.
  if (r >= 0) r = lib().sd_bus_message_skip(m, "vu");
  if (r < 0) return r;
  const std::string eventName = event;
  // The root exists but cannot be clicked, so it is refused like an unknown id.
  if (!self->validId(id) || id == 0) {
    return lib().sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
  }
  // The action runs before the reply, so that what the host reads next shows its effect
  // (an action that ends the loop still has its reply sent: the tray flushes as it hides).
  self->clicked(id, eventName.c_str());
  return lib().sd_bus_reply_method_return(m, "");
}

int DbusMenuExport::onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<DbusMenuExport*>(userdata);
  // All events are read before any action runs, so a malformed message fails without having
  // clicked half of its entries. The names are copied, as the read gives pointers into the
  // message.
  std::vector<std::pair<int, std::string>> events;
  int r = lib().sd_bus_message_enter_container(m, 'a', "(isvu)");
  while (r >= 0) {
    r = lib().sd_bus_message_enter_container(m, 'r', "isvu");
    // 0 means the array has no more events; a negative value leaves the loop too and is returned
    // below.
    if (r <= 0) break;
    int id = 0;
    const char* event = nullptr;
    r = lib().sd_bus_message_read(m, "is", &id, &event);
    if (r >= 0) events.emplace_back(id, event);
    if (r >= 0) r = lib().sd_bus_message_skip(m, "vu");
    if (r >= 0) r = lib().sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  std::vector<std::int32_t> unknown;
  for (const auto& [id, event] : events) {
    // With three entries, the ids 0, 2 and 9 put 0 and 9 in this list, and only 2 can be clicked.
    if (id == 0 || !self->validId(id)) unknown.push_back(id);
  }
  sd_bus_message* raw = nullptr;
  // Made before the clicks, so that if no reply can be created no action has run.
  r = lib().sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  MessagePtr reply(raw);
  for (const auto& [id, event] : events) self->clicked(id, event.c_str());
  r = lib().sd_bus_message_append_array(raw, 'i', unknown.data(),
                                        unknown.size() * sizeof(std::int32_t));
  if (r >= 0) r = lib().sd_bus_send(nullptr, raw, nullptr);
  return r;
}

int DbusMenuExport::onAboutToShow(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  return lib().sd_bus_reply_method_return(m, "b", 0);  // the layout is always current
}

int DbusMenuExport::onAboutToShowGroup(sd_bus_message* m, void* /*userdata*/,
                                       sd_bus_error* /*error*/) {
  // Both arrays in the reply are empty, one 0 count for each.
  return lib().sd_bus_reply_method_return(m, "aiai", 0, 0);
}

// The signatures must agree with what each handler reads and appends, as sd-bus checks calls
// against them. The const flag marks properties whose value does not change while the object
// exists.
const sd_bus_vtable DbusMenuExport::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", onGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", onGetGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", onGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", onEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", onAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", onAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

}  // namespace kb::posix
