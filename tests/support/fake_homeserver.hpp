#pragma once

// A loopback HTTP server that plays a homeserver in tests: scripted answers
// per method and path, and a record of every request it received. It runs on
// the default GLib main context, so the test drives it by driving the loop
// (runUntilComplete).
//
//   FakeHomeserver server;
//   server.on("GET", "/_matrix/client/versions").reply(200, {{"versions", {"v1.11"}}}).expectCalls(1);
//   server.onSegments("GET", {"_matrix", "client", "v3", "rooms", "!a/b:x", "state"}).reply(200, json::array());
//   ... runUntilComplete(api.someCall()) ...
//   EXPECT_EQ(server.lastRequest().query("limit"), "10");
//
// A route that was expected a number of times and was not, and any request no
// route matched, fail the test when the server is destroyed.

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/uri.hpp"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GHashTable GHashTable;

namespace tandrel::testing {

using matrix::Bytes;
using matrix::HttpHeaders;

struct RecordedRequest {
  std::string method;
  std::string path;                     // as received, percent escapes kept
  std::optional<std::string> rawQuery;  // as received; "" for a bare "?"
  std::vector<std::pair<std::string, std::string>> queryParameters;  // decoded, in order
  HttpHeaders headers;
  Bytes body;

  // Path segments after the leading "/", each percent-decoded.
  std::vector<std::string> pathSegments() const;
  std::string decodedPath() const;
  // The first value of a query key, and every value of it in order.
  std::optional<std::string> query(const std::string& key) const;
  std::vector<std::string> queryAll(const std::string& key) const;
  std::optional<std::string> header(const std::string& name) const { return headers.get(name); }
  std::string bodyText() const { return matrix::toText(body); }
  // The body parsed as JSON; fails the test (and returns null) when it is not.
  nlohmann::json bodyJson() const;
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::optional<std::string> reasonPhrase;
  HttpHeaders headers;
  std::string body;
  // Send this many body bytes, then stall forever (Content-Length announces
  // the whole body).
  std::optional<std::size_t> stallAfter;
  // Send the body in chunks of this many bytes, one every interval.
  std::size_t trickleChunk = 0;
  std::chrono::milliseconds trickleInterval{0};
  // Accept the request and never send a status line.
  bool neverRespond = false;

  static Answer json(int status, const nlohmann::json& body);
  static Answer text(int status, std::string body, std::string contentType = "text/plain");
};

class FakeHomeserver;

// An answer given later, for a request held open (a long-poll). Copies share
// one request; the first send() answers it, later ones, sends after its
// client hung up and sends after the server ended do nothing.
class PendingReply {
 public:
  void send(const Answer& answer) const;
  // Whether the request still waits for its answer and its client for it.
  bool isOpen() const;

 private:
  friend class FakeHomeserver;
  struct State;
  std::shared_ptr<State> state_;
};

// The answers and expectations for requests that match one method and path.
// Answers are given out in the order they were scripted; the last one repeats.
class Route {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;
  using LaterHandler = std::function<void(const RecordedRequest&, PendingReply)>;

  Route& reply(int status, const nlohmann::json& body = nlohmann::json::object());
  // A body sent as it is, with its content type (none when empty).
  Route& replyRaw(int status, std::string body, std::string contentType = "");
  Route& replyWith(Answer answer);
  // Computes the answer from the request.
  Route& replyWith(Handler handler);
  // Holds the request open; the handler answers through the reply when it likes.
  Route& replyLater(LaterHandler handler);
  // Accepts the request and never answers.
  Route& neverRespond();

  // Changes the answer scripted last.
  Route& header(std::string name, std::string value);
  Route& reason(std::string phrase);
  Route& stallAfter(std::size_t bytes);
  Route& trickle(std::size_t chunkBytes, std::chrono::milliseconds interval);

  // The test fails at teardown unless exactly `count` requests hit this route.
  Route& expectCalls(int count);

