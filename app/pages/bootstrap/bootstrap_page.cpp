/*
 * Builds the chat-backup page's widgets once and redraws them from the view model's state. The
 * constructor creates a stack of four screens, wires each control to a call on the controller,
 * then runs update(). update() picks the screen the model names, refreshes that screen alone and
 * shows it. Input goes the other way: a signal handler passes the new value to the controller, and
 * what the page shows is read back from the model at the next update. The updating_ flag separates
 * the two directions, so values written by a redraw are not taken for user input. At the end, the
 * page is registered as the factory for the backup route.
 */
#include "app/pages/bootstrap/bootstrap_page.hpp"

#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>

#include <utility>

#include "app/config/routes.hpp"
#include "app/pages/key_verification/key_verification_dialog.hpp"
#include "app/utils/account_environment.hpp"
#include "app/utils/date_time_extension.hpp"
#include "app/utils/error_reporter.hpp"
#include "app/utils/localized_exception_extension.hpp"
#include "app/utils/quorvel_share.hpp"
#include "app/widgets/login_scaffold.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/quorvel_chat_app.hpp"
#include "app/widgets/reveal_button.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {
namespace {

// The outer box of the restore, passphrase and store screens, so the three share one margin and
// one spacing.
Gtk::Box* column() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  box->set_margin_start(16);
  box->set_margin_end(16);
  box->set_margin_top(16);
  box->set_margin_bottom(16);
  return box;
}

// Horizontal scrolling is off, so the content has to fit the given width and its labels wrap;
// height beyond the window scrolls. A plain box cannot scroll by itself, and GTK puts a viewport
// around it in add().
Gtk::Widget* scrolling(Gtk::Widget& content) {
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(content);
  return scroll;
}

// Justification places the lines of a wrapped text relative to each other, while xalign places the
// whole block within the label, so centring needs both. The 40 characters limit the width the
// label asks for, which keeps a long sentence from asking for one very wide line.
Gtk::Label* wrapping(const std::string& text, bool centred = false) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_line_wrap(true);
  label->set_max_width_chars(40);
  label->set_justify(centred ? Gtk::JUSTIFY_CENTER : Gtk::JUSTIFY_LEFT);
  label->set_xalign(centred ? 0.5f : 0.0f);
  return label;
}

// Sets the masking character but leaves visibility alone: updatePassphrase() and updateRestore()
// set it from the model's obscureText. The hint is also the accessible name, because a placeholder
// disappears once text is entered.
Gtk::Entry* secretEntry(const std::string& hint) {
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_placeholder_text(hint);
  entry->set_invisible_char(U'•');
  entry->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  entry->get_accessible()->set_name(hint);
  return entry;
}

// Gives a widget a name for assistive technology. Spinners and icon-only buttons have no text of
// their own to be announced by.
void named(Gtk::Widget& widget, const std::string& name) { widget.get_accessible()->set_name(name); }

// The device's icon by its display name, as the device list shows it.
std::string deviceIcon(const std::optional<std::string>& name) {
  // GLib returns a newly allocated string, so it is copied into a std::string and then released
  // with g_free. A missing name becomes an empty string, which matches none of the words below and
  // ends as the computer icon.
  const auto lower = g_ascii_strdown(name.value_or("").c_str(), -1);
  const std::string text = lower;
  g_free(lower);
  // Phones are tested before browsers because a name can contain both kinds of word: "Chrome on
  // Android" matches "android" here and gets the phone icon, though "chrome" would match in the
  // next loop.
  for (const char* phone : {"android", "ios", "iphone", "ipad", "mobile"}) {
    if (text.find(phone) != std::string::npos) return "phone-symbolic";
  }
  for (const char* web : {"web", "firefox", "chrome", "safari"}) {
    if (text.find(web) != std::string::npos) return "web-browser-symbolic";
  }
  return "computer-symbolic";
}

}  // namespace

// Makes the view model from the options and delegates, so both ways of creating the page run the
// same building code.
BootstrapPage::BootstrapPage(Gtk::Widget& context, BootstrapViewModel::Options options)
    : BootstrapPage(context, std::make_unique<BootstrapViewModel>(std::move(options))) {}

