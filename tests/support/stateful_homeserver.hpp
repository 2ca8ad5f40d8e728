#pragma once

// A homeserver with state for client tests, on the loopback server: accounts
// with password login and refresh tokens, filters, rooms with state and
// timelines, a long-poll /sync, send, redact, messages, context, state, room
// upgrades and media. It speaks the client-server wire format; scripted
// routes still beat it for error and wire cases.
//
//   StatefulHomeserver hs;
//   auto alice = hs.addUser("@alice:localhost", "password");
//   auto bob = hs.addUser("@bob:localhost", "password");
//   auto room = hs.createRoom(alice, {.name = "Room", .invite = {bob.id}});
//   hs.join(room, bob);
//   hs.sendEvent(room, alice, "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}});
//   auto session = hs.signIn(bob);  // an access token without a login request
//   hs.failNext("GET", "/_matrix/client/v3/sync", StatefulHomeserver::rateLimited(2s));
//   hs.on("GET", "/_matrix/client/v3/sync").reply(...);  // from now on, scripted
//
// Everything runs on the default GLib main context. Time (event timestamps,
// token expiry, long-poll time-outs) comes from the clock given in the
// options, or the installed async clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "tests/support/fake_homeserver.hpp"

namespace tandrel::testing {

// The content of a plain "m.text" message.
inline nlohmann::json textMessage(const std::string& body) {
  return {{"msgtype", "m.text"}, {"body", body}};
}

struct FakeUser {
  std::string id;
};

struct FakeRoom {
  std::string id;
};

// A signed-in device.
struct FakeSession {
  std::string userId;
  std::string deviceId;
  std::string accessToken;
  std::optional<std::string> refreshToken;
};

struct FakeRoomOptions {
  std::string name;
  std::string topic;
  bool encrypted = false;
  bool isPublic = false;  // join rule "public" instead of "invite"
  bool isDirect = false;
  std::vector<std::string> invite;
  // "m.space" for a space.
  std::optional<std::string> roomType;
};

// What an authenticated request carries into an endpoint.
struct FakeCall {
  const RecordedRequest& request;
  FakeSession session;            // empty for endpoints that need no token
  std::vector<std::string> args;  // the segments the "*" of the path matched
  nlohmann::json body;            // the JSON body, or null when it has none
};

class StatefulHomeserver {
 public:
  struct Options {
    std::string serverName = "localhost";
    // Null: the async clock installed at the time of each use.
    std::shared_ptr<async::Clock> clock;
    // Lifetime of access tokens handed out with a refresh token.
    std::chrono::milliseconds accessTokenLifetime = std::chrono::minutes(5);
    std::int64_t maxUploadSize = 50 * 1024 * 1024;
    // The API versions at whose path the server offers token refresh ("v1",
    // "v3"); at the others it does not know the endpoint.
    std::set<std::string> refreshAt = {"v3"};
    // What /versions lists.
    std::vector<std::string> versions = {"r0.6.1", "v1.1", "v1.2", "v1.3", "v1.4", "v1.5",
                                         "v1.6",   "v1.7", "v1.8", "v1.9", "v1.10", "v1.11"};
    // Honour a sync filter's "lazy_load_members": a room's state then holds
    // the members of the syncing user and of its timeline's senders only.
    // Off by default, as most tests read every member from the first answer.
    bool lazyLoadMembers = false;
  };

  StatefulHomeserver();
  explicit StatefulHomeserver(Options options);
  ~StatefulHomeserver();
  StatefulHomeserver(const StatefulHomeserver&) = delete;
  StatefulHomeserver& operator=(const StatefulHomeserver&) = delete;

  const std::string& baseUrl() const { return server_.baseUrl(); }
  matrix::Uri homeserver() const { return server_.homeserver(); }
  std::string url(const std::string& pathAndQuery) const { return server_.url(pathAndQuery); }
  const std::string& serverName() const { return options_.serverName; }
  // Changes take effect with the next request.
  Options& options() { return options_; }
  // The loopback server underneath: requests, expectations, scripted routes.
  FakeHomeserver& scripted() { return server_; }
  // A scripted route; it wins over the stateful one of the same path.
  Route& on(std::string method, std::string rawPath) {
    return server_.on(std::move(method), std::move(rawPath));
  }

