/*
 * Draws the avatar in two layers. The face (picture, letters or icon) is painted once into a
 * surface and copied at each draw; the presence dot is painted over it each time, so a presence
 * change costs only a redraw. Options flow from set() through applyOptions() to the loader, the
 * presence builder and the widget's size. Whatever alters the face must end in forgetFace(), apart
 * from the scale and theme colours, which paint() compares itself. The icon renderings and the
 * faces for loading and broken pictures are shared between avatars through static maps.
 */
#include "app/widgets/avatar.hpp"

#include <gdkmm/cursor.h>
#include <gdkmm/general.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/layout.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>

#include "app/utils/string_color.hpp"

namespace tandrel::app {
namespace {

constexpr Argb kOnline = 0xFF4CAF50;
constexpr Argb kUnavailable = 0xFFFF9800;
constexpr Argb kOffline = 0xFF9E9E9E;
// Both are diameters: the 16 wide ring leaves a band of 3 around the 10 wide dot.
constexpr double kDot = 10;
constexpr double kRing = 16;
// The ring sticks out this far beyond the right and bottom edges.
constexpr double kRingOverhang = 3;

// The validating call returns -1 for malformed and -2 for incomplete UTF-8. Both count as no
// space, so trimming stops at bad bytes instead of stepping over them.
std::optional<gunichar> spaceAt(const char* at, const char* end) {
  const gunichar c = g_utf8_get_char_validated(at, static_cast<gssize>(end - at));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c)) return std::nullopt;
  return c;
}

// Strips Unicode spaces, not just ASCII ones, from both ends. The result is a view into the
// caller's text and lives no longer than that.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && spaceAt(text.data(), text.data() + text.size())) {
    text.remove_prefix(static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data()));
  }
  while (!text.empty()) {
    const char* end = text.data() + text.size();
    const char* last = g_utf8_find_prev_char(text.data(), end);
    if (!last || !spaceAt(last, end)) break;
    text.remove_suffix(static_cast<std::size_t>(end - last));
  }
  return text;
}

// Takes what a reader sees as one character: an "e" followed by a combining accent gives both code
// points, where cutting after the first would lose the accent. Empty text gives an empty string.
std::string firstGrapheme(std::string_view text) {
  if (text.empty()) return {};
  const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::string out;
  if (U_FAILURE(status)) {
    unicode.tempSubString(0, 1).toUTF8String(out);
    return out;
  }
  breaks->setText(unicode);
  breaks->first();
  // Boundaries count UTF-16 units, so the cut is made on the UnicodeString and not on the UTF-8
  // bytes.
  const int32_t end = breaks->next();
  unicode.tempSubString(0, end == icu::BreakIterator::DONE ? unicode.length() : end).toUTF8String(out);
  return out;
}

// The bytes run alpha, red, green, blue from the highest down; each is scaled from 0..255 to 0..1.
Gdk::RGBA rgba(Argb argb) {
  Gdk::RGBA color;
  color.set_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                 ((argb >> 24) & 0xFF) / 255.0);
  return color;
}

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, const Gdk::RGBA& color) {
  cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
}

// A squircle: straight sides running into corners that curve more gently
// than a circle's arc.
void squircle(const Cairo::RefPtr<Cairo::Context>& cr, double size, double radius) {
  // A radius beyond half the side would make neighbouring corners overlap; at exactly half, the
  // straight sides shrink to nothing.
  radius = std::clamp(radius, 0.0, size / 2);
  // How far the control points lie from the corner's ends (a circle: 0.5523).
  const double k = radius * (1 - 0.8);
  cr->begin_new_sub_path();
  cr->move_to(radius, 0);
  cr->line_to(size - radius, 0);
  // k is measured from the corner of the box. With size 44 and radius 22 it is 4.4, where a
  // circle's arc would need about 9.8, so the curve reaches further into the corner.
  cr->curve_to(size - k, 0, size, k, size, radius);
  cr->line_to(size, size - radius);
  cr->curve_to(size, size - k, size - k, size, size - radius, size);
  cr->line_to(radius, size);
  cr->curve_to(k, size, 0, size - k, 0, size - radius);
  cr->line_to(0, radius);
  cr->curve_to(0, k, k, 0, radius, 0);
  cr->close_path();
}