// The order matters: all three build functions must have run before update(), which dereferences
// the widgets they store. The widgets are managed, so their GTK containers own them and the
// members are plain pointers.
BootstrapPage::BootstrapPage(Gtk::Widget& context, std::unique_ptr<BootstrapViewModel> model)
    : Page(context, std::move(model)) {
  const auto l10n = l10n::L10n::of(*this);

  screens_ = Gtk::make_managed<Gtk::Stack>();
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  spinner->set_size_request(32, 32);
  spinner->set_halign(Gtk::ALIGN_CENTER);
  spinner->set_valign(Gtk::ALIGN_CENTER);
  named(*spinner, std::string(l10n->loadingPleaseWait()));
  // The names given here are the keys update() passes to set_visible_child(); a renamed screen has
  // to change in both places.
  screens_->add(*spinner, "loading");
  screens_->add(*buildRestore(*l10n), "restore");
  screens_->add(*buildPassphrase(*l10n), "passphrase");
  screens_->add(*buildStore(*l10n), "store");

  scaffold_ = Gtk::make_managed<LoginScaffold>(*this, *screens_);
  close_ = Gtk::make_managed<Gtk::Button>();
  close_->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_->set_tooltip_text(std::string(l10n->close()));
  named(*close_, std::string(l10n->close()));
  close_->set_valign(Gtk::ALIGN_CENTER);
  close_->signal_clicked().connect([this] { controller().close(); });
  scaffold_->packStart(*close_);
  continue_ = Gtk::make_managed<Gtk::Button>(std::string(l10n->continueText()));
  continue_->get_style_context()->add_class("suggested-action");
  continue_->set_valign(Gtk::ALIGN_CENTER);
  continue_->signal_clicked().connect([this] { controller().continueToRooms(); });
  scaffold_->packEnd(*continue_);

  // The scaffold carries this page's title and its close and continue buttons, so the page's own
  // header bar is switched off.
  setHeaderBarShown(false);
  add(*scaffold_);
  // show_all() has to come before update(). It makes nearly every widget visible, including those
  // update() then hides for the current state, and a GTK stack switches only to a child that is
  // itself visible.
  scaffold_->show_all();
  update();
}

