/*
 * Shows one room as a row of labels over a drawn layer, and draws the placeholder rows.
 * ChatListItem keeps a copy of the last ChatListRow; set() compares the new one with it and
 * touches only the labels whose text changed. Decor, beneath the labels, paints the avatar, the
 * marks and the unread bubble from that same copy, so the copy is replaced before a repaint is
 * asked for. Two empty boxes in the label grid, sized by set(), reserve the places where marks and
 * bubble are painted.
 */
#include "app/pages/chat_list/chat_list_item.hpp"

#include <atkmm/object.h>
#include <gdk/gdkkeysyms.h>
#include <gdkmm/general.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/icontheme.h>
#include <pangomm/layout.h>

#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "app/pages/chat_list/typing_animation.hpp"
#include "app/utils/rounded_rect.hpp"
#include "app/widgets/avatar.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {

namespace {

constexpr int kRowHeight = ChatListItem::kHeight;
constexpr int kLeft = 8;

// A theme colour by its name; a theme that does not define it gives the text colour instead.
Gdk::RGBA named(const Glib::RefPtr<Gtk::StyleContext>& style, const char* name) {
  Gdk::RGBA colour;
  // In the style's own state: another state has the context save and
  // restore a node, which restyles the row at the next frame.
  if (!style->lookup_color(name, colour)) colour = style->get_color(style->get_state());
  return colour;
}

void source(const Cairo::RefPtr<Cairo::Context>& cr, const Gdk::RGBA& colour) {
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
}

const char* bubbleColourName(UnreadBubbleLook::Colour colour) {
  switch (colour) {
    case UnreadBubbleLook::Colour::error: return "error";
    case UnreadBubbleLook::Colour::primary: return "primary";
    case UnreadBubbleLook::Colour::primaryContainer: return "primaryContainer";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new colour is not handled.
  return "primary";
}

const char* bubbleTextColourName(UnreadBubbleLook::TextColour colour) {
  switch (colour) {
    case UnreadBubbleLook::TextColour::onError: return "onError";
    case UnreadBubbleLook::TextColour::onPrimary: return "onPrimary";
    case UnreadBubbleLook::TextColour::onPrimaryContainer: return "onPrimaryContainer";
  }
  return "onPrimary";
}

// Text that does not parse counts as no address, so a malformed avatar URL cannot throw out of a
// row's update.
std::optional<matrix::Uri> uriOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return matrix::Uri::parse(*text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The drawn part of a row: the avatar at the left, the marks in the place
// the labels leave for them, the bubble at the end of the second line.
class ChatListItem::Decor : public Avatar {
 public:
  // On the row's window: the labels beside it are drawn there too.
  explicit Decor(ChatListItem& item) : item_(item) { set_has_window(false); }

  // Hands the avatar its new content. set() calls this only when a field used here has changed; a
  // new field read here must also join the `look` condition there.
  void setRow(const ChatListRow& row, const std::shared_ptr<matrix::Client>& client) {
    AvatarOptions options{.mxcContent = uriOf(row.avatarUrl),
                          .name = row.displayName,
                          .size = kAvatarSize,
                          .client = client,
                          .presenceUserId = row.directChatPartner};
    // Only a space gets this corner radius; other rooms keep the default of the options.
    if (row.isSpace) options.borderRadius = 11;
    set(std::move(options));
    // The whole row is drawn here, not only the avatar.
    set_size_request(-1, kRowHeight);
    queue_draw();
  }

 protected:
  // Replaces the avatar's own drawing. The shift places the avatar at the left and in the middle
  // of the height; it is undone before the rest, whose places are counted from the widget's
  // corner.
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const auto& row = item_.row_;
    const auto style = get_style_context();
    cr->save();
    cr->translate(kLeft, (get_allocated_height() - kAvatarSize) / 2.0);
    paint(cr);
    cr->restore();
    drawMarks(cr, row, style);
    drawBubble(cr, row, style);
    return true;
  }

 private:
  // A themed symbolic icon tinted with `colour`. Tinted once per icon,
  // colour and theme: rows scrolled into sight draw them again and again.
  void icon(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& name, double x, double y,
            const Gdk::RGBA& colour) {
    auto theme = Gtk::IconTheme::get_for_screen(get_screen());
    // Shared by all rows, so a list of muted rooms tints that icon once per colour.
    static std::map<std::tuple<const void*, std::string, std::string>, Glib::RefPtr<Gdk::Pixbuf>> tinted;
    static const void* heard = nullptr;
    if (heard != theme->gobj()) {
      // Another set of icons drawn: tinted anew.
      heard = theme->gobj();
      theme->signal_changed().connect([] { tinted.clear(); });
    }
    // The colour is part of the key, so a new palette never meets an icon tinted for the old one.
    // A failed lookup leaves the entry empty, and the next paint tries again.
    auto& pixbuf = tinted[{theme->gobj(), name, colour.to_string()}];
    if (!pixbuf) {
      // The forced size keeps each icon as wide as the step that drawMarks() takes and set()
      // reserves.
      auto info = theme->lookup_icon(name, kIconSize, Gtk::ICON_LOOKUP_FORCE_SIZE);
      if (!info) return;
      bool symbolic = false;
      pixbuf = info.load_symbolic(colour, Gdk::RGBA(), Gdk::RGBA(), Gdk::RGBA(), symbolic);
      if (!pixbuf) return;
    }
    Gdk::Cairo::set_source_pixbuf(cr, pixbuf, x, y);
    cr->paint();
  }

  void drawMarks(const Cairo::RefPtr<Cairo::Context>& cr, const ChatListRow& row,
                 const Glib::RefPtr<Gtk::StyleContext>& style) {
    // Places through the toolkit, whatever windows lie between.
    int left = 0;
    int top = 0;
    // Fails while the widgets are not realized or share no ancestor; then there is no place to
    // draw at.
    if (!item_.marks_->translate_coordinates(*this, 0, 0, left, top)) return;
    double x = left;
    const double y = top + (item_.marks_->get_allocated_height() - kIconSize) / 2.0;
    const auto primary = named(style, "primary");
    const auto outline = named(style, "outline");
    const auto text = style->get_color(style->get_state());
    // Each mark takes a gap of 4 and the icon's width. set() reserves the box by the same sum, so
    // the two must change together.
    for (const auto& name : item_.markIcons()) {
      x += 4;
      // The delivery mark is told by exclusion: an icon newly added to markIcons() counts as one
      // unless it is named here.
      const bool status = name != "notifications-disabled-symbolic" && name != "go-bottom-symbolic" &&
                          name != "view-pin-symbolic";
      Gdk::RGBA colour = name == "notifications-disabled-symbolic" ? text : primary;
      // A sent message gets the quieter outline colour; sending and seen keep the primary one.
      if (status && row.status == ChatListRow::Status::sent) colour = outline;
      icon(cr, name, x, y, colour);
      // Seen is the sent tick drawn twice, the second 5 pixels to the right; set() adds those 5 to
      // the reserved width.
      if (row.status == ChatListRow::Status::seen && status) icon(cr, name, x + 5, y, colour);
      x += kIconSize;
    }
  }

  void drawBubble(const Cairo::RefPtr<Cairo::Context>& cr, const ChatListRow& row,
                  const Glib::RefPtr<Gtk::StyleContext>& style) {
    const auto& look = row.bubble;
    // A look without size means there is no bubble.
    if (look.width == 0 || look.height == 0) return;
    int left = 0;
    int top = 0;
    if (!item_.bubble_->translate_coordinates(*this, 0, 0, left, top)) return;
    const double w = look.width;
    const double h = look.height;
    // Aligned to the right edge of the reserved box: the grid column also holds the time, so the
    // box can be wider than the bubble.
    const double x = left + item_.bubble_->get_allocated_width() - w;
    const double y = top + (item_.bubble_->get_allocated_height() - h) / 2.0;
    source(cr, named(style, bubbleColourName(look.colour)));
    roundedRectPath(cr, x, y, w, h, look.cornerRadius());
    cr->fill();
    // A bubble without text stays a plain filled shape.
    if (!look.text) return;
    const auto& layout = bubbleLayout(*look.text);
    int tw = 0;
    int th = 0;
    layout->get_pixel_size(tw, th);
    source(cr, named(style, bubbleTextColourName(look.textColour)));
    // The text is centred by its measured size, so one digit and several both sit in the middle.
    cr->move_to(x + (w - tw) / 2.0, y + (h - th) / 2.0);
    layout->show_in_cairo_context(cr);
  }

  // The count laid out once per text and font, not at every paint.
  const Glib::RefPtr<Pango::Layout>& bubbleLayout(const std::string& text) {
    if (!bubbleLayout_ || bubbleText_ != text) {
      bubbleText_ = text;
      bubbleLayout_ = create_pango_layout(text);
      Pango::FontDescription font = bubbleLayout_->get_context()->get_font_description();
      // Pixels to points at 96 dpi: 13 pixels are 13 * 3 / 4 = 9.75 points, in Pango's units.
      // Multiplying by PANGO_SCALE first keeps the fraction in integer arithmetic.
      font.set_size(13 * PANGO_SCALE * 3 / 4);
      font.set_weight(Pango::WEIGHT_MEDIUM);
      bubbleLayout_->set_font_description(font);
    }
    return bubbleLayout_;
  }

  // The cached layout took its font from the old style; dropping it lets the next paint make a new
  // one.
  void on_style_updated() override {
    Avatar::on_style_updated();
    bubbleLayout_.reset();
  }

  // Another screen can bring other font settings, so the layout is made anew here as well.
  void on_screen_changed(const Glib::RefPtr<Gdk::Screen>& previous) override {
    Avatar::on_screen_changed(previous);
    bubbleLayout_.reset();
  }

  ChatListItem& item_;
  std::string bubbleText_;
  Glib::RefPtr<Pango::Layout> bubbleLayout_;
};

// Builds the widgets once; later changes go through set(). The first line holds name, marks and
// time. The second holds the typing dots and the subtitle across two columns, with the bubble
// below the time. Decor gets the item while it is still being built and only keeps the reference.
ChatListItem::ChatListItem(const ChatListRow& row, std::shared_ptr<matrix::Client> client)
    : client_(std::move(client)),
      decor_(Gtk::make_managed<Decor>(*this)),
      name_(Gtk::make_managed<Gtk::Label>()),
      marks_(Gtk::make_managed<Gtk::Box>()),
      time_(Gtk::make_managed<Gtk::Label>()),
      typing_(Gtk::make_managed<TypingAnimation>(4)),
      subtitle_(Gtk::make_managed<Gtk::Label>()),
      bubble_(Gtk::make_managed<Gtk::Box>()) {
  get_style_context()->add_class("chat-list-item");
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  // Leaves the avatar's place free: the left inset, the avatar itself and a gap of 12.
  grid->set_margin_start(kLeft + kAvatarSize + 12);
  grid->set_margin_end(16);
  grid->set_valign(Gtk::ALIGN_CENTER);
  grid->set_row_spacing(2);
  name_->set_xalign(0);
  name_->set_hexpand(true);
  name_->set_ellipsize(Pango::ELLIPSIZE_END);
  name_->set_single_line_mode(true);
  name_->get_style_context()->add_class("name");
  time_->get_style_context()->add_class("time");
  time_->set_margin_start(4);
  subtitle_->set_xalign(0);
  subtitle_->set_hexpand(true);
  subtitle_->set_ellipsize(Pango::ELLIPSIZE_END);
  subtitle_->get_style_context()->add_class("subtitle");
  typing_->set_margin_end(4);
  typing_->set_valign(Gtk::ALIGN_CENTER);
  // show_all() below must not reveal the dots; set() shows them only while someone is typing.
  typing_->set_no_show_all(true);
  auto* second = Gtk::make_managed<Gtk::Box>();
  second->pack_start(*typing_, false, false);
  second->pack_start(*subtitle_, true, true);
  bubble_->set_margin_start(8);
  grid->attach(*name_, 0, 0);
  grid->attach(*marks_, 1, 0);
  grid->attach(*time_, 2, 0);
  grid->attach(*second, 0, 1, 2, 1);
  grid->attach(*bubble_, 2, 1);
  // The drawn part and the labels share one cell, the labels over it. Not
  // an overlay: that gives the labels a window of their own and measures
  // them at their natural size when the row is first shown, laying out
  // every text once more.
  auto* layers = Gtk::make_managed<Gtk::Grid>();
  decor_->set_hexpand(true);
  layers->attach(*decor_, 0, 0);
  layers->attach(*grid, 0, 0);
  // Drawn on a window of its own: a row that shifts moves that window, and
  // what lies on it keeps its place and is not laid out again.
  auto* surface = Gtk::make_managed<Gtk::EventBox>();
  surface->add(*layers);
  add(*surface);
  // Comes before the first set(), which hides an empty time label; the other way round, show_all()
  // would bring it back.
  surface->show_all();
  set(row);
}

ChatListItem::~ChatListItem() = default;

// The marks from left to right, as drawMarks() paints them; their number also gives the reserved
// width. Sent and seen share an icon, which the drawing then tells apart. Reads row_, so it
// answers for the row stored last.
std::vector<std::string> ChatListItem::markIcons() const {
  std::vector<std::string> icons;
  if (row_.muted) icons.emplace_back("notifications-disabled-symbolic");
  if (row_.lowPriority) icons.emplace_back("go-bottom-symbolic");
  if (row_.favourite) icons.emplace_back("view-pin-symbolic");
  switch (row_.status) {
    case ChatListRow::Status::none: break;
    case ChatListRow::Status::sending: icons.emplace_back("document-open-recent-symbolic"); break;
    case ChatListRow::Status::sent:
    case ChatListRow::Status::seen: icons.emplace_back("object-select-symbolic"); break;
  }
  return icons;
}

// Takes over new values. An equal row costs one comparison and no repaint. On the first call every
// field counts as changed, because row_ holds nothing real yet.
void ChatListItem::set(const ChatListRow& row) {
  if (hasRow_ && row == row_) return;
  const bool first = !hasRow_;
  // Only what changed is set: a label given its text again lays it out again.
  const auto changed = [&](const auto& field) { return first || row.*field != row_.*field; };
  // Both flags compare with the old row and so must be worked out before row_ is overwritten.
  const bool look = changed(&ChatListRow::avatarUrl) || changed(&ChatListRow::displayName) ||
                    changed(&ChatListRow::directChatPartner) || changed(&ChatListRow::isSpace);
  const bool marks = changed(&ChatListRow::muted) || changed(&ChatListRow::lowPriority) ||
                     changed(&ChatListRow::favourite) || changed(&ChatListRow::status);
  if (changed(&ChatListRow::displayName)) name_->set_text(row.displayName);
  if (changed(&ChatListRow::time)) {
    time_->set_text(row.time);
    // An empty time, as a space or an invitation has, hides the label.
    time_->set_visible(!row.time.empty());
  }
  if (changed(&ChatListRow::subtitle)) subtitle_->set_text(row.subtitle);
  // From here on markIcons() and the drawn layer see the new values; the width of the marks below
  // depends on that.
  row_ = row;
  hasRow_ = true;
  auto timeStyle = time_->get_style_context();
  row.timeBold ? timeStyle->add_class("bold") : timeStyle->remove_class("bold");
  row.highlighted ? timeStyle->add_class("highlight") : timeStyle->remove_class("highlight");
  // "new" means bold without a highlight: a row with both timeBold and highlighted gets "bold" and
  // "highlight" but not "new".
  row.timeBold && !row.highlighted ? timeStyle->add_class("new") : timeStyle->remove_class("new");
  subtitle_->set_lines(row.subtitleLines);
  auto subtitleStyle = subtitle_->get_style_context();
  row.typing ? subtitleStyle->add_class("typing") : subtitleStyle->remove_class("typing");
  row.redacted ? subtitleStyle->add_class("redacted") : subtitleStyle->remove_class("redacted");
  typing_->set_visible(row.typing);
  if (marks) {
    const auto count = static_cast<int>(markIcons().size());
    // The room drawMarks() needs. Muted and seen, for example, makes two icons: 2 * (kIconSize +
    // 4) + 5, the 5 for the shifted second tick. Without marks the width is 0.
    marks_->set_size_request(count * (kIconSize + 4) + (row.status == ChatListRow::Status::seen ? 5 : 0), kIconSize);
  }
  // Reserves the bubble's place in the grid, so the subtitle ends before it.
  bubble_->set_size_request(row.bubble.width, row.bubble.height);
  auto style = get_style_context();
  row.active ? style->add_class("active") : style->remove_class("active");
  // One name for the whole row, as a screen reader reads it.
  std::string name = row.displayName;
  if (!row.time.empty()) name += ", " + row.time;
  // A count of "0" is not read out. With a time and a count the name becomes, for example, "Team,
  // 12:30, 3: Hello".
  if (row.bubble.text && row.bubble.text != "0") name += ", " + *row.bubble.text;
  name += ": " + row.subtitle;
  // The name is kept even when no accessible object exists yet; get_accessible_vfunc() hands it
  // over when one is made. Calling get_accessible() here unconditionally would create the object
  // for every row.
  if (name != accessibleName_) {
    accessibleName_ = name;
    if (accessibleMade_) get_accessible()->set_name(name);
  }
  // The avatar is set again only when something it shows has changed. The repaint after it is
  // unconditional, since marks and bubble are painted by the same widget.
  if (look) decor_->setRow(row, client_);
  decor_->queue_draw();
}

Glib::RefPtr<Atk::Object> ChatListItem::get_accessible_vfunc() {
  // Made when a screen reader first asks: hundreds of rows nobody reads
  // would each make one at their first value.
  auto accessible = Gtk::ListBoxRow::get_accessible_vfunc();
  // Names the object once, on the first request that yields one; from then on set() keeps the name
  // current.
  if (!accessibleMade_ && accessible) {
    accessibleMade_ = true;
    accessible->set_name(accessibleName_);
  }
  return accessible;
}

// A double click also sends events of the type GDK_2BUTTON_PRESS; checking the type keeps those
// from opening the menu again. Returning true ends the event here, so the right click goes no
// further, while other buttons reach the base class.
bool ChatListItem::on_button_press_event(GdkEventButton* event) {
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY) {
    openMenu_.emit(*this);
    return true;
  }
  return Gtk::ListBoxRow::on_button_press_event(event);
}

// The usual keyboard ways to a context menu, the Menu key and Shift+F10. Only the Shift bit is
// tested, so F10 with further modifiers held counts too.
bool ChatListItem::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Menu || (event->keyval == GDK_KEY_F10 && (event->state & GDK_SHIFT_MASK))) {
    openMenu_.emit(*this);
    return true;
  }
  return Gtk::ListBoxRow::on_key_press_event(event);
}

