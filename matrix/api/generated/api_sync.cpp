/*
 * Fetches and sends what happens in rooms: the sync stream, event history and single events,
 * state, messages, redactions, read markers and typing. Sync is split in two, sendSync for the
 * request and readSyncAnswer for the streamed body, and sync simply chains them. The other calls
 * await a decoded JSON answer from Endpoint::send and read a record, a list or a single id out of
 * it. Calls that create an event share requiredEventId, while a redaction accepts an answer
 * without an id.
 */
#include "matrix/api/generated/api.hpp"

#include "matrix/api/model/sync_update_reader.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/matrix_api.hpp"

namespace matrix {
namespace {

// The largest JSON body of a room event, in UTF-8 bytes.
constexpr std::size_t kMaxEventBodyBytes = 60000;

std::string requiredEventId(const nlohmann::json& json) {
  return RecordReader(json, "event id answer").required<std::string>("event_id");
}

MatrixEvent readEvent(const nlohmann::json& json) { return record::read<MatrixEvent>(json); }

}  // namespace

async::Future<SyncUpdate> Api::sync(SyncArguments arguments) {
  // The inner await ends when sendSync yields its response; the body text is read only after that,
  // in readSyncAnswer.
  co_return co_await readSyncAnswer(co_await sendSync(std::move(arguments)));
}

// This is a plain function, not a coroutine, so an exception thrown while the request is built
// would leave it directly. The catch turns it into a failed future, and callers need to handle
// errors in one place only.
async::Future<StreamedResponse> Api::sendSync(SyncArguments arguments) {
  try {
    EndpointQuery query;
    query.text("filter", std::move(arguments.filter));
    query.text("since", std::move(arguments.since));
    // The enum must be turned into its wire text before it can be a query value, so its presence
    // is checked here and not left to EndpointQuery::text.
    if (arguments.setPresence) {
      query.text("set_presence", std::string(wire(*arguments.setPresence)));
    }
    if (arguments.timeout) query.integer("timeout", arguments.timeout->count());
    return sendEndpoint(Endpoint::get("_matrix/client/v3/sync").query(std::move(query)));
  } catch (...) {
    return async::Future<StreamedResponse>::error(std::current_exception());
  }
}

async::Future<SyncUpdate> Api::readSyncAnswer(StreamedResponse answer) {
  // The whole body is collected as text before it is parsed. The answer is moved into endpointText
  // and can't be read again.
  co_return co_await readSyncUpdate(co_await endpointText(std::move(answer)));
}

async::Future<std::string> Api::defineFilter(std::string userId, Filter filter) {
  const nlohmann::json answer = co_await Endpoint::post("_matrix/client/v3/user/{}/filter", userId)
                                    .body(record::write(filter))
                                    .send(*this);
  // The returned id is what the server stored the filter under; without "filter_id" in the answer
  // the call fails.
  co_return RecordReader(answer, "defineFilter answer").required<std::string>("filter_id");
}

async::Future<GetRoomEventsResponse> Api::getRoomEvents(std::string roomId, Direction dir,
                                                        std::string filter, std::int64_t limit,
                                                        std::optional<std::string> from) {
  // Parameters keep the order in which they are added. Without a start token "from" is left out
  // and the query begins with "dir".
  EndpointQuery query;
  query.text("from", std::move(from));
  query.text("dir", std::string(wire(dir)));
  query.integer("limit", limit);
  query.text("filter", std::move(filter));
  co_return record::read<GetRoomEventsResponse>(
      co_await Endpoint::get("_matrix/client/v3/rooms/{}/messages", roomId)
          .query(std::move(query))
          .send(*this));
}

async::Future<MatrixEvent> Api::getOneRoomEvent(std::string roomId, std::string eventId) {
  const nlohmann::json answer =
      co_await Endpoint::get("_matrix/client/v3/rooms/{}/event/{}", roomId, eventId).send(*this);
  RecordReader(answer, "MatrixEvent");  // must be an object
  co_return record::read<MatrixEvent>(answer);
}

async::Future<EventContext> Api::getEventContext(std::string roomId, std::string eventId) {
  co_return record::read<EventContext>(
      co_await Endpoint::get("_matrix/client/v3/rooms/{}/context/{}", roomId, eventId)
          .query(EndpointQuery().integer("limit", 30))
          .send(*this));
}

async::Future<GetRelatingEventsWithRelTypeResponse> Api::getRelatingEventsWithRelType(
    std::string roomId, std::string eventId, std::string relType, std::optional<std::string> from,
    std::optional<std::int64_t> limit) {
  // The three path parameters must stay in the order room, event, relation type, as they fill the
  // placeholders from left to right. An absent "from" or "limit" is left out, but the query stays
  // set even if both are missing.
  co_return record::read<GetRelatingEventsWithRelTypeResponse>(
      co_await Endpoint::get("_matrix/client/v1/rooms/{}/relations/{}/{}", roomId, eventId,
                             relType)
          .query(EndpointQuery().text("from", std::move(from)).integer("limit", limit))
          .send(*this));
}

async::Future<nlohmann::json> Api::getRoomStateWithKey(std::string roomId, std::string stateKey) {
  // The event type is fixed in the path, so only membership state can be read here and the state
  // key is the member's user id. The answer is the bare content, not a whole event.
  nlohmann::json answer =
      co_await Endpoint::get("_matrix/client/v3/rooms/{}/state/m.room.member/{}", roomId, stateKey)
          .query(EndpointQuery())
          .send(*this);
  RecordReader(answer, "m.room.member content");  // must be an object
  co_return answer;
}

async::Future<std::string> Api::setRoomStateWithKey(std::string roomId, std::string eventType,
                                                    std::string stateKey, nlohmann::json content) {
  co_return requiredEventId(
      co_await Endpoint::put("_matrix/client/v3/rooms/{}/state/{}/{}", roomId, eventType, stateKey)
          .body(std::move(content))
          .send(*this));
}

// The content is dumped once and those same bytes are checked and sent, so the measured size is
// the real one. A body of 60000 bytes passes and one of 60001 calls bodySizeExceeded before any
// request is built; "é" counts as two bytes. dump throws if a string in the content is not valid
// UTF-8. By the Matrix specification, repeating a request with the same transaction id doesn't
// create a second event, so a retry must reuse it.
async::Future<std::string> Api::sendMessage(std::string roomId, std::string eventType,
                                            std::string txnId, nlohmann::json content) {
  // Measured as sent: compact, with non-ASCII characters as raw UTF-8.
  const std::string body = content.dump();
  if (body.size() > kMaxEventBodyBytes) MatrixApi::bodySizeExceeded();
  co_return requiredEventId(
      co_await Endpoint::put("_matrix/client/v3/rooms/{}/send/{}/{}", roomId, eventType, txnId)
          .rawBody(toBytes(body), "application/json")
          .send(*this));
}

async::Future<std::optional<std::string>> Api::redactEvent(std::string roomId,
                                                           std::string eventId,
                                                           std::string txnId,
                                                           std::optional<std::string> reason) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Without a reason the body is still sent, as "{}".
  if (reason) body["reason"] = std::move(*reason);
  const nlohmann::json answer =
      co_await Endpoint::put("_matrix/client/v3/rooms/{}/redact/{}/{}", roomId, eventId, txnId)
          .body(std::move(body))
          .send(*this);
  // Unlike requiredEventId, this accepts an answer that has no "event_id" and returns no value.
  co_return RecordReader(answer, "redaction answer").optional<std::string>("event_id");
}

