/*
 * Lays out a header bar, a body and an optional bottom bar, either filling the whole widget or,
 * from kWideFrom on, as a card over a painted background with a row of links below.
 * on_size_allocate chooses the layout and stores it in wide_ and card_, which on_draw reads. The
 * background's particles are moved by a frame clock callback that updateTicking adds and removes
 * as the layout, the mapping or shown_ changes. The page and the links are direct children of this
 * container, so it measures, places, draws and unparents them itself.
 */
#include "app/widgets/login_scaffold.hpp"

#include <gtkmm/button.h>
#include <gtkmm/settings.h>
#include <handy.h>

#include <algorithm>
#include <cmath>

#include "app/config/app_config.hpp"
#include "app/config/themes.hpp"
#include "app/config/setting_keys.hpp"
#include "app/utils/link_opening.hpp"
#include "app/widgets/about_dialog.hpp"
#include "app/widgets/theme_builder.hpp"
#include "engine/view_context.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

namespace {

constexpr int kOuterSpacing = 16;
constexpr double kCornerRadius = 18;
constexpr double kElevation = 4;

// Red, green and blue come from the low 24 bits: 0xFF336699 gives 0.2, 0.4 and 0.6. The top byte
// is ignored; opacity comes from `alpha` alone.
void setSource(const Cairo::RefPtr<Cairo::Context>& cr, Argb color, double alpha = 1) {
  cr->set_source_rgba(((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0, alpha);
}

// Four quarter circles, clockwise from the top right; cairo joins each arc to the last with a
// straight line. The new sub-path keeps an earlier current point from being joined to the first
// arc.
void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

// The issue tracker's page, where people ask for help.
std::string helpAddress() {
  std::string address(AppConfig::newIssueUrl);
  // Cuts the four characters of the suffix; an address without it is returned whole.
  if (address.ends_with("/new")) address.resize(address.size() - 4);
  return address;
}

// With no ThemeBuilder around the widget, the colours of the default light theme are used.
color::ColorScheme schemeOf(const Gtk::Widget& widget) {
  if (auto* builder = ThemeBuilder::nearest(widget)) return builder->theme().scheme;
  return QuorvelThemes::buildTheme(Brightness::light, std::nullopt, false).scheme;
}

}  // namespace

LoginScaffold::LoginScaffold(Gtk::Widget& context, Gtk::Widget& body, Gtk::Widget* bottomBar)
    : page_(Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL)),
      header_(Gtk::manage(Glib::wrap(hdy_header_bar_new()))),
      title_(Gtk::make_managed<Gtk::Label>()),
      links_(Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8)) {
  // Without a window of its own the widget draws on its parent's, so allocations are in that
  // window's coordinates and drawing has to subtract the widget's own origin.
  set_has_window(false);
  set_redraw_on_allocate(false);
  // The scaffold has no parent at this point, so its context is set before the texts are looked up
  // through it below.
  engine::setContextParent(*this, context);
  get_style_context()->add_class("login-scaffold");

  auto* bar = HDY_HEADER_BAR(header_->gobj());
  hdy_header_bar_set_show_close_button(bar, TRUE);
  title_->get_style_context()->add_class("title");
  title_->set_ellipsize(Pango::ELLIPSIZE_END);
  title_->set_single_line_mode(true);
  hdy_header_bar_set_custom_title(bar, GTK_WIDGET(title_->gobj()));
  page_->pack_start(*header_, false, false);
  body.set_vexpand(true);
  page_->pack_start(body, true, true);
  if (bottomBar) page_->pack_start(*bottomBar, false, false);

  const auto l10n = l10n::L10n::of(*this);
  const auto link = [this](std::string_view label, std::function<void(Gtk::Widget&)> open) {
    auto* button = Gtk::make_managed<Gtk::Button>(std::string(label));
    button->set_relief(Gtk::RELIEF_NONE);
    button->get_style_context()->add_class("login-link");
    // The button is passed on as the widget the opener starts from.
    button->signal_clicked().connect([button, open = std::move(open)] { open(*button); });
    links_->pack_start(*button, false, false);
    return button;
  };
  link(l10n->website(), [](Gtk::Widget& at) { openLink(at, AppSettings::website.value()); });
  link(l10n->help(), [](Gtk::Widget& at) { openLink(at, helpAddress()); });
  // Read out by where it leads: the page's menu has a "Privacy" of its own.
  auto* privacy = link(l10n->privacy(), [](Gtk::Widget& at) { openLink(at, AppSettings::privacyPolicy.value()); });
  privacy->get_accessible()->set_name(std::string(l10n->privacyPolicy()));
  privacy->set_tooltip_text(std::string(l10n->privacyPolicy()));
  link(l10n->about(), &LoginScaffold::showAbout);
  links_->set_halign(Gtk::ALIGN_CENTER);
  links_->set_margin_top(8);
  links_->set_margin_bottom(8);

  for (Gtk::Widget* child : {static_cast<Gtk::Widget*>(page_), static_cast<Gtk::Widget*>(links_)}) {
    // forall_vfunc walks this vector, so a child has to be in it for GTK to reach it through the
    // container.
    children_.push_back(child);
    child->set_parent(*this);
  }
  page_->show_all();
  links_->show_all();
  // show_all has made the links visible; this separate flag keeps them unmapped until
  // on_size_allocate turns to the wide layout.
  links_->set_child_visible(false);
}

