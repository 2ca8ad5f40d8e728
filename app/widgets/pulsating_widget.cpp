/*
 * Paints a pulsing rounded rectangle behind its child. A tick callback derives phase_ from the
 * frame clock and queues a redraw, and on_draw() turns the phase into opacity and spread.
 * on_size_allocate() widens the clip so that the glow may be painted outside the widget's own
 * area.
 */
#include "app/widgets/pulsating_widget.hpp"

#include <gtkmm/settings.h>

#include <algorithm>
#include <cmath>

#include "app/utils/rounded_rect.hpp"

namespace tandrel::app {

PulsatingWidget::PulsatingWidget(color::Argb color, Gtk::Widget& child, double spreadRadius)
    : color_(color), spread_(spreadRadius) {
  add(child);
  tick_ = gtk_widget_add_tick_callback(
      GTK_WIDGET(gobj()),
      [](GtkWidget*, GdkFrameClock* clock, gpointer data) -> gboolean {
        auto* self = static_cast<PulsatingWidget*>(data);
        const double seconds = static_cast<double>(gdk_frame_clock_get_frame_time(clock)) / 1e6;
        // Forward then back: a triangle wave of period 4 s.
        const double t = std::fmod(seconds, 2 * kPeriodSeconds) / kPeriodSeconds;
        // At 5 s, t is 0.5 and so is the phase, rising; at 7 s, t is 1.5 and the phase is again
        // 0.5, falling.
        self->phase_ = t <= 1 ? t : 2 - t;
        self->queue_draw();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

PulsatingWidget::~PulsatingWidget() {
  if (tick_ != 0 && gobj()) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tick_);
}

bool PulsatingWidget::animationsEnabled() const {
  return Gtk::Settings::get_default()->property_gtk_enable_animations().get_value();
}

void PulsatingWidget::on_size_allocate(Gtk::Allocation& allocation) {
  // Rounded up so that a fraction of a pixel is not cut off: a spread of 2.5 widens the clip by 3
  // on each side.
  Gtk::Bin::on_size_allocate(allocation);
  // The glow reaches past the child by the spread.
  const int spread = static_cast<int>(std::ceil(spread_));
  GdkRectangle clip{allocation.get_x() - spread, allocation.get_y() - spread,
                    allocation.get_width() + 2 * spread, allocation.get_height() + 2 * spread};
  gtk_widget_set_clip(GTK_WIDGET(gobj()), &clip);
}

bool PulsatingWidget::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (animationsEnabled()) {
    // Halfway, at phase 0.5, this is 72 / 255, about 0.28. The colour's own top byte is not used.
    const double alpha = (16 + (128 - 16) * phase_) / 255.0;
    const double spread = spread_ * phase_;
    const double w = get_allocated_width();
    const double h = get_allocated_height();
    roundedRectPath(cr, -spread, -spread, w + 2 * spread, h + 2 * spread, 128);
    cr->set_source_rgba(((color_ >> 16) & 0xFF) / 255.0, ((color_ >> 8) & 0xFF) / 255.0, (color_ & 0xFF) / 255.0,
                        alpha);
    cr->fill();
  }
  // The child is drawn last and so lies on top of the glow.
  return Gtk::Bin::on_draw(cr);
}

}  // namespace tandrel::app
