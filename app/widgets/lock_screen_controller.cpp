/*
 * Judges the text of the PIN field and keeps the outcome for the view. A try strips white space,
 * refuses what is not a number and asks the app lock about the rest; a wrong PIN blocks input
 * until a wait is over, and the next wait is twice as long.
 */
#include "app/widgets/lock_screen_controller.hpp"

#include <glib.h>

#include <algorithm>

#include "app/widgets/app_lock.hpp"
#include "l10n/l10n.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\n\r");
  return text.substr(first, last - first + 1);
}

bool isInteger(const std::string& text) {
  // One leading sign is allowed: +12 passes, while a lone - leaves no digits and fails.
  const auto digits = !text.empty() && (text.front() == '-' || text.front() == '+') ? text.substr(1) : text;
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LockScreenController::LockScreenController(AppLock& lock, std::shared_ptr<const l10n::L10n> l10n)
    : lock_(lock), l10n_(std::move(l10n)) {}

bool LockScreenController::isComplete(const std::string& text) {
  // Counts characters, not bytes, and does so before any trimming.
  return static_cast<std::size_t>(g_utf8_strlen(text.c_str(), -1)) >= kPinLength;
}

void LockScreenController::setError(std::optional<std::string> text) {
  errorText_ = std::move(text);
  notifyChanged();
}

void LockScreenController::tryUnlock(const std::string& text) {
  const auto pin = trimmed(text);
  setError(std::nullopt);
  if (!isInteger(pin)) {
    setError(std::string(l10n_->invalidInput()));
    return;
  }
  if (lock_.unlock(pin)) {
    inputBlocked_ = false;
    setError(std::nullopt);
    return;
  }
  // Set before setError, because that sends the notice and the view must find both values in
  // place.
  inputBlocked_ = true;
  setError(l10n_->wrongPinEntered(coolDown_.count()));
  spawn([this]() -> async::Future<void> {
    co_await async::delay(coolDown_);
    inputBlocked_ = false;
    // Doubled only after the wait, so the message and the delay use the same number: 5 s, then 10,
    // then 20. A right PIN does not reset it.
    coolDown_ *= 2;
    setError(std::nullopt);
  });
}

}  // namespace tandrel::app
