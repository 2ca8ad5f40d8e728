/*
 * Checks the text shown for each sync status against the English strings themselves, so a change
 * of wording there doesn't break the test. For processing and finished, a progress value selects
 * the counter text; without one the general text is used.
 */
#include "app/utils/sync_status_localization.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "l10n/l10n_en.hpp"
#include "matrix/api/model/matrix_exception.hpp"

namespace tandrel::app {
namespace {

using matrix::SyncStatus;
using matrix::SyncStatusUpdate;

TEST(SyncStatusLocalizationTest, EachStatusGetsItsText) {
  const l10n::L10nEn en;
  const auto forbidden = std::make_exception_ptr(
      matrix::MatrixException(nlohmann::json{{"errcode", "M_FORBIDDEN"}}));
  struct Case {
    SyncStatusUpdate update;
    std::string expected;
  };
  // 0.125 is 12.5 percent and has to give 13, where rounding halves to even would give 12. A
  // progress of 0.0 counts as present, so it shows 0 rather than the text without a counter. An
  // error status without an error object fills "null" into the general message.
  const Case cases[] = {
      {{SyncStatus::waitingForResponse, std::nullopt, std::nullopt}, std::string(en.waitingForServer())},
      {{SyncStatus::processing, std::nullopt, std::nullopt}, std::string(en.synchronizingPleaseWait())},
      {{SyncStatus::cleaningUp, std::nullopt, std::nullopt}, std::string(en.synchronizingPleaseWait())},
      {{SyncStatus::finished, std::nullopt, std::nullopt}, std::string(en.synchronizingPleaseWait())},
      // The percentage is rounded to the nearest whole number.
      {{SyncStatus::processing, std::nullopt, 0.125}, en.synchronizingPleaseWaitCounter("13")},
      {{SyncStatus::processing, std::nullopt, 0.0}, en.synchronizingPleaseWaitCounter("0")},
      {{SyncStatus::finished, std::nullopt, 1.0}, en.synchronizingPleaseWaitCounter("100")},
      {{SyncStatus::error, matrix::SdkError{forbidden}, std::nullopt}, std::string(en.noPermission())},
      {{SyncStatus::error, std::nullopt, std::nullopt}, en.unexpectedErrorOccurded("null")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calcLocalizedString(c.update, en), c.expected);
  }
}

}  // namespace
}  // namespace tandrel::app
