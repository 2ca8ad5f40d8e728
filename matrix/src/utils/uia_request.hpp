#pragma once

// One run of user-interactive authentication around one request: the server
// refuses with the stages it wants, and the request is repeated with the
// authentication the user gave for the next stage until it is accepted.

#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "matrix/api/model/auth/authentication_data.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

enum class UiaRequestState { loading, done, fail, waitForUser };

// "UiaRequestState.waitForUser".
std::string toString(UiaRequestState state);

// What the app sees of a run: where it is and what it can do next.
class UiaRequest : public std::enable_shared_from_this<UiaRequest> {
 public:
  using Auth = std::shared_ptr<const AuthenticationData>;

  virtual ~UiaRequest() = default;
  UiaRequest(const UiaRequest&) = delete;
  UiaRequest& operator=(const UiaRequest&) = delete;

  UiaRequestState state() const { return state_; }
  // The session of the first refusal that named one.
  const std::optional<std::string>& session() const { return session_; }
  // Why the run failed; always an exception.
  std::exception_ptr error() const { return error_; }
  // Stages the user can do next, one per matching flow, in flow order.
  const std::vector<std::string>& nextStages() const { return nextStages_; }
  // The "params" of the last refusal, by stage type.
  const nlohmann::json& params() const { return params_; }

  // Repeats the request with what the user gave for the next stage. A run
  // that has ended stays as it is.
  tandrel::async::Future<void> completeStage(Auth auth);
  // Ends the run with `error`, or "Request has been canceled".
  void cancel(std::exception_ptr error = nullptr);

  // For each flow that starts with every completed stage (in any order),
  // the stage that follows them.
  static std::vector<std::string> getNextStages(const std::vector<AuthenticationFlow>& flows,
                                                const std::vector<std::string>& completed);

 protected:
  UiaRequest() = default;

  // Runs the request once; true when it was accepted (the answer is kept).
  virtual tandrel::async::Future<bool> attempt(Auth auth) = 0;
  virtual void announce(UiaRequestState state) = 0;

  tandrel::async::Future<bool> run(Auth auth);

 private:
  void setState(UiaRequestState state);
  void refused(const MatrixException& refusal, std::exception_ptr error);
  bool ended() const { return state_ == UiaRequestState::done || state_ == UiaRequestState::fail; }

  UiaRequestState state_ = UiaRequestState::loading;
  std::optional<std::string> session_;
  std::exception_ptr error_;
  std::vector<std::string> nextStages_;
  nlohmann::json params_ = nlohmann::json::object();
};

// A run whose request answers with a T.
template <class T>
class UiaRequestOf final : public UiaRequest {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Request = std::function<tandrel::async::Future<T>(Auth)>;
  using OnUpdate = std::function<void(UiaRequestOf&, UiaRequestState)>;

  // Starts the first run at once, without authentication. `onUpdate` hears
  // every change of state, also those of this first run.
  static std::shared_ptr<UiaRequestOf> start(Request request, OnUpdate onUpdate) {
    auto uia =
        std::shared_ptr<UiaRequestOf>(new UiaRequestOf(std::move(request), std::move(onUpdate)));
    tandrel::async::spawn(uia->run(nullptr));
    return uia;
  }

  // The request's answer once it was accepted.
  std::optional<Value> result;

 private:
  UiaRequestOf(Request request, OnUpdate onUpdate)
      : request_(std::move(request)), onUpdate_(std::move(onUpdate)) {}

  tandrel::async::Future<bool> attempt(Auth auth) override {
    if constexpr (std::is_void_v<T>) {
      co_await request_(std::move(auth));
      result.emplace();
    } else {
      result.emplace(co_await request_(std::move(auth)));
    }
    co_return true;
  }

  void announce(UiaRequestState state) override {
    if (onUpdate_) onUpdate_(*this, state);
  }

  Request request_;
  OnUpdate onUpdate_;
};

// Runs `request` under interactive authentication: the run goes to the
// client's uiaRequestStream whenever the user has to act; the result is the
// request's answer, or the run's error.
template <class F>
auto Client::uiaRequestBackground(F request) -> tandrel::async::Future<
    typename std::invoke_result_t<F&, std::shared_ptr<const AuthenticationData>>::value_type> {
  using T =
      typename std::invoke_result_t<F&, std::shared_ptr<const AuthenticationData>>::value_type;
  tandrel::async::Completer<T> completer;
  auto result = completer.future();
  scope().run([&] {
    UiaRequestOf<T>::start(std::move(request), [client = weak_from_this(), completer](
                                                   UiaRequestOf<T>& uia, UiaRequestState state) {
      if (completer.isCompleted()) return;
      if (state == UiaRequestState::done) {
        if constexpr (std::is_void_v<T>) {
          completer.complete();
        } else {
          completer.complete(std::move(*uia.result));
        }
      } else if (state == UiaRequestState::fail) {
        completer.completeError(uia.error());
      } else if (const auto owner = client.lock()) {
        owner->uiaRequestStream.add(uia.shared_from_this());
      }
    });
  });
  return result;
}

}  // namespace matrix
