/*
 * Stacks a sliding bar above the page and mirrors the updater's current offer in it. The buttons
 * only call the updater; its change signal then leads back to update(), which sets the text and
 * slides the bar, so the banner keeps no copy of the offer. Translated texts wait until the banner
 * sits in a window.
 */
#include "app/widgets/update_banner.hpp"

#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/overlay.h>

#include "app/utils/app_updater.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

UpdateBanner::UpdateBanner(Gtk::Widget* page, AppUpdater* updater)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), updater_(updater ? *updater : AppUpdater::instance()) {
  revealer_ = Gtk::make_managed<Gtk::Revealer>();
  revealer_->set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  revealer_->set_transition_duration(250);

  // An event box: it draws the bar's background colour.
  auto* box = Gtk::make_managed<Gtk::EventBox>();
  box->set_name("update-bar");
  box->get_style_context()->add_class("update-bar");
  box->set_size_request(-1, kHeight);
  bar_ = box;
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  box->add(*overlay);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->set_halign(Gtk::ALIGN_CENTER);
  row->set_valign(Gtk::ALIGN_CENTER);
  // Equal margins keep the row centred while leaving room at the end for the close button, which
  // lies over the row and takes no space in it.
  row->set_margin_start(48);
  row->set_margin_end(48);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("software-update-available-symbolic", Gtk::ICON_SIZE_BUTTON);
  text_ = Gtk::make_managed<Gtk::Label>();
  text_->set_ellipsize(Pango::ELLIPSIZE_END);
  text_->set_single_line_mode(true);
  text_->get_style_context()->add_class("heading");
  update_ = Gtk::make_managed<Gtk::Button>();
  update_->set_name("updateNow");
  update_->get_style_context()->add_class("suggested-action");
  row->pack_start(*icon, false, false);
  row->pack_start(*text_, false, true);
  row->pack_start(*update_, false, false);
  overlay->add(*row);

  later_ = Gtk::make_managed<Gtk::Button>();
  later_->set_name("updateLater");
  later_->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  later_->get_style_context()->add_class("flat");
  later_->get_style_context()->add_class("circular");
  later_->set_halign(Gtk::ALIGN_END);
  later_->set_valign(Gtk::ALIGN_CENTER);
  later_->set_margin_end(6);
  overlay->add_overlay(*later_);
  revealer_->add(*box);

  pack_start(*revealer_, false, false);
  if (page) pack_start(*page, true, true);

  // The texts once the catalogue above is known.
  const auto setTexts = [this] {
    auto l10n = l10n::L10n::of(*this);
    update_->set_label(std::string(l10n->updateNow()));
    later_->set_tooltip_text(std::string(l10n->updateLater()));
    later_->get_accessible()->set_name(std::string(l10n->updateLater()));
    // An offer that came before the banner had a window was revealed without its text; this fills
    // it in.
    update();
  };
  signal_hierarchy_changed().connect([this, setTexts](Gtk::Widget*) {
    // The signal also fires on removal, and get_toplevel() gives the topmost ancestor even when
    // that is no window, hence the second test.
    if (get_toplevel() && get_toplevel()->get_is_toplevel()) setTexts();
  });
  update_->signal_clicked().connect([this] { updater_.installOffered(); });
  later_->signal_clicked().connect([this] { updater_.dismissOffered(); });
  offered_ = updater_.offered.signal_changed().connect([this] { update(); });
  show_all();
  revealer_->set_reveal_child(false);
}

// The updater outlives the banner, and the connected lambda holds a bare `this`.
UpdateBanner::~UpdateBanner() { offered_.disconnect(); }

void UpdateBanner::update() {
  const auto& offer = updater_.offered.value();
  // When the offer is withdrawn the label keeps its old text, so the bar doesn't go blank while it
  // slides out. Outside a window only the text is skipped; the reveal state still follows the
  // offer.
  if (offer && get_toplevel() && get_toplevel()->get_is_toplevel()) {
    text_->set_text(l10n::L10n::of(*this)->updateAvailable(offer->version));
  }
  revealer_->set_reveal_child(offer.has_value());
}

}  // namespace tandrel::app
