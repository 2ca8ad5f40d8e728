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

constexpr int kThumbnailDimension = 800;
constexpr auto kUploadRetryDelay = std::chrono::seconds(1);

// Keeps the file echo and shows each change of it through a made-up answer.
class FileEcho {
 public:
  FileEcho(std::shared_ptr<Room> room, MatrixEvent echo) : room_(std::move(room)), echo_(std::move(echo)) {}

  // Written in place; shown with the next answer.
  void setStep(FileSendingStatus step) { (*echo_.unsignedData)[kFileSendingStatusKey] = wire(step); }
  void setStatus(EventStatus status) {
    (*echo_.unsignedData)[kMessageSendingStatusKey] = intValue(status);
  }
  Future<void> show() { return room_->_handleFakeSync(joinedTimelineUpdate(room_->id, echo_)); }
  // The send stops here: the echo shows as failed, the cached bytes stay.
  Future<void> fail() {
    setStatus(EventStatus::error);
    return show();
  }

 private:
  std::shared_ptr<Room> room_;
  MatrixEvent echo_;
};

Future<Uri> upload(Client& client, const MatrixFile& file) {
  return client.uploadContent(file.bytes(), {.filename = file.name(), .contentType = file.mimeType()});
}

// Every key of the caller's extra content, last.
void addExtraContent(nlohmann::json& content, const std::optional<nlohmann::json>& extra) {
  if (!extra || !extra->is_object()) return;
  for (const auto& [key, value] : extra->items()) content[key] = value;
}

nlohmann::json echoContent(const MatrixFile& file, const std::optional<nlohmann::json>& extra) {
  nlohmann::json content = {{"msgtype", file.msgType()},
                            {"body", file.name()},
                            {"filename", file.name()},
                            {"info", nlohmann::json(file.info())}};
  addExtraContent(content, extra);
  return content;
}