LoginScaffold::~LoginScaffold() {
  // A widget GTK has destroyed already dropped its tick callbacks itself.
  if (tick_ != 0 && GTK_IS_WIDGET(gobj())) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tick_);
  for (auto* child : children_) child->unparent();
}

// A click handler cannot wait for the dialog, so the task is spawned and left to run.
void LoginScaffold::showAbout(Gtk::Widget& at) { async::spawn(app::showAbout(at)); }

void LoginScaffold::setTitle(const std::string& title) { title_->set_text(title); }

void LoginScaffold::packStart(Gtk::Widget& widget) {
  hdy_header_bar_pack_start(HDY_HEADER_BAR(header_->gobj()), GTK_WIDGET(widget.gobj()));
}

void LoginScaffold::packEnd(Gtk::Widget& widget) {
  hdy_header_bar_pack_end(HDY_HEADER_BAR(header_->gobj()), GTK_WIDGET(widget.gobj()));
}

void LoginScaffold::setShown(bool shown) {
  shown_ = shown;
  updateTicking();
}

void LoginScaffold::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // Walks a copy, because the callback may remove a child, and on_remove then erases it from
  // children_.
  for (auto* child : std::vector<Gtk::Widget*>(children_)) callback(GTK_WIDGET(child->gobj()), data);
}

void LoginScaffold::on_remove(Gtk::Widget* child) {
  std::erase(children_, child);
  child->unparent();
}

void LoginScaffold::get_preferred_width_vfunc(int& minimum, int& natural) const {
  page_->get_preferred_width(minimum, natural);
}

void LoginScaffold::get_preferred_height_vfunc(int& minimum, int& natural) const {
  page_->get_preferred_height(minimum, natural);
}

void LoginScaffold::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  // On the card the page is never wider than kCardWidth, so its height is asked for at no more
  // than that width.
  page_->get_preferred_height_for_width(width >= kWideFrom ? std::min(kCardWidth, width) : width, minimum, natural);
}

void LoginScaffold::get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const {
  page_->get_preferred_width_for_height(height, minimum, natural);
}

// Centres the card in the space between the top spacing and the links row. Its height is
// kCardHeight cut to that space, but not less than the page's minimum at this width. With 700 px
// of space and a height of 600, it starts 50 px below the spacing; when the minimum exceeds the
// space, the offset stays 0 and the card grows downwards.
Gtk::Allocation LoginScaffold::cardRect(const Gtk::Allocation& allocation) const {
  const int width = std::min(kCardWidth, allocation.get_width() - 2 * kOuterSpacing);
  int minimum = 0;
  int natural = 0;
  page_->get_preferred_height_for_width(width, minimum, natural);
  const int space = allocation.get_height() - kOuterSpacing - kLinksHeight;
  const int height = std::max(minimum, std::min(kCardHeight, space));
  return {allocation.get_x() + (allocation.get_width() - width) / 2,
          allocation.get_y() + kOuterSpacing + std::max(0, (space - height) / 2), width, height};
}

void LoginScaffold::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  const bool wide = allocation.get_width() >= kWideFrom;
  // Runs only when the width crosses the threshold. wide_ is stored first because updateTicking
  // reads it.
  if (wide != wide_) {
    wide_ = wide;
    // On the card the window's buttons belong to the window, not the card.
    hdy_header_bar_set_show_close_button(HDY_HEADER_BAR(header_->gobj()), !wide);
    links_->set_child_visible(wide);
    updateTicking();
  }
  if (!wide) {
    page_->size_allocate(allocation);
    queue_draw();
    return;
  }
  // Kept for drawing, in the same coordinates as the allocation.
  card_ = cardRect(allocation);
  page_->size_allocate(card_);
  int minimum = 0;
  int natural = 0;
  links_->get_preferred_width(minimum, natural);
  const int linksWidth = std::min(natural, allocation.get_width());
  Gtk::Allocation links(allocation.get_x() + (allocation.get_width() - linksWidth) / 2,
                        allocation.get_y() + allocation.get_height() - kLinksHeight, linksWidth, kLinksHeight);
  links_->size_allocate(links);
  // The particles get the whole area, also behind the card, which is painted over them.
  particles_.resize(allocation.get_width(), allocation.get_height());
  queue_draw();
}

