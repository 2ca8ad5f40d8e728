#include "app/pages/chat_list/typing_animation.hpp"

#include "app/utils/rounded_rect.hpp"

#include <gdkmm/frameclock.h>

#include <algorithm>
#include <cmath>

namespace tandrel::app {

namespace {

double easeInOut(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2; }

}  // namespace

double typingRowHeight(double dotSize) { return std::max(2 * dotSize + 8, dotSize + 16); }

TypingDot typingDot(int i, int dotIndex, double dotSize) {
  TypingDot dot;
  dot.width = dotSize;
  dot.height = i == dotIndex ? 2 * dotSize : dotSize;
  dot.x = (i - 1) * (dotSize + dotSize / 2) + dotSize / 4;
  // Centred in the row, as its space above and below is.
  dot.y = (typingRowHeight(dotSize) - dot.height) / 2;
  dot.radius = 2 * dotSize;
  return dot;
}

TypingAnimation::TypingAnimation(double dotSize) : dotSize_(dotSize) {
  set_size_request(static_cast<int>(std::ceil(3 * (dotSize + dotSize / 2))),
                   static_cast<int>(std::ceil(typingRowHeight(dotSize))));
  get_style_context()->add_class("typing-animation");
}

void TypingAnimation::on_map() {
  Gtk::DrawingArea::on_map();
  timer_ = async::Timer::periodic(kStep, [this] { advance(); });
}

void TypingAnimation::on_unmap() {
  timer_.cancel();
  if (tick_ != 0) {
    remove_tick_callback(tick_);
    tick_ = 0;
  }
  Gtk::DrawingArea::on_unmap();
}

void TypingAnimation::advance() {
  previousIndex_ = dotIndex_;
  dotIndex_ = (dotIndex_ + 1) % 4;
  changedAt_ = g_get_monotonic_time();
  queue_draw();
  if (tick_ == 0) {
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
      queue_draw();
      if (g_get_monotonic_time() - changedAt_ < kEaseMicroseconds) return true;
      tick_ = 0;
      return false;
    });
  }
}

bool TypingAnimation::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  Gdk::RGBA colour;
  if (!get_style_context()->lookup_color("secondary", colour)) colour = get_style_context()->get_color();
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  const double t = easeInOut(std::clamp(static_cast<double>(g_get_monotonic_time() - changedAt_) / kEaseMicroseconds, 0.0, 1.0));
  for (int i = 1; i <= 3; ++i) {
    const auto from = typingDot(i, previousIndex_, dotSize_);
    const auto to = typingDot(i, dotIndex_, dotSize_);
    const double y = from.y + (to.y - from.y) * t;
    const double height = from.height + (to.height - from.height) * t;
    roundedRectPath(cr, to.x, y, to.width, height, to.radius);
  }
  cr->fill();
  return true;
}

}  // namespace tandrel::app
