#pragma once

// The questions a controller asks the user, without GTK: the controller
// awaits the answer as it would a server's, the page's view answers through
// the shared dialogs, and a test answers from a script.
//
//   spawn([this]() -> async::Future<void> {
//     auto sure = co_await dialogs().confirm({.title = l10n_->areYouSure(), .isDestructive = true});
//     if (sure != OkCancelResult::ok) co_return;
//     auto left = co_await dialogs().load<void>({.future = [room = room_] { return room->leave(); }});
//     if (left.isValue()) notifyChanged();
//   });
//
// A question ends with its page: the controller's work stops at its
// co_await and the dialog closes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/widgets/adaptive_dialogs/ok_cancel_result.hpp"
#include "app/widgets/loading_result.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

// A notice with one button (labelled `okLabel`, else "Close").
struct AlertQuestion {
  std::string title;
  std::optional<std::string> message;
  std::optional<std::string> okLabel;
};

// OK and Cancel; a caller that wants a confirmation compares with `ok`.
struct ConfirmQuestion {
  std::string title;
  std::optional<std::string> message;
  std::optional<std::string> okLabel;
  std::optional<std::string> cancelLabel;
  bool isDestructive = false;
};

// A line (or lines) of text, handed to `validator` exactly as typed when OK
// is pressed; its refusal is shown and the question stays open.
struct TextQuestion {
  std::string title;
  std::optional<std::string> message;
  std::optional<std::string> okLabel;
  std::optional<std::string> cancelLabel;
  std::optional<std::string> hintText;
  std::optional<std::string> initialText;
  std::optional<std::string> prefixText;
  std::optional<std::string> suffixText;
  std::optional<int> minLines;
  std::optional<int> maxLines;
  std::optional<int> maxLength;
  bool obscureText = false;
  bool isDestructive = false;
  std::function<std::optional<std::string>(const std::string&)> validator;

  // One hidden line for a password, hinted "******".
  static TextQuestion password(std::string title, std::optional<std::string> message, std::string okLabel,
                               std::string cancelLabel) {
    return {.title = std::move(title),
            .message = std::move(message),
            .okLabel = std::move(okLabel),
            .cancelLabel = std::move(cancelLabel),
            .hintText = "******",
            .minLines = 1,
            .maxLines = 1,
            .obscureText = true};
  }
};

template <class T>
struct Choice {
  std::string label;
  T value;
  // A themed icon name.
  std::optional<std::string> icon;
  bool isDestructive = false;
};

template <class T>
struct ChoiceQuestion {
  std::vector<Choice<T>> choices;
  std::optional<std::string> title;
  std::optional<std::string> message;
  // Only with it is there a row that answers nothing.
  std::optional<std::string> cancelLabel;
};

// A choice question without its values: the answer is the chosen index.
struct ChoiceList {
  struct Entry {
    std::string label;
    std::optional<std::string> icon;
    bool isDestructive = false;
  };
  std::vector<Entry> entries;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> cancelLabel;
};

// Where a menu opens: a value the view hands to the controller's action and
// gets back in the menu; the controller never looks inside it.
class MenuAnchor {
 public:
  MenuAnchor() = default;
  explicit MenuAnchor(std::shared_ptr<const void> value) : value_(std::move(value)) {}
  const std::shared_ptr<const void>& value() const { return value_; }

 private:
  std::shared_ptr<const void> value_;
};

struct MenuEntry {
  std::string label;
  // A themed icon name.
  std::optional<std::string> icon;
  // A disabled entry is shown and cannot be chosen.
  bool enabled = true;
  bool isDestructive = false;
  // The menu's title row (a person's avatar and name); it can be chosen.
  bool isHeader = false;
  // The header's avatar.
  std::optional<std::string> avatarUrl;
};

// A menu over the element the user tapped, with icons and disabled entries.
struct AnchoredMenu {
  std::vector<MenuEntry> entries;
  MenuAnchor anchor;
  // Loads the header's avatar.
  std::shared_ptr<matrix::Client> client;
};

// A snack bar at the bottom of the page's window, replacing the one shown:
// a text, an action, a close button when asked. It goes after `duration`
// unless it persists until it is closed or its action is taken.
struct SnackBar {
  std::string text;
  std::optional<std::string> actionLabel;
  bool showCloseIcon = false;
  std::chrono::milliseconds duration{4000};
  bool persist = false;
  // In the error-container colours.
  bool errorColors = false;
};

