#pragma once

// The lock screen's state, without GTK: the text under the PIN field, the
// cool-down after a wrong PIN (5 s, doubled after each wait, for as long as
// the screen lives) and whether input is blocked meanwhile.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/page_controller.hpp"

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class AppLock;

class LockScreenController : public PageController {
 public:
  // The PIN field holds at most this many characters; the last one typed
  // tries them.
  static constexpr std::size_t kPinLength = 6;

  // `lock` outlives the screen.
  LockScreenController(AppLock& lock, std::shared_ptr<const l10n::L10n> l10n);

  const std::optional<std::string>& errorText() const { return errorText_; }
  std::chrono::seconds coolDown() const { return coolDown_; }
  bool inputBlocked() const { return inputBlocked_; }

  // Tries the typed text; the view empties the field afterwards. Text that
  // is not a number is refused without a cool-down.
  void tryUnlock(const std::string& text);
  // Whether the field's new text is long enough to be tried at once.
  static bool isComplete(const std::string& text);

 private:
  void setError(std::optional<std::string> text);

  AppLock& lock_;
  std::shared_ptr<const l10n::L10n> l10n_;
  std::optional<std::string> errorText_;
  std::chrono::seconds coolDown_{5};
  bool inputBlocked_ = false;
};

}  // namespace tandrel::app
