/*
 * Shows a page controller's questions as dialogs, menus, snack bars and file choosers, and hands
 * each answer back as a future. Every question method of WidgetPageDialogs first asks its handle
 * for the page's widget; null means the page is gone, and the method then completes without
 * touching a widget. The PageDialogs base supplies fallbacks: a menu becomes a plain choice
 * through chooseIndex, and a snack bar becomes a log line. Menus carry an optional anchor, a
 * handle made by anchorFor, which is resolved only when the menu opens.
 */
#include "app/widgets/widget_page_dialogs.hpp"

#include "app/utils/private_files.hpp"
#include "app/widgets/adaptive_dialogs/show_anchored_menu.hpp"
#include "app/widgets/adaptive_dialogs/show_modal_action_popup.hpp"
#include "app/widgets/adaptive_dialogs/show_ok_cancel_alert_dialog.hpp"
#include "app/widgets/adaptive_dialogs/show_text_input_dialog.hpp"
#include "app/widgets/app_lock_pause.hpp"
#include "app/widgets/file_chooser.hpp"
#include "app/widgets/future_loading_dialog.hpp"
#include "matrix/src/utils/async/background.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {

namespace {

// An already completed future without a value. The question methods are not coroutines, so they
// can return it exactly where they would otherwise return the dialog's future.
template <class T>
async::Future<std::optional<T>> nothing() {
  return async::Future<std::optional<T>>::value(std::nullopt);
}

// Work whose page is gone: its outcome without a dialog.
async::Future<LoadingResult<void>> runWithoutDialog(LoadingWork work) {
  // The work is a by-value parameter, so the coroutine frame keeps its callable alive while the
  // await is suspended. An exception thrown by the call itself or delivered by its future ends in
  // the result, so the caller handles one kind of failure, with or without a dialog.
  try {
    // The work expects a progress listener, so it gets one that drops each report.
    co_await work.run([](std::optional<double>) {});
    co_return LoadingResult<void>::value({});
  } catch (...) {
    co_return LoadingResult<void>::error(std::current_exception());
  }
}

}  // namespace

PageDialogs::~PageDialogs() = default;

// Disabled entries are left out of the question, so positions in the shortened list differ from
// those in the menu; indices maps them back. With entries 0, 1 and 2 of which 1 is disabled,
// indices is {0, 2}, and an answer of 1 returns 2.
async::Future<std::optional<std::size_t>> PageDialogs::chooseFromMenu(AnchoredMenu menu) {
  ChoiceList list;
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < menu.entries.size(); ++i) {
    auto& entry = menu.entries[i];
    if (!entry.enabled) continue;
    // Moves the label and icon out of the menu, which this coroutine owns; the entry must not be
    // read for them afterwards.
    list.entries.push_back({std::move(entry.label), std::move(entry.icon), entry.isDestructive});
    indices.push_back(i);
  }
  auto chosen = co_await chooseIndex(std::move(list));
  // Besides a missing answer this rejects a position past the list, since chooseIndex is virtual
  // and indices is read unchecked below.
  if (!chosen || *chosen >= indices.size()) co_return std::nullopt;
  co_return indices[*chosen];
}

async::Future<matrix::Bytes> PickedFile::readBytes() const {
  // The closure holds its own copy of the path, so the PickedFile may be destroyed before the read
  // runs.
  return async::runInBackground([path = path] { return readFileBytes(path); });
}

// The fallback without a place to show the bar: the text goes to the log and the future is
// complete at once, with the reason of a bar that ran out of time.
async::Future<SnackBarClosed> PageDialogs::showSnackBar(SnackBar bar) {
  matrix::Logs::instance().i("Snack bar: " + bar.text);
  return async::Future<SnackBarClosed>::value(SnackBarClosed::timedOut);
}

WidgetPageDialogs::WidgetPageDialogs(Gtk::Widget& context)
    : context_(std::make_unique<detail::WidgetHandle>(context)) {}

// Defined here because the header only forward-declares WidgetHandle, and unique_ptr needs the
// complete type to delete it.
WidgetPageDialogs::~WidgetPageDialogs() = default;

async::Future<std::optional<OkCancelResult>> WidgetPageDialogs::alert(AlertQuestion question) {
  auto* context = context_->get();
  if (!context) return nothing<OkCancelResult>();
  return showOkAlertDialog(*context, {.title = std::move(question.title),
                                      .message = std::move(question.message),
                                      .okLabel = std::move(question.okLabel)});
}

async::Future<std::optional<OkCancelResult>> WidgetPageDialogs::confirm(ConfirmQuestion question) {
  auto* context = context_->get();
  if (!context) return nothing<OkCancelResult>();
  return showOkCancelAlertDialog(*context, {.title = std::move(question.title),
                                            .message = std::move(question.message),
                                            .okLabel = std::move(question.okLabel),
                                            .cancelLabel = std::move(question.cancelLabel),
                                            .isDestructive = question.isDestructive});
}

