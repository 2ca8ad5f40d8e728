/*
 * Sends a request through an inner client and repeats it after growing pauses while the answer is
 * 503. The loop is a coroutine holding its own copies of the request and the inner client, so it
 * doesn't depend on the RetryHttpClient object staying alive.
 */
#include "app/utils/custom_http_client.hpp"

#include <cmath>
#include <utility>

#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/soup_http_client.hpp"

namespace tandrel::app {
namespace {

constexpr int kServiceUnavailable = 503;

async::Future<matrix::StreamedResponse> sendWithRetries(std::shared_ptr<matrix::HttpClient> inner,
                                                        matrix::HttpRequest request) {
  for (int retry = 0;; ++retry) {
    // The request goes out again unchanged, body included.
    auto response = co_await inner->send(request);
    // The retry count starts at 0, so the fourth answer, at retry 3, is returned even if it is a
    // 503.
    if (response.statusCode != kServiceUnavailable || retry == RetryHttpClient::kMaxRetries) {
      co_return response;
    }
    // Dropping the answer abandons its body.
    response.body.reset();
    co_await async::delay(RetryHttpClient::delayBefore(retry));
  }
}

}  // namespace

std::chrono::milliseconds RetryHttpClient::delayBefore(int retry) {
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::llround(kFirstDelay.count() * std::pow(1.5, retry))));
}

async::Future<matrix::StreamedResponse> RetryHttpClient::send(matrix::HttpRequest request) {
  return sendWithRetries(inner_, std::move(request));
}

std::shared_ptr<matrix::HttpClient> CustomHttpClient::createHTTPClient() {
  return std::make_shared<RetryHttpClient>(std::make_shared<matrix::SoupHttpClient>());
}

}  // namespace tandrel::app