// Symbolic icons rendered in a colour, once per icon, size and colour.
Cairo::RefPtr<Cairo::ImageSurface> symbolicIcon(const std::string& name, int pixels, const Gdk::RGBA& color) {
  static std::map<std::tuple<std::string, int, std::uint64_t>, Cairo::RefPtr<Cairo::ImageSurface>> icons;
  // Four 16-bit channels fill the 64 bits exactly, so two different colours cannot share a key.
  const auto key = std::make_tuple(name, pixels, std::uint64_t(color.get_red_u()) << 48 |
                                                     std::uint64_t(color.get_green_u()) << 32 |
                                                     std::uint64_t(color.get_blue_u()) << 16 | color.get_alpha_u());
  if (auto found = icons.find(key); found != icons.end()) return found->second;
  Cairo::RefPtr<Cairo::ImageSurface> icon;
  try {
    auto info = Gtk::IconTheme::get_default()->lookup_icon(name, pixels, Gtk::ICON_LOOKUP_FORCE_SIZE);
    if (info) {
      bool symbolic = false;
      auto pixbuf = info.load_symbolic(color, Gdk::RGBA(), Gdk::RGBA(), Gdk::RGBA(), symbolic);
      icon = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, pixbuf->get_width(), pixbuf->get_height());
      auto cr = Cairo::Context::create(icon);
      Gdk::Cairo::set_source_pixbuf(cr, pixbuf, 0, 0);
      cr->paint();
    }
  } catch (const Glib::Error&) {
  }
  // A failed lookup is stored as well, as a null surface: the theme is not searched again at every
  // paint, and whoever draws the icon has to check for null.
  icons.emplace(key, icon);
  return icon;
}

}  // namespace

// "Ada de Vries" gives "AV" and "Ada" gives "A". Trimming comes first so that neither the first
// nor the last word can be empty. Only the plain space splits words, although trimming removes
// other kinds too.
std::string avatarFallbackLetters(std::optional<std::string_view> name) {
  if (!name) return "@";
  const auto text = trimmed(*name);
  if (text.empty()) return "@";
  const auto firstSpace = text.find(' ');
  if (firstSpace == std::string_view::npos) return firstGrapheme(text);
  const auto lastSpace = text.rfind(' ');
  return firstGrapheme(text.substr(0, firstSpace)) + firstGrapheme(text.substr(lastSpace + 1));
}

bool avatarHasPicture(const std::optional<matrix::Uri>& url) {
  if (!url) return false;
  const auto text = url->toString();
  return !text.empty() && text != "null";
}

// An offline user gets the grey dot only when a last activity time is known; without one no dot is
// drawn.
std::optional<Argb> presenceDotColor(const std::optional<matrix::CachedPresence>& presence) {
  if (!presence) return std::nullopt;
  switch (presence->presence) {
    case matrix::PresenceType::online: return kOnline;
    case matrix::PresenceType::unavailable: return kUnavailable;
    case matrix::PresenceType::offline:
      if (!presence->lastActiveTimestamp) return std::nullopt;
      return kOffline;
  }
  return std::nullopt;
}

// For size 44 this is 17.6, rounded to 18.
int avatarFontSize(double size) { return static_cast<int>(std::lround(size / 2.5)); }

std::string toString(AvatarAction action) {
  switch (action) {
    case AvatarAction::camera: return "AvatarAction.camera";
    case AvatarAction::file: return "AvatarAction.file";
    case AvatarAction::remove: return "AvatarAction.remove";
  }
  return {};
}

// Two std::function objects can't be compared, so only whether a tap action exists counts: that
// decides focus and the accessible role. When just the action itself differs, set() stores the new
// one without redrawing.
bool AvatarOptions::sameLook(const AvatarOptions& other) const {
  return mxcContent == other.mxcContent && name == other.name && size == other.size && client == other.client &&
         presenceUserId == other.presenceUserId && presenceBackgroundColor == other.presenceBackgroundColor &&
         borderRadius == other.borderRadius && backgroundColor == other.backgroundColor &&
         textColor == other.textColor && animated == other.animated && bool(onTap) == bool(other.onTap);
}

Avatar::Avatar() {
  // A drawing area gets no button or key events unless it asks for them.
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::KEY_PRESS_MASK);
  // The loader's state decides which kind of face is shown, so a face made before the change is
  // stale.
  loader_.signal_changed().connect([this] { forgetFace(); });
  visibility_.signal_changed().connect([this](bool visible) {
    // Out of sight nothing is kept: a list of 500 holds the faces of one screen.
    if (!visible) face_.clear();
    loader_.setVisible(visible);
  });
  // Applies the defaults, so an avatar that was never given options already has its size and shows
  // "@".
  applyOptions(true, true);
}

Avatar::Avatar(AvatarOptions options) : Avatar() { set(std::move(options)); }

