/*
 * Sets up signed-in clients against the fake homeserver and drives their asynchronous work until a
 * test can rely on the state. start() creates the user and the room first, then the client, and
 * waits for the room to arrive and for interrupted sends to be looked up. addClient() signs in
 * further clients the same way. The other helpers inspect what resulted: requests the server
 * recorded, events in the client's store and captured log entries.
 */
#include "tests/support/stateful_room_client.hpp"

#include <chrono>
#include <stdexcept>

#include "matrix/api/utils/path_segment.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::testing {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<matrix::Client> signedInClient(StatefulHomeserver& hs, TempDir& dir,
                                               const FakeUser& user, const std::string& name,
                                               matrix::ClientOptions options,
                                               std::int64_t maxCachedFileSize,
                                               std::shared_ptr<matrix::SqliteDatabase>& sqlite) {
  // Handed back through the reference parameter, so the caller holds the same database object that
  // the store works on.
  sqlite = matrix::SqliteDatabase::open(dir.file(name + ".sqlite"));
  auto store = runUntilComplete(matrix::MatrixSdkDatabase::init(
      name, sqlite, maxCachedFileSize > 0 ? std::optional(dir.path()) : std::nullopt,
      maxCachedFileSize));
  options.httpClient = std::make_shared<matrix::SoupHttpClient>();
  options.defaultNetworkRequestTimeout = 10min;
  auto client = std::make_shared<matrix::Client>("test", store, options);
  client->homeserver = hs.homeserver();
  client->backgroundSync = false;

  // The server issues the session directly, so init() receives a ready token and device id instead
  // of a password.
  const auto session = hs.signIn(user);
  matrix::Client::InitArguments arguments;
  arguments.newToken = session.accessToken;
  arguments.newUserID = session.userId;
  arguments.newDeviceID = session.deviceId;
  runUntilComplete(client->init(std::move(arguments)));
  return client;
}

}  // namespace

void StatefulRoomClientTest::start() {
  // User and room must exist before the client signs in, because the wait below relies on the
  // first pass to bring the room.
  alice = hs.addUser("@alice:localhost", "wonderland");
  fakeRoom = hs.createRoom(alice, roomOptions);
  client = signedInClient(hs, dir, alice, "account", options, maxCachedFileSize, sqlite);
  // Init's first pass brings the room.
  runUntil([&] { return client->getRoomById(fakeRoom.id) != nullptr; });
  room = client->getRoomById(fakeRoom.id);
  ASSERT_TRUE(room);
  // Echoes count as stale only once the interrupted sends are looked up.
  runUntil([&] { return client->sendsResumed->isDone(); });
}

std::shared_ptr<matrix::Client> StatefulRoomClientTest::addClient(const FakeUser& user) {
  std::shared_ptr<matrix::SqliteDatabase> otherSqlite;
  // The name also names the database file, and the clients share one directory, so it has to be
  // unique. start() uses "account"; with no other clients yet this gives "account2", and the next
  // call gives "account3".
  auto other = signedInClient(hs, dir, user, "account" + std::to_string(otherClients.size() + 2),
                              options, 0, otherSqlite);
  otherClients.push_back(other);
  // The batch token appears once a sync answer has been processed, which makes it the sign that
  // the first pass is done.
  runUntil([&] { return other->prevBatch.has_value(); });
  return other;
}

// Clients are disposed while the server, store and clock still exist, since their shutdown is
// asynchronous and has to be run to its end. The main client is checked for null because a test
// may never have called start().
void StatefulRoomClientTest::TearDown() {
  for (auto& other : otherClients) runUntilComplete(other->dispose());
  otherClients.clear();
  if (client) runUntilComplete(client->dispose());
  room.reset();
  client.reset();
  // Timers still pending fire and settle before the clock that holds them goes.
  clock.advance(1h);
  pumpEventQueue();
}

std::vector<RecordedRequest> StatefulRoomClientTest::sendRequests(const FakeRoom& to) {
  std::vector<RecordedRequest> found;
  for (const auto& request : hs.scripted().requests()) {
    const auto segments = request.pathSegments();
    // A send path splits into _matrix, client, v3, rooms, room id, send, event type and
    // transaction id: 8 segments, with the room at index 4 and "send" at index 5.
    if (request.method == "PUT" && segments.size() == 8 && segments[4] == to.id &&
        segments[5] == "send") {
      found.push_back(request);
    }
  }
  return found;
}

std::string StatefulRoomClientTest::sendPath(const std::string& txid,
                                             const std::string& type) const {
  return "/_matrix/client/v3/rooms/" + matrix::pathSegment(fakeRoom.id) + "/send/" +
         matrix::pathSegment(type) + "/" + matrix::pathSegment(txid);
}

std::optional<matrix::Event> StatefulRoomClientTest::storedEvent(const std::string& id) {
  return runUntilComplete(client->roomStorage().getEventById(id, room));
}

matrix::Event StatefulRoomClientTest::ownMessage() {
  matrix::TextSendOptions options;
  options.parseCommands = false;
  const auto id = runUntilComplete(room->sendTextEvent("mine", options));
  // Throws instead of using ASSERT_TRUE, because the fatal GoogleTest assertions work just in
  // functions that return void.
  if (!id) throw std::logic_error("The message was not sent");
  auto event = runUntilComplete(room->getEventById(*id));
  if (!event) throw std::logic_error("The sent message cannot be read back");
  return *event;
}

std::vector<matrix::Event> StatefulRoomClientTest::storedSending() {
  return runUntilComplete(client->roomStorage().getEventList(
      room, matrix::RoomStorage::EventListOptions{.onlySending = true}));
}

}  // namespace tandrel::testing

namespace tandrel::testing {

// Recounts the captured entries on each check, including those logged before the call. To wait for
// a second entry after one has been seen, pass 2, not 1; a count of 0 is met at once.
void StatefulRoomClientTest::untilLogged(const std::string& prefix, std::size_t count) {
  runUntil([&] {
    std::size_t found = 0;
    for (const auto& event : logs.events()) {
      if (event.title.starts_with(prefix)) ++found;
    }
    return found >= count;
  });
}

}  // namespace tandrel::testing
