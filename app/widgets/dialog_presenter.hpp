#pragma once

// Modal dialogs that answer through a future, never through a nested main
// loop. A dialog is a window over the window of the widget it was opened
// from; closing it with a value, dismissing it (Escape, the window's close
// button) or dropping the future (its page closed) ends it exactly once.

#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// One shown dialog: owns its window until it closes.
class DialogPresentation : public std::enable_shared_from_this<DialogPresentation> {
 public:
  struct Options {
    // Escape and the window's close button end the dialog with nothing.
    bool dismissible = true;
  };

  ~DialogPresentation();

  Gtk::Window& window() { return *window_; }
  bool isOpen() const { return open_; }
  // Hides the window and frees it once the main loop is idle; then runs the
  // close hook. Does nothing the second time.
  void close();

  // Opens `window` modal over the window of `context`. `onClose` runs once,
  // whichever way it ends.
  static std::shared_ptr<DialogPresentation> open(Gtk::Widget& context, std::unique_ptr<Gtk::Window> window,
                                                  Options options, std::function<void()> onClose);

 private:
  DialogPresentation() = default;

  std::unique_ptr<Gtk::Window> window_;
  std::function<void()> onClose_;
  bool open_ = false;
};

// What the content of a dialog closes it with.
template <class R>
class DialogCloser {
 public:
  DialogCloser() = default;
  // Ends the dialog with `result` (nothing counts as dismissed).
  void close(std::optional<R> result) const {
    if (auto s = state_.lock()) s->finish(std::move(result));
  }
  bool isOpen() const {
    auto s = state_.lock();
    return s && s->presentation && s->presentation->isOpen();
  }
  // Work of the dialog's content: it ends when the dialog closes.
  template <class F>
  void spawn(F&& fn) const {
    if (auto s = state_.lock(); s && !s->scope.isCancelled()) s->scope.spawn(std::forward<F>(fn));
  }

  struct State {
    async::Completer<std::optional<R>> completer;
    std::shared_ptr<DialogPresentation> presentation;
    async::CancellationScope scope;
    void finish(std::optional<R> result) {
      if (!completer.isCompleted()) completer.complete(std::move(result));
      if (auto p = std::exchange(presentation, nullptr)) p->close();
      scope.cancel();
    }
  };
  explicit DialogCloser(std::weak_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::weak_ptr<State> state_;
};

// Shows the window `build` makes, modal over the window of `context`; the
// future gives what the dialog closed with, or nothing when it was dismissed.
// Dropping the future closes the dialog.
template <class R>
async::Future<std::optional<R>> presentDialog(
    Gtk::Widget& context, std::function<std::unique_ptr<Gtk::Window>(DialogCloser<R>)> build,
    DialogPresentation::Options options = {}) {
  using State = typename DialogCloser<R>::State;
  auto state = std::make_shared<State>();
  auto result = state->completer.future();
  std::weak_ptr<State> weak = state;
  auto window = build(DialogCloser<R>(weak));
  // The presentation's close hook keeps the state until the dialog ends.
  state->presentation = DialogPresentation::open(context, std::move(window), options,
                                                 [state] { state->finish(std::nullopt); });
  state->completer.onDropped([weak] {
    if (auto s = weak.lock()) s->finish(std::nullopt);
  });
  return result;
}

}  // namespace tandrel::app
