/*
 * Declares the typed form of a presence answer and the table that ties its JSON keys to members.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "matrix/api/generated/model/presence_type.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// A user's presence as the server reports it.
struct GetPresenceResponse {
  std::optional<bool> currentlyActive;
  std::optional<std::int64_t> lastActiveAgo;  // milliseconds
  // The default only gives a fresh struct a defined value; the key is required, so reading does
  // not fall back to it.
  PresenceType presence = PresenceType::offline;
  std::optional<std::string> statusMsg;

  static constexpr auto fields = record::fields(
      "GetPresenceResponse",
      record::optional("currently_active", &GetPresenceResponse::currentlyActive),
      record::optional("last_active_ago", &GetPresenceResponse::lastActiveAgo),
      record::required("presence", &GetPresenceResponse::presence),
      record::optional("status_msg", &GetPresenceResponse::statusMsg));

  // An unset currentlyActive is not equal to one set to false.
  bool operator==(const GetPresenceResponse&) const = default;
};

}  // namespace matrix
