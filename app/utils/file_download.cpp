/*
 * Downloads an event's attachment into a folder of its own, then opens it or copies it to where
 * the user wants it. Callers share one object per event id through of(); open() and save() both go
 * through ensure(), which starts a run or joins the current one. A run either lets the event
 * deliver a small file or streams the body to a ".part" file that finishPart turns into the target
 * on a worker. Runs are numbered, and one that is no longer current leaves the state alone.
 * Listeners hear of changes from an idle callback, not from inside the call that made them.
 */
#include "app/utils/file_download.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/utils/localized_exception_extension.hpp"
#include "app/utils/private_files.hpp"
#include "app/widgets/future_loading_dialog.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/utils/encrypted_file.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/background.hpp"
#include "matrix/src/utils/matrix_file.hpp"
#include "matrix/src/utils/uri_extension.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;

std::map<std::string, std::shared_ptr<FileDownload>>& registry() {
  static std::map<std::string, std::shared_ptr<FileDownload>> downloads;
  return downloads;
}

// Filled by start() and emptied by finishRun() and cancel(). The shared pointer keeps a download
// alive while its run is going. There is no lock, so worker jobs must stay away from it.
std::map<std::string, std::shared_ptr<FileDownload>>& runningTable() {
  static std::map<std::string, std::shared_ptr<FileDownload>> downloads;
  return downloads;
}

std::optional<std::filesystem::path>& folderSetting() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

// The default argument reads errno at the call, so call this right after the failing function,
// before something else changes errno.
[[noreturn]] void throwErrno(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

using Descriptor = FileDescriptor;

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t written = 0; written < size;) {
    // write() may take less than it is given: if 6 of 10 bytes go out, the next round sends the
    // remaining 4 from offset 6. A call interrupted by a signal is repeated.
    const auto n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Unable to write the download");
    }
    written += static_cast<std::size_t>(n);
  }
}

// A missing key, a value that is not a string and a parent that is not an object all read as
// absent, so malformed event content does not throw here.
std::optional<std::string> textAt(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The keys of an encrypted attachment's "file" object.
matrix::EncryptedFile attachmentKeys(const matrix::Event& event) {
  const auto file = event.content.value("file", json::object());
  const auto key = file.value("key", json::object());
  const auto keyOps = key.find("key_ops");
  if (keyOps == key.end() || !keyOps->is_array() ||
      std::find(keyOps->begin(), keyOps->end(), "decrypt") == keyOps->end()) {
    throw std::runtime_error("Missing 'decrypt' in 'key_ops'.");
  }
  auto k = textAt(key, "k");
  auto iv = textAt(file, "iv");
  auto sha256 = textAt(file.value("hashes", json::object()), "sha256");
  if (!k || !iv || !sha256) throw std::runtime_error("No encrypted file info found");
  // The first member stays empty because the ciphertext is read from the ".part" file, not from
  // memory.
  return {{}, std::move(*k), std::move(*iv), std::move(*sha256)};
}

// Runs on a worker: the whole partial file becomes the target, decrypted
// first when `keys` are given.
void finishPart(const std::filesystem::path& part, const std::filesystem::path& target,
                std::optional<matrix::EncryptedFile> keys) {
  // Names below are resolved against this one descriptor, so the steps act on the same folder even
  // if its path changes meanwhile.
  Descriptor folder(openPrivateFolder(target.parent_path()));
  const auto partName = part.filename().string();
  const auto targetName = target.filename().string();
  if (!keys) {
    if (renameat(folder.get(), partName.c_str(), folder.get(), targetName.c_str()) != 0) {
      throwErrno("Unable to keep the download");
    }
    return;
  }
  // Decrypted bytes go to a ".tmp" name first and take the target's name only once complete and
  // flushed. checkCache() accepts a regular file under the target name as a finished download, so
  // a half-written one must never appear there.
  const auto temporaryName = targetName + ".tmp";
  Descriptor source(openat(folder.get(), partName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) throwErrno("Unable to read the download");
  Descriptor temporary(createFileIn(folder.get(), temporaryName));
  bool decrypted = false;
  try {
    decrypted = matrix::decryptFileBetween(*keys, source.get(), temporary.get());
    if (decrypted && fsync(temporary.get()) != 0) throwErrno("Unable to flush the download");
  } catch (...) {
    unlinkat(folder.get(), temporaryName.c_str(), 0);
    throw;
  }
  temporary.close();
  if (!decrypted) {
    unlinkat(folder.get(), temporaryName.c_str(), 0);
    throw std::runtime_error("Unable to decrypt file");
  }
  if (renameat(folder.get(), temporaryName.c_str(), folder.get(), targetName.c_str()) != 0) {
    throwErrno("Unable to keep the download");
  }
  unlinkat(folder.get(), partName.c_str(), 0);
}

void removePart(const std::filesystem::path& part) {
  // A file that does not exist is normal here: a small attachment may have come from a cache
  // without streaming anything.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
    matrix::Logs::instance().d("Unable to remove the unfinished download", std::system_category().message(errno));
  }
}

}  // namespace

