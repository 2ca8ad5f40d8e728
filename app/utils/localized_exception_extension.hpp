#pragma once

// The user's words for any failure.

#include <exception>
#include <optional>
#include <string>

#include "l10n/l10n.hpp"

namespace tandrel::app {

// Where a failure happened, when the caller knows.
enum class ExceptionContext { changePassword, checkHomeserver, checkServerSupportInfo, joinRoom };

// Never throws; every failure, a thrown text included, gets a text.
std::string toLocalizedString(const std::exception_ptr& error, const l10n::L10n& l10n,
                              std::optional<ExceptionContext> context = std::nullopt);

}  // namespace tandrel::app
