/*
 * Builds the password form once and then redraws it from the controller's state. Typing goes from
 * the entries into the controller, and its changes come back through update(), which sets texts,
 * visibility and sensitivity in one pass. updating_ breaks the loop between the two, since writing
 * to an entry fires the same signal as typing. A repeating timer animates the progress bar during
 * a sign-in and must not outlive that widget.
 */
#include "app/pages/login/login_page.hpp"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include "app/pages/intro/intro_page.hpp"
#include "app/widgets/decorated_entry.hpp"
#include "app/widgets/login_scaffold.hpp"
#include "app/widgets/reveal_button.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

namespace {

// The mnemonic widget ties the caption to its field, so that assistive tools can announce one with
// the other.
Gtk::Label* fieldLabel(const std::string& text, Gtk::Widget& field) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_mnemonic_widget(field);
  label->get_style_context()->add_class("dim-label");
  return label;
}

// Left out of show_all, so an empty message takes no space until update() makes it visible.
Gtk::Label* errorLabel() {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->get_style_context()->add_class("warning");
  label->set_no_show_all(true);
  return label;
}

}  // namespace

// The containers own the managed widgets, and the members are plain pointers into the tree. Those
// that update() dereferences must be set before it is called at the end.
LoginPage::LoginPage(Gtk::Widget& context, SignInNavigation navigation, std::shared_ptr<matrix::Client> client)
    : Page(context, std::make_unique<LoginController>(std::move(client),
                                                       pageSignInEnvironment(context, *this, std::move(navigation)))) {
  const auto l10n = l10n::L10n::of(*this);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_margin_start(16);
  column->set_margin_end(16);
  column->set_margin_top(16);
  column->set_margin_bottom(16);
  column->pack_start(*makeLoginLogo(), false, false);

  username_ = Gtk::make_managed<DecoratedEntry>("avatar-default-symbolic");
  username_->set_placeholder_text("@username:domain");
  username_->set_activates_default(false);
  username_->get_accessible()->set_name(std::string(l10n->matrixId()));
  username_->signal_changed().connect([this] {
    if (!updating_) controller().setUsername(username_->get_text());
  });
  // Enter moves on to the password. password_ is read when the signal fires, so it may still be
  // null here.
  username_->signal_activate().connect([this] { password_->grab_focus(); });
  usernameError_ = errorLabel();
  auto* userBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  userBox->pack_start(*fieldLabel(std::string(l10n->matrixId()), *username_), false, false);
  userBox->pack_start(*username_, false, false);
  userBox->pack_start(*usernameError_, false, false);
  column->pack_start(*userBox, false, false);

  password_ = Gtk::make_managed<DecoratedEntry>("dialog-password-symbolic");
  password_->set_placeholder_text("******");
  password_->set_visibility(false);
  password_->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  password_->get_accessible()->set_name(std::string(l10n->password()));
  password_->signal_changed().connect([this] {
    if (!updating_) controller().setPassword(password_->get_text());
  });
  reveal_ = Gtk::make_managed<RevealButton>(std::string(l10n->showPassword()), RevealButton::kOpenEye,
                                            RevealButton::kCrossedEye, [this] { controller().toggleShowPassword(); });
  password_->signal_activate().connect([this] { controller().login(); });
  passwordError_ = errorLabel();
  auto* passwordBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  passwordBox->pack_start(*fieldLabel(std::string(l10n->password()), *password_), false, false);
  passwordBox->pack_start(*reveal_->inside(*password_, RevealButton::Side::end), false, false);
  passwordBox->pack_start(*passwordError_, false, false);
  column->pack_start(*passwordBox, false, false);

  progress_ = Gtk::make_managed<Gtk::ProgressBar>();
  progress_->set_valign(Gtk::ALIGN_CENTER);
  // A stack gives its children one common size by default, so the button keeps its shape when the
  // label changes to the progress bar.
  loginContent_ = Gtk::make_managed<Gtk::Stack>();
  loginContent_->add(*Gtk::make_managed<Gtk::Label>(std::string(l10n->login())), "label");
  loginContent_->add(*progress_, "progress");
  login_ = Gtk::make_managed<Gtk::Button>();
  login_->add(*loginContent_);
  // The button's child is a stack and not a text, so the name is given outright and stays the same
  // during a sign-in.
  login_->get_accessible()->set_name(std::string(l10n->login()));
  login_->get_style_context()->add_class("suggested-action");
  login_->get_style_context()->add_class("pill");
  login_->signal_clicked().connect([this] { controller().login(); });
  column->pack_start(*login_, false, false);

  forgotten_ = Gtk::make_managed<Gtk::Button>(std::string(l10n->passwordForgotten()));
  forgotten_->set_relief(Gtk::RELIEF_NONE);
  // The scheme's error colour: the toolkit's red on a flat button is too light.
  forgotten_->get_style_context()->add_class("destructive");
  forgotten_->set_halign(Gtk::ALIGN_CENTER);
  forgotten_->signal_clicked().connect([this] { controller().passwordForgotten(); });
  column->pack_start(*forgotten_, false, false);

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // No sideways scrolling: the column follows the window's width, and a low window scrolls it
  // vertically.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*column);
  scaffold_ = Gtk::make_managed<LoginScaffold>(*this, *scroll);
  back_ = Gtk::make_managed<Gtk::Button>();
  back_->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  // The click is bound by name to the action "back" of a group called "stack" further up the
  // widget tree, so no handler is connected here.
  gtk_actionable_set_action_name(GTK_ACTIONABLE(back_->gobj()), "stack.back");
  back_->set_tooltip_text(g_dgettext("libhandy", "Back"));
  back_->get_accessible()->set_name(g_dgettext("libhandy", "Back"));
  back_->set_valign(Gtk::ALIGN_CENTER);
  scaffold_->packStart(*back_);

  // The scaffold draws its own header bar.
  setHeaderBarShown(false);
  add(*scaffold_);
  scaffold_->show_all();
  // Comes after show_all, which would otherwise bring back what the state hides, such as
  // forgotten_ when there is no homeserver.
  update();
  afterFirstFrame(*username_, [this] { username_->grab_focus(); });
}

