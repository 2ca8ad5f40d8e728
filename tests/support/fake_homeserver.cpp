/*
 * Runs an HTTP server on a loopback port with libsoup, records what arrives and answers from
 * scripted routes. handle stores the request, picks the newest matching route and passes its next
 * answer to respond, or gives a later handler a PendingReply. Answers not written at once are
 * tracked by message in held_, exchanges_ and watches_ until the request finishes or the client
 * leaves, when forget drops them. All this happens in main-loop callbacks, so a test must keep the
 * loop running to get an answer.
 */
#include "tests/support/fake_homeserver.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tandrel::testing {
namespace {

// Splits without decoding. "/a/b" gives "a" and "b", while "/a/" gives "a" and an empty segment,
// so a trailing slash makes a different path.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (true) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                      : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string unescape(const std::string& text) {
  char* decoded = g_uri_unescape_string(text.c_str(), nullptr);
  if (!decoded) return text;  // not valid escapes: keep as received
  std::string result(decoded);
  g_free(decoded);
  return result;
}

bool segmentsMatch(const std::vector<std::string>& pattern,
                   const std::vector<std::string>& actual) {
  if (pattern.size() != actual.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != actual[i]) return false;
  }
  return true;
}

std::string describeRequest(const RecordedRequest& request) {
  std::string text = request.method + " " + request.path;
  if (request.rawQuery) text += "?" + *request.rawQuery;
  return text;
}

// SoupServer decodes the request path before any handler sees it, which would
// hide how an identifier was escaped. An emission hook runs before every
// handler of "got-headers", so it can keep the path as it arrived.
constexpr const char* kRawPathKey = "tandrel-raw-path";
// The position of a message's request in requests(), plus one.
constexpr const char* kRequestKey = "tandrel-request";

gboolean keepRawPath(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  // The first signal parameter is the object that emits it, here the message.
  auto* message = SOUP_SERVER_MESSAGE(g_value_get_object(&params[0]));
  if (GUri* uri = soup_server_message_get_uri(message)) {
    // A copy, since the path belongs to the message's URI. It is freed together with the message.
    g_object_set_data_full(G_OBJECT(message), kRawPathKey, g_strdup(g_uri_get_path(uri)), g_free);
  }
  return TRUE;  // stay installed
}

void installRawPathHook() {
  // An emission hook covers the signal for the whole process, not one server, so the static makes
  // sure it is added once however many servers a test starts.
  static const bool installed = [] {
    // Signals are registered when their class is set up. Without this reference the lookup could
    // run before any message exists and find nothing.
    auto* type = static_cast<GTypeClass*>(g_type_class_ref(SOUP_TYPE_SERVER_MESSAGE));
    g_signal_add_emission_hook(g_signal_lookup("got-headers", SOUP_TYPE_SERVER_MESSAGE), 0,
                               keepRawPath, nullptr, nullptr);
    g_type_class_unref(type);
    return true;
  }();
  (void)installed;
}

}  // namespace

// --- RecordedRequest --------------------------------------------------------

std::vector<std::string> RecordedRequest::pathSegments() const {
  // Splits first and decodes after, so an escaped slash stays inside its segment: "/rooms/a%2Fb"
  // gives "rooms" and "a/b".
  auto segments = splitPath(path);
  for (auto& segment : segments) segment = unescape(segment);
  return segments;
}

std::string RecordedRequest::decodedPath() const { return unescape(path); }

// Gives the first value when a key is repeated; queryAll gives them all in order.
std::optional<std::string> RecordedRequest::query(const std::string& key) const {
  for (const auto& [name, value] : queryParameters) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::queryAll(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : queryParameters) {
    if (name == key) values.push_back(value);
  }
  return values;
}

nlohmann::json RecordedRequest::bodyJson() const {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value. It is
  // reported as a test failure, and the caller goes on with null.
  auto parsed = nlohmann::json::parse(bodyText(), nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "The body of " << describeRequest(*this) << " is not JSON: " << bodyText();
    return nullptr;
  }
  return parsed;
}

// --- Answer -----------------------------------------------------------------

Answer Answer::json(int status, const nlohmann::json& body) {
  Answer answer;
  answer.status = status;
  answer.headers.add("Content-Type", "application/json");
  answer.body = body.dump();
  return answer;
}

Answer Answer::text(int status, std::string body, std::string contentType) {
  Answer answer;
  answer.status = status;
  // An empty content type leaves the header out, for answers that must arrive without one.
  if (!contentType.empty()) answer.headers.add("Content-Type", std::move(contentType));
  answer.body = std::move(body);
  return answer;
}

