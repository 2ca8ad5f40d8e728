#include "app/widgets/mxc_image.hpp"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/spinner.h>
#include <glibmm/main.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tandrel::app {
namespace {

constexpr gint64 kFadeMicroseconds = 250'000;

void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, double radius) {
  // Limiting the radius to half of each side keeps the arcs from overlapping: a box of 100 by 20
  // with radius 16 uses 10.
  radius = std::min({radius, width / 2, height / 2});
  if (radius <= 0) {
    cr->rectangle(0, 0, width, height);
    return;
  }
  constexpr double pi = std::numbers::pi;
  cr->begin_new_sub_path();
  cr->arc(width - radius, radius, radius, -pi / 2, 0);
  cr->arc(width - radius, height - radius, radius, 0, pi / 2);
  cr->arc(radius, height - radius, radius, pi / 2, pi);
  cr->arc(radius, radius, radius, pi, 3 * pi / 2);
  cr->close_path();
}

}  // namespace

MxcImage::MxcImage(PlaceholderBuilder placeholder, double cornerRadius)
    : placeholderBuilder_(std::move(placeholder)), cornerRadius_(cornerRadius) {
  set_has_window(false);
  add(*pages_);
  loader_.signal_changed().connect(sigc::mem_fun(*this, &MxcImage::follow));
  visibility_.signal_changed().connect([this](bool visible) {
    loader_.setVisible(visible);
    // A placeholder from the builder that is no spinner, or one not made yet, gives null here and
    // is left alone.
    if (auto* spinner = dynamic_cast<Gtk::Spinner*>(placeholder_)) {
      visible ? spinner->start() : spinner->stop();
    }
    visible ? startAnimation() : stopAnimation();
  });
  // No signal has fired yet, so this call sets up the page for the loader's initial state.
  follow();
}

MxcImage::~MxcImage() {
  // The frame timer and the tick callback both capture this, so neither may outlive the widget.
  stopAnimation();
  if (fadeTick_ != 0) remove_tick_callback(fadeTick_);
}

void MxcImage::showPage(const char* name) {
  if (!name) {
    // Hiding the whole stack is also the sign, read by follow() and on_draw(), that no page is to
    // be drawn.
    pages_->hide();
    return;
  }
  pages_->set_visible_child(name);
  pages_->show();
}

void MxcImage::clearCache(const std::string& roomId) { MxcImageCache::shared().clear(roomId); }

void MxcImage::set(MxcImageSource source) {
  if (source.width || source.height) {
    // A missing dimension becomes -1, which GTK takes as the natural size: a width of 40.4 without
    // a height requests 40 by -1.
    set_size_request(static_cast<int>(std::lround(source.width.value_or(-1))),
                     static_cast<int>(std::lround(source.height.value_or(-1))));
  }
  loader_.set(std::move(source), get_scale_factor());
}