  // Accounts and sessions.
  FakeUser addUser(const std::string& userId, const std::string& password);
  FakeSession signIn(const FakeUser& user, std::optional<std::string> deviceId = std::nullopt,
                     bool withRefreshToken = false);
  // A one-time token for an "m.login.token" login as `user` (what a single
  // sign-on hands the browser back with).
  std::string issueLoginToken(const FakeUser& user);
  // Account: the password as login checks it (stateful_homeserver_account.cpp).
  bool checkPassword(const std::string& userId, const std::string& password) const;
  void setPassword(const std::string& userId, std::string password);

  // Rooms, acting as `user` without HTTP. Each wakes the long-polls it
  // concerns; what the server would refuse throws (a mistake in the test).
  FakeRoom createRoom(const FakeUser& user, const FakeRoomOptions& options = {});
  void invite(const FakeRoom& room, const FakeUser& by, const FakeUser& user);
  void join(const FakeRoom& room, const FakeUser& user);
  void leave(const FakeRoom& room, const FakeUser& user);
  // The new event's id.
  std::string sendEvent(const FakeRoom& room, const FakeUser& user, const std::string& type,
                        nlohmann::json content);
  std::string sendState(const FakeRoom& room, const FakeUser& user, const std::string& type,
                        const std::string& stateKey, nlohmann::json content);
  std::string redact(const FakeRoom& room, const FakeUser& user, const std::string& eventId,
                     std::optional<std::string> reason = std::nullopt);
  // Global account data, or the room's when a room is given.
  void setAccountData(const FakeUser& user, const std::string& type, nlohmann::json content,
                      std::optional<FakeRoom> room = std::nullopt);
  // The "mxc://" address of the stored content.
  std::string uploadMedia(matrix::Bytes content,
                          std::string contentType = "application/octet-stream",
                          std::optional<std::string> filename = std::nullopt);

  // The event as the server holds it (client format), or null.
  nlohmann::json event(const std::string& eventId) const;
  // The room's events in order (client format).
  std::vector<nlohmann::json> timeline(const FakeRoom& room) const;

  // The next `count` requests to this method and raw path get `answer`
  // before the stateful handling resumes (rate limits, outages).
  void failNext(std::string method, std::string rawPath, Answer answer, int count = 1);
  // An error answer as the server writes it: {"errcode", "error"} plus `extra`.
  static Answer error(int status, std::string errcode, std::string message,
                      nlohmann::json extra = nlohmann::json::object());
  // 429 M_LIMIT_EXCEEDED with "retry_after_ms".
  static Answer rateLimited(std::chrono::milliseconds retryAfter);

  // For extending the server with more endpoints: `path` uses "*" for one
  // segment (compared decoded); the handler answers at once.
  using Endpoint = std::function<Answer(FakeCall&)>;
  enum class Auth { required, none };
  void addEndpoint(std::string method, const std::string& path, Auth auth, Endpoint endpoint);
  // Adds to every sync answer (to-device messages, device lists): `since` is
  // the position the device asked to continue from, none for a first sync.
  // Keys it adds among "to_device", "device_lists" and "account_data" count
  // as news that ends a long-poll.
  using SyncSection = std::function<void(
      const FakeSession& session, std::optional<std::int64_t> since, nlohmann::json& answer)>;
  void addSyncSection(SyncSection section) { syncSections_.push_back(std::move(section)); }
  // A new position on the sync stream, for something a sync answer shows;
  // call changed() once the change is complete.
  std::int64_t bumpStream() { return ++stream_; }
  // Wakes the long-polls that now have something to show.
  void changed();

 private:
  struct Event;
  struct Room;
  struct AccessToken;
  struct RefreshToken;
  struct AccountData;
  struct Waiter;
  struct SyncParams;
  class Failure;

  async::Clock& clock() const;
  std::int64_t nowMs() const;
  std::string opaqueId(std::string_view salt, std::size_t length, bool lettersOnly);

