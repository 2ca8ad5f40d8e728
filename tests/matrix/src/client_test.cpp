/*
 * Checks what a Client holds once it is built and how it is tied to its surroundings: option
 * defaults, the process-wide log level, the login-state stream, the lifetimes of rooms and events,
 * and the transport taken from the async zone. Where a store is needed, it is an SQLite file in a
 * TempDir that is declared first and so destroyed last. Stream tests pump the event queue after
 * each add before they look at what a listener got. The transport test builds the Client itself,
 * because the zone must be current while the constructor runs.
 */
#include "matrix/src/client.hpp"

#include <gtest/gtest.h>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/http_timeout.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using tandrel::testing::pumpEventQueue;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

TEST(ClientTest, DefaultsOfAClientBuiltWithoutOptions) {
  TempDir dir;
  TestClient account(dir.file("a.sqlite"));
  const auto& client = account.client();
  EXPECT_EQ(client.supportedLoginTypes, std::set<std::string>{"m.login.password"});
  EXPECT_EQ(client.shareKeysWith, ShareKeysWith::crossVerifiedIfEnabled);
  EXPECT_FALSE(client.enableDehydratedDevices);
  // The pointer form of dynamic_cast gives null for another type, so this checks which
  // implementation was chosen and not just that one exists.
  EXPECT_NE(dynamic_cast<const NativeImplementationsDummy*>(client.nativeImplementations.get()), nullptr);
  EXPECT_EQ(client.sendTimelineEventTimeout, std::chrono::seconds(60));
  EXPECT_EQ(client.importantStateEvents, Client::kAlwaysImportantStateEvents());
  EXPECT_EQ(client.importantStateEvents.size(), 8u);
  EXPECT_EQ(record::write(client.syncFilter).dump(), R"({"room":{"state":{"lazy_load_members":true}}})");
  const auto* transport = dynamic_cast<const FixedTimeoutHttpClient*>(client.httpClient.get());
  // Stops the test here, since the next check dereferences the pointer.
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->timeout(), std::chrono::seconds(35));
  EXPECT_FALSE(client.loginStateStream.value());
  EXPECT_FALSE(client.isLogged());
}

TEST(ClientTest, ExtraImportantTypesComeFirstAndTheEightAreAddedOnce) {
  TempDir dir;
  TestClient account(dir.file("a.sqlite"),
                     {.importantStateEvents = {"im.ponies.room_emotes", "m.room.name"}});
  const auto& types = account.client().importantStateEvents;
  // Two given types and eight built-in ones make ten, but "m.room.name" is in both lists and
  // counts once: 2 + 8 - 1 = 9.
  EXPECT_EQ(types.size(), 9u);
  EXPECT_EQ(types.front(), "im.ponies.room_emotes");
  // Not among the types passed in, so the answer comes from the built-in eight.
  EXPECT_TRUE(account.client().isImportantStateEvent("m.room.create"));
}

TEST(ClientTest, OneClientsLogLevelSetsTheProcessLevel) {
  TempDir dir;
  // The level belongs to the process and not to a client, so it is saved here and put back at the
  // end for the tests that run afterwards.
  const auto before = Logs::instance().level;
  TestClient quiet(dir.file("a.sqlite"), {.logLevel = Level::error});
  EXPECT_EQ(Logs::instance().level, Level::error);
  TestClient other(dir.file("b.sqlite"));
  EXPECT_EQ(Logs::instance().level, Level::error) << "a client without the option leaves it";
  Logs::instance().level = before;
}

