#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/models/event_status.hpp"
#include "matrix/src/models/event_text_options.hpp"
#include "matrix/src/models/file_sending_status.hpp"
#include "matrix/src/models/receipts.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/matrix_localizations.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

class MatrixFile;
class Room;
class Timeline;
class User;

// The named values of Event::downloadAndDecryptAttachment.
struct AttachmentDownloadOptions {
  bool getThumbnail = false;
  // Replaces the built-in download of the media URL.
  std::function<tandrel::async::Future<Bytes>(Uri)> downloadCallback;
  // Bytes received so far, after each chunk of the built-in download.
  std::function<void(std::int64_t)> onDownloadProgress;
};

// A room event as the room model holds it: the wire record plus its room,
// its send status and, once decrypted, the encrypted original.
//
// The room is held weakly: a room owns its last event, and an event kept by a
// screen must not keep a room alive that its client has dropped. `room()`
// gives nullptr once the room is gone; `roomId` always names it.
class Event : public MatrixEvent {
 public:
  // The named values of the constructor.
  struct Fields {
    EventStatus status = EventStatus::synced;
    std::optional<nlohmann::json> unsignedData;
    std::optional<std::string> stateKey;
    std::optional<std::string> redacts;
    std::optional<MatrixEvent> originalSource;
  };

  Event(nlohmann::json content, std::string type, std::string eventId, std::string senderId,
        Timestamp originServerTs, const std::shared_ptr<Room>& room, Fields fields);
  Event(nlohmann::json content, std::string type, std::string eventId, std::string senderId,
        Timestamp originServerTs, const std::shared_ptr<Room>& room)
      : Event(std::move(content), std::move(type), std::move(eventId), std::move(senderId),
              originServerTs, room, Fields{}) {}

  EventStatus status = EventStatus::synced;
  std::optional<MatrixEvent> originalSource;

  std::shared_ptr<Room> room() const { return room_.lock(); }

  // Reads a stored event row. Throws TypeError when "type" or "sender" is no
  // text or a present "status" is no integer -2..1; unreadable "content",
  // "unsigned", "original_source" or "prev_content" read as empty objects.
  static Event fromJson(const nlohmann::json& row, const std::shared_ptr<Room>& room);
  // The same, taking the row's values instead of copying them.
  static Event fromJson(nlohmann::json&& row, const std::shared_ptr<Room>& room);
  // The record as an event of `room`; its status is `status`, else the
  // unsigned sending status, else synced.
  static Event fromMatrixEvent(const MatrixEvent& event, const std::shared_ptr<Room>& room,
                               std::optional<EventStatus> status = std::nullopt);
  // A JSON object as it is, a text holding a JSON object decoded; anything
  // else an empty object.
  static nlohmann::json getMapFromPayload(const nlohmann::json& payload);
  static nlohmann::json getMapFromPayload(nlohmann::json&& payload);

  // The stored event row.
  nlohmann::json toJson() const;
  // The same row as the text toJson().dump() gives, written without
  // building the row: the store writes one for each event of an answer.
  std::string toJsonText() const;

  // The unsigned "transaction_id" text, when there is one.
  std::optional<std::string> transactionId() const;
  bool matchesEventOrTransactionId(const std::optional<std::string>& id) const;

  // Relations, from the content's "m.relates_to".
  std::optional<std::string> relationshipType() const;
  // Whether relationshipType() is `type`, without copying it out.
  bool hasRelationshipType(std::string_view type) const;
  std::optional<std::string> relationshipEventId() const;
  // The event a redaction removes: its own "redacts", else the one in its
  // content, where newer room versions put it.
  std::optional<std::string> redactedEventId() const;
  std::optional<std::string> inReplyToEventId(bool includingFallback = true) const;
  // The event replied to (fallback replies included), looked up through the
  // timeline: its window, its cache, then the room. None without a reply.
  tandrel::async::Future<std::optional<Event>> getReplyEvent(
      std::shared_ptr<Timeline> timeline) const;

  // Bodies.
  std::string text() const;
  std::string body() const;
  std::string formattedText() const;
  bool isRichMessage() const;
  std::string plaintextBody() const;

  // The unsigned "prev_content" object.
  std::optional<nlohmann::json> prevContent() const;

  bool redacted() const { return redactedBecause().has_value(); }
  std::optional<Event> redactedBecause() const;
  // Turns this event into its redacted form in place.
  void setRedactionEvent(const Event& redaction);

  // The member view of an "m.room.member" event; throws std::logic_error
  // when the event has no state key or its room is gone.
  User asUser() const;

  // Members and power levels (room_power_levels.cpp).
  // The own events always; others when the room lets the user redact.
  bool canRedact() const;

  // For a local echo still marked sending whose send is over: older than the
  // client's send timeout, in a room that has a last event, and not among
  // the room's running sends. Gives the made-up sync answer that shows it
  // as failed (the echo with status error), else nothing.
  std::optional<SyncUpdate> staleEchoFailure() const;

  // --- What a timeline shows (timeline.cpp) ---
  // The timeline's events that relate to this one by the type, in the order
  // they were indexed; empty when there are none.
  std::vector<Event> aggregatedEvents(const Timeline& timeline,
                                      const std::string& relationType) const;
  // The index holds an entry for this event and type, even an empty one.
  bool hasAggregatedEvents(const Timeline& timeline, const std::string& relationType) const;
  // The event as shown: with the newest "m.replace" edit by its own sender
  // applied (that edit's id, sender and time), or itself.
  Event getDisplayEvent(const Timeline& timeline) const;
  // Asks for the Megolm session of an undecryptable event. BareTextError
  // "Session key not requestable" or "Unknown session_id or sender_key".
  tandrel::async::Future<void> requestKey() const;

