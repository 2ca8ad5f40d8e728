// A window that opens the key-verification dialog for a verification at its
// emoji comparison and shows how the dialog ended in its "result" label, for
// the accessibility test script to click through. The partner's answer comes
// a moment after this side accepts, as it would over the network.

#include <glib.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>

#include "app/pages/key_verification/key_verification_dialog.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/page.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/utils/async/async.hpp"
#include "tests/support/crypto_setup_stand_in.hpp"

namespace tandrel::app {
namespace {

class DemoPage : public PageView {
 public:
  DemoPage() {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    result_->set_name("result");
    column->pack_start(*result_);
    auto* verify = Gtk::make_managed<Gtk::Button>("Verify");
    verify->signal_clicked().connect([this] { open(); });
    column->pack_start(*verify);
    add(*column);
    show_all();
  }

 private:
  void open() {
    auto verification = std::make_shared<testing::VerificationStandIn>("@bob:localhost");
    verification->emojis = {{0, "🐶", "Dog"},      {14, "🦋", "Butterfly"}, {22, "🔥", "Fire"}, {29, "❤️", "Heart"},
                            {41, "💡", "Light Bulb"}, {54, "🚀", "Rocket"},    {63, "📌", "Pin"}};
    verification->setState(VerificationState::askSas);
    std::weak_ptr<testing::VerificationStandIn> weak = verification;
    verification->onUpdate = [this, weak] {
      auto verification = weak.lock();
      if (!verification || verification->state() != VerificationState::waitingSas) return;
      // The partner's MAC arrives.
      timer_ = async::Timer(std::chrono::milliseconds(500), [weak] {
        if (auto verification = weak.lock()) verification->setState(VerificationState::done);
      });
    };
    result_->set_text("open");
    spawn([this, verification]() -> async::Future<void> {
      auto result = co_await KeyVerificationDialog::show(*this, verification, nullptr);
      result_->set_text(!result ? "none" : *result ? "verified" : "failed");
    });
  }

  Gtk::Label* result_ = Gtk::make_managed<Gtk::Label>("none");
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
  Gtk::Window window;
  window.set_title("Verification demo");
  window.set_default_size(600, 500);
  window.move(660, 480);
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  window.add(*Gtk::make_managed<app::DemoPage>());
  return application->run(window);
}
