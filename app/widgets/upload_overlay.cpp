#include "app/widgets/upload_overlay.hpp"

#include <utility>

namespace tandrel::app {

std::optional<matrix::FileSendingStatus> uploadPhase(const matrix::Event& event) {
  if (event.status != matrix::EventStatus::sending) return std::nullopt;
  return event.fileSendingStatus().value_or(matrix::FileSendingStatus::generatingThumbnail);
}

UploadOverlay::UploadOverlay()
    : button_(Gtk::make_managed<TransferButton>("window-close-symbolic", Gdk::RGBA("white"))) {
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_FILL);
  set_center_widget(*button_);
  button_->set_no_show_all(true);
  button_->setProgressRing(true);
  // It shows a state; a sent attachment cannot be cancelled from here.
  set_can_focus(false);
  update();
}

void UploadOverlay::setPhase(std::optional<matrix::FileSendingStatus> phase) {
  phase_ = phase;
  update();
}

void UploadOverlay::update() {
  veiled_ = phase_.has_value();
  button_->set_visible(veiled_);
  if (veiled_ && !redraw_.isActive()) {
    // Kept drawn while the upload runs; the spinning ring moves by itself.
    redraw_ = async::Timer::periodic(kRedraw, [this] { queue_draw(); });
  } else if (!veiled_) {
    redraw_.cancel();
  }
  queue_draw();
}

bool UploadOverlay::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!veiled_) return false;
  cr->set_source_rgba(0, 0, 0, 0.38);
  cr->paint();
  return Gtk::Box::on_draw(cr);
}

}  // namespace tandrel::app
