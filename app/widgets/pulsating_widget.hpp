#pragma once

// Draws attention to its child with a glow that pulses: from the colour at
// alpha 16 with no spread to alpha 128 with the full spread and back, 2 s each
// way, endlessly. Without animations (the desktop's setting) no glow.

#include <gtkmm/bin.h>

#include "app/utils/color/color_scheme.hpp"

namespace tandrel::app {

class PulsatingWidget : public Gtk::Bin {
 public:
  static constexpr double kPeriodSeconds = 2.0;

  PulsatingWidget(color::Argb color, Gtk::Widget& child, double spreadRadius);
  ~PulsatingWidget() override;

  // From 0 (faint, no spread) to 1 (strong, full spread).
  double phase() const { return phase_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  bool animationsEnabled() const;

  color::Argb color_;
  double spread_;
  double phase_ = 0;
  guint tick_ = 0;
};

}  // namespace tandrel::app
