#pragma once

// Work behind the loading dialog whose failure its caller shows in a place of
// its own (a snack bar, the text under a field): the dialog shows only the
// spinner, and the failure comes back as the work's own.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/widgets/page_dialogs.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

namespace detail {
template <class T>
async::Future<std::optional<T>> keepFailure(async::Future<T> work, std::shared_ptr<std::exception_ptr> failure) {
  try {
    co_return co_await std::move(work);
  } catch (...) {
    *failure = std::current_exception();
  }
  co_return std::nullopt;
}
}  // namespace detail

// The work's value; its failure (or the dialog's) is thrown.
template <class T>
async::Future<T> behindLoading(PageDialogs& dialogs, std::function<async::Future<T>()> work) {
  auto failure = std::make_shared<std::exception_ptr>();
  auto outcome = co_await dialogs.load<std::optional<T>>(
      {.future = [work = std::move(work), failure] { return detail::keepFailure(work(), failure); }});
  if (*failure) std::rethrow_exception(*failure);
  auto& value = outcome.result();
  if (!value) throw std::logic_error("The work behind the loading dialog gave nothing");
  co_return std::move(*value);
}

}  // namespace tandrel::app
