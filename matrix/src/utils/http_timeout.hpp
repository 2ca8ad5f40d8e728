#pragma once

#include <memory>

#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/http_client.hpp"

namespace matrix {

// Fails an answer whose body stops arriving. The wait for the status line and
// headers is not limited here. The countdown starts when the caller begins to
// read the body and starts again after each chunk or failure that arrives;
// when it runs out, the read fails with async::TimeoutException ("No stream
// event", with the limit) and the rest of the body is abandoned. Failures of
// the inner client pass through unchanged. Nothing is retried.
class TimeoutHttpClient : public HttpClient {
 public:
  TimeoutHttpClient(std::shared_ptr<HttpClient> inner, async::Duration timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}

  async::Future<StreamedResponse> send(HttpRequest request) override;

  const std::shared_ptr<HttpClient>& inner() const { return inner_; }
  async::Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<HttpClient> inner_;
  async::Duration timeout_;
};

// The timeout client with its limit fixed when it is made.
class FixedTimeoutHttpClient final : public TimeoutHttpClient {
 public:
  FixedTimeoutHttpClient(std::shared_ptr<HttpClient> inner, async::Duration timeout)
      : TimeoutHttpClient(std::move(inner), timeout) {}
};

// A copy of `response` whose body is `body`.
StreamedResponse replaceStream(const StreamedResponse& response,
                               std::shared_ptr<HttpBodyStream> body);

}  // namespace matrix