// Paints from the back to the front: gradient, lines, particles, shadow, card. The gradient runs
// from the top left corner to the bottom right one.
void LoginScaffold::drawBackground(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
  const auto scheme = schemeOf(*this);
  auto gradient = Cairo::LinearGradient::create(0, 0, width, height);
  const auto stop = [&](double at, Argb color) {
    gradient->add_color_stop_rgb(at, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                                 (color & 0xFF) / 255.0);
  };
  stop(0, scheme.surfaceContainerLow);
  stop(0.5, scheme.surfaceContainer);
  stop(1, scheme.surfaceContainerHigh);
  cr->set_source(gradient);
  cr->paint();

  // With animations turned off, lines and particles are left out altogether instead of standing
  // still.
  if (Gtk::Settings::get_default()->property_gtk_enable_animations().get_value()) {
    cr->set_line_width(particles_.settings().lineWidth);
    particles_.forEachLine([&](const auto& a, const auto& b, double strength) {
      setSource(cr, scheme.secondary, strength);
      cr->move_to(a.x, a.y);
      cr->line_to(b.x, b.y);
      cr->stroke();
    });
    setSource(cr, scheme.primary);
    for (const auto& p : particles_.particles()) {
      cr->arc(p.x, p.y, p.size, 0, 2 * M_PI);
      cr->fill();
    }
  }

  // The card: its shadow, then its surface.
  const double x = card_.get_x() - get_allocation().get_x();
  const double y = card_.get_y() - get_allocation().get_y();
  // Four faint shapes that overlap, each reaching half a pixel further to the sides than the one
  // before, make a soft edge. The last reaches 2 px past the card left and right and 3 px below
  // it, but starts 1 px under its top, so the shadow seems to fall downwards.
  for (int i = 1; i <= 4; ++i) {
    roundedRect(cr, x - i * 0.5, y - i * 0.25 + kElevation / 2, card_.get_width() + i, card_.get_height() + i * 0.5,
                kCornerRadius + i * 0.5);
    setSource(cr, scheme.shadow, 0.06);
    cr->fill();
  }
  roundedRect(cr, x, y, card_.get_width(), card_.get_height(), kCornerRadius);
  setSource(cr, scheme.surface);
  cr->fill();
}

bool LoginScaffold::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The page fills the widget here, so neither the background nor the links are drawn.
  if (!wide_) {
    propagate_draw(*page_, cr);
    return false;
  }
  drawBackground(cr, get_allocated_width(), get_allocated_height());
  // The card clips its content to its corners.
  cr->save();
  roundedRect(cr, card_.get_x() - get_allocation().get_x(), card_.get_y() - get_allocation().get_y(),
              card_.get_width(), card_.get_height(), kCornerRadius);
  cr->clip();
  propagate_draw(*page_, cr);
  // Ends the clip before the links are drawn, since they lie outside the card.
  cr->restore();
  propagate_draw(*links_, cr);
  return false;
}

void LoginScaffold::on_map() {
  // The base class has to change the mapped state first, because updateTicking reads it.
  Gtk::Container::on_map();
  updateTicking();
}

void LoginScaffold::on_unmap() {
  // Once unmapped, the callback is taken off, so a page out of sight asks for no frames.
  Gtk::Container::on_unmap();
  updateTicking();
}

void LoginScaffold::updateTicking() {
  const bool wanted = wide_ && shown_ && get_mapped() &&
                      Gtk::Settings::get_default()->property_gtk_enable_animations().get_value();
  // tick_ is 0 exactly while no callback is installed, so calling this again in the same state
  // neither adds a second one nor removes one twice.
  if (wanted == (tick_ != 0)) return;
  if (!wanted) {
    gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tick_);
    tick_ = 0;
    return;
  }
  // Makes the first tick count as one frame, not as the whole time the animation stood still.
  lastFrame_ = 0;
  tick_ = gtk_widget_add_tick_callback(
      GTK_WIDGET(gobj()),
      [](GtkWidget*, GdkFrameClock* clock, gpointer self) -> gboolean {
        static_cast<LoginScaffold*>(self)->tick(gdk_frame_clock_get_frame_time(clock));
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void LoginScaffold::tick(gint64 frameTime) {
  // Frames of 1/60 s, however often the clock ticks; a long pause is one frame.
  const double frames = lastFrame_ == 0 ? 1 : std::min(10.0, (frameTime - lastFrame_) / 16667.0);
  lastFrame_ = frameTime;
  particles_.step(frames);
  queue_draw();
}

}  // namespace tandrel::app