Future<Room::UploadedFileMessage> uploadFileMessage(std::shared_ptr<Room> room,
                                                    std::shared_ptr<MatrixFile> file,
                                                    FileSendOptions options) {
  auto client = room->client().shared_from_this();
  auto database = client->database();
  if (!options.txid) options.txid = client->generateUniqueTransactionId();
  const auto txid = *options.txid;

  // Kept first, so a send that stops anywhere below can be repeated; the
  // cache takes files up to its size limit.
  const auto fits = [&](const MatrixFile& kept) { return kept.size() <= database->maxFileSize(); };
  if (fits(*file)) co_await database->storeFile(Event::fileCacheUri(txid), file->bytes());
  if (options.thumbnail && fits(*options.thumbnail)) {
    co_await database->storeFile(Event::thumbnailCacheUri(txid), options.thumbnail->bytes());
  }

  FileSendRequestCredentials credentials;
  if (options.inReplyTo) credentials.inReplyTo = options.inReplyTo->eventId;
  credentials.editEventId = options.editEventId;
  credentials.shrinkImageMaxDimension = options.shrinkImageMaxDimension;
  credentials.extraContent = options.extraContent;
  nlohmann::json unsignedData = record::write<nlohmann::json>(credentials);
  unsignedData[kMessageSendingStatusKey] = intValue(EventStatus::sending);
  unsignedData["transaction_id"] = txid;
  MatrixEvent event("m.room.message", echoContent(*file, options.extraContent),
                    client->userID.value_or(""), txid, tandrel::async::Clock::current()->now(),
                    std::nullopt, std::nullopt, std::move(unsignedData));
  FileEcho echo(room, std::move(event));
  co_await echo.show();

  std::shared_ptr<MatrixFile> toSend = file;
  std::shared_ptr<MatrixImageFile> thumbnail = options.thumbnail;
  auto image = std::dynamic_pointer_cast<MatrixImageFile>(file);
  if (image && !(options.thumbnail && !options.shrinkImageMaxDimension)) {
    echo.setStep(FileSendingStatus::generatingThumbnail);
    try {
      if (!thumbnail) {
        auto made = co_await generateThumbnail(image, kThumbnailDimension, client->nativeImplementations);
        if (made) thumbnail = std::make_shared<MatrixImageFile>(std::move(*made));
      }
      if (options.shrinkImageMaxDimension) {
        toSend = std::make_shared<MatrixImageFile>(co_await MatrixImageFile::shrink(
            image->bytes(), image->name(), static_cast<int>(*options.shrinkImageMaxDimension),
            client->nativeImplementations));
      }
      if (thumbnail && toSend->size() < thumbnail->size()) thumbnail.reset();
    } catch (...) {
      const auto error = std::current_exception();
      if (tandrel::async::detail::isCancellation(error)) throw;
      Logs::instance().e("Unable to shrink image before sending!", describeException(error));
      toSend = file;
    }
  }

  std::exception_ptr failure;
  try {
    const auto config = co_await client->getConfig();
    if (config.mUploadSize && *config.mUploadSize < toSend->size()) {
      throw FileTooBigMatrixException(toSend->size(), *config.mUploadSize);
    }
  } catch (...) {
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
  std::shared_ptr<MatrixFile> uploadFile = toSend;
  std::shared_ptr<MatrixFile> uploadThumbnail = thumbnail;
  if (room->encrypted()) {
    // Never in the clear into an encrypted room.
    if (!client->encryptionEnabled()) {
      co_await echo.fail();
      throw Exception("Unable to send a file into an encrypted room without encryption");
    }
    echo.setStep(FileSendingStatus::encrypting);
    co_await echo.show();
    encryptedFile = co_await encryptFile(toSend->bytes());
    uploadFile = toMatrixFile(*encryptedFile);
    if (thumbnail) {
      encryptedThumbnail = co_await encryptFile(thumbnail->bytes());
      uploadThumbnail = toMatrixFile(*encryptedThumbnail);
    }
  }

  const auto deadline = tandrel::async::Clock::current()->now() + client->sendTimelineEventTimeout;
  echo.setStep(FileSendingStatus::uploading);
  std::optional<Uri> fileUrl;
  std::optional<Uri> thumbnailUrl;
  while (!fileUrl || (uploadThumbnail && !thumbnailUrl)) {
    try {
      fileUrl = co_await upload(*client, *uploadFile);
      if (uploadThumbnail) thumbnailUrl = co_await upload(*client, *uploadThumbnail);
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    if (tandrel::async::detail::isCancellation(failure)) std::rethrow_exception(failure);
    bool refused = false;
    try {
      std::rethrow_exception(failure);
    } catch (const MatrixException&) {
      refused = true;
    } catch (...) {
    }
    if (refused || tandrel::async::Clock::current()->now() > deadline) {
      co_await echo.fail();
      std::rethrow_exception(failure);
    }
    Logs::instance().v("Send File into room failed. Try again...");
    co_await tandrel::async::delay(kUploadRetryDelay);
  }

  nlohmann::json content = {
      {"msgtype", toSend->msgType()}, {"body", toSend->name()}, {"filename", toSend->name()}};
  if (encryptedFile) {
    content["file"] = encryptedFile->toFileJson(fileUrl->toString(), toSend->mimeType());
  } else {
    content["url"] = fileUrl->toString();
  }
  nlohmann::json info = toSend->info();
  if (thumbnail) {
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
    if (thumbnail->blurhash && (isVideo || (sentImage && !sentImage->blurhash))) {
      info["xyz.amorgan.blurhash"] = *thumbnail->blurhash;
    }
  }
  content["info"] = std::move(info);
  addExtraContent(content, options.extraContent);
  co_return Room::UploadedFileMessage{txid, std::move(content), thumbnail != nullptr};
}

Future<std::optional<std::string>> sendFileEventIn(std::shared_ptr<Room> room,
                                                   std::shared_ptr<MatrixFile> file,
                                                   FileSendOptions options) {
  auto database = room->client().database();
  Room::SendEventOptions send{.type = "m.room.message",
                              .inReplyTo = options.inReplyTo,
                              .editEventId = options.editEventId,
                              .threadRootEventId = options.threadRootEventId,
                              .threadLastEventId = options.threadLastEventId,
                              .displayPendingEvent = true};
  auto message = co_await room->_uploadFileMessage(std::move(file), std::move(options));
  send.txid = message.txid;
  const auto eventId = co_await room->sendEvent(std::move(message.content), std::move(send));
  // A send that failed quietly is sent again from the cached bytes.
  if (eventId) {
    co_await database->deleteFile(Event::fileCacheUri(message.txid));
    if (message.hasThumbnail) co_await database->deleteFile(Event::thumbnailCacheUri(message.txid));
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
