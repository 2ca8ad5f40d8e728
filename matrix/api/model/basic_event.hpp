#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/event_json.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// An event of any kind in its smallest form: account data and ephemeral
// events are held like this, and every other event record extends it.
// Records are written by their static type: record::write(event).
class BasicEvent {
 public:
  BasicEvent(std::string type, nlohmann::json content);
  virtual ~BasicEvent() = default;
  BasicEvent(const BasicEvent&) = default;
  BasicEvent(BasicEvent&&) = default;
  BasicEvent& operator=(const BasicEvent&) = default;
  BasicEvent& operator=(BasicEvent&&) = default;

  std::string type;
  nlohmann::json content;  // an object

  static constexpr auto fields =
      record::fields("BasicEvent", record::required("type", &BasicEvent::type),
                     record::required<EventObjectValue>("content", &BasicEvent::content));

  bool operator==(const BasicEvent&) const = default;

 protected:
  BasicEvent() = default;
  friend struct record::Access;
};

}  // namespace matrix
