#pragma once

// The HTTP client interface every request of the Matrix library goes through.
// The real one speaks libsoup (soup_http_client.hpp); tests substitute their
// own or talk to a loopback server.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"

namespace matrix {

namespace async = tandrel::async;

// Header fields in the order they were added. Names compare without regard to
// ASCII case; values are kept as given.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Adds a field, keeping any earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> getAll(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute, percent-encoded as it goes on the wire
  HttpHeaders headers;
  Bytes body;
};

// The body of an answer, read chunk by chunk. Destroying the stream abandons
// the rest of the body and cancels a read in progress.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  // The next chunk, or nothing once the body has ended. One read at a time.
  virtual async::Future<std::optional<Bytes>> read() = 0;
};

// An answer whose status line and headers have arrived; the body follows.
struct StreamedResponse {
  int statusCode = 0;
  std::string reasonPhrase;
  HttpHeaders headers;
  std::optional<std::int64_t> contentLength;  // when the server announced it
  std::shared_ptr<HttpBodyStream> body;
};

// An answer read to its end.
struct HttpResponse {
  int statusCode = 0;
  std::string reasonPhrase;
  HttpHeaders headers;
  Bytes body;

  std::string bodyText() const { return toText(body); }
};

// A failure of the transport itself: connection refused, name lookup, TLS,
// a broken connection, an address that cannot be parsed.
class HttpClientException : public std::runtime_error {
 public:
  explicit HttpClientException(const std::string& message, std::string domain = {}, int code = 0)
      : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}
  // Where the failure came from (a GLib error domain such as "g-io-error-quark").
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string domain_;
  int code_;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request; completes once the status line and headers are in.
  virtual async::Future<StreamedResponse> send(HttpRequest request) = 0;

  // Send and read the whole body. The client only has to live until the
  // call returns; the rest runs on the answer alone.
  async::Future<HttpResponse> sendAndRead(HttpRequest request);
  async::Future<HttpResponse> get(std::string url, HttpHeaders headers = {});
  async::Future<HttpResponse> post(std::string url, HttpHeaders headers = {}, Bytes body = {});
  async::Future<HttpResponse> put(std::string url, HttpHeaders headers = {}, Bytes body = {});
  async::Future<HttpResponse> del(std::string url, HttpHeaders headers = {});
};

// Reads a body to its end; stops at the first failure.
async::Future<Bytes> readAll(std::shared_ptr<HttpBodyStream> body);

// Waits for `response` and reads its body to the end.
async::Future<HttpResponse> readResponse(async::Future<StreamedResponse> response);

}  // namespace matrix
