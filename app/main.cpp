#include "app/main.hpp"

#include <glib.h>
#include <gtkmm/box.h>

#include <nlohmann/json.hpp>

#include "app/config/setting_keys.hpp"
#include "app/utils/audio_player.hpp"
#include "app/utils/error_reporter.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "app/widgets/theme_builder.hpp"
#include "engine/binding.hpp"
#include "l10n/desktop_locale.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {

async::Future<void> main(std::vector<std::string> args) {
  // Seen only with G_MESSAGES_DEBUG=TandrelChat: shows what the launcher
  // handed over.
  g_log("TandrelChat", G_LOG_LEVEL_DEBUG, "Entry arguments: %s",
        nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());

  UncaughtErrors::install();
  UncaughtErrors::setHandler([](std::exception_ptr error) { ErrorReporter::onUncaughtError(std::move(error)); });
  auto& binding = engine::Binding::ensureInitialized();
  co_await AppSettings::init();
  auto& logs = matrix::Logs::instance();
  logs.i("Welcome to " + AppSettings::applicationName.value() + " <3");
  matrix::Logs::benchmarksEnabled = AppSettings::benchmarksInLogs.value();

  // Every text of the view comes from the catalogue of the desktop's locale.
  const auto locale = l10n::desktopLocale();
  auto catalogue = co_await l10n::lookupL10n(locale);
  logs.i("Locale: " + locale.toString() + " (catalogue " + catalogue->canonicalLocale() + ")");

  // libmpv is linked: a player that cannot be set up ends start-up here,
  // before any view, and the failure reaches the error hook.
  AudioPlayer::ensureInitialized();

  // The root view, empty until the accounts and pages are built on it.
  auto* root = Gtk::make_managed<ThemeBuilder>([](ThemeBuilder&, ThemeMode, std::optional<Color>) {
    return Gtk::make_managed<SnackBarHost>(Gtk::make_managed<Gtk::Box>());
  });
  l10n::L10n::install(*root, std::move(catalogue));
  binding.runApp(root);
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
