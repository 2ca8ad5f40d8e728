/*
 * Lays out a user's profile as widgets over a controller and shows it in a scaffold dialog. Clicks
 * go to the controller, which reports changes through its signal; update then reads the state back
 * into the widgets. Fixed parts, such as the user id and the action buttons, are filled once in
 * the constructor. UserDialog::show ties the two together by giving the controller a hook that
 * closes the dialog.
 */
#include "app/widgets/adaptive_dialogs/user_dialog.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "app/widgets/adaptive_dialogs/alert_window.hpp"
#include "app/widgets/adaptive_dialogs/show_scaffold_dialog.hpp"
#include "app/widgets/avatar.hpp"
#include "app/widgets/widget_page_dialogs.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {
namespace {

// Owns the controller, so the handlers that capture `this` can use it as long as the widget lives.
class UserDialogContent : public Gtk::Box {
 public:
  explicit UserDialogContent(std::unique_ptr<UserDialogController> controller)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), controller_(std::move(controller)) {
    get_style_context()->add_class("user-dialog");
    set_margin_start(24);
    set_margin_end(24);
    set_margin_top(24);
    set_margin_bottom(16);
    // Set before a button can be pressed, since the report and message actions ask for dialogs. A
    // controller that already has some keeps them.
    if (!controller_->hasDialogs()) controller_->setDialogs(std::make_shared<WidgetPageDialogs>(*this));
    const auto& profile = controller_->profile();

    auto* top = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
    avatar_->set_valign(Gtk::ALIGN_CENTER);
    top->pack_start(*avatar_, false, false);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    texts->set_valign(Gtk::ALIGN_CENTER);
    name_->set_xalign(0);
    name_->set_ellipsize(Pango::ELLIPSIZE_END);
    name_->get_style_context()->add_class("title-4");
    texts->pack_start(*name_, false, false);
    auto* idLine = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    idLine->pack_start(*copyIcon_, false, false);
    auto* id = Gtk::make_managed<Gtk::Label>(profile.userId);
    // Cut in the middle, so both the start of the id and the end of its server name stay readable.
    id->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    id->get_style_context()->add_class("caption");
    idLine->pack_start(*id, false, false);
    copy_->add(*idLine);
    copy_->set_relief(Gtk::RELIEF_NONE);
    copy_->set_halign(Gtk::ALIGN_START);
    // The button holds a box instead of a plain label, so its accessible name is set by hand.
    copy_->get_accessible()->set_name(profile.userId);
    copy_->signal_clicked().connect([this] {
      Gtk::Clipboard::get()->set_text(controller_->profile().userId);
      // The change signal this raises makes update swap the copy icon.
      controller_->markCopied();
    });
    texts->pack_start(*copy_, false, false);
    presence_->set_xalign(0);
    presence_->get_style_context()->add_class("caption");
    texts->pack_start(*presence_, false, false);
    top->pack_start(*texts, true, true);
    pack_start(*top, false, false);

    status_->set_line_wrap(true);
    status_->set_xalign(0);
    status_->set_selectable(true);
    statusScroll_->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    // A short status takes its natural height; beyond 200 pixels it scrolls.
    statusScroll_->set_max_content_height(200);
    statusScroll_->set_propagate_natural_height(true);
    statusScroll_->add(*status_);
    pack_start(*statusScroll_, false, false);

    // Its catalogue from the controller: the content has no parent yet.
    const auto& l10n = controller_->l10n();
    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    actions->set_homogeneous(true);
    // One's own profile leaves only sharing and copying usable; the controller refuses the other
    // actions by itself as well.
    const bool own = controller_->isOwnUser();
    actions->pack_start(*action(std::string(l10n->block()), "action-unavailable-symbolic", !own,
                                [this] { controller_->block(); }));
    actions->pack_start(*action(std::string(l10n->report()), "mail-mark-junk-symbolic", !own,
                                [this] { controller_->report(); }));
    actions->pack_start(*action(std::string(l10n->share()), "emblem-shared-symbolic", true,
                                [this] { controller_->share(); }));
    pack_start(*actions, false, false);

    message_->set_sensitive(!own);
    message_->get_style_context()->add_class("suggested-action");
    message_->signal_clicked().connect([this] { controller_->sendMessage(); });
    pack_start(*message_, false, false);

    // A Gtk::Box is sigc::trackable, so this connection ends with the widget.
    controller_->signal_changed().connect(sigc::mem_fun(*this, &UserDialogContent::update));
    // The first call fills the widgets, as the signal only tells of later changes.
    update();
  }

