// Session restore, login, clearing and the sync loop against the stateful
// homeserver, with time on a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/client_init_exception.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::Client;
using matrix::LoginState;
using matrix::SessionClearReason;
using matrix::SyncStatus;

constexpr const char* kSync = "/_matrix/client/v3/sync";

// Behaves like the fake keyring until failReads is set, which makes it act like one the user has
// not unlocked. Its entries stay as they are, so clearing the flag makes them readable again.
class Keyring : public FakeSecureStorage {
 public:
  async::Future<std::optional<std::string>> read(std::string key) override {
    // This is no coroutine, so the exception leaves the call itself and not the future it would
    // have returned.
    if (failReads) throw std::runtime_error("Keyring is locked");
    return FakeSecureStorage::read(std::move(key));
  }
  bool failReads = false;
};

// Counts the answers whose status line and headers have come in.
class BegunAnswers : public matrix::HttpClient {
 public:
  // The counter is shared with the fixture because clients come and go while the count runs on.
  explicit BegunAnswers(std::shared_ptr<int> count) : count_(std::move(count)) {}
  async::Future<matrix::StreamedResponse> send(matrix::HttpRequest request) override {
    return noted(inner_->send(std::move(request)), count_);
  }

 private:
  // Static, with the counter passed by value, so that the suspended coroutine holds what it needs
  // in its own frame and does not depend on this object staying alive.
  static async::Future<matrix::StreamedResponse> noted(async::Future<matrix::StreamedResponse> sent,
                                                       std::shared_ptr<int> count) {
    auto answer = co_await std::move(sent);
    // Reached when send completes, at which point the body may still be on its way. A test can
    // thus wait for the start of an answer and then move the clock while the rest trickles in.
    ++*count;
    co_return answer;
  }
  std::shared_ptr<matrix::HttpClient> inner_ = std::make_shared<matrix::SoupHttpClient>();
  std::shared_ptr<int> count_;
};

// Owns what outlasts a client (server, database directory, keyring and clock) and a client that
// can be closed and opened again on top of it. Recorded requests therefore add up over the clients
// of one test, which is why the tests compare against counts taken beforehand.
class ClientSessionTest : public ::testing::Test {
 protected:
  ClientSessionTest() {
    alice = hs.addUser("@alice:localhost", "wonderland");
    open();
  }
  // The client is disposed of first, so that the timers released below find no running loop to
  // start again.
  ~ClientSessionTest() override {
    close();
    // Timers still pending (the retry delay, a held long-poll) fire and
    // settle before the clock that holds them goes.
    clock.advance(1h);
    pumpEventQueue();
  }

  // A new process on the same database file and keyring.
  void open() {
    sqlite = matrix::SqliteDatabase::open(dir.file("account.sqlite"));
    auto store = runUntilComplete(
        matrix::MatrixSdkDatabase::init("account", sqlite, std::nullopt, 0, keyring));
    matrix::ClientOptions options;
    options.httpClient = std::make_shared<BegunAnswers>(begunAnswers);
    // Far longer than the waits of an ordinary long poll, so that the client's own deadlines are
    // met first. The first sync is the one that runs into this limit.
    options.defaultNetworkRequestTimeout = 10min;
    options.onSoftLogout = onSoftLogout;
    client = std::make_shared<Client>("test", store, std::move(options));
    client->homeserver = hs.homeserver();
    // The statuses start afresh with the new client, but cleared is left alone: a test that
    // reopens in a loop has to empty it itself.
    statuses.clear();
    subscriptions.clear();
    subscriptions.push_back(client->syncStatusStream.stream().listen(
        [this](const matrix::SyncStatusUpdate& update) { statuses.push_back(update.status); }));
    subscriptions.push_back(client->sessionClearedStream.stream().listen(
        [this](const SessionClearReason& reason) { cleared.push_back(reason); }));
  }
  void close() {
    // A test may already have dropped the client, and then there is nothing to dispose of.
    if (!client) return;
    // The listeners go first, so that what dispose reports is not recorded. The database handle
    // goes last, after the client that uses it, so that the next open starts from a released file.
    subscriptions.clear();
    runUntilComplete(client->dispose());
    client.reset();
    sqlite.reset();
  }
  void reopen() {
    close();
    open();
  }

  std::optional<std::map<std::string, std::string>> record() {
    return runUntilComplete(client->database()->getClient());
  }
  std::vector<RecordedRequest> syncRequests() { return hs.scripted().requestsTo("GET", kSync); }
  // Where the sync requests stand among all the server's requests.
  std::vector<std::size_t> syncPositions() {
    // The server's abandoned() lists requests by their index among all requests. Collecting the
    // same index here makes the two directly comparable.
    std::vector<std::size_t> positions;
    const auto& all = hs.scripted().requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].method == "GET" && all[i].path == kSync) positions.push_back(i);
    }
    return positions;
  }
  std::size_t requestsTo(const std::string& method, const std::string& path) {
    return hs.scripted().requestsTo(method, path).size();
  }
  // The count is a total since the server started, so callers pass the present number plus the new
  // requests they expect.
  void untilSyncRequests(std::size_t count) {
    runUntil([&] { return syncRequests().size() >= count; });
    pumpEventQueue();
  }

  // A signed-in client whose loop runs only when a test asks.
  void initManual(const FakeSession& session,
                  std::optional<async::TimePoint> expiresAt = std::nullopt) {
    // Has to be set before init, which would otherwise go on into the background loop after the
    // first sync.
    client->backgroundSync = false;
    // No homeserver is passed, so init relies on the one that open() put on the client. It also
    // waits for the first sync by default, so on return one pass has been processed.
    Client::InitArguments arguments;
    arguments.newToken = session.accessToken;
    arguments.newRefreshToken = session.refreshToken;
    arguments.newUserID = session.userId;
    arguments.newDeviceID = session.deviceId;
    arguments.newTokenExpiresAt = expiresAt;
    runUntilComplete(client->init(std::move(arguments)));
  }

  std::shared_ptr<int> begunAnswers = std::make_shared<int>(0);
  // For the clients open() makes from now on.
  std::function<async::Future<void>(Client&)> onSoftLogout;
  // Declared ahead of the server and the client, so the fake time is in place before they are
  // built and outlives them.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  TempDir dir;
  // Held by the fixture and handed to each store, so its entries survive a reopen just as a system
  // keyring survives a restart.
  std::shared_ptr<Keyring> keyring = std::make_shared<Keyring>();
  std::shared_ptr<matrix::SqliteDatabase> sqlite;
  std::shared_ptr<Client> client;
  std::vector<SyncStatus> statuses;
  std::vector<SessionClearReason> cleared;
  std::vector<async::StreamSubscription> subscriptions;
  FakeUser alice;
};

