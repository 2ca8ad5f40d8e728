#pragma once

// Filter definitions sent to the server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// The filter of one kind of room events. Alone it is the filter of a page of
// room messages.
struct StateFilter {
  std::optional<std::int64_t> limit{};              // the most events to return
  std::optional<std::vector<std::string>> types{};  // only events of these types
  std::optional<bool> lazyLoadMembers{};

  static constexpr auto fields = record::fields(
      "StateFilter", record::optional("limit", &StateFilter::limit),
      record::optional("types", &StateFilter::types),
      record::optional("lazy_load_members", &StateFilter::lazyLoadMembers));

  bool operator==(const StateFilter&) const = default;
};

struct RoomFilter {
  std::optional<bool> includeLeave{};  // also the rooms the user left
  StateFilter state{};
  std::optional<StateFilter> timeline{};

  static constexpr auto fields = record::fields(
      "RoomFilter", record::optional("include_leave", &RoomFilter::includeLeave),
      record::defaulted("state", &RoomFilter::state),
      record::optional("timeline", &RoomFilter::timeline));

  bool operator==(const RoomFilter&) const = default;
};

// A sync filter, registered with defineFilter or sent inline with a sync.
struct Filter {
  RoomFilter room{};

  static constexpr auto fields = record::fields("Filter", record::defaulted("room", &Filter::room));

  bool operator==(const Filter&) const = default;
};

}  // namespace matrix