enum class SnackBarClosed { action, dismissed, timedOut, replaced };

// Work behind the loading dialog, its value kept aside by the caller.
struct LoadingWork {
  std::function<async::Future<void>(ProgressSink)> run;
  bool delay = true;
};

// Files the picker offers: those of any of the MIME types (which may end in
// "/*") or glob patterns. A question without filters offers every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> mimeTypes;
  std::vector<std::string> patterns;
};

struct FilePickQuestion {
  std::string title;
  std::vector<FileFilter> filters;
  bool allowMultiple = false;
};

// A file the user picked; its bytes are read when asked for.
struct PickedFile {
  std::filesystem::path path;
  std::string name() const { return path.filename().string(); }
  async::Future<matrix::Bytes> readBytes() const;
};

// Where to save: the user picks a folder and a name, `suggestedName` first.
struct SaveQuestion {
  std::string title;
  std::string suggestedName;
  std::optional<std::filesystem::path> folder;
};

class PageDialogs {
 public:
  virtual ~PageDialogs();

  // Nothing: dismissed without a button (or the page closed).
  virtual async::Future<std::optional<OkCancelResult>> alert(AlertQuestion question) = 0;
  virtual async::Future<std::optional<OkCancelResult>> confirm(ConfirmQuestion question) = 0;
  virtual async::Future<std::optional<std::string>> askText(TextQuestion question) = 0;
  virtual async::Future<std::optional<std::size_t>> chooseIndex(ChoiceList list) = 0;
  // The work's outcome once the user has seen it (an error after Close).
  virtual async::Future<LoadingResult<void>> loading(LoadingWork work) = 0;
  // The index of the chosen entry; nothing when dismissed. Without a menu
  // of its own, the enabled entries as a choice.
  virtual async::Future<std::optional<std::size_t>> chooseFromMenu(AnchoredMenu menu);
  // The files picked, in order; none when the picker was cancelled.
  virtual async::Future<std::vector<PickedFile>> pickFiles(FilePickQuestion question) = 0;
  // The path chosen (the user confirmed replacing a file there); nothing
  // when cancelled. Nothing is written: the caller saves there.
  virtual async::Future<std::optional<std::filesystem::path>> chooseSavePath(SaveQuestion question) = 0;
  // How the snack bar went; without a window of its own, it is logged and
  // has timed out at once.
  virtual async::Future<SnackBarClosed> showSnackBar(SnackBar bar);

  // The chosen entry's value; nothing for the cancel row or a dismissal.
  template <class T>
  async::Future<std::optional<T>> choose(ChoiceQuestion<T> question);
  // The work behind the loading dialog; its error never escapes.
  template <class T>
  async::Future<LoadingResult<T>> load(FutureLoadingDialog<T> work);
};

namespace detail {
template <class T>
async::Future<void> keepValue(async::Future<T> work, std::shared_ptr<std::optional<T>> slot) {
  slot->emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
async::Future<std::optional<T>> PageDialogs::choose(ChoiceQuestion<T> question) {
  ChoiceList list{.title = question.title, .message = question.message, .cancelLabel = question.cancelLabel};
  for (const auto& choice : question.choices) list.entries.push_back({choice.label, choice.icon, choice.isDestructive});
  auto index = co_await chooseIndex(std::move(list));
  if (!index || *index >= question.choices.size()) co_return std::nullopt;
  co_return std::move(question.choices[*index].value);
}

template <class T>
async::Future<LoadingResult<T>> PageDialogs::load(FutureLoadingDialog<T> work) {
  const bool delay = work.delay;
  auto start = [work = std::move(work)](ProgressSink sink) {
    return work.futureWithProgress ? work.futureWithProgress(std::move(sink)) : work.future();
  };
  if constexpr (std::is_void_v<T>) {
    co_return co_await loading({.run = std::move(start), .delay = delay});
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    auto outcome = co_await loading(
        {.run = [start = std::move(start), slot](ProgressSink sink) { return detail::keepValue(start(sink), slot); },
         .delay = delay});
    if (outcome.isError()) co_return LoadingResult<T>::error(outcome.error(), outcome.stackTrace());
    co_return LoadingResult<T>::value(std::move(**slot));
  }
}

}  // namespace tandrel::app
