#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace matrix {

// The content of one room tag. The room model reads tags from the room's
// "m.tag" account data; this record is only written here.
struct Tag {
  nlohmann::json additionalProperties = nlohmann::json::object();  // every other key
  std::optional<double> order = std::nullopt;  // "order": position among rooms with the same tag

  // The kept keys first; a set `order` replaces a kept "order".
  nlohmann::ordered_json toJson() const;

  // The kept keys take no part.
  bool operator==(const Tag& other) const { return order == other.order; }
};

}  // namespace matrix
