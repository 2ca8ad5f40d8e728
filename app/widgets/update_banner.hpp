#pragma once

// The bar above every page that offers a newer build: an update icon, "Update
// <version> available", an "Update" button that opens the release page, and
// a close button ("Later") that dismisses the offer. It slides in and out
// in 250 ms; the page below keeps its place and its state.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/revealer.h>
#include <sigc++/connection.h>

namespace tandrel::app {

class AppUpdater;

class UpdateBanner : public Gtk::Box {
 public:
  static constexpr int kHeight = 44;

  // `updater`: the process's unless a test gives its own; it outlives the banner.
  explicit UpdateBanner(Gtk::Widget* page, AppUpdater* updater = nullptr);
  ~UpdateBanner() override;

  // Whether the bar is offered, and whether it has slid in completely.
  bool barShown() const { return revealer_->get_reveal_child(); }
  bool barRevealed() const { return revealer_->get_child_revealed(); }
  Gtk::Widget& bar() { return *bar_; }
  const Gtk::Label& text() const { return *text_; }
  Gtk::Button& updateButton() { return *update_; }
  Gtk::Button& laterButton() { return *later_; }

 private:
  void update();

  AppUpdater& updater_;
  Gtk::Revealer* revealer_;
  Gtk::Widget* bar_;
  Gtk::Label* text_;
  Gtk::Button* update_;
  Gtk::Button* later_;
  sigc::connection offered_;
};

}  // namespace tandrel::app