  // --- Receipts ---
  // The receipts on this event: other users' of the room and of the main
  // thread (each user once), and the own newest one. Thread receipts are
  // not shown.
  std::vector<Receipt> receipts() const;

  // --- One-line texts (event_texts.cpp) ---
  // The sender from the room's members, else a bare user of the sender id.
  // Like asUser, throws once the room is gone.
  User senderFromMemoryOrFallback() const;
  // The same for the state key; nothing without one.
  std::optional<User> stateKeyUser() const;
  // The sender through Room::requestUser, errors ignored; nothing when it
  // cannot be found or the room is gone.
  tandrel::async::Future<std::optional<User>> fetchSenderUser() const;
  // "m.sticker" for stickers, else the content's "msgtype", else "m.text".
  std::string messageType() const;
  bool isEventTypeKnown() const;
  std::string calcUnlocalizedBody(UnlocalizedBodyOptions options = {}) const;
  std::string calcLocalizedBodyFallback(const MatrixLocalizations& i18n,
                                        LocalizedBodyOptions options = {}) const;
  // Loads the users the line names first. Works on a copy of the event and
  // keeps the localisation alive until the text is made; null is English.
  tandrel::async::Future<std::string> calcLocalizedBody(
      std::shared_ptr<const MatrixLocalizations> i18n, bool withSenderNamePrefix = false) const;

  // --- Attachments (event_attachments.cpp) ---
  // The content's "info" object, and its "thumbnail_info"; empty objects
  // when missing or of another kind.
  nlohmann::json infoMap() const;
  nlohmann::json thumbnailInfoMap() const;
  bool isAttachmentEncrypted() const;
  bool isThumbnailEncrypted() const;
  bool hasThumbnail() const;
  // The "url" of the "file" object, else the content's "url"; nothing when
  // it is no text or no URI.
  std::optional<Uri> attachmentMxcUrl() const;
  // The empty Uri when there is none.
  Uri thumbnailMxcUrl() const;
  // Lower case; "" when unknown.
  std::string attachmentMimetype() const;
  std::string thumbnailMimetype() const;
  // The thumbnail's address when asked for and worth it, else the file's.
  std::optional<Uri> attachmentOrThumbnailMxcUrl(bool getThumbnail = false) const;

  // The attachment (or its thumbnail): from the echo cache while unsent,
  // else from the store's file cache, else downloaded; decrypted and
  // hash-checked when encrypted. Works on a copy of the event.
  tandrel::async::Future<std::shared_ptr<MatrixFile>> downloadAndDecryptAttachment(
      AttachmentDownloadOptions options = {}) const;
  // The bytes a file send keeps under its transaction id: the file, or the
  // thumbnail when asked (nothing when no thumbnail was kept). Nothing for an
  // event without a transaction id. Fails, changing nothing, when the file's
  // bytes are gone.
  tandrel::async::Future<std::shared_ptr<MatrixFile>> _getCachedFile(bool getThumbnail = false) const;
  // "<name>.thumbnail" plus the extension of thumbnailMimetype when known.
  std::string _thumbnailFileName(const std::string& name) const;
  // The cache keys of a file send's bytes ("cache://file/<txid>") and of
  // its thumbnail ("cache://thumbnail/<txid>").
  static Uri fileCacheUri(const std::string& transactionId);
  static Uri thumbnailCacheUri(const std::string& transactionId);
  // The upload step an echo of a file send carries; nothing without one.
  std::optional<FileSendingStatus> fileSendingStatus() const;

  // Redaction, resend and cancel (room_redaction.cpp).
  // The named values of a redaction.
  struct RedactOptions {
    std::optional<std::string> reason;
    // "msg" and the epoch milliseconds when none is given.
    std::optional<std::string> txid;
    // The event's edits too: in one request where the server supports that,
    // else each edit of the first page of its relations first.
    bool redactAllEdits = false;
  };
  // Room::redactEvent of this event.
  tandrel::async::Future<std::optional<std::string>> redactEvent(RedactOptions options) const;
  tandrel::async::Future<std::optional<std::string>> redactEvent() const {
    return redactEvent(RedactOptions{});
  }
  // Sends a failed echo again under its transaction id, so the new echo
  // replaces it: the server's event id, or none (also when the event has
  // not failed, which does nothing).
  tandrel::async::Future<std::optional<std::string>> sendAgain() const;
  // Stops its running send where it has not reached the server (one that
  // did is redacted there), removes the unsent echo from the store, shows
  // the room's last event as redacted when it was that echo, and announces
  // it on the client's cancelledSendStream. Throws for an event that was sent.
  tandrel::async::Future<void> cancelSend() const;

 private:
  static tandrel::async::Future<std::optional<std::string>> sendAgainIn(Event event);
  static tandrel::async::Future<void> cancelSendIn(Event event);
  // Sends a failed file echo again from its cached bytes; for one whose
  // upload had not finished (its content has no "url" or "file").
  static tandrel::async::Future<std::optional<std::string>> sendFileAgain(Event event);

 private:
  std::weak_ptr<Room> room_;
};

}  // namespace matrix