TEST(ClientTest, StreamsRememberTheLastValueWithoutReplayingIt) {
  TempDir dir;
  TestClient account(dir.file("a.sqlite"));
  auto& stream = account.client().loginStateStream;
  // Added while nobody listens: value() must keep it, yet the listener that subscribes below must
  // not receive it.
  stream.add(LoginState::loggedIn);
  pumpEventQueue();

  std::vector<LoginState> late;
  int errors = 0;
  auto subscription = stream.stream().listen([&](LoginState state) { late.push_back(state); },
                                             [&](std::exception_ptr) { ++errors; });
  pumpEventQueue();
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(stream.value(), LoginState::loggedIn);

  stream.addError(std::runtime_error("lost"));
  pumpEventQueue();
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(stream.value(), LoginState::loggedIn) << "an error keeps the value";

  stream.add(LoginState::softLoggedOut);
  pumpEventQueue();
  // Exactly one entry: neither the state added before the subscription nor the error ended up in
  // the list.
  EXPECT_EQ(late, std::vector<LoginState>{LoginState::softLoggedOut});
}

TEST(ClientTest, RoomsAndEventsOutliveTheirClientWithoutReachingIt) {
  TempDir dir;
  // Weak, so that the test does not keep the client alive itself.
  std::weak_ptr<Client> client;
  std::shared_ptr<Room> room;
  {
    TestClient account(dir.file("a.sqlite"));
    client = account.shared();
    room = std::make_shared<Room>("!r:x", account.client());
    // The room holds this event and the event is given the room. A strong pointer back would form
    // a cycle that never frees either of them.
    room->updateInfo([&](matrix::RoomInfo& info) { info.lastEvent = Event(nlohmann::json::object(), "m.room.message", "$e", "@a:x",
                            timestampFromMilliseconds(1), room); });
    account.client().rooms.push_back(room);
    EXPECT_EQ(account.client().getRoomById("!r:x"), room);
  }
  EXPECT_TRUE(client.expired()) << "no room keeps its client alive";
  EXPECT_FALSE(room->hasClient());
  EXPECT_THROW(room->client(), tandrel::async::StateError);

  std::weak_ptr<Room> weakRoom = room;
  // Copied out before the reset, because the original lives inside the room.
  const Event kept = *room->lastEvent;
  room.reset();
  EXPECT_TRUE(weakRoom.expired()) << "the room's last event does not keep the room alive";
  EXPECT_EQ(kept.room(), nullptr);
  // The event carries the room's id itself, so the id is still readable when room() is null.
  EXPECT_EQ(kept.roomId, "!r:x");
}

TEST(ClientTest, TheTransportInstalledInTheZoneIsWrappedInTheTimeoutClient) {
  TempDir dir;
  const auto sqlite = SqliteDatabase::open(dir.file("a.sqlite"));
  const auto store = tandrel::testing::runUntilComplete(MatrixSdkDatabase::init("a", sqlite));
  const auto installed = std::make_shared<SoupHttpClient>();
  const auto zone = tandrel::async::Zone::current()
                        ->fork()
                        .with(Client::httpClientZoneKey(), std::shared_ptr<HttpClient>(installed))
                        .build();
  const auto client = zone->run([&] {
    return std::make_shared<Client>(
        "z", store, ClientOptions{.defaultNetworkRequestTimeout = std::chrono::seconds(5)});
  });
  const auto* transport = dynamic_cast<const FixedTimeoutHttpClient*>(client->httpClient.get());
  ASSERT_NE(transport, nullptr);
  // Compares pointers: the wrapper must hold the installed instance, not another one of the same
  // type.
  EXPECT_EQ(transport->inner(), installed);
  EXPECT_EQ(transport->timeout(), std::chrono::seconds(5));
  tandrel::testing::runUntilComplete(store->close());
}

TEST(ClientTest, EnumsReadAsTheirNames) {
  EXPECT_EQ(toString(SyncStatus::waitingForResponse), "SyncStatus.waitingForResponse");
  EXPECT_EQ(toString(SessionClearReason::exportDump), "SessionClearReason.exportDump");
  EXPECT_EQ(toString(ShareKeysWith::directlyVerifiedOnly), "ShareKeysWith.directlyVerifiedOnly");
}

}  // namespace
}  // namespace matrix