// --- Route ------------------------------------------------------------------

Route& Route::reply(int status, const nlohmann::json& body) {
  return replyWith(Answer::json(status, body));
}

Route& Route::replyRaw(int status, std::string body, std::string contentType) {
  return replyWith(Answer::text(status, std::move(body), std::move(contentType)));
}

Route& Route::replyWith(Answer answer) {
  // A scripted entry holds a fixed answer, a handler or a later handler, in this order, and handle
  // decides by which one is set.
  answers_.push_back({std::move(answer), {}, {}});
  return *this;
}

Route& Route::replyWith(Handler handler) {
  answers_.push_back({{}, std::move(handler), {}});
  return *this;
}

Route& Route::replyLater(LaterHandler handler) {
  answers_.push_back({{}, {}, std::move(handler)});
  return *this;
}

Route& Route::neverRespond() {
  Answer answer;
  answer.neverRespond = true;
  return replyWith(std::move(answer));
}

// The calls that change an answer act on the newest entry, which must be a fixed one. A handler
// builds its answer only when a request comes, so there is nothing to change yet.
Answer& Route::lastScripted() {
  if (answers_.empty() || answers_.back().handler || answers_.back().later) {
    throw std::logic_error("Script an answer on " + describe() + " before changing it");
  }
  return answers_.back().answer;
}

Route& Route::header(std::string name, std::string value) {
  lastScripted().headers.set(std::move(name), std::move(value));
  return *this;
}

Route& Route::reason(std::string phrase) {
  lastScripted().reasonPhrase = std::move(phrase);
  return *this;
}

Route& Route::stallAfter(std::size_t bytes) {
  lastScripted().stallAfter = bytes;
  return *this;
}

Route& Route::trickle(std::size_t chunkBytes, std::chrono::milliseconds interval) {
  auto& answer = lastScripted();
  // At least one byte, because respond takes a chunk of 0 to mean that the answer is not trickled.
  answer.trickleChunk = std::max<std::size_t>(chunkBytes, 1);
  answer.trickleInterval = interval;
  return *this;
}

Route& Route::expectCalls(int count) {
  expectedCalls_ = count;
  return *this;
}

const RecordedRequest& Route::lastRequest() const {
  if (requests_.empty()) throw std::logic_error("No request reached " + describe());
  return requests_.back();
}

std::string Route::describe() const {
  std::string path;
  for (const auto& segment : segments_) path += "/" + segment;
  return method_ + " " + path + (decoded_ ? " (decoded)" : "");
}

bool Route::matches(const RecordedRequest& request) const {
  if (request.method != method_) return false;
  // A route from onSegments is compared with decoded segments, one from on with the path as it
  // arrived. For "/a%2Fb" the first needs "a/b" and the second "a%2Fb".
  return segmentsMatch(segments_, decoded_ ? request.pathSegments() : splitPath(request.path));
}

const Route::Scripted* Route::nextScripted() {
  if (answers_.empty()) return nullptr;
  // Answers are used in order and the last one repeats: with two scripted, the first three
  // requests get entries 0, 1 and 1.
  const auto* scripted = &answers_[std::min(next_, answers_.size() - 1)];
  ++next_;
  return scripted;
}

// --- PendingReply -----------------------------------------------------------

struct PendingReply::State {
  FakeHomeserver* server = nullptr;  // null once answered, abandoned or the server ended
  SoupServerMessage* message = nullptr;

  // Gives back the reference taken in hold, once neither the server nor any copy of the reply uses
  // this state.
  ~State() { g_object_unref(message); }
};

void PendingReply::send(const Answer& answer) const {
  if (!isOpen()) return;
  // Cleared before answering, so the reply counts as closed from here on and a second send does
  // nothing.
  auto* server = std::exchange(state_->server, nullptr);
  server->respond(state_->message, answer);
  // Ends the pause begun in hold. It comes after respond, so the status, headers and body are
  // there when writing starts.
  soup_server_message_unpause(state_->message);
}

bool PendingReply::isOpen() const { return state_ && state_->server; }

// --- Watch ------------------------------------------------------------------

// The connection of a request whose answer is not written whole yet. Nothing
// reads from it while the answer is pending, so a client that hangs up is
// only seen here: its end of the stream (or a reset) makes it readable.
struct FakeHomeserver::Watch {
  FakeHomeserver* server;
  SoupServerMessage* message;
  GSource* source = nullptr;

