#include "matrix/src/utils/http_timeout.hpp"

namespace matrix {
namespace {

using async::Completer;
using async::Future;

// The inner body under an idle countdown that runs while a read waits.
class IdleTimeoutStream final : public HttpBodyStream {
 public:
  IdleTimeoutStream(std::shared_ptr<HttpBodyStream> inner, async::Duration timeout)
      : state_(std::make_shared<State>()) {
    state_->inner = std::move(inner);
    state_->timeout = timeout;
  }

  Future<std::optional<Bytes>> read() override {
    auto& state = *state_;
    if (state.failure) return Future<std::optional<Bytes>>::error(state.failure);
    if (state.pending) {
      return Future<std::optional<Bytes>>::error(
          async::StateError("A body read is already in progress"));
    }
    Completer<std::optional<Bytes>> completer;
    state.pending = completer;
    std::weak_ptr<State> weak = state_;
    state.countdown = async::Timer(state.timeout, [weak] {
      if (auto self = weak.lock()) self->expire();
    });
    state.inner->read().onComplete([weak](Future<std::optional<Bytes>> chunk) {
      auto self = weak.lock();
      if (!self || !self->pending) {
        chunk.ignoreErrors();  // this read already timed out, or nobody is left
        return;
      }
      self->countdown.cancel();
      async::completeFrom(*std::exchange(self->pending, std::nullopt), chunk);
    });
    return completer.future();
  }

 private:
  struct State {
    std::shared_ptr<HttpBodyStream> inner;
    async::Duration timeout{};
    std::optional<Completer<std::optional<Bytes>>> pending;
    async::Timer countdown;
    std::exception_ptr failure;

    void expire() {
      if (!pending) return;
      failure = std::make_exception_ptr(async::TimeoutException("No stream event", timeout));
      // Dropping the inner body cancels its read and closes the answer.
      inner.reset();
      std::exchange(pending, std::nullopt)->completeError(failure);
    }
  };
  std::shared_ptr<State> state_;
};

// Takes the inner answer rather than the inner client, so a request in flight
// does not keep the client alive.
Future<StreamedResponse> withIdleTimeout(Future<StreamedResponse> answer, async::Duration timeout) {
  StreamedResponse response = co_await answer;
  auto body = std::make_shared<IdleTimeoutStream>(response.body, timeout);
  co_return replaceStream(response, std::move(body));
}

}  // namespace

StreamedResponse replaceStream(const StreamedResponse& response,
                               std::shared_ptr<HttpBodyStream> body) {
  StreamedResponse copy = response;
  copy.body = std::move(body);
  return copy;
}

Future<StreamedResponse> TimeoutHttpClient::send(HttpRequest request) {
  return withIdleTimeout(inner_->send(std::move(request)), timeout_);
}

}  // namespace matrix
