#include "matrix/src/utils/soup_http_client.hpp"

#include <libsoup/soup.h>

namespace matrix {
namespace {

using async::Completer;
using async::Future;

constexpr gsize kReadChunkSize = 64 * 1024;

HttpClientException toException(GError* error) {
  HttpClientException exception(error->message, g_quark_to_string(error->domain), error->code);
  g_error_free(error);
  return exception;
}

HttpHeaders copyHeaders(SoupMessageHeaders* source) {
  HttpHeaders headers;
  soup_message_headers_foreach(
      source,
      [](const char* name, const char* value, gpointer data) {
        static_cast<HttpHeaders*>(data)->add(name, value);
      },
      &headers);
  return headers;
}

// What the body stream shares with its reads in flight, so that a read that
// finishes after the stream is gone never touches the stream.
struct ReadState {
  bool reading = false;
  bool ended = false;
};

struct PendingRead {
  Completer<std::optional<Bytes>> completer;
  std::weak_ptr<ReadState> state;
};

class SoupBodyStream final : public HttpBodyStream {
 public:
  SoupBodyStream(GInputStream* stream, SoupMessage* message)
      : stream_(stream),
        message_(SOUP_MESSAGE(g_object_ref(message))),
        cancellable_(g_cancellable_new()),
        state_(std::make_shared<ReadState>()) {}

  ~SoupBodyStream() override {
    // A read in flight holds its own reference to the stream and finishes
    // (cancelled) later; it sees that the state is gone and drops its future.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_object_unref(stream_);
    g_object_unref(message_);
  }

  Future<std::optional<Bytes>> read() override {
    if (state_->reading) {
      return Future<std::optional<Bytes>>::error(
          async::StateError("A body read is already in progress"));
    }
    if (state_->ended) return Future<std::optional<Bytes>>::value(std::nullopt);
    state_->reading = true;
    auto* pending = new PendingRead{{}, state_};
    auto future = pending->completer.future();
    g_input_stream_read_bytes_async(stream_, kReadChunkSize, G_PRIORITY_DEFAULT, cancellable_,
                                    &SoupBodyStream::onRead, pending);
    return future;
  }

 private:
  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(data));
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    auto state = pending->state.lock();
    if (!state) {
      // The stream was dropped: nobody is left to hear about this read.
      if (bytes) g_bytes_unref(bytes);
      if (error) g_error_free(error);
      return;
    }
    state->reading = false;
    if (!bytes) {
      pending->completer.completeError(toException(error));
      return;
    }
    gsize size = 0;
    const auto* data_ = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    if (size == 0) {
      state->ended = true;
      g_bytes_unref(bytes);
      pending->completer.complete(std::optional<Bytes>());
      return;
    }
    Bytes chunk(data_, data_ + size);
    g_bytes_unref(bytes);
    pending->completer.complete(std::optional<Bytes>(std::move(chunk)));
  }

  GInputStream* stream_;
  SoupMessage* message_;
  GCancellable* cancellable_;
  std::shared_ptr<ReadState> state_;
};

void cancelRequest(GCancellable*, gpointer request) { g_cancellable_cancel(G_CANCELLABLE(request)); }

struct PendingSend {
  Completer<StreamedResponse> completer;
  SoupMessage* message;
  // The request's own: cancelled when the client ends or nobody waits for
  // the answer any more.
  GCancellable* cancellable;
  GCancellable* clientCancellable;
  gulong clientHandler;

  ~PendingSend() {
    g_cancellable_disconnect(clientCancellable, clientHandler);
    g_object_unref(clientCancellable);
    g_object_unref(message);
    g_object_unref(cancellable);
  }
};

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingSend> pending(static_cast<PendingSend*>(data));
  GError* error = nullptr;
  GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!stream) {
    if (g_cancellable_is_cancelled(pending->cancellable)) {
      // The client is gone or nobody waits any more (however the aborted
      // request ended); dropping the completer fails the future as abandoned.
      g_error_free(error);
      return;
    }
    pending->completer.completeError(toException(error));
    return;
  }
  SoupMessage* message = pending->message;
  SoupMessageHeaders* headers = soup_message_get_response_headers(message);
  StreamedResponse response;
  response.statusCode = static_cast<int>(soup_message_get_status(message));
  if (const char* reason = soup_message_get_reason_phrase(message)) response.reasonPhrase = reason;
  response.headers = copyHeaders(headers);
  // A body that libsoup decompresses no longer has the announced length.
  const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
  const bool decoded = encoding && g_ascii_strcasecmp(encoding, "identity") != 0;
  if (!decoded && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    response.contentLength = soup_message_headers_get_content_length(headers);
  }
  response.body = std::make_shared<SoupBodyStream>(stream, message);
  pending->completer.complete(std::move(response));
}

bool methodSendsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

SoupHttpClient::SoupHttpClient()
    : session_(soup_session_new_with_options(
          // No I/O time limit here: long polls and slow bodies are governed
          // by the timeout client above this one.
          "timeout", 0u,
          // Long polls hold a connection each; do not queue other requests
          // behind them.
          "max-conns", 64, "max-conns-per-host", 16, nullptr)),
      cancellable_(g_cancellable_new()) {}

SoupHttpClient::~SoupHttpClient() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_object_unref(session_);
}

Future<StreamedResponse> SoupHttpClient::send(HttpRequest request) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(request.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
  if (!uri) {
    return Future<StreamedResponse>::error(HttpClientException(
        "Invalid URL \"" + request.url + "\": " + toException(error).what()));
  }
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if ((g_strcmp0(scheme, "http") != 0 && g_strcmp0(scheme, "https") != 0) || !host || !*host) {
    g_uri_unref(uri);
    return Future<StreamedResponse>::error(
        HttpClientException("Invalid URL \"" + request.url + "\": not an HTTP address"));
  }
  SoupMessage* message = soup_message_new_from_uri(request.method.c_str(), uri);
  g_uri_unref(uri);

  SoupMessageHeaders* headers = soup_message_get_request_headers(message);
  for (const auto& [name, value] : request.headers.entries()) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!request.body.empty() || methodSendsBody(request.method)) {
    GBytes* body = g_bytes_new(request.body.data(), request.body.size());
    // No content type here: the one among the headers stays as given.
    soup_message_set_request_body_from_bytes(message, nullptr, body);
    g_bytes_unref(body);
  }

  GCancellable* own = g_cancellable_new();
  const gulong handler = g_cancellable_connect(cancellable_, G_CALLBACK(cancelRequest),
                                               g_object_ref(own), g_object_unref);
  auto* pending = new PendingSend{
      {}, message, own, G_CANCELLABLE(g_object_ref(cancellable_)), handler};
  auto future = pending->completer.future();
  // A request whose answer nobody awaits any more (a time-out, stopped work)
  // ends at once instead of holding its connection.
  pending->completer.onDropped([request = std::shared_ptr<GCancellable>(
                                    G_CANCELLABLE(g_object_ref(own)), g_object_unref)] {
    g_cancellable_cancel(request.get());
  });
  soup_session_send_async(session_, message, G_PRIORITY_DEFAULT, own, onSent, pending);
  return future;
}

}  // namespace matrix
