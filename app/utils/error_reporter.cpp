/*
 * Turns a caught exception into a text, a hash key and a pre-filled issue address, and offers them
 * in a dialog with close, copy and report buttons. onUncaughtError checks the setting and the
 * stored keys, then hands over to onErrorCallback, which drops network failures, logs the rest and
 * queues showDialog as an idle callback. showDialog looks up the widget at that later moment,
 * because the view may be gone by then, and falls back to the default context. The report button
 * opens either an issue already filed or the new-issue page.
 */
#include "app/utils/error_reporter.hpp"

#include <glib.h>
#include <glibmm/error.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/config/app_config.hpp"
#include "app/config/setting_keys.hpp"
#include "app/utils/link_opening.hpp"
#include "app/utils/platform_infos.hpp"
#include "app/utils/stable_hash.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/adaptive_dialogs/alert_window.hpp"
#include "app/widgets/dialog_presenter.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/regex.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "matrix/src/utils/client_init_exception.hpp"

namespace tandrel::app {
namespace {

constexpr const char* kUncaughtMessage = "Uncaught error in the user interface";

// Created on first use and shared by setDefaultContext and showDialog; an empty function means
// there is no default view.
std::function<Gtk::Widget*()>& defaultContext() {
  static std::function<Gtk::Widget*()> context;
  return context;
}

// Percent-encodes whatever is not an unreserved character, non-ASCII bytes included: "a b&c"
// becomes "a%20b%26c", so a value cannot start a parameter of its own. GLib allocates the result,
// which is freed here.
std::string escapeQueryValue(const std::string& value) {
  gchar* escaped = g_uri_escape_string(value.c_str(), nullptr, FALSE);
  std::string text(escaped);
  g_free(escaped);
  return text;
}

// A widget that may go away before the dialog opens.
class WeakWidget {
 public:
  explicit WeakWidget(Gtk::Widget* widget) : cell_(std::make_shared<GtkWidget*>(widget ? widget->gobj() : nullptr)) {
    // The widget may outlive this object, so the callback gets a heap-allocated weak_ptr of its
    // own. gone() runs when the widget is disposed, clears the cell if somebody still holds it,
    // and deletes the weak_ptr either way.
    if (*cell_) g_object_weak_ref(G_OBJECT(*cell_), &WeakWidget::gone, new std::weak_ptr<GtkWidget*>(cell_));
  }
  Gtk::Widget* get() const { return *cell_ ? Glib::wrap(*cell_) : nullptr; }

 private:
  static void gone(gpointer data, GObject*) {
    auto* weak = static_cast<std::weak_ptr<GtkWidget*>*>(data);
    if (auto cell = weak->lock()) *cell = nullptr;
    delete weak;
  }
  std::shared_ptr<GtkWidget*> cell_;
};

async::CancellationScope& reportScope() {
  static auto* scope = new async::CancellationScope();
  return *scope;
}

// The address of an issue already filed for `key`, if the tracker finds one.
async::Future<std::optional<std::string>> findExistingIssue(std::string key) {
  try {
    matrix::SoupHttpClient http;
    const std::string query = "repo:" + std::string(AppConfig::issueRepository) + "+is:issue+" + key;
    auto response = co_await http.get(std::string(AppConfig::issueSearchApi) + "/search/issues?q=" + query);
    const auto body = nlohmann::json::parse(response.bodyText());
    // An empty `items` makes at(0) throw, so finding no issue ends in the catch below just like a
    // failed request or unreadable JSON: a warning and no address.
    const auto& first = body.at("items").at(0);
    co_return first.at("html_url").get<std::string>();
  } catch (...) {
    matrix::Logs::instance().w("Unable to search for existing issues on GitHub",
                               UncaughtErrors::describe(std::current_exception()));
  }
  co_return std::nullopt;
}

void showDialog(std::shared_ptr<WeakWidget> context, std::exception_ptr error, std::optional<std::string> stackTrace,
                std::string message) {
  Gtk::Widget* widget = context->get();
  if (!widget && defaultContext()) widget = defaultContext()();
  const auto text = ErrorReporter::errorText(error, stackTrace);
  // A widget outside a mapped window gives the dialog nothing to open over, so the text goes to
  // stderr instead.
  if (!widget || !widget->get_toplevel() || !widget->get_toplevel()->get_mapped()) {
    g_printerr("An exception was caught, but no view is mounted to show a dialog about it.\n%s\n", text.c_str());
    return;
  }
  auto l10n = l10n::L10n::of(*widget);
  auto* target = widget;
  reportScope().spawn([target, l10n, text, error, stackTrace, message]() -> async::Future<void> {
    co_await presentDialog<bool>(*target, [&](DialogCloser<bool> closer) {
      auto* label = Gtk::make_managed<Gtk::Label>(text);
      label->set_selectable(true);
      label->set_xalign(0);
      label->set_yalign(0);
      label->set_line_wrap(true);
      label->get_style_context()->add_class("monospace");
      auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
      scroller->set_size_request(256, 256);
      scroller->add(*label);
      return makeAlertWindow(
          std::string(l10n->reportErrorDescription()), std::nullopt, scroller,
          {{.label = std::string(l10n->close()), .onPressed = [closer] { closer.close(false); }, .name = "close"},
           {.label = std::string(l10n->copy()),
            .onPressed = [text] { Gtk::Clipboard::get()->set_text(text); },
            .name = "copy"},
           {.label = std::string(l10n->report()),
            .onPressed =
                [target, error, stackTrace, message] {
                  reportScope().spawn([target, error, stackTrace, message]() -> async::Future<void> {
                    std::optional<std::string> existing;
                    // An error without a stack trace is not searched for; its new-issue page opens
                    // straight away.
                    if (stackTrace) existing = co_await findExistingIssue(ErrorReporter::errorKey(error, stackTrace));
                    openLink(*target, existing ? *existing
                                               : ErrorReporter::newIssueAddress(error, stackTrace, message,
                                                                                PlatformInfos::getVersion()));
                  });
                },
            .isDefault = true,
            .name = "report"}});
    });
  });
}

}  // namespace

// `context` is kept as a plain pointer and becomes a weak one in onErrorCallback, so the widget
// has to be alive until that call.
ErrorReporter::ErrorReporter(Gtk::Widget* context, std::optional<std::string> message)
    : context_(context), message_(std::move(message)) {}

void ErrorReporter::setDefaultContext(std::function<Gtk::Widget*()> context) {
  defaultContext() = std::move(context);
}

std::string ErrorReporter::errorText(const std::exception_ptr& error, const std::optional<std::string>& stackTrace) {
  return UncaughtErrors::describe(error) + "\n" + stackTrace.value_or("");
}

std::string ErrorReporter::errorKey(const std::exception_ptr& error, const std::optional<std::string>& stackTrace) {
  return std::to_string(stableHash(UncaughtErrors::describe(error) + stackTrace.value_or("")));
}

// Rethrows so that the catch clauses can sort the error by type; `error` must therefore hold an
// exception. A Glib::Error is judged by its domain alone, and G_IO_ERROR covers GIO's file
// operations as well as its sockets.
bool ErrorReporter::isIgnored(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const matrix::HttpClientException&) {
    return true;
  } catch (const matrix::SyncConnectionException&) {
    return true;
  } catch (const Glib::Error& e) {
    return e.domain() == G_IO_ERROR || e.domain() == G_TLS_ERROR || e.domain() == G_RESOLVER_ERROR;
  } catch (...) {
    return false;
  }
}