  int calls() const { return static_cast<int>(requests_.size()); }
  const std::vector<RecordedRequest>& requests() const { return requests_; }
  const RecordedRequest& lastRequest() const;
  std::string describe() const;

 private:
  friend class FakeHomeserver;
  bool matches(const RecordedRequest& request) const;
  struct Scripted;
  const Scripted* nextScripted();
  Answer& lastScripted();

  std::string method_;
  std::vector<std::string> segments_;  // "*" matches any one segment
  bool decoded_ = false;               // compare percent-decoded segments
  struct Scripted {
    Answer answer;
    Handler handler;  // when set, computes the answer instead
    LaterHandler later;  // when set, answers later instead
  };
  std::vector<Scripted> answers_;
  std::size_t next_ = 0;
  std::optional<int> expectedCalls_;
  std::vector<RecordedRequest> requests_;
};

class FakeHomeserver {
 public:
  FakeHomeserver();
  ~FakeHomeserver();
  FakeHomeserver(const FakeHomeserver&) = delete;
  FakeHomeserver& operator=(const FakeHomeserver&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  const std::string& baseUrl() const { return baseUrl_; }
  int port() const { return port_; }
  // The same address as a homeserver URI.
  matrix::Uri homeserver() const { return matrix::Uri::parse(baseUrl_); }
  // baseUrl() followed by `pathAndQuery` (which starts with "/").
  std::string url(const std::string& pathAndQuery) const { return baseUrl_ + pathAndQuery; }

  // A route matching the path exactly as it arrives on the wire: percent
  // escapes are compared as written ("/rooms/%21a%3Ab/state"). A segment
  // "*" matches any one segment. The route added last wins when several match.
  Route& on(std::string method, std::string rawPath);
  // A route matching the decoded segments of the path, so an escaped "/"
  // inside an identifier stays inside its segment. "*" matches any one segment.
  Route& onSegments(std::string method, std::vector<std::string> segments);

  // Requests that match no route get 404 M_UNRECOGNIZED; by default they also
  // fail the test at teardown.
  void allowUnmatchedRequests() { allowUnmatched_ = true; }

  const std::vector<RecordedRequest>& requests() const { return requests_; }
  const RecordedRequest& lastRequest() const;
  // Requests with this method and raw path.
  std::vector<RecordedRequest> requestsTo(const std::string& method,
                                          const std::string& rawPath) const;
  // The positions in requests() of the requests whose client hung up before
  // their answer was written whole (held, never answered, stalled or still
  // trickling), in the order the server saw them go. A held request's
  // connection is watched, so its client's leaving is seen at once, not when
  // an answer is written.
  const std::vector<std::size_t>& abandoned() const { return abandoned_; }

  // Checks the expectations now (they are checked again at teardown).
  void verify();

 private:
  friend class PendingReply;
  struct Exchange;
  struct Watch;
  static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                     void* self);
  static void onRequestFinished(SoupServer*, SoupServerMessage* message, void* self);
  static void onRequestAborted(SoupServer*, SoupServerMessage* message, void* self);
  static int onTrickle(void* exchange);
  static void sendChunk(Exchange& exchange);
  void respond(SoupServerMessage* message, const Answer& answer);
  void forget(SoupServerMessage* message);
  void clientLeft(SoupServerMessage* message);
  void watch(SoupServerMessage* message);
  PendingReply hold(SoupServerMessage* message);

  SoupServer* server_ = nullptr;
  std::string baseUrl_;
  int port_ = 0;
  std::list<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> unmatched_;
  std::list<std::unique_ptr<Exchange>> exchanges_;
  std::list<std::shared_ptr<PendingReply::State>> held_;
  std::list<std::unique_ptr<Watch>> watches_;
  std::vector<std::size_t> abandoned_;
  bool allowUnmatched_ = false;
  bool verified_ = false;
};

}  // namespace tandrel::testing