TEST_F(ClientSessionTest, PasswordLoginStoresTheSessionAndANewProcessRestoresIt) {
  client->backgroundSync = false;
  matrix::ClientLoginArguments login;
  login.identifier = std::make_shared<matrix::AuthenticationUserIdentifier>(alice.id);
  login.password = "wonderland";
  const auto answer = runUntilComplete(client->login("m.login.password", "Laptop", login));

  const auto stored = record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("token"), answer.accessToken);
  EXPECT_EQ(stored->at("user_id"), alice.id);
  EXPECT_EQ(stored->at("device_id"), answer.deviceId);
  EXPECT_EQ(stored->at("device_name"), "Laptop");
  // The batch token shows that login returned after its first sync had been stored.
  EXPECT_TRUE(stored->count("prev_batch"));
  EXPECT_TRUE(keyring->entries.count("client_data_account"));
  // That single sync is the first pass, which asks for an immediate answer with a timeout of 0
  // where later passes long-poll.
  ASSERT_EQ(syncRequests().size(), 1u);
  EXPECT_EQ(syncRequests()[0].query("timeout"), "0");

  reopen();
  client->backgroundSync = false;
  std::vector<matrix::InitState> states;
  Client::InitArguments arguments;
  arguments.onInitStateChanged = [&](matrix::InitState state) { states.push_back(state); };
  runUntilComplete(client->init(std::move(arguments)));

  // Still the one login from before the restart: the second client took its session from the
  // store.
  EXPECT_EQ(requestsTo("POST", "/_matrix/client/v3/login"), 1u);
  EXPECT_EQ(client->loginStateStream.value(), LoginState::loggedIn);
  EXPECT_EQ(client->bearerToken, answer.accessToken);
  EXPECT_EQ(client->deviceID, answer.deviceId);
  EXPECT_EQ(states, (std::vector<matrix::InitState>{matrix::InitState::initializing,
                                                     matrix::InitState::settingUpEncryption,
                                                     matrix::InitState::finished}));
  ASSERT_EQ(syncRequests().size(), 2u);
  EXPECT_EQ(syncRequests()[1].query("timeout"), "0");
  // The restored client continues from the stored batch token and does not start over with a full
  // sync.
  EXPECT_EQ(syncRequests()[1].query("since"), stored->at("prev_batch"));
}

TEST_F(ClientSessionTest, ADeadlineBoundsOnlyTheWaitForTheAnswerAndGrowsWithEachMiss) {
  std::vector<PendingReply> held;
  // How many requests the server had seen given up on when each sync came.
  std::vector<std::size_t> goneBefore;
  // No sync is answered on its own here. Each request's reply is kept in arrival order, so
  // held.size() equals the number of syncs the server has seen.
  hs.on("GET", kSync).replyLater([&](const RecordedRequest&, PendingReply reply) {
    held.push_back(reply);
    goneBefore.push_back(hs.scripted().abandoned().size());
  });
  client->backgroundSync = false;
  Client::InitArguments arguments;
  auto session = hs.signIn(alice);
  arguments.newToken = session.accessToken;
  arguments.newUserID = session.userId;
  arguments.newDeviceID = session.deviceId;
  // The server holds the first sync back, so an init that waited for it would not complete.
  arguments.waitForFirstSync = false;
  runUntilComplete(client->init(std::move(arguments)));
  untilSyncRequests(1);
  EXPECT_EQ(syncRequests()[0].query("timeout"), "0");

  // A first sync may take the server long to compute: it is bounded by the
  // idle time-out of the transport (10 min here), not by 10 s.
  LogCapture logs;
  // Keeps a handle to the first pass, which init started and did not wait for.
  auto first = *client->firstSyncDone;
  clock.advance(10min - 1ms);
  pumpEventQueue();
  EXPECT_FALSE(first.isDone());
  clock.advance(1ms);
  runUntil([&] { return first.isDone(); });
  EXPECT_EQ(statuses.back(), SyncStatus::error);
  const auto errors = logs.titles(matrix::Level::error);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Error during processing events"),
            errors.end());

  // A long poll waits 30 s and 10 s more, twice that after each miss.
  client->prevBatch = "s1";
  // The failed first sync already counts as a miss, so the allowance begins at 20 s and not at 10
  // s. The passes give up after 30 + 20 = 50 s and 30 + 40 = 70 s, and each is checked one
  // millisecond before its limit and then at it.
  for (const auto grace : {20s, 40s}) {
    SCOPED_TRACE(grace.count());
    auto pass = client->oneShotSync();
    untilSyncRequests(held.size() + 1);
    EXPECT_EQ(syncRequests().back().query("timeout"), "30000");
    EXPECT_EQ(syncRequests().back().query("since"), "s1");
    clock.advance(30s + grace - 1ms);
    pumpEventQueue();
    EXPECT_FALSE(pass.isDone());
    clock.advance(1ms);
    runUntilComplete(pass);
    EXPECT_EQ(statuses.back(), SyncStatus::error);
  }

  // An answer that has begun arrives in full, however long it takes.
  auto pass = client->oneShotSync();
  untilSyncRequests(held.size() + 1);
  // After three misses the allowance is 80 s and the limit 110 s. This stops at 109 s, with one
  // second left for the answer to begin.
  clock.advance(30s + 80s - 1s);
  Answer slow = Answer::json(200, {{"next_batch", "s2"}});
  slow.trickleChunk = 4;
  slow.trickleInterval = 5ms;
  // Read before sending, so that the wait below sees the start of this very answer. Moving the
  // clock without that wait could let the deadline strike before the headers are in.
  const auto begun = *begunAnswers;
  held.back().send(slow);
  runUntil([&] { return *begunAnswers > begun; });
  // Goes to 139 s after the request, well past the limit of 110 s. A deadline that also covered
  // the body would cut the answer off here.
  clock.advance(30s);
  runUntilComplete(pass);
  EXPECT_EQ(statuses.back(), SyncStatus::finished);
  EXPECT_EQ(client->prevBatch, "s2");

  // Each pass out of time closed its connection before the next asked, and
  // the answer that had begun was not cut off.
  EXPECT_EQ(goneBefore, (std::vector<std::size_t>{0, 1, 2, 3}));
  const auto positions = syncPositions();
  ASSERT_EQ(positions.size(), 4u);
  // Three of the four requests were given up on. The fourth, answered slowly, is missing from the
  // list.
  EXPECT_EQ(hs.scripted().abandoned(),
            (std::vector<std::size_t>{positions[0], positions[1], positions[2]}));
}