Avatar::~Avatar() = default;

const std::optional<matrix::CachedPresence>& Avatar::presence() const {
  // The function returns a reference, so the empty value needs storage that outlasts the call.
  static const std::optional<matrix::CachedPresence> none;
  return presence_ ? presence_->presence() : none;
}

void Avatar::set(AvatarOptions options) {
  // Both comparisons need the old options and so come before the move. The first call applies even
  // options equal to the defaults. A changed presence user or client also counts as a changed
  // look, so `presence` is never true while `look` is false.
  const bool look = !hasOptions_ || !options.sameLook(options_);
  const bool presence = !hasOptions_ || options.presenceUserId != options_.presenceUserId ||
                        options.client != options_.client;
  options_ = std::move(options);
  hasOptions_ = true;
  if (look) applyOptions(true, presence);
}

void Avatar::applyOptions(bool, bool presenceChanged) {
  letters_ = avatarFallbackLetters(options_.name);
  const double size = options_.size;
  // Room for the ring is added only with a presence user: size 44 then asks for 47, else for 44.
  const int side = static_cast<int>(std::lround(size + (options_.presenceUserId ? kRingOverhang : 0)));
  set_size_request(side, side);
  set_can_focus(static_cast<bool>(options_.onTap));
  auto accessible = get_accessible();
  if (accessible) {
    accessible->set_name(options_.name.value_or(letters_));
    accessible->set_role(options_.onTap ? Atk::ROLE_PUSH_BUTTON : Atk::ROLE_IMAGE);
  }
  if (avatarHasPicture(options_.mxcContent)) {
    // Size and mode are part of the cache key, so one URL shown at two sizes, or both still and
    // animated, gets separate entries. Size 44 without animation ends in "_44_static".
    const auto url = options_.mxcContent->toString();
    loader_.set({.uri = options_.mxcContent,
                 .isThumbnail = !options_.animated,
                 .animated = options_.animated,
                 .cacheKey = url + "_" + Glib::ustring::format(size).raw() + "_" +
                             (options_.animated ? "animated" : "static"),
                 .client = options_.client,
                 .width = size,
                 .height = size,
                 .fit = ImageFit::cover},
                get_scale_factor());
  } else {
    loader_.set({.client = options_.client});
  }
  // The builder survives changes of name, size or colours, so the presence it holds is not dropped
  // for them. Its callback only queues a draw because the dot is not part of the cached face.
  if (presenceChanged) {
    presence_.reset();
    if (options_.presenceUserId) {
      presence_ = std::make_unique<PresenceBuilder>(options_.client, options_.presenceUserId,
                                                    [this](const auto&) { queue_draw(); });
    }
  }
  forgetFace();
}

void Avatar::forgetFace() {
  // Only drops the surface; the next paint() makes the new one, so several changes between two
  // frames cost one rendering.
  face_.clear();
  queue_draw();
}

Gdk::RGBA Avatar::themeColor(const char* name, const Gdk::RGBA& fallback) {
  Gdk::RGBA color;
  return get_style_context()->lookup_color(name, color) ? color : fallback;
}

Avatar::FaceKind Avatar::faceKind() const {
  using State = MxcImageLoader::State;
  if (!avatarHasPicture(options_.mxcContent)) return FaceKind::letters;
  // A finished state without a picture object still counts as loading, so paintFace() may
  // dereference the picture for this kind.
  if (loader_.state() == State::picture && loader_.picture()) return FaceKind::picture;
  return loader_.state() == State::broken ? FaceKind::broken : FaceKind::loading;
}

// Read at every paint: a face made with other colours (light and dark
// switched) is made again.
Avatar::FaceColors Avatar::faceColors(FaceKind kind) {
  // Pictures and letters take only the surface colour. It is compared for them too, since its
  // brightness picks the backing behind a picture.
  FaceColors colors{.surface = themeColor("surface", rgba(0xFFFFFFFF))};
  switch (kind) {
    case FaceKind::loading:
      // Falls back from tertiary to secondary and then to a fixed grey, for themes that lack the
      // names.
      colors.first = themeColor("tertiary", themeColor("secondary", rgba(0xFF808080)));
      break;
    case FaceKind::broken:
      colors.first = themeColor("surfaceContainer", colors.surface);
      colors.second = themeColor("onSurfaceVariant", rgba(0xFF808080));
      break;
    case FaceKind::picture:
    case FaceKind::letters: break;
  }
  return colors;
}