void MxcImage::follow() {
  using State = MxcImageLoader::State;
  stopAnimation();
  // A new picture may have fewer frames, so its animation starts from the first.
  frame_ = 0;
  if (loader_.state() != State::picture) fadeStart_ = 0;
  switch (loader_.state()) {
    case State::placeholder:
      if (!placeholder_) {
        // The builder runs when a placeholder is first needed; the widget then stays in the stack
        // and is reused.
        placeholder_ = placeholderBuilder_ ? placeholderBuilder_() : nullptr;
        if (!placeholder_) {
          auto* spinner = Gtk::make_managed<Gtk::Spinner>();
          spinner->set_size_request(16, 16);
          spinner->set_halign(Gtk::ALIGN_CENTER);
          spinner->set_valign(Gtk::ALIGN_CENTER);
          placeholder_ = spinner;
        }
        pages_->add(*placeholder_, "placeholder");
        // A GtkStack only switches to a child that is itself visible, so this has to precede
        // showPage().
        placeholder_->show_all();
      }
      showPage("placeholder");
      break;
    case State::broken: {
      if (!broken_) {
        auto* box = Gtk::make_managed<Gtk::Box>();
        box->get_style_context()->add_class("mxc-broken");
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name("image-missing-symbolic", Gtk::ICON_SIZE_BUTTON);
        const auto& source = loader_.source();
        // The icon fits low boxes: a height of 32 gives 32 pixels, while 200 or no height gives
        // 64. It is fixed when the box is first made.
        icon->set_pixel_size(static_cast<int>(std::min(64.0, source.height.value_or(64))));
        box->set_center_widget(*icon);
        broken_ = box;
        pages_->add(*broken_, "broken");
        broken_->show_all();
      }
      showPage("broken");
      break;
    }
    case State::picture:
      // Fades in only over a placeholder that was drawn.
      if (pages_->get_visible() && pages_->get_mapped() && visibility_.visible()) {
        fadeStart_ = g_get_monotonic_time();
        // A picture arriving during a fade only resets the start time, and the callback already
        // running carries on with it.
        if (fadeTick_ == 0) {
          fadeTick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
            queue_draw();
            if (g_get_monotonic_time() - fadeStart_ < kFadeMicroseconds) return true;
            // Returning false removes the callback, so its id is cleared first; otherwise the
            // destructor would remove it a second time.
            fadeTick_ = 0;
            fadeStart_ = 0;
            showPage(nullptr);
            return false;
          });
        }
      } else {
        showPage(nullptr);
      }
      if (visibility_.visible()) startAnimation();
      break;
  }
  queue_draw();
}

void MxcImage::startAnimation() {
  const auto& picture = loader_.picture();
  // The connected() check keeps a second timer from doubling the speed when this is called again.
  if (!picture || !picture->animated() || frameTimer_.connected()) return;
  frameTimer_ = Glib::signal_timeout().connect(
      [this] {
        const auto& current = loader_.picture();
        // Returning false ends the timer once the loader holds nothing to animate.
        if (!current || !current->animated()) return false;
        frame_ = (frame_ + 1) % current->frames.size();
        queue_draw();
        return true;
      },
      static_cast<unsigned>(picture->frameDuration.count()));
}

void MxcImage::stopAnimation() { frameTimer_.disconnect(); }

void MxcImage::paint(const Cairo::RefPtr<Cairo::Context>& cr, const DecodedImage& picture, std::size_t frame,
                     double width, double height, int scale, double cornerRadius, double alpha) {
  if (picture.frames.empty()) return;
  cr->save();
  roundedRect(cr, width, height, cornerRadius);
  cr->clip();
  // Picture sizes are in device pixels. At scale 2, a picture 200 pixels wide covers 100 logical
  // ones; in a box 80 wide it starts at -10 and the clip cuts 10 from each side.
  const double pictureWidth = double(picture.width) / scale;
  const double pictureHeight = double(picture.height) / scale;
  // The offset is in logical pixels, so it must be applied before the scaling.
  cr->translate((width - pictureWidth) / 2, (height - pictureHeight) / 2);
  cr->scale(1.0 / scale, 1.0 / scale);
  cairo_set_source_surface(cr->cobj(), picture.frames[frame % picture.frames.size()].get(), 0, 0);
  cr->paint_with_alpha(alpha);
  cr->restore();
}

bool MxcImage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& picture = loader_.picture();
  double alpha = 1.0;
  if (fadeStart_ != 0) {
    // After 100 of the 250 milliseconds alpha is 0.4, so the page is painted at 0.6 and the
    // picture over it at 0.4.
    alpha = std::clamp(double(g_get_monotonic_time() - fadeStart_) / kFadeMicroseconds, 0.0, 1.0);
    // Drawing the page into a group lets it fade as one image, overlapping parts included.
    cr->push_group();
    propagate_draw(*pages_, cr);
    cr->pop_group_to_source();
    cr->paint_with_alpha(1.0 - alpha);
  } else if (pages_->get_visible()) {
    propagate_draw(*pages_, cr);
  }
  if (picture && loader_.state() == MxcImageLoader::State::picture) {
    paint(cr, *picture, frame_, get_allocated_width(), get_allocated_height(), get_scale_factor(), cornerRadius_,
          alpha);
  }
  return true;
}

}  // namespace tandrel::app
