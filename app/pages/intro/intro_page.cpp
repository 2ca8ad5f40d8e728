/*
 * Builds the first sign-in screen as one column of logo, subtitle, description and buttons inside
 * a scaffold, and forwards clicks to the presenter behind controller(). The constructor makes the
 * widgets once; update() afterwards writes only the title and the description, which depend on
 * presenter state. pageShown() and pageHidden() pass the page's visibility on to the scaffold.
 */
#include "app/pages/intro/intro_page.hpp"

#include <gtkmm/box.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/scrolledwindow.h>

#include "app/widgets/login_scaffold.hpp"
#include "app/widgets/mono_logo.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

// Returns a managed widget, so the caller must put it in a container, which then owns it. The
// lambda answers 128 for any argument, matching the size request, and centring keeps a wider
// column from stretching the logo.
Gtk::Widget* makeLoginLogo() {
  auto* logo = Gtk::make_managed<MonoLogo>([](int) { return 128; });
  logo->set_size_request(128, 128);
  logo->set_halign(Gtk::ALIGN_CENTER);
  return logo;
}

IntroPage::IntroPage(Gtk::Widget& context, SignInNavigation navigation)
    : Page(context, std::make_unique<IntroPagePresenter>(pageSignInEnvironment(context, *this, std::move(navigation)))) {
  const auto l10n = l10n::L10n::of(*this);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_margin_start(16);
  column->set_margin_end(16);
  column->set_margin_top(16);
  column->set_margin_bottom(36);
  column->pack_start(*makeLoginLogo(), false, false);
  auto* subtitle = Gtk::make_managed<Gtk::Label>(std::string(l10n->appSubtitle()));
  subtitle->get_style_context()->add_class("title-2");
  subtitle->set_justify(Gtk::JUSTIFY_CENTER);
  subtitle->set_line_wrap(true);
  column->pack_start(*subtitle, false, false);
  description_ = Gtk::make_managed<Gtk::Label>(std::string(l10n->appDescription()));
  description_->set_justify(Gtk::JUSTIFY_CENTER);
  description_->set_line_wrap(true);
  description_->set_max_width_chars(48);
  column->pack_start(*description_, false, false);

  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  buttons->set_valign(Gtk::ALIGN_END);
  auto* create = Gtk::make_managed<Gtk::Button>(std::string(l10n->createNewAccount()));
  create->get_style_context()->add_class("pill");
  create->signal_clicked().connect([this] { controller().createNewAccount(); });
  auto* signIn = Gtk::make_managed<Gtk::Button>(std::string(l10n->signIn()));
  signIn->get_style_context()->add_class("suggested-action");
  signIn->get_style_context()->add_class("pill");
  signIn->signal_clicked().connect([this] { controller().signIn(); });
  buttons->pack_start(*create, false, false);
  buttons->pack_start(*signIn, false, false);
  // The button box takes the spare height of the column, and its ALIGN_END keeps the buttons at
  // the bottom of that space.
  column->pack_end(*buttons, true, true);

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Text has to wrap within the width, as the column scrolls only vertically, when the window is
  // too short for it.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*column);
  scaffold_ = Gtk::make_managed<LoginScaffold>(*this, *scroll);

  // The page's menu: privacy and about.
  auto* menu = Gtk::make_managed<Gtk::Menu>();
  auto* privacy = Gtk::make_managed<Gtk::MenuItem>(std::string(l10n->privacy()));
  privacy->signal_activate().connect([this] { controller().openPrivacyPolicy(); });
  menu->append(*privacy);
  auto* about = Gtk::make_managed<Gtk::MenuItem>(std::string(l10n->about()));
  about->signal_activate().connect([this] { LoginScaffold::showAbout(*this); });
  menu->append(*about);
  // The menu is a popup outside the scaffold's widget tree, so the show_all() further down does
  // not reach its items.
  menu->show_all();
  auto* more = Gtk::make_managed<Gtk::MenuButton>();
  more->set_image_from_icon_name("open-menu-symbolic", Gtk::ICON_SIZE_BUTTON);
  more->set_popup(*menu);
  more->set_tooltip_text(std::string(l10n->mainMenu()));
  more->get_accessible()->set_name(std::string(l10n->mainMenu()));
  more->set_valign(Gtk::ALIGN_CENTER);
  scaffold_->packEnd(*more);
  more->show();

  // The scaffold draws its own header bar.
  setHeaderBarShown(false);
  add(*scaffold_);
  scaffold_->show_all();
  // Has to come after scaffold_ and description_ are set, since update() uses both without a null
  // check.
  update();
}

void IntroPage::update() {
  const auto l10n = l10n::L10n::of(*this);
  const auto title = controller().title();
  setTitle(title);
  scaffold_->setTitle(title);
  // An empty welcome setting comes back as nullopt, and the localized description takes its place.
  description_->set_text(controller().welcomeText().value_or(std::string(l10n->appDescription())));
}

void IntroPage::pageShown() { scaffold_->setShown(true); }

void IntroPage::pageHidden() { scaffold_->setShown(false); }

}  // namespace tandrel::app
