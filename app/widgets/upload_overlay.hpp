#pragma once

// The veil over an image or video bubble while its message is being sent:
// black at 38 % with a spinning transfer button in the middle. Nothing is
// drawn once the event is no longer sending.

#include <gtkmm/box.h>

#include <optional>

#include "app/widgets/transfer_button.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/models/file_sending_status.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {

// The step of its upload a sending event is in (generatingThumbnail until
// one is recorded); nothing for an event that is not sending.
std::optional<matrix::FileSendingStatus> uploadPhase(const matrix::Event& event);

class UploadOverlay : public Gtk::Box {
 public:
  static constexpr std::chrono::milliseconds kRedraw{300};

  UploadOverlay();

  // The event as it is now (its echo changes as it is sent).
  void setEvent(const matrix::Event& event) { setPhase(uploadPhase(event)); }
  // The upload step shown; nothing hides the veil.
  void setPhase(std::optional<matrix::FileSendingStatus> phase);
  // Whether the veil is drawn.
  bool isVeiled() const { return veiled_; }
  TransferButton& button() { return *button_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void update();

  std::optional<matrix::FileSendingStatus> phase_;
  bool veiled_ = false;
  TransferButton* button_;
  async::Timer redraw_;
};

}  // namespace tandrel::app
