#include "matrix/api/model/basic_event_with_sender.hpp"

#include <utility>

#include "matrix/api/utils/json_nesting.hpp"
#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

template <typename J>
BasicEventWithSender read(J&& json) {
  auto sender = readRequired<std::string>(std::forward<J>(json), "sender");
  try {
    auto base = BasicEvent::fromJson(std::forward<J>(json));
    return BasicEventWithSender(std::move(base.type), std::move(base.content), std::move(sender));
  } catch (JsonNestingError& error) {
    error.sender = std::move(sender);
    throw;
  }
}

}  // namespace

BasicEventWithSender::BasicEventWithSender(std::string type, nlohmann::json content,
                                           std::string senderId)
    : BasicEvent(std::move(type), std::move(content)), senderId(std::move(senderId)) {}

BasicEventWithSender BasicEventWithSender::fromJson(const nlohmann::json& json) {
  return read(json);
}
BasicEventWithSender BasicEventWithSender::fromJson(nlohmann::json&& json) {
  return read(std::move(json));
}

nlohmann::json BasicEventWithSender::toJson() const {
  auto json = BasicEvent::toJson();
  json["sender"] = senderId;
  return json;
}

}  // namespace matrix