void Avatar::paint(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double size = options_.size;
  const int scale = std::max(1, get_scale_factor());
  const auto kind = faceKind();
  const auto colors = faceColors(kind);
  // The kind is not compared here: the cache relies on the loader's signal and on applyOptions()
  // to drop the face when it changes.
  if (!face_ || faceScale_ != scale || !(faceColors_ == colors)) {
    // Stored before make() runs, because paintFace() reads faceScale_ to convert the picture's
    // device pixels.
    faceScale_ = scale;
    faceColors_ = colors;
    const auto make = [&]() -> Cairo::RefPtr<Cairo::Surface> {
      // Size 44 at scale 2 makes 88 pixels a side. The device scale set below lets paintFace() go
      // on drawing in units of 0 to 44.
      const int pixels = static_cast<int>(std::ceil(size * scale));
      auto face = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, pixels, pixels);
      cairo_surface_set_device_scale(face->cobj(), scale, scale);
      paintFace(Cairo::Context::create(face), kind, colors);
      auto window = get_window();
      // Before the widget is realized there is no window to match, so the image surface serves as
      // the face itself.
      if (!window) return face;
      // Sent to the display once: a frame then copies it there instead of
      // sending its pixels again.
      const int side = static_cast<int>(std::ceil(size));
      // Takes the size in logical pixels, unlike the image above: GDK applies the window's scale
      // itself.
      auto shown = window->create_similar_surface(Cairo::CONTENT_COLOR_ALPHA, side, side);
      auto copy = Cairo::Context::create(shown);
      copy->set_operator(Cairo::OPERATOR_SOURCE);
      copy->set_source(face, 0, 0);
      copy->paint();
      return shown;
    };
    if (kind == FaceKind::loading || kind == FaceKind::broken) {
      // The icon of a picture still loading (or broken) looks the same in
      // every avatar of a size: one face for all of them, which the display
      // receives once instead of once per row.
      const auto key = std::make_tuple(kind == FaceKind::broken, size, options_.borderRadius.value_or(size / 2),
                                       scale, colors.surface.to_string() + " " + colors.first.to_string() + " " +
                                                  colors.second.to_string());
      static std::map<decltype(key), Cairo::RefPtr<Cairo::Surface>> shared;
      // A missing key inserts a null surface, which the next line fills; the reference makes the
      // result land in the map.
      auto& face = shared[key];
      if (!face) face = make();
      face_ = face;
    } else {
      face_ = make();
    }
  }
  cr->save();
  cr->set_source(face_, 0, 0);
  cr->rectangle(0, 0, size, size);
  cr->fill();
  cr->restore();

  if (auto dot = presenceDotColor(presence())) {
    // With size 44 the centre is 44 + 3 - 8 = 39, so the ring ends at 47, the edge of the widget's
    // requested size.
    const double centre = size + kRingOverhang - kRing / 2;
    setSource(cr, options_.presenceBackgroundColor ? rgba(*options_.presenceBackgroundColor) : colors.surface);
    cr->arc(centre, centre, kRing / 2, 0, 2 * M_PI);
    cr->fill();
    // Discs are stacked from large to small: radius 8 for the ring, 5 in the surface colour, then
    // 4 for the status. This leaves a thin surface-coloured rim around the status even when the
    // ring has a colour of its own.
    setSource(cr, colors.surface);
    cr->arc(centre, centre, kDot / 2, 0, 2 * M_PI);
    cr->fill();
    setSource(cr, rgba(*dot));
    cr->arc(centre, centre, kDot / 2 - 1, 0, 2 * M_PI);
    cr->fill();
  }
}