TEST_F(ClientSessionTest, AnOddByteOrEventCostsOnlyItselfAndAnUnreadableAnswerBacksOff) {
  initManual(hs.signIn(alice));
  std::string deep;
  // Nested this deeply, the value is still valid JSON but goes beyond what the client will read,
  // so the event holding it is dropped.
  for (int i = 0; i < 2100; ++i) deep += "[";
  for (int i = 0; i < 2100; ++i) deep += "]";
  // The shared head of the three events stops right before the value of event_id, so that each can
  // add its own id and content.
  const std::string event = R"({"type":"m.room.message","sender":"@bob:localhost",)"
                            R"("origin_server_ts":1,"event_id":)";
  const std::string odd =
      R"({"next_batch":"s9","rooms":{"join":{"!odd:localhost":{"timeline":{"events":[)" + event +
      R"("$bytes","content":{"msgtype":"m.text","body":"caf)" "\xff" R"( \ud800!"}},)" + event +
      R"("$deep","content":{},"x":)" + deep + "}," + event +
      R"("$plain","content":{"msgtype":"m.text","body":"fine"}}]}}}}})";
  hs.on("GET", kSync)
      .replyRaw(200, odd, "application/json")
      .replyRaw(200, R"({"next_batch": )", "application/json");

  runUntilComplete(client->oneShotSync());
  EXPECT_EQ(statuses.back(), SyncStatus::finished);
  EXPECT_EQ(client->prevBatch, "s9");
  const auto room = client->getRoomById("!odd:localhost");
  ASSERT_TRUE(room);
  const auto stored = [&](const std::string& id) {
    return runUntilComplete(client->roomStorage().getEventById(id, room));
  };
  ASSERT_TRUE(stored("$bytes"));
  // Each of the two broken units becomes one replacement character, U+FFFD, whose UTF-8 form is EF
  // BF BD. The text around them is untouched.
  EXPECT_EQ(stored("$bytes")->body(), "caf\xEF\xBF\xBD \xEF\xBF\xBD!");
  EXPECT_FALSE(stored("$deep"));
  EXPECT_TRUE(stored("$plain"));

  // An answer that still cannot be read is reported as such and asked for
  // again later each time.
  LogCapture logs;
  runUntilComplete(client->oneShotSync());
  ASSERT_EQ(statuses.back(), SyncStatus::error);
  // The status update carries the cause, which tells an unreadable answer from a failed connection
  // even though both end in SyncStatus::error.
  const auto error = client->syncStatusStream.value()->error;
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error->exception), matrix::FormatException);
  EXPECT_TRUE(logs.titles(matrix::Level::warning).empty()) << "no lost connection";
  // The wait doubles with each failure in a row. The failure above sets 3 s, the pass after those
  // 3 s fails and sets 6 s, and the next sets 12 s.
  for (const auto wait : {3s, 6s, 12s}) {
    SCOPED_TRACE(wait.count());
    const auto before = syncRequests().size();
    auto pass = client->oneShotSync();
    clock.advance(wait - 1ms);
    pumpEventQueue();
    // The pass has been asked for but sends no request until its wait is over.
    EXPECT_EQ(syncRequests().size(), before);
    clock.advance(1ms);
    runUntilComplete(pass);
    EXPECT_EQ(syncRequests().size(), before + 1);
    EXPECT_EQ(statuses.back(), SyncStatus::error);
  }
}

