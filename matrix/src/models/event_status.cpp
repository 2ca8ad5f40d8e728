/*
 * Turns a send state into its printed name; synced shares the final return, which a value outside
 * the enumerators would also reach.
 */
#include "matrix/src/models/event_status.hpp"

namespace matrix {

std::string toString(EventStatus status) {
  switch (status) {
    case EventStatus::error:
      return "EventStatus.error";
    case EventStatus::sending:
      return "EventStatus.sending";
    case EventStatus::sent:
      return "EventStatus.sent";
    case EventStatus::synced:
      break;
  }
  return "EventStatus.synced";
}

}  // namespace matrix
