/*
 * Builds the PIN entry page and ties its widgets to the controller. A full field, Enter and the
 * unlock button all lead to tryUnlock, which hands the text to the controller and then empties the
 * field. In the other direction, update copies the controller's error text and blocked state to
 * the widgets. The constructor calls it once at its end, when the widgets it touches exist.
 */
#include "app/widgets/lock_screen.hpp"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include "app/widgets/app_lock.hpp"
#include "app/widgets/mono_logo.hpp"
#include "app/widgets/page_header_bar.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {
namespace {

constexpr int kLogoSide = 128;

// The tooltip is also the accessible name, because the button shows nothing but an icon. The
// button is managed, so the container it is packed into takes ownership.
Gtk::Button* iconButton(const char* icon, const std::string& tooltip) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button->set_tooltip_text(tooltip);
  button->get_accessible()->set_name(tooltip);
  button->set_valign(Gtk::ALIGN_CENTER);
  button->get_style_context()->add_class("flat");
  return button;
}

}  // namespace

LockScreen::LockScreen(Gtk::Widget& context)
    : Page(context, std::make_unique<LockScreenController>(AppLock::of(context), l10n::L10n::of(context))) {
  auto l10n = l10n::L10n::of(*this);
  get_style_context()->add_class("background");
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* bar = Gtk::make_managed<PageHeaderBar>();
  bar->setTitle(std::string(l10n->pleaseEnterYourPin()));
  bar->setBackVisible(false);
  column->pack_start(*bar, false, false);

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  body->set_margin_top(24);
  body->set_margin_bottom(24);
  body->set_halign(Gtk::ALIGN_CENTER);
  auto* logo = Gtk::make_managed<MonoLogo>([](int) { return kLogoSide; });
  logo->set_size_request(kLogoSide, kLogoSide);
  body->pack_start(*logo, false, false);

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  reset_ = iconButton("edit-clear-symbolic", std::string(l10n->reset()));
  reset_->set_name("reset");
  field_ = Gtk::make_managed<Gtk::Entry>();
  field_->set_name("pin");
  field_->set_visibility(false);
  field_->set_invisible_char(U'•');
  // The same length isComplete waits for, so typing the last character that fits also tries the
  // PIN.
  field_->set_max_length(static_cast<int>(LockScreenController::kPinLength));
  field_->set_input_purpose(Gtk::INPUT_PURPOSE_PIN);
  field_->set_placeholder_text("✱✱✱✱");
  field_->set_alignment(0.5);
  field_->set_width_chars(8);
  field_->get_style_context()->add_class("pin-field");
  field_->get_accessible()->set_name(std::string(l10n->pleaseEnterYourPin()));
  unlock_ = iconButton("mail-send-symbolic", std::string(l10n->unlock()));
  unlock_->set_name("unlock");
  row->pack_start(*reset_, false, false);
  row->pack_start(*field_, true, true);
  row->pack_start(*unlock_, false, false);
  body->pack_start(*row, false, false);

  error_ = Gtk::make_managed<Gtk::Label>();
  error_->set_line_wrap(true);
  error_->set_max_width_chars(40);
  error_->get_style_context()->add_class("error");
  body->pack_start(*error_, false, false);
  spinner_ = Gtk::make_managed<Gtk::Spinner>();
  body->pack_start(*spinner_, false, false);

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Scrolls up and down only, so the whole form can still be reached in a low window.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_vexpand(true);
  scroller->add(*body);
  column->pack_start(*scroller, true, true);
  add(*column);

  reset_->signal_clicked().connect([this] { field_->set_text(""); });
  unlock_->signal_clicked().connect([this] { tryUnlock(); });
  field_->signal_activate().connect([this] { tryUnlock(); });
  // Tries a full PIN without a press of the button; updating_ keeps the field's emptying in
  // tryUnlock from counting as typing.
  field_->signal_changed().connect([this] {
    if (!updating_ && LockScreenController::isComplete(field_->get_text())) tryUnlock();
  });
  // Focused at once.
  field_->signal_map().connect([this] { field_->grab_focus(); });
  show_all();
  // Has to follow show_all, which also shows the error label and the spinner; this hides them
  // again while there is no error and no wait.
  update();
}

void LockScreen::tryUnlock() {
  const std::string text = field_->get_text();
  controller().tryUnlock(text);
  updating_ = true;
  // The field is emptied after a right PIN, a wrong one and text that is not a number alike, so
  // the next try starts from nothing.
  field_->set_text("");
  updating_ = false;
}

void LockScreen::update() {
  const bool blocked = controller().inputBlocked();
  const auto& error = controller().errorText();
  error_->set_text(error.value_or(""));
  error_->set_visible(error.has_value());
  // Read-only instead of insensitive: an insensitive entry would lose the keyboard focus, and
  // typing could not simply go on after the wait.
  field_->set_editable(!blocked);
  reset_->set_sensitive(!blocked);
  unlock_->set_sensitive(!blocked);
  spinner_->set_visible(blocked);
  if (blocked) {
    spinner_->start();
  } else {
    spinner_->stop();
  }
}

}  // namespace tandrel::app
