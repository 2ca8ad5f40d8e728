/*
 * Builds pushers and compares pusher records, with the dynamic type as part of equality.
 */
#include "matrix/api/generated/model/pusher_id.hpp"

#include <typeinfo>
#include <utility>

namespace matrix {

// --- PusherId ---------------------------------------------------------------

bool PusherId::operator==(const PusherId& other) const {
  // The virtual destructor makes typeid yield the dynamic type, so a PusherId and a Pusher with
  // the same appId and pushkey differ even through base references.
  return typeid(*this) == typeid(other) && appId == other.appId && pushkey == other.pushkey;
}

// --- Pusher -----------------------------------------------------------------

Pusher::Pusher(std::string appId, std::string pushkey, std::string appDisplayName, PusherData data,
               std::string deviceDisplayName, std::string kind, std::string lang,
               std::optional<std::string> profileTag)
    : PusherId(std::move(appId), std::move(pushkey)),
      appDisplayName(std::move(appDisplayName)),
      data(std::move(data)),
      deviceDisplayName(std::move(deviceDisplayName)),
      kind(std::move(kind)),
      lang(std::move(lang)),
      profileTag(std::move(profileTag)) {}

// Repeats the base fields instead of calling the base operator. As data compares only format and
// url, pushers that differ just in undeclared data keys are equal.
bool Pusher::operator==(const Pusher& other) const {
  return typeid(*this) == typeid(other) && appId == other.appId && pushkey == other.pushkey &&
         appDisplayName == other.appDisplayName && data == other.data &&
         deviceDisplayName == other.deviceDisplayName && kind == other.kind &&
         lang == other.lang && profileTag == other.profileTag;
}

}  // namespace matrix
