#pragma once

// The frame of the signed-out pages and of the chat-backup page. Up to 840
// logical pixels of width it is a plain page: its own header bar, the body
// and an optional bottom bar. Wider, the same page becomes a card of at most
// 480 by 640 centred over a gradient with a moving particle network, with a
// row of links (website, help, privacy, about) under it. The switch moves
// nothing: the page's widgets, their text and focus stay as they are.
//
// The particles move from a frame-clock tick callback only while they can be
// seen: the frame is wide and mapped, its page is shown (setShown) and the
// desktop has animations on.

#include <gtkmm/box.h>
#include <gtkmm/container.h>
#include <gtkmm/label.h>

#include <functional>
#include <string>
#include <vector>

#include "app/widgets/particle_network.hpp"

namespace tandrel::app {

class LoginScaffold : public Gtk::Container {
 public:
  static constexpr int kWideFrom = 841;
  static constexpr int kCardWidth = 480;
  static constexpr int kCardHeight = 640;
  static constexpr int kLinksHeight = 64;

  // `context`: where the frame will be shown (its page). The body goes
  // between the header bar and the bottom bar.
  LoginScaffold(Gtk::Widget& context, Gtk::Widget& body, Gtk::Widget* bottomBar = nullptr);
  ~LoginScaffold() override;

  // The page's own header bar (the stack's is hidden for these pages).
  void setTitle(const std::string& title);
  void packStart(Gtk::Widget& widget);
  void packEnd(Gtk::Widget& widget);

  bool wide() const { return wide_; }
  // Whether the tick callback runs.
  bool animating() const { return tick_ != 0; }
  // The page is shown or hidden on its stack.
  void setShown(bool shown);
  const ParticleNetwork& particles() const { return particles_; }

  // The about dialog over the window of `at`.
  static void showAbout(Gtk::Widget& at);

 protected:
  GType child_type_vfunc() const override { return G_TYPE_NONE; }
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  void on_add(Gtk::Widget*) override {}
  void on_remove(Gtk::Widget* child) override;
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  Gtk::Allocation cardRect(const Gtk::Allocation& allocation) const;
  void updateTicking();
  void tick(gint64 frameTime);
  void drawBackground(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height);

  Gtk::Box* page_;
  Gtk::Widget* header_;
  Gtk::Label* title_;
  Gtk::Box* links_;
  std::vector<Gtk::Widget*> children_;
  bool wide_ = false;
  bool shown_ = true;
  guint tick_ = 0;
  gint64 lastFrame_ = 0;
  ParticleNetwork particles_;
  Gtk::Allocation card_;
};

}  // namespace tandrel::app