void Avatar::paintFace(const Cairo::RefPtr<Cairo::Context>& cr, FaceKind kind, const FaceColors& colors) {
  const double size = options_.size;
  const double radius = options_.borderRadius.value_or(size / 2);
  const auto& surface = colors.surface;
  // Brightness weighted by how strongly the eye sees each channel; below one half the theme counts
  // as dark.
  const bool dark = 0.2126 * surface.get_red() + 0.7152 * surface.get_green() + 0.0722 * surface.get_blue() < 0.5;
  // The shape is filled rather than clipped to: an antialiased clip costs a
  // mask for every paint under it.
  const auto fillShape = [&] {
    squircle(cr, size, radius);
    cr->fill();
  };
  const auto paintIcon = [&](const Cairo::RefPtr<Cairo::ImageSurface>& icon) {
    if (!icon) return;
    cr->set_source(icon, (size - icon->get_width()) / 2, (size - icon->get_height()) / 2);
    cr->paint();
  };

  cr->save();
  switch (kind) {
    case FaceKind::picture: {
      // The backing shows through transparent parts of a picture and around one smaller than the
      // avatar.
      setSource(cr, dark ? rgba(0xFF000000) : rgba(0xFFFFFFFF));
      fillShape();
      const auto& image = *loader_.picture();
      if (image.frames.empty()) break;
      // Centred; the picture is in device pixels.
      const double scale = faceScale_;
      const double x = (size - image.width / scale) / 2;
      const double y = (size - image.height / scale) / 2;
      cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image.frames.front().get());
      cairo_matrix_t matrix;
      // A pattern matrix maps from drawing units to picture pixels, the reverse of a drawing
      // transform. For size 44, scale 2 and a picture 100 pixels wide, x is (44 - 50) / 2 = -3 and
      // the offset is 6: drawing starts at pixel column 6, and 6 columns are cut on either side.
      cairo_matrix_init(&matrix, scale, 0, 0, scale, -x * scale, -y * scale);
      cairo_pattern_set_matrix(pattern, &matrix);
      cairo_set_source(cr->cobj(), pattern);
      // The context keeps its own reference to the pattern; this gives up the one from its
      // creation.
      cairo_pattern_destroy(pattern);
      fillShape();
      break;
    }
    case FaceKind::broken:
      // The icon is as large as the avatar: cut to the shape.
      squircle(cr, size, radius);
      cr->clip();
      setSource(cr, colors.first);
      cr->paint();
      // The icon stops growing at 64, so in larger avatars it sits centred on the plain colour.
      paintIcon(symbolicIcon("image-missing-symbolic", static_cast<int>(std::min(64.0, size)), colors.second));
      break;
    case FaceKind::loading:
      // Still loading, or refused.
      setSource(cr, dark ? rgba(0xFF000000) : rgba(0xFFFFFFFF));
      fillShape();
      // Size 44 gives an icon of 29 pixels.
      paintIcon(symbolicIcon("avatar-default-symbolic", static_cast<int>(std::lround(size / 1.5)), colors.first));
      break;
    case FaceKind::letters: {
      const auto& scheme = stringColorScheme(letters_);
      // A container colour of zero counts as not set and gives way to the primary one; the text
      // colour below follows the same rule. Colours from the options win over both.
      const Argb background = options_.backgroundColor.value_or(scheme.primaryContainer ? scheme.primaryContainer
                                                                                        : scheme.primary);
      const Argb text = options_.textColor.value_or(scheme.onPrimaryContainer ? scheme.onPrimaryContainer
                                                                               : scheme.onPrimary);
      setSource(cr, rgba(background));
      fillShape();
      auto layout = create_pango_layout(letters_);
      Pango::FontDescription font;
      font.set_family("RobotoMono");
      font.set_weight(Pango::WEIGHT_BOLD);
      // An absolute size is in device units times PANGO_SCALE, so the desktop's font resolution
      // does not enlarge the letters beyond the avatar's proportions.
      font.set_absolute_size(avatarFontSize(size) * PANGO_SCALE);
      layout->set_font_description(font);
      int width = 0;
      int height = 0;
      layout->get_pixel_size(width, height);
      // A wide character stays inside the square.
      cr->rectangle(0, 0, size, size);
      cr->clip();
      setSource(cr, rgba(text));
      cr->move_to((size - width) / 2, (size - height) / 2);
      layout->show_in_cairo_context(cr);
      break;
    }
  }
  cr->restore();
}

bool Avatar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  paint(cr);
  if (has_focus()) {
    get_style_context()->render_focus(cr, 0, 0, options_.size, options_.size);
  }
  return true;
}

void Avatar::on_realize() {
  Gtk::DrawingArea::on_realize();
  // The GDK window exists only once the base class has realized the widget, so the cursor can't be
  // set earlier.
  if (options_.onTap) get_window()->set_cursor(Gdk::Cursor::create(get_display(), "pointer"));
}

bool Avatar::on_button_release_event(GdkEventButton* event) {
  if (options_.onTap && event->button == 1) {
    options_.onTap();
    return true;
  }
  // Unhandled events are passed on to the parent, so a list row around an avatar without a tap
  // action still gets the click.
  return false;
}

bool Avatar::on_key_press_event(GdkEventKey* event) {
  // Gives the keyboard the same action as a click, on either Enter key or the space bar.
  if (options_.onTap && (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                         event->keyval == GDK_KEY_space)) {
    options_.onTap();
    return true;
  }
  return false;
}

}  // namespace tandrel::app
