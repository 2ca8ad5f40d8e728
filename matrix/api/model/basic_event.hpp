#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// An event of any kind in its smallest form: account data and ephemeral
// events are held like this, and every other event record extends it.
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

  // Throws TypeError when "type" or "content" is missing or of the wrong
  // kind. Reading from an rvalue moves the content instead of copying it.
  static BasicEvent fromJson(const nlohmann::json& json);
  static BasicEvent fromJson(nlohmann::json&& json);

  virtual nlohmann::json toJson() const;
};

}  // namespace matrix
