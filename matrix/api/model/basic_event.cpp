#include "matrix/api/model/basic_event.hpp"

#include <utility>

#include "matrix/api/model/event_json.hpp"
#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

template <typename J>
BasicEvent read(J&& json) {
  auto type = readRequired<std::string>(std::forward<J>(json), "type");
  try {
    auto content = readEventObject(std::forward<J>(json), "content");
    return BasicEvent(std::move(type), std::move(content));
  } catch (JsonNestingError& error) {
    error.type = std::move(type);
    throw;
  }
}

}  // namespace

BasicEvent::BasicEvent(std::string type, nlohmann::json content)
    : type(std::move(type)), content(std::move(content)) {}

BasicEvent BasicEvent::fromJson(const nlohmann::json& json) { return read(json); }
BasicEvent BasicEvent::fromJson(nlohmann::json&& json) { return read(std::move(json)); }

nlohmann::json BasicEvent::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  json["type"] = type;
  json["content"] = content;
  return json;
}

}  // namespace matrix