// Builds the screen for a new passphrase: two entries, a continue button, a skip button and the
// list of rules. It fills checks_, which updatePassphrase() walks to redraw the rule icons.
Gtk::Widget* BootstrapPage::buildPassphrase(const l10n::L10n& l10n) {
  auto* box = column();
  box->pack_start(*wrapping(std::string(l10n.newPassphraseDescription()), true), false, false);

  passphrase_ = secretEntry(std::string(l10n.newPassphrase()));
  // A crossed-out eye while hidden here, the other way round at the key.
  passphraseReveal_ = Gtk::make_managed<RevealButton>(std::string(l10n.showPassword()), RevealButton::kCrossedEye,
                                                      RevealButton::kOpenEye,
                                                      [this] { controller().toggleObscureText(); });
  passphrase_->signal_changed().connect([this] {
    // Text written by update() also emits this signal; without the test it would go back into the
    // model in the middle of a redraw.
    if (!updating_) controller().setPassphrase(passphrase_->get_text());
  });
  // Enter moves on to the second entry. repeat_ is created further down, which works because the
  // handler reads the member only when it runs.
  passphrase_->signal_activate().connect([this] { repeat_->grab_focus(); });
  box->pack_start(*passphraseReveal_->inside(*passphrase_, RevealButton::Side::end), false, false);

  repeat_ = secretEntry(std::string(l10n.repeatPassphrase()));
  repeat_->signal_changed().connect([this] {
    if (!updating_) controller().setRepeatPassphrase(repeat_->get_text());
  });
  // Enter does not pass through the continue button, so the button's insensitive state gives no
  // protection here and the condition is tested again.
  repeat_->signal_activate().connect([this] {
    if (controller().canContinueWithPassphrase()) controller().setOrSkipPassphrase(controller().passphrase());
  });
  box->pack_start(*repeat_, false, false);

  // The button holds a stack of its label and a spinner, so its content can change while work is
  // under way. A GTK stack by default sizes itself for its largest child, which keeps the button
  // from changing size.
  passphraseContinueContent_ = Gtk::make_managed<Gtk::Stack>();
  passphraseContinueContent_->add(*Gtk::make_managed<Gtk::Label>(std::string(l10n.continueText())), "label");
  auto* working = Gtk::make_managed<Gtk::Spinner>();
  working->start();
  passphraseContinueContent_->add(*working, "loading");
  passphraseContinue_ = Gtk::make_managed<Gtk::Button>();
  passphraseContinue_->add(*passphraseContinueContent_);
  // The button's child is a stack and not a plain label, so the accessible name is set explicitly
  // and stays the same while the spinner shows.
  named(*passphraseContinue_, std::string(l10n.continueText()));
  passphraseContinue_->get_style_context()->add_class("suggested-action");
  passphraseContinue_->get_style_context()->add_class("pill");
  passphraseContinue_->signal_clicked().connect(
      [this] { controller().setOrSkipPassphrase(controller().passphrase()); });
  box->pack_start(*passphraseContinue_, false, false);

  skip_ = Gtk::make_managed<Gtk::Button>(std::string(l10n.skip()));
  skip_->set_relief(Gtk::RELIEF_NONE);
  skip_->get_style_context()->add_class("destructive-action");
  skip_->set_halign(Gtk::ALIGN_CENTER);
  // An empty optional means that no passphrase is chosen; the continue button calls the same
  // controller method with the text.
  skip_->signal_clicked().connect([this] { controller().setOrSkipPassphrase(std::nullopt); });
  box->pack_start(*skip_, false, false);

  using S = BootstrapViewModel::State;
  // Each rule pairs its text with a pointer to the bool in the model's state that tells whether it
  // is met. Adding a rule takes one more line here plus its flag: the loops that build and redraw
  // the rows need no change.
  const std::pair<std::string_view, bool S::*> rules[] = {
      {l10n.passphrasesMatch(), &S::passphrasesMatch},
      {l10n.passphraseLengthRequirement(), &S::hasMinLength},
      {l10n.passphraseUpperAndLowerCaseRequirement(), &S::hasUpperAndLowerCase},
      {l10n.passphraseSpecialCharactersRequirement(), &S::hasSpecialCharacter},
      {l10n.passphraseNumberRequirement(), &S::hasNumber},
  };
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  for (const auto& [label, flag] : rules) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_pixel_size(20);
    auto* text = Gtk::make_managed<Gtk::Label>(std::string(label));
    text->set_xalign(0);
    text->set_line_wrap(true);
    text->get_style_context()->add_class("caption");
    row->pack_start(*icon, false, false);
    row->pack_start(*text, true, true);
    list->pack_start(*row, false, false);
    // Only the icon and the flag are kept, since the text of a rule does not change after this.
    checks_.push_back({icon, flag});
  }
  box->pack_start(*list, false, false);
  return scrolling(*box);
}