 private:
  Gtk::Button* action(const std::string& label, const char* icon, bool enabled, std::function<void()> onClick) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
    column->pack_start(*image, false, false);
    column->pack_start(*Gtk::make_managed<Gtk::Label>(label), false, false);
    button->add(*column);
    button->set_relief(Gtk::RELIEF_NONE);
    button->get_accessible()->set_name(label);
    button->set_sensitive(enabled);
    button->signal_clicked().connect(std::move(onClick));
    return button;
  }

  // Rewrites the changing widgets from the controller without asking what changed, so it may run
  // any number of times.
  void update() {
    const auto& profile = controller_->profile();
    avatar_->set({.mxcContent = profile.avatarUrl, .name = controller_->displayName(), .size = 72,
                  .client = controller_->client()});
    // Set as text: a name from the network is never markup.
    name_->set_text(controller_->displayName());
    copyIcon_->set_from_icon_name(controller_->copied() ? "emblem-ok-symbolic" : "edit-copy-symbolic",
                                  Gtk::ICON_SIZE_MENU);
    const auto line = controller_->presenceLine();
    presence_->set_text(line.value_or(""));
    presence_->set_visible(line.has_value());
    const auto& presence = controller_->presence();
    // Needs a presence that has arrived with a message; an empty message counts as none.
    const bool status = presence && presence->statusMsg && !presence->statusMsg->empty();
    if (status) status_->set_markup(linkifyMarkup(*presence->statusMsg));
    statusScroll_->set_visible(status);
    message_->set_label(controller_->messageLabel());
  }

  std::unique_ptr<UserDialogController> controller_;
  // This and the widgets below are made before the constructor's body runs, which packs each into
  // a container that then owns it.
  Avatar* avatar_ = Gtk::make_managed<Avatar>();
  Gtk::Label* name_ = Gtk::make_managed<Gtk::Label>();
  Gtk::Button* copy_ = Gtk::make_managed<Gtk::Button>();
  Gtk::Image* copyIcon_ = Gtk::make_managed<Gtk::Image>();
  Gtk::Label* presence_ = Gtk::make_managed<Gtk::Label>();
  Gtk::ScrolledWindow* statusScroll_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  Gtk::Label* status_ = Gtk::make_managed<Gtk::Label>();
  Gtk::Button* message_ = Gtk::make_managed<Gtk::Button>();
};

}  // namespace

Gtk::Widget* makeUserDialogContent(std::unique_ptr<UserDialogController> controller) {
  auto* content = Gtk::make_managed<UserDialogContent>(std::move(controller));
  content->show_all();
  return content;
}

// A coroutine, so its by-value parameters live in its frame until the dialog ends and the builder
// may hold them by reference.
async::Future<void> UserDialog::show(Gtk::Widget& context, std::shared_ptr<matrix::Client> client,
                                     matrix::Profile profile, UserDialogController::Hooks hooks) {
  auto l10n = l10n::L10n::of(context);
  co_await showScaffoldDialog<bool>(context, [&](DialogCloser<bool> closer) {
    // Replaces a close hook given by the caller. The dialog has no result, so the closer's bool is
    // never given.
    hooks.close = [closer] { closer.close(std::nullopt); };
    // The profile and the hooks are moved out, so the builder can run only once.
    return makeUserDialogContent(
        std::make_unique<UserDialogController>(client, std::move(profile), l10n, std::move(hooks)));
  });
}

}  // namespace tandrel::app
