#pragma once

// The state and actions of one page, without GTK: the view reads the state
// and calls the actions; the controller says it changed through one signal.
// Changes made in one go (one action, one answer) reach the view as one
// emission, from an idle callback of the main loop.

#include <sigc++/signal.h>

#include <memory>

#include "matrix/src/utils/async/cancellation_scope.hpp"

namespace tandrel::app {

class PageDialogs;

class PageController {
 public:
  PageController() = default;
  virtual ~PageController();
  PageController(const PageController&) = delete;
  PageController& operator=(const PageController&) = delete;

  // Emitted once after one or more notifyChanged() calls.
  sigc::signal<void()>& signal_changed() { return changed_; }

  // Whether a change is announced but not yet emitted.
  bool changePending() const { return idleSource_ != 0; }

  // Ends the controller's work now (the page is closing).
  void cancelWork() { scope_.cancel(); }

  // How the controller asks the user: its page's dialogs, or a test's.
  void setDialogs(std::shared_ptr<PageDialogs> dialogs) { dialogs_ = std::move(dialogs); }
  bool hasDialogs() const { return dialogs_ != nullptr; }

 protected:
  void notifyChanged();
  // Throws std::logic_error while the controller has none.
  PageDialogs& dialogs();

  // Work of the page: stops at its next co_await once the page is gone.
  template <class F>
  void spawn(F&& fn) {
    scope_.spawn(std::forward<F>(fn));
  }
  template <class F>
  decltype(auto) run(F&& fn) {
    return scope_.run(std::forward<F>(fn));
  }

 private:
  static int emitChanged(void* self);

  sigc::signal<void()> changed_;
  unsigned idleSource_ = 0;
  std::shared_ptr<PageDialogs> dialogs_;
  // Last: it ends before the state its work uses.
  async::CancellationScope scope_;
};

}  // namespace tandrel::app
