#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// The content of one room tag. The room model reads tags from the room's
// "m.tag" account data; this record is only written here. The kept keys come
// first; a set `order` replaces a kept "order".
struct Tag {
  nlohmann::json additionalProperties = nlohmann::json::object();
  std::optional<double> order = std::nullopt;  // position among rooms with the same tag

  static constexpr auto fields = record::fields(
      "Tag", record::rest(&Tag::additionalProperties), record::optional("order", &Tag::order));

  // The kept keys take no part.
  bool operator==(const Tag& other) const { return order == other.order; }
};

}  // namespace matrix