// Builds the screen that unlocks an existing backup, either through another device or with a typed
// key or a key file. The parts that depend on the state are stored in members, and updateRestore()
// shows, hides and fills them.
Gtk::Widget* BootstrapPage::buildRestore(const l10n::L10n& l10n) {
  auto* box = column();
  restoreDescription_ = wrapping(std::string(l10n.restoreBootstrapEmptyDevicesDescription()), true);
  restoreDescription_->set_margin_bottom(16);
  box->pack_start(*restoreDescription_, false, false);

  verificationBox_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  auto* status = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  retry_ = Gtk::make_managed<Gtk::Button>();
  retry_->set_image_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_BUTTON);
  retry_->set_tooltip_text(std::string(l10n.tryAgain()));
  named(*retry_, std::string(l10n.tryAgain()));
  retry_->set_valign(Gtk::ALIGN_CENTER);
  retry_->signal_clicked().connect([this] { controller().retryKeyVerification(); });
  verificationSpinner_ = Gtk::make_managed<Gtk::Spinner>();
  verificationSpinner_->start();
  // Starts empty; updateRestore() chooses the text once there is a verification.
  verificationStatus_ = wrapping("");
  status->pack_start(*retry_, false, false);
  status->pack_start(*verificationSpinner_, false, false);
  status->pack_start(*verificationStatus_, true, true);
  verificationBox_->pack_start(*status, false, false);

  devices_ = Gtk::make_managed<Gtk::ListBox>();
  devices_->set_selection_mode(Gtk::SELECTION_NONE);
  devices_->get_style_context()->add_class("content");
  auto* deviceScroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  deviceScroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // With the natural height propagated, the list is as tall as its rows up to 128 pixels and
  // scrolls beyond that, so many devices do not push the key field far down.
  deviceScroll->set_max_content_height(128);
  deviceScroll->set_propagate_natural_height(true);
  deviceScroll->add(*devices_);
  verificationBox_->pack_start(*deviceScroll, false, false);

  auto* separator = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* left = Gtk::make_managed<Gtk::Separator>();
  auto* right = Gtk::make_managed<Gtk::Separator>();
  left->set_valign(Gtk::ALIGN_CENTER);
  right->set_valign(Gtk::ALIGN_CENTER);
  separator->pack_start(*left, true, true);
  separator->pack_start(*Gtk::make_managed<Gtk::Label>(std::string(l10n.or_())), false, false);
  separator->pack_start(*right, true, true);
  verificationBox_->pack_start(*separator, false, false);
  box->pack_start(*verificationBox_, false, false);

  auto* field = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  key_ = secretEntry(std::string(l10n.passphraseOrKey()));
  // This toggles the same obscureText as the button on the passphrase screen, so both screens
  // share one hidden or shown state.
  keyReveal_ = Gtk::make_managed<RevealButton>(std::string(l10n.showPassword()), RevealButton::kOpenEye,
                                               RevealButton::kCrossedEye, [this] { controller().toggleObscureText(); });
  key_->signal_changed().connect([this] {
    if (!updating_) controller().setRecoveryKeyText(key_->get_text());
  });
  key_->signal_activate().connect([this] { controller().unlock(); });
  field->pack_start(*keyReveal_->inside(*key_, RevealButton::Side::start), true, true);
  keyAction_ = Gtk::make_managed<Gtk::Stack>();
  keyButton_ = Gtk::make_managed<Gtk::Button>();
  // One button has two actions: with something entered it unlocks, with an empty field it opens a
  // key file. updateRestore() picks the label from the same flag, so the two choices must stay in
  // step.
  keyButton_->signal_clicked().connect([this] {
    if (controller().state().passphraseOrRecoveryKeyEntered) {
      controller().unlock();
    } else {
      controller().openRecoveryKeyFile();
    }
  });
  keyAction_->add(*keyButton_, "button");
  auto* unlocking = Gtk::make_managed<Gtk::Spinner>();
  unlocking->start();
  unlocking->set_size_request(32, 32);
  keyAction_->add(*unlocking, "loading");
  field->pack_start(*keyAction_, false, false);
  box->pack_start(*field, false, false);
  keyError_ = wrapping("");
  // The line limit takes effect together with wrapping and ellipsizing: a long error message ends
  // in an ellipsis on its fourth line instead of stretching the screen.
  keyError_->set_lines(4);
  keyError_->set_ellipsize(Pango::ELLIPSIZE_END);
  keyError_->get_style_context()->add_class("error");
  // Keeps the constructor's show_all() from revealing an empty error line; updateRestore() sets
  // the visibility itself.
  keyError_->set_no_show_all(true);
  box->pack_start(*keyError_, false, false);

  auto* reset = Gtk::make_managed<Gtk::Button>(std::string(l10n.resetAccount()));
  reset->set_relief(Gtk::RELIEF_NONE);
  reset->get_style_context()->add_class("destructive-action");
  reset->set_halign(Gtk::ALIGN_CENTER);
  reset->signal_clicked().connect([this] { controller().confirmResetAccount(); });
  box->pack_start(*reset, false, false);
  return scrolling(*box);
}

