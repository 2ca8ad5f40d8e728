/*
 * Draws the screens of a key verification and opens them as a dialog. show() builds the controller
 * and hands it to KeyVerificationContent, which owns it and holds one stack page for each body.
 * When the controller signals a change, update() fetches a fresh screen, fills the labels, picks
 * the page and rebuilds buttons or emoji only if they differ from what was last drawn. Clicks go
 * back through press(), and the controller's close callback ends the dialog with its result. The
 * locale list and the emoji table that the controller needs are also supplied here.
 */
#include "app/pages/key_verification/key_verification_dialog.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/utils/markup_escape.hpp"
#include "app/utils/resources.hpp"
#include "app/widgets/adaptive_dialogs/show_scaffold_dialog.hpp"
#include "app/widgets/avatar.hpp"
#include "app/widgets/widget_page_dialogs.hpp"
#include "engine/view_context.hpp"
#include "l10n/l10n.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {
namespace {

using Body = KeyVerificationController::Body;

// Gives the key of a body's page in the stack. Pages are added and selected through this same
// function, so a new body needs a case here and a page in the constructor. The return after the
// switch covers values outside the enum.
const char* bodyName(Body body) {
  switch (body) {
    case Body::waitingAccept: return "waitingAccept";
    case Body::askAccept: return "askAccept";
    case Body::askSSSS: return "askSSSS";
    case Body::emoji: return "emoji";
    case Body::numbers: return "numbers";
    case Body::waitingSas: return "waitingSas";
    case Body::done: return "done";
    case Body::error: return "error";
  }
  return "waitingAccept";
}

// Makes a managed label that wraps at about 30 characters, so that a long sentence grows in height
// and not in width.
Gtk::Label* centred(const std::string& css = "") {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_line_wrap(true);
  label->set_justify(Gtk::JUSTIFY_CENTER);
  label->set_max_width_chars(30);
  if (!css.empty()) label->get_style_context()->add_class(css);
  return label;
}

Gtk::Box* vertical(int spacing = 16) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, spacing);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_CENTER);
  return box;
}

