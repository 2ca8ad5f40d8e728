#pragma once

// The square picture of a user, a room or a space: the picture behind an
// mxc URI, else one or two letters of the name on a colour derived from
// them, cut to a squircle; optionally a presence dot and a tap action.
// Made for list rows: it reads nothing of its context before it draws
// (colours of the theme are looked up when drawing, so a switch between
// light and dark redraws it without rebuilding), and set() with what it
// shows already does nothing.

#include <gtkmm/drawingarea.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/color_value.hpp"
#include "app/utils/color/color_scheme.hpp"
#include "app/widgets/mxc_image_loader.hpp"
#include "app/widgets/presence_builder.hpp"
#include "app/widgets/visibility_watch.hpp"

namespace tandrel::app {

using color::Argb;

// The letters shown without a picture: "@" for no name (or only spaces);
// the first character (grapheme cluster) of a one-word name; the first
// characters of the first and the last word otherwise. Case is kept.
std::string avatarFallbackLetters(std::optional<std::string_view> name);

// Whether an avatar URL stands for a picture: present, not empty, not "null".
bool avatarHasPicture(const std::optional<matrix::Uri>& url);

// The dot's colour for a presence, none when no dot is drawn.
std::optional<Argb> presenceDotColor(const std::optional<matrix::CachedPresence>& presence);

// The font size of the letters for an avatar of `size`.
int avatarFontSize(double size);

enum class AvatarAction { camera, file, remove };
// "AvatarAction.camera", ...
std::string toString(AvatarAction action);

struct AvatarOptions {
  std::optional<matrix::Uri> mxcContent;
  std::optional<std::string> name;
  double size = 44;
  // None: taps are ignored.
  std::function<void()> onTap;
  std::shared_ptr<matrix::Client> client;
  // With it, that user's presence dot.
  std::optional<std::string> presenceUserId;
  // The ring around the dot; none: the theme's surface colour.
  std::optional<Argb> presenceBackgroundColor;
  // None: half the size.
  std::optional<double> borderRadius;
  std::optional<Argb> backgroundColor;
  std::optional<Argb> textColor;
  bool animated = false;

  // Everything but the tap action.
  bool sameLook(const AvatarOptions& other) const;
};

class Avatar : public Gtk::DrawingArea {
 public:
  Avatar();
  explicit Avatar(AvatarOptions options);
  ~Avatar() override;

  void set(AvatarOptions options);
  const AvatarOptions& options() const { return options_; }
  const MxcImageLoader& loader() const { return loader_; }
  const std::optional<matrix::CachedPresence>& presence() const;

  // Draws the avatar into `cr` at the origin, as on screen.
  void paint(const Cairo::RefPtr<Cairo::Context>& cr);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_realize() override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  void applyOptions(bool lookChanged, bool presenceChanged);
  Gdk::RGBA themeColor(const char* name, const Gdk::RGBA& fallback);

  // What the square without the dot shows, and the theme's colours it takes.
  enum class FaceKind { letters, picture, loading, broken };
  struct FaceColors {
    Gdk::RGBA surface;
    Gdk::RGBA first;
    Gdk::RGBA second;
    bool operator==(const FaceColors&) const = default;
  };
  FaceKind faceKind() const;
  FaceColors faceColors(FaceKind kind);
  void paintFace(const Cairo::RefPtr<Cairo::Context>& cr, FaceKind kind, const FaceColors& colors);
  // Drawn again at the next frame.
  void forgetFace();

  AvatarOptions options_;
  std::string letters_ = "@";
  bool hasOptions_ = false;
  MxcImageLoader loader_;
  VisibilityWatch visibility_{*this};
  std::unique_ptr<PresenceBuilder> presence_;
  // The face as last drawn, kept while visible: a frame of a scrolling list
  // then copies it instead of clipping, scaling and laying out letters.
  Cairo::RefPtr<Cairo::Surface> face_;
  int faceScale_ = 0;
  FaceColors faceColors_;
};

}  // namespace tandrel::app
