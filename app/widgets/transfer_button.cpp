/*
 * Paints its picture from stored fields: icon, colour, ring flag, progress and spin angle. The
 * setters change those fields and queue a draw, and on_draw() reads them back. Ring flag and
 * progress together decide in updateSpinning() whether a frame tick turns the ring. follow() sets
 * both from a download's change signal.
 */
#include "app/widgets/transfer_button.hpp"

#include <gdkmm/frameclock.h>
#include <gdkmm/general.h>
#include <gtkmm/icontheme.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/utils/file_download.hpp"

namespace tandrel::app {
namespace {

constexpr double kCircle = 40;
constexpr int kIconSize = 22;
constexpr double kStroke = 2.5;
// One turn of the spinning ring, in microseconds of frame time.
constexpr double kTurn = 1'400'000;

}  // namespace

TransferButton::TransferButton(std::string iconName, Gdk::RGBA colour)
    : iconName_(std::move(iconName)), colour_(std::move(colour)) {
  set_size_request(kSize, kSize);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

// Both callbacks hold a bare `this`, and the shared download may outlive the button, so neither
// may stay connected.
TransferButton::~TransferButton() {
  followed_.disconnect();
  if (spinTick_) remove_tick_callback(spinTick_);
}

void TransferButton::setIcon(std::string iconName) {
  if (iconName == iconName_) return;
  iconName_ = std::move(iconName);
  queue_draw();
}

void TransferButton::setColour(Gdk::RGBA colour) {
  colour_ = std::move(colour);
  queue_draw();
}

void TransferButton::setProgressRing(bool shown) {
  if (shown == ring_) return;
  ring_ = shown;
  updateSpinning();
  queue_draw();
}

void TransferButton::setProgress(std::optional<double> progress) {
  if (progress == progress_) return;
  progress_ = progress;
  updateSpinning();
  // Queued draws of one frame are one draw: bytes may come far more often.
  queue_draw();
}

// The old connection goes first, so one download at a time drives the ring. Null only stops the
// following: ring and progress stay as last set.
void TransferButton::follow(std::shared_ptr<FileDownload> download) {
  followed_.disconnect();
  download_ = std::move(download);
  if (!download_) return;
  auto update = [this] {
    setProgressRing(download_->state() == DownloadState::running);
    setProgress(download_->progress());
  };
  followed_ = download_->signal_changed().connect(update);
  update();
}

std::optional<double> TransferButton::ringFraction() const {
  if (!progress_) return std::nullopt;
  // 0.01 gives 0.03, and 1.2 gives 1.
  return std::clamp(*progress_, kMinimumRing, 1.0);
}

// Keeps a tick installed only while the ring is shown without progress. A `spinTick_` of 0 means
// none, so a second is not added.
void TransferButton::updateSpinning() {
  const bool spinning = ring_ && !progress_;
  if (spinning && !spinTick_) {
    spinTick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
      // Taken from the clock, not from a count of frames, so dropped frames don't slow the turn:
      // at 3,500,000 the remainder is 700,000, half of kTurn, which gives pi.
      spinAngle_ = std::fmod(static_cast<double>(clock->get_frame_time()), kTurn) / kTurn * 2 * M_PI;
      queue_draw();
      return true;
    });
  } else if (!spinning && spinTick_) {
    remove_tick_callback(spinTick_);
    spinTick_ = 0;
  }
}

bool TransferButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  ++draws_;
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  const double cx = width / 2;
  const double cy = height / 2;

  cr->set_source_rgba(colour_.get_red(), colour_.get_green(), colour_.get_blue(), 32.0 / 255);
  cr->arc(cx, cy, kCircle / 2, 0, 2 * M_PI);
  cr->fill();

  auto theme = Gtk::IconTheme::get_for_screen(get_screen());
  const int scale = get_scale_factor();
  if (auto info = theme->lookup_icon(iconName_, kIconSize, scale, Gtk::ICON_LOOKUP_FORCE_SIZE)) {
    bool symbolic = false;
    try {
      auto pixbuf = info.load_symbolic(colour_, colour_, colour_, colour_, symbolic);
      cr->save();
      cr->translate(cx - kIconSize / 2.0, cy - kIconSize / 2.0);
      // The icon is loaded in device pixels: at scale 2 it is 44 wide, and halving brings it back
      // to 22 units.
      cr->scale(1.0 / scale, 1.0 / scale);
      Gdk::Cairo::set_source_pixbuf(cr, pixbuf, 0, 0);
      cr->paint();
      cr->restore();
    } catch (const Glib::Error&) {
      // No icon: the circle alone still shows the control.
    }
  }

  if (ring_) {
    // Half the stroke lies outside the radius: 20.75 + 1.25 = 22, half of kSize, so the ring just
    // fits.
    const double radius = (kSize - kStroke) / 2;
    // Cairo's angle 0 points right and grows clockwise, so this is the top; a fraction of 0.25
    // ends at the right.
    const double start = -M_PI / 2;
    cr->set_source_rgba(colour_.get_red(), colour_.get_green(), colour_.get_blue(), colour_.get_alpha());
    cr->set_line_width(kStroke);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    if (const auto fraction = ringFraction()) {
      cr->arc(cx, cy, radius, start, start + *fraction * 2 * M_PI);
    } else {
      cr->arc(cx, cy, radius, start + spinAngle_, start + spinAngle_ + M_PI / 2);
    }
    cr->stroke();
  }
  return true;
}

}  // namespace tandrel::app
