#pragma once

// Filter definitions sent to the server; only ever written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace matrix {

// The filter of one kind of room events. Alone it is the filter of a page of
// room messages.
struct StateFilter {
  std::optional<std::int64_t> limit{};              // "limit": the most events to return
  std::optional<std::vector<std::string>> types{};  // "types": only events of these types
  std::optional<bool> lazyLoadMembers{};            // "lazy_load_members"

  nlohmann::ordered_json toJson() const;

  bool operator==(const StateFilter&) const = default;
};

struct RoomFilter {
  std::optional<bool> includeLeave{};     // "include_leave": also the rooms the user left
  StateFilter state{};                    // "state", always written
  std::optional<StateFilter> timeline{};  // "timeline"

  nlohmann::ordered_json toJson() const;

  bool operator==(const RoomFilter&) const = default;
};

// A sync filter, registered with defineFilter or sent inline with a sync.
struct Filter {
  RoomFilter room{};  // "room", always written

  nlohmann::ordered_json toJson() const;

  bool operator==(const Filter&) const = default;
};

}  // namespace matrix
