#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/generated/model/direction.hpp"
#include "matrix/api/generated/model/filter.hpp"
#include "matrix/api/generated/model/guest_access.hpp"
#include "matrix/api/generated/model/history_visibility.hpp"
#include "matrix/api/generated/model/join_rules.hpp"
#include "matrix/api/generated/model/membership.hpp"
#include "matrix/api/generated/model/push_rule_set.hpp"
#include "matrix/api/generated/model/tag.hpp"
#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/events/image_pack_content.hpp"
#include "matrix/api/model/room_summary.hpp"
#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/models/event_search_result.hpp"
#include "matrix/src/models/push_rule_state.hpp"
#include "matrix/src/models/receipts.hpp"
#include "matrix/src/models/space_child.hpp"
#include "matrix/src/models/timeline_chunk.hpp"
#include "matrix/src/room_info.hpp"
#include "matrix/src/room_send_queue.hpp"
#include "matrix/src/timeline.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/device_keys_list.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/markdown.hpp"
#include "matrix/src/utils/matrix_file.hpp"
#include "matrix/src/utils/matrix_localizations.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

class Client;
class MatrixFile;
namespace sync {
struct RoomStaging;
}
class MatrixImageFile;

// File sending: the named values of Room::sendFileEvent.
struct FileSendOptions {
  // A new transaction id when none is given.
  std::optional<std::string> txid;
  std::optional<Event> inReplyTo;
  std::optional<std::string> editEventId;
  std::optional<std::string> threadRootEventId;
  std::optional<std::string> threadLastEventId;
  // An image is scaled down to this longer side before it is sent.
  std::optional<std::int64_t> shrinkImageMaxDimension;
  // A ready thumbnail; images get one made when none is given.
  std::shared_ptr<MatrixImageFile> thumbnail;
  // Merged into the message content last (an object).
  std::optional<nlohmann::json> extraContent;
};

// Text sending: the named values of Room::sendTextEvent.
struct TextSendOptions {
  // Hand the text to the client's slash commands instead of sending it.
  bool parseCommands = true;
  // Send the Markdown rendered as Matrix HTML when it changes the text.
  bool parseMarkdown = true;
  std::string msgtype = "m.text";
  std::optional<Event> inReplyTo;
  std::optional<std::string> editEventId;
  std::optional<std::string> threadRootEventId;
  bool displayPendingEvent = true;
};

// One room of one client. The client owns its rooms; a room refers back to
// its client weakly, so a room a screen still holds after its client is gone
// fails cleanly (`client()` throws) instead of reaching freed memory.
class Room : public std::enable_shared_from_this<Room> {
 public:
  static constexpr auto kTypingTimeout = std::chrono::seconds(30);

  // The named values of the constructor.
  struct Fields {
    Membership membership = Membership::join;
    std::int64_t notificationCount = 0;
    std::int64_t highlightCount = 0;
    std::optional<std::string> prevBatch;
    std::optional<RoomSummary> summary;
    std::optional<std::map<std::string, BasicEvent>> roomAccountData;
    std::optional<Event> lastEvent;
  };

  // Build with std::make_shared: events of the room refer to it weakly.
  Room(std::string id, Client& client, Fields fields);
  Room(std::string id, Client& client) : Room(std::move(id), client, Fields{}) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  const std::string id;

 private:
  RoomInfo info_;
  // The copy a sync answer not yet committed is building, so that the
  // room's own writes meanwhile reach it too and the swap keeps them.
  std::weak_ptr<Room> staged_;
  friend struct sync::RoomStaging;

 public:
  // What sync wrote, as one value; only the sync pipeline's apply step
  // replaces it.
  const RoomInfo& info() const { return info_; }
  // Read-only views of info() under the room model's names.
  const Membership& membership = info_.membership;
  const std::int64_t& notificationCount = info_.notificationCount;
  const std::int64_t& highlightCount = info_.highlightCount;
  const std::optional<std::string>& prev_batch = info_.prevBatch;
  const RoomSummary& summary = info_.summary;
  const RoomInfo::StateMap& states = info_.states;
  const std::map<std::string, BasicEvent>& roomAccountData = info_.accountData;
  const std::optional<Event>& lastEvent = info_.lastEvent;
  const LatestReceiptState& receiptState = info_.receiptState;
  // True until postLoad has loaded the state events that are not important.
  const bool& partial = info_.partial;

