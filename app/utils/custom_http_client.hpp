#pragma once

#include <chrono>
#include <memory>

#include "matrix/src/utils/http_client.hpp"

namespace tandrel::app {

// The HTTP client of every account: a server that is briefly unavailable
// (503) gets the same request again, up to three more times, after 500, 750
// and 1125 ms. Any other answer, the last attempt's answer whatever its
// status, and a failure without an answer reach the caller unchanged; a
// request its caller dropped is not sent again.
class RetryHttpClient final : public matrix::HttpClient {
 public:
  static constexpr int kMaxRetries = 3;
  static constexpr std::chrono::milliseconds kFirstDelay{500};

  explicit RetryHttpClient(std::shared_ptr<matrix::HttpClient> inner) : inner_(std::move(inner)) {}

  async::Future<matrix::StreamedResponse> send(matrix::HttpRequest request) override;

  // 500 ms times 1.5 to the power of `retry` (counted from 0).
  static std::chrono::milliseconds delayBefore(int retry);

 private:
  std::shared_ptr<matrix::HttpClient> inner_;
};

struct CustomHttpClient {
  // The retry client over the platform's (libsoup) client.
  static std::shared_ptr<matrix::HttpClient> createHTTPClient();
};

}  // namespace tandrel::app
