/*
 * Builds the fixed message contents through one helper, so they differ only in cute type and
 * emoji.
 */
#include "matrix/msc_extensions/cute_events/cute_event_content.hpp"

namespace matrix {

namespace {

nlohmann::json cuteEvent(const char* cuteType, const char* body) {
  // A braced list of string-keyed pairs becomes a JSON object, not an array.
  return {{"msgtype", kCuteEventMsgtype}, {"cute_type", cuteType}, {"body", body}};
}

}  // namespace

nlohmann::json CuteEventContent::hug() { return cuteEvent("hug", "\U0001F917"); }
nlohmann::json CuteEventContent::googlyEyes() { return cuteEvent("googly_eyes", "\U0001F440"); }
nlohmann::json CuteEventContent::cuddle() { return cuteEvent("cuddle", "\U0001F60A"); }

}  // namespace matrix
