#pragma once

// Where snack bars of a window (or of a two-column layout) appear: an overlay
// over the content with a revealer at the bottom. A new snack bar replaces
// the one shown.

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>

#include <chrono>
#include <string>

#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {

class SnackBarHost : public Gtk::Overlay {
 public:
  static constexpr std::chrono::milliseconds kDuration{4000};

  explicit SnackBarHost(Gtk::Widget* content = nullptr);

  // The nearest host above `widget`, or none.
  static SnackBarHost* of(Gtk::Widget& widget);

  void showSnackBar(const std::string& text, std::chrono::milliseconds duration = kDuration);
  void hideSnackBar();

  bool isShowing() const { return revealer_->get_reveal_child(); }
  std::string text() const { return label_->get_text(); }

 private:
  Gtk::Revealer* revealer_;
  Gtk::Label* label_;
  async::Timer timer_;
};

}  // namespace tandrel::app
