#pragma once

// What the shared loading dialog is given and gives back, without GTK: the
// work (with or without a progress sink) and a result that holds either the
// work's value or its error.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

template <class T>
class LoadingResult {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static LoadingResult value(Value value) { return LoadingResult(std::move(value)); }
  static LoadingResult error(std::exception_ptr error, std::optional<std::string> stackTrace = {}) {
    return LoadingResult(Failure{std::move(error), std::move(stackTrace)});
  }
  // The outcome of a completed future.
  static LoadingResult from(async::Future<T>& done) {
    if (auto failure = done.exception()) {
      done.ignoreErrors();
      return error(failure);
    }
    if constexpr (std::is_void_v<T>) {
      done.get();
      return value({});
    } else {
      return value(done.get());
    }
  }

  bool isValue() const { return outcome_.index() == 0; }
  bool isError() const { return !isValue(); }
  // The value of a value outcome; throws the error of an error outcome.
  Value& result() {
    if (isError()) std::rethrow_exception(std::get<1>(outcome_).error);
    return std::get<0>(outcome_);
  }
  // The error of an error outcome, nothing for a value outcome.
  std::exception_ptr error() const { return isError() ? std::get<1>(outcome_).error : nullptr; }
  std::optional<std::string> stackTrace() const {
    return isError() ? std::get<1>(outcome_).stackTrace : std::nullopt;
  }

 private:
  struct Failure {
    std::exception_ptr error;
    std::optional<std::string> stackTrace;
  };
  explicit LoadingResult(Value value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  explicit LoadingResult(Failure failure) : outcome_(std::in_place_index<1>, std::move(failure)) {}

  std::variant<Value, Failure> outcome_;
};

// Progress from 0 to 1, or nothing while unknown.
using ProgressSink = std::function<void(std::optional<double>)>;

template <class T>
struct FutureLoadingDialog {
  std::function<async::Future<T>()> future;
  // Used when given, instead of `future`.
  std::function<async::Future<T>(ProgressSink)> futureWithProgress;
  bool delay = true;
};

}  // namespace tandrel::app
