#pragma once

// Three dots in the secondary colour, one raised after the other: every
// 300 ms the raised dot moves on (none, the first, the second, the third),
// each change eased over 450 ms. The timer runs while the dots are shown.

#include <gtkmm/drawingarea.h>

#include <chrono>
#include <cstdint>

#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {

struct TypingDot {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
};

// The row's height: a raised dot with 4 above and below, or another with 8.
double typingRowHeight(double dotSize);
// Dot `i` (1 to 3) of a row of `dotSize`: raised (2 * dotSize high) when i
// equals dotIndex, else dotSize high, centred; dotSize / 4 left and right
// of each.
TypingDot typingDot(int i, int dotIndex, double dotSize);

class TypingAnimation : public Gtk::DrawingArea {
 public:
  static constexpr std::chrono::milliseconds kStep{300};
  static constexpr std::int64_t kEaseMicroseconds = 450'000;

  explicit TypingAnimation(double dotSize = 4);

  int dotIndex() const { return dotIndex_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  void advance();

  double dotSize_;
  int dotIndex_ = 0;
  int previousIndex_ = 0;
  std::int64_t changedAt_ = 0;
  async::Timer timer_;
  guint tick_ = 0;
};

}  // namespace tandrel::app
