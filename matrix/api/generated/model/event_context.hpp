#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/matrix_event.hpp"

namespace matrix {

// The events around one event.
struct EventContext {
  std::optional<std::string> end{};                        // "end": after the last event after
  std::optional<MatrixEvent> event{};                      // "event": the one asked for
  std::optional<std::vector<MatrixEvent>> eventsAfter{};   // "events_after"
  std::optional<std::vector<MatrixEvent>> eventsBefore{};  // "events_before"
  std::optional<std::string> start{};                      // "start": before the first event before
  std::optional<std::vector<MatrixEvent>> state{};         // "state"

  static EventContext fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace matrix