  ~Watch() {
    // The source's callback holds a bare pointer to this watch, so the source must be stopped
    // before the watch goes away.
    g_source_destroy(source);
    g_source_unref(source);
    g_object_unref(message);
  }

  static gboolean onReady(GSocket* socket, GIOCondition condition, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (!(condition & (G_IO_HUP | G_IO_ERR))) {
      // Peeked, so whatever the client sent stays for the server to read.
      char byte = 0;
      const auto count = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (count > 0) return G_SOURCE_REMOVE;  // more from the client, not a hang-up
      // Nothing to read yet, so keep watching. A count of 0 is the end of the stream and any other
      // error a broken connection; both go on to clientLeft.
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return G_SOURCE_CONTINUE;
      }
    }
    // Ends this watch too.
    watch->server->clientLeft(watch->message);
    // clientLeft has deleted the watch by now, so nothing may be read from it here.
    return G_SOURCE_REMOVE;
  }
};

// --- FakeHomeserver ---------------------------------------------------------

// An answer still being written (trickled, stalled, or never started).
struct FakeHomeserver::Exchange {
  FakeHomeserver* server;
  SoupServerMessage* message;
  Answer answer;
  std::size_t sent = 0;
  guint timer = 0;

  ~Exchange() {
    // A pending timer points at this exchange and would otherwise fire on freed memory. onTrickle
    // sets the id to 0 when it fires, so only a live timer is removed.
    if (timer) g_source_remove(timer);
    g_object_unref(message);
  }
};

FakeHomeserver::FakeHomeserver() {
  installRawPathHook();
  server_ = soup_server_new("server-header", "fake-homeserver", nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose a free port, so servers in tests that run in parallel do not
  // collide. The chosen one is read back below.
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string message = error->message;
    g_error_free(error);
    g_object_unref(server_);
    throw std::runtime_error("The fake homeserver cannot listen: " + message);
  }
  GSList* uris = soup_server_get_uris(server_);
  port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  baseUrl_ = "http://127.0.0.1:" + std::to_string(port_);

  // With no path given, this handler receives requests for every path.
  soup_server_add_handler(server_, nullptr, &FakeHomeserver::handle, this, nullptr);
  g_signal_connect(server_, "request-finished", G_CALLBACK(&FakeHomeserver::onRequestFinished),
                   this);
  g_signal_connect(server_, "request-aborted", G_CALLBACK(&FakeHomeserver::onRequestAborted),
                   this);
}