// Builds the screen that presents the new recovery key, with a copy button and two check boxes for
// ways of keeping it.
Gtk::Widget* BootstrapPage::buildStore(const l10n::L10n& l10n) {
  auto* box = column();
  box->pack_start(*wrapping(std::string(l10n.storeRecoveryKeyDescription())), false, false);
  auto* field = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  recoveryKey_ = Gtk::make_managed<Gtk::TextView>();
  recoveryKey_->set_editable(false);
  // Breaks between words where possible and inside a word where one is too long for the line, so
  // the whole key stays in view. The text is read-only but can still be selected.
  recoveryKey_->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  recoveryKey_->set_monospace(true);
  recoveryKey_->set_top_margin(8);
  recoveryKey_->set_bottom_margin(8);
  recoveryKey_->set_left_margin(8);
  recoveryKey_->set_right_margin(8);
  recoveryKey_->get_style_context()->add_class("frame");
  named(*recoveryKey_, std::string(l10n.storeRecoveryKeyDescription()));
  field->pack_start(*recoveryKey_, true, true);
  auto* copy = Gtk::make_managed<Gtk::Button>();
  copy->set_image_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  copy->set_tooltip_text(std::string(l10n.copyToClipboard()));
  named(*copy, std::string(l10n.copyToClipboard()));
  copy->set_valign(Gtk::ALIGN_START);
  // The key is read at the click, not captured here, because this screen is built before the state
  // need hold a key.
  copy->signal_clicked().connect([this] {
    QuorvelShare::share(*this, controller().state().recoveryKey.value_or(""), true);
  });
  field->pack_start(*copy, false, false);
  box->pack_start(*field, false, false);
  saveAsFile_ = Gtk::make_managed<Gtk::CheckButton>(std::string(l10n.saveAsFile()));
  saveAsFile_->signal_toggled().connect([this] {
    if (!updating_) controller().toggleRecoveryKeyDownloaded(saveAsFile_->get_active());
  });
  box->pack_start(*saveAsFile_, false, false);
  storeSecurely_ = Gtk::make_managed<Gtk::CheckButton>(std::string(l10n.storeSecurlyOnThisDevice()));
  storeSecurely_->signal_toggled().connect([this] {
    if (!updating_) controller().toggleRecoveryKeyStoredInSecureStorage(storeSecurely_->get_active());
  });
  box->pack_start(*storeSecurely_, false, false);
  return scrolling(*box);
}

// Redraws the page from the model. It may run any number of times, so it writes plain state and
// keeps one-time actions behind their own markers, leaving_ here and comparing_ in
// updateRestore().
void BootstrapPage::update() {
  // Setting an entry's text or a check box emits its signal at once, inside the call. The flag
  // therefore has to stay set until the screen's update function has returned.
  updating_ = true;
  auto& model = controller();
  const auto title = model.title();
  setTitle(title);
  scaffold_->setTitle(title);
  // The two buttons exclude each other: as soon as a recovery key exists, close disappears and
  // continue takes its place. This follows the key itself and not the screen being shown.
  const bool hasKey = model.state().recoveryKey.has_value();
  close_->set_visible(!hasKey);
  continue_->set_visible(hasKey);
  // A screen is refreshed before it becomes visible, so it does not first appear with values from
  // an earlier state. Screens that are not chosen keep their old content until their turn comes.
  switch (model.screen()) {
    case BootstrapScreen::loading: screens_->set_visible_child("loading"); break;
    case BootstrapScreen::restore:
      updateRestore();
      screens_->set_visible_child("restore");
      break;
    case BootstrapScreen::newPassphrase:
      updatePassphrase();
      screens_->set_visible_child("passphrase");
      break;
    case BootstrapScreen::storeRecoveryKey:
      updateStore();
      screens_->set_visible_child("store");
      break;
  }
  updating_ = false;
  // shouldLeave() can stay true over several updates; leaving_ lets the first of them schedule the
  // move and stops the rest. The move is handed to afterFirstFrame and not made here, since
  // update() also runs inside the constructor.
  if (model.shouldLeave() && !leaving_) {
    leaving_ = true;
    afterFirstFrame(*this, [this] { controller().goToRoomsPageAfterSuccess(); });
    // Requests a redraw, so a frame follows even when nothing else on the page has changed.
    queue_draw();
  }
}

