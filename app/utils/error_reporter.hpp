#pragma once

// Turns an error into a report the user can read, copy, or file on the
// project's issue tracker. The one handler of uncaught errors offers a report
// only when the user has switched automatic error reports on, once per error:
// an error is known by a hash of its text and its stack text, so the same
// fault recurring is offered once, and the list of known errors is capped.

#include <gtkmm/widget.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::app {

class ErrorReporter {
 public:
  // How many errors the settings remember; the oldest go first.
  static constexpr std::size_t kKnownErrorsLimit = 100;

  // `context`: the view whose window the dialog opens over; none uses the
  // default context (the router's, once there is one).
  ErrorReporter(Gtk::Widget* context, std::optional<std::string> message);

  // The uncaught-error handler (UncaughtErrors routes every uncaught error here).
  static void onUncaughtError(std::exception_ptr error, std::optional<std::string> stackTrace = std::nullopt);
  // Logs the error and offers the report dialog after the next frame.
  void onErrorCallback(std::exception_ptr error, std::optional<std::string> stackTrace = std::nullopt);

  // Where a report without a view of its own opens.
  static void setDefaultContext(std::function<Gtk::Widget*()> context);

  // The error's text, a line break, and the stack trace's text.
  static std::string errorText(const std::exception_ptr& error, const std::optional<std::string>& stackTrace);
  // The key of an error, stable across runs: the same text and stack, the same key.
  static std::string errorKey(const std::exception_ptr& error, const std::optional<std::string>& stackTrace);
  // Failures of the network and the connection are not reported.
  static bool isIgnored(const std::exception_ptr& error);
  // `text` with bearer tokens and "access_token=" values replaced.
  static std::string scrubSecrets(const std::string& text);
  // The tracker's new-issue page for the error, secrets scrubbed.
  static std::string newIssueAddress(const std::exception_ptr& error, const std::optional<std::string>& stackTrace,
                                     const std::string& message, const std::string& version);
  // Adds `key` to the known errors, the oldest dropped past the limit;
  // false when it was known already.
  static bool remember(std::vector<std::string>& known, const std::string& key);

 private:
  Gtk::Widget* context_;
  std::optional<std::string> message_;
};

}  // namespace tandrel::app
