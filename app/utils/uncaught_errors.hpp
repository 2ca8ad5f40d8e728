#pragma once

// The one place an error nobody caught ends up: GLib callbacks and idles,
// gtkmm signal handlers, timers, and spawned work whose failure nobody
// awaits. The process keeps running; the handler (the error reporter, once
// there is one) decides what the user sees. No GTK here.

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace tandrel::app {

class UncaughtErrors {
 public:
  using Handler = std::function<void(std::exception_ptr)>;

  // Routes glibmm's handler exceptions and the root zone's uncaught errors
  // here. Safe to call more than once.
  static void install();

  // Replaces the handler; none restores the default, which logs the error.
  static void setHandler(Handler handler);

  // Hands `error` to the handler. A handler that throws itself is logged, not
  // rethrown.
  static void report(std::exception_ptr error);

  // Wraps a raw GLib callback: whatever it throws is reported instead of
  // unwinding into C.
  template <class F, class... Args>
  static auto guarded(F&& fn, Args&&... args) noexcept -> decltype(fn(std::forward<Args>(args)...)) {
    using R = decltype(fn(std::forward<Args>(args)...));
    try {
      return std::forward<F>(fn)(std::forward<Args>(args)...);
    } catch (...) {
      report(std::current_exception());
      if constexpr (!std::is_void_v<R>) return R{};
    }
  }

  // The text of an error for logs.
  static std::string describe(const std::exception_ptr& error);
};

}  // namespace tandrel::app
