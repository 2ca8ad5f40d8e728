// Sending files: the echo with the bytes kept for a resend, thumbnails and
// shrinking, the upload limit, attachment encryption, uploads with retries
// until the send deadline, and the message content.

#include <exception>
#include <memory>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/utils/encrypted_file.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/file_send_request_credentials.hpp"
#include "matrix/src/utils/matrix_file.hpp"
#include "matrix/src/utils/sync_update_extension.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Applies only where no thumbnail came with the options; one that was given is used at its own
// size.
constexpr int kThumbnailDimension = 800;
// The pause between upload rounds stays the same, so the number of rounds is bounded by the
// deadline and not by a counter.
constexpr auto kUploadRetryDelay = std::chrono::seconds(1);

// Keeps the file echo and shows each change of it through a made-up answer.
class FileEcho {
 public:
  // The event must carry unsigned data, since setStep and setStatus dereference it without a
  // check.
  FileEcho(std::shared_ptr<Room> room, MatrixEvent echo,
           std::shared_ptr<RoomSendQueue::Send> send)
      : room_(std::move(room)), echo_(std::move(echo)), send_(std::move(send)) {}

  // Written in place; shown with the next answer.
  void setStep(FileSendingStatus step) { (*echo_.unsignedData)[kFileSendingStatusKey] = wire(step); }
  void setStatus(EventStatus status) {
    (*echo_.unsignedData)[kMessageSendingStatusKey] = intValue(status);
  }
  // A cancelled echo is gone from the store; it is never written back.
  Future<void> show() {
    // Asked at each show and not once at the start, because the cancel can arrive during any wait
    // between two shows.
    if (send_->cancelled()) return tandrel::async::readyFuture();
    return room_->_handleFakeSync(joinedTimelineUpdate(room_->id, echo_));
  }
  // The send stops here: the echo shows as failed, the cached bytes stay.
  Future<void> fail() {
    // Only the display changes here; the caller still has to throw to end the send.
    setStatus(EventStatus::error);
    return show();
  }

 private:
  std::shared_ptr<Room> room_;
  MatrixEvent echo_;
  std::shared_ptr<RoomSendQueue::Send> send_;
};

Future<Uri> upload(Client& client, const MatrixFile& file) {
  return client.uploadContent(file.bytes(), {.filename = file.name(), .contentType = file.mimeType()});
}

// Every key of the caller's extra content, last.
void addExtraContent(nlohmann::json& content, const std::optional<nlohmann::json>& extra) {
  // items() on a JSON array would yield its indexes as keys, so anything but an object is ignored.
  // Because the extra keys are written last, an extra "body" replaces the file name.
  if (!extra || !extra->is_object()) return;
  for (const auto& [key, value] : extra->items()) content[key] = value;
}

// There is no address in it yet, as nothing is uploaded. The message that is really sent gets its
// content built anew after the upload, because shrinking can change the file behind it.
nlohmann::json echoContent(const MatrixFile& file, const std::optional<nlohmann::json>& extra) {
  nlohmann::json content = {{"msgtype", file.msgType()},
                            {"body", file.name()},
                            {"filename", file.name()},
                            {"info", nlohmann::json(file.info())}};
  addExtraContent(content, extra);
  return content;
}

