/*
 * Turns a sync status update into the one line of text shown to the user. Waiting and error have
 * texts of their own and ignore the progress; the remaining states share the synchronizing text,
 * with a percentage when progress is known.
 */
#include "app/utils/sync_status_localization.hpp"

#include <cmath>

#include "app/utils/localized_exception_extension.hpp"

namespace tandrel::app {

std::string calcLocalizedString(const matrix::SyncStatusUpdate& update, const l10n::L10n& l10n) {
  switch (update.status) {
    case matrix::SyncStatus::waitingForResponse:
      return std::string(l10n.waitingForServer());
    case matrix::SyncStatus::error:
      // Without an error the text is that of an unknown failure.
      return toLocalizedString(update.error ? update.error->exception : nullptr, l10n);
    case matrix::SyncStatus::processing:
    case matrix::SyncStatus::cleaningUp:
    case matrix::SyncStatus::finished:
      break;
  }
  if (!update.progress) return std::string(l10n.synchronizingPleaseWait());
  // Progress is a fraction, rounded to the nearest whole percent: 0.426 gives 42.6 and reads 43.
  const auto percent = static_cast<long long>(std::llround(*update.progress * 100));
  return l10n.synchronizingPleaseWaitCounter(std::to_string(percent));
}

}  // namespace tandrel::app