TEST_F(ClientSessionTest, AFailedPassIsRetriedNoSoonerThanThreeSecondsAfterItBegan) {
  initManual(hs.signIn(alice));
  hs.failNext("GET", kSync, StatefulHomeserver::error(502, "M_UNKNOWN", "Bad gateway"));
  // Turned on after the manual init, so that the failing pass below is followed by another without
  // the test asking.
  client->backgroundSync = true;
  statuses.clear();
  auto failed = client->oneShotSync();
  runUntilComplete(failed);
  EXPECT_EQ(statuses.back(), SyncStatus::error);
  const auto before = syncRequests().size();

  // The first pass ended at once, so the next one waits out the rest of 3 s.
  clock.advance(2999ms);
  pumpEventQueue();
  // Each pass reports waitingForResponse once, so this counts passes begun: still the failed one
  // at 2999 ms, and a second at 3000 ms.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), SyncStatus::waitingForResponse), 1);
  clock.advance(1ms);
  untilSyncRequests(before + 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), SyncStatus::waitingForResponse), 2);
}

TEST_F(ClientSessionTest, AStoppedLoopClosesTheConnectionOfItsLongPollAndDropsThePass) {
  struct Case {
    const char* name;
    std::function<async::Future<void>(Client&)> stop;
  };
  const Case cases[] = {
      {"abortSync", [](Client& c) { return c.abortSync(); }},
      {"logout", [](Client& c) { return c.logout(); }},
      {"dispose", [](Client& c) { return c.dispose(); }},
  };
  // The room exists before any client signs in, so the first sync delivers it and the long poll
  // that follows has nothing to return.
  const auto room = hs.createRoom(alice, {.name = "Room"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    initManual(hs.signIn(alice));
    int answers = 0;
    // Optional, so that the subscription can be ended before its client is dropped at the end of
    // the round.
    std::optional<async::StreamSubscription> counting =
        client->syncStream.stream().listen([&](const auto&) { ++answers; });
    statuses.clear();

    // The server holds the long poll: nothing is new.
    auto pass = client->oneShotSync();
    // oneShotSync has only started the pass. The request reaches the server once the event loop
    // runs, so this count does not include it yet.
    const auto before = syncPositions().size();
    untilSyncRequests(before + 1);
    const auto goneBefore = hs.scripted().abandoned().size();

    LogCapture logs;
    runUntilComplete(c.stop(*client));
    // Seen at the server without the clock moving: the poll's 30 s have not
    // passed.
    runUntil([&] { return hs.scripted().abandoned().size() == goneBefore + 1; });
    // The last request given up on is the last sync sent, so it was the long poll itself that was
    // closed.
    EXPECT_EQ(hs.scripted().abandoned().back(), syncPositions().back());
    // A stopped pass ends without an error for whoever waits on it.
    runUntilComplete(pass);
    // This event would have answered the long poll had it still been open. The answer count below
    // shows that nothing of it arrives.
    hs.sendEvent(room, alice, "m.room.message", textMessage("too late"));
    pumpEventQueue();

    const auto warnings = logs.titles(matrix::Level::warning);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Current sync request ID has changed. Dropping this sync loop!"),
              warnings.end());
    // Closing the connection on purpose must not look like losing it: no such warning, and no
    // error status either.
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(),
                        "Syncloop failed: Client has not connection to the server"),
              warnings.end());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), SyncStatus::error), 0);
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(syncPositions().size(), before + 1) << "no pass after stopping";
    counting.reset();
    // This client has been disposed of already, and reopen() would do so a second time. The same
    // members are dropped here in the order close() uses.
    if (std::string(c.name) == "dispose") {
      subscriptions.clear();
      client.reset();
      sqlite.reset();
      open();
    } else {
      reopen();
    }
  }
}

TEST_F(ClientSessionTest, AnAnswerAbortedWhileItWaitsForTheStoreIsNeverProcessed) {
  initManual(hs.signIn(alice));
  const auto storedBatch = record()->at("prev_batch");
  hs.on("GET", kSync)
      .reply(200, {{"next_batch", "aborted"},
                   {"rooms",
                    {{"invite",
                      {{"!late:localhost", {{"invite_state", {{"events", nlohmann::json::array()}}}}}}}}}});
  int answers = 0;
  auto counting = client->syncStream.stream().listen([&](const auto&) { ++answers; });
  // Another transaction holds the store while the answer arrives.
  async::Completer<void> release;
  auto holding = client->database()->transaction(
      [&]() -> async::Future<void> { co_await release.future(); });

  statuses.clear();
  auto pass = client->oneShotSync();
  // The processing status marks the point where the answer is in and the pass waits for the store.
  runUntil([&] { return !statuses.empty() && statuses.back() == SyncStatus::processing; });
  // The abort has to begin before the store is released. The other way round, the pass could take
  // its turn and apply the answer first.
  auto aborted = client->abortSync();
  release.complete();
  runUntilComplete(holding);
  runUntilComplete(aborted);
  runUntilComplete(pass);
  pumpEventQueue();

  EXPECT_EQ(answers, 0);
  EXPECT_FALSE(client->getRoomById("!late:localhost"));
  // The batch token must stay behind together with the data. Had it moved to "aborted" without the
  // invite being applied, the next sync would start after the invite and miss it.
  EXPECT_EQ(client->prevBatch, storedBatch);
  EXPECT_EQ(record()->at("prev_batch"), storedBatch);
}