  void installEndpoints();
  void installSessionEndpoints();
  void installSyncEndpoints();
  void installRoomEndpoints();
  void installEventEndpoints();
  void installMediaEndpoints();
  Answer login(FakeCall& call);
  Answer refresh(FakeCall& call, const std::string& version);
  Answer roomMessages(FakeCall& call);
  Answer eventContext(FakeCall& call);
  std::optional<Answer> injectedFailure(const RecordedRequest& request);
  FakeSession authenticate(const RecordedRequest& request);
  FakeSession issueTokens(const std::string& userId, const std::string& deviceId, bool refresh,
                          std::vector<std::string> revokeOnUse = {});
  void revokeOnUse(std::vector<std::string>& tokens);

  Room& room(const std::string& roomId);
  // The room of the call's first argument, which the caller has joined, or
  // may read up to the returned position.
  Room& joinedRoom(const FakeCall& call);
  std::pair<Room&, std::int64_t> readableRoom(const FakeCall& call);
  const Room* findRoom(const std::string& roomId) const;
  std::string addEvent(Room& room, const std::string& sender, const std::string& type,
                       nlohmann::json content, std::optional<std::string> stateKey,
                       std::optional<std::string> deviceKey = std::nullopt,
                       std::optional<std::string> txnId = std::nullopt,
                       std::optional<std::string> redacts = std::nullopt);
  std::string setMembership(Room& room, const std::string& sender, const std::string& target,
                            const std::string& membership, nlohmann::json extra = {});
  std::string makeRoom(const std::string& creator, const nlohmann::json& request);
  nlohmann::json strippedState(const Room& room, const std::string& userId) const;
  std::string redactEvent(Room& room, const std::string& sender, const std::string& eventId,
                          std::optional<std::string> reason, std::optional<std::string> deviceKey,
                          std::optional<std::string> txnId);
  void joinRoom(Room& room, const std::string& userId);
  void leaveRoom(Room& room, const std::string& userId);
  void inviteUser(Room& room, const std::string& by, const std::string& userId);

  std::string membership(const Room& room, const std::string& userId,
                         std::optional<std::int64_t> at = std::nullopt) const;
  std::int64_t powerLevel(const Room& room, const std::string& userId) const;
  std::vector<const Event*> stateAt(const Room& room, std::int64_t at) const;
  // The newest stream position this user may read in the room.
  std::optional<std::int64_t> visibleUntil(const Room& room, const std::string& userId) const;
  nlohmann::json render(const Event& event, const FakeSession* viewer, bool withRoomId) const;

  nlohmann::json syncAnswer(const FakeSession& session, const SyncParams& params) const;
  nlohmann::json syncRoom(const Room& room, const FakeSession& session, const SyncParams& params,
                          std::string& section) const;
  static bool hasNews(const nlohmann::json& answer);
  void startSync(const RecordedRequest& request, PendingReply reply);
  void wakeWaiters();

  Options options_;
  FakeHomeserver server_;
  std::int64_t stream_ = 0;  // the newest position handed out
  std::uint64_t nextId_ = 0;

  std::map<std::string, std::string> passwords_;                       // user id -> password
  std::map<std::string, std::string> loginTokens_;                     // token -> user id
  std::map<std::string, std::map<std::string, std::string>> devices_;  // user -> device -> name
  std::map<std::string, AccessToken> accessTokens_;
  std::map<std::string, RefreshToken> refreshTokens_;
  std::map<std::string, std::vector<nlohmann::json>> filters_;   // user id -> filters by id
  std::map<std::string, std::vector<AccountData>> accountData_;  // user id -> entries
  std::map<std::string, std::unique_ptr<Room>> rooms_;
  std::map<std::string, std::string> roomOfEvent_;
  // (user and device, endpoint, txn id) -> event id
  std::map<std::tuple<std::string, std::string, std::string>, std::string> transactions_;
  struct Media {
    matrix::Bytes content;
    std::string contentType;
    std::optional<std::string> filename;
  };
  std::map<std::string, Media> media_;
  std::vector<SyncSection> syncSections_;
  std::list<std::unique_ptr<Waiter>> waiters_;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> failures_;
};

}  // namespace tandrel::testing