std::shared_ptr<FileDownload> FileDownload::of(const matrix::Event& event) {
  // operator[] leaves an empty slot for a new id, filled on the spot. Later calls get the same
  // object, which keeps the event of the first call.
  auto& slot = registry()[event.eventId];
  if (!slot) slot = std::make_shared<FileDownload>(event);
  return slot;
}

std::vector<std::shared_ptr<FileDownload>> FileDownload::running() {
  std::vector<std::shared_ptr<FileDownload>> downloads;
  // Returned as a copy, so a caller can cancel downloads while walking the list.
  for (const auto& [id, download] : runningTable()) downloads.push_back(download);
  return downloads;
}

std::filesystem::path FileDownload::downloadsFolder() {
  if (const auto& folder = folderSetting()) return *folder;
  static const auto folder = std::filesystem::path(g_get_user_data_dir()) / "net.vemko.tandrelchat" / "downloads";
  return folder;
}

void FileDownload::setDownloadsFolder(std::optional<std::filesystem::path> folder) {
  folderSetting() = std::move(folder);
}

FileDownload::FileDownload(matrix::Event event) : event_(std::move(event)) {}

FileDownload::~FileDownload() {
  // The queued callback holds a bare pointer to this object and would otherwise run on freed
  // memory.
  if (idleSource_) g_source_remove(idleSource_);
}

std::optional<double> FileDownload::progress() const {
  // An unknown or zero size gives no progress, which also avoids dividing by zero. The size is
  // only a declared one, so the ratio is clamped: 50 of 200 bytes gives 0.25, 300 of 200 gives
  // 1.0.
  if (!size_ || *size_ == 0) return std::nullopt;
  return std::clamp(static_cast<double>(received_) / static_cast<double>(*size_), 0.0, 1.0);
}

std::string FileDownload::fileName() const {
  return sanitizeFileName(textAt(event_.content, "filename").value_or(event_.body()));
}

std::string FileDownload::mimeType() const {
  if (auto type = textAt(event_.infoMap(), "mimetype"); type && !type->empty()) return *type;
  return matrix::lookupMimeType(fileName(), {}).value_or("application/octet-stream");
}

// A folder per event keeps equal file names from different events apart. Characters of the id
// other than ASCII letters, digits, "_" and "-" become "_", so "$abc:example.org" gives
// "_abc_example_org"; at most 80 characters are kept.
std::filesystem::path FileDownload::targetFile() const {
  std::string folder = event_.eventId;
  for (auto& c : folder) {
    if (!g_ascii_isalnum(c) && c != '_' && c != '-') c = '_';
  }
  return downloadsFolder() / folder.substr(0, 80) / fileName();
}

std::filesystem::path FileDownload::partialFile() const {
  auto path = targetFile();
  path += ".part";
  return path;
}

void FileDownload::checkCache() {
  if (state_ != DownloadState::idle) return;
  std::error_code error;
  const auto target = targetFile();
  const bool found = std::filesystem::is_regular_file(target, error);
  // A missing file can be reported through `error` too; it just means that nothing has been
  // downloaded yet.
  if (error && error != std::errc::no_such_file_or_directory) {
    matrix::Logs::instance().d("Unable to look for a downloaded file", error.message());
    return;
  }
  if (!found) return;
  finished_ = target;
  state_ = DownloadState::done;
  notifyChanged();
}

async::Future<void> FileDownload::start() {
  if (!current_) {
    const int number = ++runNumber_;
    state_ = DownloadState::running;
    received_ = 0;
    size_ = std::nullopt;
    const auto info = event_.infoMap();
    if (const auto size = info.find("size"); size != info.end() && size->is_number_integer()) {
      size_ = size->get<std::int64_t>();
    }
    // shared_from_this() needs the object to be owned by a shared_ptr, as of() makes it.
    runningTable()[event_.eventId] = shared_from_this();
    lastProgress_ = async::Clock::current()->now();
    // A scope of its own per run: a cancel stops this run and no other.
    scope_ = std::make_unique<async::CancellationScope>();
    current_ = scope_->run([this, number] { return run(number); }).share();
    notifyChanged();
  }
  // The run is passed as a parameter, not captured: the lambda object is gone after the return,
  // while the coroutine's frame keeps its parameters. A failed download does not throw here
  // either, because run() catches its errors, so waiters have to look at the state.
  return [](async::SharedFuture<void> run) -> async::Future<void> {
    try {
      co_await run;
    } catch (const async::CancelledException&) {
      // Cancelled: the state tells.
    }
  }(*current_);
}