TEST_F(ClientSessionTest, ATokenIsRefreshedOnlyWhenItExpiresWithinTwiceThePoll) {
  struct Case {
    std::chrono::seconds expiresIn;
    bool refreshed;
  };
  // A poll of 30 s gives a window of 60 s: a token with 50 s left is refreshed first, one with 61
  // s left is not.
  for (const auto& c : {Case{50s, true}, Case{61s, false}}) {
    SCOPED_TRACE(c.expiresIn.count());
    const auto refreshesBefore = requestsTo("POST", "/_matrix/client/v3/refresh");
    const auto session = hs.signIn(alice, std::nullopt, true);
    initManual(session, clock.now() + c.expiresIn);
    // The first pass (timeout 0) has a zero window and never refreshes.
    EXPECT_EQ(requestsTo("POST", "/_matrix/client/v3/refresh"), refreshesBefore);

    const auto syncsBefore = syncRequests().size();
    auto pass = client->oneShotSync();
    // The refresh comes before the sync request, so once that request has arrived the number of
    // refreshes for this pass is settled.
    untilSyncRequests(syncsBefore + 1);
    EXPECT_EQ(syncRequests().back().query("timeout"), "30000");
    EXPECT_EQ(requestsTo("POST", "/_matrix/client/v3/refresh"),
              refreshesBefore + (c.refreshed ? 1 : 0));
    EXPECT_EQ(client->bearerToken != session.accessToken, c.refreshed);
    // Holds in both cases: a refreshed token is written to the store too, or a restart would bring
    // back the replaced one.
    EXPECT_EQ(record()->at("token"), *client->bearerToken);
    reopen();
  }
}

TEST_F(ClientSessionTest, AnUnknownTokenRefreshesWhenSoftAndClearsOtherwise) {
  struct Case {
    const char* name;
    bool soft;
    bool refusedRefresh;
    std::optional<SessionClearReason> clearedFor;
  };
  // The same 401 leads to different ends. With soft_logout the client tries a refresh and loses
  // the session if that is refused, and without it the session goes at once.
  const Case cases[] = {
      {"soft", true, false, std::nullopt},
      {"soft, refresh refused", true, true, SessionClearReason::softLogoutRefreshFailed},
      {"hard", false, false, SessionClearReason::unknownToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = hs.signIn(alice, std::nullopt, true);
    initManual(session);
    cleared.clear();
    // Fails just the next sync. It is set after initManual so that the first pass is not the one
    // it hits.
    hs.failNext("GET", kSync,
                StatefulHomeserver::error(
                    401, "M_UNKNOWN_TOKEN", "Expired",
                    c.soft ? nlohmann::json{{"soft_logout", true}} : nlohmann::json::object()));
    if (c.refusedRefresh) {
      hs.failNext("POST", "/_matrix/client/v3/refresh",
                  StatefulHomeserver::error(401, "M_UNKNOWN_TOKEN", "Refresh token revoked"));
    }
    auto pass = client->oneShotSync();
    // Waits for the end without taking the result, since a failure is one of the expected outcomes
    // and is examined below.
    runUntil([&] { return pass.isDone(); });
    // A refused refresh fails the pass with the server's refusal.
    if (c.refusedRefresh) {
      EXPECT_THROW(pass.get(), matrix::MatrixException);
    } else {
      EXPECT_NO_THROW(pass.get());
    }

    if (c.clearedFor) {
      EXPECT_EQ(cleared, std::vector<SessionClearReason>{*c.clearedFor});
      EXPECT_EQ(client->loginStateStream.value(), LoginState::loggedOut);
      EXPECT_FALSE(record());
      // Clearing covers the keyring as well as the database record.
      EXPECT_FALSE(keyring->entries.count("client_data_account"));
    } else {
      EXPECT_TRUE(cleared.empty());
      EXPECT_EQ(client->loginStateStream.value(), LoginState::loggedIn);
      EXPECT_NE(client->bearerToken, session.accessToken);
      EXPECT_EQ(record()->at("token"), *client->bearerToken);
    }
    reopen();
  }
}

TEST_F(ClientSessionTest, RefreshFallsBackToTheOlderPathAndAServerWithoutItKeepsTheSession) {
  struct Case {
    const char* name;
    std::set<std::string> refreshAt;
    bool refreshed;
  };
  // In both cases the v3 path is missing and the client goes on to v1, which answers in the first
  // case and is missing too in the second.
  const Case cases[] = {{"only at v1", {"v1"}, true}, {"nowhere", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hs.options().refreshAt = c.refreshAt;
    const auto session = hs.signIn(alice, std::nullopt, true);
    // 50 s is inside the 60 s window, so the next pass attempts a refresh before it polls.
    initManual(session, clock.now() + 50s);
    cleared.clear();
    const auto olderRefreshes = requestsTo("POST", "/_matrix/client/v1/refresh");
    auto pass = client->oneShotSync();
    untilSyncRequests(syncRequests().size() + 1);
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(client->loginStateStream.value(), LoginState::loggedIn);
    EXPECT_EQ(client->bearerToken != session.accessToken, c.refreshed);
    EXPECT_EQ(record()->at("token"), *client->bearerToken);
    // One attempt at the older path in either case. Finding no refresh there does not count as a
    // refusal and leaves the session signed in.
    EXPECT_EQ(requestsTo("POST", "/_matrix/client/v1/refresh"), olderRefreshes + 1);
    if (!c.refreshed) {
      // Until the server itself refuses the token.
      EXPECT_FALSE(client->tokenExpiresAt) << "no refresh is tried before every pass";
      clock.advance(40s);  // the long poll gives up
      runUntil([&] { return pass.isDone(); });
      hs.failNext("GET", kSync,
                  StatefulHomeserver::error(401, "M_UNKNOWN_TOKEN", "Expired",
                                            {{"soft_logout", true}}));
      // The server calls this a soft logout, but there is no way to refresh, so the session is
      // cleared as for any unknown token, with that reason and not softLogoutRefreshFailed.
      auto refused = client->oneShotSync();
      runUntil([&] { return refused.isDone(); });
      EXPECT_EQ(cleared, std::vector<SessionClearReason>{SessionClearReason::unknownToken});
      EXPECT_FALSE(record());
    }
    reopen();
  }
}

TEST_F(ClientSessionTest, LoginAsksForARefreshTokenOnlyWhereTheServerOffersRefresh) {
  // Set before the reopen() in the loop because open() copies the handler into the options of the
  // client it makes. The client from the fixture's constructor was built without it.
  onSoftLogout = [](Client& c) { return c.refreshAccessToken(); };
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered);
    // Refresh tokens entered the Matrix specification with v1.3, so a server that stops at v1.2
    // does not offer them. The change to the server stays in force, so the offering case has to
    // run first.
    if (!offered) hs.options().versions = {"r0.6.1", "v1.1", "v1.2"};
    reopen();
    client->homeserver = hs.homeserver();
    client->backgroundSync = false;
    matrix::ClientLoginArguments login;
    login.identifier = std::make_shared<matrix::AuthenticationUserIdentifier>(alice.id);
    login.password = "wonderland";
    const auto answer = runUntilComplete(client->login("m.login.password", "Laptop", login));
    const auto logins = hs.scripted().requestsTo("POST", "/_matrix/client/v3/login");
    // Without refresh the field is sent as an explicit false; a missing field would read as null
    // and fail the comparison.
    EXPECT_EQ(logins.back().bodyJson()["refresh_token"], offered);
    EXPECT_EQ(answer.refreshToken.has_value(), offered);
    runUntilComplete(client->logout());
  }
}