  // A change by the room's own actions (a loaded member, a refreshed last
  // event, a page of history) or by its loading from the store, made at
  // once; a copy a sync answer is building gets it too. Sync answers never
  // come this way.
  void updateInfo(const RoomEdit& edit);
  // The same once the running store transaction has committed (at once
  // outside one); nothing when it fails.
  void updateInfoAfterCommit(RoomEdit edit);

  std::map<std::string, BasicEvent> ephemerals;
  // The running sends and their order (room_send_queue.hpp).
  RoomSendQueue sendQueue;
  tandrel::async::CachedStreamController<std::string> onUpdate;
  tandrel::async::CachedStreamController<std::string> onSessionKeyReceived;

  // The owning client; throws StateError once it is gone.
  Client& client() const;
  bool hasClient() const { return !client_.expired(); }

  // Reads a stored room row. Throws TypeError for an "id" that is no text,
  // counts that are no integers or a "summary" that is no object; an unknown
  // membership reads as join.
  static std::shared_ptr<Room> fromJson(const nlohmann::json& row, Client& client);
  // The same, taking the last event's values instead of copying them.
  static std::shared_ptr<Room> fromJson(nlohmann::json&& row, Client& client);
  // The stored room row.
  nlohmann::json toJson() const;

  std::shared_ptr<StrippedStateEvent> getState(const std::string& type,
                                               const std::string& stateKey = "") const;
  // Keeps a state event under its type and state key and announces it on
  // the client's roomStateStream. Events of another room and events without
  // a state key are refused with a log line.
  void setState(std::shared_ptr<StrippedStateEvent> event);
  // Keeps the newest ephemeral event of each type; "m.typing" is dropped
  // again kTypingTimeout after the last one arrived.
  void setEphemeral(BasicEvent event);

  // Loads the state events that were not loaded at start, once.
  tandrel::async::Future<void> postLoad();

  // The "algorithm" of the "m.room.encryption" state ("" when it has none),
  // or nothing when the room is not encrypted.
  std::optional<std::string> encryptionAlgorithm() const;
  bool encrypted() const { return encryptionAlgorithm().has_value(); }

  Timestamp latestEventReceivedTime() const;

  // Fetches the newest event of the client's preview types from the server
  // and makes it the last event (joined rooms only).
  tandrel::async::Future<std::optional<Event>> refreshLastEvent();

  // Encrypted events decrypted with the account's Megolm sessions
  // (room_decryption.cpp); without encryption, or on an error, as they are.
  // From the sessions in memory only.
  Event decryptEventSync(const Event& event);
  // Loading the session from the store first.
  tandrel::async::Future<Event> decryptEvent(Event event);
  // Each encrypted event of the list; with `store`, those that opened are
  // written back in one store transaction.
  tandrel::async::Future<std::vector<Event>> decryptEvents(std::vector<Event> events, bool store);
  // A room key of this room was stored: the last event of that session is
  // decrypted again and open timelines are told.
  void _roomKeyStored(const std::string& sessionId);

  // Applies a made-up sync answer for this room inside one store transaction.
  // `edit` changes this room's state with the answer, before its events.
  tandrel::async::Future<void> _handleFakeSync(SyncUpdate update, RoomEdit edit = {});

  bool operator==(const Room& other) const { return id == other.id; }

