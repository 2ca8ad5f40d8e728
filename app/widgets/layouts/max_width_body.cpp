/*
 * Wraps a child in a vertical box that an inner frame either fills completely or centres as a
 * card, depending on the width it is allocated. The frame answers height requests with the same
 * rule it later allocates by, so both must change together. The outer widget adds the optional
 * scroller and margins around that frame.
 */
#include "app/widgets/layouts/max_width_body.hpp"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>

namespace tandrel::app {

// Places the card by the width it is given.
class MaxWidthBody::Frame : public Gtk::Bin {
 public:
  explicit Frame(Gtk::Widget* child) : card_(Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL)) {
    if (child) card_->pack_start(*child, true, true);
    add(*card_);
  }

  bool wide() const { return wide_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    card_->get_preferred_width(minimum, natural);
  }
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override {
    if (width > kMaxWidth) {
      card_->get_preferred_height_for_width(cardWidth(width), minimum, natural);
      minimum += 2 * kOuterSpacing;
      natural += 2 * kOuterSpacing;
    } else {
      card_->get_preferred_height_for_width(width, minimum, natural);
    }
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    card_->get_preferred_height(minimum, natural);
  }
  void on_size_allocate(Gtk::Allocation& allocation) override {
    set_allocation(allocation);
    const int width = allocation.get_width();
    setWide(width > kMaxWidth);
    Gtk::Allocation inner = allocation;
    if (wide_) {
      const int cardW = cardWidth(width);
      int minimum = 0;
      int natural = 0;
      card_->get_preferred_height_for_width(cardW, minimum, natural);
      // At a width of 1000 the card is 570 wide and starts (1000 - 570) / 2 = 215 pixels in.
      inner.set_x(allocation.get_x() + (width - cardW) / 2);
      inner.set_y(allocation.get_y() + kOuterSpacing);
      inner.set_width(cardW);
      // The natural height if it fits between the spacings, but not below the minimum, even where
      // the allocation is too short for it.
      inner.set_height(std::max(minimum, std::min(natural, allocation.get_height() - 2 * kOuterSpacing)));
    }
    card_->size_allocate(inner);
  }

 private:
  // Just above the limit the card is narrower than 570: a width of 600 gives 536, and 570 is
  // reached at 634.
  static int cardWidth(int width) { return std::min(kMaxWidth, width - 2 * kOuterSpacing); }

  void setWide(bool wide) {
    // Allocations come often; the style class is touched just when the mode flips.
    if (wide == wide_) return;
    wide_ = wide;
    // Border, corner radius and inner spacing come from the style sheet.
    if (wide) {
      card_->get_style_context()->add_class("max-width-card");
    } else {
      card_->get_style_context()->remove_class("max-width-card");
    }
  }

  Gtk::Box* card_;
  bool wide_ = false;
};

MaxWidthBody::MaxWidthBody(Gtk::Widget* child, bool withScrolling, std::optional<int> innerPadding)
    : frame_(Gtk::make_managed<Frame>(child)) {
  if (withScrolling) {
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    if (innerPadding) {
      // Margins lie outside the frame, so they count against its width: with a padding of 16, a
      // page 602 wide leaves it 570 and shows no card.
      frame_->set_margin_top(*innerPadding);
      frame_->set_margin_bottom(*innerPadding);
      frame_->set_margin_start(*innerPadding);
      frame_->set_margin_end(*innerPadding);
    }
    scroll->add(*frame_);
    add(*scroll);
  } else {
    add(*frame_);
  }
  show_all();
}

bool MaxWidthBody::showsCard() const { return frame_->wide(); }

}  // namespace tandrel::app
