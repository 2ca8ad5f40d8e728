/*
 * Answers Matrix client requests from memory, so that a client under test can sign in, sync, send
 * events and page through rooms. Tests change the state through helpers without HTTP and the
 * client changes it through endpoints; for rooms, both share the same inner methods, which append
 * events to a Room. One counter, stream_, orders the changes: sync tokens, paging tokens and the
 * limit of what a former member may read are positions on it. A change that sync should show must
 * be followed by changed(), which recomputes the held sync requests and releases those with news.
 * Refusals travel as a thrown Failure, which addEndpoint and startSync turn into the HTTP answer.
 */
#include "tests/support/stateful_homeserver.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace tandrel::testing {

using nlohmann::json;

namespace {

// Prefix of the endpoint patterns. The sync route in installSyncEndpoints spells out the same
// segments by hand, so the two have to change together.
constexpr const char* kClient = "/_matrix/client/v3";

// Starts at index 1 to skip the leading slash, so "/a/b" gives "a" and "b" without an empty first
// segment. A trailing slash would add an empty last segment, and a pattern with it would then have
// one segment more.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (true) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

// Accepts a text only when the whole of it is one decimal number. "12x" stops short of the end, an
// empty text has no digits and a number beyond 64 bits reports an error, so all three give
// nullopt. A minus sign parses, which is why callers check for negative values themselves.
std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [rest, status] = std::from_chars(text.data(), end, value);
  if (text.empty() || status != std::errc() || rest != end) return std::nullopt;
  return value;
}

// Position 12 becomes "s12". startSync and roomMessages check for the "s" and parse the rest, so a
// change of this format has to reach both of them.
std::string streamToken(std::int64_t position) { return "s" + std::to_string(position); }

// With no argument the body is an empty object, not null, so the client still gets valid JSON to
// parse.
Answer ok(const json& body = json::object()) { return Answer::json(200, body); }

// Transaction ids are scoped to the device that sent them.
std::string deviceKey(const FakeSession& session) {
  // The same text is stored in Event::deviceKey, compared in render and used in the keys of
  // transactions_. Building it anywhere else risks a mismatch, and the sender would then no longer
  // see its own transaction id.
  return session.userId + "|" + session.deviceId;
}

// Content keys that survive a redaction (room versions up to 10).
json redactedContent(const std::string& type, const json& content) {
  // A type that is not listed keeps nothing: a redacted m.room.message ends up with an empty
  // content object.
  static const std::map<std::string, std::vector<std::string>> kept = {
      {"m.room.member", {"membership", "join_authorised_via_users_server"}},
      {"m.room.create", {"creator"}},
      {"m.room.join_rules", {"join_rule", "allow"}},
      {"m.room.history_visibility", {"history_visibility"}},
      {"m.room.power_levels",
       {"ban", "events", "events_default", "invite", "kick", "redact", "state_default", "users",
        "users_default"}},
  };
  json result = json::object();
  if (const auto keys = kept.find(type); keys != kept.end()) {
    for (const auto& key : keys->second) {
      // The contains check has to come first, because operator[] on a const json must not be given
      // a key that is absent.
      if (content.contains(key)) result[key] = content[key];
    }
  }
  return result;
}

}  // namespace

// --- internal records --------------------------------------------------------

// A refusal, as the server answers it. Helpers called by a test let it
// escape: a refused helper call is a mistake in the test.
class StatefulHomeserver::Failure : public std::runtime_error {
 public:
  // The base class is initialised before the member, so the message reads the parameter's body
  // while it is still whole; the move into the member comes after that.
  explicit Failure(Answer answer)
      : std::runtime_error("The fake homeserver refused: " + answer.body),
        answer(std::move(answer)) {}
  Answer answer;
};

// One entry in a room's history, for messages and state alike. The body is stored once, and render
// derives from it what a given reader sees. Apart from redaction, which empties the content, an
// event stays as addEvent built it.
struct StatefulHomeserver::Event {
  // Position on the counter shared by all rooms and account data, so the numbers within one room
  // rise but may have gaps.
  std::int64_t stream = 0;
  json body;                             // client format, with "room_id", without "unsigned"
  json unsignedData = json::object();    // what every reader sees in "unsigned"
  std::optional<std::string> deviceKey;  // user and device that sent it with a transaction id
  // Set together with deviceKey when a send or redact request supplies a transaction id. Events
  // from the test helpers leave both empty.
  std::optional<std::string> txnId;

  // Returns a reference into body, so it lives no longer than the event. It throws a json
  // exception if the sender is not a string; addEvent stores one.
  const std::string& sender() const { return body["sender"].get_ref<const std::string&>(); }
  std::string type() const { return body["type"]; }
  // The presence of the key decides, not its value: m.room.name has an empty state key and is
  // still state.
  bool isState() const { return body.contains("state_key"); }
};

// A room is nothing but its history. Membership, power levels and current state are not cached;
// they are worked out from events on each call, so appending an event is enough to change them.
struct StatefulHomeserver::Room {
  std::string id;
  // The order is a precondition of stateAt and roomMessages, which stop at the first event beyond
  // their limit. New events have to go at the end, with a higher position than the one before.
  std::vector<Event> events;  // in stream order

  // A linear search that gives nullptr for an unknown id. The pointer leads into the events
  // vector, so the next addEvent to this room may invalidate it; redactEvent searches again for
  // that reason.
  Event* find(const std::string& eventId) {
    for (auto& event : events) {
      if (event.body["event_id"] == eventId) return &event;
    }
    return nullptr;
  }
};

struct StatefulHomeserver::AccessToken {
  std::string userId;
  std::string deviceId;
  // Empty for a token issued without a refresh token: such a token does not expire.
  std::optional<std::int64_t> expiresAtMs;
  // The tokens this pair replaced: they stay valid until the new pair is used.
  std::vector<std::string> revokeOnUse;
};

// Remembers the access token issued with it, so that refresh can put both halves of the old pair
// on the list that is revoked once the new pair is used.
struct StatefulHomeserver::RefreshToken {
  std::string userId;
  std::string deviceId;
  std::string accessToken;  // issued together with it
  // A second copy of the list in the AccessToken. Whichever half of the new pair is used first
  // does the revoking; the other half later finds nothing left to erase.
  std::vector<std::string> revokeOnUse;
};

struct StatefulHomeserver::AccountData {
  std::string roomId;  // empty for global account data
  std::string type;
  json content;
  // Position of the last change. Sync sends the entry when this is greater than the client's since
  // position.
  std::int64_t stream = 0;
};

// The query of a sync request after checking. A held request keeps a copy, so its answer can be
// computed again later from the same since position.
struct StatefulHomeserver::SyncParams {
  // Empty for a first sync, which is a different case from position 0: without it the answer is
  // sent at once and rooms are listed in full.
  std::optional<std::int64_t> since;
  // Zero answers at once, even when there is nothing new.
  std::int64_t timeoutMs = 0;
  bool fullState = false;
  // Applies when the filter names no limit. A negative limit from a filter is kept here and raised
  // to 0 in syncRoom.
  std::int64_t timelineLimit = 10;
  bool includeLeave = false;  // a first sync also lists the rooms left before it
  bool lazyLoadMembers = false;
};

// A sync request held open until there is news or its time is up. Its timer callback holds a raw
// pointer to it, so whoever removes a waiter early must cancel the timer first.
struct StatefulHomeserver::Waiter {
  PendingReply reply;
  FakeSession session;
  SyncParams params;
  // The clock that set the timer, kept alive and remembered here because the timer has to be
  // cancelled on that same clock, even if another one has become current since.
  std::shared_ptr<async::Clock> clock;
  async::Clock::TimerId timer = 0;
};

// --- set-up ------------------------------------------------------------------

StatefulHomeserver::StatefulHomeserver() : StatefulHomeserver(Options{}) {}

// The endpoints registered here capture this, so the object must stay at its address for as long
// as requests can reach it.
StatefulHomeserver::StatefulHomeserver(Options options) : options_(std::move(options)) {
  installEndpoints();
}

// Timers that are still pending hold this and a pointer to their waiter. Without the cancel, a
// clock that outlives the server would run them on destroyed objects.
StatefulHomeserver::~StatefulHomeserver() {
  for (auto& waiter : waiters_) waiter->clock->cancel(waiter->timer);
}

// Without a clock in the options, the current one is looked up on each call, so the server follows
// a clock that a test installs after construction.
async::Clock& StatefulHomeserver::clock() const {
  return options_.clock ? *options_.clock : *async::Clock::current();
}

// Takes the clock's tick count as it is, without a duration_cast. The accessTokenLifetime count is
// added to this value directly, so both must tick in milliseconds.
std::int64_t StatefulHomeserver::nowMs() const { return clock().now().time_since_epoch().count(); }