  // --- Receipts, unread state, typing and notification mode ---
  // The "event_id" of the "m.fully_read" room account data, or "".
  std::string fullyRead() const;
  // The "m.marked_unread" room account data (the older unstable type when
  // that is absent).
  bool markedUnread() const;
  bool isUnread() const;
  bool isUnreadOrInvited() const;
  // Whether the last event came from somebody else after the own receipt.
  bool hasNewMessages() const;
  // Sets the fully-read marker and the private receipt (and the public one
  // when `isPublic`); the own receipts change when the server echoes them.
  tandrel::async::Future<void> setReadMarker(std::string fullyReadEventId, std::string mRead,
                                             bool isPublic);
  // Changes the flag locally at once, then on the server. Joined rooms only.
  tandrel::async::Future<void> markUnread(bool unread);
  // The made-up sync answer of markUnread.
  SyncUpdate markedUnreadUpdate(bool unread) const;
  tandrel::async::Future<void> setTyping(
      bool isTyping, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The users of the "m.typing" ephemeral.
  std::vector<User> typingUsers() const;
  // Read from the room's rules in the global push rules on every call.
  PushRuleState pushRuleState() const;
  // The same from global push rules read once for many rooms.
  PushRuleState pushRuleState(const std::optional<PushRuleSet>& globalRules) const;
  // Changes the room's rules on the server; the mode follows by sync.
  tandrel::async::Future<void> setPushRuleState(PushRuleState state);

  // Members and power levels (room_members.cpp, room_power_levels.cpp).
  struct RequestUserOptions {
    bool ignoreErrors = false;
    bool requestProfile = true;
  };
  // Calls of requestUser with equal keys share one request.
  struct UserRequestKey {
    bool ignoreErrors = false;
    std::string mxID;
    bool requestProfile = true;
    bool requestState = true;
    auto operator<=>(const UserRequestKey&) const = default;
  };
  // The requests in flight; an entry lives until its request ends.
  std::map<UserRequestKey, tandrel::async::SharedFuture<std::optional<User>>> userRequestCache;

  static std::vector<Membership> defaultMembershipFilter() {
    return {Membership::join, Membership::invite, Membership::knock};
  }
  // The member in memory; else a bare User of the id, and (for a valid id) a
  // request started under the client's scope without waiting, whose result
  // reaches the state map. Const so the read-only views (names, receipts,
  // typing) can use it; the request only fills caches.
  User unsafeGetUserFromMemoryOrFallback(const std::string& userId) const;
  // The member from memory, the store (while partial), the server's state,
  // then the profile; one request per key at a time.
  tandrel::async::Future<std::optional<User>> requestUser(std::string mxID,
                                                          RequestUserOptions options);
  tandrel::async::Future<std::optional<User>> requestUser(std::string mxID) {
    return requestUser(std::move(mxID), RequestUserOptions{});
  }
  // The members in memory whose membership is in the filter.
  std::vector<User> getParticipants(
      const std::vector<Membership>& membershipFilter = defaultMembershipFilter()) const;
  // `cache` defaults to `encrypted()`: only then do fetched members enter
  // the state map and the store.
  tandrel::async::Future<std::vector<User>> requestParticipants(
      std::vector<Membership> membershipFilter = defaultMembershipFilter(),
      bool suppressWarning = false, std::optional<bool> cache = std::nullopt,
      bool refreshList = false);
  // The summary's joined and invited counts are known and match memory.
  bool participantListComplete() const;
  // The device keys of the joined and invited members, fetched first for
  // members whose devices the client does not track yet. The list is asked
  // from the server again while the room has no outbound Megolm session.
  tandrel::async::Future<std::vector<DeviceKeys>> getUserDeviceKeys();
  // The heroes of the summary, else the direct-chat partner.
  tandrel::async::Future<std::vector<User>> loadHeroUsers();

  std::optional<std::string> roomVersion() const;
  // The create event's sender, then its "additional_creators"; no repeats.
  std::vector<std::string> creatorUserIds() const;
  std::int64_t getPowerLevelByUserId(const std::string& userId) const;
  std::int64_t ownPowerLevel() const;
  std::int64_t powerForChangingStateEvent(const std::string& eventType) const;
  bool canChangeStateEvent(const std::string& eventType) const;
  bool canChangeHistoryVisibility() const;
  bool canSendEvent(const std::string& eventType) const;
  bool canSendDefaultMessages() const;
  bool canBan() const;
  bool canKick() const;
  bool canRedact() const;
  // Whether a redaction by `redacter` takes away an event `sender` sent: the
  // sender's own, or one by a member whose level reaches "redact".
  bool redactionCounts(const std::string& redacter, const std::string& sender) const;
  bool canInvite() const;
  // No membership test: the push rules ask it of any sender.
  bool canSendNotification(const std::string& userId,
                           const std::string& notificationKind = "room") const;

 private:
  static tandrel::async::Future<std::optional<Event>> refreshLastEventIn(
      std::shared_ptr<Room> room);
  static tandrel::async::Future<void> postLoadIn(std::shared_ptr<Room> room);

  std::weak_ptr<Client> client_;
  tandrel::async::Timer typingTimer_;

  // Names, avatar, direct chats, tags and spaces.
 public:
  // Computed from the state map and account data on every read; the writes
  // reach memory through the next sync.
  // The texts of "m.room.name", "m.room.topic" and "m.room.canonical_alias";
  // "" when missing or not text.
  std::string name() const;
  std::string topic() const;
  std::string canonicalAlias() const;
  // The room's own avatar (none when its text is no URI), else the avatar
  // of the direct-chat partner.
  std::optional<Uri> avatar() const;
  bool isSpace() const;
  // Replaced by a newer room.
  bool isExtinct() const;
  // The direct-chat partner, or none when this is no direct chat.
  std::optional<std::string> directChatMatrixID() const;
  // The partner left and only we remain, no one invited.
  bool isAbandonedDMRoom() const;
  std::string getLocalizedDisplayname(
      const MatrixLocalizations& i18n = MatrixDefaultLocalizations::instance()) const;

  // Writes of the "m.direct" account data; they need a user id.
  tandrel::async::Future<void> addToDirectChat(std::string userId);
  tandrel::async::Future<void> removeFromDirectChat();

  // The "m.tag" room account data; reserved "m." names other than the
  // known ones are left out.
  std::map<std::string, Tag> tags() const;
  bool isFavourite() const;
  bool isLowPriority() const;
  tandrel::async::Future<void> addTag(std::string tag);
  tandrel::async::Future<void> removeTag(std::string tag);
  tandrel::async::Future<void> setFavourite(bool favourite);
  tandrel::async::Future<void> setLowPriority(bool lowPriority);

  // Children with an order first, by order; then the rest. Throws
  // Exception "Room is not a space!" unless isSpace.
  std::vector<SpaceChild> spaceChildren() const;
  std::vector<SpaceParent> spaceParents() const;
  // Adds the child here and this space as the child's parent.
  tandrel::async::Future<void> setSpaceChild(std::string roomId);
  // Removes the child here, and this space as its parent when the child is
  // known and we may change its "m.space.parent".
  tandrel::async::Future<void> removeSpaceChild(std::string roomId);

 private:
  mutable std::optional<std::string> directChatPartner_;

  // Mentions and image packs (room_mentions.cpp, room_image_packs.cpp).
 public:
  // The user id of the first participant whose mention fragments hold the
  // token exactly.
  std::optional<std::string> getMention(const std::string& token) const;
  // Packs by slug, in source order: the user's own pack, the packs of the
  // rooms enabled in "im.ponies.emote_rooms", then this room's packs. Only
  // images usable as `usage`; an image URL appears once, the first source
  // wins. Reads only what the client holds.
  nlohmann::ordered_map<std::string, ImagePackContent> getImagePacks(ImagePackUsage usage) const;
  // getImagePacks(emoticon) as emote code to mxc URL, per slug.
  EmotePacks getImagePacksFlat() const;

  // Settings and membership actions (room_actions.cpp). Each is one request
  // on this room; the changed state arrives through the next sync. Nothing
  // here checks permissions: refusals are the server's.
 public:
  // Adds the room to the direct chats of its partner first and takes it out
  // again when the join fails; an invite the server answers with an unknown
  // error is rejected.
  tandrel::async::Future<void> join(bool waitForSync = false);
  // When the server no longer knows the room (M_NOT_FOUND, M_UNKNOWN) the
  // room is left locally through a made-up sync answer; the error is passed
  // on all the same.
  tandrel::async::Future<void> leave(bool waitForSync = false);
  // In the store, then on the server, then in the client's room list. The
  // room must not be used afterwards.
  tandrel::async::Future<void> forget();
  // Nothing is sent for a member who already joined or is invited. In an
  // encrypted room it completes once sync shows the member event.
  tandrel::async::Future<void> invite(std::string userId);
  tandrel::async::Future<void> ban(std::string userId);
  tandrel::async::Future<void> kick(std::string userId);
  tandrel::async::Future<void> unban(std::string userId);
  // Writes the whole power levels with this one user's level changed; gives
  // the new event's id.
  tandrel::async::Future<std::string> setPower(std::string userId, std::int64_t power);
  tandrel::async::Future<std::string> setName(std::string newName);
  tandrel::async::Future<std::string> setDescription(std::string newTopic);
  // Uploads the file and points "m.room.avatar" at it; without a file the
  // avatar is removed.
  tandrel::async::Future<std::string> setAvatar(std::shared_ptr<const MatrixFile> file);

  std::optional<JoinRules> joinRules() const;
  // An empty list writes no "allow".
  tandrel::async::Future<void> setJoinRules(
      JoinRules joinRules, std::optional<std::vector<std::string>> allowRoomIds = std::nullopt);
  // forbidden when missing or unknown.
  GuestAccess guestAccess() const;
  tandrel::async::Future<void> setGuestAccess(GuestAccess guestAccess);
  std::optional<HistoryVisibility> historyVisibility() const;
  tandrel::async::Future<void> setHistoryVisibility(HistoryVisibility visibility);
  // Fails with BareTextError "Encryption is already enabled!" before any
  // request when the room is encrypted.
  tandrel::async::Future<void> enableEncryption();
  // Elements that are no text in their text form.
  std::vector<std::string> pinnedEventIds() const;
  tandrel::async::Future<std::string> setPinnedEvents(std::vector<std::string> pinnedEventIds);
  // Timeline and history (room_timeline.cpp).
 public:
  struct GetTimelineOptions {
    // Opens the window around this event when it is not among the newest
    // stored ones (a fragment, paged in memory).
    std::optional<std::string> eventContextId;
    Timeline::Callbacks callbacks;
  };
  // A timeline of the newest stored events (none for a left room), or of the
  // server's window around `eventContextId`.
  tandrel::async::Future<std::shared_ptr<Timeline>> getTimeline(GetTimelineOptions options);
  tandrel::async::Future<std::shared_ptr<Timeline>> getTimeline() {
    return getTimeline(GetTimelineOptions{});
  }
  struct RequestHistoryOptions {
    std::int64_t historyCount = 30;
    Direction direction = Direction::b;
    // Members are loaded lazily unless the filter says otherwise.
    std::optional<StateFilter> filter;
    // Called once the server has answered, before the page is applied.
    std::function<void()> onHistoryReceived;
  };
  // One server step from prev_batch. The page is stored and reaches open
  // timelines through the client's sync processing; prev_batch moves on (to
  // none once the server has nothing older). The number of events the
  // server returned. BareTextError "Tried to request history without a
  // prev_batch token" when there is none.
  tandrel::async::Future<std::size_t> requestHistory(RequestHistoryOptions options);
  tandrel::async::Future<std::size_t> requestHistory() {
    return requestHistory(RequestHistoryOptions{});
  }
  // Asks the encryption for a Megolm session; nothing without encryption.
  tandrel::async::Future<void> requestSessionKey(std::string sessionId, std::string senderKey);

  // Event lookup, context and search (room_event_lookup.cpp).
 public:
  // The stored event, else the server's copy (which is not stored); none
  // when the server answers M_NOT_FOUND. Other failures pass on.
  tandrel::async::Future<std::optional<Event>> getEventById(std::string eventId);
  // The server's window around the event (30 events), newest first: the
  // events after it, the event, then the events before it, with the tokens
  // before and after the window. A timeline opened at an older event starts
  // from this.
  tandrel::async::Future<TimelineChunk> getEventContext(std::string eventId);
  struct SearchOptions {
    // Matched, case-insensitively, against each event's body when no
    // `searchFunc` is given.
    std::optional<std::string> searchTerm;
    std::function<bool(const Event&)> searchFunc;
  };
  // The first call (no token) searches the stored history, newest first,
  // and then the server's unless the store reaches the room's creation;
  // a call with the last result's nextBatch searches the next 1000 messages
  // on the server. std::invalid_argument without a term or a predicate.
  tandrel::async::Future<EventSearchResult> searchEvents(std::optional<std::string> nextBatch,
                                                         SearchOptions options);
  // Sending (room_sending.cpp).
 public:
  // The named values of sendEvent.
  struct SendEventOptions {
    std::string type = "m.room.message";
    // A new one of the client when none is given.
    std::optional<std::string> txid;
    std::optional<Event> inReplyTo;
    std::optional<std::string> editEventId;
    std::optional<std::string> threadRootEventId;
    // Replied to in the thread when there is no inReplyTo.
    std::optional<std::string> threadLastEventId;
    bool displayPendingEvent = true;
  };
  // Adds the reply, thread and edit relations to `content`, shows a local
  // echo, waits for the earlier sends of the room and sends with retries
  // until the client's send timeout, counted from this send's turn. The
  // server's event id; none when the send failed for a reason the caller
  // need not see. EventTooLarge and a MatrixException "M_FORBIDDEN" are
  // passed on. Either way the echo shows the outcome.
  tandrel::async::Future<std::optional<std::string>> sendEvent(nlohmann::json content,
                                                                SendEventOptions options);
  tandrel::async::Future<std::optional<std::string>> sendEvent(nlohmann::json content) {
    return sendEvent(std::move(content), SendEventOptions{});
  }
  // One attempt: the event id the server gives. In an encrypted room the
  // content goes through the client's RoomEventEncryption first; without
  // one nothing is sent, so nothing goes out in the clear.
  tandrel::async::Future<std::string> _sendContent(std::string type, nlohmann::json content,
                                                   std::string txid);
  // Sends again, each under its own transaction id, the echoes an earlier
  // run left sending: the server answers a repeated transaction id with the
  // event it already has, so each echo becomes that event instead of a
  // failure or a copy. A file echo still at its upload is left to fail as
  // stale. They go out oldest first, ahead of any send started since the
  // room's load, which holds their place (holdForInterruptedSends); this
  // releases it.
  tandrel::async::Future<void> resendInterruptedSends();
  // `body` without a plain-text reply fallback at its start.
  static std::string _stripBodyFallback(const std::string& body);

  // Text, reaction and location sending (room_text_sending.cpp). Each gives
  // what sendEvent gives.
  // With `parseCommands` the text goes to the client's slash commands and
  // nothing else happens here. Otherwise it is sent with "m.mentions" (the
  // users it names, "@room", and the sender replied to) and, when Markdown
  // changes it, as Matrix HTML too.
  tandrel::async::Future<std::optional<std::string>> sendTextEvent(std::string message,
                                                                   TextSendOptions options);
  tandrel::async::Future<std::optional<std::string>> sendTextEvent(std::string message) {
    return sendTextEvent(std::move(message), TextSendOptions{});
  }
  // An "m.reaction" annotating the event with the key.
  tandrel::async::Future<std::optional<std::string>> sendReaction(std::string eventId,
                                                                  std::string key);
  // An "m.location" message of the user's own position.
  tandrel::async::Future<std::optional<std::string>> sendLocation(std::string body,
                                                                  std::string geoUri);

  // Redaction (room_redaction.cpp): straight to the server, without an echo;
  // the redaction's id, or none when the answer names none.
  tandrel::async::Future<std::optional<std::string>> redactEvent(std::string eventId,
                                                                 Event::RedactOptions options);
  tandrel::async::Future<std::optional<std::string>> redactEvent(std::string eventId) {
    return redactEvent(std::move(eventId), Event::RedactOptions{});
  }

 private:
  static tandrel::async::Future<std::optional<std::string>> sendEventIn(
      std::shared_ptr<Room> room, nlohmann::json content, SendEventOptions options);
  static tandrel::async::Future<void> resendInterruptedSendsIn(std::shared_ptr<Room> room);
  static tandrel::async::Future<std::string> sendContentIn(std::shared_ptr<Room> room,
                                                           std::string type,
                                                           nlohmann::json content,
                                                           std::string txid);
  static tandrel::async::Future<std::optional<std::string>> redactEventIn(
      std::shared_ptr<Room> room, std::string eventId, Event::RedactOptions options);

  // File sending (room_file_sending.cpp).
 public:
  // What the upload of a file send gives: the message content, ready for
  // sendEvent under the send's transaction id.
  struct UploadedFileMessage {
    std::string txid;
    nlohmann::json content;
    bool hasThumbnail = false;
  };
  // Sends a file, image, video or audio message (see _uploadFileMessage)
  // through sendEvent under the same transaction id, so the message
  // replaces the file's echo. The cached bytes go once an event id came
  // back. Gives that id, or nothing when the send failed quietly.
  tandrel::async::Future<std::optional<std::string>> sendFileEvent(
      std::shared_ptr<MatrixFile> file, FileSendOptions options = {});
  // A file send up to its message: keeps the bytes in the file cache under
  // the transaction id, shows an echo at once, makes a thumbnail, checks the
  // server's upload limit, encrypts for encrypted rooms and uploads with
  // retries until the send deadline. A failure marks the echo as failed and
  // leaves the cached bytes for a resend.
  tandrel::async::Future<UploadedFileMessage> _uploadFileMessage(std::shared_ptr<MatrixFile> file,
                                                                 FileSendOptions options);
};

}  // namespace matrix
