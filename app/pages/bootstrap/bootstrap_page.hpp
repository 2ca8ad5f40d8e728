#pragma once

// The chat-backup page on "/backup": one of four screens drawn from its view
// model inside the sign-in pages' frame (loading; restore with the other
// devices and the key field; a new passphrase with its five rules; the new
// recovery key to keep). Its header has a close button while there is no
// recovery key, and the continue button once there is one.
//
//   auto page = std::make_shared<BootstrapPage>(context, client, reset, go);

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>
#include <gtkmm/textview.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pages/bootstrap/bootstrap_view_model.hpp"
#include "app/widgets/page.hpp"

namespace tandrel::app {

class LoginScaffold;
class RevealButton;

// A verification of the restore screen that reaches the comparison opens
// the key-verification dialog over the page.
class BootstrapPage : public Page<BootstrapViewModel> {
 public:
  BootstrapPage(Gtk::Widget& context, std::unique_ptr<BootstrapViewModel> model);
  BootstrapPage(Gtk::Widget& context, BootstrapViewModel::Options options);

  // The "reset" query value: exactly "true", else false.
  static bool resetOf(const std::optional<std::string>& query) { return query == "true"; }

  void pageShown() override;
  void pageHidden() override;

 private:
  void update() override;
  void updatePassphrase();
  void updateRestore();
  void updateStore();
  Gtk::Widget* buildPassphrase(const l10n::L10n& l10n);
  Gtk::Widget* buildRestore(const l10n::L10n& l10n);
  Gtk::Widget* buildStore(const l10n::L10n& l10n);

  LoginScaffold* scaffold_ = nullptr;
  Gtk::Button* close_ = nullptr;
  Gtk::Button* continue_ = nullptr;
  Gtk::Stack* screens_ = nullptr;

  // New passphrase.
  Gtk::Entry* passphrase_ = nullptr;
  RevealButton* passphraseReveal_ = nullptr;
  Gtk::Entry* repeat_ = nullptr;
  Gtk::Button* passphraseContinue_ = nullptr;
  Gtk::Stack* passphraseContinueContent_ = nullptr;
  Gtk::Button* skip_ = nullptr;
  struct CheckRow {
    Gtk::Image* icon;
    bool BootstrapViewModel::State::*flag;
  };
  std::vector<CheckRow> checks_;

  // Restore.
  Gtk::Label* restoreDescription_ = nullptr;
  Gtk::Box* verificationBox_ = nullptr;
  Gtk::Button* retry_ = nullptr;
  Gtk::Spinner* verificationSpinner_ = nullptr;
  Gtk::Label* verificationStatus_ = nullptr;
  Gtk::ListBox* devices_ = nullptr;
  std::size_t shownDevices_ = static_cast<std::size_t>(-1);
  Gtk::Entry* key_ = nullptr;
  RevealButton* keyReveal_ = nullptr;
  Gtk::Label* keyError_ = nullptr;
  Gtk::Stack* keyAction_ = nullptr;
  Gtk::Button* keyButton_ = nullptr;
  std::shared_ptr<Verification> comparing_;

  // Store the recovery key.
  Gtk::TextView* recoveryKey_ = nullptr;
  Gtk::CheckButton* saveAsFile_ = nullptr;
  Gtk::CheckButton* storeSecurely_ = nullptr;

  bool updating_ = false;
  bool leaving_ = false;
};

// The page of the "/backup" route, before the root view is made.
void registerBootstrapPage();

}  // namespace tandrel::app