async::Future<std::optional<std::string>> WidgetPageDialogs::askText(TextQuestion question) {
  auto* context = context_->get();
  if (!context) return nothing<std::string>();
  return showTextInputDialog(*context, {.title = std::move(question.title),
                                        .message = std::move(question.message),
                                        .okLabel = std::move(question.okLabel),
                                        .cancelLabel = std::move(question.cancelLabel),
                                        .hintText = std::move(question.hintText),
                                        .initialText = std::move(question.initialText),
                                        .prefixText = std::move(question.prefixText),
                                        .suffixText = std::move(question.suffixText),
                                        .minLines = question.minLines,
                                        .maxLines = question.maxLines,
                                        .maxLength = question.maxLength,
                                        .obscureText = question.obscureText,
                                        .isDestructive = question.isDestructive,
                                        .validator = std::move(question.validator)});
}

async::Future<std::optional<std::size_t>> WidgetPageDialogs::chooseIndex(ChoiceList list) {
  auto* context = context_->get();
  if (!context) return nothing<std::size_t>();
  ModalActionPopup<std::size_t> popup{
      .title = std::move(list.title), .message = std::move(list.message), .cancelLabel = std::move(list.cancelLabel)};
  // Each action carries its position in the list as its value, so the popup's answer is already
  // the index to return. No entry may be skipped here without breaking that.
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    auto& entry = list.entries[i];
    popup.actions.push_back({std::move(entry.label), i, std::move(entry.icon), entry.isDestructive});
  }
  return showModalActionPopup(*context, std::move(popup));
}

// The anchor shares ownership of a handle, not of the widget, so a widget destroyed before the
// menu opens is noticed there.
MenuAnchor WidgetPageDialogs::anchorFor(Gtk::Widget& tapped) {
  return MenuAnchor(std::make_shared<detail::WidgetHandle>(tapped));
}

async::Future<std::optional<std::size_t>> WidgetPageDialogs::chooseFromMenu(AnchoredMenu menu) {
  // The cast is unchecked: an anchor given to this class has to hold a WidgetHandle, as those from
  // anchorFor do. A menu without an anchor yields null here.
  const auto* handle = static_cast<const detail::WidgetHandle*>(menu.anchor.value().get());
  auto* tapped = handle ? handle->get() : nullptr;
  // The tapped widget comes first, then the page. Only when both are gone does the menu go
  // unanswered.
  auto* context = tapped ? tapped : context_->get();
  if (!context) return nothing<std::size_t>();
  // The menu is passed on whole, disabled entries included, unlike in the base version.
  return showAnchoredMenu(*context, std::move(menu));
}

async::Future<SnackBarClosed> WidgetPageDialogs::showSnackBar(SnackBar bar) {
  auto* context = context_->get();
  auto* host = context ? SnackBarHost::of(*context) : nullptr;
  // Covers both a page that is gone and one for which no host is found.
  if (!host) return PageDialogs::showSnackBar(std::move(bar));
  async::Completer<SnackBarClosed> closed;
  auto future = closed.future();
  // The callback keeps a copy of the completer, which completes the future taken above after this
  // method has returned. The check lets the first reason stand if the callback runs again.
  host->show(std::move(bar), [closed](SnackBarClosed reason) mutable {
    if (!closed.isCompleted()) closed.complete(reason);
  });
  return future;
}

async::Future<LoadingResult<void>> WidgetPageDialogs::loading(LoadingWork work) {
  auto* context = context_->get();
  // Unlike a question, the work still has to happen when the page is gone. Its delay is not used
  // then.
  if (!context) return runWithoutDialog(std::move(work));
  return showFutureLoadingDialog<void>(*context, {.futureWithProgress = std::move(work.run), .delay = work.delay});
}

}  // namespace tandrel::app

namespace tandrel::app {

namespace {
// Wraps each chosen path in a PickedFile, in the chooser's order; an empty choice stays an empty
// list.
async::Future<std::vector<PickedFile>> picked(async::Future<std::vector<std::filesystem::path>> chosen) {
  std::vector<PickedFile> files;
  for (auto& path : co_await std::move(chosen)) files.push_back({std::move(path)});
  co_return files;
}
}  // namespace

async::Future<std::vector<PickedFile>> WidgetPageDialogs::pickFiles(FilePickQuestion question) {
  auto* context = context_->get();
  if (!context) return async::Future<std::vector<PickedFile>>::value({});
  // The pause is tied to the converted future, so it spans the chooser and the wrapping of its
  // paths. A gone page gives an empty list above, as this answer has no optional to leave unset.
  return pauseAppLockWhile(*context, picked(showFileChooser(*context, std::move(question))));
}

async::Future<std::optional<std::filesystem::path>> WidgetPageDialogs::chooseSavePath(SaveQuestion question) {
  auto* context = context_->get();
  if (!context) return nothing<std::filesystem::path>();
  return pauseAppLockWhile(*context, showSaveChooser(*context, std::move(question)));
}

}  // namespace tandrel::app
