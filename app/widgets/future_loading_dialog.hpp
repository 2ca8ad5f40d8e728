#pragma once

// Work behind the shared loading dialog: a spinner while it runs, the error in
// place when it fails (returned only after Close), and a result that holds
// either the value or the error. Work that finishes with a value within about
// 200 ms shows no dialog at all.

#include <gtkmm/widget.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "app/widgets/dialog_presenter.hpp"
#include "app/widgets/loading_result.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

namespace detail {

// The shared parts of every loading dialog, independent of the value type.
class LoadingDialogCore {
 public:
  struct Progress {
    std::optional<double> value;
    std::function<void()> changed;
  };

  explicit LoadingDialogCore(std::shared_ptr<Progress> progress);
  // Running: spinner and text. Failed: the error's text and Close.
  std::unique_ptr<Gtk::Window> build(Gtk::Widget& context, std::function<void()> onClose);
  void showError(Gtk::Widget& context, const std::exception_ptr& error);

 private:
  struct Widgets;
  std::shared_ptr<Progress> progress_;
  std::shared_ptr<Widgets> widgets_;
};

// Whether `widget` still sits in a window; logs the failure when not.
bool loadingContextMounted(GtkWidget* widget);

// A weak handle on a widget: empty once the widget is disposed.
class WidgetHandle {
 public:
  explicit WidgetHandle(Gtk::Widget& widget);
  ~WidgetHandle();
  WidgetHandle(const WidgetHandle&) = delete;
  WidgetHandle& operator=(const WidgetHandle&) = delete;
  Gtk::Widget* get() const;

 private:
  static void gone(gpointer data, GObject*);
  GObject* object_;
};

std::exception_ptr dialogCanceledError();

}  // namespace detail

template <class T>
async::Future<LoadingResult<T>> showFutureLoadingDialog(Gtk::Widget& context, FutureLoadingDialog<T> dialog) {
  using Result = LoadingResult<T>;
  auto handle = std::make_shared<detail::WidgetHandle>(context);
  auto progress = std::make_shared<detail::LoadingDialogCore::Progress>();
  std::weak_ptr<detail::LoadingDialogCore::Progress> weakProgress = progress;
  ProgressSink sink = [weakProgress](std::optional<double> value) {
    if (auto p = weakProgress.lock()) {
      p->value = value;
      if (p->changed) p->changed();
    }
  };
  async::Future<T> work;
  try {
    work = dialog.futureWithProgress ? dialog.futureWithProgress(sink) : dialog.future();
  } catch (...) {
    // Work that fails before it returns a future fails like any other.
    work = async::Future<T>::error(std::current_exception());
  }

  std::optional<Result> failed;
  if (dialog.delay) {
    // At once, after 100 ms and after 200 ms; a value returns without a dialog.
    for (int look = 0; look < 3; ++look) {
      if (work.isDone()) {
        auto outcome = Result::from(work);
        if (outcome.isValue()) co_return outcome;
        failed = std::move(outcome);
        break;
      }
      co_await async::delay(std::chrono::milliseconds(100));
    }
  }

  if (!detail::loadingContextMounted(handle->get() ? handle->get()->gobj() : nullptr)) {
    if (failed) co_return std::move(*failed);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        co_return Result::value({});
      } else {
        co_return Result::value(co_await std::move(work));
      }
    } catch (...) {
      co_return Result::error(std::current_exception());
    }
  }

  auto core = std::make_shared<detail::LoadingDialogCore>(progress);
  // The outcome the dialog closes with; the work reports into it.
  struct Attach {
    DialogCloser<Result> closer;
    std::optional<std::exception_ptr> error;
  };
  auto attach = std::make_shared<Attach>();
  auto closed = presentDialog<Result>(
      *handle->get(),
      [&](DialogCloser<Result> closer) {
        attach->closer = closer;
        return core->build(*handle->get(), [attach] {
          if (attach->error) attach->closer.close(Result::error(*attach->error));
        });
      },
      {.dismissible = false});
  auto onOutcome = [attach, core, handle](Result outcome) {
    if (outcome.isValue()) {
      attach->closer.close(std::move(outcome));
    } else if (auto* widget = handle->get(); widget && attach->closer.isOpen()) {
      attach->error = outcome.error();
      core->showError(*widget, outcome.error());
    } else {
      attach->closer.close(std::move(outcome));
    }
  };
  if (failed) {
    onOutcome(std::move(*failed));
  } else if (work.isDone()) {
    onOutcome(Result::from(work));
  } else {
    std::move(work).onComplete([onOutcome](async::Future<T> done) { onOutcome(Result::from(done)); });
  }
  auto answer = co_await std::move(closed);
  if (!answer) co_return Result::error(detail::dialogCanceledError());
  co_return std::move(*answer);
}

}  // namespace tandrel::app