FakeHomeserver::~FakeHomeserver() {
  // Skipped when the test has already called verify, so a failure is not reported twice.
  if (!verified_) verify();
  // Disconnected first, because closing the server can abort open requests, and those signals
  // would reach an object that is being taken apart.
  g_signal_handlers_disconnect_by_data(server_, this);
  // A test may still keep a PendingReply. Without a server it counts as closed, and sending on it
  // does nothing.
  for (auto& held : held_) held->server = nullptr;
  held_.clear();
  exchanges_.clear();
  watches_.clear();
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

Route& FakeHomeserver::on(std::string method, std::string rawPath) {
  auto& route = routes_.emplace_back();
  route.method_ = std::move(method);
  route.segments_ = splitPath(rawPath);
  return route;
}

Route& FakeHomeserver::onSegments(std::string method, std::vector<std::string> segments) {
  auto& route = routes_.emplace_back();
  route.method_ = std::move(method);
  route.segments_ = std::move(segments);
  route.decoded_ = true;
  return route;
}

const RecordedRequest& FakeHomeserver::lastRequest() const {
  if (requests_.empty()) throw std::logic_error("The fake homeserver received no request");
  return requests_.back();
}

std::vector<RecordedRequest> FakeHomeserver::requestsTo(const std::string& method,
                                                        const std::string& rawPath) const {
  std::vector<RecordedRequest> found;
  for (const auto& request : requests_) {
    if (request.method == method && request.path == rawPath) found.push_back(request);
  }
  return found;
}

void FakeHomeserver::verify() {
  verified_ = true;
  for (const auto& route : routes_) {
    // Only routes given a number by expectCalls are checked, so expectCalls(0) demands that no
    // request comes.
    if (route.expectedCalls_ && *route.expectedCalls_ != route.calls()) {
      ADD_FAILURE() << route.describe() << " was expected " << *route.expectedCalls_
                    << " time(s) but received " << route.calls() << " request(s)";
    }
  }
  if (!allowUnmatched_) {
    for (const auto& request : unmatched_) {
      ADD_FAILURE() << "No route for the request " << request;
    }
  }
}

void FakeHomeserver::handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                            void* data) {
  auto* self = static_cast<FakeHomeserver*>(data);
  RecordedRequest request;
  request.method = soup_server_message_get_method(message);
  GUri* uri = soup_server_message_get_uri(message);
  const auto* rawPath = static_cast<const char*>(g_object_get_data(G_OBJECT(message), kRawPathKey));
  request.path = rawPath ? rawPath : g_uri_get_path(uri);
  if (const char* query = g_uri_get_query(uri)) {
    request.rawQuery = query;
    GUriParamsIter iter;
    // Form rules decode the pairs, so "a=x+y&a=%20" gives "a" twice, with "x y" and then a single
    // space. rawQuery keeps the text undecoded.
    g_uri_params_iter_init(&iter, query, -1, "&", G_URI_PARAMS_WWW_FORM);
    char* name = nullptr;
    char* value = nullptr;
    while (g_uri_params_iter_next(&iter, &name, &value, nullptr)) {
      request.queryParameters.emplace_back(name, value ? value : "");
      g_free(name);
      g_free(value);
    }
  }
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(message),
      [](const char* name, const char* value, gpointer headers) {
        static_cast<HttpHeaders*>(headers)->add(name, value);
      },
      &request.headers);
  if (GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message))) {
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(body, &size));
    request.body.assign(bytes, bytes + size);
    g_bytes_unref(body);
  }
  self->requests_.push_back(request);
  // Stored plus one because missing data reads as 0: the first request is kept as 1, and
  // clientLeft turns it back into index 0.
  g_object_set_data(G_OBJECT(message), kRequestKey, GSIZE_TO_POINTER(self->requests_.size()));

  Route* route = nullptr;
  // Searched from the newest, so a test can override an earlier route by adding the same one
  // again.
  for (auto it = self->routes_.rbegin(); it != self->routes_.rend(); ++it) {
    if (it->matches(request)) {
      route = &*it;
      break;
    }
  }
  if (!route) {
    // Kept for verify, which reports it unless unmatched requests are allowed. The client gets an
    // ordinary Matrix error in the meantime.
    self->unmatched_.push_back(describeRequest(request));
    self->respond(message, Answer::json(404, {{"errcode", "M_UNRECOGNIZED"},
                                              {"error", "Unrecognized request"}}));
    return;
  }
  route->requests_.push_back(request);
  const auto* scripted = route->nextScripted();
  // A route without scripted answers replies 200 with an empty object.
  if (!scripted) {
    self->respond(message, Answer::json(200, nlohmann::json::object()));
  } else if (scripted->later) {
    auto later = scripted->later;  // the route may gain answers while it runs
    // hold pauses the message before the handler's body starts, so the handler may answer at once
    // or keep the reply for later.
    later(request, self->hold(message));
  } else {
    self->respond(message, scripted->handler ? scripted->handler(request) : scripted->answer);
  }
}

PendingReply FakeHomeserver::hold(SoupServerMessage* message) {
  // Without the pause libsoup would send a response as soon as handle returns.
  soup_server_message_pause(message);
  watch(message);
  auto state = std::make_shared<PendingReply::State>();
  state->server = this;
  // The reply can outlive the request, so its state takes a reference of its own.
  state->message = SOUP_SERVER_MESSAGE(g_object_ref(message));
  held_.push_back(state);
  PendingReply reply;
  reply.state_ = std::move(state);
  return reply;
}

void FakeHomeserver::respond(SoupServerMessage* message, const Answer& answer) {
  // stallAfter is tested for being set, not for its value, so stallAfter(0) still counts: the
  // headers go out and no body follows.
  const bool partial = answer.stallAfter || answer.trickleChunk > 0;
  if (answer.neverRespond || partial) {
    auto exchange = std::make_unique<Exchange>();
    exchange->server = this;
    // The exchange outlives this call, so it keeps the message alive and a copy of the answer to
    // write from.
    exchange->message = SOUP_SERVER_MESSAGE(g_object_ref(message));
    exchange->answer = answer;
    exchanges_.push_back(std::move(exchange));
    watch(message);
  }
  if (answer.neverRespond) {
    soup_server_message_pause(message);
    return;
  }

  soup_server_message_set_status(message, static_cast<guint>(answer.status),
                                 answer.reasonPhrase ? answer.reasonPhrase->c_str() : nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : answer.headers.entries()) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  if (!partial) {
    soup_message_body_append(body, SOUP_MEMORY_COPY, answer.body.data(), answer.body.size());
    soup_message_body_complete(body);
    return;
  }

  auto& exchange = *exchanges_.back();
  // Announces the full size even though only a part is added now, so the client knows that more is
  // due. With a body of 100 bytes and stallAfter(40) it is told 100 and gets 40.
  soup_message_headers_set_content_length(headers, static_cast<goffset>(answer.body.size()));
  if (answer.stallAfter) {
    const auto count = std::min(*answer.stallAfter, answer.body.size());
    soup_message_body_append(body, SOUP_MEMORY_COPY, answer.body.data(), count);
    exchange.sent = count;
    return;  // the rest never comes
  }
  sendChunk(exchange);
}

