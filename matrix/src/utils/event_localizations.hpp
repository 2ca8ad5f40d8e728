#pragma once

#include <map>
#include <string>
#include <string_view>

#include "matrix/src/utils/matrix_localizations.hpp"

namespace matrix {

class Event;

// The one-line text of each event type the room model knows.
class EventLocalizations {
 public:
  // Makes the line of an event from its unlocalised body.
  using Localization = std::string (*)(const Event& event, const MatrixLocalizations& i18n,
                                       std::string_view body);

  static const std::map<std::string, Localization, std::less<>>& localizationsMap();

  // The display name of `userId` in the event's room; the id itself once the
  // room is gone, so a line never fails for an event a screen kept.
  static std::string userName(const Event& event, const std::string& userId,
                              const MatrixLocalizations& i18n);

  // The line of "m.room.message" and "m.room.encrypted", by message type.
  static std::string localizedBodyNormalMessage(const Event& event,
                                                const MatrixLocalizations& i18n,
                                                std::string_view body);
};

}  // namespace matrix