// Ids shaped like a real server's, but reproducible from run to run.
std::string StatefulHomeserver::opaqueId(std::string_view salt, std::size_t length,
                                         bool lettersOnly) {
  // The first lookup table has 52 letters and the second 64 characters. A digest byte of 65 picks
  // index 13, "n", from the first and index 1, "B", from the second.
  static constexpr std::string_view letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view urlSafe =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  // One SHA-256 digest supplies 32 characters, so a longer id takes further rounds. An event id of
  // 43 characters uses all 32 bytes of round 0 and 11 bytes of round 1; the round number in the
  // seed keeps the two digests different.
  for (std::uint64_t round = 0; id.size() < length; ++round) {
    const std::string seed =
        std::string(salt) + "/" + std::to_string(nextId_) + "/" + std::to_string(round);
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(seed.data()),
                      static_cast<gssize>(seed.size()));
    guint8 digest[32];
    // Both input and output: GLib needs the buffer size going in and stores the number of bytes
    // written.
    gsize size = sizeof digest;
    g_checksum_get_digest(checksum, digest, &size);
    g_checksum_free(checksum);
    const auto alphabet = lettersOnly ? letters : urlSafe;
    for (gsize i = 0; i < size && id.size() < length; ++i) {
      id += alphabet[digest[i] % alphabet.size()];
    }
  }
  // Advances once per id, so two ids with the same salt get different seeds. The ids therefore
  // depend on the order of calls: one more call early in a test changes the ids that come after
  // it.
  ++nextId_;
  return id;
}

// Keys in extra are merged last, so they add to the body and would replace errcode or error if
// they had the same name.
Answer StatefulHomeserver::error(int status, std::string errcode, std::string message, json extra) {
  json body = {{"errcode", std::move(errcode)}, {"error", std::move(message)}};
  body.update(extra);
  return Answer::json(status, body);
}

Answer StatefulHomeserver::rateLimited(std::chrono::milliseconds retryAfter) {
  // The wait is given in the JSON body as retry_after_ms; no header is set here.
  return error(429, "M_LIMIT_EXCEEDED", "Too Many Requests",
               {{"retry_after_ms", retryAfter.count()}});
}

// Queues the same answer count times for one method and path. Calls add up and are served in the
// order they were queued; a count of zero or less queues nothing.
void StatefulHomeserver::failNext(std::string method, std::string rawPath, Answer answer,
                                  int count) {
  auto& queue = failures_[{std::move(method), std::move(rawPath)}];
  for (int i = 0; i < count; ++i) queue.push_back(answer);
}

// Uses up one queued answer per matching request. The key is compared with request.path, not with
// the decoded segments, so a path with escaped characters has to be given as the client sends it.
std::optional<Answer> StatefulHomeserver::injectedFailure(const RecordedRequest& request) {
  const auto found = failures_.find({request.method, request.path});
  if (found == failures_.end() || found->second.empty()) return std::nullopt;
  auto answer = std::move(found->second.front());
  found->second.pop_front();
  return answer;
}

// Registers one route and wraps its handler in the steps the endpoints share: queued failure,
// wildcard arguments, authentication, body parsing, then the handler. Exceptions from these steps
// become HTTP answers here, so a handler can throw from any depth, as long as it has not half
// changed the state before.
void StatefulHomeserver::addEndpoint(std::string method, const std::string& path, Auth auth,
                                     Endpoint endpoint) {
  auto segments = splitPath(path);
  std::vector<std::size_t> wildcards;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] == "*") wildcards.push_back(i);
  }
  server_.onSegments(std::move(method), std::move(segments))
      .replyWith([this, auth, wildcards,
                  endpoint = std::move(endpoint)](const RecordedRequest& request) -> Answer {
        // Comes before authentication, so a queued failure is served even to a request with a bad
        // or missing token, and the handler does not run.
        if (auto failure = injectedFailure(request)) return *failure;
        try {
          const auto segments = request.pathSegments();
          // The body starts as null and stays so when the request has none. Handlers that can do
          // without a body test is_object(); others call value() or at(), which throw on null and
          // end as M_BAD_JSON below.
          FakeCall call{request, {}, {}, nullptr};
          for (auto i : wildcards) call.args.push_back(segments[i]);
          if (auth == Auth::required) call.session = authenticate(request);
          const auto type = request.header("Content-Type");
          // Parses when the type mentions json or is absent. Other types, such as an image upload,
          // skip this and leave the handler to read the raw request body.
          if (!request.body.empty() && (!type || type->find("json") != std::string::npos)) {
            // The last argument turns off exceptions: broken JSON gives a discarded value, which
            // the next line tests for.
            call.body = json::parse(request.bodyText(), nullptr, false);
            if (call.body.is_discarded() || !call.body.is_object()) {
              // An upload of unknown type comes without a Content-Type.
              if (!type) call.body = nullptr;
              else return error(400, "M_NOT_JSON", "Content not JSON.");
            }
          }
          return endpoint(call);
        } catch (const Failure& failure) {
          return failure.answer;
        } catch (const json::exception&) {
          // Reached when a handler reads a field that is missing or has the wrong type, for
          // example an invite without user_id.
          return error(400, "M_BAD_JSON", "Malformed request body");
        }
      });
}

// --- accounts and tokens -----------------------------------------------------

FakeUser StatefulHomeserver::addUser(const std::string& userId, const std::string& password) {
  passwords_[userId] = password;
  return FakeUser{userId};
}

FakeSession StatefulHomeserver::signIn(const FakeUser& user, std::optional<std::string> deviceId,
                                       bool withRefreshToken) {
  // A logic_error and not a Failure: this can only come from a test that skipped addUser, never
  // from a request.
  if (!passwords_.contains(user.id)) throw std::logic_error("No account " + user.id);
  // The id is drawn only if no device is named, so naming one leaves the sequence of opaqueId
  // unchanged. login differs in this.
  return issueTokens(user.id, deviceId ? *deviceId : opaqueId("device", 10, true),
                     withRefreshToken);
}

// Creates the token records for login, refresh and signIn. With refresh set, the access token gets
// an expiry and a partner that can renew it; without it, the token stands alone and does not
// expire. The tokens listed in revokeOnUse stay valid for now.
FakeSession StatefulHomeserver::issueTokens(const std::string& userId, const std::string& deviceId,
                                            bool refresh, std::vector<std::string> revokeOnUse) {
  // Keeps an existing entry, so signing in again on a known device does not clear its display
  // name.
  devices_[userId].try_emplace(deviceId);
  FakeSession session{userId, deviceId, "syt_" + opaqueId("access", 30, false), std::nullopt};
  auto& access = accessTokens_[session.accessToken];
  // Copies the list, because the refresh token below needs one too and takes it by move.
  access = {userId, deviceId, std::nullopt, revokeOnUse};
  if (refresh) {
    access.expiresAtMs = nowMs() + options_.accessTokenLifetime.count();
    session.refreshToken = "syr_" + opaqueId("refresh", 30, false);
    refreshTokens_[*session.refreshToken] = {userId, deviceId, session.accessToken,
                                             std::move(revokeOnUse)};
  }
  return session;
}

// Ends the tokens that a new pair replaced. The list mixes access and refresh tokens, so each one
// is erased from both maps; erasing an absent key does nothing. Clearing the list makes later uses
// of the same token cheap.
void StatefulHomeserver::revokeOnUse(std::vector<std::string>& tokens) {
  for (const auto& token : tokens) {
    accessTokens_.erase(token);
    refreshTokens_.erase(token);
  }
  tokens.clear();
}

