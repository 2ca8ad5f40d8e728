// A window whose account is Alice's device on the stateful homeserver. Its
// "Verify" button has Bob's device, a second client in this process, ask
// Alice's device for a verification; the request opens the key-verification
// dialog as the account state opens it for every incoming request, and the
// "result" label shows how the dialog ended. Bob takes his side of the
// comparison on his own a moment after he reaches it, and his labels show
// the emoji he compares and how his side ended, for the accessibility test
// script to hold against the dialog.

#include <glib.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>

#include "app/pages/key_verification/key_verification_dialog.hpp"
#include "app/utils/matrix_sdk_extensions/verification.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/page.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/encryption/key_verification.hpp"
#include "matrix/src/utils/async/async.hpp"
#include "tests/support/verification_peers.hpp"

namespace tandrel::app {
namespace {

using matrix::encryption::KeyVerification;

class DemoPage : public PageView {
 public:
  explicit DemoPage(testing::VerificationPeers& peers) : peers_(peers) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    result_->set_name("result");
    for (auto* label : {result_, partnerEmoji_, partnerEnd_}) column->pack_start(*label);
    auto* verify = Gtk::make_managed<Gtk::Button>("Verify");
    verify->signal_clicked().connect([this] { ask(); });
    column->pack_start(*verify);
    add(*column);
    show_all();
    requests_ = peers_.alice.client->keyVerificationRequestStream.stream().listen(
        [this](const std::shared_ptr<KeyVerification>& verification) { open(verification); });
  }

 private:
  void ask() {
    result_->set_text("asked");
    spawn([this]() -> async::Future<void> {
      auto devices = peers_.bob.devicesOf(peers_.alice);
      asked_ = co_await devices.at(0).startVerification();
      asked_->onUpdate = [this] { partnerMoved(); };
    });
  }

  // Bob compares the emoji he sees and confirms them a moment later.
  void partnerMoved() {
    const auto state = asked_->state();
    if (state == VerificationState::askSas && !confirming_) {
      confirming_ = true;
      std::string names;
      for (const auto& emoji : asked_->sasEmojis()) names += (names.empty() ? "" : ", ") + emoji.name();
      partnerEmoji_->set_text("Partner sees: " + names);
      timer_ = async::Timer(std::chrono::milliseconds(500), [this] { async::spawn(asked_->acceptSas()); });
    }
    if (state == VerificationState::done) partnerEnd_->set_text("Partner: verified");
    if (state == VerificationState::error) partnerEnd_->set_text("Partner: " + asked_->cancelCode().value_or("failed"));
  }

  void open(std::shared_ptr<KeyVerification> verification) {
    result_->set_text("open");
    spawn([this, verification]() -> async::Future<void> {
      auto result = co_await KeyVerificationDialog::show(*this, verificationOf(verification), peers_.alice.client);
      result_->set_text(!result ? "none" : *result ? "verified" : "failed");
    });
  }

  testing::VerificationPeers& peers_;
  Gtk::Label* result_ = Gtk::make_managed<Gtk::Label>("none");
  Gtk::Label* partnerEmoji_ = Gtk::make_managed<Gtk::Label>("Partner sees: nothing yet");
  Gtk::Label* partnerEnd_ = Gtk::make_managed<Gtk::Label>("Partner: waiting");
  async::StreamSubscription requests_;
  std::shared_ptr<KeyVerification> asked_;
  bool confirming_ = false;
  async::Timer timer_;
};

}  // namespace
}  // namespace tandrel::app

int main(int argc, char** argv) {
  using namespace tandrel;
  g_set_prgname("verification_demo");
  auto application = Gtk::Application::create(argc, argv, "net.vemko.tandrelchat.verificationdemo",
                                              Gio::APPLICATION_NON_UNIQUE);
  app::UncaughtErrors::install();
  tandrel::testing::VerificationPeers peers;
  Gtk::Window window;
  window.set_title("Verification demo");
  window.set_default_size(600, 500);
  window.move(660, 480);
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  window.add(*Gtk::make_managed<app::DemoPage>(peers));
  return application->run(window);
}