void BootstrapPage::updatePassphrase() {
  auto& model = controller();
  const auto& state = model.state();
  const bool loading = state.isLoading;
  // Text is written only where it differs. What the user has just typed is already equal to the
  // model's copy, so the cursor and selection stay where they are.
  if (passphrase_->get_text() != model.passphrase()) passphrase_->set_text(model.passphrase());
  if (repeat_->get_text() != model.repeatPassphrase()) repeat_->set_text(model.repeatPassphrase());
  for (auto* entry : {passphrase_, repeat_}) {
    entry->set_visibility(!state.obscureText);
    entry->set_editable(!loading);
  }
  passphraseReveal_->setShown(!state.obscureText);
  // The model alone decides whether the passphrase will do; the rule icons below only display its
  // flags.
  passphraseContinue_->set_sensitive(model.canContinueWithPassphrase());
  passphraseContinueContent_->set_visible_child(loading ? "loading" : "label");
  skip_->set_sensitive(!loading);
  for (const auto& check : checks_) {
    const bool met = state.*(check.flag);
    check.icon->set_from_icon_name(met ? "emblem-ok-symbolic" : "radio-symbolic", Gtk::ICON_SIZE_BUTTON);
    // A pixel size takes precedence over the named icon size, so the icon is drawn at 20 pixels.
    check.icon->set_pixel_size(20);
    auto style = check.icon->get_style_context();
    // The opposite class is removed each time; otherwise a rule that was first unmet and then met
    // would carry both colours' classes.
    if (met) {
      style->remove_class("error");
      style->add_class("success");
    } else {
      style->remove_class("success");
      style->add_class("error");
    }
  }
}

// Redraws the restore screen in three parts: the verification with another device, the device list
// and the key field. Without a verification, the plain description takes the place of the whole
// verification box, device list included.
void BootstrapPage::updateRestore() {
  auto& model = controller();
  const auto& state = model.state();
  const auto l10n = l10n::L10n::of(*this);
  const auto& verification = state.keyVerification;
  restoreDescription_->set_visible(!verification);
  verificationBox_->set_visible(verification != nullptr);
  if (verification) {
    matrix::Logs::instance().v("Key verification state:", std::to_string(static_cast<int>(verification->state())));
    // Either cause of failure swaps the spinner for the retry button; the two are not shown
    // together.
    const bool failed = verification->state() == VerificationState::error || state.noKeysTransmitted;
    retry_->set_visible(failed);
    retry_->set_sensitive(!state.isLoading);
    verificationSpinner_->set_visible(!failed);
    // The first match wins: while keys are awaited that text is shown, even if noKeysTransmitted
    // is set as well.
    verificationStatus_->set_text(std::string(state.waitingForKeys      ? l10n->waitingForKeys()
                                              : state.noKeysTransmitted ? l10n->noKeysTransmitted()
                                                                        : l10n->restoreBootstrapDevicesDescription()));
    // The comparison opens the dialog over the page, once per verification.
    if (verification->state() == VerificationState::askSas && comparing_ != verification) {
      // Remembered before the dialog is scheduled, so another update arriving in between finds the
      // same pointer and schedules nothing. The comparison is by object: a different verification
      // that reaches this state opens a dialog of its own.
      comparing_ = verification;
      afterFirstFrame(*this, [this, verification] {
        spawn([this, verification]() -> async::Future<void> {
          co_await KeyVerificationDialog::show(*this, verification, controller().client());
        });
      });
      queue_draw();
    }
  }
  const auto& devices = state.connectedDevices;
  // No list and an empty list both count as zero devices.
  const auto count = devices ? devices->size() : 0;
  // shownDevices_ starts at the largest size_t value, which no real count equals, so the first
  // pass always goes through here, even with zero devices. Later passes with the same count leave
  // the rows alone.
  if (count != shownDevices_) {
    shownDevices_ = count;
    // get_children() returns a separate vector, so removing rows does not disturb the loop. Its
    // elements are the list rows GTK wrapped around the boxes appended below.
    for (auto* row : devices_->get_children()) devices_->remove(*row);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& device = (*devices)[i];
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
      row->set_margin_start(12);
      row->set_margin_end(12);
      row->set_margin_top(6);
      row->set_margin_bottom(6);
      auto* icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name(deviceIcon(device.displayName), Gtk::ICON_SIZE_LARGE_TOOLBAR);
      row->pack_start(*icon, false, false);
      auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
      // A device without a display name is listed by its id, so a row is not left nameless.
      auto* name = Gtk::make_managed<Gtk::Label>(device.displayName.value_or(device.deviceId));
      name->set_xalign(0);
      name->set_ellipsize(Pango::ELLIPSIZE_END);
      // The time is rebuilt as a system-clock time in microseconds. The distance from the epoch is
      // kept and only the unit changes: 1.5 seconds becomes 1,500,000 microseconds, and anything
      // finer is cut off.
      const auto since = std::chrono::sys_time<std::chrono::microseconds>(
          std::chrono::duration_cast<std::chrono::microseconds>(device.lastActive.time_since_epoch()));
      auto* active = Gtk::make_managed<Gtk::Label>(l10n->lastActiveAgo(localizedTime(toLocalDateTime(since), *l10n)));
      active->set_xalign(0);
      active->get_style_context()->add_class("caption");
      active->get_style_context()->add_class("dim-label");
      texts->pack_start(*name, false, false);
      texts->pack_start(*active, false, false);
      row->pack_start(*texts, true, true);
      devices_->append(*row);
    }
    // GTK 3 creates widgets hidden, and the constructor's show_all() ran before later rows
    // existed, so new rows are shown here.
    devices_->show_all();
  }

  if (key_->get_text() != model.recoveryKeyText()) key_->set_text(model.recoveryKeyText());
  key_->set_visibility(!state.obscureText);
  key_->set_editable(!state.isLoading);
  keyReveal_->setShown(!state.obscureText);
  keyAction_->set_visible_child(state.isLoading ? "loading" : "button");
  const auto action = std::string(state.passphraseOrRecoveryKeyEntered ? l10n->unlock() : l10n->openFile());
  keyButton_->set_label(action);
  // The action changes with the field's content, so the accessible name is set again along with
  // the label.
  named(*keyButton_, action);
  // A null error hides the line and also empties it, so an old message does not remain in the
  // label.
  keyError_->set_visible(state.error != nullptr);
  keyError_->set_text(state.error ? toLocalizedString(state.error, *l10n) : "");
}