async::Future<std::optional<std::vector<MatrixEvent>>> Api::getMembersByRoom(std::string roomId) {
  // The empty query applies no filter on membership, but keeps the "?" in the address.
  const nlohmann::json answer = co_await Endpoint::get("_matrix/client/v3/rooms/{}/members", roomId)
                                    .query(EndpointQuery())
                                    .send(*this);
  co_return RecordReader(answer, "getMembersByRoom answer").optionalRecordList("chunk", readEvent);
}

async::Future<void> Api::setReadMarker(std::string roomId, std::string mFullyRead,
                                       std::optional<std::string> mRead,
                                       std::string mReadPrivate) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["m.fully_read"] = std::move(mFullyRead);
  // Only this marker may be missing. The fully read and the private marker go out on each call, so
  // callers must have a value for both.
  if (mRead) body["m.read"] = std::move(*mRead);
  body["m.read.private"] = std::move(mReadPrivate);
  co_await Endpoint::post("_matrix/client/v3/rooms/{}/read_markers", roomId)
      .body(std::move(body))
      .send(*this);
}

// The user comes before the room in the arguments, but the path takes the room first. Both are
// strings, so the compiler won't notice if they are swapped.
async::Future<void> Api::setTyping(std::string userId, std::string roomId, bool typing,
                                   std::optional<std::chrono::milliseconds> timeout) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Sent as a plain count of milliseconds, so 30 seconds becomes 30000. It depends only on being
  // given, not on whether typing is true.
  if (timeout) body["timeout"] = timeout->count();
  body["typing"] = typing;
  co_await Endpoint::put("_matrix/client/v3/rooms/{}/typing/{}", roomId, userId)
      .body(std::move(body))
      .send(*this);
}

}  // namespace matrix
