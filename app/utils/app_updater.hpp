#pragma once

// The update check: a forge's latest-release answer whose assets include a
// "linux.json" description of the Linux build. A newer build is offered in
// the banner above every page (offered); the about dialog checks on demand.
// The program never downloads anything itself: installing opens the
// release page, and only an http or https one.
//
//   AppUpdater::instance().start([root] { return root; });   // at start-up
//   co_await AppUpdater::instance().checkManually(ui);       // "Check for update"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/matrix_state.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"

namespace Gtk {
class Widget;
}

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class PageDialogs;

struct AppUpdate {
  std::string version;
  std::int64_t build = 0;
  std::optional<std::string> htmlUrl;
  bool operator==(const AppUpdate&) const = default;
};

// What the on-demand check says, and where.
struct UpdateCheckUi {
  std::shared_ptr<PageDialogs> dialogs;
  std::shared_ptr<const l10n::L10n> l10n;
  std::function<void(const std::string&)> showSnackBar;
  std::function<void()> hideSnackBar;
  // Whether the view that asked is still shown.
  std::function<bool()> mounted;
};

class AppUpdater {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{20};
  static constexpr std::chrono::seconds kFirstCheck{20};
  static constexpr std::chrono::seconds kPeriod{900};
  static constexpr std::chrono::seconds kCoolDown{300};
  static constexpr std::chrono::hours kReofferPause{6};

  struct Options {
    // The release feed's address.
    std::string feedUrl;
    // The installed build; 0 when the build does not say.
    std::int64_t installedBuild = 0;
    // Opens an http(s) address in the browser; none: the desktop's handler.
    std::function<void(const std::string&)> launchUrl;
  };

  // The build's feed: "/api/v1/repos/<owner>/<repository>/releases/latest"
  // on the update server.
  static AppUpdater& instance();
  explicit AppUpdater(Options options);
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // The update the banner offers, or none.
  ValueNotifier<std::optional<AppUpdate>> offered;

  // The automatic checks, once per run: 20 s after start, every 15 minutes,
  // and when the app comes back to the front after the cool-down.
  void start(std::function<Gtk::Widget*()> context);
  // The newer release, or none. Fails on a status other than 200 and 404,
  // a network failure, a time-out or a malformed answer.
  async::Future<std::optional<AppUpdate>> check();
  // One automatic check: it only logs its failures.
  async::Future<void> automaticCheck();
  // "Check for update" of the about dialog, with its snack bars and dialog.
  async::Future<void> checkManually(UpdateCheckUi ui);
  // Opens the update's release page when it has an http(s) one.
  void install(const AppUpdate& update);
  void installOffered();
  void dismissOffered() { offered.set(std::nullopt); }

  // Whether the release page may be opened: http and https alone.
  static bool isReleasePage(const std::string& address);

 private:
  struct Outcome {
    std::optional<AppUpdate> update;
    bool failed = false;
  };
  // The check, its failure logged.
  async::Future<Outcome> checkAndLog();

  Options options_;
  std::function<Gtk::Widget*()> context_;
  bool started_ = false;
  bool running_ = false;
  std::optional<std::int64_t> lastOfferedBuild_;
  async::Timer periodic_;
  async::Timer first_;
  async::Timer coolDown_;
  async::Timer reofferPause_;
  sigc::connection lifecycle_;
  async::CancellationScope scope_;
};

}  // namespace tandrel::app