// Owns the controller and keeps the widgets that change as members. The pages are built once in
// the constructor, and afterwards only update() and fillEmoji() alter them.
class KeyVerificationContent : public Gtk::Box {
 public:
  KeyVerificationContent(Gtk::Widget& context, std::unique_ptr<KeyVerificationController> controller)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), controller_(std::move(controller)) {
    // Its texts and theme are those of the window it opens over.
    engine::setContextParent(*this, context);
    get_style_context()->add_class("key-verification-dialog");
    set_margin_start(24);
    set_margin_end(24);
    set_margin_top(24);
    set_margin_bottom(16);
    // Dialogs set on the controller beforehand are kept. Otherwise the loading indicator and the
    // wrong-key alert of checkInput() open over this widget.
    if (!controller_->hasDialogs()) controller_->setDialogs(std::make_shared<WidgetPageDialogs>(*this));
    // Relies on the context parent set above, since the box is not in a window yet.
    const auto l10n = l10n::L10n::of(*this);

    title_->get_style_context()->add_class("title-3");
    title_->set_line_wrap(true);
    title_->set_justify(Gtk::JUSTIFY_CENTER);
    pack_start(*title_, false, false);

    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    // With no horizontal scrolling the pages must fit the width; a page taller than the area
    // scrolls vertically.
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll->set_size_request(256, 256);
    scroll->add(*bodies_);
    pack_start(*scroll, true, true);

    // Waiting for the partner to accept: the avatar under a spinner.
    auto* waiting = vertical();
    auto* overlay = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    overlay->pack_start(*smallAvatar_, false, false);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    spinner->set_size_request(50, 50);
    overlay->pack_start(*spinner, false, false);
    waiting->pack_start(*overlay, false, false);
    waiting->pack_start(*waitingText_, false, false);
    bodies_->add(*waiting, bodyName(Body::waitingAccept));

    auto* ask = vertical();
    ask->pack_start(*largeAvatar_, false, false);
    ask->pack_start(*askText_, false, false);
    bodies_->add(*ask, bodyName(Body::askAccept));

    auto* ssss = vertical(10);
    ssssText_->get_style_context()->add_class("title-4");
    ssss->pack_start(*ssssText_, false, false);
    // The typed passphrase or key is shown as placeholder characters, while get_text() still
    // returns the real text.
    field_->set_visibility(false);
    field_->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
    field_->set_placeholder_text(std::string(l10n->passphraseOrKey()));
    field_->get_accessible()->set_name(std::string(l10n->passphraseOrKey()));
    // Enter takes the same path as the submit button, whose press() also ends in checkInput().
    field_->signal_activate().connect([this] { controller_->checkInput(field_->get_text()); });
    ssss->pack_start(*field_, false, false);
    bodies_->add(*ssss, bodyName(Body::askSSSS));

    emojiBox_->set_selection_mode(Gtk::SELECTION_NONE);
    emojiBox_->set_homogeneous(false);
    emojiBox_->set_column_spacing(5);
    emojiBox_->set_row_spacing(10);
    emojiBox_->set_halign(Gtk::ALIGN_CENTER);
    emojiBox_->set_valign(Gtk::ALIGN_CENTER);
    // One line that wraps.
    emojiBox_->set_min_children_per_line(4);
    // Seven emoji take one row when there is width for it; at the minimum of four in a row they
    // wrap into four and three.
    emojiBox_->set_max_children_per_line(7);
    bodies_->add(*emojiBox_, bodyName(Body::emoji));

    numbers_->get_style_context()->add_class("title-1");
    numbers_->set_selectable(true);
    bodies_->add(*numbers_, bodyName(Body::numbers));

    auto* waitingSas = vertical();
    auto* sasSpinner = Gtk::make_managed<Gtk::Spinner>();
    sasSpinner->start();
    sasSpinner->set_size_request(32, 32);
    waitingSas->pack_start(*sasSpinner, false, false);
    waitingSas->pack_start(*waitingSasText_, false, false);
    bodies_->add(*waitingSas, bodyName(Body::waitingSas));

    auto* done = vertical();
    auto* badge = Gtk::make_managed<Gtk::Image>();
    badge->set_from_icon_name("emblem-ok-symbolic", Gtk::ICON_SIZE_DIALOG);
    badge->set_pixel_size(128);
    badge->set_margin_top(16);
    badge->set_margin_bottom(16);
    badge->get_style_context()->add_class("success");
    // The badge is an image without text, so it gets a name for screen readers.
    badge->get_accessible()->set_name(std::string(l10n->verifySuccess()));
    done->pack_start(*badge, false, false);
    bodies_->add(*done, bodyName(Body::done));

    auto* error = vertical();
    auto* cancelled = Gtk::make_managed<Gtk::Image>();
    cancelled->set_from_icon_name("process-stop-symbolic", Gtk::ICON_SIZE_DIALOG);
    cancelled->set_pixel_size(64);
    cancelled->get_style_context()->add_class("error");
    error->pack_start(*cancelled, false, false);
    error->pack_start(*errorText_, false, false);
    bodies_->add(*error, bodyName(Body::error));

    buttons_->set_halign(Gtk::ALIGN_END);
    pack_start(*buttons_, false, false);

    smallAvatar_->set_halign(Gtk::ALIGN_CENTER);
    largeAvatar_->set_halign(Gtk::ALIGN_CENTER);
    // The box is a sigc::trackable, so this connection ends by itself when the box is destroyed.
    controller_->signal_changed().connect(sigc::mem_fun(*this, &KeyVerificationContent::update));
    update();
  }

 private:
  // Brings the widgets in line with the controller. It runs on each change signal, also when
  // nothing visible changed, so the costly or focus-moving parts compare with what was drawn last
  // before they act.
  void update() {
    const auto screen = controller_->screen();
    title_->set_text(screen.title);
    title_->set_visible(!screen.title.empty());
    const auto name = controller_->partnerName();
    std::optional<matrix::Uri> avatar;
    if (auto url = controller_->partnerAvatarUrl()) avatar = matrix::Uri::tryParse(*url);
    if (name != shownName_) {
      shownName_ = name;
      smallAvatar_->set({.mxcContent = avatar, .name = name, .size = 48});
      largeAvatar_->set({.mxcContent = avatar, .name = name, .size = 96});
    }
    // Each page has its own label, so the screen's text goes to the label of the current body and
    // the others are emptied. The emoji and done pages show no text from here.
    waitingText_->set_text(screen.body == Body::waitingAccept ? screen.text : "");
    askText_->set_text(screen.body == Body::askAccept ? screen.text : "");
    ssssText_->set_text(screen.body == Body::askSSSS ? screen.text : "");
    numbers_->set_text(screen.body == Body::numbers ? screen.text : "");
    waitingSasText_->set_text(screen.body == Body::waitingSas ? screen.text : "");
    errorText_->set_text(screen.body == Body::error ? screen.text : "");
    if (screen.body == Body::emoji) fillEmoji();
    bodies_->set_visible_child(bodyName(screen.body));

    // The buttons of the state; made again only when they differ.
    std::vector<std::string> labels;
    for (const auto& button : screen.buttons) labels.push_back(button.label);
    // Rebuilding on each update would pull the focus back to the last button. Only labels are
    // compared, so two screens with equal labels must also have equal actions: done and error both
    // have just the close button, and one can take over the other's.
    if (labels != shownButtons_) {
      shownButtons_ = labels;
      for (auto* child : buttons_->get_children()) buttons_->remove(*child);
      for (const auto& button : screen.buttons) {
        auto* widget = Gtk::make_managed<Gtk::Button>(button.label);
        widget->get_accessible()->set_name(button.label);
        if (button.isDestructive) widget->get_style_context()->add_class("destructive-action");
        // Copied by value for the handler, because button refers into the local screen, which is
        // gone by the time of a click.
        const auto action = button.action;
        // The field's text goes along with each action, but press() uses it only for submit.
        widget->signal_clicked().connect([this, action] { controller_->press(action, field_->get_text()); });
        buttons_->pack_start(*widget, false, false);
      }
      buttons_->show_all();
      if (!screen.buttons.empty()) {
        // The last button gets the focus, for example accept or theyMatch, so that Enter confirms.
        if (auto children = buttons_->get_children(); !children.empty()) children.back()->grab_focus();
      }
    }
    // Comes after the buttons are built, because building them moves the focus to the skip button;
    // here the user is expected to type.
    if (screen.body == Body::askSSSS) field_->grab_focus();
  }

  void fillEmoji() {
    const auto emojis = controller_->emojis();
    std::vector<std::string> names;
    // The key joins glyph and name, so the cells are rebuilt when the table arrives and a name
    // changes from "Dog" to "Chien" under the same glyph.
    for (const auto& emoji : emojis) names.push_back(emoji.emoji + emoji.name);
    if (names == shownEmoji_) return;
    shownEmoji_ = names;
    // get_children() returns a separate list, so removing cells while walking it is fine.
    for (auto* child : emojiBox_->get_children()) emojiBox_->remove(*child);
    for (const auto& emoji : emojis) {
      auto* cell = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
      cell->set_margin_start(4);
      cell->set_margin_end(4);
      // Pango counts 1024 units to a point, so 37.5 points are 38400. The emoji is escaped because
      // set_markup() parses its string; the name below goes into a plain label and needs no
      // escaping.
      auto* glyph = Gtk::make_managed<Gtk::Label>();
      // 50 pixels: 37.5 points, in Pango's units.
      glyph->set_markup("<span size=\"38400\">" + escapeMarkup(emoji.emoji) + "</span>");
      auto* label = Gtk::make_managed<Gtk::Label>(emoji.name);
      label->get_style_context()->add_class("caption");
      cell->pack_start(*glyph, false, false);
      cell->pack_start(*label, false, false);
      // Names the whole cell for screen readers by the word that the two sides compare.
      cell->get_accessible()->set_name(emoji.name);
      emojiBox_->add(*cell);
    }
    emojiBox_->show_all();
  }

  // Destroying the content destroys the controller too, and its destructor cancels a verification
  // that has not ended.
  std::unique_ptr<KeyVerificationController> controller_;
  // These pointers do not own their widgets. The widgets are managed and are packed into this box
  // or its pages in the constructor, so they live as long as their containers do.
  Gtk::Label* title_ = Gtk::make_managed<Gtk::Label>();
  Gtk::Stack* bodies_ = Gtk::make_managed<Gtk::Stack>();
  // The sizes 48 and 96 are repeated in update(), which sets the avatars again with name and
  // picture; change them together.
  Avatar* smallAvatar_ = Gtk::make_managed<Avatar>(AvatarOptions{.size = 48});
  Avatar* largeAvatar_ = Gtk::make_managed<Avatar>(AvatarOptions{.size = 96});
  Gtk::Label* waitingText_ = centred();
  Gtk::Label* askText_ = centred();
  Gtk::Label* ssssText_ = centred();
  Gtk::Entry* field_ = Gtk::make_managed<Gtk::Entry>();
  Gtk::FlowBox* emojiBox_ = Gtk::make_managed<Gtk::FlowBox>();
  Gtk::Label* numbers_ = centred();
  Gtk::Label* waitingSasText_ = centred();
  Gtk::Label* errorText_ = centred();
  Gtk::Box* buttons_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  // What was drawn last: the partner's name, the button labels and the emoji keys. They start
  // empty, so the first real content differs and gets drawn.
  std::string shownName_;
  std::vector<std::string> shownButtons_;
  std::vector<std::string> shownEmoji_;
};

}  // namespace

