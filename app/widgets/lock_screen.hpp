#pragma once

// The PIN entry that covers the app while the lock is engaged: the logo, the
// PIN field (hidden characters, at most six, the sixth tries them) between a
// reset and an unlock button, the error under it and a spinner while input
// is blocked after a wrong PIN.

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include "app/widgets/lock_screen_controller.hpp"
#include "app/widgets/page.hpp"

namespace tandrel::app {

class LockScreen : public Page<LockScreenController> {
 public:
  // `context`: the app lock widget it covers.
  explicit LockScreen(Gtk::Widget& context);

  Gtk::Entry& pinField() { return *field_; }
  Gtk::Button& resetButton() { return *reset_; }
  Gtk::Button& unlockButton() { return *unlock_; }
  const Gtk::Label& errorLabel() const { return *error_; }

 private:
  void update() override;
  void tryUnlock();

  Gtk::Entry* field_;
  Gtk::Button* reset_;
  Gtk::Button* unlock_;
  Gtk::Label* error_;
  Gtk::Spinner* spinner_;
  bool updating_ = false;
};

}  // namespace tandrel::app
