#pragma once

#include <memory>

#include "matrix/src/utils/http_client.hpp"

typedef struct _SoupSession SoupSession;
typedef struct _GCancellable GCancellable;

namespace matrix {

// The real HTTP client: libsoup on the GLib main context of the thread that
// made it. It sets no time limit of its own (the timeout client decides how
// long a body may stall). Destroying it aborts the requests whose headers
// have not arrived yet; their futures are dropped, never completed.
class SoupHttpClient final : public HttpClient {
 public:
  SoupHttpClient();
  ~SoupHttpClient() override;
  SoupHttpClient(const SoupHttpClient&) = delete;
  SoupHttpClient& operator=(const SoupHttpClient&) = delete;

  async::Future<StreamedResponse> send(HttpRequest request) override;

 private:
  SoupSession* session_;
  GCancellable* cancellable_;
};

}  // namespace matrix