TEST_F(ClientSessionTest, ALogoutDuringATokenRefreshStaysALogout) {
  std::optional<PendingReply> held;
  hs.on("POST", "/_matrix/client/v3/refresh")
      .replyLater([&](const RecordedRequest&, PendingReply reply) { held = reply; });
  // The first pass does not refresh even with 30 s left, so the request caught below comes from
  // handleSoftLogout.
  initManual(hs.signIn(alice, std::nullopt, true), clock.now() + 30s);
  std::vector<LoginState> states;
  subscriptions.push_back(client->loginStateStream.stream().listen(
      [&](LoginState state) { states.push_back(state); }));

  auto refresh = client->handleSoftLogout();
  // Makes sure the refresh is under way at the server before the logout starts, so that the two
  // really overlap.
  runUntil([&] { return held.has_value(); });
  runUntilComplete(client->logout());
  // A perfectly good answer that comes too late. Applied, it would put a token back into a client
  // that has logged out.
  held->send(Answer::json(200, {{"access_token", "late"},
                                {"refresh_token", "late-refresh"},
                                {"expires_in_ms", 300000}}));
  runUntil([&] { return refresh.isDone(); });
  pumpEventQueue();

  EXPECT_FALSE(client->bearerToken);
  EXPECT_FALSE(record()) << "nothing is written into the emptied store";
  EXPECT_FALSE(keyring->entries.count("client_data_account"));
  EXPECT_EQ(client->loginStateStream.value(), LoginState::loggedOut);
  // No loggedIn follows the logout, and loggedOut is reported once although two operations ended.
  EXPECT_EQ(states, (std::vector<LoginState>{LoginState::softLoggedOut, LoginState::loggedOut}));
}

TEST_F(ClientSessionTest, InitWithoutEncryptionLeavesTheStoredOlmAccountAlone) {
  const auto session = hs.signIn(alice);
  // Writes the record straight into the store, as an earlier run would have left it, so that init
  // takes the restoring path.
  matrix::ClientRecord stored;
  stored.homeserverUrl = hs.homeserver().toString();
  stored.token = session.accessToken;
  stored.userId = session.userId;
  stored.deviceId = session.deviceId;
  runUntilComplete(client->database()->storeClient(stored));
  runUntilComplete(client->database()->updateClientKeys("pickled-account"));
  client->backgroundSync = false;
  runUntilComplete(client->init());
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->at("olm_account"), "pickled-account");

  reopen();
  client->backgroundSync = false;
  runUntilComplete(client->init());
  EXPECT_EQ(record()->at("olm_account"), "pickled-account") << "a second restore keeps it too";

  reopen();
  client->backgroundSync = false;
  Client::InitArguments arguments;
  arguments.newToken = session.accessToken;
  arguments.newUserID = session.userId;
  arguments.newDeviceID = session.deviceId;
  // A new session passed in as arguments takes another path through init than a restored one. The
  // account handed over with it must not replace the stored one either.
  arguments.newOlmAccount = "handed-over";
  runUntilComplete(client->init(std::move(arguments)));
  EXPECT_EQ(record()->at("olm_account"), "pickled-account")
      << "only an encryption, which this client lacks, writes the account";
}