void BootstrapPage::updateStore() {
  const auto& state = controller().state();
  const auto key = state.recoveryKey.value_or("");
  // Setting a text buffer replaces its whole content and would drop a selection the user has made
  // in the key, so an unchanged key is left alone.
  if (recoveryKey_->get_buffer()->get_text() != key) recoveryKey_->get_buffer()->set_text(key);
  saveAsFile_->set_active(state.recoveryKeyDownloaded);
  storeSecurely_->set_active(state.recoveryKeyStoredInSecureStorage);
}

void BootstrapPage::pageShown() { scaffold_->setShown(true); }

void BootstrapPage::pageHidden() { scaffold_->setShown(false); }

// Registers a factory, and no page is made here. For each page it builds, the factory takes the
// current client from the context and gives that same client to both the crypto setup and the view
// model. The navigation callback looks up the router when it is called, so it holds no reference
// to it.
void registerBootstrapPage() {
  QuorvelChatApp::registerPage(RoutePage::backup, [](const RouterState& state, Gtk::Widget& context) {
    auto client = MatrixState::of(context).client();
    auto crypto = std::make_shared<ClientCryptoSetup>(client);
    return std::make_shared<BootstrapPage>(
        context, BootstrapViewModel::Options{
                     .client = client,
                     .crypto = std::move(crypto),
                     .keyring = AccountEnvironment::current().keyring,
                     .l10n = l10n::L10n::of(context),
                     .reset = BootstrapPage::resetOf(state.queryParameter("reset")),
                     .go = [](std::string location) { QuorvelChatApp::router().go(std::move(location)); },
                     .reportError =
                         [](std::string message, std::exception_ptr error) {
                           ErrorReporter(nullptr, std::move(message)).onErrorCallback(std::move(error));
                         }});
  });
}

}  // namespace tandrel::app
