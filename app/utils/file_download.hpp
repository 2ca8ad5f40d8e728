#pragma once

// The attachment of one event, downloaded on demand into the downloads
// folder, opened with the desktop's application or saved elsewhere:
//
//   auto download = FileDownload::of(event);
//   download->checkCache();                 // found from an earlier run?
//   auto changed = download->signal_changed().connect([&] { redraw(download->progress()); });
//   co_await download->save(dialogs, *l10n);
//
// A download streams to "<name>.part" beside its target and renames it once
// whole, so a target file is always a finished one. Every start and every
// cancel makes a new run; what a stopped run would still have done is
// dropped.

#include <sigc++/signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "l10n/l10n.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace Gtk {
class Widget;
}

namespace tandrel::app {

class PageDialogs;

enum class DownloadState { idle, running, done, failed };

class FileDownload : public std::enable_shared_from_this<FileDownload> {
 public:
  // Listeners hear about progress at most this often.
  static constexpr std::chrono::milliseconds kProgressInterval{100};

  // The one download of the event's id, made on first use; never removed.
  static std::shared_ptr<FileDownload> of(const matrix::Event& event);
  // The downloads in progress.
  static std::vector<std::shared_ptr<FileDownload>> running();

  // <application data folder>/net.vemko.tandrelchat/downloads, unless set.
  static std::filesystem::path downloadsFolder();
  // Where downloads go from now on (tests); none restores the default.
  static void setDownloadsFolder(std::optional<std::filesystem::path> folder);

  explicit FileDownload(matrix::Event event);
  ~FileDownload();
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

  // Emitted from the main loop once after one or more changes.
  sigc::signal<void()>& signal_changed() { return changed_; }

  const matrix::Event& event() const { return event_; }
  DownloadState state() const { return state_; }
  std::int64_t received() const { return received_; }
  std::optional<std::int64_t> size() const { return size_; }
  // received / size within 0..1; nothing without a size.
  std::optional<double> progress() const;
  const std::optional<std::filesystem::path>& finishedFile() const { return finished_; }

  // The content's "filename", else the body, as a file name.
  std::string fileName() const;
  // The info's "mimetype", else one guessed from fileName, else
  // "application/octet-stream".
  std::string mimeType() const;
  // downloads folder / the event id as a folder name / fileName
  std::filesystem::path targetFile() const;
  std::filesystem::path partialFile() const;

  // Idle only: a target file from an earlier run makes the download done.
  void checkCache();
  // Begins a run, or joins the one in progress.
  async::Future<void> start();
  // Done with a file on disk, downloading (again) when needed; throws
  // "The download did not finish" otherwise.
  async::Future<void> ensure();
  // Stops the run: its partial file goes, the state is idle.
  void cancel();

  // Opens the downloaded file with the desktop's application; a failure is
  // logged and shown to the user.
  async::Future<void> open(Gtk::Widget& context);
  // Downloads when needed, asks where to save (the file name suggested) and
  // copies the file there, never executable. The path saved to; nothing
  // when the user cancelled.
  async::Future<std::optional<std::filesystem::path>> save(PageDialogs& dialogs, const l10n::L10n& l10n);

  // A snack bar shown for a time; nothing hides the one shown.
  using SnackBar = std::function<void(std::optional<std::string> text, std::chrono::milliseconds duration)>;
  // Saves each event's file in turn, going on past failures, with a snack
  // bar while it works and one that tells how it went.
  static async::Future<void> saveAll(PageDialogs& dialogs, std::shared_ptr<const l10n::L10n> l10n,
                                     std::vector<matrix::Event> events, SnackBar snackBar);

 private:
  async::Future<void> run(int number);
  async::Future<void> streamToPart(matrix::Uri url);
  bool isCurrent(int number) const { return number == runNumber_; }
  void finishRun();
  void notifyChanged();
  static int emitChanged(void* self);

  matrix::Event event_;
  DownloadState state_ = DownloadState::idle;
  std::int64_t received_ = 0;
  std::optional<std::int64_t> size_;
  std::optional<std::filesystem::path> finished_;
  std::optional<async::SharedFuture<void>> current_;
  int runNumber_ = 0;
  async::TimePoint lastProgress_;
  sigc::signal<void()> changed_;
  unsigned idleSource_ = 0;
  // The current run's work; ending it stops the run at its next co_await.
  std::unique_ptr<async::CancellationScope> scope_;
};

}  // namespace tandrel::app
