// Redacting events, sending failed echoes again and cancelling unsent ones.

#include <chrono>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/msc_extensions/msc_3912_relation_based_redactions/redact_with_rel_types.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace matrix {

using tandrel::async::Clock;
using tandrel::async::Future;

namespace {

constexpr const char* kRedactWithRelTypesFeature = "org.matrix.msc3912";

Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::current()->now());
}

// In Matrix content a plain upload is named by `url` and an encrypted one by `file`, so either key
// is enough; the values are not looked at.
bool hasUploadedFile(const nlohmann::json& content) {
  return content.is_object() && (content.contains("url") || content.contains("file"));
}

}  // namespace

// The lambda holds a shared pointer to the room, and the static coroutine takes its arguments by
// value, so they stay valid in its frame across every suspension.
Future<std::optional<std::string>> Room::redactEvent(std::string eventId,
                                                     Event::RedactOptions options) {
  return client().scope().run([room = shared_from_this(), eventId = std::move(eventId),
                               options = std::move(options)]() mutable {
    return redactEventIn(room, std::move(eventId), std::move(options));
  });
}

Future<std::optional<std::string>> Room::redactEventIn(std::shared_ptr<Room> room,
                                                       std::string eventId,
                                                       Event::RedactOptions options) {
  auto& client = room->client();
  // Settled before the edits are handled, so both ways of redacting use the same id for the event
  // itself. With the clock at 1700000000000 ms and no id given, it is "msg1700000000000".
  const auto txid =
      options.txid ? *options.txid : "msg" + std::to_string(millisecondsSinceEpoch(now()));
  if (options.redactAllEdits) {
    const auto versions = co_await client.getVersions();
    // The order matters: at() throws on a missing key. A server that lists the feature as false is
    // treated like one that does not list it, and the edits go one by one below.
    if (versions.unstableFeatures &&
        versions.unstableFeatures->contains(kRedactWithRelTypesFeature) &&
        versions.unstableFeatures->at(kRedactWithRelTypesFeature)) {
      co_return co_await redactEventWithRelTypes(client, room->id, eventId, txid, options.reason,
                                                 {"m.replace"});
    }
    // The edits go before the event itself, so an error that escapes this loop leaves the event
    // unredacted.
    const auto edits = co_await client.getRelatingEventsWithRelType(room->id, eventId, "m.replace");
    for (const auto& edit : edits.chunk) {
      // One id for both attempts at an edit: the server recognises a repeated request by it and
      // does not redact twice.
      const auto editTxid = client.generateUniqueTransactionId();
      // Carries the wait out of the handler, since co_await is not allowed inside a catch block.
      std::optional<std::int64_t> retryAfter;
      try {
        co_await client.redactEvent(room->id, edit.eventId, editTxid, options.reason);
        continue;
      } catch (const MatrixException& error) {
        retryAfter = error.retryAfterMs();
        // Without a retry time the error is no rate limit that waiting would clear, so it ends the
        // whole redaction.
        if (!retryAfter) throw;
      }
      Logs::instance().w("Ratelimited while redacting an edit, waiting for " +
                         std::to_string(*retryAfter) + "ms");
      co_await tandrel::async::delay(std::chrono::milliseconds(*retryAfter));
      // The second attempt is the last. With a retry time of 2000 the edit is tried, tried again
      // after two seconds, and a further failure goes to the caller.
      co_await client.redactEvent(room->id, edit.eventId, editTxid, options.reason);
    }
  }
  co_return co_await client.redactEvent(room->id, eventId, txid, options.reason);
}

Future<std::optional<std::string>> Event::redactEvent(RedactOptions options) const {
  const auto room = this->room();
  if (!room) {
    // This is no coroutine, so the error is put into the future; callers meet it when they await,
    // like errors from the redaction itself.
    return Future<std::optional<std::string>>::error(
        tandrel::async::StateError("The room of this event is gone"));
  }
  return room->redactEvent(eventId, std::move(options));
}

// The coroutine takes the event by value, so its frame owns a copy and does not depend on this
// object while the send runs.
Future<std::optional<std::string>> Event::sendAgain() const { return sendAgainIn(*this); }

Future<std::optional<std::string>> Event::sendAgainIn(Event event) {
  // Only a failed echo is sent again. One still sending or already sent gives nullopt, and nothing
  // goes out.
  if (event.status != EventStatus::error) co_return std::nullopt;
  const auto room = event.room();
  if (!room) throw tandrel::async::StateError("The room of this event is gone");
  const auto messageType = event.messageType();
  const bool isFile = messageType == "m.image" || messageType == "m.video" ||
                      messageType == "m.audio" || messageType == "m.file";
  // A file echo whose upload went through holds all it needs in its content:
  // sending that again never depends on the cached bytes, which may be gone.
  if (isFile && !hasUploadedFile(event.content)) co_return co_await sendFileAgain(event);

  // The content already holds the relations of the first send.
  Room::SendEventOptions options;
  options.type = event.type;
  // Reusing the id ties the new attempt to the old echo and lets the server recognise an event it
  // already has. An echo is created with its transaction id as event id, hence the fallback.
  options.txid = event.transactionId().value_or(event.eventId);
  co_return co_await room->sendEvent(event.content, options);
}

Future<void> Event::cancelSend() const { return cancelSendIn(*this); }

Future<void> Event::cancelSendIn(Event event) {
  if (isSent(event.status)) throw Exception("Can only delete events which are not sent yet!");
  const auto room = event.room();
  if (!room) throw tandrel::async::StateError("The room of this event is gone");
  auto& client = room->client();
  // `client` is only a reference, also inside the transaction's lambda; this handle keeps the
  // object alive across the awaits below.
  const auto keepClient = client.shared_from_this();
  // A send still running stops where it has not reached the server, and
  // never writes this echo back.
  room->sendQueue.cancel(event.transactionId().value_or(event.eventId));
  // Removed only after the cancel above, so a send resuming meanwhile already sees its mark. An
  // echo that had failed usually has no running send; cancel() then returns false and only this
  // removal matters.
  co_await client.database()->transaction([&client, room, id = event.eventId]() {
    return client.roomStorage().removeEvent(id, room->id);
  });

  if (room->lastEvent && room->lastEvent->eventId == event.eventId) {
    // The room list must not keep showing the cancelled text.
    MatrixEvent redaction("m.room.redaction", {{"redacts", event.eventId}}, event.senderId,
                          event.eventId + "_cancel_send", now(), std::nullopt, std::nullopt,
                          std::nullopt, event.eventId);
    // Wraps the redaction as a sync update with one timeline event for this room, so it takes the
    // same _handleFakeSync path as the local echoes. For an echo "abc" the redaction's id is
    // "abc_cancel_send".
    TimelineUpdate timeline;
    timeline.events.emplace().push_back(std::move(redaction));
    JoinedRoomUpdate joined;
    joined.timeline = std::move(timeline);
    SyncUpdate update;
    update.rooms.emplace().join.emplace().emplace(room->id, std::move(joined));
    co_await room->_handleFakeSync(std::move(update));
  }
  // Announced last: listeners hear of it once the stored echo is gone, and not at all if a step
  // above throws.
  client.cancelledSendStream.add(event.eventId);
}

}  // namespace matrix
