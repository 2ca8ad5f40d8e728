#include "matrix/api/generated/api.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/matrix_api.hpp"

namespace matrix {
namespace {

// The largest JSON body of a room event, in UTF-8 bytes.
constexpr std::size_t kMaxEventBodyBytes = 60000;

// Every operation here sends the token.
EndpointRequest endpoint(std::string method, std::string path) {
  EndpointRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.auth = AuthMode::required;
  return request;
}

std::string room(const std::string& roomId) {
  return "_matrix/client/v3/rooms/" + Uri::encodeComponent(roomId);
}

template <typename T, typename Read>
async::Future<T> readAnswer(async::Future<nlohmann::json> answer, Read read) {
  co_return read(co_await answer);
}

async::Future<void> ignoreAnswer(async::Future<nlohmann::json> answer) { co_await answer; }

async::Future<SyncUpdate> readSyncAnswer(async::Future<nlohmann::json> answer) {
  nlohmann::json json = co_await answer;
  RecordReader(json, "SyncUpdate");  // must be an object
  co_return SyncUpdate::fromJson(std::move(json));
}

std::string requiredEventId(const nlohmann::json& json) {
  return RecordReader(json, "event id answer").required<std::string>("event_id");
}

std::optional<std::string> optionalEventId(const nlohmann::json& json) {
  return RecordReader(json, "redaction answer").optional<std::string>("event_id");
}

MatrixEvent readEvent(const nlohmann::json& json) { return MatrixEvent::fromJson(json); }

}  // namespace

async::Future<SyncUpdate> Api::sync(SyncArguments arguments) {
  auto request = endpoint("GET", "_matrix/client/v3/sync");
  EndpointQuery query;
  query.text("filter", std::move(arguments.filter));
  query.text("since", std::move(arguments.since));
  if (arguments.setPresence) query.text("set_presence", std::string(wire(*arguments.setPresence)));
  if (arguments.timeout) query.integer("timeout", arguments.timeout->count());
  request.query = std::move(query);
  return readSyncAnswer(callEndpoint(std::move(request)));
}

async::Future<std::string> Api::defineFilter(std::string userId, Filter filter) {
  auto request =
      endpoint("POST", "_matrix/client/v3/user/" + Uri::encodeComponent(userId) + "/filter");
  request.body = filter.toJson();
  return readAnswer<std::string>(callEndpoint(std::move(request)), [](const nlohmann::json& json) {
    return RecordReader(json, "defineFilter answer").required<std::string>("filter_id");
  });
}

async::Future<GetRoomEventsResponse> Api::getRoomEvents(std::string roomId, Direction dir,
                                                        std::string filter, std::int64_t limit,
                                                        std::optional<std::string> from) {
  auto request = endpoint("GET", room(roomId) + "/messages");
  EndpointQuery query;
  query.text("from", std::move(from));
  query.text("dir", std::string(wire(dir)));
  query.integer("limit", limit);
  query.text("filter", std::move(filter));
  request.query = std::move(query);
  return readAnswer<GetRoomEventsResponse>(callEndpoint(std::move(request)),
                                           GetRoomEventsResponse::fromJson);
}

async::Future<MatrixEvent> Api::getOneRoomEvent(std::string roomId, std::string eventId) {
  return readAnswer<MatrixEvent>(
      callEndpoint(endpoint("GET", room(roomId) + "/event/" + Uri::encodeComponent(eventId))),
      [](const nlohmann::json& json) {
        RecordReader(json, "MatrixEvent");  // must be an object
        return MatrixEvent::fromJson(json);
      });
}

async::Future<EventContext> Api::getEventContext(std::string roomId, std::string eventId) {
  auto request = endpoint("GET", room(roomId) + "/context/" + Uri::encodeComponent(eventId));
  request.query = EndpointQuery().integer("limit", 30);
  return readAnswer<EventContext>(callEndpoint(std::move(request)), EventContext::fromJson);
}

async::Future<GetRelatingEventsWithRelTypeResponse> Api::getRelatingEventsWithRelType(
    std::string roomId, std::string eventId, std::string relType, std::optional<std::string> from,
    std::optional<std::int64_t> limit) {
  auto request = endpoint("GET", "_matrix/client/v1/rooms/" + Uri::encodeComponent(roomId) +
                                     "/relations/" + Uri::encodeComponent(eventId) + "/" +
                                     Uri::encodeComponent(relType));
  request.query = EndpointQuery().text("from", std::move(from)).integer("limit", limit);
  return readAnswer<GetRelatingEventsWithRelTypeResponse>(
      callEndpoint(std::move(request)), GetRelatingEventsWithRelTypeResponse::fromJson);
}

async::Future<nlohmann::json> Api::getRoomStateWithKey(std::string roomId, std::string stateKey) {
  auto request =
      endpoint("GET", room(roomId) + "/state/m.room.member/" + Uri::encodeComponent(stateKey));
  request.query = EndpointQuery();
  return readAnswer<nlohmann::json>(callEndpoint(std::move(request)), [](nlohmann::json json) {
    RecordReader(json, "m.room.member content");  // must be an object
    return json;
  });
}

async::Future<std::string> Api::setRoomStateWithKey(std::string roomId, std::string eventType,
                                                    std::string stateKey, nlohmann::json content) {
  auto request = endpoint("PUT", room(roomId) + "/state/" + Uri::encodeComponent(eventType) +
                                     "/" + Uri::encodeComponent(stateKey));
  request.body = std::move(content);
  return readAnswer<std::string>(callEndpoint(std::move(request)), requiredEventId);
}

async::Future<std::string> Api::sendMessage(std::string roomId, std::string eventType,
                                            std::string txnId, nlohmann::json content) {
  try {
    auto request = endpoint("PUT", room(roomId) + "/send/" + Uri::encodeComponent(eventType) +
                                       "/" + Uri::encodeComponent(txnId));
    // Measured as sent: compact, with non-ASCII characters as raw UTF-8.
    std::string body = content.dump();
    if (body.size() > kMaxEventBodyBytes) MatrixApi::bodySizeExceeded();
    request.rawBody = toBytes(body);
    request.rawContentType = "application/json";
    return readAnswer<std::string>(callEndpoint(std::move(request)), requiredEventId);
  } catch (...) {
    return async::Future<std::string>::error(std::current_exception());
  }
}

async::Future<std::optional<std::string>> Api::redactEvent(std::string roomId,
                                                           std::string eventId,
                                                           std::string txnId,
                                                           std::optional<std::string> reason) {
  auto request = endpoint("PUT", room(roomId) + "/redact/" + Uri::encodeComponent(eventId) +
                                     "/" + Uri::encodeComponent(txnId));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (reason) body["reason"] = std::move(*reason);
  request.body = std::move(body);
  return readAnswer<std::optional<std::string>>(callEndpoint(std::move(request)),
                                                optionalEventId);
}

async::Future<std::optional<std::vector<MatrixEvent>>> Api::getMembersByRoom(std::string roomId) {
  auto request = endpoint("GET", room(roomId) + "/members");
  request.query = EndpointQuery();
  return readAnswer<std::optional<std::vector<MatrixEvent>>>(
      callEndpoint(std::move(request)), [](const nlohmann::json& json) {
        return RecordReader(json, "getMembersByRoom answer").optionalRecordList("chunk", readEvent);
      });
}

async::Future<void> Api::setReadMarker(std::string roomId, std::string mFullyRead,
                                       std::optional<std::string> mRead,
                                       std::string mReadPrivate) {
  auto request = endpoint("POST", room(roomId) + "/read_markers");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["m.fully_read"] = std::move(mFullyRead);
  if (mRead) body["m.read"] = std::move(*mRead);
  body["m.read.private"] = std::move(mReadPrivate);
  request.body = std::move(body);
  return ignoreAnswer(callEndpoint(std::move(request)));
}

async::Future<void> Api::setTyping(std::string userId, std::string roomId, bool typing,
                                   std::optional<std::chrono::milliseconds> timeout) {
  auto request = endpoint("PUT", room(roomId) + "/typing/" + Uri::encodeComponent(userId));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (timeout) body["timeout"] = timeout->count();
  body["typing"] = typing;
  request.body = std::move(body);
  return ignoreAnswer(callEndpoint(std::move(request)));
}

}  // namespace matrix