// As high as a real row, so placeholders and rooms take the same space in the list.
DummyChatListItem::DummyChatListItem(double opacity, bool animate) : opacity_(opacity), animate_(animate) {
  set_size_request(-1, kRowHeight);
  get_style_context()->add_class("dummy-chat-list-item");
}

// Paints the outline of a row in the text colour: a circle for the avatar, a bar for the name with
// two dots at its right, and a bar for the subtitle.
bool DummyChatListItem::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto text = get_style_context()->get_color();
  // Every tone is scaled by the row's opacity: at 0.5, the 100 / 255 of the avatar becomes 50 /
  // 255.
  const auto tone = [&](double alpha) {
    cr->set_source_rgba(text.get_red(), text.get_green(), text.get_blue(), alpha * opacity_);
  };
  const auto bar = [&](double x, double y, double w, double h) {
    roundedRectPath(cr, x, y, w, h, 3);
    cr->fill();
  };
  const double width = get_allocated_width();
  const double top = (get_allocated_height() - ChatListItem::kAvatarSize) / 2.0;
  tone(100.0 / 255);
  cr->arc(kLeft + ChatListItem::kAvatarSize / 2.0, top + ChatListItem::kAvatarSize / 2.0, ChatListItem::kAvatarSize / 2.0, 0, 2 * M_PI);
  cr->fill();
  const double left = kLeft + ChatListItem::kAvatarSize + 12;
  // Two dots 14 wide with 12 between them, 40 in all. Their centres lie at width - 49 and width -
  // 23, which is 26 apart.
  const double dots = 2 * 14 + 12;
  // Ends 36 before the dots. In a row too narrow for that the width would turn negative, so it
  // stops at 0.
  bar(left, top + 6, std::max(0.0, width - left - 36 - dots - 16), 14);
  tone(50.0 / 255);
  cr->arc(width - 16 - dots + 7, top + 13, 7, 0, 2 * M_PI);
  cr->fill();
  cr->arc(width - 16 - 7, top + 13, 7, 0, 2 * M_PI);
  cr->fill();
  // The subtitle's bar passes below the dots and ends 22 before the right edge, with the same
  // guard for a narrow row.
  bar(left, top + 30, std::max(0.0, width - left - 22), 12);
  (void)animate_;
  return true;
}

}  // namespace tandrel::app