TEST_F(ClientSessionTest, InitLoadsTheStoredKeysOfUsersAndAnUnreadableListAsOutdated) {
  const auto session = hs.signIn(alice);
  matrix::ClientRecord stored;
  stored.homeserverUrl = hs.homeserver().toString();
  stored.token = session.accessToken;
  stored.userId = session.userId;
  stored.deviceId = session.deviceId;
  runUntilComplete(client->database()->storeClient(stored));
  auto& keys = client->encryptionStorage();
  runUntilComplete(keys.storeDeviceKeysList("@bob:localhost", {{"user_id", "@bob:localhost"},
                                                               {"outdated", false},
                                                               {"device_keys", nlohmann::json::object()},
                                                               {"cross_signing_keys", nlohmann::json::object()}}));
  // A number where the user id should be a string makes this entry unreadable.
  runUntilComplete(keys.storeDeviceKeysList("@eve:localhost", {{"user_id", 5}}));
  reopen();
  client->backgroundSync = false;
  runUntilComplete(client->init());
  // Waits for both entries because the key lists may still be loading when init completes.
  runUntil([&] { return client->userDeviceKeys.size() == 2; });
  EXPECT_FALSE(client->userDeviceKeys.at("@bob:localhost").outdated);
  // The damaged entry is kept with no devices and marked outdated. It neither fails init nor makes
  // the user disappear.
  EXPECT_TRUE(client->userDeviceKeys.at("@eve:localhost").outdated);
  EXPECT_TRUE(client->userDeviceKeys.at("@eve:localhost").deviceKeys.empty());
}