int FakeHomeserver::onTrickle(void* data) {
  auto& exchange = *static_cast<Exchange*>(data);
  // The timer that called this ends on return. Its id is cleared before sendChunk, which may store
  // the id of a new one.
  exchange.timer = 0;
  sendChunk(exchange);
  // Writing stops when no chunk is left, so the message must be woken after each new one.
  soup_server_message_unpause(exchange.message);
  return G_SOURCE_REMOVE;
}

void FakeHomeserver::sendChunk(Exchange& exchange) {
  const auto& body = exchange.answer.body;
  // The last chunk may be shorter: 10 bytes in chunks of 4 go out as 4, 4 and 2. A timer follows
  // the first two, and the third completes the body.
  const auto count = std::min(exchange.answer.trickleChunk, body.size() - exchange.sent);
  SoupMessageBody* target = soup_server_message_get_response_body(exchange.message);
  soup_message_body_append(target, SOUP_MEMORY_COPY, body.data() + exchange.sent, count);
  exchange.sent += count;
  if (exchange.sent == body.size()) {
    soup_message_body_complete(target);
  } else {
    exchange.timer = g_timeout_add(static_cast<guint>(exchange.answer.trickleInterval.count()),
                                   &FakeHomeserver::onTrickle, &exchange);
  }
}

void FakeHomeserver::onRequestFinished(SoupServer*, SoupServerMessage* message, void* data) {
  static_cast<FakeHomeserver*>(data)->forget(message);
}

// The connection failed before the answer was written whole: mostly a
// client that hung up while the answer was on its way.
void FakeHomeserver::onRequestAborted(SoupServer*, SoupServerMessage* message, void* data) {
  static_cast<FakeHomeserver*>(data)->clientLeft(message);
}

void FakeHomeserver::watch(SoupServerMessage* message) {
  // A held message is already watched when its late answer is stalled or trickled, and one watch
  // is enough.
  for (const auto& watch : watches_) {
    if (watch->message == message) return;
  }
  GSocket* socket = soup_server_message_get_socket(message);
  if (!socket) return;
  auto watch = std::make_unique<Watch>();
  watch->server = this;
  watch->message = SOUP_SERVER_MESSAGE(g_object_ref(message));
  const auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
  watch->source = g_socket_create_source(socket, condition, nullptr);
  // The bare pointer stays valid because the watch lives on the heap, and its destructor stops the
  // source.
  g_source_set_callback(watch->source, G_SOURCE_FUNC(&Watch::onReady), watch.get(), nullptr);
  // Before the server reads a request that comes after the hang-up.
  g_source_set_priority(watch->source, G_PRIORITY_HIGH);
  g_source_attach(watch->source, g_main_context_get_thread_default());
  watches_.push_back(std::move(watch));
}

void FakeHomeserver::clientLeft(SoupServerMessage* message) {
  const auto position = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(message), kRequestKey));
  // Position 0 means that handle never recorded this message. The same departure can be noticed by
  // the watch and again by the abort signal, so an index is added only once.
  if (position > 0 &&
      std::find(abandoned_.begin(), abandoned_.end(), position - 1) == abandoned_.end()) {
    abandoned_.push_back(position - 1);
  }
  forget(message);
}

// The message is only compared here, never followed, because removing an entry may release the
// last reference to it.
void FakeHomeserver::forget(SoupServerMessage* message) {
  watches_.remove_if([&](const auto& watch) { return watch->message == message; });
  exchanges_.remove_if([&](const auto& exchange) { return exchange->message == message; });
  held_.remove_if([&](const auto& held) {
    if (held->message != message) return false;
    // A reply still in a handler's hands is closed, so sending on it after the client has left
    // does nothing.
    held->server = nullptr;
    return true;
  });
}

}  // namespace tandrel::testing
