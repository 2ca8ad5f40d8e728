#pragma once

// Where snack bars of a window (or of a two-column layout) appear: an overlay
// over the content with a revealer at the bottom. A new snack bar replaces
// the one shown. In column mode a bar is 570 wide (from the theme) with a
// close button; in a narrow window it spans the window.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/widgets/page_dialogs.hpp"

#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {

class SnackBarHost : public Gtk::Overlay {
 public:
  static constexpr std::chrono::milliseconds kDuration{4000};

  explicit SnackBarHost(Gtk::Widget* content = nullptr);

  // The nearest host above `widget`, or none.
  static SnackBarHost* of(Gtk::Widget& widget);

  void showSnackBar(const std::string& text, std::chrono::milliseconds duration = kDuration);
  // A snack bar with its action and close button as asked; `closed` hears
  // how it went (a newer one replaces it).
  void show(SnackBar bar, std::function<void(SnackBarClosed)> closed = {});
  void hideSnackBar();

  bool isShowing() const { return revealer_->get_reveal_child(); }
  std::string text() const { return label_->get_text(); }
  Gtk::Button& closeButton() { return *close_; }
  Gtk::Button& actionButton();
  // The bar itself, for its size.
  Gtk::Widget& bar() { return *revealer_; }

 protected:
  void on_realize() override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  // Column mode by the width of the window it is in.
  bool inColumnMode();
  void applyMode(bool columnMode);
  void nameClose();
  void finish(SnackBarClosed reason);

  Gtk::Revealer* revealer_;
  Gtk::Label* label_;
  Gtk::Button* close_;
  Gtk::Button* action_ = nullptr;
  Gtk::Box* box_ = nullptr;
  // Asked for by the snack bar shown, whatever the mode.
  bool closeAsked_ = false;
  std::function<void(SnackBarClosed)> closed_;
  bool columnMode_ = false;
  bool closeNamed_ = false;
  async::Timer timer_;
};

}  // namespace tandrel::app
