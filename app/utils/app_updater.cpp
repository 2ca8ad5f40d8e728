/*
 * Reads a release feed, then the build description among its assets, and yields an update only
 * when that build is above the installed one. Timers and the return to the foreground lead to
 * automaticCheck(), which publishes through offered; checkManually() answers in snack bars and a
 * dialog instead. Both go through checkAndLog(), which turns an exception into a failed Outcome,
 * so "no update" and "could not tell" stay apart. Either way an accepted update ends in install().
 */
#include "app/utils/app_updater.hpp"

#include <gio/gio.h>
#include <gtkmm/widget.h>

#include <cctype>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/config/app_config.hpp"
#include "app/config/setting_keys.hpp"
#include "app/utils/app_lifecycle.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;
using nlohmann::json;

std::int64_t installedBuild() {
  const std::string text = TANDREL_BUILD_NUMBER;
  // Eighteen digits always fit in 64 bits, so stoll cannot overflow. Text that is no plain number
  // gives 0, below any positive build of the feed.
  if (text.empty() || text.size() > 18) return 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  return std::stoll(text);
}

// A number is taken as its JSON text, so a version of 42 reads "42"; a string comes without its
// quotes.
std::string textOf(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

async::Future<matrix::HttpResponse> fetch(matrix::HttpClient& http, std::string url) {
  // The limit holds for each request: a check that makes two may wait up to 40 s.
  co_return co_await async::timeout(http.get(std::move(url)), AppUpdater::kRequestTimeout);
}

void failOnStatus(const matrix::HttpResponse& response) {
  if (response.statusCode != 200) throw std::runtime_error("Hollex answered " + std::to_string(response.statusCode));
}

}  // namespace

AppUpdater& AppUpdater::instance() {
  static auto* updater = new AppUpdater(
      {.feedUrl = std::string(AppConfig::updateServer) + "/api/v1/repos/" + std::string(AppConfig::updateRepository) +
                  "/releases/latest",
       .installedBuild = installedBuild()});
  return *updater;
}

AppUpdater::AppUpdater(Options options) : options_(std::move(options)) {}