// Turns the request's token into a session or throws a 401. It also changes state: the first
// successful use of a refreshed token retires the pair it replaced.
FakeSession StatefulHomeserver::authenticate(const RecordedRequest& request) {
  std::optional<std::string> token = request.query("access_token");
  // An Authorization header wins over the access_token query parameter.
  if (auto header = request.header("Authorization"); header && header->starts_with("Bearer ")) {
    // Seven is the length of "Bearer " with its space.
    token = header->substr(7);
  }
  if (!token) throw Failure(error(401, "M_MISSING_TOKEN", "Missing access token"));
  const auto found = accessTokens_.find(*token);
  if (found == accessTokens_.end()) {
    throw Failure(
        error(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.", {{"soft_logout", false}}));
  }
  auto& access = found->second;
  // The token is already expired in the millisecond of expiresAtMs itself. The record stays in the
  // map, so the client keeps getting this answer with soft_logout true, not the one for an unknown
  // token.
  if (access.expiresAtMs && nowMs() >= *access.expiresAtMs) {
    throw Failure(
        error(401, "M_UNKNOWN_TOKEN", "Access token has expired", {{"soft_logout", true}}));
  }
  FakeSession session{access.userId, access.deviceId, *token, std::nullopt};
  // Runs after the expiry check, so an expired token revokes nothing. The token in use is not on
  // its own list, so the reference into the map stays valid while others are erased.
  revokeOnUse(access.revokeOnUse);
  return session;
}

// --- rooms -------------------------------------------------------------------

StatefulHomeserver::Room& StatefulHomeserver::room(const std::string& roomId) {
  const auto found = rooms_.find(roomId);
  if (found == rooms_.end()) throw Failure(error(404, "M_NOT_FOUND", "Unknown room " + roomId));
  return *found->second;
}

const StatefulHomeserver::Room* StatefulHomeserver::findRoom(const std::string& roomId) const {
  const auto found = rooms_.find(roomId);
  return found == rooms_.end() ? nullptr : found->second.get();
}

// The single place where events are created, for state and messages alike. It checks no membership
// or power level, which is up to the callers, and it does not wake held syncs, so that several
// events can be added before one call of changed().
std::string StatefulHomeserver::addEvent(Room& room, const std::string& sender,
                                         const std::string& type, json content,
                                         std::optional<std::string> stateKey,
                                         std::optional<std::string> deviceKey,
                                         std::optional<std::string> txnId,
                                         std::optional<std::string> redacts) {
  Event event;
  event.stream = bumpStream();
  const auto eventId = "$" + opaqueId(room.id, 43, false);
  event.body = {{"type", type},
                {"sender", sender},
                {"content", std::move(content)},
                {"origin_server_ts", nowMs()},
                {"event_id", eventId},
                {"room_id", room.id}};
  if (redacts) event.body["redacts"] = *redacts;
  if (stateKey) {
    event.body["state_key"] = *stateKey;
    // Searches from the newest event back for the state this one replaces and records it for
    // "unsigned". It has to run before the push_back, or the event would find itself.
    for (auto it = room.events.rbegin(); it != room.events.rend(); ++it) {
      if (it->isState() && it->type() == type && it->body["state_key"] == *stateKey) {
        event.unsignedData["replaces_state"] = it->body["event_id"];
        event.unsignedData["prev_content"] = it->body["content"];
        event.unsignedData["prev_sender"] = it->body["sender"];
        break;
      }
    }
  }
  event.deviceKey = std::move(deviceKey);
  event.txnId = std::move(txnId);
  room.events.push_back(std::move(event));
  // Lets event() go straight to the right room without searching all of them.
  roomOfEvent_[eventId] = room.id;
  return eventId;
}

std::string StatefulHomeserver::setMembership(Room& room, const std::string& sender,
                                              const std::string& target,
                                              const std::string& membership, json extra) {
  json content = {{"membership", membership}};
  // The extra keys are merged over the membership, so an extra that contains "membership" would
  // win.
  if (extra.is_object()) content.update(extra);
  return addEvent(room, sender, "m.room.member", std::move(content), target);
}

// Walks from newest to oldest, and with a position given skips what came later. Joined at 5 and
// left at 9, a user has "join" at position 7 and "leave" now. The result is "" for someone who has
// no member event, which callers must tell apart from "leave".
std::string StatefulHomeserver::membership(const Room& room, const std::string& userId,
                                           std::optional<std::int64_t> at) const {
  for (auto it = room.events.rbegin(); it != room.events.rend(); ++it) {
    if (at && it->stream > *at) continue;
    if (it->isState() && it->type() == "m.room.member" && it->body["state_key"] == userId) {
      return it->body["content"].value("membership", "leave");
    }
  }
  return "";
}

// Replays the history up to a position and keeps the last event for each pair of type and state
// key. The pointers lead into room.events, so they must not be kept across an addEvent to the same
// room.
std::vector<const StatefulHomeserver::Event*> StatefulHomeserver::stateAt(const Room& room,
                                                                          std::int64_t at) const {
  std::map<std::pair<std::string, std::string>, const Event*> latest;
  for (const auto& event : room.events) {
    if (event.stream > at) break;
    if (event.isState()) latest[{event.type(), event.body["state_key"]}] = &event;
  }
  std::vector<const Event*> state;
  for (const auto& [key, event] : latest) state.push_back(event);
  // The map is ordered by type and state key; sorting puts the events back in the order in which
  // they were sent.
  std::sort(state.begin(), state.end(),
            [](const Event* a, const Event* b) { return a->stream < b->stream; });
  return state;
}

// The user's own entry comes first, then users_default, then 0. A room without a power levels
// event also gives 0, even for its creator.
std::int64_t StatefulHomeserver::powerLevel(const Room& room, const std::string& userId) const {
  for (const auto* event : stateAt(room, stream_)) {
    if (event->type() != "m.room.power_levels") continue;
    const auto& content = event->body["content"];
    if (content.contains("users") && content["users"].contains(userId)) {
      return content["users"][userId].get<std::int64_t>();
    }
    return content.value("users_default", std::int64_t{0});
  }
  return 0;
}

// The last stream position a user may read, or nullopt for someone who was never in the room. For
// a current member that is the newest position. Whoever joined at 5, left at 9 and was invited
// again at 12 still reads up to 9.
std::optional<std::int64_t> StatefulHomeserver::visibleUntil(const Room& room,
                                                             const std::string& userId) const {
  const auto current = membership(room, userId);
  if (current == "join") return stream_;
  // A former member keeps what they saw up to the moment they left.
  bool inRoom = false;
  std::optional<std::int64_t> until;
  for (const auto& event : room.events) {
    if (!event.isState() || event.type() != "m.room.member" || event.body["state_key"] != userId) {
      continue;
    }
    const bool joins = event.body["content"].value("membership", "") == "join";
    // Records the step from joined to not joined, and the leave event itself stays readable. A
    // later invite or ban does not move the limit, because inRoom is already false by then.
    if (inRoom && !joins) until = event.stream;
    inRoom = joins;
  }
  return until;
}

// Builds the client's view of an event from a copy, so the stored body is not touched. Sync leaves
// out room_id because the room is already the key there. A null viewer means no particular device,
// and then no transaction id is shown.
json StatefulHomeserver::render(const Event& event, const FakeSession* viewer,
                                bool withRoomId) const {
  json out = event.body;
  if (!withRoomId) out.erase("room_id");
  json extra = event.unsignedData;
  extra["age"] = nowMs() - event.body["origin_server_ts"].get<std::int64_t>();
  // The id goes back only to the device that sent the event, which can use it to match the event
  // to its own pending message. Another device of the same user does not get it.
  if (viewer && event.txnId && event.deviceKey == deviceKey(*viewer)) {
    extra["transaction_id"] = *event.txnId;
  }
  out["unsigned"] = std::move(extra);
  return out;
}

// Builds the room from a createRoom request, for the endpoint, the test helper and the upgrade
// alike. The event order matters: create and the creator's join come first, the defaults next,
// then initial_state, name and topic, so that the request's values are newer than the defaults and
// win in stateAt.
std::string StatefulHomeserver::makeRoom(const std::string& creator, const json& request) {
  const auto preset =
      request.value("preset", request.value("visibility", "private") == "public" ? "public_chat"
                                                                                 : "private_chat");
  // The preset and the invites are checked before the room is stored, so these refusals leave no
  // room behind.
  if (preset != "public_chat" && preset != "private_chat" && preset != "trusted_private_chat") {
    throw Failure(error(400, "M_INVALID_PARAM", "Unknown preset " + preset));
  }
  std::vector<std::string> invites;
  for (const auto& invitee : request.value("invite", json::array())) {
    if (!invitee.is_string()) throw Failure(error(400, "M_INVALID_PARAM", "Invalid invite"));
    invites.push_back(invitee);
  }

  auto owned = std::make_unique<Room>();
  owned->id = "!" + opaqueId("room", 18, true) + ":" + options_.serverName;
  auto& room = *owned;
  // The reference taken above stays valid: the move hands over the pointer, and the Room itself
  // does not change its address.
  rooms_[room.id] = std::move(owned);

  json create = request.value("creation_content", json::object());
  // Written after creation_content has been copied, so the request cannot choose another creator
  // or room_version through it.
  create["creator"] = creator;
  create["room_version"] = request.value("room_version", "10");
  addEvent(room, creator, "m.room.create", create, "");
  setMembership(room, creator, creator, "join");
  json power = {{"users", {{creator, 100}}},
                {"users_default", 0},
                {"events",
                 {{"m.room.name", 50},
                  {"m.room.power_levels", 100},
                  {"m.room.history_visibility", 100},
                  {"m.room.canonical_alias", 50},
                  {"m.room.avatar", 50},
                  {"m.room.tombstone", 100},
                  {"m.room.server_acl", 100},
                  {"m.room.encryption", 100}}},
                {"events_default", 0},
                {"state_default", 50},
                {"ban", 50},
                {"kick", 50},
                {"redact", 50},
                {"invite", 0}};
  if (preset == "trusted_private_chat") {
    for (const auto& invitee : invites) power["users"][invitee] = 100;
  }
  if (auto override = request.find("power_level_content_override");
      override != request.end() && override->is_object()) {
    // Replaces whole top-level keys and does not merge nested ones. An override with its own
    // "users" map takes the place of the map with the creator's 100, so a request that sends one
    // must list the creator too.
    power.update(*override);
  }
  addEvent(room, creator, "m.room.power_levels", power, "");
  addEvent(room, creator, "m.room.join_rules",
           {{"join_rule", preset == "public_chat" ? "public" : "invite"}}, "");
  addEvent(room, creator, "m.room.history_visibility", {{"history_visibility", "shared"}}, "");
  for (const auto& state : request.value("initial_state", json::array())) {
    // A missing type throws a json exception, which addEndpoint answers as M_BAD_JSON; a missing
    // content or state key has a default.
    addEvent(room, creator, state.at("type"), state.value("content", json::object()),
             state.value("state_key", ""));
  }
  if (request.contains("name"))
    addEvent(room, creator, "m.room.name", {{"name", request["name"]}}, "");
  if (request.contains("topic")) {
    addEvent(room, creator, "m.room.topic", {{"topic", request["topic"]}}, "");
  }
  const bool direct = request.value("is_direct", false);
  for (const auto& invitee : invites) {
    setMembership(room, creator, invitee, "invite",
                  direct ? json{{"is_direct", true}} : json::object());
  }
  return room.id;
}

// Joining twice is harmless: the second call returns without an event. A ban is refused before the
// join rule is looked at, so a banned user cannot enter a public room either.
void StatefulHomeserver::joinRoom(Room& room, const std::string& userId) {
  const auto current = membership(room, userId);
  if (current == "join") return;
  if (current == "ban") throw Failure(error(403, "M_FORBIDDEN", "You are banned from this room"));
  bool isPublic = false;
  for (const auto* event : stateAt(room, stream_)) {
    if (event->type() == "m.room.join_rules") {
      isPublic = event->body["content"].value("join_rule", "") == "public";
    }
  }
  // Any join rule other than "public" is treated like "invite", and so is a room without the rule.
  if (!isPublic && current != "invite") {
    throw Failure(error(403, "M_FORBIDDEN", "You are not invited to this room."));
  }
  setMembership(room, userId, userId, "join");
}

// Serves for leaving and for declining an invite, which both end in a "leave" event. Other
// memberships, and none at all, are refused.
void StatefulHomeserver::leaveRoom(Room& room, const std::string& userId) {
  const auto current = membership(room, userId);
  if (current != "join" && current != "invite") {
    throw Failure(error(403, "M_FORBIDDEN", "User " + userId + " not in room " + room.id));
  }
  setMembership(room, userId, userId, "leave");
}

// The inviter must be joined; no power level is asked for. The invited user needs an account here,
// which makeRoom does not check for its own list. Someone who is already invited can be invited
// again and gets a second event.
void StatefulHomeserver::inviteUser(Room& room, const std::string& by, const std::string& userId) {
  if (membership(room, by) != "join") {
    throw Failure(error(403, "M_FORBIDDEN", "User " + by + " not in room " + room.id));
  }
  if (!passwords_.contains(userId)) throw Failure(error(404, "M_NOT_FOUND", "Unknown user"));
  const auto current = membership(room, userId);
  if (current == "join") {
    throw Failure(error(403, "M_FORBIDDEN", userId + " is already in the room."));
  }
  if (current == "ban")
    throw Failure(error(403, "M_FORBIDDEN", userId + " is banned from the room"));
  setMembership(room, by, userId, "invite");
}

// Adds the redaction event first and then strips the target in place. The target keeps its
// position and id, so it does not come up as a new event in sync; a client learns of the change
// through the redaction event.
std::string StatefulHomeserver::redactEvent(Room& room, const std::string& sender,
                                            const std::string& eventId,
                                            std::optional<std::string> reason,
                                            std::optional<std::string> deviceKey,
                                            std::optional<std::string> txnId) {
  if (membership(room, sender) != "join") {
    throw Failure(error(403, "M_FORBIDDEN", "User " + sender + " not in room " + room.id));
  }
  const auto* target = room.find(eventId);
  if (!target) throw Failure(error(404, "M_NOT_FOUND", "Event not found."));
  // Redacting one's own event needs no power level. For someone else's, the level comes from
  // "redact" in the room's power levels, or 50 if that is absent.
  if (target->sender() != sender) {
    std::int64_t needed = 50;
    for (const auto* event : stateAt(room, stream_)) {
      if (event->type() == "m.room.power_levels")
        needed = event->body["content"].value("redact", 50);
    }
    if (powerLevel(room, sender) < needed) {
      throw Failure(error(403, "M_FORBIDDEN", "You don't have permission to redact events"));
    }
  }
  json content = json::object();
  if (reason) content["reason"] = *reason;
  const auto redactionId = addEvent(room, sender, "m.room.redaction", content, std::nullopt,
                                    std::move(deviceKey), std::move(txnId), eventId);
  // Searches again because addEvent appended to the vector, and a reallocation would have left the
  // first pointer dangling.
  auto* redacted = room.find(eventId);
  redacted->body["content"] = redactedContent(redacted->type(), redacted->body["content"]);
  // The last event is the redaction just added. The assignment replaces the unsigned data as a
  // whole, so the prev_content that addEvent may have noted there goes as well.
  redacted->unsignedData = {{"redacted_because", render(room.events.back(), nullptr, true)}};
  return redactionId;
}

// --- helpers without HTTP ----------------------------------------------------

FakeRoom StatefulHomeserver::createRoom(const FakeUser& user, const FakeRoomOptions& options) {
  // Builds the same request a client would send and passes it to makeRoom, so rooms made by a test
  // and rooms made over HTTP have the same events.
  json request = {{"preset", options.isPublic ? "public_chat" : "private_chat"},
                  {"invite", options.invite},
                  {"is_direct", options.isDirect}};
  if (!options.name.empty()) request["name"] = options.name;
  if (!options.topic.empty()) request["topic"] = options.topic;
  if (options.roomType) request["creation_content"] = {{"type", *options.roomType}};
  if (options.encrypted) {
    request["initial_state"] =
        json::array({{{"type", "m.room.encryption"},
                      {"state_key", ""},
                      {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
  }
  FakeRoom room{makeRoom(user.id, request)};
  // Called once, after the whole room exists. A held sync woken in the middle would be answered
  // with half of the room.
  changed();
  return room;
}

void StatefulHomeserver::invite(const FakeRoom& room, const FakeUser& by, const FakeUser& user) {
  inviteUser(this->room(room.id), by.id, user.id);
  changed();
}

void StatefulHomeserver::join(const FakeRoom& room, const FakeUser& user) {
  joinRoom(this->room(room.id), user.id);
  changed();
}

void StatefulHomeserver::leave(const FakeRoom& room, const FakeUser& user) {
  leaveRoom(this->room(room.id), user.id);
  changed();
}

std::string StatefulHomeserver::sendEvent(const FakeRoom& room, const FakeUser& user,
                                          const std::string& type, json content) {
  auto& target = this->room(room.id);
  if (membership(target, user.id) != "join") {
    throw Failure(error(403, "M_FORBIDDEN", "User " + user.id + " not in room " + room.id));
  }
  // The missing state key makes this a message event. An empty string instead would make it state.
  auto id = addEvent(target, user.id, type, std::move(content), std::nullopt);
  changed();
  return id;
}

// Unlike the state endpoint, this asks for neither membership nor power level, so a test can put
// any state in place directly.
std::string StatefulHomeserver::sendState(const FakeRoom& room, const FakeUser& user,
                                          const std::string& type, const std::string& stateKey,
                                          json content) {
  auto id = addEvent(this->room(room.id), user.id, type, std::move(content), stateKey);
  changed();
  return id;
}

std::string StatefulHomeserver::redact(const FakeRoom& room, const FakeUser& user,
                                       const std::string& eventId,
                                       std::optional<std::string> reason) {
  auto id = redactEvent(this->room(room.id), user.id, eventId, std::move(reason), std::nullopt,
                        std::nullopt);
  changed();
  return id;
}

void StatefulHomeserver::setAccountData(const FakeUser& user, const std::string& type, json content,
                                        std::optional<FakeRoom> room) {
  const auto roomId = room ? room->id : std::string();
  auto& entries = accountData_[user.id];
  // Removes the older entry first, so there is at most one for a room and type, and sync sends the
  // latest content once.
  std::erase_if(entries, [&](const AccountData& entry) {
    return entry.roomId == roomId && entry.type == type;
  });
  // The entry gets a new stream position even if the content is unchanged, so clients are told
  // about it again.
  entries.push_back({roomId, type, std::move(content), bumpStream()});
  changed();
}

// The salt and counter make a new id for each upload, so the same bytes uploaded twice get two
// addresses. The download endpoint looks up the part after the server name in media_.
std::string StatefulHomeserver::uploadMedia(matrix::Bytes content, std::string contentType,
                                            std::optional<std::string> filename) {
  const auto id = opaqueId("media", 24, true);
  media_[id] = {std::move(content), std::move(contentType), std::move(filename)};
  return "mxc://" + options_.serverName + "/" + id;
}

json StatefulHomeserver::event(const std::string& eventId) const {
  const auto roomId = roomOfEvent_.find(eventId);
  if (roomId == roomOfEvent_.end()) return nullptr;
  // The result of findRoom is used unchecked: an id recorded by addEvent belongs to a room that
  // makeRoom had already put in rooms_.
  for (const auto& event : findRoom(roomId->second)->events) {
    if (event.body["event_id"] == eventId) return render(event, nullptr, true);
  }
  return nullptr;
}

std::vector<json> StatefulHomeserver::timeline(const FakeRoom& room) const {
  std::vector<json> events;
  if (const auto* found = findRoom(room.id)) {
    for (const auto& event : found->events) events.push_back(render(event, nullptr, true));
  }
  return events;
}

// --- sync --------------------------------------------------------------------

json StatefulHomeserver::strippedState(const Room& room, const std::string& userId) const {
  static const std::set<std::string> shown = {
      "m.room.create",          "m.room.join_rules", "m.room.name", "m.room.avatar",
      "m.room.canonical_alias", "m.room.encryption", "m.room.topic"};
  json events = json::array();
  const Event* invite = nullptr;
  std::string inviter;
  for (const auto* event : stateAt(room, stream_)) {
    if (event->type() == "m.room.member" && event->body["state_key"] == userId) {
      invite = event;
      inviter = event->sender();
    }
  }
  for (const auto* event : stateAt(room, stream_)) {
    const bool inviterMember =
        event->type() == "m.room.member" && event->body["state_key"] == inviter;
    if (!shown.contains(event->type()) && !inviterMember) continue;
    events.push_back({{"type", event->type()},
                      {"state_key", event->body["state_key"]},
                      {"content", event->body["content"]},
                      {"sender", event->sender()}});
  }
  if (invite) events.push_back(render(*invite, nullptr, false));
  return events;
}

// Computes one room's part of a sync answer and names in section the list it belongs to. Null
// means there is nothing to tell, and section is then of no interest. It compares the user's
// membership now with that at the since position to choose between an invite, a first view, a
// continuation and a departure.
json StatefulHomeserver::syncRoom(const Room& room, const FakeSession& session,
                                  const SyncParams& params, std::string& section) const {
  const auto& user = session.userId;
  const auto since = params.since;
  const auto current = membership(room, user);
  const auto before = since ? membership(room, user, *since) : std::string();
  if (current == "invite") {
    // The invite was already delivered with the answer that handed out this since position.
    if (since && before == "invite") return nullptr;
    section = "invite";
    return {{"invite_state", {{"events", strippedState(room, user)}}}};
  }
  const bool joined = current == "join";
  // With a since position, a departure is told once, to a client that last saw the user joined or
  // invited. A first sync lists such rooms only if the filter asks for them.
  const bool left = (current == "leave" || current == "ban") &&
                    (since ? before == "join" || before == "invite" : params.includeLeave);
  if (!joined && !left) return nullptr;

  // Events after `base` up to `upTo` are new to this device.
  const bool incremental = since && before == "join";
  const bool rejectedInvite = left && before == "invite";
  std::int64_t upTo = stream_;
  if (left) {
    for (const auto& event : room.events) {
      if (event.isState() && event.type() == "m.room.member" && event.body["state_key"] == user) {
        // The loop ends with the user's latest member event. Someone who left at 25 while the room
        // went on to 30 gets nothing beyond 25.
        upTo = event.stream;
      }
    }
  }
  // After a declined invite, the base one below the leave event makes that event the only new one.
  // With a leave at 25 the range is above 24 up to 25, so the room's history stays hidden from
  // someone who never joined.
  const std::int64_t base = incremental ? *since : rejectedInvite ? upTo - 1 : 0;

  json accountData = json::array();
  if (const auto entries = accountData_.find(user); entries != accountData_.end()) {
    for (const auto& entry : entries->second) {
      if (entry.roomId == room.id && (!since || entry.stream > *since)) {
        accountData.push_back({{"type", entry.type}, {"content", entry.content}});
      }
    }
  }

  std::vector<const Event*> fresh;
  for (const auto& event : room.events) {
    if (event.stream > base && event.stream <= upTo) fresh.push_back(&event);
  }
  // Null here keeps a quiet room out of the answer, which lets a held sync go on waiting. A
  // full_state request wants the room regardless.
  if (joined && incremental && fresh.empty() && accountData.empty() && !params.fullState) {
    return nullptr;
  }
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(params.timelineLimit, 0));
  // Too many events: the oldest are dropped and the client is told of the gap, which it can fill
  // through roomMessages.
  const bool limited = fresh.size() > limit;
  if (limited) fresh.erase(fresh.begin(), fresh.end() - static_cast<std::ptrdiff_t>(limit));
  // The position just before the first event sent. With events at 3 to 15 and a limit of 10, those
  // at 6 to 15 remain, start is 5 and prev_batch is "s5". Paging backwards from there takes events
  // up to 5, so nothing is missed or repeated. A limit of 0 leaves no events, and start is then
  // upTo.
  const std::int64_t start = fresh.empty() ? upTo : fresh.front()->stream - 1;

  // The state at the start of the timeline; what the device already knows
  // is left out unless it asked for all of it.
  const bool delta = (incremental && !params.fullState) || rejectedInvite;
  // With lazy loading, member events are sent only for the user and for the senders in this
  // timeline; the rest are skipped below.
  std::set<std::string> namedMembers = {user};
  for (const auto* event : fresh) namedMembers.insert(event->sender());
  json state = json::array();
  for (const auto* event : stateAt(room, start)) {
    // State up to base is known to the client. What lies between base and start was cut from the
    // timeline, so it has to be sent here: with since 2 and start 5, a name change at 4 arrives as
    // state.
    if (delta && event->stream <= base) continue;
    if (params.lazyLoadMembers && event->type() == "m.room.member" &&
        !namedMembers.count(event->body["state_key"].get<std::string>())) {
      continue;
    }
    state.push_back(render(*event, &session, false));
  }
  json timeline = json::array();
  for (const auto* event : fresh) timeline.push_back(render(*event, &session, false));

  json entry = {{"timeline",
                 {{"events", timeline}, {"limited", limited}, {"prev_batch", streamToken(start)}}},
                {"state", {{"events", state}}},
                {"account_data", {{"events", accountData}}}};
  if (left) {
    section = "leave";
    return entry;
  }
  section = "join";
  entry["ephemeral"] = {{"events", json::array()}};

  // Messages from others after this user's own newest event count as unread.
  std::int64_t readUpTo = 0;
  for (const auto& event : room.events) {
    // Events are in order, so the last assignment is the user's newest event. Anything they do in
    // the room, joining included, marks what came before as read; no read receipt is looked at.
    if (event.sender() == user) readUpTo = event.stream;
  }
  std::int64_t unread = 0;
  for (const auto& event : room.events) {
    const auto type = event.type();
    if (event.stream > readUpTo && event.sender() != user &&
        (type == "m.room.message" || type == "m.room.encrypted")) {
      ++unread;
    }
  }
  entry["unread_notifications"] = {{"notification_count", unread}, {"highlight_count", 0}};

  json summary = json::object();
  // An incremental answer leaves the summary empty, even when memberships have changed.
  if (!incremental || params.fullState) {
    std::vector<std::string> heroes;
    std::int64_t joinedCount = 0;
    std::int64_t invitedCount = 0;
    bool named = false;
    for (const auto* event : stateAt(room, stream_)) {
      if (event->type() == "m.room.name" || event->type() == "m.room.canonical_alias") named = true;
      if (event->type() != "m.room.member") continue;
      const std::string member = event->body["state_key"];
      const std::string membership = event->body["content"].value("membership", "");
      if (membership == "join") ++joinedCount;
      if (membership == "invite") ++invitedCount;
      // Takes the first five other members, joined or invited, in the order of their latest member
      // events.
      if ((membership == "join" || membership == "invite") && member != user && heroes.size() < 5) {
        heroes.push_back(member);
      }
    }
    summary = {{"m.joined_member_count", joinedCount}, {"m.invited_member_count", invitedCount}};
    // Heroes name a room only when nothing else does.
    if (!named) summary["m.heroes"] = heroes;
  }
  entry["summary"] = summary;
  return entry;
}

// Computes the whole answer for one session without changing the server, so it can run again and
// again for a held request. next_batch is the current position: passed back as since, it selects
// what happens after this moment.
json StatefulHomeserver::syncAnswer(const FakeSession& session, const SyncParams& params) const {
  json answer = {{"next_batch", streamToken(stream_)}};
  json rooms = json::object();
  for (const auto& [id, room] : rooms_) {
    std::string section;
    auto entry = syncRoom(*room, session, params, section);
    // The section entry is created only when a room has something to say, so "rooms" is absent
    // from an answer without news, which hasNews depends on.
    if (!entry.is_null()) rooms[section][id] = std::move(entry);
  }
  if (!rooms.empty()) answer["rooms"] = std::move(rooms);
  json accountData = json::array();
  if (const auto entries = accountData_.find(session.userId); entries != accountData_.end()) {
    for (const auto& entry : entries->second) {
      if (entry.roomId.empty() && (!params.since || entry.stream > *params.since)) {
        accountData.push_back({{"type", entry.type}, {"content", entry.content}});
      }
    }
  }
  if (!accountData.empty()) answer["account_data"] = {{"events", accountData}};
  answer["device_one_time_keys_count"] = {{"signed_curve25519", 0}};
  // Registered sections come last and can add to or change the finished answer. They run each time
  // an answer is computed, also for one that is then not sent, so a section must not use anything
  // up here.
  for (const auto& section : syncSections_) section(session, params.since, answer);
  return answer;
}

// Decides whether a held sync may be answered. The keys next_batch and device_one_time_keys_count
// are in every answer and so do not count; a section that adds another key than these four does
// not end the wait.
bool StatefulHomeserver::hasNews(const json& answer) {
  return answer.contains("rooms") || answer.contains("account_data") ||
         answer.contains("to_device") || answer.contains("device_lists");
}

// Does for sync what addEndpoint does for other routes, since this reply may come later: queued
// failure, authentication, then checking the parameters. It answers at once or hands the reply to
// a Waiter.
void StatefulHomeserver::startSync(const RecordedRequest& request, PendingReply reply) {
  if (auto failure = injectedFailure(request)) return reply.send(*failure);
  SyncParams params;
  FakeSession session;
  try {
    session = authenticate(request);
    const auto invalid = [](const std::string& what) {
      return Failure(error(400, "M_INVALID_PARAM", what));
    };
    if (auto since = request.query("since")) {
      const auto position = since->starts_with('s') ? parseInteger(since->substr(1)) : std::nullopt;
      if (!position || *position < 0) throw invalid("Invalid stream token");
      // A token ahead of the server is pulled back. With the server at 40 and a token "s99", the
      // events at 41 to 99 would otherwise count as already seen.
      params.since = std::min(*position, stream_);
    }
    if (auto timeout = request.query("timeout")) {
      const auto value = parseInteger(*timeout);
      if (!value || *value < 0) throw invalid("Invalid timeout");
      params.timeoutMs = *value;
    }
    if (auto fullState = request.query("full_state")) {
      if (*fullState != "true" && *fullState != "false") throw invalid("Invalid full_state");
      params.fullState = *fullState == "true";
    }
    // The value is checked and then not used further.
    if (auto presence = request.query("set_presence")) {
      if (*presence != "online" && *presence != "offline" && *presence != "unavailable") {
        throw invalid("Invalid set_presence");
      }
    }
    if (auto filterText = request.query("filter")) {
      json filter;
      // A filter is either inline JSON or the id that the filter endpoint returned, which is an
      // index into the user's stored filters.
      if (filterText->starts_with('{')) {
        filter = json::parse(*filterText, nullptr, false);
        if (filter.is_discarded() || !filter.is_object()) throw invalid("Invalid filter");
      } else {
        const auto& stored = filters_[session.userId];
        const auto index = parseInteger(*filterText);
        if (!index || *index < 0 || *index >= static_cast<std::int64_t>(stored.size())) {
          throw Failure(error(404, "M_NOT_FOUND", "No such filter"));
        }
        filter = stored[static_cast<std::size_t>(*index)];
      }
      // A JSON pointer with a default gives null when any part of the path is missing, and the
      // comparisons below then leave the setting off.
      const auto limit = filter.value(json::json_pointer("/room/timeline/limit"), json());
      if (limit.is_number_integer()) params.timelineLimit = limit.get<std::int64_t>();
      params.includeLeave =
          filter.value(json::json_pointer("/room/include_leave"), json()) == json(true);
      params.lazyLoadMembers =
          options_.lazyLoadMembers &&
          filter.value(json::json_pointer("/room/state/lazy_load_members"), json()) == json(true);
    }
  } catch (const Failure& failure) {
    return reply.send(failure.answer);
  }

  auto answer = syncAnswer(session, params);
  // Waiting makes sense only for a client that is up to date: a first sync, full_state, a zero
  // timeout or existing news is answered right away.
  if (!params.since || params.fullState || params.timeoutMs == 0 || hasNews(answer)) {
    return reply.send(Answer::json(200, answer));
  }
  auto waiter = std::make_unique<Waiter>();
  // The timer callback needs a pointer that survives the move of the unique_ptr into the list, and
  // the Waiter itself stays where it is.
  auto* raw = waiter.get();
  raw->reply = std::move(reply);
  raw->session = std::move(session);
  raw->params = params;
  raw->clock = options_.clock ? options_.clock : async::Clock::current();
  raw->timer = raw->clock->schedule(std::chrono::milliseconds(params.timeoutMs), [this, raw] {
    raw->reply.send(Answer::json(200, syncAnswer(raw->session, raw->params)));
    // Destroys the waiter that raw points to, so it has to be the last step. The answer just sent
    // may be without news; its next_batch lets the client carry on.
    waiters_.remove_if([raw](const auto& waiter) { return waiter.get() == raw; });
  });
  waiters_.push_back(std::move(waiter));
}

void StatefulHomeserver::changed() { wakeWaiters(); }

// Recomputes the answer of each held request and releases those that now have news. Requests the
// news does not concern, such as those of users outside the room, stay in the list with their
// timers running.
void StatefulHomeserver::wakeWaiters() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto& waiter = **it;
    // The client may have gone away while it waited. Such a waiter is dropped without an answer.
    bool done = !waiter.reply.isOpen();
    if (!done) {
      auto answer = syncAnswer(waiter.session, waiter.params);
      if (hasNews(answer)) {
        waiter.reply.send(Answer::json(200, answer));
        done = true;
      }
    }
    if (done) {
      // The cancel must come before the erase, because the callback still holds a pointer to the
      // waiter.
      waiter.clock->cancel(waiter.timer);
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

// --- endpoints ---------------------------------------------------------------

void StatefulHomeserver::installEndpoints() {
  installSessionEndpoints();
  installSyncEndpoints();
  installRoomEndpoints();
  installEventEndpoints();
  installMediaEndpoints();
}

// For endpoints that only a current member may use. The room id must be the first wildcard of the
// pattern. An unknown room gives 404, a room the user is not in gives 403.
StatefulHomeserver::Room& StatefulHomeserver::joinedRoom(const FakeCall& call) {
  auto& found = room(call.args.at(0));
  if (membership(found, call.session.userId) != "join") {
    throw Failure(
        error(403, "M_FORBIDDEN", "User " + call.session.userId + " not in room " + found.id));
  }
  return found;
}

// For reading, which a former member may still do. The position returned is the limit the caller
// must apply to whatever it shows. The pair holds a reference, so an auto binding at the caller
// refers to the stored room and not to a copy.
std::pair<StatefulHomeserver::Room&, std::int64_t> StatefulHomeserver::readableRoom(
    const FakeCall& call) {
  auto& found = room(call.args.at(0));
  const auto until = visibleUntil(found, call.session.userId);
  if (!until) {
    throw Failure(
        error(403, "M_FORBIDDEN", "User " + call.session.userId + " not in room " + found.id));
  }
  return {found, *until};
}

void StatefulHomeserver::installSessionEndpoints() {
  const std::string client = kClient;
  addEndpoint("GET", "/.well-known/matrix/client", Auth::none, [this](FakeCall&) {
    return ok({{"m.homeserver", {{"base_url", baseUrl()}}}});
  });
  addEndpoint("GET", "/_matrix/client/versions", Auth::none, [this](FakeCall&) {
    return ok({{"versions", options_.versions}, {"unstable_features", json::object()}});
  });
  addEndpoint("GET", client + "/login", Auth::none, [](FakeCall&) {
    return ok({{"flows", {{{"type", "m.login.password"}}}}});
  });
  addEndpoint("POST", client + "/login", Auth::none,
              [this](FakeCall& call) { return login(call); });
  // Sign-in is the server's own: it delegates to no OIDC provider.
  addEndpoint("GET", "/_matrix/client/v1/auth_metadata", Auth::none, [](FakeCall&) -> Answer {
    throw Failure(error(404, "M_UNRECOGNIZED", "Unrecognized request"));
  });
  // Both versions are registered, and refresh itself answers 404 for one that the options leave
  // out. The lambda copies version because the loop variable does not outlive the loop.
  for (const std::string version : {"v1", "v3"}) {
    addEndpoint("POST", "/_matrix/client/" + version + "/refresh", Auth::none,
                [this, version](FakeCall& call) { return refresh(call, version); });
  }
  addEndpoint("GET", client + "/account/whoami", Auth::required, [](FakeCall& call) {
    return ok({{"user_id", call.session.userId},
               {"device_id", call.session.deviceId},
               {"is_guest", false}});
  });
  addEndpoint("POST", client + "/logout", Auth::required, [this](FakeCall& call) {
    const auto& session = call.session;
    // Ends the tokens of this device alone. The session is a copy in the call, not a reference
    // into the map, so it stays readable while the entries are erased.
    std::erase_if(accessTokens_, [&](const auto& entry) {
      return entry.second.userId == session.userId && entry.second.deviceId == session.deviceId;
    });
    std::erase_if(refreshTokens_, [&](const auto& entry) {
      return entry.second.userId == session.userId && entry.second.deviceId == session.deviceId;
    });
    devices_[session.userId].erase(session.deviceId);
    return ok();
  });
  addEndpoint("POST", client + "/logout/all", Auth::required, [this](FakeCall& call) {
    const auto& userId = call.session.userId;
    std::erase_if(accessTokens_, [&](const auto& entry) { return entry.second.userId == userId; });
    std::erase_if(refreshTokens_,
                  [&](const auto& entry) { return entry.second.userId == userId; });
    devices_[userId].clear();
    return ok();
  });
}

void StatefulHomeserver::installSyncEndpoints() {
  const std::string client = kClient;
  addEndpoint("POST", client + "/user/*/filter", Auth::required, [this](FakeCall& call) {
    if (call.args[0] != call.session.userId) {
      throw Failure(error(403, "M_FORBIDDEN", "Cannot create filters for other users"));
    }
    auto& stored = filters_[call.session.userId];
    stored.push_back(call.body.is_object() ? call.body : json::object());
    // The id is the index in the list. Filters are only ever appended here, so an id handed out
    // earlier keeps its meaning.
    return ok({{"filter_id", std::to_string(stored.size() - 1)}});
  });
  addEndpoint("PUT", client + "/user/*/account_data/*", Auth::required, [this](FakeCall& call) {
    if (call.args[0] != call.session.userId) {
      throw Failure(error(403, "M_FORBIDDEN", "Cannot add account data for other users."));
    }
    if (!call.body.is_object()) throw Failure(error(400, "M_NOT_JSON", "Content not JSON."));
    // Goes through the test helper, which also wakes held syncs. The room argument is left out, so
    // the entry is global.
    setAccountData(FakeUser{call.session.userId}, call.args[1], call.body);
    return ok();
  });
  addEndpoint("GET", client + "/user/*/account_data/*", Auth::required, [this](FakeCall& call) {
    if (call.args[0] != call.session.userId) {
      throw Failure(error(403, "M_FORBIDDEN", "Cannot get account data for other users."));
    }
    for (const auto& entry : accountData_[call.session.userId]) {
      if (entry.roomId.empty() && entry.type == call.args[1]) return ok(entry.content);
    }
    throw Failure(error(404, "M_NOT_FOUND", "Account data not found."));
  });
  addEndpoint("GET", client + "/user/*/filter/*", Auth::required, [this](FakeCall& call) {
    const auto& stored = filters_[call.session.userId];
    const auto index = parseInteger(call.args[1]);
    if (call.args[0] != call.session.userId || !index || *index < 0 ||
        *index >= static_cast<std::int64_t>(stored.size())) {
      throw Failure(error(404, "M_NOT_FOUND", "No such filter"));
    }
    return ok(stored[static_cast<std::size_t>(*index)]);
  });
  // Registered without addEndpoint, whose handlers must return an answer immediately. A sync may
  // have to be held, so it receives the reply object itself.
  server_.onSegments("GET", {"_matrix", "client", "v3", "sync"})
      .replyLater([this](const RecordedRequest& request, PendingReply reply) {
        startSync(request, std::move(reply));
      });
}

void StatefulHomeserver::installRoomEndpoints() {
  const std::string client = kClient;
  addEndpoint("POST", client + "/createRoom", Auth::required, [this](FakeCall& call) {
    const auto body = call.body.is_object() ? call.body : json::object();
    const auto roomId = makeRoom(call.session.userId, body);
    changed();
    return ok({{"room_id", roomId}});
  });
  // One handler for both paths, as the room is the first wildcard in each. Room aliases are not
  // supported: anything that does not start with "!" is answered as not found.
  const auto joinEndpoint = [this](FakeCall& call) {
    if (!call.args[0].starts_with('!')) {
      throw Failure(error(404, "M_NOT_FOUND", "Room alias not found"));
    }
    joinRoom(room(call.args[0]), call.session.userId);
    changed();
    return ok({{"room_id", call.args[0]}});
  };
  addEndpoint("POST", client + "/rooms/*/join", Auth::required, joinEndpoint);
  addEndpoint("POST", client + "/join/*", Auth::required, joinEndpoint);
  addEndpoint("POST", client + "/rooms/*/leave", Auth::required, [this](FakeCall& call) {
    leaveRoom(room(call.args[0]), call.session.userId);
    changed();
    return ok();
  });
  addEndpoint("POST", client + "/rooms/*/upgrade", Auth::required, [this](FakeCall& call) {
    auto& old = joinedRoom(call);
    const std::string version = call.body.is_object() ? call.body.value("new_version", "") : "";
    if (version.empty()) throw Failure(error(400, "M_MISSING_PARAM", "Missing new_version"));
    if (powerLevel(old, call.session.userId) < 100) {
      throw Failure(error(403, "M_FORBIDDEN", "You don't have permission to upgrade the room"));
    }
    // The new room has to exist first, because the tombstone in the old one names it. The new room
    // points back through predecessor. Held syncs are woken after both steps, so they see the two
    // together.
    const auto replacement =
        makeRoom(call.session.userId,
                 {{"room_version", version},
                  {"creation_content", {{"predecessor", {{"room_id", old.id}}}}}});
    addEvent(old, call.session.userId, "m.room.tombstone",
             {{"body", "This room has been replaced"}, {"replacement_room", replacement}}, "");
    changed();
    return ok({{"replacement_room", replacement}});
  });
  addEndpoint("POST", client + "/rooms/*/invite", Auth::required, [this](FakeCall& call) {
    inviteUser(room(call.args[0]), call.session.userId, call.body.at("user_id"));
    changed();
    return ok();
  });
}

void StatefulHomeserver::installEventEndpoints() {
  const std::string client = kClient;
  addEndpoint("PUT", client + "/rooms/*/send/*/*", Auth::required, [this](FakeCall& call) {
    auto& target = joinedRoom(call);
    // A client that got no answer sends the request again with the same transaction id. It then
    // gets the first event's id, and no second event is added. "send" and "redact" in the key keep
    // the two kinds of request apart.
    const auto key = std::tuple(deviceKey(call.session), "send", call.args[2]);
    if (auto done = transactions_.find(key); done != transactions_.end()) {
      return ok({{"event_id", done->second}});
    }
    const auto eventId = addEvent(target, call.session.userId, call.args[1],
                                  call.body.is_object() ? call.body : json::object(), std::nullopt,
                                  deviceKey(call.session), call.args[2]);
    transactions_[key] = eventId;
    changed();
    return ok({{"event_id", eventId}});
  });
  const auto putState = [this](FakeCall& call) {
    auto& target = joinedRoom(call);
    const auto& type = call.args[1];
    // The route without a state key has two wildcards, so the key is empty there, as for
    // m.room.name.
    const auto stateKey = call.args.size() > 2 ? call.args[2] : std::string();
    std::int64_t needed = 50;
    for (const auto* event : stateAt(target, stream_)) {
      if (event->type() != "m.room.power_levels") continue;
      const auto& content = event->body["content"];
      needed = content.value("state_default", std::int64_t{50});
      if (content.contains("events") && content["events"].contains(type)) {
        // The type's own level goes before state_default. With makeRoom's defaults
        // m.room.encryption needs 100, while m.room.topic is not listed and needs the 50 of
        // state_default; an ordinary member at 0 is refused both.
        needed = content["events"][type].get<std::int64_t>();
      }
    }
    if (powerLevel(target, call.session.userId) < needed) {
      throw Failure(
          error(403, "M_FORBIDDEN", "You don't have permission to post that to the room."));
    }
    const auto eventId = addEvent(target, call.session.userId, type,
                                  call.body.is_object() ? call.body : json::object(), stateKey);
    changed();
    return ok({{"event_id", eventId}});
  };
  addEndpoint("PUT", client + "/rooms/*/state/*/*", Auth::required, putState);
  addEndpoint("PUT", client + "/rooms/*/state/*", Auth::required, putState);
  addEndpoint("GET", client + "/rooms/*/state", Auth::required, [this](FakeCall& call) {
    auto [target, until] = readableRoom(call);
    json state = json::array();
    // Rendered up to the reader's limit, so a former member sees the state as it was when they
    // left.
    for (const auto* event : stateAt(target, until)) state.push_back(render(*event, nullptr, true));
    return ok(state);
  });
  addEndpoint("GET", client + "/rooms/*/members", Auth::required, [this](FakeCall& call) {
    auto [target, until] = readableRoom(call);
    json chunk = json::array();
    for (const auto* event : stateAt(target, until)) {
      if (event->type() == "m.room.member") chunk.push_back(render(*event, nullptr, true));
    }
    return ok({{"chunk", chunk}});
  });
  const auto getState = [this](FakeCall& call) {
    auto [target, until] = readableRoom(call);
    const auto stateKey = call.args.size() > 2 ? call.args[2] : std::string();
    for (const auto* event : stateAt(target, until)) {
      if (event->type() == call.args[1] && event->body["state_key"] == stateKey) {
        // Returns the content alone, without the sender or other fields of the event.
        return ok(event->body["content"]);
      }
    }
    throw Failure(error(404, "M_NOT_FOUND", "Event not found."));
  };
  addEndpoint("GET", client + "/rooms/*/state/*/*", Auth::required, getState);
  addEndpoint("GET", client + "/rooms/*/state/*", Auth::required, getState);
  addEndpoint("PUT", client + "/rooms/*/redact/*/*", Auth::required, [this](FakeCall& call) {
    // Does not ask for membership here, since redactEvent does. A repeated request is recognised
    // before that check, so it gets its answer even if the user has left in the meantime.
    auto& target = room(call.args[0]);
    const auto key = std::tuple(deviceKey(call.session), "redact", call.args[2]);
    if (auto done = transactions_.find(key); done != transactions_.end()) {
      return ok({{"event_id", done->second}});
    }
    std::optional<std::string> reason;
    if (call.body.is_object() && call.body.contains("reason")) {
      reason = call.body["reason"].get<std::string>();
    }
    const auto eventId = redactEvent(target, call.session.userId, call.args[1], reason,
                                     deviceKey(call.session), call.args[2]);
    transactions_[key] = eventId;
    changed();
    return ok({{"event_id", eventId}});
  });
  addEndpoint("GET", client + "/rooms/*/event/*", Auth::required, [this](FakeCall& call) {
    auto& target = room(call.args[0]);
    const auto until = visibleUntil(target, call.session.userId);
    const auto* event = target.find(call.args[1]);
    // An unknown event and one the user may not see get the same answer, so the client cannot tell
    // them apart.
    if (!until || !event || event->stream > *until) {
      throw Failure(error(404, "M_NOT_FOUND", "Event not found."));
    }
    return ok(render(*event, &call.session, true));
  });
  addEndpoint("GET", client + "/rooms/*/messages", Auth::required,
              [this](FakeCall& call) { return roomMessages(call); });
  addEndpoint("GET", client + "/rooms/*/context/*", Auth::required,
              [this](FakeCall& call) { return eventContext(call); });
}

void StatefulHomeserver::installMediaEndpoints() {
  const std::string client = kClient;
  const auto config = [this](FakeCall&) { return ok({{"m.upload.size", options_.maxUploadSize}}); };
  addEndpoint("GET", "/_matrix/media/v3/config", Auth::required, config);
  addEndpoint("GET", "/_matrix/client/v1/media/config", Auth::required, config);
  addEndpoint("POST", "/_matrix/media/v3/upload", Auth::required, [this](FakeCall& call) {
    // An upload of exactly maxUploadSize bytes is accepted.
    if (static_cast<std::int64_t>(call.request.body.size()) > options_.maxUploadSize) {
      throw Failure(error(413, "M_TOO_LARGE", "Upload request body is too large"));
    }
    return ok(
        {{"content_uri",
          uploadMedia(call.request.body,
                      call.request.header("Content-Type").value_or("application/octet-stream"),
                      call.request.query("filename"))}});
  });
  const auto download = [this](FakeCall& call) {
    const auto found = media_.find(call.args[1]);
    // Only media of this server is served; an address with another server name is not found even
    // if its id exists here.
    if (call.args[0] != options_.serverName || found == media_.end()) {
      throw Failure(error(404, "M_NOT_FOUND", "Not found"));
    }
    const auto& media = found->second;
    auto answer = Answer::text(200, matrix::toText(media.content), media.contentType);
    // A file name in the path goes before the one stored at upload. The routes with two wildcards,
    // thumbnails included, fall back to the stored one.
    const auto filename = call.args.size() > 2 ? std::optional(call.args[2]) : media.filename;
    std::string disposition = "attachment";
    if (filename) {
      // Escapes the name for the header: "a b.png" becomes "a%20b.png". GLib allocates the result,
      // so it is copied into the string and then freed.
      char* escaped = g_uri_escape_string(filename->c_str(), nullptr, FALSE);
      disposition += "; filename*=utf-8''" + std::string(escaped);
      g_free(escaped);
    }
    answer.headers.set("Content-Disposition", disposition);
    return answer;
  };
  addEndpoint("GET", "/_matrix/client/v1/media/download/*/*", Auth::required, download);
  addEndpoint("GET", "/_matrix/client/v1/media/download/*/*/*", Auth::required, download);
  addEndpoint("GET", "/_matrix/media/v3/download/*/*", Auth::none, download);
  addEndpoint("GET", "/_matrix/media/v3/download/*/*/*", Auth::none, download);
  // Thumbnails are the stored content itself: a server may answer a small
  // picture as it is.
  addEndpoint("GET", "/_matrix/client/v1/media/thumbnail/*/*", Auth::required, download);
  addEndpoint("GET", "/_matrix/media/v3/thumbnail/*/*", Auth::none, download);
}

// Gives a test a token for the m.login.token sign-in, as if the user had signed in elsewhere.
// login removes it when it is used.
std::string StatefulHomeserver::issueLoginToken(const FakeUser& user) {
  auto token = opaqueId("login_token", 24, false);
  loginTokens_[token] = user.id;
  return token;
}

// Finds out who is signing in, by token or password, and then leaves devices and tokens to
// issueTokens. A request without a JSON object as body fails at the first value() call and is
// answered as M_BAD_JSON.
Answer StatefulHomeserver::login(FakeCall& call) {
  const auto type = call.body.value("type", "");
  std::string userId;
  if (type == "m.login.token") {
    // Each token signs in once.
    const auto found = loginTokens_.find(call.body.value("token", ""));
    if (found == loginTokens_.end()) throw Failure(error(403, "M_FORBIDDEN", "Invalid login token"));
    userId = found->second;
    loginTokens_.erase(found);
  } else if (type == "m.login.password") {
    std::string user;
    if (auto identifier = call.body.find("identifier"); identifier != call.body.end()) {
      if (identifier->value("type", "") != "m.id.user") {
        throw Failure(error(400, "M_UNKNOWN", "Unknown login identifier type"));
      }
      user = identifier->value("user", "");
    } else {
      user = call.body.value("user", "");
    }
    if (user.empty()) throw Failure(error(400, "M_MISSING_PARAM", "Missing user"));
    // A bare name is completed with the server's own: "alice" on a server named "localhost"
    // becomes "@alice:localhost". A full id is used as it is.
    userId = user.starts_with('@') ? user : "@" + user + ":" + options_.serverName;
    const auto account = passwords_.find(userId);
    // A missing password reads as an empty one and is compared like any other. An unknown account
    // and a wrong password give the same answer.
    if (account == passwords_.end() || account->second != call.body.value("password", "")) {
      throw Failure(error(403, "M_FORBIDDEN", "Invalid username or password"));
    }
  } else {
    throw Failure(error(400, "M_UNKNOWN", "Unknown login type"));
  }
  // The default is computed even when the request names a device, so every sign-in that gets this
  // far advances the sequence of opaqueId.
  const auto deviceId = call.body.value("device_id", opaqueId("device", 10, true));
  const auto session = issueTokens(userId, deviceId, call.body.value("refresh_token", false));
  if (auto name = call.body.find("initial_device_display_name");
      name != call.body.end() && name->is_string()) {
    devices_[userId][deviceId] = *name;
  }
  json answer = {{"user_id", userId},
                 {"access_token", session.accessToken},
                 {"home_server", options_.serverName},
                 {"device_id", deviceId}};
  if (session.refreshToken) {
    answer["refresh_token"] = *session.refreshToken;
    answer["expires_in_ms"] = options_.accessTokenLifetime.count();
  }
  return ok(answer);
}

// Trades a refresh token for a new pair. The old pair goes on the new one's list and is not
// revoked yet: if the answer to R1 is lost, the client can send R1 again. Once the new access or
// refresh token is used, R1 and its access token stop working.
Answer StatefulHomeserver::refresh(FakeCall& call, const std::string& version) {
  if (!options_.refreshAt.contains(version)) {
    throw Failure(error(404, "M_UNRECOGNIZED", "Unrecognized request"));
  }
  const auto token = call.body.value("refresh_token", "");
  if (token.empty()) throw Failure(error(400, "M_MISSING_PARAM", "Missing refresh_token"));
  const auto found = refreshTokens_.find(token);
  if (found == refreshTokens_.end()) {
    throw Failure(
        error(401, "M_UNKNOWN_TOKEN", "Invalid refresh token", {{"soft_logout", false}}));
  }
  // Using a refresh token proves that its pair has arrived, so the pair before it can go, just as
  // authenticate does for an access token.
  revokeOnUse(found->second.revokeOnUse);
  const auto old = found->second;
  const auto session = issueTokens(old.userId, old.deviceId, true, {token, old.accessToken});
  return ok({{"access_token", session.accessToken},
             {"refresh_token", *session.refreshToken},
             {"expires_in_ms", options_.accessTokenLifetime.count()}});
}

// Pages through a room's events within what the user may read. A token is a position between
// events: backwards takes those up to and including it, forwards those after it, so the same token
// works in both directions without overlap.
Answer StatefulHomeserver::roomMessages(FakeCall& call) {
  auto [target, until] = readableRoom(call);
  const auto dir = call.request.query("dir");
  if (!dir) throw Failure(error(400, "M_MISSING_PARAM", "Missing dir"));
  if (*dir != "b" && *dir != "f") {
    throw Failure(error(400, "M_INVALID_PARAM", "Invalid dir"));
  }
  const bool backwards = *dir == "b";
  std::int64_t limit = 10;
  if (auto text = call.request.query("limit")) {
    const auto value = parseInteger(*text);
    if (!value || *value < 0) throw Failure(error(400, "M_INVALID_PARAM", "Invalid limit"));
    // Larger requests are cut to 1000 and not refused.
    limit = std::min<std::int64_t>(*value, 1000);
  }
  std::int64_t from = backwards ? until : 0;
  if (auto text = call.request.query("from")) {
    const auto value = text->starts_with('s') ? parseInteger(text->substr(1)) : std::nullopt;
    if (!value) throw Failure(error(400, "M_INVALID_PARAM", "Invalid from token"));
    from = *value;
  }
  std::vector<const Event*> candidates;
  for (const auto& event : target.events) {
    if (event.stream > until) break;
    if (backwards ? event.stream <= from : event.stream > from) {
      candidates.push_back(&event);
    }
  }
  // Backward pages are listed newest first.
  if (backwards) std::reverse(candidates.begin(), candidates.end());
  const auto count = std::min<std::size_t>(candidates.size(), static_cast<std::size_t>(limit));
  json chunk = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    chunk.push_back(render(*candidates[i], &call.session, true));
  }
  json answer = {{"chunk", chunk}, {"start", streamToken(from)}};
  // Going back, "end" is left out once nothing older remains, which tells the client to stop.
  // Going forwards it is given whenever there were events, so the client can ask again later for
  // newer ones.
  if (count > 0 && (!backwards || count < candidates.size())) {
    answer["end"] =
        streamToken(backwards ? candidates[count - 1]->stream - 1 : candidates[count - 1]->stream);
  }
  return ok(answer);
}

// Returns an event with its neighbours on both sides and tokens from which roomMessages continues
// outwards. As in that method, the reader's limit applies to what is shown.
Answer StatefulHomeserver::eventContext(FakeCall& call) {
  auto [target, until] = readableRoom(call);
  const auto* event = target.find(call.args[1]);
  if (!event || event->stream > until) {
    throw Failure(error(404, "M_NOT_FOUND", "Event not found."));
  }
  std::int64_t limit = 10;
  if (auto text = call.request.query("limit")) {
    const auto value = parseInteger(*text);
    if (!value || *value < 0) throw Failure(error(400, "M_INVALID_PARAM", "Invalid limit"));
    limit = *value;
  }
  const auto beforeLimit = static_cast<std::size_t>(limit / 2);
  // An odd limit gives the extra event to the later side: 5 means 2 before and 3 after. The event
  // itself is not counted.
  const auto afterLimit = static_cast<std::size_t>(limit) - beforeLimit;
  json before = json::array();
  json after = json::array();
  std::int64_t start = event->stream - 1;
  std::int64_t end = event->stream;
  for (auto it = target.events.rbegin(); it != target.events.rend(); ++it) {
    if (it->stream >= event->stream || before.size() >= beforeLimit) continue;
    before.push_back(render(*it, &call.session, true));
    // One below the oldest event listed, so paging backwards from it starts with the next older
    // one. Without any earlier event it stays one below the event itself.
    start = it->stream - 1;
  }
  for (const auto& other : target.events) {
    if (other.stream <= event->stream || other.stream > until || after.size() >= afterLimit) {
      continue;
    }
    after.push_back(render(other, &call.session, true));
    end = other.stream;
  }
  json state = json::array();
  // The state after the last event listed, not at the event that was asked for.
  for (const auto* item : stateAt(target, end)) state.push_back(render(*item, nullptr, true));
  return ok({{"start", streamToken(start)},
             {"end", streamToken(end)},
             {"events_before", before},
             {"event", render(*event, &call.session, true)},
             {"events_after", after},
             {"state", state}});
}

}  // namespace tandrel::testing