// Prepares and uploads, but sends no message: the result is the content for it. Room, file and
// options are taken by value so that they live in the coroutine frame across the waits. A failed
// size check or upload shows the echo as failed and then throws; a cancel throws without that.
Future<Room::UploadedFileMessage> uploadFileMessage(std::shared_ptr<Room> room,
                                                    std::shared_ptr<MatrixFile> file,
                                                    FileSendOptions options) {
  auto client = room->client().shared_from_this();
  auto database = client->database();
  if (!options.txid) options.txid = client->generateUniqueTransactionId();
  const auto txid = *options.txid;
  // Running from the first byte, so its echo never counts as stale while the
  // upload takes its time; cancelling it stops the steps below.
  const auto send = room->sendQueue.start(txid);

  // Kept first, so a send that stops anywhere below can be repeated; the
  // cache takes files up to its size limit.
  const auto fits = [&](const MatrixFile& kept) { return kept.size() <= database->maxFileSize(); };
  // A file of exactly maxFileSize() is still kept. A larger one is skipped without an error, so
  // the send goes on but has no cached bytes to repeat from.
  if (fits(*file)) co_await database->storeFile(Event::fileCacheUri(txid), file->bytes());
  if (options.thumbnail && fits(*options.thumbnail)) {
    co_await database->storeFile(Event::thumbnailCacheUri(txid), options.thumbnail->bytes());
  }

  FileSendRequestCredentials credentials;
  if (options.inReplyTo) credentials.inReplyTo = options.inReplyTo->eventId;
  credentials.editEventId = options.editEventId;
  credentials.shrinkImageMaxDimension = options.shrinkImageMaxDimension;
  credentials.extraContent = options.extraContent;
  // This must come before the status and the transaction id, which are added to the object it
  // creates.
  nlohmann::json unsignedData = record::write<nlohmann::json>(credentials);
  unsignedData[kMessageSendingStatusKey] = intValue(EventStatus::sending);
  unsignedData["transaction_id"] = txid;
  MatrixEvent event("m.room.message", echoContent(*file, options.extraContent),
                    client->userID.value_or(""), txid, tandrel::async::Clock::current()->now(),
                    std::nullopt, std::nullopt, std::move(unsignedData));
  FileEcho echo(room, std::move(event), send);
  co_await echo.show();

  // The original stays reachable through file, so a failed shrink can fall back to it.
  std::shared_ptr<MatrixFile> toSend = file;
  std::shared_ptr<MatrixImageFile> thumbnail = options.thumbnail;
  auto image = std::dynamic_pointer_cast<MatrixImageFile>(file);
  // A given thumbnail with no shrink wish leaves nothing to do. A missing thumbnail or a wish to
  // shrink enters the block, and each of the two steps then checks its own condition. For anything
  // but an image the cast gave null and the block is skipped.
  if (image && !(options.thumbnail && !options.shrinkImageMaxDimension)) {
    echo.setStep(FileSendingStatus::generatingThumbnail);
    try {
      if (!thumbnail) {
        auto made = co_await send->stoppable([&] {
          return generateThumbnail(image, kThumbnailDimension, client->nativeImplementations);
        });
        // Made from the original image, before any shrinking. If nothing could be made, the send
        // goes on without a thumbnail.
        if (made) thumbnail = std::make_shared<MatrixImageFile>(std::move(*made));
      }
      if (options.shrinkImageMaxDimension) {
        toSend = std::make_shared<MatrixImageFile>(co_await send->stoppable([&] {
          return MatrixImageFile::shrink(image->bytes(), image->name(),
                                         static_cast<int>(*options.shrinkImageMaxDimension),
                                         client->nativeImplementations);
        }));
      }
      // A preview heavier than the file itself is of no use: a 20 kB image with a 35 kB thumbnail
      // goes out without it, while equal sizes keep it.
      if (thumbnail && toSend->size() < thumbnail->size()) thumbnail.reset();
    } catch (...) {
      const auto error = std::current_exception();
      // A cancel must not count as a failed shrink, or the cancelled send would go on to the
      // upload.
      if (tandrel::async::detail::isCancellation(error)) throw;
      Logs::instance().e("Unable to shrink image before sending!", describeException(error));
      // A thumbnail made before the shrink failed is still used.
      toSend = file;
    }
  }

  // Carried out of the handler because co_await is not allowed inside a catch block, and the
  // failed echo has to be awaited. The upload loop uses the variable in the same way.
  std::exception_ptr failure;
  try {
    const auto config = co_await send->stoppable([&] { return client->getConfig(); });
    // Measured after shrinking, so a large photo can pass once it is made smaller. A size equal to
    // the limit passes, and without a stated limit nothing is checked.
    if (config.mUploadSize && *config.mUploadSize < toSend->size()) {
      throw FileTooBigMatrixException(toSend->size(), *config.mUploadSize);
    }
  } catch (...) {
    // Takes the size error thrown just above as well, so it ends the same way as a failed config
    // request.
    failure = std::current_exception();
  }
  if (failure) {
    if (tandrel::async::detail::isCancellation(failure)) std::rethrow_exception(failure);
    Logs::instance().d("Config error while sending file", describeException(failure));
    co_await echo.fail();
    std::rethrow_exception(failure);
  }

  std::optional<EncryptedFile> encryptedFile;
  std::optional<EncryptedFile> encryptedThumbnail;
  // These two are what gets uploaded, while toSend and thumbnail keep the plain name, type and
  // info for the message. In an unencrypted room they point to the same objects.
  std::shared_ptr<MatrixFile> uploadFile = toSend;
  std::shared_ptr<MatrixFile> uploadThumbnail = thumbnail;
  if (room->encrypted()) {
    // Never in the clear into an encrypted room.
    if (!client->canEncrypt()) {
      co_await echo.fail();
      throw Exception("Unable to send a file into an encrypted room without encryption");
    }
    echo.setStep(FileSendingStatus::encrypting);
    co_await echo.show();
    // Kept beyond the upload, as toFileJson can write the message's entry only once the address is
    // known.
    encryptedFile = co_await send->stoppable([&] { return encryptFile(toSend->bytes()); });
    uploadFile = toMatrixFile(*encryptedFile);
    if (thumbnail) {
      encryptedThumbnail =
          co_await send->stoppable([&] { return encryptFile(thumbnail->bytes()); });
      uploadThumbnail = toMatrixFile(*encryptedThumbnail);
    }
  }

  // Counted from here, so shrinking and encrypting use up none of it. It is looked at only after a
  // failed round and does not cut off a running upload.
  const auto deadline = tandrel::async::Clock::current()->now() + client->sendTimelineEventTimeout;
  echo.setStep(FileSendingStatus::uploading);
  std::optional<Uri> fileUrl;
  std::optional<Uri> thumbnailUrl;
  // A round uploads the file and then the thumbnail. If the thumbnail fails, the next round
  // uploads the file again and takes the newer address.
  while (!fileUrl || (uploadThumbnail && !thumbnailUrl)) {
    try {
      fileUrl = co_await send->stoppable([&] { return upload(*client, *uploadFile); });
      if (uploadThumbnail) {
        thumbnailUrl = co_await send->stoppable([&] { return upload(*client, *uploadThumbnail); });
      }
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    if (tandrel::async::detail::isCancellation(failure)) std::rethrow_exception(failure);
    bool refused = false;
    try {
      // Thrown once more only to sort it by type: a MatrixException ends the send at once,
      // anything else is worth another round.
      std::rethrow_exception(failure);
    } catch (const MatrixException&) {
      refused = true;
    } catch (...) {
    }
    // With a timeout of 60 seconds, a failure at second 59 waits and tries again, while one at
    // second 61 gives up.
    if (refused || tandrel::async::Clock::current()->now() > deadline) {
      co_await echo.fail();
      std::rethrow_exception(failure);
    }
    Logs::instance().v("Send File into room failed. Try again...");
    // Stands outside the try block, so a cancel during the pause leaves the function directly
    // instead of being handled as an upload error.
    co_await send->stoppable([] { return tandrel::async::delay(kUploadRetryDelay); });
  }

  nlohmann::json content = {
      {"msgtype", toSend->msgType()}, {"body", toSend->name()}, {"filename", toSend->name()}};
  // The loop ends only with fileUrl set, so it can be dereferenced here. The type passed on is
  // that of the plain file, not of the encrypted bytes.
  if (encryptedFile) {
    content["file"] = encryptedFile->toFileJson(fileUrl->toString(), toSend->mimeType());
  } else {
    content["url"] = fileUrl->toString();
  }
  nlohmann::json info = toSend->info();
  if (thumbnail) {
    // thumbnailUrl is set whenever thumbnail is, because uploadThumbnail was derived from it and
    // the loop waits for both.
    if (encryptedThumbnail) {
      info["thumbnail_file"] =
          encryptedThumbnail->toFileJson(thumbnailUrl->toString(), thumbnail->mimeType());
    } else {
      info["thumbnail_url"] = thumbnailUrl->toString();
    }
    info["thumbnail_info"] = nlohmann::json(thumbnail->info());
    // A placeholder for what has none of its own.
    const auto sentImage = std::dynamic_pointer_cast<MatrixImageFile>(toSend);
    const bool isVideo = std::dynamic_pointer_cast<MatrixVideoFile>(toSend) != nullptr;
    // A video takes the thumbnail's hash in any case, an image only when it lacks one, and other
    // kinds of file get none.
    if (thumbnail->blurhash && (isVideo || (sentImage && !sentImage->blurhash))) {
      info["xyz.amorgan.blurhash"] = *thumbnail->blurhash;
    }
  }
  content["info"] = std::move(info);
  addExtraContent(content, options.extraContent);
  co_return Room::UploadedFileMessage{txid, std::move(content), thumbnail != nullptr};
}

Future<void> forgetCachedFile(std::shared_ptr<Client> client, std::string txid, bool thumbnail) {
  co_await client->database()->deleteFile(Event::fileCacheUri(txid));
  if (thumbnail) co_await client->database()->deleteFile(Event::thumbnailCacheUri(txid));
}

// Gives the event id, or nothing when the send was cancelled or failed quietly. A failed upload
// throws and leaves the cached bytes for a resend.
Future<std::optional<std::string>> sendFileEventIn(std::shared_ptr<Room> room,
                                                   std::shared_ptr<MatrixFile> file,
                                                   FileSendOptions options) {
  auto client = room->client().shared_from_this();
  if (!options.txid) options.txid = client->generateUniqueTransactionId();
  const auto txid = *options.txid;
  // One send from the upload to the message, under the one transaction id.
  const auto send = room->sendQueue.start(txid);
  // Read before the options are moved into the upload, as are the fields copied into sendOptions.
  const bool givenThumbnail = options.thumbnail != nullptr;
  Room::SendEventOptions sendOptions{.type = "m.room.message",
                                     .txid = txid,
                                     .inReplyTo = options.inReplyTo,
                                     .editEventId = options.editEventId,
                                     .threadRootEventId = options.threadRootEventId,
                                     .threadLastEventId = options.threadLastEventId,
                                     .displayPendingEvent = true};
  std::optional<Room::UploadedFileMessage> message;
  std::exception_ptr failure;
  try {
    message = co_await room->_uploadFileMessage(std::move(file), std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Once the send is cancelled, whatever error came out of the upload turns into an empty
    // result.
    if (!send->cancelled()) std::rethrow_exception(failure);
    co_await forgetCachedFile(client, txid, givenThumbnail);
    co_return std::nullopt;
  }
  const auto eventId = co_await room->sendEvent(std::move(message->content), std::move(sendOptions));
  // A send that failed quietly is sent again from the cached bytes; a
  // cancelled one needs them no more.
  if (eventId || send->cancelled()) {
    // Both flags are needed: a given thumbnail was cached at the start but may have been dropped
    // for being larger than the file, and then hasThumbnail is false although its bytes are still
    // in the cache.
    co_await forgetCachedFile(client, txid, message->hasThumbnail || givenThumbnail);
  }
  co_return eventId;
}

}  // namespace

Future<std::optional<std::string>> Room::sendFileEvent(std::shared_ptr<MatrixFile> file,
                                                       FileSendOptions options) {
  return sendFileEventIn(shared_from_this(), std::move(file), std::move(options));
}

Future<Room::UploadedFileMessage> Room::_uploadFileMessage(std::shared_ptr<MatrixFile> file,
                                                           FileSendOptions options) {
  return uploadFileMessage(shared_from_this(), std::move(file), std::move(options));
}

}  // namespace matrix
