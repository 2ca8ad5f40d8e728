#pragma once

// The one view of a picture on a Matrix media repository: an mxc URI or an
// event's attachment, loaded through MxcImageLoader while the view is
// visible, a placeholder meanwhile, a cross-fade to the picture, a box with
// a broken-image icon for data that is no picture, and Lottie stickers
// played while they are in sight. Made for list rows: it reads nothing of
// its context in the constructor, and set() with an unchanged source does
// nothing.

#include <gtkmm/bin.h>
#include <gtkmm/stack.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/widgets/mxc_image_loader.hpp"
#include "app/widgets/visibility_watch.hpp"

namespace tandrel::app {

class MxcImage : public Gtk::Bin {
 public:
  // The widget shown while there is no picture, made with Gtk::make_managed;
  // none gives a small spinner.
  using PlaceholderBuilder = std::function<Gtk::Widget*()>;

  MxcImage(PlaceholderBuilder placeholder = {}, double cornerRadius = 0);
  ~MxcImage() override;

  void set(MxcImageSource source);
  const MxcImageLoader& loader() const { return loader_; }

  // Drops the pictures kept in memory for the room (the conversation closed).
  static void clearCache(const std::string& roomId);

  // Paints a picture centred in a box of `width` by `height` logical pixels,
  // clipped to the corner radius; `frame` picks an animation's frame.
  static void paint(const Cairo::RefPtr<Cairo::Context>& cr, const DecodedImage& picture, std::size_t frame,
                    double width, double height, int scale, double cornerRadius, double alpha = 1.0);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void follow();
  // Shows the stack's page of that name, none: the picture alone.
  void showPage(const char* name);
  void startAnimation();
  void stopAnimation();

  PlaceholderBuilder placeholderBuilder_;
  double cornerRadius_;
  MxcImageLoader loader_;
  VisibilityWatch visibility_{*this};
  // The placeholder and the broken box, made when first needed.
  Gtk::Stack* pages_ = Gtk::make_managed<Gtk::Stack>();
  Gtk::Widget* placeholder_ = nullptr;
  Gtk::Widget* broken_ = nullptr;
  std::size_t frame_ = 0;
  sigc::connection frameTimer_;
  // The cross-fade: from when, none when not fading.
  gint64 fadeStart_ = 0;
  guint fadeTick_ = 0;
};

}  // namespace tandrel::app