async::Future<void> FileDownload::run(int number) {
  const auto target = targetFile();
  try {
    auto room = event_.room();
    if (!room) throw async::StateError("The room of event " + event_.eventId + " is gone");
    auto client = room->client().shared_from_this();
    const auto database = client->database();
    // Unsent echoes and files small enough for the media cache come through
    // the event, which serves them from its caches; the rest streams to the
    // disk and is never held whole.
    const bool small = size_ && database->supportsFileStoring() && *size_ <= database->maxFileSize();
    if (!matrix::isSent(event_.status) || small) {
      auto file = co_await event_.downloadAndDecryptAttachment(
          {.downloadCallback = [this](matrix::Uri url) -> async::Future<matrix::Bytes> {
            co_await streamToPart(std::move(url));
            co_return co_await async::runInBackground([part = partialFile()] { return readFileBytes(part); });
          }});
      co_await async::runInBackground(
          [target, file] { writeFileReplacing(target, file->bytes(), kPrivateFileMode); });
      // The callback above may have left a ".part" file behind, and the target has already been
      // written from memory.
      removePart(partialFile());
    } else {
      const auto mxc = event_.attachmentMxcUrl();
      if (!mxc) throw std::runtime_error("This event hasn't any attachment or thumbnail.");
      std::optional<matrix::EncryptedFile> keys;
      if (event_.isAttachmentEncrypted()) keys = attachmentKeys(event_);
      const auto url = matrix::mxcDownloadUri(mxc->toString(), client->homeserver,
                                              co_await client->authenticatedMediaSupported());
      co_await streamToPart(url);
      co_await async::runInBackground(
          [part = partialFile(), target, keys = std::move(keys)] { finishPart(part, target, keys); });
    }
    if (isCurrent(number)) {
      finished_ = target;
      state_ = DownloadState::done;
    }
  } catch (...) {
    // cancel() raises the run number before it stops the run. If run 1 is cancelled and started
    // again, the number goes to 2 and then 3, so the late ending of run 1 cannot mark run 3 as
    // failed or finished.
    if (isCurrent(number)) {
      matrix::Logs::instance().w("Unable to download file", matrix::describeException(std::current_exception()));
      state_ = DownloadState::failed;
    }
  }
  if (isCurrent(number)) finishRun();
}

async::Future<void> FileDownload::streamToPart(matrix::Uri url) {
  auto room = event_.room();
  if (!room) throw async::StateError("The room of event " + event_.eventId + " is gone");
  auto client = room->client().shared_from_this();
  matrix::HttpRequest request{"GET", url.toString(), {}, {}};
  if (client->bearerToken) request.headers.set("authorization", "Bearer " + *client->bearerToken);
  auto response = co_await client->httpClient->send(std::move(request));
  // Checked before the file is created, so an error page is never written as the attachment.
  if (response.statusCode > 399) {
    throw std::runtime_error("Download failed with status " + std::to_string(response.statusCode));
  }
  if (!size_ && response.contentLength) size_ = response.contentLength;

  const auto part = partialFile();
  Descriptor folder(openPrivateFolder(part.parent_path()));
  Descriptor file(createFileIn(folder.get(), part.filename().string()));
  // Each piece goes to the disk as it comes: the body is never in memory.
  while (auto chunk = co_await response.body->read()) {
    writeAll(file.get(), chunk->data(), chunk->size());
    received_ += static_cast<std::int64_t>(chunk->size());
    const auto now = async::Clock::current()->now();
    // Limits progress notices to one per interval; finishRun() sends a last one, so the end is not
    // missed.
    if (now - lastProgress_ > kProgressInterval) {
      lastProgress_ = now;
      notifyChanged();
    }
  }
  // Closing can report a write error that write() did not, so it is checked before the file counts
  // as whole.
  if (file.close() != 0) throwErrno("Unable to write the download");
}

void FileDownload::finishRun() {
  current_.reset();
  runningTable().erase(event_.eventId);
  notifyChanged();
}

