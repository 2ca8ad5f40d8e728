#pragma once

// Answers the questions a controller asks, in the order they come, from a
// script written before the controller runs:
//
//   auto dialogs = std::make_shared<ScriptedDialogs>();
//   dialogs->pressOk().enterText({"bob", "bob@example.org"}).waitForLoading();
//   dialogs->pickFiles({photo}).saveHere(dir / "saved.txt").pressCancel();
//   controller.setDialogs(dialogs);
//
// Every question is recorded (asked()). A question the script does not
// expect, or one of another kind than the next step answers, fails the test
// and is answered with nothing; so does a script left unfinished when the
// fake ends. Header only: it is test support for the app's own interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/widgets/page_dialogs.hpp"

namespace tandrel::testing {

class ScriptedDialogs : public app::PageDialogs {
 public:
  enum class Kind { alert, confirm, text, choice, loading, menu, files, save, snackBar };

  struct Asked {
    Kind kind;
    std::string title;
    std::optional<std::string> message;
    bool isDestructive = false;
    // A choice question's labels, in order.
    std::vector<std::string> choices;
    // The refusals a text question showed, one per refused text.
    std::vector<std::string> refusals;
    // The progress values loading work reported.
    std::vector<std::optional<double>> progress;
    // A menu's entries that could be chosen, beside `choices`.
    std::vector<bool> enabled;
    // A file question: the filters offered, by name, and whether several
    // files may be picked; a save question: the name suggested.
    std::vector<std::string> filters;
    bool allowMultiple = false;
    std::string suggestedName;
    // A snack bar as it was asked for (its text is the title).
    std::optional<app::SnackBar> snackBar;
    // Loading work that ended in an error.
    bool failed = false;
  };

  ~ScriptedDialogs() override {
    for (const auto& step : steps_) ADD_FAILURE() << "The controller never asked what the script answers: " << step.what;
  }

  // A notice or a confirmation: OK.
  ScriptedDialogs& pressOk() { return step("press OK", {Kind::alert, Kind::confirm}, [](Answer& a) { a.ok = app::OkCancelResult::ok; }); }
  // A confirmation: Cancel. A text or a choice: Cancel (nothing).
  // A file picker or a save chooser: cancelled (no file, no path).
  ScriptedDialogs& pressCancel() {
    return step("press Cancel", {Kind::confirm, Kind::text, Kind::choice, Kind::files, Kind::save},
                [](Answer& a) { a.ok = app::OkCancelResult::cancel; });
  }
  // Any question: dismissed without a button (Escape).
  ScriptedDialogs& dismiss() {
    return step("dismiss", {Kind::alert, Kind::confirm, Kind::text, Kind::choice, Kind::menu},
                [](Answer& a) { a.dismiss = true; });
  }
  // A text question: each text typed and OK pressed, until one is accepted.
  // The last must be accepted.
  ScriptedDialogs& enterText(std::vector<std::string> texts) {
    return step("enter text", {Kind::text}, [texts = std::move(texts)](Answer& a) { a.texts = texts; });
  }
  // A choice question: the entry with this label.
  ScriptedDialogs& pick(std::string label) {
    return step("pick " + label, {Kind::choice}, [label = std::move(label)](Answer& a) { a.label = label; });
  }
  // A menu: the entry with this label. Choosing a disabled entry fails the
  // test and answers nothing.
  ScriptedDialogs& pickFromMenu(std::string label) {
    return step("pick " + label + " from the menu", {Kind::menu}, [label = std::move(label)](Answer& a) { a.label = label; });
  }
  // A file picker: these files picked. Several only where the question
  // allows them.
  ScriptedDialogs& pickFiles(std::vector<std::filesystem::path> paths) {
    return step("pick these files", {Kind::files}, [paths = std::move(paths)](Answer& a) { a.paths = paths; });
  }
  // A save chooser: this path chosen.
  ScriptedDialogs& saveHere(std::filesystem::path path) {
    return step("save here", {Kind::save}, [path = std::move(path)](Answer& a) { a.paths = {path}; });
  }
  // A snack bar: its action taken, closed with its close button, or gone
  // by itself.
  ScriptedDialogs& takeSnackBarAction() {
    return step("take the snack bar's action", {Kind::snackBar}, [](Answer& a) { a.snackBar = app::SnackBarClosed::action; });
  }
  ScriptedDialogs& closeSnackBar() {
    return step("close the snack bar", {Kind::snackBar}, [](Answer& a) { a.snackBar = app::SnackBarClosed::dismissed; });
  }
  ScriptedDialogs& letSnackBarGo() {
    return step("let the snack bar go", {Kind::snackBar}, [](Answer& a) { a.snackBar = app::SnackBarClosed::timedOut; });
  }
  // Loading work: waits for it; an error is closed with Close.
  ScriptedDialogs& waitForLoading() { return step("wait for loading", {Kind::loading}, [](Answer&) {}); }
  // Any question: left open until closeOpen() or until the asker drops it.
  ScriptedDialogs& leaveOpen() {
    return step("leave open", {Kind::alert, Kind::confirm, Kind::text, Kind::choice, Kind::menu},
                [](Answer& a) { a.leaveOpen = true; });
  }