// The content is managed, so the caller has to put it in a container, which then owns it and the
// controller inside it.
Gtk::Widget* KeyVerificationDialog::makeContent(Gtk::Widget& context,
                                                std::unique_ptr<KeyVerificationController> controller) {
  auto* content = Gtk::make_managed<KeyVerificationContent>(context, std::move(controller));
  content->show_all();
  return content;
}

// Turns the system's language list, most preferred first, into the tags that localizedEmojiName()
// searches for.
std::vector<std::string> KeyVerificationDialog::preferredLocales() {
  std::vector<std::string> locales;
  // GLib owns this array and ends it with a null pointer, so nothing is freed here.
  for (const auto* const* name = g_get_language_names(); *name; ++name) {
    std::string locale = *name;
    // These stand for no language; English is the controller's fallback anyway.
    if (locale == "C" || locale == "POSIX") continue;
    // Without the encoding or the modifier: "de_DE.UTF-8" is "de_DE".
    locale = locale.substr(0, locale.find_first_of(".@"));
    // Cutting the encoding makes doubles: "de_DE.UTF-8", "de_DE", "de.UTF-8", "de" shrink to
    // "de_DE", "de". The first place in the order is kept.
    if (std::find(locales.begin(), locales.end(), locale) == locales.end()) locales.push_back(locale);
  }
  return locales;
}

