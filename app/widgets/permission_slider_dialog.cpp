/*
 * Asks for a power level as text and turns it into an integer. parsePowerLevel() serves twice: in
 * the validator that keeps the dialog open on bad input, and on the text that comes back.
 */
#include "app/widgets/permission_slider_dialog.hpp"

#include <charconv>
#include <string>

#include "l10n/l10n.hpp"

namespace tandrel::app {

std::optional<std::int64_t> parsePowerLevel(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\n\r");
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  // from_chars accepts a minus sign but no plus, so a leading plus is skipped here: " +50 " gives
  // 50.
  if (*begin == '+') ++begin;
  std::int64_t value = 0;
  const auto [at, error] = std::from_chars(begin, end, value);
  // Both tests are needed: "50x" parses as 50 but stops before the end, while a number beyond 64
  // bits is reported as an error.
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

async::Future<std::optional<std::int64_t>> showPermissionChooser(PageDialogs& dialogs,
                                                                 std::shared_ptr<const l10n::L10n> l10n,
                                                                 std::int64_t currentLevel,
                                                                 std::int64_t maxLevel) {
  const auto current = std::to_string(currentLevel);
  auto text = co_await dialogs.askText(
      {.title = std::string(l10n->chatPermissions()),
       .message = std::string(l10n->setPowerLevelDescription()),
       .okLabel = std::string(l10n->setPowerLevel()),
       .cancelLabel = std::string(l10n->cancel()),
       .hintText = current,
       .initialText = current,
       .maxLines = 1,
       .validator = [l10n, maxLevel](const std::string& typed) -> std::optional<std::string> {
         const auto level = parsePowerLevel(typed);
         if (!level) return std::string(l10n->pleaseEnterANumber());
         if (*level > maxLevel) return std::string(l10n->noPermission());
         // No message means the text is accepted.
         return std::nullopt;
       }});
  if (!text) co_return std::nullopt;
  co_return parsePowerLevel(*text);
}

}  // namespace tandrel::app