  const std::vector<Asked>& asked() const { return asked_; }
  // Steps the controller has not reached yet.
  bool hasPendingSteps() const { return !steps_.empty(); }
  // Loading work is running.
  bool isLoading() const { return loadsRunning_ > 0; }
  // The last loading work ended in an error.
  bool lastLoadingFailed() const {
    for (auto at = asked_.rbegin(); at != asked_.rend(); ++at) {
      if (at->kind == Kind::loading) return at->failed;
    }
    return false;
  }
  // A question left open is still waiting for its answer.
  bool hasOpenQuestion() const { return closeOpen_ != nullptr && !openDropped_; }
  // The asker dropped a question left open (its page closed).
  bool openQuestionDropped() const { return openDropped_; }
  // Dismisses the question left open.
  void closeOpen() {
    if (auto close = std::exchange(closeOpen_, nullptr)) close();
  }

  async::Future<std::optional<app::OkCancelResult>> alert(app::AlertQuestion q) override {
    return answer<app::OkCancelResult>({.kind = Kind::alert, .title = q.title, .message = q.message}, [](Answer& a, Asked&) { return a.ok; });
  }
  async::Future<std::optional<app::OkCancelResult>> confirm(app::ConfirmQuestion q) override {
    return answer<app::OkCancelResult>(
        {.kind = Kind::confirm, .title = q.title, .message = q.message, .isDestructive = q.isDestructive},
                                       [](Answer& a, Asked&) { return a.ok; });
  }
  async::Future<std::optional<std::string>> askText(app::TextQuestion q) override {
    return answer<std::string>(
        {.kind = Kind::text, .title = q.title, .message = q.message, .isDestructive = q.isDestructive},
        [validator = q.validator](Answer& a, Asked& asked) -> std::optional<std::string> {
          for (const auto& text : a.texts) {
            auto refusal = validator ? validator(text) : std::nullopt;
            if (!refusal) return text;
            asked.refusals.push_back(*refusal);
          }
          if (!a.texts.empty()) ADD_FAILURE() << "The last scripted text was refused too";
          return std::nullopt;
        });
  }
  async::Future<std::optional<std::size_t>> chooseIndex(app::ChoiceList list) override {
    Asked asked{.kind = Kind::choice, .title = list.title.value_or(""), .message = list.message};
    for (const auto& entry : list.entries) asked.choices.push_back(entry.label);
    return answer<std::size_t>(std::move(asked), [](Answer& a, Asked& asked) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < asked.choices.size(); ++i) {
        if (a.label && asked.choices[i] == *a.label) return i;
      }
      if (a.label) ADD_FAILURE() << "No choice is labelled " << *a.label;
      return std::nullopt;
    });
  }
  async::Future<std::optional<std::size_t>> chooseFromMenu(app::AnchoredMenu menu) override {
    Asked asked{.kind = Kind::menu};
    for (const auto& entry : menu.entries) {
      asked.choices.push_back(entry.label);
      asked.enabled.push_back(entry.enabled);
    }
    return answer<std::size_t>(std::move(asked), [](Answer& a, Asked& asked) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < asked.choices.size(); ++i) {
        if (!a.label || asked.choices[i] != *a.label) continue;
        if (asked.enabled[i]) return i;
        ADD_FAILURE() << "The menu entry " << *a.label << " is disabled";
        return std::nullopt;
      }
      if (a.label) ADD_FAILURE() << "No menu entry is labelled " << *a.label;
      return std::nullopt;
    });
  }
  async::Future<std::vector<app::PickedFile>> pickFiles(app::FilePickQuestion q) override {
    Asked asked{.kind = Kind::files, .title = q.title, .allowMultiple = q.allowMultiple};
    for (const auto& filter : q.filters) asked.filters.push_back(filter.name);
    asked_.push_back(std::move(asked));
    std::vector<app::PickedFile> files;
    auto given = takeStep(Kind::files);
    if (!given) return async::Future<std::vector<app::PickedFile>>::value({});
    if (given->paths.size() > 1 && !q.allowMultiple) ADD_FAILURE() << "Several files picked where one is asked for";
    for (const auto& path : given->paths) files.push_back({path});
    return async::Future<std::vector<app::PickedFile>>::value(std::move(files));
  }
  async::Future<std::optional<std::filesystem::path>> chooseSavePath(app::SaveQuestion q) override {
    return answer<std::filesystem::path>({.kind = Kind::save, .title = q.title, .suggestedName = q.suggestedName},
                                         [](Answer& a, Asked&) -> std::optional<std::filesystem::path> {
                                           if (a.paths.empty()) return std::nullopt;
                                           return a.paths.front();
                                         });
  }
  async::Future<app::SnackBarClosed> showSnackBar(app::SnackBar bar) override {
    asked_.push_back({.kind = Kind::snackBar, .title = bar.text, .snackBar = bar});
    auto given = takeStep(Kind::snackBar);
    return async::Future<app::SnackBarClosed>::value(given ? given->snackBar : app::SnackBarClosed::dismissed);
  }
  async::Future<app::LoadingResult<void>> loading(app::LoadingWork work) override {
    const auto index = asked_.size();
    asked_.push_back({.kind = Kind::loading});
    if (!takeStep(Kind::loading)) {
      co_return app::LoadingResult<void>::error(std::make_exception_ptr(std::logic_error("Unexpected loading work")));
    }
    auto self = this;
    ++loadsRunning_;
    struct Done {
      int& running;
      ~Done() { --running; }
    } done{loadsRunning_};
    app::ProgressSink sink = [self, index](std::optional<double> value) { self->asked_[index].progress.push_back(value); };
    try {
      co_await work.run(std::move(sink));
      co_return app::LoadingResult<void>::value({});
    } catch (...) {
      self->asked_[index].failed = true;
      co_return app::LoadingResult<void>::error(std::current_exception());
    }
  }

 private:
  struct Answer {
    std::optional<app::OkCancelResult> ok;
    bool dismiss = false;
    bool leaveOpen = false;
    std::vector<std::string> texts;
    std::optional<std::string> label;
    std::vector<std::filesystem::path> paths;
    app::SnackBarClosed snackBar = app::SnackBarClosed::timedOut;
  };
  struct Step {
    std::string what;
    std::vector<Kind> fits;
    std::function<void(Answer&)> fill;
  };

  ScriptedDialogs& step(std::string what, std::vector<Kind> fits, std::function<void(Answer&)> fill) {
    steps_.push_back({std::move(what), std::move(fits), std::move(fill)});
    return *this;
  }

  static const char* name(Kind kind) {
    switch (kind) {
      case Kind::alert: return "a notice";
      case Kind::confirm: return "a confirmation";
      case Kind::text: return "a text";
      case Kind::choice: return "a choice";
      case Kind::loading: return "loading work";
      case Kind::menu: return "a menu";
      case Kind::files: return "for files";
      case Kind::save: return "where to save";
      case Kind::snackBar: return "a snack bar";
    }
    return "?";
  }

  // The next step's answer, when it fits a question of this kind.
  std::optional<Answer> takeStep(Kind kind) {
    if (steps_.empty()) {
      ADD_FAILURE() << "The controller asked " << name(kind) << " (" << asked_.back().title
                    << ") that the script does not expect";
      return std::nullopt;
    }
    auto step = std::move(steps_.front());
    steps_.pop_front();
    if (std::find(step.fits.begin(), step.fits.end(), kind) == step.fits.end()) {
      ADD_FAILURE() << "The controller asked " << name(kind) << " (" << asked_.back().title
                    << ") where the script says: " << step.what;
      return std::nullopt;
    }
    Answer answer;
    step.fill(answer);
    return answer;
  }

  template <class R>
  async::Future<std::optional<R>> answer(Asked asked, std::function<std::optional<R>(Answer&, Asked&)> decide) {
    asked_.push_back(std::move(asked));
    auto given = takeStep(asked_.back().kind);
    if (!given || given->dismiss) return async::Future<std::optional<R>>::value(std::nullopt);
    if (given->leaveOpen) {
      async::Completer<std::optional<R>> completer;
      auto future = completer.future();
      openDropped_ = false;
      completer.onDropped([this] { openDropped_ = true; });
      closeOpen_ = [completer] {
        if (!completer.isCompleted()) completer.complete(std::nullopt);
      };
      return future;
    }
    return async::Future<std::optional<R>>::value(decide(*given, asked_.back()));
  }

  std::deque<Step> steps_;
  std::vector<Asked> asked_;
  std::function<void()> closeOpen_;
  int loadsRunning_ = 0;
  bool openDropped_ = false;
};

}  // namespace tandrel::testing