// Reads the table from the app's compiled-in resources. A failed lookup throws with GLib's
// message, and the controller then keeps showing English names.
async::Future<std::string> KeyVerificationDialog::loadEmojiTable() {
  // The lookup below searches registered resources only, so this has to come first.
  registerResources();
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data((std::string(kResourcePrefix) + "assets/sas-emoji.json").c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    // The message is copied before the error that holds it is freed.
    std::string message = error ? error->message : "no emoji table";
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The data belongs to bytes, so it is copied before the unref. The explicit size means that no
  // terminating zero is needed.
  std::string text(data, size);
  g_bytes_unref(bytes);
  co_return text;
}

// Resolves to true when the dialog is closed after a finished verification and to false after a
// rejection or an error.
async::Future<std::optional<bool>> KeyVerificationDialog::show(Gtk::Widget& context,
                                                               std::shared_ptr<Verification> verification,
                                                               std::shared_ptr<matrix::Client> client) {
  auto l10n = l10n::L10n::of(context);
  // The dialog is not dismissible, so it ends through the closer that the controller calls from
  // its reject and close actions.
  return presentDialog<bool>(
      context,
      [&](DialogCloser<bool> closer) {
        // The builder captures the parameters by reference and moves the verification and client
        // out of them, so it may run only once, and before show() returns. The closer is captured
        // by value because it is called much later.
        auto* content = makeContent(context, std::make_unique<KeyVerificationController>(KeyVerificationController::Options{
            .verification = std::move(verification),
            .client = std::move(client),
            .l10n = l10n,
            .preferredLocales = preferredLocales(),
            .loadEmojiTable = &KeyVerificationDialog::loadEmojiTable,
            .close = [closer](std::optional<bool> result) { closer.close(result); }}));
        return detail::makeAdaptiveWindow(context, *content, detail::SheetKind::bottomSheet);
      },
      {.dismissible = false});
}

}  // namespace tandrel::app