std::string ErrorReporter::scrubSecrets(const std::string& text) {
  // Group 1 is the prefix that stays, group 2 the secret, up to whitespace, an ampersand, a quote
  // or an angle bracket. In "a access_token=xyz&b=1" the match starts at 2 and is 16 long: "a " is
  // copied, then the prefix and the mark, `copied` becomes 18, and the tail "&b=1" follows after
  // the loop.
  static const matrix::Regex secret(R"((Bearer\s+|access_token=)([^\s&"'<>]+))",
                                    {.caseless = true});
  std::string scrubbed;
  std::size_t copied = 0;
  secret.forEachMatch(text, [&](const matrix::Regex::Match& match) {
    scrubbed.append(text, copied, match.start() - copied);
    scrubbed.append(match.group(1));
    scrubbed.append("<redacted>");
    copied = match.start() + match.length();
    return true;
  });
  scrubbed.append(text, copied);
  return scrubbed;
}

std::string ErrorReporter::newIssueAddress(const std::exception_ptr& error,
                                           const std::optional<std::string>& stackTrace, const std::string& message,
                                           const std::string& version) {
  const auto hash = std::to_string(stableHash(stackTrace.value_or(UncaughtErrors::describe(error))));
  std::string address(AppConfig::newIssueUrl);
  address += "?template=bug_report.yml";
  // Scrubbing has to come before escaping: once escaped, "Bearer abc" reads "Bearer%20abc" and the
  // pattern would no longer match.
  address += "&title=" + escapeQueryValue(scrubSecrets("[Error " + hash + "] " + message));
  address += "&bug-description=" + escapeQueryValue(scrubSecrets(UncaughtErrors::describe(error)));
  address += stackTrace ? "&stacktrace=" + escapeQueryValue(scrubSecrets(*stackTrace)) : "&stacktrace";
  address += "&app-version=" + escapeQueryValue(version);
  address += "&platform-info=Linux";
  return address;
}

bool ErrorReporter::remember(std::vector<std::string>& known, const std::string& key) {
  if (std::find(known.begin(), known.end(), key) != known.end()) return false;
  known.push_back(key);
  // New keys go to the back, so the front holds the oldest. With 100 known, one more makes 101 and
  // the first is erased. A key that is already known returns earlier and keeps its place.
  if (known.size() > kKnownErrorsLimit) known.erase(known.begin(), known.end() - kKnownErrorsLimit);
  return true;
}

void ErrorReporter::onUncaughtError(std::exception_ptr error, std::optional<std::string> stackTrace) {
  // Nothing is remembered while the setting is off, so an error seen then can still be offered
  // once it is on.
  if (AppSettings::autoSendErrorReports.value() != true) {
    g_printerr("Exception caught but auto send crash reports is disabled.\n%s\n",
               errorText(error, stackTrace).c_str());
    return;
  }
  auto known = AppSettings::knownErrorHashes.value();
  if (!remember(known, errorKey(error, stackTrace))) return;
  spawn(AppSettings::knownErrorHashes.setItem(std::move(known)));
  ErrorReporter(nullptr, std::string(kUncaughtMessage)).onErrorCallback(std::move(error), std::move(stackTrace));
}

void ErrorReporter::onErrorCallback(std::exception_ptr error, std::optional<std::string> stackTrace) {
  if (isIgnored(error)) return;
  const auto message = message_.value_or(kUncaughtMessage);
  matrix::Logs::instance().e(message, UncaughtErrors::describe(error), stackTrace);
  // After the frame being built, if any.
  auto context = std::make_shared<WeakWidget>(context_);
  // The queued function holds copies and no pointer to this reporter, which may be a temporary, as
  // in onUncaughtError. GLib calls the last argument when the source is removed, and that frees
  // the function.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<std::function<void()>*>(data);
        UncaughtErrors::guarded(*call);
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([context, error, stackTrace, message] { showDialog(context, error, stackTrace, message); }),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tandrel::app
