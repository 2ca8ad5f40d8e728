#pragma once

#include <optional>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// The events around one event.
struct EventContext {
  std::optional<std::string> end{};  // after the last event after
  std::optional<MatrixEvent> event{};  // the one asked for
  std::optional<std::vector<MatrixEvent>> eventsAfter{};
  std::optional<std::vector<MatrixEvent>> eventsBefore{};
  std::optional<std::string> start{};  // before the first event before
  std::optional<std::vector<MatrixEvent>> state{};

  static constexpr auto fields = record::fields(
      "EventContext", record::optional("end", &EventContext::end),
      record::optional("event", &EventContext::event),
      record::optional("events_after", &EventContext::eventsAfter),
      record::optional("events_before", &EventContext::eventsBefore),
      record::optional("start", &EventContext::start),
      record::optional("state", &EventContext::state));
};

}  // namespace matrix
