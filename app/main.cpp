#include "app/main.hpp"

#include <glib.h>
#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "app/config/setting_keys.hpp"
#include "app/pages/bootstrap/bootstrap_page.hpp"
#include "app/pages/chat_list_pages.hpp"
#include "app/pages/key_verification/key_verification_dialog.hpp"
#include "app/utils/matrix_sdk_extensions/verification.hpp"
#include "matrix/encryption/key_verification.hpp"
#include "app/pages/sign_in_pages.hpp"
#include "app/utils/app_updater.hpp"
#include "app/utils/audio_player.hpp"
#include "app/utils/client_manager.hpp"
#include "app/utils/error_reporter.hpp"
#include "app/utils/link_handover.hpp"
#include "app/utils/local_notifications.hpp"
#include "app/utils/link_opening.hpp"
#include "app/utils/store_lock.hpp"
#include "app/utils/uia_request_manager.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/page_stack_view.hpp"
#include "app/widgets/quorvel_chat_app.hpp"
#include "app/widgets/theme_builder.hpp"
#include "app/widgets/widget_page_dialogs.hpp"
#include "engine/binding.hpp"
#include "l10n/desktop_locale.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {
namespace {

// Set once the Olm library is ready in this process.
bool olmReady = false;

// Ends this start: its window goes without a view.
void quitStart() {
  if (auto* application = g_application_get_default()) g_application_quit(application);
}

async::Future<void> startGui(std::vector<std::shared_ptr<matrix::Client>> clients,
                             std::shared_ptr<PreferencesStore> store, std::shared_ptr<const l10n::L10n> catalogue,
                             std::vector<std::string> args) {
  auto& binding = engine::Binding::ensureInitialized();
  // libmpv is linked: a player that cannot be set up ends start-up here,
  // before any view, and the failure reaches the error hook.
  AudioPlayer::ensureInitialized();

  // The first account's rooms and account data from its store; not its
  // first sync, nor the other accounts.
  const auto& first = clients.front();
  if (first->roomsLoaded) co_await *first->roomsLoaded;
  if (first->accountDataLoaded) co_await *first->accountDataLoaded;

  // Desktop notifications of every account, for the run; a click opens the
  // room in its account.
  static std::shared_ptr<LocalNotifications> notifications;
  notifications = std::make_shared<LocalNotifications>(LocalNotifications::Options{
      .activeRoomId = []() -> std::optional<std::string> {
        if (!QuorvelChatApp::running()) return std::nullopt;
        auto room = MatrixState::activeRoomIdOf(QuorvelChatApp::router().location());
        if (room) room = matrix::Uri::decodeComponent(*room);
        return room;
      },
      .openRoom =
          [](NotificationTarget target) {
            if (QuorvelChatApp::running()) QuorvelChatApp::router().go(notificationLocation(target));
          }});
  MatrixState::Handlers handlers;
  notifications->install(handlers);
  // Interactive-auth prompts of every account, over the main window.
  static std::shared_ptr<UiaRequestManager> uia;
  uia = std::make_shared<UiaRequestManager>(UiaRequestManager::Options{
      .dialogs = []() -> std::shared_ptr<PageDialogs> {
        auto* app = QuorvelChatApp::running();
        if (!app) return nullptr;
        return std::make_shared<WidgetPageDialogs>(app->rootView());
      },
      .l10n = catalogue,
      .launchUrl =
          [](const std::string& url) {
            if (auto* app = QuorvelChatApp::running()) openLink(app->rootView(), url);
          }});
  uia->install(handlers);
  // Incoming verifications open their dialog over the main window.
  handlers.showKeyVerification = [](std::shared_ptr<matrix::KeyVerification> verification) -> async::Future<void> {
    auto* app = QuorvelChatApp::running();
    if (!app) co_return;
    auto& state = app->state();
    const auto index = state.getClientIndexByMatrixId(verification->ownUserId());
    auto client = index >= 0 ? state.clients()[static_cast<std::size_t>(index)] : nullptr;
    co_await KeyVerificationDialog::show(app->rootView(), verificationOf(std::move(verification)), std::move(client));
  };
  auto state = std::make_shared<MatrixState>(std::move(clients), std::move(store), std::move(handlers));
  notifications->setClients([weak = std::weak_ptr<MatrixState>(state)] {
    auto state = weak.lock();
    return state ? state->clients() : std::vector<std::shared_ptr<matrix::Client>>{};
  });
  registerSignInPages();
  registerChatListPages();
  registerBootstrapPage();
  auto* root = Gtk::make_managed<ThemeBuilder>([state](ThemeBuilder&, ThemeMode, std::optional<Color>) {
    return Gtk::make_managed<QuorvelChatApp>(state);
  });
  l10n::L10n::install(*root, std::move(catalogue));
  binding.runApp(root);

  // Later starts hand their links to this window; this start's own link
  // opens now.
  static std::shared_ptr<void> serving;
  serving = LinkHandover::serve([](std::vector<std::string> arguments) {
    if (auto* running = QuorvelChatApp::running()) running->openHandedOver(arguments);
  });
  if (auto* app = QuorvelChatApp::running()) app->start(QuorvelChatApp::linkOf(args));
  AppUpdater::instance().start([]() -> Gtk::Widget* { return QuorvelChatApp::running(); });
}

}  // namespace

async::Future<void> main(std::vector<std::string> args) {
  // Seen only with G_MESSAGES_DEBUG=TandrelChat: shows what the launcher
  // handed over.
  g_log("TandrelChat", G_LOG_LEVEL_DEBUG, "Entry arguments: %s",
        nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());

  UncaughtErrors::install();
  UncaughtErrors::setHandler([](std::exception_ptr error) { ErrorReporter::onUncaughtError(std::move(error)); });
  engine::Binding::ensureInitialized();
  auto store = co_await AppSettings::init();
  auto& logs = matrix::Logs::instance();
  const auto applicationName = AppSettings::applicationName.value();
  logs.i("Welcome to " + applicationName + " <3");
  matrix::Logs::benchmarksEnabled = AppSettings::benchmarksInLogs.value();

  // Every text of the view comes from the catalogue of the desktop's locale.
  const auto locale = l10n::desktopLocale();
  auto catalogue = co_await l10n::lookupL10n(locale);
  logs.i("Locale: " + locale.toString() + " (catalogue " + catalogue->canonicalLocale() + ")");

  if (!olmReady) {
    matrix::olm::initOlmLibrary();
    olmReady = true;
  }

  std::vector<std::shared_ptr<matrix::Client>> clients;
  bool heldElsewhere = false;
  try {
    clients = co_await ClientManager::getClients(store);
  } catch (const StoreHeldElsewhereError& e) {
    logs.i(std::string(e.what()) + ": handing the command line over");
    heldElsewhere = true;
  }
  if (heldElsewhere) {
    // The holder opens the link in its window; this start ends.
    if (!co_await LinkHandover::handOver(args)) logs.e("The process that holds the accounts does not answer");
    quitStart();
    co_return;
  }
  logs.i(applicationName + " started in foreground mode. Rendering GUI...");
  co_await startGui(std::move(clients), std::move(store), std::move(catalogue), std::move(args));
}

}  // namespace tandrel::app

namespace {

// The engine starts the application through the entry point named here as
// the application library is loaded.
[[maybe_unused]] const bool kEntryPointNamed = [] {
  tandrel::engine::Binding::setEntryPoint(&tandrel::app::main);
  return true;
}();

}  // namespace