async::Future<void> FileDownload::ensure() {
  if (state_ == DownloadState::done && finished_) {
    std::error_code error;
    if (std::filesystem::is_regular_file(*finished_, error)) co_return;
  }
  // The file has been removed from the disk since it was downloaded, so the object goes back to
  // idle and fetches it again.
  if (state_ == DownloadState::done) {
    finished_.reset();
    state_ = DownloadState::idle;
    notifyChanged();
  }
  co_await start();
  // start() ends normally after a failure or a cancel as well; the state is what turns those into
  // an exception for open() and save().
  if (state_ != DownloadState::done) throw std::runtime_error("The download did not finish");
}

void FileDownload::cancel() {
  ++runNumber_;
  // Stops the run where it waits; its frame's files close on the way out.
  if (scope_) scope_->cancel();
  current_.reset();
  state_ = DownloadState::idle;
  received_ = 0;
  runningTable().erase(event_.eventId);
  removePart(partialFile());
  notifyChanged();
}

async::Future<void> FileDownload::open(Gtk::Widget& context) {
  auto handle = std::make_shared<detail::WidgetHandle>(context);
  try {
    co_await ensure();
    gchar* uri = g_filename_to_uri(finished_->c_str(), nullptr, nullptr);
    const std::string address = uri ? uri : "";
    g_free(uri);
    // The widget may have been destroyed during the download, so it is looked up again after the
    // wait.
    auto* widget = handle->get();
    if (!widget) co_return;
    // For a widget that is not inside a window this returns its topmost ancestor, hence the type
    // check before the cast; a null parent is accepted.
    GtkWidget* top = gtk_widget_get_toplevel(widget->gobj());
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, address.c_str(), GDK_CURRENT_TIME,
                                &error)) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(message);
    }
  } catch (const std::exception& error) {
    matrix::Logs::instance().w("Unable to open file", error.what());
    if (auto* widget = handle->get()) {
      if (auto* host = SnackBarHost::of(*widget)) host->showSnackBar(error.what());
    }
  }
}

async::Future<std::optional<std::filesystem::path>> FileDownload::save(PageDialogs& dialogs,
                                                                       const l10n::L10n& l10n) {
  // `l10n` is read before the first wait and not used after it.
  SaveQuestion question{.title = std::string(l10n.saveFile()), .suggestedName = fileName()};
  co_await ensure();
  auto chosen = co_await dialogs.chooseSavePath(std::move(question));
  if (!chosen) co_return std::nullopt;
  co_await async::runInBackground(
      [from = *finished_, to = *chosen] { copyFileReplacing(from, to, kUserFileMode); });
  co_return chosen;
}

async::Future<void> FileDownload::saveAll(PageDialogs& dialogs, std::shared_ptr<const l10n::L10n> l10n,
                                          std::vector<matrix::Event> events, SnackBar snackBar) {
  if (events.empty()) co_return;
  // The long duration keeps the notice up until one of the results below replaces it.
  snackBar(std::string(l10n->loadingPleaseWait()), std::chrono::seconds(1800));
  int saved = 0;
  std::optional<std::filesystem::path> savedPath;
  std::exception_ptr error;
  for (const auto& event : events) {
    try {
      if (auto path = co_await FileDownload::of(event)->save(dialogs, *l10n)) {
        ++saved;
        savedPath = std::move(path);
      }
    } catch (...) {
      matrix::Logs::instance().w("Unable to save file", matrix::describeException(std::current_exception()));
      error = std::current_exception();
    }
  }
  constexpr std::chrono::milliseconds shown = SnackBarHost::kDuration;
  // An error is shown only when nothing was saved, and it is the last one caught. If one of three
  // files is saved and two fail, the user sees the saved path and the failures are just logged.
  if (saved == 0 && error) {
    snackBar(toLocalizedString(error, *l10n), shown);
  } else if (saved == 1) {
    snackBar(l10n->fileHasBeenSavedAt(savedPath->string()), shown);
  } else if (saved == 0) {
    // Every save dialog was cancelled: nothing to tell.
    snackBar(std::nullopt, shown);
  } else {
    snackBar(l10n->savedFilesCount(saved), shown);
  }
}

void FileDownload::notifyChanged() {
  // Changes made before the idle callback runs share one signal, such as the reset in ensure() and
  // the start that follows it.
  if (idleSource_ == 0) idleSource_ = g_idle_add(&FileDownload::emitChanged, this);
}

int FileDownload::emitChanged(void* self) {
  auto* download = static_cast<FileDownload*>(self);
  // Cleared before emitting, so a listener that causes another change can queue a new callback,
  // and the destructor does not remove a source that is already ending.
  download->idleSource_ = 0;
  download->changed_.emit();
  return G_SOURCE_REMOVE;
}

}  // namespace tandrel::app