TEST_F(ClientSessionTest, OnlyAnInvalidSessionClearsTheStoreWhenInitFails) {
  struct Case {
    const char* name;
    std::string storedUser;
    std::optional<Answer> whoami;
    bool lockedKeyring;
    bool cleared;
  };
  // The first two failures say nothing about the session itself and leave it stored. The last two
  // prove it useless: the server rejects the token, or the token belongs to someone other than the
  // stored user.
  const Case cases[] = {
      {"server error", "@alice:localhost",
       StatefulHomeserver::error(500, "M_UNKNOWN", "Internal error"), false, false},
      {"keyring read error", "@alice:localhost", std::nullopt, true, false},
      {"hard unknown token", "@alice:localhost",
       StatefulHomeserver::error(401, "M_UNKNOWN_TOKEN", "Unknown token"), false, true},
      {"token of another user", "@mallory:localhost", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = hs.signIn(alice);
    matrix::ClientRecord stored;
    stored.homeserverUrl = hs.homeserver().toString();
    stored.token = session.accessToken;
    stored.userId = c.storedUser;  // no device id: init asks whoami
    runUntilComplete(client->database()->storeClient(stored));
    // Without a scripted failure the server answers whoami with Alice, which agrees with the
    // stored user except in the last case.
    if (c.whoami) hs.failNext("GET", "/_matrix/client/v3/account/whoami", *c.whoami);
    // Locked only after the record has been written, and unlocked again before record() reads it
    // back below.
    keyring->failReads = c.lockedKeyring;

    client->backgroundSync = false;
    auto init = client->init();
    runUntil([&] { return init.isDone(); });
    // The same exception type comes out of all four cases, so the store and the clear reason have
    // to tell them apart.
    EXPECT_THROW(init.get(), matrix::ClientInitException);
    keyring->failReads = false;

    if (c.cleared) {
      EXPECT_EQ(cleared, std::vector<SessionClearReason>{SessionClearReason::initFailed});
      EXPECT_FALSE(record());
    } else {
      EXPECT_TRUE(cleared.empty());
      ASSERT_TRUE(record());
      EXPECT_EQ(record()->at("token"), session.accessToken);
    }
    cleared.clear();
    reopen();
  }
}

TEST_F(ClientSessionTest, WithoutAStoredSessionInitEndsSignedOutAndWritesNothing) {
  LogCapture logs;
  std::vector<matrix::InitState> states;
  Client::InitArguments arguments;
  arguments.onInitStateChanged = [&](matrix::InitState state) { states.push_back(state); };
  runUntilComplete(client->init(std::move(arguments)));
  EXPECT_EQ(client->loginStateStream.value(), LoginState::loggedOut);
  // There is no encryption step between the two states, as there is no session to set it up for.
  EXPECT_EQ(states, (std::vector<matrix::InitState>{matrix::InitState::initializing,
                                                     matrix::InitState::finished}));
  EXPECT_FALSE(record());
  // The background loop was not turned off here, so an init that took the client for signed in
  // would show up as a sync request.
  EXPECT_TRUE(syncRequests().empty());
}

TEST_F(ClientSessionTest, LoggingOutClearsTheSessionHereEvenWhenTheServerRefuses) {
  struct Case {
    const char* name;
    bool all;
    bool refused;
  };
  const Case cases[] = {
      {"logout", false, false},
      {"logout refused", false, true},
      {"logout all", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    initManual(hs.signIn(alice));
    const std::string path = c.all ? "/_matrix/client/v3/logout/all" : "/_matrix/client/v3/logout";
    // The stateful server has no logout/all of its own.
    if (c.all) hs.on("POST", path).reply(200);
    // A refusal by the server, so the token may still be valid there while the session on this
    // side is gone.
    if (c.refused) hs.failNext("POST", path, StatefulHomeserver::error(500, "M_UNKNOWN", "Down"));
    const auto before = requestsTo("POST", path);
    cleared.clear();

    auto logout = c.all ? client->logoutAll() : client->logout();
    runUntil([&] { return logout.isDone(); });
    if (c.refused) {
      // The caller learns of the refusal, but the checks below are the same as for a successful
      // logout: clearing does not depend on the server's answer.
      EXPECT_THROW(logout.get(), matrix::MatrixException);
    } else {
      EXPECT_NO_THROW(logout.get());
    }
    EXPECT_EQ(requestsTo("POST", path), before + 1);
    EXPECT_EQ(cleared, std::vector<SessionClearReason>{SessionClearReason::logout});
    EXPECT_EQ(client->loginStateStream.value(), LoginState::loggedOut);
    EXPECT_FALSE(client->isLogged());
    EXPECT_FALSE(record());
    EXPECT_FALSE(keyring->entries.count("client_data_account"));
    // initManual had turned it off. Clearing puts the setting back, so the next login on this
    // client syncs in the background again.
    EXPECT_TRUE(client->backgroundSync);
    reopen();
  }
  // Three rounds with one first pass each make 3.
  EXPECT_TRUE(syncRequests().size() == 3u) << "no pass after clearing";
}

TEST_F(ClientSessionTest, InitRefusedByItsPreconditionsChangesNothing) {
  initManual(hs.signIn(alice));
  const auto stored = record();
  std::vector<matrix::InitState> states;
  Client::InitArguments again;
  again.onInitStateChanged = [&](matrix::InitState state) { states.push_back(state); };
  auto init = client->init(std::move(again));
  runUntil([&] { return init.isDone(); });
  try {
    init.get();
    // Reached only if init did not throw, which the catch below would otherwise not notice.
    ADD_FAILURE() << "init while logged in";
  } catch (const matrix::ClientInitPreconditionError& e) {
    EXPECT_STREQ(e.what(),
                 "Client Init Precondition Error: User is already logged in! Call [logout()] "
                 "first!");
  }
  EXPECT_EQ(states, (std::vector<matrix::InitState>{matrix::InitState::initializing,
                                                     matrix::InitState::error}));
  EXPECT_TRUE(cleared.empty());
  // The running session is left as it was: a rejected init must not clear or rewrite the record.
  EXPECT_EQ(record(), stored);

  reopen();
  // Both calls are made before the event loop runs, so the second meets an init in progress and
  // not a finished one. It is turned away while the first goes on undisturbed.
  auto first = client->init();
  auto second = client->init();
  runUntil([&] { return second.isDone(); });
  EXPECT_THROW(second.get(), matrix::ClientInitPreconditionError);
  runUntilComplete(first);
  EXPECT_EQ(client->loginStateStream.value(), LoginState::loggedIn);
}

TEST_F(ClientSessionTest, WaitForRoomInSyncWatchesOnlyTheChosenSections) {
  auto room = hs.createRoom(alice, {.name = "Tea"});
  initManual(hs.signIn(alice));
  // Alice leaves after the first pass, so the next answer carries the room under leave and not
  // under join.
  hs.leave(room, alice);

  // Both waits start before the pass, since they watch for answers still to come. One asks for
  // joins alone, the other names no section and accepts any.
  auto joined = client->waitForRoomInSync(room.id, /*join=*/true);
  auto any = client->waitForRoomInSync(room.id);
  runUntilComplete(client->oneShotSync());
  auto update = runUntilComplete(any);
  ASSERT_TRUE(update.rooms && update.rooms->leave);
  EXPECT_TRUE(update.rooms->leave->count(room.id));
  // The room did appear in the answer, but under leave, so this wait goes on.
  EXPECT_FALSE(joined.isDone());
  EXPECT_EQ(statuses.back(), SyncStatus::finished);
}

TEST_F(ClientSessionTest, TheLoopsAnswersReachTheRoomListAndTheStore) {
  auto room = hs.createRoom(alice, {.name = "Tea"});
  initManual(hs.signIn(alice));
  ASSERT_TRUE(client->getRoomById(room.id)) << "the first pass is processed";
  const auto batch = record()->at("prev_batch");

  reopen();
  client->backgroundSync = false;
  runUntilComplete(client->init());
  // Asking from the stored batch, the client is not sent the unchanged room again. Finding it
  // below therefore means that it came from the store.
  ASSERT_EQ(syncRequests().back().query("since"), batch);
  EXPECT_TRUE(client->getRoomById(room.id)) << "the room was written with its batch token";
}

// The push rules kept in the store decide notifications from the first
// answer after a restart on, before the server sends the rules again.
TEST_F(ClientSessionTest, ARestoredSessionNotifiesByItsStoredPushRules) {
  initManual(hs.signIn(alice));
  // A single rule that notifies for every event of type m.room.message, whatever its content.
  const nlohmann::json notifyOnMessages = {
      {"global",
       {{"underride",
         {{{"rule_id", ".m.rule.message"},
           {"default", true},
           {"enabled", true},
           {"conditions", {{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.message"}}}},
           {"actions", {"notify"}}}}}}}};
  // Goes to the store behind the client's back, so the rule takes effect when a new client loads
  // it.
  runUntilComplete(client->database()->transaction([&] {
    return client->roomStorage().storeAccountData("m.push_rules", notifyOnMessages);
  }));

  reopen();
  client->backgroundSync = false;
  runUntilComplete(client->init());
  ASSERT_TRUE(client->prevBatch);
  std::vector<std::string> notified;
  auto subscription = client->notificationEventStream.stream().listen(
      [&](const matrix::Event& event) { notified.push_back(event.eventId); });
  const auto update = matrix::record::read<matrix::SyncUpdate>(nlohmann::json{
      {"next_batch", ""},
      {"rooms",
       {{"join",
         {{"!r:localhost",
           {{"unread_notifications", {{"notification_count", 1}}},
            {"timeline",
             {{"events",
               {{{"type", "m.room.message"},
                 {"event_id", "$hello"},
                 {"sender", "@bob:localhost"},
                 {"origin_server_ts", 1},
                 {"content", {{"msgtype", "m.text"}, {"body", "hello"}}}}}}}}}}}}}}});
  // The answer is handed to handleSync directly and contains no account data, so the stored rule
  // is what the decision rests on.
  runUntilComplete(client->database()->transaction([&] { return client->handleSync(update); }));
  EXPECT_EQ(notified, std::vector<std::string>{"$hello"});
}

}  // namespace
}  // namespace tandrel::testing
