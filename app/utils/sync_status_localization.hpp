#pragma once

// The text of the sync status, as the chat list shows it.

#include <string>

#include "l10n/l10n.hpp"
#include "matrix/src/client.hpp"

namespace tandrel::app {

std::string calcLocalizedString(const matrix::SyncStatusUpdate& update, const l10n::L10n& l10n);

}  // namespace tandrel::app
