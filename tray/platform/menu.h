// The tray menu's model, shared by every tray backend. Entries are added on one thread before
// the menu is attached to a tray; afterwards their label, check mark and enabled state may be
// set from any thread, and the attached tray is told so that the change shows at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kb::platform {

enum class MenuItemKind { normal, checkbox, separator };

class Menu;

// A handle to one entry. Thread-safe.
class MenuItem {
 public:
  MenuItemKind kind() const { return kind_; }

  std::string label() const {
    std::lock_guard lock(mu_);
    return label_;
  }
  bool checked() const {
    std::lock_guard lock(mu_);
    return checked_;
  }
  bool disabled() const {
    std::lock_guard lock(mu_);
    return disabled_;
  }
  void setLabel(std::string label) {
    {
      std::lock_guard lock(mu_);
      label_ = std::move(label);
    }
    changed();
  }
  void setChecked(bool checked) {
    {
      std::lock_guard lock(mu_);
      checked_ = checked;
    }
    changed();
  }
  void setDisabled(bool disabled) {
    {
      std::lock_guard lock(mu_);
      disabled_ = disabled;
    }
    changed();
  }

  // Runs the click handler, if any. The tray calls it on its loop's thread for an enabled entry.
  void click() const {
    if (onClick_) onClick_();
  }

 private:
  friend class Menu;
  struct Listener {
    std::mutex mu;  // guards notify
    std::function<void()> notify;
  };
  MenuItem(MenuItemKind kind, std::string label, std::function<void()> onClick,
           std::shared_ptr<Listener> listener)
      : kind_(kind),
        onClick_(std::move(onClick)),
        listener_(std::move(listener)),
        label_(std::move(label)) {}
  void changed() const {
    std::function<void()> notify;
    {
      std::lock_guard lock(listener_->mu);
      notify = listener_->notify;
    }
    if (notify) notify();  // called with no lock held
  }

  const MenuItemKind kind_;
  const std::function<void()> onClick_;
  const std::shared_ptr<Listener> listener_;
  mutable std::mutex mu_;  // guards the three fields below
  std::string label_;
  bool checked_ = false;
  bool disabled_ = false;
};

class Menu {
 public:
  Menu() : listener_(std::make_shared<MenuItem::Listener>()) {}

  // Adds an entry at the end. Call before the menu is attached to a tray.
  std::shared_ptr<MenuItem> add(MenuItemKind kind, std::string label = {},
                                std::function<void()> onClick = {}) {
    std::shared_ptr<MenuItem> item(
        new MenuItem(kind, std::move(label), std::move(onClick), listener_));
    items_.push_back(item);
    return item;
  }

  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

  // The attached tray's hook, called (with no lock held, on the changing thread) after any
  // entry changed. An empty function detaches.
  void setChangeListener(std::function<void()> notify) {
    std::lock_guard lock(listener_->mu);
    listener_->notify = std::move(notify);
  }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
  std::shared_ptr<MenuItem::Listener> listener_;
};

}  // namespace kb::platform
