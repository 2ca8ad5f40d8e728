#pragma once

// The download, open or cancel control of file bubbles and of the upload
// veil: a tinted circle with an icon, and a progress ring around it. However
// often the progress changes, the button draws at most once per frame.

#include <gdkmm/rgba.h>
#include <gtkmm/drawingarea.h>

#include <memory>
#include <optional>
#include <string>

#include <sigc++/connection.h>

namespace tandrel::app {

class FileDownload;

class TransferButton : public Gtk::DrawingArea {
 public:
  static constexpr int kSize = 44;
  // A started transfer always shows a sliver of its ring.
  static constexpr double kMinimumRing = 0.03;

  TransferButton(std::string iconName, Gdk::RGBA colour);
  ~TransferButton() override;

  void setIcon(std::string iconName);
  void setColour(Gdk::RGBA colour);
  void setProgressRing(bool shown);
  // A fraction from 0 to 1, or nothing for a ring that spins.
  void setProgress(std::optional<double> progress);
  // Follows the download: its ring while it runs, with its progress.
  void follow(std::shared_ptr<FileDownload> download);

  bool progressRing() const { return ring_; }
  std::optional<double> progress() const { return progress_; }
  // The part of the ring drawn: the progress within kMinimumRing..1, or
  // nothing while it spins.
  std::optional<double> ringFraction() const;
  // Frames drawn so far.
  int drawCount() const { return draws_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void updateSpinning();

  std::string iconName_;
  Gdk::RGBA colour_;
  bool ring_ = false;
  std::optional<double> progress_;
  double spinAngle_ = 0;
  guint spinTick_ = 0;
  int draws_ = 0;
  std::shared_ptr<FileDownload> download_;
  sigc::connection followed_;
};

}  // namespace tandrel::app