LoginPage::~LoginPage() {
  // The timer holds a bare pointer to the progress bar and would go on pulsing it after the page
  // is gone.
  if (pulse_ != 0) g_source_remove(pulse_);
}

void LoginPage::update() {
  updating_ = true;
  auto& model = controller();
  const auto title = model.title();
  setTitle(title);
  scaffold_->setTitle(title);
  const bool loading = model.loading();
  // Only a text the user did not type is written into a field.
  if (username_->get_text() != model.username()) username_->set_text(model.username());
  if (password_->get_text() != model.password()) password_->set_text(model.password());
  username_->set_editable(!loading);
  password_->set_editable(!loading);
  password_->set_visibility(model.showPassword());
  reveal_->setShown(model.showPassword());
  usernameError_->set_text(model.usernameError().value_or(""));
  usernameError_->set_visible(model.usernameError().has_value());
  passwordError_->set_text(model.passwordError().value_or(""));
  passwordError_->set_visible(model.passwordError().has_value());
  login_->set_sensitive(!loading);
  loginContent_->set_visible_child(loading ? "progress" : "label");
  // pulse_ doubles as the mark that the timer runs: redraws during one sign-in add no second
  // timer, and the first redraw after it removes the timer and sets the id back to 0.
  if (loading && pulse_ == 0) {
    // The plus turns the lambda into the plain function pointer that GLib takes; progress_ travels
    // as the untyped data. At 100 ms this is about ten pulses a second.
    pulse_ = g_timeout_add(100, +[](gpointer bar) -> gboolean {
      static_cast<Gtk::ProgressBar*>(bar)->pulse();
      return G_SOURCE_CONTINUE;
    }, progress_);
  } else if (!loading && pulse_ != 0) {
    g_source_remove(pulse_);
    pulse_ = 0;
  }
  // The reset is sent to the client's homeserver, so without one there is nothing to offer.
  forgotten_->set_visible(model.hasHomeserver());
  forgotten_->set_sensitive(!loading);
  back_->set_visible(!loading);
  updating_ = false;
}

void LoginPage::pageShown() { scaffold_->setShown(true); }

void LoginPage::pageHidden() { scaffold_->setShown(false); }

}  // namespace tandrel::app
