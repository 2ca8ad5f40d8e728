#pragma once

// The dialog in which a power level is typed, for a permission of the room
// or a member's level.

#include <cstdint>
#include <memory>
#include <optional>

#include "app/widgets/page_dialogs.hpp"

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

// The chosen level, or none when cancelled or dismissed. A text that is no
// integer, or a level above `maxLevel`, is refused and the dialog stays
// open; zero and negative levels are accepted.
async::Future<std::optional<std::int64_t>> showPermissionChooser(PageDialogs& dialogs,
                                                                 std::shared_ptr<const l10n::L10n> l10n,
                                                                 std::int64_t currentLevel,
                                                                 std::int64_t maxLevel = 100);

// The level a chooser's text stands for, none for a text that is no integer.
std::optional<std::int64_t> parsePowerLevel(const std::string& text);

}  // namespace tandrel::app