bool AppUpdater::isReleasePage(const std::string& address) {
  const auto uri = matrix::Uri::tryParse(address);
  if (!uri || uri->host().empty()) return false;
  std::string scheme = uri->scheme();
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

async::Future<std::optional<AppUpdate>> AppUpdater::check() {
  return scope_.run([this]() -> async::Future<std::optional<AppUpdate>> {
    matrix::SoupHttpClient http;
    const auto feed = co_await fetch(http, options_.feedUrl);
    // Taken before failOnStatus(), so a feed without a release means no update. A 404 for the
    // description further down is a failure.
    if (feed.statusCode == 404) co_return std::nullopt;
    failOnStatus(feed);
    const auto release = json::parse(feed.bodyText());
    std::map<std::string, std::string> assets;
    for (const auto& asset : release.at("assets")) {
      assets[textOf(asset.at("name"))] = textOf(asset.at("browser_download_url"));
    }
    const auto description = assets.find("linux.json");
    if (description == assets.end()) co_return std::nullopt;
    const auto answer = co_await fetch(http, description->second);
    failOnStatus(answer);
    const auto build = json::parse(answer.bodyText());
    // The description must name a file of this same release; otherwise nothing is offered.
    const auto file = assets.find(textOf(build.at("file")));
    if (file == assets.end()) co_return std::nullopt;
    matrix::Uri::parse(file->second);
    if (!build.at("build").is_number()) throw std::runtime_error("The build description's build is no number");
    if (build.contains("size") && !build["size"].is_number()) {
      throw std::runtime_error("The build description's size is no number");
    }
    AppUpdate update{.version = textOf(build.at("version")), .build = build["build"].get<std::int64_t>()};
    if (release.contains("html_url") && !release["html_url"].is_null()) update.htmlUrl = textOf(release["html_url"]);
    // With build 120 installed, 120 gives none and 121 is offered.
    if (update.build <= options_.installedBuild) co_return std::nullopt;
    co_return update;
  });
}

async::Future<AppUpdater::Outcome> AppUpdater::checkAndLog() {
  std::exception_ptr failure;
  try {
    co_return Outcome{co_await check(), false};
  } catch (...) {
    failure = std::current_exception();
  }
  Logs::instance().w("Unable to look for updates", UncaughtErrors::describe(failure));
  co_return Outcome{std::nullopt, true};
}

async::Future<void> AppUpdater::automaticCheck() {
  return scope_.run([this]() -> async::Future<void> {
    if (running_ || !AppSettings::checkForUpdates.value()) co_return;
    running_ = true;
    // Clears running_ however the coroutine ends, by co_return or by exception; left set, it would
    // block every later automatic check.
    struct Done {
      bool& running;
      ~Done() { running = false; }
    } done{running_};
    // The timer does nothing when it fires; only isActive() is read. It starts before the request,
    // so a failed check holds off the next one on resume as well.
    coolDown_ = async::Timer(kCoolDown, [] {});
    auto [update, failed] = co_await checkAndLog();
    if (failed || !update) co_return;
    // A build offered at 10:00 and dismissed stays quiet at the 10:15 check and until 16:00, while
    // a different build is offered at once.
    if (lastOfferedBuild_ == update->build && reofferPause_.isActive()) co_return;
    lastOfferedBuild_ = update->build;
    reofferPause_ = async::Timer(kReofferPause, [] {});
    offered.set(std::move(update));
  });
}

void AppUpdater::start(std::function<Gtk::Widget*()> context) {
  if (started_) return;
  started_ = true;
  context_ = std::move(context);
  const auto run = [this] { scope_.spawn([this] { return automaticCheck(); }); };
  periodic_ = async::Timer::periodic(kPeriod, run);
  first_ = async::Timer(kFirstCheck, run);
  lifecycle_ = AppLifecycle::instance().signal_changed().connect([this, run](AppLifecycleState state) {
    if (state == AppLifecycleState::resumed && !coolDown_.isActive()) run();
  });
}

// Leaves the setting, running_ and both pauses alone, so it works with automatic checks turned off
// and does not delay them.
async::Future<void> AppUpdater::checkManually(UpdateCheckUi ui) {
  return scope_.run([this, ui]() -> async::Future<void> {
    const auto& l10n = *ui.l10n;
    ui.showSnackBar(std::string(l10n.checkingForUpdate()));
    const auto [update, failed] = co_await checkAndLog();
    ui.hideSnackBar();
    if (failed) {
      ui.showSnackBar(std::string(l10n.updateCheckFailed()));
      co_return;
    }
    if (!update) {
      ui.showSnackBar(std::string(l10n.appIsUpToDate()));
      co_return;
    }
    if (ui.mounted && !ui.mounted()) co_return;
    const auto answer = co_await ui.dialogs->confirm({.title = l10n.updateAvailable(update->version),
                                                      .okLabel = std::string(l10n.updateNow()),
                                                      .cancelLabel = std::string(l10n.updateLater())});
    // Asked again because the view may have gone while the dialog was open. An empty mounted
    // counts as shown.
    if (answer == OkCancelResult::ok && (!ui.mounted || ui.mounted())) install(*update);
  });
}

void AppUpdater::install(const AppUpdate& update) {
  if (!update.htmlUrl) return;
  // The feed is outside input: nothing but a web page is opened from it.
  if (!isReleasePage(*update.htmlUrl)) {
    Logs::instance().w("The release page is no web address and stays closed", *update.htmlUrl);
    return;
  }
  if (options_.launchUrl) {
    options_.launchUrl(*update.htmlUrl);
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(update.htmlUrl->c_str(), nullptr, &error)) {
    Logs::instance().w("Unable to open the release page", std::string(error ? error->message : ""));
    if (error) g_error_free(error);
  }
}

void AppUpdater::installOffered() {
  // Copied before the offer is cleared. The banner's offer goes even when no page is opened, which
  // happens when the context gives no widget or an unmapped one.
  auto update = offered.value();
  offered.set(std::nullopt);
  auto* context = context_ ? context_() : nullptr;
  if (update && (!context_ || (context && context->get_mapped()))) install(*update);
}

}  // namespace tandrel::app
